// The name lookup of the ranked locks (see thread/RankedMutex.h).
#include "thread/RankedMutex.h"

#include <cstdio>
#include <cstdlib>

#include "log/Debug.h"

namespace lockcheck {

// A name outside the table would leave a lock unchecked without a word.
const LockRank* named(const char* name) {
    const LockRank* r = lock_rank_of(name);
    if (!r && lock_check_enabled()) {
        std::fprintf(stderr, "The lock name %s is not in the table of named locks\n", name ? name : "(null)");
        dprintfx(D_ALWAYS, "The lock name %s is not in the table of named locks\n", name ? name : "(null)");
        std::abort();
    }
    return r;
}

}  // namespace lockcheck
