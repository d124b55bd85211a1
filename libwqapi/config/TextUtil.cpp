/*
 * Text and file helpers for reading configuration files. read_file loads a whole file into memory
 * under a size limit, and LineReader::next then cuts such text into logical lines, joining those
 * continued by a backslash. unquote and is_keyword work on pieces of a line, and excerpt makes a
 * piece printable for a message. The path helpers split, join and resolve file names. Failures
 * come back as return values or flags, with read_file also giving a reason text.
 */
#include "internal/TextUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace wqconfig {

String excerpt(std::string_view v) {
    std::string out;
    // The cast keeps bytes above 0x7f from comparing as negative where char is signed, which would
    // turn them into '?'.
    for (char c : v.substr(0, 60)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    if (v.size() > 60) out += "...";
    return String(out.c_str());
}

std::string_view unquote(std::string_view v) {
    // An inner quote leaves the text untouched, so "a" "b" is not mistaken for one quoted value.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"' && v.substr(1, v.size() - 2).find('"') == v.npos)
        return v.substr(1, v.size() - 2);
    return v;
}

bool is_keyword(std::string_view v) {
    if (v.empty() || !(std::isalpha(static_cast<unsigned char>(v[0])) || v[0] == '_')) return false;
    size_t i = 0;
    while (i < v.size() && is_name_char(v[i])) ++i;
    if (i == v.size()) return true;
    // Needs at least one character between the brackets: for A[] i is 1 and the size 3, so 1 + 2
    // >= 3 rejects it.
    if (v[i] != '[' || v.back() != ']' || i + 2 >= v.size()) return false;
    for (size_t j = i + 1; j + 1 < v.size(); ++j)
        if (!is_name_char(v[j])) return false;
    return true;
}

bool LineReader::next(std::string& line, int& firstLine, bool& tooLong, bool& hasNul, size_t maxLength) {
    line.clear();
    tooLong = hasNul = false;
    if (pos >= text.size()) return false;
    firstLine = lineNo + 1;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view phys = text.substr(pos, nl == text.npos ? text.npos : nl - pos);
        pos = nl == text.npos ? text.size() : nl + 1;
        ++lineNo;
        if (!phys.empty() && phys.back() == '\r') phys.remove_suffix(1);
        if (phys.find('\0') != phys.npos) hasNul = true;
        // Trailing blanks go first, so a backslash followed by blanks still continues the line.
        // Blanks before the backslash stay: "A = 1 \" and "2" give "A = 1 2".
        std::string_view body = phys;
        while (!body.empty() && is_blank(body.back())) body.remove_suffix(1);
        bool more = !body.empty() && body.back() == '\\';
        if (more) body.remove_suffix(1);
        if (line.size() + body.size() > maxLength) {
            // The piece is dropped but reading goes on to the end of the continuation, so the next
            // call starts at a fresh logical line.
            tooLong = true;
        } else {
            line.append(body.data(), body.size());
        }
        if (!more) break;
    }
    return true;
}

bool read_file(const String& path, long maxBytes, std::string& out, String& why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = String::format("cannot be opened: %s", std::strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = "is not a regular file";
        return false;
    }
    if (st.st_size > maxBytes) {
        ::close(fd);
        why = String::format("is larger than %ld bytes", maxBytes);
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The text is built before close, which may change errno.
            why = String::format("cannot be read: %s", std::strerror(errno));
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        // Checked again while reading, since the file can grow after fstat; exactly maxBytes is
        // still accepted.
        if (static_cast<long>(out.size()) + n > maxBytes) {
            why = String::format("is larger than %ld bytes", maxBytes);
            ::close(fd);
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

String dir_name(const String& path) {
    int slash = path.rfind('/');
    if (slash < 0) return String(".");
    if (slash == 0) return String("/");
    return path.substr(0, slash);
}

String join_path(const String& dir, const String& path) {
    if (path.startsWith("/") || dir.empty()) return path;
    if (dir.endsWith("/")) return dir + path;
    return dir + "/" + path;
}

String canonical_path(const String& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    // realpath fails for a path that does not exist, for one; the path then comes back as given,
    // possibly relative.
    if (!r) return path;
    String out(r);
    std::free(r);
    return out;
}

}  // namespace wqconfig
