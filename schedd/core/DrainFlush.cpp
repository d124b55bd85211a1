// Drain, flush and resume of this schedule daemon (the master relays them
// from an administrator). The result is one word, the drain state, that
// the start order and the job-number request consult and that the central
// manager receives in the machine record: 0 normal, 1 drained, 2 draining,
// 3 flushed, 4 flushing. Nothing here stops a step: a draining daemon
// becomes drained when its last active step has ended (checkDrained, after
// every status update the state machine applies); a flushing daemon stays
// flushing until the next order.
#include "core/KxDaemon.h"
#include "core/ScheddRecords.h"
#include "log/Debug.h"

namespace {

const char* const kIdle = "KxDaemon::scheddIsIdle";

}  // namespace

bool KxDaemon::scheddIsIdle() {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace)
        dprintfx(D_LOCKING, "%s: Attempting to get share of count_lock, value = %d\n", kIdle, lock_value(count_lock));
    count_lock.pr();
    if (trace) dprintfx(D_LOCKING, "%s: Got share of count_lock, value = %d\n", kIdle, lock_value(count_lock));
    bool idle = runningSteps == 0 && pendingSteps == 0 && startingSteps == 0 && removePendingSteps == 0;
    if (trace) dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", kIdle, lock_value(count_lock));
    count_lock.v();
    return idle;
}

void KxDaemon::drainCommand() {
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
    setDrainState(scheddIsIdle() ? 1 : 2);
    wakeContextTimer();
}

void KxDaemon::flushCommand() {
    dprintfx(D_ALWAYS, "FLUSH_COMMAND: Schedd is flushing.\n");
    setDrainState(scheddIsIdle() ? 3 : 4);
    wakeContextTimer();
}

void KxDaemon::resumeCommand() {
    dprintfx(D_ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
    setDrainState(0);
    wakeContextTimer();
}

void KxDaemon::checkDrained() {
    if (getDrainState() != 2 || !scheddIsIdle()) return;
    int expected = 2;
    if (drainStateValue.compare_exchange_strong(expected, 1)) {
        dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is drained.\n");
        wakeContextTimer();
    }
}
