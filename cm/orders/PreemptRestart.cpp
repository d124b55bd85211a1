// The restart of a preempted step where it was, ordered by the external
// scheduler's Start: the step takes back the initiators its preemption set
// aside, leaves the system-preempted queue for Resume Pending, and its
// machines are charged again with what the preemption gave back. A restart
// that cannot be carried out is undone: the step is Preempted on the
// system-preempted queue again and every machine is as before.
#include <vector>

#include "core/cm.h"
#include "log/Debug.h"
#include "orders/ExternalStart.h"
#include "queues/StepQueues.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "scheduler/PreemptTracker.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

using namespace ext_start;

namespace {

const char* const kReassign = "int StartCommand::reassign_step(cmStep*)";
const char* const kDecrement = "void StartCommand::decrement_preempted_initiators(cmStep*)";

const char* sid(cmStep* s) {
    return s->id().c_str();
}

// The preempted-initiator count of every machine of the step, by sign.
void count_preempted(cmStep* step, int sign) {
    const char* what = sign > 0 ? "decremented" : "incremented";
    step->for_each_machine_usage([&](Node*, WqMachine* wm, NodeMachineUsage*, int tasks) {
        auto* m = dynamic_cast<cmMachine*>(wm);
        if (!m) return true;
        m->lock(kDecrement);
        m->preempted_initiators -= sign * tasks;
        dprintfx(D_FULLDEBUG, "decrement_preempted_initiators: preempted_initiators %s to %d on machine %s\n", what,
                 m->preempted_initiators, m->name().c_str());
        m->unlock(kDecrement);
        return true;
    });
}

// Raised now and in every space up to the last interfering one, as the
// placement core's commit does.
int raise_counter(ResourceAmount<int>& a, int by) {
    a.setReal(a.getReal() + by);
    const VirtualWindow w = VirtualWindow::current();
    const int space = w.last + 1 < ResourceAmountTime::numberVirtualSpaces ? w.last + 1 : -1;
    if (space >= 0) a.addChange(space, -by);
    return space;
}

struct Charged {
    cmMachine* machine;
    RunClassRec* run;
    int processors;
    bool exclusive;
    bool resident;
};

// Takes back one machine's charge.
void undo(cmStep* step, const Charged& c) {
    cmMachine* m = c.machine;
    m->lock(kReassign);
    for (auto it = step->counted_uses.begin(); it != step->counted_uses.end(); ++it)
        if (it->machine == m) {
            if (c.run) {
                c.run->count.undoRaise(c.processors, it->space);
                c.run->preempted_tasks += c.processors;
            }
            m->tasks_running.undoRaise(c.processors, it->space);
            m->steps_running.undoRaise(1, it->space);
            if (c.exclusive) m->exclusive_use.undoRaise(1, it->space);
            it->tasks = 0;
            it->steps = 0;
            it->exclusive = false;
            break;
        }
    if (c.resident && m->resident_steps.remove(step)) m->rebuild_step_list();
    if (step->hasFlag(ORDERED)) --m->ordered_assignments;
    m->unlock(kReassign);
}

}  // namespace

void StartCommand::decrement_preempted_initiators(cmStep* step) {
    count_preempted(step, +1);
}

int StartCommand::reassign_step(cmStep* step) {
    cm* d = cm::thecm;
    auto* q = dynamic_cast<cmQueues*>(&cmModel::current());
    decrement_preempted_initiators(step);
    const String preempting = step->preemptingStepId;
    if (!q || !q->restart_system_preempted(step)) {
        dprintfx(D_ALWAYS,
                 " could not find step %s on system preempted steps queue. Request to restart step will be ignored\n",
                 sid(step));
        // Nothing of the step changes: its initiators stay set aside.
        count_preempted(step, -1);
        return NO_STEP;
    }

    // Back to Preempted on the system-preempted queue, its initiators set
    // aside again (the filing counts them).
    auto roll_back = [&] {
        q->move_step(step, Step::PREEMPTED, cmQueues::NoStepWork{},
                     [&] { step->preemptingStepId = preempting.empty() ? String("Waveqor") : preempting; });
        step->preemptingStepId = preempting;
    };

    // Every machine still serves the adapters the step holds there.
    Scheduler& core = Scheduler::core();
    for (int i = 0; i < step->nodes().size(); ++i) {
        Node* node = step->nodes()[i];
        if (!node) continue;
        UiLink* c = nullptr;
        while (WqMachine* wm = node->machines().next(c)) {
            auto* m = dynamic_cast<cmMachine*>(wm);
            if (!m) continue;
            NodeMachineUsage* usage = node->usageOf(m);
            // A usage without adapters has nothing the test could refuse.
            if (!usage || usage->adapters().size() == 0) continue;
            m->lock(kReassign);
            const int rc = core.check_adapter_usage(step, m, node, 0, 0);
            m->unlock(kReassign);
            if (rc == 0) {
                dprintfx(D_ALWAYS, "Step %s cannot be restarted: the adapters of machine %s no longer serve it.\n",
                         sid(step), m->name().c_str());
                roll_back();
                return NOT_MET;
            }
        }
    }

    // The charges the preemption gave back, machine by machine.
    const bool blocking = step->stepVars().blocking != 0;
    // As the preemption gave it back (gang steps are not restarted here).
    const bool not_shared = step->sharing == Step::NOT_SHARED || step->sharing == Step::SLICE_NOT_SHARED;
    std::vector<Charged> done;
    for (int i = 0; i < step->nodes().size(); ++i) {
        Node* node = step->nodes()[i];
        if (!node) continue;
        const int n = node->initiatorCount(0);
        int index = 0;
        UiLink* c = nullptr;
        while (WqMachine* wm = node->machines().next(c)) {
            auto* m = dynamic_cast<cmMachine*>(wm);
            if (!m) continue;
            NodeMachineUsage* usage = node->usageOf(m);
            const int instances = usage ? usage->instances() : 1;
            const int processors = blocking ? instances : n;
            m->lock(kReassign);
            dprintfx(D_NEGOTIATE | D_FULLDEBUG, "Machine %s reassigned to step %s as machine %d with %d processors\n",
                     m->name().c_str(), sid(step), index, processors);
            const char* cls = step->class_rec ? step->class_rec->name() : step->stepVars().jobClass.c_str();
            RunClassRec* run = m->find_runclass(cls);
            if (!run) {
                m->unlock(kReassign);
                dprintfx(D_ALWAYS, "Server run class record not found for step %s\n", sid(step));
                for (auto it = done.rbegin(); it != done.rend(); ++it) undo(step, *it);
                roll_back();
                return PROTOCOL_MISMATCH;
            }
            const int space = raise_counter(run->count, processors);
            run->preempted_tasks -= processors;
            if (run->preempted_tasks < 0) run->preempted_tasks = 0;
            raise_counter(m->tasks_running, processors);
            raise_counter(m->steps_running, 1);
            const bool exclusive = not_shared && m->exclusive_use.getReal() <= 0;
            if (exclusive) raise_counter(m->exclusive_use, 1);
            if (step->hasFlag(ORDERED)) ++m->ordered_assignments;
            if (usage) step->charge_cpus(*node, *m, instances);
            const bool resident = m->resident_steps.insert(step) != 0;
            if (resident) m->rebuild_step_list();
            // The step's end gives back exactly this.
            bool recorded = false;
            for (cmStep::CountedUse& u : step->counted_uses)
                if (u.machine == m) {
                    u.tasks = processors;
                    u.steps = 1;
                    u.exclusive = exclusive;
                    u.space = space;
                    recorded = true;
                }
            if (!recorded) step->counted_uses.push_back({m, String(cls), processors, 1, processors, exclusive, space});
            dprintfx(D_NEGOTIATE | D_FULLDEBUG,
                     "runclass_rec->count %d, cm_machine->steps_running %d, cm_machine->tasks_running %d,\n",
                     run->count.getReal(), m->steps_running.getReal(), m->tasks_running.getReal());
            m->unlock(kReassign);
            done.push_back({m, run, processors, exclusive, resident});
            ++index;
        }
    }
    step->released_by_preempt = 0;
    if (d) d->negotiation_requested = 1;
    return OK;
}
