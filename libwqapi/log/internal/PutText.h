// One text into a stdio file, for the file printers.
#pragma once

#include <cstdio>
#include <cstring>

#include "base/String.h"

// Writes `text` as fprintf with "%s" would (up to its first NUL), without
// the format machinery: the count written, or -1.
inline int put_text(FILE* fp, const String& text) {
    const char* c = text.c_str();
    const size_t n = std::strlen(c);
    if (n == 0) return 0;
    return std::fwrite(c, 1, n, fp) == n ? static_cast<int>(n) : -1;
}
