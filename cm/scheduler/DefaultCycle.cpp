// The default negotiation cycle (the HoldandDefer scheduler).
//
// A cycle offers the machines of the server path, in machine-priority
// order, to the waiting steps of the classes each machine runs; a machine
// takes at most one step per cycle. Pass 1 honours PREFERENCES, pass 0
// offers what pass 1 left without them. Every test that decides whether a
// machine can take a step now is here, in this order: initiators (machine,
// class, run class), the schedule-daemon, user and group running limits,
// the machine's recent rejections, START, master-node rules, adapters,
// consumable resources, virtual memory, disk, REQUIREMENTS, PREFERENCES.
//
// Stamps keep the cost to what changed: a run-class record remembers when
// a pass-0 scan last walked its class to the end (run_stamp) and steps
// older than that are passed over; a class is walked again only when one
// of its steps changed (the class's rescan mark, copied onto the machines'
// records at the start of a cycle), or whole once a scan that ended on a
// condition that changes by itself (START, resources, adapters, unknown
// requirements) is older than the rescan queue interval (defer_stamp).
// Between two assignments of a pass nothing changes the running limits, so
// a step a limit passed over is passed over by the next machines without a
// look, and a class queue of only such steps is not walked again.
//
// Locks: "serverpath" (write), "Update Queues" (write), then one machine
// lock at a time, then one step lock at a time. The tests themselves are
// the placement core's (FitTests.cpp).
#include <climits>
#include <ctime>
#include <map>
#include <memory>

#include "config/ConfigSnapshot.h"
#include "config/Expr.h"
#include "config/ExprContexts.h"
#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/Job.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/FitTests.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

namespace {

// The rescan mark of a run-class record.
constexpr unsigned kRunRescan = 0x2;

const char* const kStepsFn =
    "int cm::negotiate_steps(cmMachine*, RunClassRec*, BTreePath<cmStep, cmStep>*, cmStep*&, int)";
const char* const kMachsFn = "int cm::negotiate_machs(Vector<cmMachine*>*, int)";
const char* const kCycleFn = "void cm::do_negotiations()";

// A counter read in the current virtual space.
// The most starters a machine runs: its setting, else its CPU count.
int starters_of(cmMachine* m) {
    return m->max_starters() >= 0 ? m->max_starters() : m->cpus();
}

}  // namespace

// ---- one class queue for one machine -------------------------------------------------

int cm::negotiate_steps(cmMachine* machine, RunClassRec* run, StepQueue* queue, cmStep*& best, int pass) {
    int result = 0;
    // The flags are looked at once per scan: a look costs as much as the
    // cheaper tests, and most steps of a long queue stop at those.
    const bool trace = dprintf_flag_is_set(D_PROC);
    // A running limit's answer holds for every machine until the stretch
    // ends: such a step is not looked at again, nor a queue of only such
    // steps (a traced scan looks at each, to say why it passes).
    const unsigned long long epoch = trace ? 0 : cycle_epoch;
    if (epoch != 0 && queue->held_epoch == epoch) return 0;
    bool all_held = epoch != 0;
    const ScanContext sc(machine);
    const long long base = start_time();
    Scheduler& core = Scheduler::core();
    queue->for_each_while([&](cmStep* s) {
        if (epoch != 0 && s->held_epoch == epoch) return true;
        Step::writeLock(s, kStepsFn, __LINE__);
        bool fits = false;
        bool held = false;
        // 1. Unchanged since this class was last walked to the end here.
        if (run->run_stamp > s->step_stamp) {
            if (trace)
                dprintfx(D_PROC, "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n", s->id().c_str(),
                         machine->name().c_str(), run->run_stamp, s->step_stamp);
        } else {
            if (trace) dprintfx(D_PROC, "Machine %s looking at step %s:\n", machine->name().c_str(), s->id().c_str());
            switch (core.machine_takes_step(s, machine, pass, sc, base, trace, &held)) {
                case Scheduler::Fit::TAKES:
                    fits = true;
                    break;
                case Scheduler::Fit::DEFERRED:
                    result = -1;
                    break;
                case Scheduler::Fit::PASSED_OVER:
                    break;
            }
        }
        if (held && epoch != 0)
            s->held_epoch = epoch;
        else
            all_held = false;
        if (fits) {
            if (!best || step_prio_compare(best, s) > 0) best = s;
            result = 1;
        }
        Step::unlock(s, kStepsFn, __LINE__);
        return !fits;
    });
    if (all_held) queue->held_epoch = epoch;
    return result;
}

// ---- one pass over the server path ----------------------------------------------------

int cm::negotiate_machs(Vector<cmMachine*>* machines, int pass) {
    int result = 0;
    const double pass_stamp = stamp_now();
    const int now = static_cast<int>(Clock::now());
    // A new stretch: what held steps in the last pass is looked at again.
    cycle_epoch = ++cycle_epochs;
    BT_Path::Stack p(0, 5);
    for (void* e = serverpath.cursor().locate_first(p); e; e = serverpath.cursor().locate_next(p)) {
        auto* m = static_cast<cmMachine*>(e);
        const char* name = m->name().c_str();
        dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
        m->machine_lock().p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
        do {
            if (m->has(MACH_SERVERPATH_CHANGE)) {
                dprintfx(D_NEGOTIATE, "Machine %s is no longer available.\n", name);
                break;
            }
            if (pass == 1) {
                m->clear(MACH_ASSIGNED);
            } else if (m->has(MACH_ASSIGNED)) {
                break;
            }
            if (VirtualWindow::value(m->steps_running) >= starters_of(m)) {
                dprintfx(D_NEGOTIATE, "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d\n", name,
                         m->steps_running.getReal(), VirtualWindow::value(m->steps_running), starters_of(m));
                break;
            }
            dprintfx(D_NEGOTIATE, "Looking for step to run on machine %s, pass=%d\n", name, pass);
            cmStep* best = nullptr;
            m->for_each_runclass([&](RunClassRec* r) {
                ClassRec* c = r->class_rec;
                if (!c) return;
                const int count = VirtualWindow::value(r->count);
                dprintfx(D_NEGOTIATE, "\tChecking class %s max=%d count=%d steps=%d\n", c->name(), r->max, count,
                         c->class_queue.count());
                const bool class_full = c->maxjobs >= 0 && VirtualWindow::value(c->steps_running) >= c->maxjobs;
                if (count >= r->max || class_full) {
                    if (count < r->max)
                        dprintfx(D_NEGOTIATE, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n",
                                 c->name(), c->steps_running.getReal(), VirtualWindow::value(c->steps_running),
                                 c->maxjobs);
                    else
                        dprintfx(D_NEGOTIATE, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n", c->name(), count,
                                 r->max);
                    return;
                }
                if (r->run_stamp != 0.0 && !(r->flags & kRunRescan)) return;
                const int rc = negotiate_steps(m, r, &c->class_queue, best, pass);
                if (pass == 0 && rc != 1) {
                    if (r->run_stamp == 0.0) r->defer_stamp = 0;
                    if (r->defer_stamp == 0 && rc == -1) r->defer_stamp = now;
                    r->flags &= ~kRunRescan;
                    r->run_stamp = pass_stamp;
                    dprintfx(D_NEGOTIATE, "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n", r->run_stamp,
                             r->defer_stamp);
                }
            });
            if (!best) break;
            result = 1;
            dprintfx(D_NEGOTIATE, "Step %s is chosen for machine %s, pass=%d\n", best->id().c_str(), name, pass);
            Step::writeLock(best, kMachsFn, __LINE__);
            if (cycle_assign(m, best, machines)) {
                m->machine_lock().v();
                dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in cm::negotiate_machs\n",
                         name);
                cycle_start(best);
                dprintfx(D_LOCKING,
                         " LOCK: Requested shared lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
                m->machine_lock().pr();
                dprintfx(D_LOCKING,
                         " LOCK: Acquired shared lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
            }
            Step::unlock(best, kMachsFn, __LINE__);
            // The assignment changed running counts: limits are asked anew.
            cycle_epoch = ++cycle_epochs;
        } while (false);
        m->machine_lock().v();
        dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
    }
    cycle_epoch = 0;
    return result;
}

// ---- one cycle ----------------------------------------------------------------------------

void cm::do_negotiations() {
    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in cm::do_negotiations\n");
    serverpath_lock.p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in cm::do_negotiations\n");
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "do_negotiations");
    update_queues.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "do_negotiations");

    const int now = static_cast<int>(Clock::now());
    const double start = stamp_now();
    const int rescan = settings().rescan_queue_interval;

    // With no step waiting in any class and none on the minimum list the
    // passes place nothing and start nothing; what the walks would leave
    // behind (run stamps, rescan marks) decides only which waiting steps a
    // later cycle looks at again, and every step that joins a class queue
    // carries a newer stamp and marks its class, so that later cycle looks
    // at the same steps either way. Such a cycle walks no machine.
    if (!minimum_list.first() && !steps_waiting()) {
        dprintfx(D_NEGOTIATE, "Count of available servers is %d\n", serverpath.count());
        dprintfx(D_NEGOTIATE, "No step is waiting; the cycle looks at no machine.\n");
        end_cycle(start);
        return;
    }

    // The classes' rescan marks onto the machines' records; a defer
    // period that has run out resets the record.
    BT_Path::Stack p(0, 5);
    for (void* e = serverpath.cursor().locate_first(p); e; e = serverpath.cursor().locate_next(p)) {
        auto* m = static_cast<cmMachine*>(e);
        m->lock(kCycleFn);
        m->for_each_runclass([&](RunClassRec* r) {
            if (r->run_stamp == 0.0) return;
            if (r->defer_stamp != 0 && now - r->defer_stamp > rescan) {
                dprintfx(D_NEGOTIATE, "Machine %s class %s defer time passed, will rescan all steps\n",
                         m->name().c_str(), r->class_rec ? r->class_rec->name() : "");
                r->flags &= ~kRunRescan;
                r->run_stamp = 0.0;
                r->defer_stamp = 0;
            } else if (r->class_rec && (r->class_rec->flags & ClassRec::RESCAN)) {
                r->flags |= kRunRescan;
            }
        });
        Scheduler::consumableResourceInventoryForMachine(m);
        m->unlock(kCycleFn);
    }
    TracedLock::write(classpath.lock(), kCycleFn, "classpath");
    classpath.do_scan(ClassRec::set_scan_off, nullptr, nullptr);
    TracedLock::release(classpath.lock(), kCycleFn, "classpath");
    Scheduler::consumableResourceInventoryForCluster();

    dprintfx(D_NEGOTIATE, "Count of available servers is %d\n", serverpath.count());
    Vector<cmMachine*> list(0, 5);
    int found = negotiate_machs(&list, 1);
    found += negotiate_machs(&list, 0);
    if (list.size() > 0) {
        adjust_loadavg_machs(&list, nullptr);
        list.clear();
    }
    if (found) {
        dprintfx(D_NEGOTIATE, "cm::do_negotiations requests NEGOTIATOR CYCLE\n");
        post_negotiation_event();
    } else {
        // Nothing more to place: the steps of several machines that have
        // their minimum start with what they have.
        while (cmStep* s = minimum_list.first()) {
            Step::writeLock(s, kCycleFn, __LINE__);
            cycle_start(s);
            Step::unlock(s, kCycleFn, __LINE__);
            if (!minimum_list.remove(s) && minimum_list.first() == s) {
                // Its order changed while it was filed: it cannot be taken
                // out by its key, and the loop would never end.
                dprintfx(D_ALWAYS, "Step %s cannot be taken off the minimum list; the list is left as it is.\n",
                         s->id().c_str());
                break;
            }
        }
    }

    end_cycle(start);
}

bool cm::steps_waiting() {
    bool waiting = false;
    TracedLock::read(classpath.lock(), kCycleFn, "classpath");
    classpath.do_scan(
        [](ClassRec* c, void* a, void*) {
            if (c->class_queue.count() > 0) *static_cast<bool*>(a) = true;
        },
        &waiting, nullptr);
    TracedLock::release(classpath.lock(), kCycleFn, "classpath");
    return waiting;
}

void cm::end_cycle(double start) {
    serverpath_lock.v();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in cm::do_negotiations\n");
    negotiation_requested.store(0);
    update_queues.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "do_negotiations");

    const double elapsed = (stamp_now() - start) / 1000000.0;
    cumulative_dispatch_time += elapsed;
    dprintfx(D_NEGOTIATE, "Do_negotiations time = %f seconds, cumulative = %f\n", elapsed, cumulative_dispatch_time);
}
