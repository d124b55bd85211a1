// The logs of the starters. Each starter writes a log of its own, the
// starters' log name followed by "." and its pid (and ".old" once that
// rotated). When a starter has ended, the start daemon appends what it
// wrote to the starters' log itself, which rotates at its size limit with
// one old copy like every log, and removes the starter's files (its
// current one is emptied and kept, a few at most, to become a later
// starter's log): the log of a step that failed stays readable for a
// while, and the directory does not fill with one file per step.
#pragma once

#include <vector>

#include "base/String.h"

namespace startd {

// Appends `log`.<pid>.old, then `log`.<pid>, to `log` (rotating at
// `maxBytes`; 0: no limit) and removes them (`log`.<pid> may be emptied
// and kept for a later starter instead, see place_starter_log). The ".old" file is looked for
// once; the other up to `tries` times, `pauseMs` apart, for a starter
// whose last lines may still be on their way. Only regular files are
// read, never through a link. The files merged (0 when the starter left
// none); -1 when the starters' log cannot be opened (the files then stay).
int merge_starter_log(const String& log, int pid, long long maxBytes, int tries = 10, int pauseMs = 100);

// Gives the starter `pid`, just launched, an emptied log of an ended
// starter as its own (`log`.<pid>), when one is kept and the starter has
// not made its own yet: it then appends to that file instead of a new one.
void place_starter_log(const String& log, int pid);

// The emptied logs kept for later starters of `log`.
int spare_starter_logs(const String& log);

// The pids of the starter logs beside `log` (`log`.<pid> or `log`.<pid>.old).
std::vector<int> starter_log_pids(const String& log);

// At start-up: merges the logs of starters that no longer run (left by
// starters that ended while no start daemon ran). The starters merged.
int merge_ended_starter_logs(const String& log, long long maxBytes);

}  // namespace startd
