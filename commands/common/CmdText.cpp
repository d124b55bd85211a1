/*
 * Builds the strings that listings are made of. fmt() is the base on which byteText() and
 * durationText() compose their numbers, while timeText() goes through strftime() and catText()
 * through the message catalogue. No call leaves state behind for the next one.
 */
#include "CmdText.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "CmdFrame.h"
#include "base/String.h"
#include "log/Debug.h"

namespace cmdtext {

std::string fmt(const char* f, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string timeText(long long when) {
    if (when <= 0) return "";
    time_t t = static_cast<time_t>(when);
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
    return buf;
}

std::string byteText(long long bytes) {
    static const char* units[] = {"b", "kb", "mb", "gb", "tb", "pb"};
    double v = static_cast<double>(bytes);
    int u = 0;
    // 1536 is divided once and prints as 1.500 kb. The loop stops at pb, so larger amounts stay in
    // that unit.
    while (v >= 1024.0 && u < 5) {
        v /= 1024.0;
        ++u;
    }
    return u == 0 ? fmt("%lld b", bytes) : fmt("%.3f %s", v, units[u]);
}

std::string durationText(long long seconds) {
    if (seconds < 0) seconds = 0;
    const long long days = seconds / 86400;
    const std::string day = days ? fmt("%lld+", days) : "";
    // 93784 seconds are 1 day and 26 % 24 = 2 hours, which gives 1+02:03:04.
    return day + fmt("%02lld:%02lld:%02lld", (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60);
}

std::string catText(int set, int number, const char* text) {
    String buf;
    dprintfToBuf(buf, kCmdMsg, set, number, text);
    return buf.c_str();
}

void row(const std::string& text) {
    // The text goes in as an argument, so percent signs in it are printed as they stand.
    dprintfx(kCmdMsg, 15, 6, "%1$s\n", text.c_str());
}

const char* scheddStateText(int code) {
    switch (code) {
        case 0:
            return "Avail";
        case 1:
            return "Drained";
        case 2:
            return "Draining";
        case 3:
            return "Flushed";
        case 4:
            return "Flushing";
        case 7:
            return "Down";
        default:
            return "Unknown";
    }
}

}  // namespace cmdtext
