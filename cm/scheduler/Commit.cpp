// Committing a placement: the accumulator's machines go into the step and
// its nodes, and every counter the step uses is raised for the interfering
// virtual spaces. What a machine took is recorded in the step's counted
// uses, so that the step's end (cmStep::decrement_count) gives back exactly
// that. And the limits a step must meet as a whole before any machine is
// looked at: a hard wall-clock limit, the running-step limits and the
// total-task limits.
#include <climits>

#include "core/cm.h"
#include "log/Debug.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

namespace {

// Raised from now to the last interfering space.
void raise_counter(ResourceAmount<int>& a, int by) {
    // The new amount holds from the current space on, and the opposite change at the space after
    // the window takes it back there. With by = 2 and a window ending at space 0, space 0 reads 2
    // more while space 1 and later read what they did before. A negative by works the same way and
    // lowers the counter.
    a.setReal(a.getReal() + by);
    const VirtualWindow w = VirtualWindow::current();
    // A window that reaches the last virtual space leaves no space to write the undo to, so the
    // raise then stands in all the later ones and addChange is not given an index past the end.
    if (w.last + 1 < ResourceAmountTime::numberVirtualSpaces) a.addChange(w.last + 1, -by);
}

// A step that does not share its slice still shares the machine under the gang scheduler, where
// other steps can run in other slices. Under the other kinds it takes the whole machine, just as
// NOT_SHARED does.
bool not_shared(cmStep* s, int kind) {
    const int usage = s->stepVars().nodeUsage;
    return usage == Step::NOT_SHARED || (usage == Step::SLICE_NOT_SHARED && kind != Scheduler::GANG);
}

}  // namespace

// Commits what the accumulator holds without testing again whether it fits, so the choice must be
// final by now. Some counters move once per machine allocation and others once per instance: with
// num_tasks = 3 and 2 initiators per instance, steps_running rises by 1 while tasks_running and
// the class, user and group totals rise by 6. Those totals are what check_max_limit reads for
// later steps.
void Scheduler::assign_step(cmStep* step, Accumulator* acc, int fabric, int when) {
    (void)fabric;
    (void)when;
    const char* fn = "void Scheduler::assign_step(cmStep*, Accumulator*, int, WqAdapter::_can_service_when)";
    const char* id = step->id().c_str();
    // The smaller count bounds the loop because i indexes both the step's nodes and the
    // accumulator's run lists.
    const int nodes = step->nodeCount() < acc->max_nodes() ? step->nodeCount() : acc->max_nodes();
    for (int i = 0; i < nodes; ++i) {
        Node* node = step->nodes()[i];
        const int n = node->initiatorCount(0);
        // The position in the node's CPU list runs on across its machines, since the list is one
        // sequence for the whole node. With n = 2, a first machine with 3 instances takes entries
        // 0 to 5 and the next machine starts at entry 6.
        size_t cpu = 0;
        int j = 0;
        for (Machine_Allocation* a : acc->run_list[static_cast<size_t>(i)]) {
            cmMachine* m = a->machine;
            const char* name = m->name().c_str();
            dprintfx(D_FULLDEBUG, "%s: Machine allocation of %s, num_tasks=%d, max_tasks=%d\n", fn, name, a->num_tasks,
                     a->max_tasks);
            RunClassRec* run = step->class_rec ? m->find_runclass(step->class_rec->name()) : nullptr;
            // A step without a class record ends here too, because run is then null. The code
            // below relies on that: it uses run and step->class_rec->name() without another test.
            if (!run) WQEXCEPT("Server run class record not found for step %s", id);
            // Consumable resources and adapter windows for every instance.
            step->charge_resources(*node, *m, a->num_tasks);
            step->charge_cpus(*node, *m, a->num_tasks);
            dprintfx(D_FULLDEBUG | D_RESOURCE,
                     "CONS %s: called useResources on machine %s for step %s (STATE: %s) "
                     "mpl: %d.\n",
                     fn, name, id, step->stateName(), step->mplId);
            // Raised before the instance loop, so that the test for a full machine further down
            // already counts this step.
            raise_counter(m->steps_running, 1);
            // In the default cycle, negotiate_machs clears this mark in pass 1 and passes over a
            // machine that still has it in pass 0.
            m->set(MACH_ASSIGNED);
            // The run_mach array has a fixed capacity, and machines beyond it are simply not
            // listed there. The give-back does not suffer, as counted_uses gets an entry for each
            // allocation regardless.
            if (step->run_mach_count < step->run_mach_capacity()) {
                if (step->run_mach_count == 0) step->first_run_machine = m;
                step->run_mach()[step->run_mach_count++] = m;
            }
            const bool exclusive = not_shared(step, type_);
            int tasks = 0;
            for (int t = 0; t < a->num_tasks; ++t) {
                // Added once per instance, so a machine that takes 3 instances is added to the
                // node 3 times.
                node->addMachine(m);
                if (type_ == GANG) {
                    const std::vector<int>& cpus = acc->run_list_cpu[static_cast<size_t>(i)];
                    // Each instance takes the next n CPUs, and the loop stops early when the list
                    // runs out.
                    for (int k = 0; k < n && cpu < cpus.size(); ++k, ++cpu) {
                        dprintfx(D_FULLDEBUG, "Scheduler::assign_step: cpu %d\n", cpus[cpu]);
                        m->consumeGangMatrixSlot(cpus[cpu], step->mplId, step);
                    }
                    // mplId counts from zero, so a step at mplId 2 needs a level of at least 3.
                    // The level is only ever raised here, which keeps the slices of steps at
                    // higher levels.
                    if (m->getCurrentMPL() < step->mplId + 1) m->setCurrentMPL(step->mplId + 1);
                }
                dprintfx(D_NEGOTIATE | D_FULLDEBUG,
                         "Machine %s assigned to step %s as machine %d, not shared = %d, slice not shared = %d\n", name,
                         id, j, step->stepVars().nodeUsage == Step::NOT_SHARED ? 1 : 0,
                         step->stepVars().nodeUsage == Step::SLICE_NOT_SHARED ? 1 : 0);
                raise_counter(run->count, n);
                // Initiators in use on this machine go up while those the class has free
                // everywhere go down by the same n.
                raise_counter(run->class_rec->num_init_avail, -n);
                if (step->class_rec) raise_counter(step->class_rec->cur_total_tasks, n);
                if (step->user_rec) raise_counter(step->user_rec->cur_total_tasks, n);
                if (step->group_rec) raise_counter(step->group_rec->cur_total_tasks, n);
                dprintfx(D_NEGOTIATE, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n", fn,
                         step->class_rec ? step->class_rec->cur_total_tasks.getReal() : 0,
                         step->user_rec ? step->user_rec->cur_total_tasks.getReal() : 0,
                         step->group_rec ? step->group_rec->cur_total_tasks.getReal() : 0);
                raise_counter(m->tasks_running, n);
                tasks += n;
                // The test for zero keeps the counter from rising again for the second and later
                // instances of the same allocation.
                if (exclusive && m->exclusive_use.getReal() <= 0) raise_counter(m->exclusive_use, 1);
                // A negative max_starters means that none is set, and the CPU count takes its
                // place.
                const int starters = m->max_starters() >= 0 ? m->max_starters() : m->cpus();
                // With 4 starters and 3 steps before this one, steps_running now reads 4 and the
                // machine is full.
                const bool machine_full = VirtualWindow::value(m->steps_running) >= starters;
                if (VirtualWindow::value(run->count) >= run->max || machine_full)
                    raise_counter(run->class_rec->num_node_avail, -1);
                if (machine_full || exclusive) --machines_free_initiators_;
                dprintfx(D_NEGOTIATE, "%s: machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n", fn,
                         name, m->tasks_running.getReal(), m->steps_running.getReal(), run->count.getReal());
                if (step->hasFlag(ORDERED)) ++m->ordered_assignments;
            }
            step->assigned_tasks += tasks;
            // The space the raises wrote their undo to, so that the give-back
            // takes it back there and every space is as before the step.
            const VirtualWindow w = VirtualWindow::current();
            // -1 records that the window reached the last space and no undo was written.
            const int space = w.last + 1 < ResourceAmountTime::numberVirtualSpaces ? w.last + 1 : -1;
            // The entry holds the sums of the whole allocation, with a step count of 1 to match
            // the single raise of steps_running. A change to what is raised above needs the same
            // change here, or the give-back no longer matches.
            step->counted_uses.push_back({m, String(step->class_rec->name()), tasks, 1, tasks, exclusive, space});
            ++j;
        }
    }
}

// Returns 0 when the step may be tried and -1 at the first limit that stops it, with the reason
// added to the step. The counts compared are those of the current virtual space, while the reasons
// show the real ones, so the number in a message can differ from the one that decided.
int Scheduler::check_global_quotas(cmStep* step) {
    const char* id = step->id().c_str();
    const char* program = dprintf_command();
    if (step->hasFlag(SCHEDD_DOWN)) WQEXCEPT("Schedd for step %s is not available.", id);
    const long long limit = step->stepVars().wallClockLimit.hard();
    dprintfx(D_NEGOTIATE, "Job step %s limit is %d\n", id, static_cast<int>(limit));
    if (limit == -1) {
        dprintfx(D_ALWAYS, "Job step %s is not scheduled because limit is not specified\n", id);
        add_reason(step, false,
                   "%s: 7858-851 Wall_clock_limit not specified, but is required when using this scheduler.\n",
                   program);
        return -1;
    }
    // The test is "at or above" because this step would be one more: with a maximum of 3, a count
    // of 3 refuses it. A maximum of 0 refuses even the first step, and a negative one sets no
    // limit.
    if (cmMachine* m = step->schedd_machine;
        m && m->max_jobs_scheduled >= 0 && VirtualWindow::value(m->steps_scheduled) >= m->max_jobs_scheduled) {
        dprintfx(D_NEGOTIATE, "\tSchedd on machine %s running %d real steps, %d virtual steps with maximum",
                 m->name().c_str(), m->steps_scheduled.getReal(), VirtualWindow::value(m->steps_scheduled));
        dprintfx(D_NEGOTIATE | D_NOHEADER, " of %d; step skipped\n", m->max_jobs_scheduled);
        add_reason(step, false,
                   "%s: 7858-859 Schedd machine %s is running %d steps with maximum of %d when Step %s is being "
                   "considered.\n",
                   program, m->name().c_str(), m->steps_scheduled.getReal(), m->max_jobs_scheduled, id);
        // Of the three limit flags only the one that stopped the step this time is kept; the user
        // and group branches do likewise.
        step->clearFlag(USER_MAXJOBS | GROUP_MAXJOBS);
        step->setFlag(MAX_STEPS_SCHEDULED);
        return -1;
    }
    if (UserRec* u = step->user_rec;
        u && u->max_running >= 0 && VirtualWindow::value(u->steps_running) >= u->max_running) {
        dprintfx(D_NEGOTIATE, "\tUser %s running %d real steps, %d virtual steps with maximum of %d;", u->name(),
                 u->steps_running.getReal(), VirtualWindow::value(u->steps_running), u->max_running);
        dprintfx(D_NEGOTIATE | D_NOHEADER, " step skipped\n");
        add_reason(step, false,
                   "%s: 7858-856 User %s running %d steps with maximum of %d when Step %s is being considered.\n",
                   program, u->name(), u->steps_running.getReal(), u->max_running, id);
        step->clearFlag(MAX_STEPS_SCHEDULED | GROUP_MAXJOBS);
        step->setFlag(USER_MAXJOBS);
        return -1;
    }
    if (GroupRec* g = step->group_rec;
        g && g->max_running >= 0 && VirtualWindow::value(g->steps_running) >= g->max_running) {
        dprintfx(D_NEGOTIATE, "\tGroup %s running %d real steps, %d virtual steps with maximum of %d;", g->name(),
                 g->steps_running.getReal(), VirtualWindow::value(g->steps_running), g->max_running);
        dprintfx(D_NEGOTIATE | D_NOHEADER, " step skipped\n");
        add_reason(step, false,
                   "%s: 7858-857 Group %s running %d steps with maximum of %d when Step %s is being considered.\n",
                   program, g->name(), g->steps_running.getReal(), g->max_running, id);
        step->clearFlag(MAX_STEPS_SCHEDULED | USER_MAXJOBS);
        step->setFlag(GROUP_MAXJOBS);
        return -1;
    }
    if (ClassRec* c = step->class_rec; c && c->maxjobs >= 0 && VirtualWindow::value(c->steps_running) >= c->maxjobs) {
        dprintfx(D_NEGOTIATE, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d) max=%d\n", c->name(),
                 c->steps_running.getReal(), VirtualWindow::value(c->steps_running), c->maxjobs);
        add_reason(step, false,
                   "%s: 7858-858 Class %s is busy: steps_running=%d,  max=%d when Step %s is being considered.\n",
                   program, c->name(), c->steps_running.getReal(), c->maxjobs, id);
        return -1;
    }
    // The step got past all the limits, so a flag left by an earlier refusal no longer applies.
    step->clearFlag(MAX_STEPS_SCHEDULED | USER_MAXJOBS | GROUP_MAXJOBS);
    return 0;
}

namespace {

// -1 when the minimum does not fit under the record's limit.
template <class R>
int total_tasks_fit(R* r, const char* kind, int minimum, int maximum, int nodes) {
    // A missing record or a negative max_total_tasks sets no limit.
    if (!r) return 0;
    dprintfx(D_FULLDEBUG, "check_max_limit:: %sRec %s, max_total_tasks = %d\n", kind, r->name(), r->max_total_tasks);
    if (r->max_total_tasks < 0) return 0;
    const int running = VirtualWindow::value(r->cur_total_tasks);
    const char* who = kind[0] == 'U' ? "User" : kind[0] == 'G' ? "Group" : "Class";
    const long long limit = r->max_total_tasks;
    // Summed as long long because the minimum can be as large as INT_MAX. With a limit of 10 and 7
    // running, a minimum of 3 fits exactly and a minimum of 4 is refused.
    if (minimum + static_cast<long long>(running) > limit) {
        dprintfx(D_NEGOTIATE,
                 "\t%s %s requesting minimum %d when running with %d processors with total maximum of %d when top job "
                 "is being considered\n",
                 who, r->name(), minimum, running, r->max_total_tasks);
        return -1;
    }
    // Only the minimum decides. A maximum above the limit is logged and the step still passes.
    if (maximum + static_cast<long long>(running) > limit) {
        const int q = nodes > 0 ? (r->max_total_tasks - running) / nodes : 0;
        dprintfx(D_NEGOTIATE,
                 "\t%s %s is allowed %d when requesting maximum %d and running with %d processors with total maximum "
                 "of %d when top job is being considered\n",
                 who, r->name(), q * nodes + minimum, maximum, running, r->max_total_tasks);
    }
    return 0;
}

}  // namespace

// Adds up the initiators of all the step's nodes and holds the sums against the user, group and
// class in turn, stopping at the first that refuses. Two nodes with 2 to 4 instances of 3
// initiators each give a minimum of 12 and a maximum of 24.
int Scheduler::check_max_limit(cmStep* step) {
    long long minimum = 0, maximum = 0;
    for (int i = 0; i < step->nodeCount(); ++i) {
        Node* n = step->nodes()[i];
        // Widened before the multiplication, so that the product of two large ints cannot
        // overflow.
        minimum += static_cast<long long>(n->minInstances()) * n->initiatorCount(0);
        maximum += static_cast<long long>(n->maxInstances()) * n->initiatorCount(0);
    }
    // Capped rather than cast: a sum beyond int could otherwise turn negative and slip under the
    // limit.
    const int lo = minimum > INT_MAX ? INT_MAX : static_cast<int>(minimum);
    const int hi = maximum > INT_MAX ? INT_MAX : static_cast<int>(maximum);
    const int nodes = step->nodeCount();
    if (total_tasks_fit(step->user_rec, "User", lo, hi, nodes) < 0) return -1;
    if (total_tasks_fit(step->group_rec, "Group", lo, hi, nodes) < 0) return -1;
    if (total_tasks_fit(step->class_rec, "Class", lo, hi, nodes) < 0) return -1;
    return 0;
}
