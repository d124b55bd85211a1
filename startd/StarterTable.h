// The start daemon's table of job steps and starters, as far as the
// daemon's core uses it now: the Drain, Flush and Suspend flags and the
// state name they impose. The steps and the starters themselves come with
// the job-step services.
#pragma once

#include <atomic>

#include "util/String.h"

class StarterTable {
public:
    enum Flag : int { FLUSH = 0x100, DRAIN = 0x200, SUSPEND = 0x400, SWITCH_DRAIN = 0x2000 };

    int flags() const { return flags_.load(); }
    void setFlag(int f) { flags_.fetch_or(f); }
    void clearFlag(int f) { flags_.fetch_and(~f); }

    // Suspend, then Flush, then Drain replace the run policy's state name.
    static String globalStateInfo(const String& name, int flags);
    String getGlobalStateInfo(const String& name) const { return globalStateInfo(name, flags()); }

    // Whether the flags allow a new start.
    bool startsAllowed() const { return (flags() & (FLUSH | DRAIN | SUSPEND | SWITCH_DRAIN)) == 0; }

    // Starters running now; none until the starters are built.
    int startersInUse() const { return 0; }

private:
    std::atomic<int> flags_{0};
};
