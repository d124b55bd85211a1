// Small text helpers of the configuration readers.
#pragma once

#include <string>
#include <string_view>

#include "base/String.h"
#include "config/ConfigError.h"

namespace wqconfig {

inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string_view trim(std::string_view v) {
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    return v;
}

inline String to_string(std::string_view v) {
    return String(v.data(), static_cast<int>(v.size()));
}

// A short form of a line for messages: at most 60 characters, controls shown as '?'.
String excerpt(std::string_view v);

// Removes one pair of double quotes that encloses the whole value.
std::string_view unquote(std::string_view v);

// The name characters of keywords and macros.
inline bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}
bool is_keyword(std::string_view v);  // NAME or NAME[arg]

// One logical line of a file: continuation lines joined, its first physical
// line number, and whether it is too long or holds a NUL byte.
struct LineReader {
    std::string_view text;
    size_t pos = 0;
    int lineNo = 0;
    bool next(std::string& line, int& firstLine, bool& tooLong, bool& hasNul, size_t maxLength);
};

// Reads a whole regular file of at most maxBytes into out; false with `why`.
bool read_file(const String& path, long maxBytes, std::string& out, String& why);
// The directory part of a path ("." when it has none).
String dir_name(const String& path);
// `path` itself when absolute, else joined to `dir`.
String join_path(const String& dir, const String& path);
// The canonical form of an existing path, else the path itself.
String canonical_path(const String& path);

}  // namespace wqconfig
