// The fault of a reference count that fell below zero (see log/RefCount.h).
#include "log/RefCount.h"

#include <cstdio>
#include <cstdlib>

#include "log/Debug.h"

void RefCount::belowZero(const char* what, const char* id, int n, bool log) {
    char line[512];
    std::snprintf(line, sizeof line, "%s: Reference count of %s%s%s fell below zero (%d)\n",
                  dprintf_command() ? dprintf_command() : "", what ? what : "an object", id && *id ? " " : "",
                  id ? id : "", n);
    std::fputs(line, stderr);
    std::fflush(stderr);
    if (log) dprintfx(D_ALWAYS, "%s", line);
    std::abort();
}
