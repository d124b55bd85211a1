#include "MonitorMessages.h"

#include <nl_types.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace xwq {

Message catalogued(int set, int number, std::string format, std::vector<std::string> args) {
    Message m;
    m.flags = kMsgCatalogue;
    m.set = set;
    m.number = number;
    m.format = std::move(format);
    m.args = std::move(args);
    return m;
}

Message plain(std::string text) {
    Message m;
    m.flags = kMsgPlain;
    m.format = std::move(text);
    return m;
}

Catalogue openCatalogue(const char* name) {
    nl_catd cd = catopen(name, NL_CAT_LOCALE);
    if (cd == reinterpret_cast<nl_catd>(-1)) return {};
    // Open for the whole run: every message reads it.
    return [cd](int set, int number) -> const char* { return catgets(cd, set, number, nullptr); };
}

std::string catalogueText(const Catalogue& cat, int set, int number, const std::string& fallback) {
    if (!cat) return fallback;
    const char* t = cat(set, number);
    return t ? std::string(t) : fallback;
}

std::string fillFormat(const std::string& format, const std::vector<std::string>& args) {
    std::string out;
    size_t next = 0;  // the next value for a conversion without a position
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        // An argument position "n$".
        size_t k = j;
        while (k < format.size() && isdigit(static_cast<unsigned char>(format[k]))) ++k;
        long position = 0;
        if (k > j && k < format.size() && format[k] == '$') {
            position = strtol(format.c_str() + j, nullptr, 10);
            j = k + 1;
        }
        bool left = false, zero = false;
        while (j < format.size() && strchr("-+ 0#'", format[j])) {
            if (format[j] == '-') left = true;
            if (format[j] == '0') zero = true;
            ++j;
        }
        size_t width = 0;
        while (j < format.size() && isdigit(static_cast<unsigned char>(format[j])))
            width = width * 10 + static_cast<size_t>(format[j++] - '0');
        long precision = -1;
        if (j < format.size() && format[j] == '.') {
            ++j;
            precision = 0;
            while (j < format.size() && isdigit(static_cast<unsigned char>(format[j])))
                precision = precision * 10 + (format[j++] - '0');
        }
        while (j < format.size() && strchr("hlLqjzt", format[j])) ++j;
        if (j >= format.size()) {
            out += format.substr(i);
            break;
        }
        const char conv = format[j];
        std::string value;
        const size_t index = position > 0 ? static_cast<size_t>(position - 1) : next++;
        if (index < args.size()) value = args[index];
        if (conv == 's' && precision >= 0 && value.size() > static_cast<size_t>(precision))
            value.resize(static_cast<size_t>(precision));
        if (value.size() < width) {
            const size_t pad = width - value.size();
            if (left)
                value.append(pad, ' ');
            else if (zero && conv != 's') {
                const size_t sign = !value.empty() && (value[0] == '-' || value[0] == '+') ? 1 : 0;
                value.insert(sign, pad, '0');
            } else
                value.insert(0, pad, ' ');
        }
        out += value;
        i = j;
    }
    return out;
}

std::string timeStamp(const std::string& format, time_t now) {
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[256];
    const size_t n = strftime(buf, sizeof buf, format.c_str(), &tm);
    std::string s(buf, n);
    if (s.size() > kStampWidth) s.resize(kStampWidth);
    return s;
}

Printed printMessage(const Message& m, uint64_t debugFlags, const Catalogue& cat, time_t now) {
    Printed p;
    if ((m.flags & debugFlags) == 0) return p;
    p.shown = true;
    const bool fromCatalogue = (m.flags & kDCatalogue) != 0;
    const std::string format = fromCatalogue ? catalogueText(cat, m.set, m.number, m.format) : m.format;
    const std::string stampFormat =
        fromCatalogue ? catalogueText(cat, 32, 1, kDefaultStampFormat) : std::string(kDefaultStampFormat);
    if (((m.flags | debugFlags) & kDNoHeader) == 0) p.stamp = timeStamp(stampFormat, now) + " ";
    p.text = fillFormat(format, m.args);
    if (p.text.size() > kMessageBuffer - 1) p.text.resize(kMessageBuffer - 1);
    return p;
}

size_t paneDropCount(const std::string& pane, size_t incoming, size_t limit) {
    if (limit == 0 || pane.size() + incoming <= limit) return 0;
    const size_t nl = pane.find('\n', incoming);
    return nl == std::string::npos ? 0 : nl + 1;
}

const std::vector<DebugEntry>& debugEntries() {
    static const std::vector<DebugEntry> entries = {
        {"D_ALWAYS", kDAlways}, {"D_TERMLOG", kDTermLog},     {"D_XDR", kDXdr},
        {"D_MALLOC", kDMalloc}, {"D_NOHEADER", kDNoHeader},   {"D_LOAD", kDLoad},
        {"D_PROC", kDProc},     {"D_FULLDEBUG", kDFullDebug}, {"D_STANZAS", kDStanzas},
        {"D_FILES", kDFiles},   {"D_GUI_DEBUG", kDGuiDebug},
    };
    return entries;
}

Message toggleDebug(uint64_t& debugFlags, uint64_t bits) {
    if (debugFlags & bits) {
        debugFlags &= ~bits;
        return plain("Unsetting debug flag\n");
    }
    debugFlags |= bits;
    return plain("Setting debug flag\n");
}

RefreshChange refreshInterval(const std::string& text, bool jobs, uint64_t debugFlags) {
    RefreshChange r;
    // Read as a decimal number; a text that is none reads as 0.
    const long n = strtol(text.c_str(), nullptr, 10);
    if (n == 0) {
        r.messages.push_back(jobs ? catalogued(33, 4, "Cancelling Automatic Job Status Refresh\n")
                                  : catalogued(33, 7, "Cancelling Automatic Host Status Refresh\n"));
        return r;
    }
    long seconds = n;
    if (seconds < 60 && (debugFlags & kDGuiDebug) == 0) {
        r.messages.push_back(catalogued(33, 5, "Automatic refresh is set to the minimum timeout value, 60 seconds.\n"));
        seconds = 60;
    }
    // A negative interval (with the GUI debug flag) would fire at once:
    // keep at least a second, and at most a year of milliseconds.
    if (seconds < 1) seconds = 1;
    if (seconds > 86400 * 365) seconds = 86400 * 365;
    r.seconds = static_cast<int>(seconds);
    r.messages.push_back(
        jobs ? catalogued(33, 6, "Setting Job Status timeout to %d seconds\n", {std::to_string(r.seconds)})
             : catalogued(33, 8, "Setting Host Status timeout to %d seconds\n", {std::to_string(r.seconds)}));
    return r;
}

std::vector<Message> dceAdminNotice(bool dceEnabled, bool isAdmin, const std::string& principal,
                                    const std::string& adminGroup) {
    if (!dceEnabled || isAdmin) return {};
    return {catalogued(33, 278,
                       "DCE principal %1$s is not a member of DCE group %2$s. Administrative options will be "
                       "disabled.\n",
                       {principal, adminGroup})};
}

Argv restartCommand(const std::string& selfPath) {
    // The submit-only edition restarts as the full one, as if the user
    // had run "xwaveq -debug"; beside the running program when it is known,
    // else as found on the path.
    const size_t slash = selfPath.rfind('/');
    const std::string program = slash == std::string::npos ? "xwaveq" : selfPath.substr(0, slash + 1) + "xwaveq";
    return {program, "-debug"};
}

ReservationStart reservationStart(const std::string& tool) {
    ReservationStart r;
    if (tool.empty()) {
        r.message = plain("Cannot start Reservations window because java was not found.\n");
        return r;
    }
    r.argv = {tool};
    r.message = plain("Starting Reservations Window.\n");
    return r;
}

std::string helpText(const Catalogue& user, const Catalogue& cLocale, int number) {
    const std::string missing = "The message catalog is not available.";
    const std::string t = catalogueText(user, 35, number, missing);
    if (t != missing) return t;
    return catalogueText(cLocale, 35, number, "The help panel is not available.");
}

std::string helpTitle(const std::string& program, const Catalogue& user, const std::string& text) {
    const size_t start = text.find_first_not_of(" \t");
    std::string first = start == std::string::npos ? "" : text.substr(start);
    first = first.substr(0, first.find('\n'));
    return program + " " + catalogueText(user, 34, 104, "Help") + ": " + first;
}

}  // namespace xwq
