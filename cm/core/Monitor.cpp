// The central manager's periodic work (Monitor.h).
//
// Monitoring: a machine whose start daemon has not reported for longer
// than the machine update interval is taken down (cmMachine::machine_down);
// when it had steps on it, it waits on machine_down_list for one more pass
// and, unless its start daemon reported meanwhile, the schedule daemon of
// each of its steps gets MachineFailure (2) with the step's machines that
// may be down. A machine never heard from that has steps is treated the
// same. VerifyStartdCmd (50) goes to a start daemon whose initiators were
// not accounted for, at the second pass after that was noticed.
#include <algorithm>
#include <vector>

#include "base/SimpleVector.h"
#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "records/Machine.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "trans/BodiesCmMonitor.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"
#include "trans/TransActionCounter.h"
#include "xdr/WqStream.h"

namespace {

// Names the place in the lock messages of monitor_machines and of Exclusive, so both show up in
// the log under the same name.
const char kWhere[] = "cm::monitor_machines";

// VerifyStartdCmd (50): the header alone; no answer is read.
class VerifyJobsOutboundTransaction : public OutboundTransAction {
public:
    VerifyJobsOutboundTransaction() : OutboundTransAction(wq::TC_VerifyStartdCmd, WQ_STREAM_SOCKET) {
        setSendingKind(3);
    }
    // The status is 1 once the body is encoded and 0 when there is no stream or encoding fails.
    // With no answer to read, 1 doesn't tell that the start daemon acted on it.
    void do_command() override {
        WqStream* s = stream();
        wq::EmptyBody body(code());
        setStatus(s && wq::encode_body(*s, body) ? 1 : 0);
    }
};

// MachineFailure (2) to a step's schedule daemon: the step (counted while
// the order waits), its identifier and its machines that may be down.
class MachineDownCommand : public OutboundTransAction {
public:
    // The reference taken here keeps the step alive while the order waits, and the destructor
    // gives it back. The machine names are taken now and not at send time, because
    // monitor_machines clears the step's down_machines right after queueing. A step without extra
    // data goes out with no machines.
    explicit MachineDownCommand(cmStep* s) : OutboundTransAction(wq::TC_MachineFailure, WQ_STREAM_SOCKET), step_(s) {
        step_->get_ref("MachineDownCommand");
        body_.step = s->id();
        if (cmStep::Extra* x = s->extra_if_any()) body_.machines = x->down_machines;
        setSendingKind(3);
        setReceivingKind(2);
    }
    ~MachineDownCommand() override { step_->rel_ref("MachineDownCommand"); }
    // Uses only what the constructor stored in body_, so it needs no step lock at the time of
    // sending. A missing stream counts as a failed send.
    void do_command() override {
        WqStream* s = stream();
        const bool ok = s && wq::encode_body(*s, body_);
        if (!ok)
            dprintfx(D_ALWAYS, "Cannot send MachineMayBeDown for step %s to schedd on %s\n", body_.step.c_str(),
                     getQueueMachineName().c_str());
        setStatus(ok ? 1 : 0);
    }

private:
    cmStep* step_;
    wq::MachineDownBody body_;
};

const char* mname(cmMachine* m) {
    return m->name().c_str();
}

// Holds a machine's lock exclusive for the length of a scope, so early exits release it too. Keep
// the scope small: schedd_is_up takes a machine lock of its own, and that may be the lock of the
// same machine.
struct Exclusive {
    cmMachine* m;
    explicit Exclusive(cmMachine* machine) : m(machine) {
        dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in %s\n", mname(m), kWhere);
        m->machine_lock().p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in %s\n", mname(m), kWhere);
    }
    ~Exclusive() {
        m->machine_lock().v();
        dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in %s\n", mname(m), kWhere);
    }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
};

// Leaves out entries that are not cmMachine objects and machines no longer in the configuration.
// monitor_machines calls it with MachineSync held for reading, which covers the walk over the
// registry.
std::vector<cmMachine*> configured_machines() {
    std::vector<cmMachine*> out;
    SimpleVector<WqMachine*> all(0, 16);
    Machine::do_list(all);
    for (int i = 0; i < all.size(); ++i) {
        auto* m = dynamic_cast<cmMachine*>(all[i]);
        if (m && WqConfigRecords::is_configured(m)) out.push_back(m);
    }
    return out;
}

// Whether the machine's schedule daemon is up (under its own lock: no
// other machine lock is held by the caller).
bool schedd_is_up(cmMachine* m) {
    if (!m) return false;
    m->machine_lock().pr();
    const bool up = m->has(MACH_SCHEDD_UP);
    m->machine_lock().v();
    return up;
}

}  // namespace

// Sends whatever the step's down_machines holds at this call, so the caller fills that list first.
// The result is that of queue_to_daemon.
bool cm::queue_machine_down(cmStep* s) {
    return queue_to_daemon(s->schedd_machine, wq::Program::Schedd, new MachineDownCommand(s), "MachineDownCommand");
}

void cm::queue_verify_jobs(cmMachine* m) {
    dprintfx(D_FULLDEBUG, "Queueing VerifyJobsOutboundTransaction to Startd %s\n", mname(m));
    queue_to_daemon(m, wq::Program::Startd, new VerifyJobsOutboundTransaction, "VerifyJobsOutboundTransaction");
}

// Works in two phases. The first looks at each machine under a shared lock and only notes what
// seems stale; the second, under "Update Queues", tests again and acts. The time is read once, so
// both phases measure against the same moment. update is in seconds, like last_contact.
void cm::monitor_machines(int update) {
    const long long now = Clock::now();
    dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", update);

    // Phase 1: which machines are stale, and which get VerifyJobs.
    std::vector<cmMachine*> stale, verify;
    TracedLock::read(Machine::MachineSync, kWhere, "MachineSync");
    for (cmMachine* m : configured_machines()) {
        dprintfx(D_LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in %s\n", mname(m), kWhere);
        m->machine_lock().pr();
        dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in %s\n", mname(m), kWhere);
        if (m->has(MACH_CONNECTED) || m->has(MACH_STARTD_UP)) {
            dprintfx(D_FULLDEBUG, "DEBUG cm_machine %s current time - time_stamp %d, update %d \n", mname(m),
                     static_cast<int>(now - m->last_contact), update);
            // The comparison is strict: with an update interval of 300, a machine last heard from
            // 300 seconds ago stays and one at 301 is stale.
            if (now - m->last_contact > update) stale.push_back(m);
        }
        // The two flags spread the check over two passes. The first pass finds
        // MACH_INITIATORS_UNACCOUNTED and sets MACH_VERIFY_NEXT_PASS; the next finds that flag,
        // clears it and queues the order. If the initiators are still unaccounted for at the pass
        // after that, the cycle starts again.
        const bool verify_now = m->has(MACH_VERIFY_NEXT_PASS);
        const bool verify_next = !verify_now && m->has(MACH_INITIATORS_UNACCOUNTED);
        // A last_contact of 0 stands for a machine that never reported. Without steps there is
        // nobody to tell, so it is left alone.
        if (m->last_contact == 0 && m->resident_steps.count() > 0) {
            dprintfx(D_ALWAYS, "cm_machine %s is never up, but jobs are running in that machine\n", mname(m));
            stale.push_back(m);
        }
        m->machine_lock().v();
        dprintfx(D_LOCKING, " LOCK: Released shared lock for cm_machine for machine %s in %s\n\n", mname(m), kWhere);
        if (verify_now || verify_next) {
            // The flags change under the lock taken exclusive.
            m->machine_lock().p();
            if (verify_now) {
                m->clear(MACH_VERIFY_NEXT_PASS);
                verify.push_back(m);
            } else {
                // VerifyJobs goes out at the next pass.
                m->set(MACH_VERIFY_NEXT_PASS);
            }
            m->machine_lock().v();
        }
    }
    TracedLock::release(Machine::MachineSync, kWhere, "MachineSync");
    // The queues take the machine registry themselves.
    for (cmMachine* m : verify) {
        queue_verify_jobs(m);
    }

    // Phase 2, under "Update Queues".
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "monitor_machines");
    // Held from here to the end of the pass: it covers machine_down_list and the down_machines
    // lists built up below.
    update_queues.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "monitor_machines");
    // A non-empty machine_down_list needs the pass even when nothing is newly stale, since its
    // machines are waiting to be reported or let go.
    if (stale.empty() && machine_down_list.empty()) {
        update_queues.v();
        dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "monitor_machines");
        return;
    }

    std::vector<cmMachine*> candidates;
    for (cmMachine* m : stale) {
        Exclusive x(m);
        // Tested again under the exclusive lock, because the machine may have reported since phase
        // 1. If it did, neither branch applies and it is passed over.
        if ((m->has(MACH_CONNECTED) || m->has(MACH_STARTD_UP)) && now - m->last_contact > update) {
            // Decided before machine_down() is called, so it rests on the flags and steps the
            // machine had while it still counted as up. A machine that was only connected is taken
            // down but doesn't become a candidate.
            if (m->has(MACH_STARTD_UP) && m->resident_steps.count() > 0) {
                candidates.push_back(m);
                dprintfx(D_ALWAYS, "cm_machine %s added to machine-down-candidate list\n", mname(m));
            }
            dprintfx(D_ALWAYS, "cm_machine %s down\n", mname(m));
            m->machine_down();
        } else if (m->last_contact == 0) {
            candidates.push_back(m);
            dprintfx(D_ALWAYS, "cm_machine %s added tomachine-down-candidate list because there is nostartd update\n",
                     mname(m));
        }
    }

    // Machines taken down at an earlier pass: their steps are reported now
    // unless the start daemon came back.
    std::vector<cmStep*> report;
    // A copy, because the loop erases from machine_down_list while it runs.
    const std::vector<cmMachine*> waiting = machine_down_list;
    for (cmMachine* m : waiting) {
        std::vector<cmStep*> steps;
        {
            Exclusive x(m);
            // A start daemon that is up again takes the machine off the list with no steps
            // collected, so nothing is reported for it.
            bool leaves = m->has(MACH_STARTD_UP);
            if (!leaves) {
                ++m->down_count;
                dprintfx(D_ALWAYS, "cm_machine %s down count is now %d\n", mname(m), m->down_count);
                // A machine that has reported at some time leaves once its count is 0 or more; one
                // never heard from needs at least 1. A count going from -1 to 0 thus releases the
                // first kind and keeps the second for another pass.
                leaves = (m->down_count >= 0 && m->last_contact != 0) || m->down_count > 0;
                if (leaves) m->resident_steps.for_each([&](cmStep* s) { steps.push_back(s); });
            }
            if (leaves) machine_down_list.erase(std::find(machine_down_list.begin(), machine_down_list.end(), m));
        }
        // Runs after the machine's lock is released, since schedd_is_up locks the step's schedule
        // machine, which can be this same one.
        bool schedd_up = false;
        for (cmStep* s : steps) {
            dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", s->id().c_str(), s->mode());
            // A step on several lost machines is reported once, with all of them. If A and B are
            // both down, A makes the size 1 and puts the step in report; B makes it 2 and only
            // adds its name.
            auto& down = s->extra().down_machines;
            down.push_back(m->name());
            schedd_up |= schedd_is_up(s->schedd_machine);
            if (down.size() == 1) report.push_back(s);
        }
        if (schedd_up) {
            // Its start daemon's steps are verified when it reports again.
            Exclusive x(m);
            m->set(MACH_VERIFY_REQUESTED);
        }
    }

    // Added only after the waiting machines were handled. Added earlier, a candidate would be
    // counted and perhaps reported in the pass that took it down. The search keeps a machine from
    // being listed twice, also when it is twice among the candidates.
    for (cmMachine* m : candidates) {
        const bool found = std::find(machine_down_list.begin(), machine_down_list.end(), m) != machine_down_list.end();
        dprintfx(D_ALWAYS, "cm_machine %s is to be added to machine_down_list, found %d\n", mname(m), found ? 1 : 0);
        if (!found) machine_down_list.push_back(m);
    }

    for (cmStep* s : report) {
        cmMachine* sm = s->schedd_machine;
        if (schedd_is_up(sm)) {
            if (queue_to_daemon(sm, wq::Program::Schedd, new MachineDownCommand(s), "MachineDownCommand"))
                dprintfx(D_FULLDEBUG, "Queued command MachineMayBeDown for step %s to %s\n", s->id().c_str(),
                         mname(sm));
        }
        // Cleared whether or not an order was queued. The size test above relies on each pass
        // starting with an empty list.
        s->extra().down_machines.clear();
    }
    update_queues.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "monitor_machines");
}

// The timer counts in milliseconds and monitor_machines in seconds: 300000 becomes 300.
void MonitorMachines::IntervalAction() {
    if (cm* d = cm::thecm) d->monitor_machines(interval() / 1000);
}

// ---- SYSPRIO ------------------------------------------------------------------------------

namespace {

// Neither running nor ended; only such steps have their SYSPRIO recomputed by Rebalance.
bool waiting_state(int state) {
    return !Step::countsAsRunning(state) && !Step::hasEnded(state);
}

}  // namespace

int Rebalance::check_step(cmStep* s) {
    const char* fn = "virtual int Rebalance::check_step(cmStep*)";
    Step::readLock(s, fn, __LINE__);
    int result = 0;
    if (waiting_state(s->state())) {
        // Outside a scan any waiting step qualifies. During a scan the priority is worked out and
        // compared, so steps whose value stays the same never reach process_step.
        if (!scanning) {
            result = 1;
        } else {
            const int now = s->calculate_sysprio();
            if (now != s->sysprio) {
                dprintfx(D_FULLDEBUG, "Sysprio of step %s has changed from %d to %d\n", s->id().c_str(), s->sysprio,
                         now);
                result = 1;
            }
        }
    }
    Step::unlock(s, fn, __LINE__);
    return result;
}

void Rebalance::process_step(cmStep* s) {
    const char* fn = "virtual void Rebalance::process_step(cmStep*)";
    cm* d = cm::thecm;
    Step::writeLock(s, fn, __LINE__);
    // Worked out again under the write lock, as the value may have moved since check_step let go
    // of its read lock. If it now equals the stored one, nothing is refiled.
    const int now = s->calculate_sysprio();
    if (d && now != s->sysprio) {
        // The priority fields change between leaving the user and class queues and add_to_user, so
        // the step is filed again under its new value. With q_sysprio 40 and a new value of 55,
        // prev_q_sysprio becomes 40 and q_sysprio 55.
        d->refile_step(s, [&] {
            d->leave_user_class_queues(s);
            if (now != s->q_sysprio) {
                s->prev_q_sysprio = s->q_sysprio;
                s->q_sysprio = now;
            }
            s->sysprio = now;
            d->add_to_user(s);
        });
        dprintfx(D_FULLDEBUG, "Changed sysprio of step %s to %d\n", s->id().c_str(), now);
    }
    Step::unlock(s, fn, __LINE__);
}

// Collects all steps, selects those whose priority changed, then requeues them. "Update Queues" is
// taken only for the last part, so the comparison of every step doesn't hold up other users of the
// queues.
void Rebalance::IntervalAction() {
    cm* d = cm::thecm;
    if (!d) return;
    dprintfx(D_FULLDEBUG, "Entering Rebalancing waiting jobs interval - %d secs \n", interval() / 1000);
    // The selection walks every step the central manager knows (the step
    // scanner's selection, with this pass's test), each with a reference.
    std::vector<cmStep*> all, selected;
    d->global_steppath.lock().pr();
    BT_Path::Stack p(0, 5);
    for (void* e = d->global_steppath.cursor().locate_first(p); e; e = d->global_steppath.cursor().locate_next(p)) {
        auto* s = static_cast<cmStep*>(e);
        // Taken while the path is locked, so the step stays valid once that lock is gone.
        // Unselected steps give the reference back in the scan, selected ones after the
        // requeueing.
        s->get_ref("Rebalance");
        all.push_back(s);
    }
    d->global_steppath.lock().v();
    scanning = 1;
    for (cmStep* s : all) {
        if (check_step(s))
            selected.push_back(s);
        else
            s->rel_ref("Rebalance");
    }
    scanning = 0;

    const char* where = "Rebalance::IntervalAction";
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", where);
    d->update_queues.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", where);
    for (cmStep* s : selected) process_step(s);
    d->update_queues.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", where);
    for (cmStep* s : selected) s->rel_ref("Rebalance");
}

// ---- the counters ---------------------------------------------------------------------------

void ShowThreadCount::IntervalAction() {
    const char* fn = "virtual void ShowThreadCount::IntervalAction()";
    int sum[TransActionCounter::kCountTypes] = {};
    TracedLock::read(Machine::MachineSync, fn, "MachineSync");
    SimpleVector<WqMachine*> all(0, 16);
    Machine::do_list(all);
    for (int i = 0; i < all.size(); ++i) {
        // A machine without counters yields null, and the loop condition then skips it.
        TransActionCounter* c = TransActionCounter::of(all[i]);
        for (int k = 0; c && k < TransActionCounter::kCountTypes; ++k)
            sum[k] += c->getData(static_cast<TransActionCounter::countType>(k));
    }
    TracedLock::release(Machine::MachineSync, fn, "MachineSync");
    dprintfx(D_ACCOUNT, "Total Connections = %d.\n", sum[TransActionCounter::CONNECTIONS]);
    dprintfx(D_ACCOUNT, "Failed Connections = %d.\n", sum[TransActionCounter::FAILED_CONNECTIONS]);
    dprintfx(D_ACCOUNT, "Total Out Transactions = %d.\n", sum[TransActionCounter::OUT_TRANSACTIONS]);
    dprintfx(D_ACCOUNT, "Failed Out Transactions = %d.\n", sum[TransActionCounter::FAILED_OUT_TRANSACTIONS]);
    dprintfx(D_ACCOUNT, "Total In Transactions = %d.\n", sum[TransActionCounter::IN_TRANSACTIONS]);
    dprintfx(D_ACCOUNT, "Failed In Transactions = %d.\n", sum[TransActionCounter::FAILED_IN_TRANSACTIONS]);
}

// ---- starting and stopping ------------------------------------------------------------------

namespace {
// How often the timer queues look for due elements; their times are whole
// seconds.
constexpr int kTimerQueuePeriodMs = 1000;
}  // namespace

// The delays are set before the queues start to run. An interval setting that is zero or negative
// is passed to its timer as 0.
void cm::start_periodic_work(const Settings& s) {
    set_timer_queue_delays(s.remove_completed_interval, s.reject_defer_interval, s.parallel_hold_interval);
    run_timer_queues(kTimerQueuePeriodMs);
    run_reservation_queues(kTimerQueuePeriodMs);
    monitor_machines_timer.update_interval(s.machine_update_interval > 0 ? s.machine_update_interval * 1000 : 0);
    rebalance_timer.update_interval(s.recalculate_sysprio_interval > 0 ? s.recalculate_sysprio_interval * 1000 : 0);
    // Asks for a first pass now instead of after a whole interval.
    if (s.recalculate_sysprio_interval > 0) rebalance_timer.wakeup();
    Printer* p = Printer::getDefPrinter();
    // Started only when accounting output is on and the timer has no interval yet, so a repeated
    // call leaves it as it is. 300000 ms is one report every five minutes.
    if (p && (p->debugFlags() & D_ACCOUNT) && thread_count_timer.interval() == 0)
        thread_count_timer.update_interval(300000);
}

// Stops the three interval timers before the timer and reservation queues, which are given a
// period of 0.
void cm::stop_periodic_work() {
    monitor_machines_timer.stop();
    rebalance_timer.stop();
    thread_count_timer.stop();
    run_timer_queues(0);
    run_reservation_queues(0);
}
