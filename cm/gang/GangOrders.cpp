// Carrying a gang placement to the wire: the victims' preemption, the
// commit, the order threads and the re-occupation of a step
// (GangScheduler.h).
#include <algorithm>
#include <memory>

#include "GangScheduler.h"
#include "core/Orders.h"
#include "core/Preempt.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "orders/JobStartCommand.h"
#include "records/Node.h"
#include "scheduler/Placement.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

namespace {

// The step's slots at its MPL on its machines are given up (a start or
// resume that is withheld).
void release_slots(cmStep* s) {
    const char* fn = "void Gang::release_slots(cmStep*)";
    // A negative MPL means that the step has no slots in the matrix.
    if (s->mplId < 0) return;
    for (int i = 0; i < s->run_mach_count; ++i) {
        cmMachine* m = s->run_mach()[i];
        if (!m) continue;
        m->lock(fn);
        // Only slots that hold this very step are released; another step at the same MPL on the
        // machine keeps its own.
        for (int c = 0; c < static_cast<int>(m->node_schedule.size()); ++c)
            if (m->queryGangMatrixSlot(c, s->mplId) == s) m->releaseGangMatrixSlot(c, s->mplId);
        m->unlock(fn);
    }
}

// Whether a victim still holds the CPUs it was preempted from.
bool still_holds(int state) {
    // A step being removed counts as well as one being preempted: in either state the change is
    // still pending, so its CPUs cannot be given to another step.
    return state == Step::PREEMPT_PENDING || state == Step::REMOVE_PENDING;
}

}  // namespace

// Records the victims on the step that displaces them. sendJobOrder later takes them off this list
// one by one and waits for each.
void Gang::update_machine_step_preemption(cmStep* step, Accumulator* acc) {
    const char* fn = "void Gang::update_machine_step_preemption(cmStep*, Accumulator*)";
    dprintfx(D_FULLDEBUG, "Gang::update_machine_step_preeemption: number of preempt_steps %d\n",
             static_cast<int>(acc->preempt_steps.size()));
    for (cmStep* v : acc->preempt_steps) {
        if (!v || v == step) continue;
        Step::writeLock(v, fn, __LINE__);
        // The list owns this reference. It keeps the victim alive while an order thread waits, and
        // sendJobOrder releases it under the same label.
        v->get_ref("Gang victim");
        step->extra().gang_steps.insert_last(v);
        // A victim without an MPL is put on the list but is not marked as preempted.
        if (v->mplId >= 0) {
            v->preemptingStepId = step->id();
            v->preempt_nohold();
            dprintfx(D_NEGOTIATE, "Gang::step preempted %s with state = %s\n", v->id().c_str(), v->stateName());
        }
        Step::unlock(v, fn, __LINE__);
    }
}

int Gang::go_start_job(cmStep* step, Accumulator* acc, int fabric, int when) {
    const char* fn = "int Gang::go_start_job(cmStep*, Accumulator*, int, int)";
    std::vector<cmMachine*> machines;
    // The accumulator may name a machine more than once. Each is kept once, in order of first
    // appearance, so that the loops below lock and unlock it a single time.
    for (cmMachine* m : acc->machines())
        if (std::find(machines.begin(), machines.end(), m) == machines.end()) machines.push_back(m);
    // All the machines stay locked together while the step is assigned, so nobody who takes these
    // locks sees a placement that is half made. They are released before start_step is called.
    for (cmMachine* m : machines) m->lock(fn);
    step->mplId = acc->mpl_id;
    assign_step(step, acc, fabric, when);
    for (cmMachine* m : machines) m->unlock(fn);
    if (cm* d = cm::thecm) {
        d->start_step(step);
        for (size_t n = 0; n < acc->run_list.size(); ++n) {
            Vector<cmMachine*> list;
            Vector<int> counts;
            for (Machine_Allocation* a : acc->run_list[n]) {
                if (!a || !a->machine) continue;
                list.insert(a->machine);
                counts.insert(a->num_tasks);
            }
            // The load averages are adjusted only if the step is still pending after start_step,
            // one run list entry at a time.
            if (list.size() > 0 && step->state() == Step::PENDING) d->adjust_loadavg_machs(&list, &counts);
        }
    }
    return 0;
}

// The start order of a step the central manager dispatches under the gang
// scheduler: at once without victims, else from a thread that waits.
bool Gang::queue_start(cmStep* step) {
    const char* fn = "bool Gang::queue_start(cmStep*)";
    // A step without extra data has no victims and goes straight to the schedd.
    const bool waits = step->extra_if_any() && step->extra_if_any()->gang_steps.count() > 0;
    if (!waits) {
        auto* order = new JobStartCommand(step);
        order->setSendingKind(3);
        order->setReceivingKind(2);
        return queue_to_schedd(step->schedd_machine, order);
    }
    // The reference is taken before the thread exists, since the thread may run to its end before
    // this method goes on. The thread releases it as its last act.
    step->get_ref("Gang::sendJobStart");
    const bool started = start_order_thread("Gang::sendJobStart", [this, step, fn] {
        Step::readLock(step, fn, __LINE__);
        auto* order = new JobStartCommand(step);
        order->setSendingKind(3);
        order->setReceivingKind(2);
        // The read lock must be gone before sendJobOrder, which takes the write lock on the same
        // step to empty its victim list.
        Step::unlock(step, fn, __LINE__);
        sendJobOrder(step, order, true);
        step->rel_ref("Gang::sendJobStart");
    });
    if (!started) {
        // The thread body never ran, so its reference is given back here.
        step->rel_ref("Gang::sendJobStart");
        dprintfx(D_ALWAYS, "Cannot start thread Gang::sendJobStart for step %s.\n", step->id().c_str());
        return false;
    }
    // True means that the thread is running. The order itself may still be withheld later.
    return true;
}

// Waits for the victims to leave their slots, then queues the order. It can pause for a long time,
// so it belongs on an order thread and must be called without a lock on the step. False means that
// the order was withheld or could not be queued.
bool Gang::sendJobOrder(cmStep* step, OutboundTransAction* order, bool is_start) {
    const char* fn = "static void Gang::sendJobOrder(cmStep*, OutboundTransAction*)";
    const long long t0 = static_cast<long long>(Clock::now());
    // Both limits count from the start of the call and are shared by all victims, so time spent on
    // one is not given again to the next.
    const long long cancel_at = t0 + kCancelSeconds;
    const long long give_up_at = t0 + kGiveUpSeconds;
    long long now = t0;
    std::vector<cmStep*> holding;  // victims still in their slots at the give-up time
    // Takes the next victim off the list, or gives null when none is left. The list's reference
    // passes to the caller, and the write lock is needed because the list changes.
    auto pop = [&]() -> cmStep* {
        Step::writeLock(step, fn, __LINE__);
        cmStep* v = step->extra_if_any() ? step->extra().gang_steps.delete_first() : nullptr;
        Step::unlock(step, fn, __LINE__);
        return v;
    };
    while (now < give_up_at) {
        cmStep* v = pop();
        if (!v) break;
        Step::readLock(v, fn, __LINE__);
        const String id = v->id();
        bool cancelled = false;
        // Before a cancellation only the pending preemption is waited for; after it, the pending
        // removal is waited for too, as the slots are free only when that has ended.
        while (v->state() == Step::PREEMPT_PENDING || (cancelled && v->state() == Step::REMOVE_PENDING)) {
            // The victim is unlocked during the pause, otherwise the thread that reports its
            // preemption could not change its state.
            Step::unlock(v, fn, __LINE__);
            pause_one_second();
            now = static_cast<long long>(Clock::now());
            if (!cancelled && now >= cancel_at) {
                dprintfx(D_ALWAYS,
                         " step %s did not change state from preempt pending to preempted within %d seconds. "
                         "Cancelling... \n",
                         id.c_str(), kCancelSeconds);
                cm* d = cm::thecm;
                // The update queues are locked before the step, and they are released after it.
                // The other place in this method that takes both keeps the same order.
                if (d) TracedLock::write(d->update_queues, fn, "Update Queues");
                Step::writeLock(v, fn, __LINE__);
                // The state is read again because the victim was unlocked during the pause and may
                // have moved on.
                if (v->state() == Step::PREEMPT_PENDING && d) {
                    d->move_step(v, Step::REMOVE_PENDING);
                }
                Step::unlock(v, fn, __LINE__);
                if (d) TracedLock::release(d->update_queues, fn, "Update Queues");
                v->purgeTransActions();
                queue_to_schedd(v->schedd_machine, new JobRemoveCommand(v, first_administrator()));
                cancelled = true;
            }
            // Locked again before the time check, so that each way out of the loop holds the read
            // lock that the code after it relies on and releases.
            Step::readLock(v, fn, __LINE__);
            if (now >= give_up_at) break;
        }
        if (still_holds(v->state())) {
            holding.push_back(v);  // keeps the list's reference
        } else {
            if (!cancelled) dprintfx(D_ALWAYS, " step %s changed state to preempted\n", id.c_str());
            v->rel_ref("Gang victim");
        }
        Step::unlock(v, fn, __LINE__);
    }
    // Victims not looked at before the give-up time: those still in their
    // slots hold the start back as well.
    while (cmStep* v = pop()) {
        Step::readLock(v, fn, __LINE__);
        const bool holds = still_holds(v->state());
        Step::unlock(v, fn, __LINE__);
        if (holds)
            holding.push_back(v);
        else
            v->rel_ref("Gang victim");
    }
    dprintfx(D_FULLDEBUG, " all steps changed state to preempted in %d seconds\n",
             static_cast<int>(static_cast<long long>(Clock::now()) - t0));
    if (!holding.empty()) {
        // The order would run the step on CPUs a victim still runs on.
        for (cmStep* v : holding) {
            dprintfx(D_ALWAYS, " step %s still holds its slots after %d seconds; the %s of step %s is withheld\n",
                     v->id().c_str(), kGiveUpSeconds, is_start ? "start" : "resume", step->id().c_str());
            // Released only after the id has been logged, as this may be the last reference.
            v->rel_ref("Gang victim");
        }
        wq::drop_unsent(order, "Gang::sendJobOrder");
        cm* d = cm::thecm;
        if (d) TracedLock::write(d->update_queues, fn, "Update Queues");
        // Withholding undoes the placement: the slots are freed and the state is set back under
        // the queue lock and the step's write lock.
        Step::writeLock(step, fn, __LINE__);
        release_slots(step);
        if (d) {
            // The step may have changed during the wait. Only a start still pending goes back to
            // idle and only a resume still pending goes back to preempted; in any other state the
            // step stays where it is.
            if (is_start && step->state() == Step::PENDING) {
                d->return_to_idle(step, "waited for steps that still hold its slots");
            } else if (!is_start && step->state() == Step::RESUME_PENDING) {
                d->move_step(step, Step::PREEMPTED);
            }
        }
        Step::unlock(step, fn, __LINE__);
        if (d) TracedLock::release(d->update_queues, fn, "Update Queues");
        return false;
    }
    // The order is queued outside the step's lock: the outbound queue's
    // own locks rank before it.
    Step::readLock(step, fn, __LINE__);
    // The schedd is read under the lock and used after it.
    cmMachine* schedd = step->schedd_machine;
    Step::unlock(step, fn, __LINE__);
    return queue_to_schedd(schedd, order);
}

// Puts a step back on slots at its own MPL on the machines it used. Mode 0 takes it off the
// recovery path, mode 1 resumes it after preemption. The result is -1 if a machine no longer has
// the step's class.
int Gang::reassign_step(cmStep* step, int mode) {
    const char* fn = "int Gang::reassign_step(cmStep*, int)";
    cm* d = cm::thecm;
    int k = 0;
    int rc = 0;
    // The CPU list is built anew, in the order the machines are visited, so entries of an earlier
    // placement must go first.
    step->extra().gang_tasks.clear();
    step->for_each_machine_usage([&](Node* node, WqMachine* wm, NodeMachineUsage*, int tasks) {
        (void)node;
        auto* m = dynamic_cast<cmMachine*>(wm);
        if (!m) return true;
        m->lock(fn);
        const int n = std::max(tasks, 0);
        int taken = 0;
        for (int c = 0; c < static_cast<int>(m->node_schedule.size()) && taken < n; ++c) {
            // CPUs already taken at this MPL are passed over. With two tasks and CPU 0 busy, the
            // step gets CPUs 1 and 2 if those are free.
            if (m->queryGangMatrixSlot(c, step->mplId)) continue;
            step->extra().gang_tasks.push_back(c);
            m->consumeGangMatrixSlot(c, step->mplId, step);
            ++taken;
        }
        // MPLs count from zero, so a step at MPL 2 needs a machine MPL of at least 3. The value is
        // only ever raised here.
        if (m->getCurrentMPL() < step->mplId + 1) m->setCurrentMPL(step->mplId + 1);
        dprintfx(D_NEGOTIATE | D_FULLDEBUG, "Machine %s reassigned to step %s as machine %d with %d processors\n",
                 m->name().c_str(), step->id().c_str(), k, n);
        RunClassRec* r = step->class_rec ? m->get_runclass(step->class_rec) : nullptr;
        if (!r) {
            // The machine no longer serves the step's class: the step is
            // not put back here (the machines before keep their slots).
            dprintfx(D_ALWAYS, "Server run class record not found for step %s\n", step->id().c_str());
            m->unlock(fn);
            rc = -1;
            return false;
        }
        r->count.setReal(r->count.getReal() + n);
        // The tasks move from preempted to running. The floor keeps the count from going negative:
        // 1 preempted less 2 tasks gives 0.
        r->preempted_tasks = std::max(r->preempted_tasks - n, 0);
        m->tasks_running.setReal(m->tasks_running.getReal() + n);
        // The step counts once per machine, however many tasks it has there.
        m->steps_running.setReal(m->steps_running.getReal() + 1);
        if (mode == 0) {
            m->recovery_initiators = std::max(m->recovery_initiators - n, 0);
            dprintfx(D_NEGOTIATE, "%s: recovery_initiators on machine %s decremented to %d\n", fn, m->name().c_str(),
                     m->recovery_initiators);
        }
        dprintfx(D_NEGOTIATE, "%s: machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n", fn,
                 m->name().c_str(), m->tasks_running.getReal(), m->steps_running.getReal(), r->count.getReal());
        m->unlock(fn);
        ++k;
        return true;
    });
    // After a failure the step keeps its state and its place on the recovery path, and no resume
    // order is made.
    if (rc != 0) return rc;
    if (mode == 0) {
        // The step leaves the recovery tree: it runs on its slots again.
        if (d) d->recoverypath.remove(step);
        step->set_on_recovery_path(0);
    }
    if (mode == 1 && d) {
        // The state must change before the thread starts, because sendJobOrder returns a withheld
        // resume to preempted only if it finds it in this state.
        d->move_step(step, Step::RESUME_PENDING, [step] { step->preemptingStepId = ""; });
        step->get_ref("Gang::sendJobResume");
        const bool started = start_order_thread("Gang::sendJobResume", [this, step] {
            const char* tfn = "static void Gang::sendJobResume(void*)";
            Step::readLock(step, tfn, __LINE__);
            auto* order = new ResumeJobOutboundTransaction(step);
            order->setSendingKind(3);
            order->setReceivingKind(2);
            Step::unlock(step, tfn, __LINE__);
            // False marks a resume, which decides how the step is set back if a victim still holds
            // its slots.
            sendJobOrder(step, order, false);
            step->rel_ref("Gang::sendJobResume");
        });
        if (!started) step->rel_ref("Gang::sendJobResume");
    }
    return 0;
}
