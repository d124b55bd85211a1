// The figures this daemon reports of itself in its machine record: its
// drain state and its step counts, which the central manager's machine
// query shows.
#include "core/KxDaemon.h"
#include "log/Debug.h"
#include "records/Machine.h"

// Publishes the daemon's step counters and drain state in its own machine record. updateWqMachine
// copies the counters while holding count_lock, has queuedSteps derive the total from that copy,
// then stores the total and the single figures before releasing the lock. Removed, completed and
// not-run steps stay out of the total: 2 running, 3 idle and 4 completed give 5.
int KxDaemon::queuedSteps(const StepCounters& c) {
    // heldSteps is not added: a held step is counted under its state too.
    return c.running + c.starting + c.pending + c.idle + c.unexpanded + c.removePending + c.preemptPending +
           c.preempted + c.resumePending;
}

void KxDaemon::updateWqMachine() {
    WqMachine* m = myMachine();
    // Without a machine record nothing is published, and the lock is not touched.
    if (!m) return;
    const char* fn = "KxDaemon::updateWqMachine";
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", fn, count_lock.value());
    count_lock.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", fn, count_lock.value());
    // Values are matched by position, so their order must follow the fields of StepCounters.
    StepCounters counts{runningSteps,
                        startingSteps,
                        pendingSteps,
                        idleSteps,
                        unexpandedSteps,
                        heldSteps,
                        removedSteps,
                        removePendingSteps,
                        completedSteps,
                        notRunSteps,
                        preemptPendingSteps,
                        preemptedSteps,
                        resumePendingSteps,
                        0,
                        0,
                        0,
                        0,
                        0};
    const int total = queuedSteps(counts);
    m->set_schedd_figure(WqMachine::SF_TOTAL, total);
    // These figures come from the live counters, not the copy, so they must be read before the
    // lock is released to agree with the total.
    m->set_schedd_figure(WqMachine::SF_PENDING, pendingSteps);
    m->set_schedd_figure(WqMachine::SF_STARTING, startingSteps);
    m->set_schedd_figure(WqMachine::SF_RUNNING, runningSteps);
    m->set_schedd_figure(WqMachine::SF_IDLE, idleSteps);
    m->set_schedd_figure(WqMachine::SF_UNEXPANDED, unexpandedSteps);
    m->set_schedd_figure(WqMachine::SF_HELD, heldSteps);
    m->set_schedd_figure(WqMachine::SF_REMOVED, removedSteps);
    m->set_schedd_figure(WqMachine::SF_REMOVE_PENDING, removePendingSteps);
    m->set_schedd_figure(WqMachine::SF_COMPLETED, completedSteps);
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", fn, count_lock.value());
    count_lock.v();
    // Set after the release, so the drain state is not read under count_lock.
    m->set_schedd_state_code(getDrainState());
}
