// Texts the listing commands compose: printf-style formatting into a
// string, the long listings' dates and byte amounts, catalogued texts and
// row lines.
#pragma once

#include <cstring>
#include <string>

namespace cmdtext {

// vsnprintf into a string of at most 8191 characters.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// A time as the long listings print it ("Mon Jan  2 15:04:05 2006"); empty
// for none (0 or less).
std::string timeText(long long when);
// Bytes in the largest unit that keeps the value at 1024 or more:
// "512 b", "1.500 kb", ... "2.000 pb".
std::string byteText(long long bytes);
// A duration in whole seconds: "HH:MM:SS", with "D+" in front from one
// day on ("1+02:03:04"); a negative duration counts as 0.
std::string durationText(long long seconds);
// A catalogued text without arguments.
std::string catText(int set, int number, const char* text);
// A row line: the catalogued "%1$s\n" of set 15, number 6.
void row(const std::string& text);
// The text of a schedule daemon's state code (0-4 and 7; "Unknown" for
// any other).
const char* scheddStateText(int code);

// The -f/-r category check over a command's table of categories (each
// with `name` and `code`): 0 and its code for a new one, -2 for one
// already chosen, -1 (code -1) for an unknown name.
template <class Table>
int checkCategory(const Table& table, const char* name, const int* chosen, int count, int* code) {
    for (const auto& c : table) {
        if (strcmp(c.name, name) != 0) continue;
        *code = c.code;
        for (int i = 0; i < count; ++i)
            if (chosen[i] == c.code) return -2;
        return 0;
    }
    *code = -1;
    return -1;
}

}  // namespace cmdtext
