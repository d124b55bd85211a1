// The preemption resource tracker: one step's use of every counter, moved
// into or out of the virtual spaces or into the real counts. The machine
// counters, run-class counts and class availability move through the
// machine's own requirement operations (MachineAccounting.cpp), the CPU
// and MCM sets through their managers; what is kept here is the walk over
// the step's machines and the per-method choice of what moves.
//
// A machine that serves two nodes of one step gathers both nodes'
// requirements and is applied (and locked) once.
#include "scheduler/PreemptTracker.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "log/Debug.h"
#include "queues/StepQueues.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/CycleSteps.h"
#include "scheduler/JobStartPreempt.h"
#include "scheduler/Placement.h"
#include "state/ClassRec.h"
#include "state/CpuAccounting.h"
#include "state/McmAccounting.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "state/cmStep.h"

namespace {

using Method = PreemptResourcesTracker::_backfill_preempt_method;
// Tells a machine's requirement operations which role they act for: kExec for the machines the
// step runs on, kSchedd for its schedd_machine. One machine can have both roles for a step, so the
// two are cleared, gathered and applied by separate calls.
enum { kExec = 0, kSchedd = 1 };

// A preempted step gives its adapter windows back with its machines
// (cmStep::preempt_used_resources releases them), so adapters count as
// preemptable here.
bool isAdptPmpt() {
    // While this is true, every `isAdptPmpt() || ...` test below holds for any method. Returning
    // false would leave the adapter windows to the methods named in those tests, which are not the
    // same in each place, so the gather and apply stages would have to be checked against each
    // other.
    return true;
}

bool exclusive(cmStep* s) {
    // Either setting is enough: the step's own sharing or the node usage in its step variables.
    auto not_shared = [](int v) { return v == Step::NOT_SHARED || v == Step::SLICE_NOT_SHARED; };
    return not_shared(s->sharing) || not_shared(s->stepVars().nodeUsage);
}

// The step's machines in node order, then usage order, each once. A
// machine met is marked at its table index for this listing (no set is
// built per listing); two machines of one index (never in one table) are
// told apart by a search.
std::vector<cmMachine*> list_machines(cmStep* s) {
    std::vector<cmMachine*> out;
    if (!s) return out;
    struct Mark {
        unsigned listing = 0;
        cmMachine* machine = nullptr;
    };
    // The table outlives the call, so a listing needs no clearing: an entry with an older listing
    // number counts as unmarked. Its machine pointer may be stale by then and is compared only
    // when the number is current. Being thread-local, table and counter need no lock.
    thread_local std::vector<Mark> marks;
    thread_local unsigned listing = 0;
    // 0 is the number of a fresh Mark. When the counter wraps round to it, old marks could look
    // current again, so the table is reset and numbering starts at 1.
    if (++listing == 0) {
        marks.assign(marks.size(), Mark{});
        listing = 1;
    }
    s->for_each_machine_usage([&out](Node*, WqMachine* wm, NodeMachineUsage*, int) {
        auto* m = dynamic_cast<cmMachine*>(wm);
        if (!m) return true;
        // A negative index has no place in the table, so such a machine is looked up in the result
        // instead.
        if (m->index < 0) {
            if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
            return true;
        }
        const size_t i = static_cast<size_t>(m->index);
        // The resize may move the table, so the reference to the entry is taken after it.
        if (i >= marks.size()) marks.resize(i + 1);
        Mark& k = marks[i];
        // First meeting in this listing marks and appends. If machine A marked index 4 and machine
        // B turns up with index 4 as well, the mark stays with A and B is appended after a search;
        // A met again fails both tests and is not repeated.
        if (k.listing != listing) {
            k = Mark{listing, m};
            out.push_back(m);
        } else if (k.machine != m && std::find(out.begin(), out.end(), m) == out.end()) {
            out.push_back(m);
        }
        return true;
    });
    return out;
}

// While one virtual move of a step runs under its step and machine locks
// its machines cannot change: they are listed once for the locks and each
// stage of the move instead of once per stage (a timeline search moves
// every running step several times).
struct ListedMachines {
    cmStep* step = nullptr;
    std::vector<cmMachine*> machines;
};
// Points at an object on the stack of with_step_locked while a listed move runs on this thread,
// and is null otherwise. It must be put back before that object goes out of scope.
thread_local const ListedMachines* g_listed = nullptr;

// A range over a step's machines that either borrows the list of the running move or owns a fresh
// one. list_ may point into own_, so a copied object would refer to the other one's vector; that
// is why copying is deleted.
class StepMachines {
public:
    explicit StepMachines(cmStep* s) {
        // The shared list belongs to one step. A different step asked for during the move, such as
        // a victim, gets its own listing.
        if (g_listed && s && g_listed->step == s) {
            list_ = &g_listed->machines;
        } else {
            own_ = list_machines(s);
            list_ = &own_;
        }
    }
    StepMachines(const StepMachines&) = delete;
    StepMachines& operator=(const StepMachines&) = delete;
    auto begin() const { return list_->begin(); }
    auto end() const { return list_->end(); }
    auto rbegin() const { return list_->rbegin(); }
    auto rend() const { return list_->rend(); }

private:
    std::vector<cmMachine*> own_;
    const std::vector<cmMachine*>* list_ = nullptr;
};

StepMachines machines_of(cmStep* s) {
    // The result is built directly in the caller, as C++17 guarantees, so no copy is needed and
    // list_ stays right. In a range-for the temporary lives until the loop ends.
    return StepMachines(s);
}

// Null when the machine has no manager of this type; callers test for it.
cmCpuManager* cpus_of(cmMachine* m) {
    return dynamic_cast<cmCpuManager*>(m->cpuManager());
}
cmMcmManager* mcms_of(cmMachine* m) {
    return dynamic_cast<cmMcmManager*>(m->mcmManager());
}
// The one gate for CPU and MCM accounting. Clearing, gathering and applying must agree on it, or a
// manager would apply amounts that were never cleared or gathered.
bool rset_accounted(cmMachine* m) {
    return m->rsetSupport() < RSetReq::USER_DEFINED;
}

void add_requirement(ResourceAmount<int>& a, int by) {
    // `by` may be negative, and the sum is not held at zero: victims can free more than the
    // starter asks for. The code that applies the requirement treats a negative one as 0.
    a.setRequirement(a.getRequirement() + by);
}

// sign +1 gives back (the step has left in spaces cur..last), -1 takes.
// A counter that counts use (extreme selector set) falls when given back.
void move_virtual(ResourceAmount<int>& a, int sign) {
    // A move is written as two changes, one where the window opens and an opposite one just after
    // it closes. Taking 4 from a free-amount counter with cur 1 and last 3 writes -4 at space 1
    // and +4 at space 4, so spaces 1 to 3 see 4 less.
    const VirtualWindow w = VirtualWindow::current();
    const int r = std::max(a.getRequirement(), 0);
    // Requirement 3 given back adds 3 to a counter of free places, but takes 3 off an extreme()
    // counter, which counts use.
    const int delta = a.extreme() ? -sign * r : sign * r;
    a.addChange(w.cur, delta);
    // A window that reaches the last space has nothing after it to restore.
    if (w.last + 1 < w.n) a.addChange(w.last + 1, -delta);
}
void move_virtual(WqResource& res, int sign) {
    const VirtualWindow w = VirtualWindow::current();
    // The plan counts use, so the sign is the reverse of a free-amount counter's: requirement 10
    // taken (sign -1) adds 10 at cur and takes it off again at last + 1.
    const long long delta = -sign * res.requirement();
    res.changePlan(w.cur, delta);
    res.changePlan(w.last + 1, -delta);
}
void move_virtual(WqAdapter& a, int sign) {
    const VirtualWindow w = VirtualWindow::current();
    // Counts use like the resource plan, with a negative requirement treated as 0.
    const int delta = -sign * std::max(a.windowRequirement(), 0);
    a.changeWindowPlan(w.cur, delta);
    a.changeWindowPlan(w.last + 1, -delta);
}

// The adapter of the machine that serves the request for this step: the
// one it holds windows on, else the first of the name or network type.
WqAdapter* adapter_for(cmStep* s, cmMachine& m, AdapterReq* r) {
    WqAdapter* first = nullptr;
    for (int i = 0; i < m.adapters().size(); ++i) {
        WqAdapter* a = m.adapters()[i];
        // A request can name an adapter or a network type, and a network type may fit several
        // adapters of the machine.
        if (!a || (r->name() != a->adapterName() && r->name() != a->networkType())) continue;
        // Held windows win over list order. If a step holds its windows on the second of two
        // adapters of one type, the first is remembered as a fallback but the second is returned,
        // so the give-back goes where the windows are.
        if (a->windowsHeldBy(s->id()) > 0) return a;
        if (!first) first = a;
    }
    return first;
}

// One usage's adapter windows and consumable resources into (sign +1) or
// out of the requirements, as cmStep::charge_resources charges them.
void usage_requirements(cmStep* s, Node* node, cmMachine& m, int instances, bool must_change, bool with_adapters,
                        int sign, const char* fn) {
    // Widened before multiplying, so the product is not cut to an int. With no tasks the adapters
    // are skipped, but the resource requests below are still walked.
    const long long tasks = static_cast<long long>(node->initiatorCount(0)) * instances;
    if (with_adapters && tasks > 0) {
        for (int k = 0; k < s->adapterReqs().size(); ++k) {
            AdapterReq* r = s->adapterReqs()[k];
            if (!r || !r->isUS()) continue;
            WqAdapter* a = adapter_for(s, m, r);
            if (!a) continue;
            // An instance count of 0 or less counts as 1. A request for 3 instances, with 4
            // initiators on the node and 2 usage instances, needs 3 * 4 * 2 = 24 windows.
            const long long want = (r->instances() > 0 ? r->instances() : 1) * tasks;
            const int windows = want > INT_MAX ? INT_MAX : static_cast<int>(want);
            // Added to what is there, since two requests of a step may be served by the same
            // adapter.
            a->setWindowRequirement(a->windowRequirement() + sign * windows);
        }
    }
    for (int i = 0; i < node->tasks().size(); ++i) {
        Task* t = node->tasks()[i];
        if (!t) continue;
        const long long per_instance = t->numTasks() > 0 ? t->numTasks() : 1;
        for (int k = 0; k < t->resourceReqs().size(); ++k) {
            WqResourceReq* r = t->resourceReqs()[k];
            if (!r) continue;
            r->set_mpl_id(0);
            if (!r->scheduled() || r->amount() == 0) continue;
            // The machine's own resource comes first, so it hides a floating one of the same name.
            WqResource* res = m.get_resource(r->name());
            if (!res) res = cmModel::current().floating.get(r->name());
            if (!res) {
                dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS %s: %s resource does not exist on %s\n", fn, r->name().c_str(),
                         m.name().c_str());
                continue;
            }
            // The callers set must_change for TERMINATE and ASSIGN_STEP. With the other methods a
            // resource that is not preemptable stays with the step and is left out of the
            // requirement.
            if (!must_change && !res->preemptable()) {
                dprintfx(D_FULLDEBUG | D_RESOURCE,
                         "CONS %s: must_change=%s, %s is%s preemptable, "
                         "increaseRequirementsOnResources will NOT be called\n",
                         fn, "No", res->name().c_str(), " NOT");
                continue;
            }
            const unsigned long long each = r->amount();
            // The largest amount whose product still fits. With 4 tasks per instance and 2
            // instances it is LLONG_MAX / 8; a larger request becomes LLONG_MAX instead of
            // overflowing. An instance count of 0 divides by 1 here and makes the amount 0 below.
            const unsigned long long cap = static_cast<unsigned long long>(LLONG_MAX) / per_instance /
                                           static_cast<unsigned long long>(instances > 0 ? instances : 1);
            const long long amount = each > cap ? LLONG_MAX : static_cast<long long>(each) * per_instance * instances;
            res->setRequirement(res->requirement() + sign * amount);
        }
    }
}

// The CPU sets the step holds on the machine into or out of its managers'
// requirements (once per machine: that is how they are charged).
void cpu_requirements(cmStep* s, cmMachine& m, int sign) {
    if (!rset_accounted(&m)) return;
    cmCpuManager* cpu = cpus_of(&m);
    cmMcmManager* mcm = mcms_of(&m);
    for (const cmStep::CpuCharge& c : s->cpu_charges()) {
        // The step's charges cover all its machines, so those of other machines are passed over.
        if (c.machine != &m || !c.usage) continue;
        // The flags on a charge tell which managers it was made against. Only those are touched,
        // so a charge made to one manager does not show up in the other's requirement.
        if (c.mcm && mcm) {
            if (sign > 0)
                mcm->increaseRequirementsOnResources(c.usage.get());
            else
                mcm->decreaseRequirementsOnResources(c.usage.get());
        }
        if (c.cpus && cpu) {
            if (sign > 0)
                cpu->increaseRequirementsOnResources(c.usage.get());
            else
                cpu->decreaseRequirementsOnResources(c.usage.get());
        }
    }
}

std::vector<WqResource*> floating_resources() {
    std::vector<WqResource*> out;
    FloatingResources& f = cmModel::current().floating;
    // The order follows the index in the floating table. record_requirements and
    // restore_requirements pair amounts with resources by position in this list and depend on that
    // order.
    for (int i = 0; i < f.count(); ++i)
        if (WqResource* r = f.at(i)) out.push_back(r);
    return out;
}

// Gives back (sign +1) or takes the gathered requirements in the spaces.
void apply_virtual(cmStep* s, Method method, int count, int sign) {
    // Uses the same rule as the gather stage, so windows that were gathered are also moved.
    const bool with_adapters = isAdptPmpt() || method == PreemptResourcesTracker::TERMINATE;
    for (cmMachine* m : machines_of(s)) {
        if (sign > 0)
            m->increaseVirtualResourcesByRequirements(kExec);
        else
            m->decreaseVirtualResourcesByRequirements(kExec);
        // sign * count: the composites pass 1 for a move that starts in space 0 and 0 for later
        // ones, so a take cancels the matching give-back. Moves for a starting step's extra pass 0
        // and leave the count alone.
        m->virtuallyPreemptedStepCount += sign * count;
        if (with_adapters)
            for (int i = 0; i < m->adapters().size(); ++i)
                if (WqAdapter* a = m->adapters()[i]) move_virtual(*a, sign);
        // Walks all resources of the machine, not just those the step asked for. That is harmless
        // only because the clearing stage zeroed every one of them first.
        for (int i = 0; i < m->resources().size(); ++i)
            if (WqResource* r = m->resources()[i]) move_virtual(*r, sign);
        if (rset_accounted(m)) {
            if (cmMcmManager* mcm = mcms_of(m)) {
                if (sign > 0)
                    mcm->increaseVirtualResourcesByRequirements();
                else
                    mcm->decreaseVirtualResourcesByRequirements();
            }
            if (cmCpuManager* cpu = cpus_of(m)) {
                if (sign > 0)
                    cpu->increaseVirtualResourcesByRequirements();
                else
                    cpu->decreaseVirtualResourcesByRequirements();
            }
        }
    }
    if (UserRec* u = s->user_rec) {
        move_virtual(u->steps_running, sign);
        move_virtual(u->cur_total_tasks, sign);
    }
    if (GroupRec* g = s->group_rec) {
        move_virtual(g->steps_running, sign);
        move_virtual(g->cur_total_tasks, sign);
    }
    // num_node_avail and num_init_avail are cleared with the class's other counters but not moved
    // here; class availability moves through the machine operations above.
    if (ClassRec* c = s->class_rec) {
        move_virtual(c->steps_running, sign);
        move_virtual(c->cur_total_tasks, sign);
    }
    if (cmMachine* m = s->schedd_machine) {
        if (sign > 0)
            m->increaseVirtualResourcesByRequirements(kSchedd);
        else
            m->decreaseVirtualResourcesByRequirements(kSchedd);
    }
    // Done once, outside the machine loop: a floating resource's requirement is already the sum
    // over the step's machines, and moving it per machine would multiply it.
    for (WqResource* r : floating_resources()) move_virtual(*r, sign);
}

// The counted use of the step on the machine that a real take refills: a
// resumed step's entry (emptied by its preemption), else a new one.
cmStep::CountedUse& counted_use(cmStep* s, cmMachine* m) {
    for (cmStep::CountedUse& u : s->counted_uses)
        if (u.machine == m && u.tasks == 0 && u.steps == 0) return u;
    s->counted_uses.push_back({});
    s->counted_uses.back().machine = m;
    return s->counted_uses.back();
}

void trace_step_lock(const char* what, const char* fn, cmStep* s) {
    // `what` is the format itself, and must take two strings and an integer in this order.
    dprintfx(D_LOCKING, what, fn, s->id().c_str(), s->lockValue());
}

}  // namespace

// ---- the three stages ------------------------------------------------------------------

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method) {
    if (!step) return;
    // Requirements live on the shared user, group, class and machine records, not on the step.
    // Whatever the previous step left there would be added to this one's, so this stage must come
    // before any gathering. Absent records give null and are skipped.
    for (ResourceAmount<int>* a : {step->user_rec ? &step->user_rec->steps_running : nullptr,
                                   step->user_rec ? &step->user_rec->cur_total_tasks : nullptr,
                                   step->group_rec ? &step->group_rec->steps_running : nullptr,
                                   step->group_rec ? &step->group_rec->cur_total_tasks : nullptr,
                                   step->class_rec ? &step->class_rec->steps_running : nullptr,
                                   step->class_rec ? &step->class_rec->num_node_avail : nullptr,
                                   step->class_rec ? &step->class_rec->num_init_avail : nullptr,
                                   step->class_rec ? &step->class_rec->cur_total_tasks : nullptr})
        if (a) a->setRequirement(0);
    if (step->schedd_machine) step->schedd_machine->initializeRequirementsOnResources(kSchedd, step);
    for (cmMachine* m : machines_of(step)) {
        m->initializeRequirementsOnResources(kExec, step);
        // Clears all adapters and resources of the machine, since the apply stages walk them all
        // and would move an amount left by another step.
        for (int i = 0; i < m->adapters().size(); ++i)
            if (WqAdapter* a = m->adapters()[i]) a->setWindowRequirement(0);
        for (int i = 0; i < m->resources().size(); ++i)
            if (WqResource* r = m->resources()[i]) r->setRequirement(0);
        if (rset_accounted(m)) {
            if (cmCpuManager* cpu = cpus_of(m)) cpu->initializeRequirementsOnResources();
            if (cmMcmManager* mcm = mcms_of(m)) mcm->initializeRequirementsOnResources();
        }
    }
    for (WqResource* r : floating_resources()) r->setRequirement(0);
}

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method) {
    const char* fn =
        "static void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep*, "
        "PreemptResourcesTracker::_backfill_preempt_method)";
    if (!step) return;
    // SUSPEND and TERMINATE move a whole step. The two assign methods gather tasks only: they add
    // no step to the user, group and class counters and nothing for schedd_machine.
    const bool count_step = method == SUSPEND || method == TERMINATE;
    // These two methods also move resources that are not preemptable.
    const bool must_change = method == TERMINATE || method == ASSIGN_STEP;
    const bool with_adapters = isAdptPmpt() || method == TERMINATE;
    const bool excl = exclusive(step);
    int total = 0;
    step->for_each_machine_usage([&](Node* node, WqMachine* wm, NodeMachineUsage* usage, int tasks) {
        auto* m = dynamic_cast<cmMachine*>(wm);
        if (!m || !usage) return true;
        // Summed over usages, so a machine that serves two nodes adds the tasks of both.
        total += tasks;
        // Called per usage and accumulating: 4 tasks for one node and 2 for another on the same
        // machine make a requirement of 6, which the apply stage then moves in one go.
        m->increaseRequirementsOnResources(kExec, tasks, excl ? 1 : 0);
        usage_requirements(step, node, *m, usage->instances(), must_change, with_adapters, +1, fn);
        return true;
    });
    // Kept out of the walk above: CPU charges are found by machine, so a machine with two usages
    // would have its sets added twice.
    for (cmMachine* m : machines_of(step)) cpu_requirements(step, *m, +1);
    const int steps = count_step ? 1 : 0;
    if (step->user_rec) {
        add_requirement(step->user_rec->steps_running, steps);
        add_requirement(step->user_rec->cur_total_tasks, total);
    }
    if (step->group_rec) {
        add_requirement(step->group_rec->steps_running, steps);
        add_requirement(step->group_rec->cur_total_tasks, total);
    }
    if (step->class_rec) {
        add_requirement(step->class_rec->steps_running, steps);
        add_requirement(step->class_rec->cur_total_tasks, total);
    }
    // The schedd machine counts the step, not its tasks, hence the two zeros.
    if (count_step && step->schedd_machine) step->schedd_machine->increaseRequirementsOnResources(kSchedd, 0, 0);
}

void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* victim, cmStep* starter,
                                                                _backfill_preempt_method method) {
    const char* fn =
        "static void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep*, cmStep*, "
        "PreemptResourcesTracker::_backfill_preempt_method)";
    // Works on requirements already gathered for the starter, so it must follow
    // increaseRequirementsOnResourcesBy(starter) without a clearing in between.
    if (!victim || !starter) return;
    dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS %s: Enter\n", fn);
    const bool with_adapters = isAdptPmpt() || method == TERMINATE || method == ASSIGN_STEP;
    const bool must_change = method == TERMINATE || method == ASSIGN_STEP;
    const bool excl = exclusive(victim);
    // What a victim frees on a user, group, class or schedd record helps the starter only if both
    // steps use the same record. The test for null keeps two steps without a record from counting
    // as sharing one.
    const bool same_user = victim->user_rec && victim->user_rec == starter->user_rec;
    const bool same_group = victim->group_rec && victim->group_rec == starter->group_rec;
    const bool same_class = victim->class_rec && victim->class_rec == starter->class_rec;
    const bool same_schedd = victim->schedd_machine && victim->schedd_machine == starter->schedd_machine;
    const bool shared = same_user || same_group || same_class || same_schedd;
    int total = 0;
    std::vector<cmMachine*> marked;
    victim->for_each_machine_usage([&](Node* node, WqMachine* wm, NodeMachineUsage* usage, int tasks) {
        auto* m = dynamic_cast<cmMachine*>(wm);
        if (!m || !usage) return true;
        // Counted before the mark test: the user, group and class counters cover the whole
        // cluster, so the victim's tasks on machines the starter does not use are freed there too.
        if (shared) total += tasks;
        // markMachinesOf sets the mark on the starter's machines. Anything the victim frees
        // elsewhere is of no use to the starter's machine requirements.
        if (!m->preemption_mark) return true;
        dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS %s: Process resources on machine %s\n", fn, m->name().c_str());
        m->decreaseRequirementsOnResources(kExec, tasks, excl ? 1 : 0, victim);
        usage_requirements(victim, node, *m, usage->instances(), must_change, with_adapters, -1, fn);
        // The walk may meet a machine twice, while its CPU sets must come off once.
        if (std::find(marked.begin(), marked.end(), m) == marked.end()) marked.push_back(m);
        return true;
    });
    for (cmMachine* m : marked) cpu_requirements(victim, *m, -1);
    // A starter needing 1 step and 8 tasks of a user's limits, with one victim of the same user
    // holding 6 tasks, is left with 0 steps and 2 tasks. A second such victim would make both
    // negative, which the apply stage treats as 0.
    auto give = [total](ResourceAmount<int>& steps, ResourceAmount<int>& tasks) {
        add_requirement(steps, -1);
        add_requirement(tasks, -total);
    };
    if (same_user) give(starter->user_rec->steps_running, starter->user_rec->cur_total_tasks);
    if (same_group) give(starter->group_rec->steps_running, starter->group_rec->cur_total_tasks);
    if (same_class) give(starter->class_rec->steps_running, starter->class_rec->cur_total_tasks);
    if (same_schedd) starter->schedd_machine->decreaseRequirementsOnResources(kSchedd, 0, 0, victim);
}

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method,
                                                                     int count) {
    if (step) apply_virtual(step, method, count, +1);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method,
                                                                     int count) {
    if (step) apply_virtual(step, method, count, -1);
}

void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep* step, _backfill_preempt_method method) {
    if (!step) return;
    const VirtualWindow w = VirtualWindow::current();
    // The space just after the window, where a closing change can be written, or -1 when the
    // window runs to the last space. The counted use keeps it for the later give-back.
    const int written = w.last + 1 < w.n ? w.last + 1 : -1;
    const bool adapters_real = method == ASSIGN_STEP || method == TERMINATE || isAdptPmpt();
    const bool excl = exclusive(step);
    for (cmMachine* m : machines_of(step)) {
        // Read from the gathered requirement, so the counted use below records just what this call
        // takes. A negative requirement is recorded as 0.
        const int tasks = std::max(m->tasks_running.getRequirement(), 0);
        const int steps = std::max(m->steps_running.getRequirement(), 0);
        m->decreaseRealResourcesByRequirements(kExec);
        if (method == ASSIGN_STEP) {
            m->set(MACH_ASSIGNED);
            // Machines are added in listing order while the array has room. Without an array, or
            // once it is full, the machine is still marked assigned but not recorded here.
            if (step->run_mach() && step->run_mach_count < step->run_mach_capacity()) {
                if (step->run_mach_count == 0) step->first_run_machine = m;
                step->run_mach()[step->run_mach_count++] = m;
            }
        }
        if (adapters_real)
            for (int i = 0; i < m->adapters().size(); ++i) {
                WqAdapter* a = m->adapters()[i];
                // Held under the step's id, which is how adapter_for finds this adapter again when
                // the step gives its windows back.
                if (a && a->windowRequirement() > 0) a->holdWindowsUntil(a->windowRequirement(), step->id(), w.last);
            }
        for (int i = 0; i < m->resources().size(); ++i) {
            WqResource* r = m->resources()[i];
            // Amounts that are zero or negative are skipped; there is nothing to consume.
            if (r && r->requirement() > 0) r->consumeUntil(r->requirement(), step->id(), w.last);
        }
        if (rset_accounted(m))
            step->for_each_machine_usage([&](Node* node, WqMachine* wm, NodeMachineUsage* usage, int) {
                // The walk visits usages on every machine of the step, so others are filtered out.
                // A machine serving two nodes is charged for each node, as the CPU sets depend on
                // the node.
                if (wm == m && usage) step->charge_cpus(*node, *m, usage->instances());
                return true;
            });
        // The step's end (decrement_count) or preemption gives back exactly this.
        cmStep::CountedUse& u = counted_use(step, m);
        // The name is stored, not the record, and is empty for a step without a class.
        u.run_class = String(step->class_rec ? step->class_rec->name() : "");
        u.tasks = tasks;
        u.steps = steps;
        u.totals = tasks;
        u.exclusive = excl;
        // Lets initializeVirtualResourcesFromVirtualSpace tell which counted uses had a change in
        // a space it wipes.
        u.space = written;
    }
    for (ResourceAmount<int>* a : {step->user_rec ? &step->user_rec->steps_running : nullptr,
                                   step->user_rec ? &step->user_rec->cur_total_tasks : nullptr,
                                   step->group_rec ? &step->group_rec->steps_running : nullptr,
                                   step->group_rec ? &step->group_rec->cur_total_tasks : nullptr,
                                   step->class_rec ? &step->class_rec->steps_running : nullptr,
                                   step->class_rec ? &step->class_rec->cur_total_tasks : nullptr}) {
        if (!a) continue;
        const int r = std::max(a->getRequirement(), 0);
        // A counter of use goes up and a counter of free places goes down, both through space
        // w.last: with requirement 5 the argument is 5 or -5.
        if (r) a->raiseUntil(a->extreme() ? r : -r, w.last);
    }
    // For the two assign methods increaseRequirementsOnResourcesBy gathers nothing for the schedd
    // machine, so nothing is taken from it here.
    if (method != ASSIGN_STEP && method != ASSIGN_SUSPENDED_STEP && step->schedd_machine)
        step->schedd_machine->decreaseRealResourcesByRequirements(kSchedd);
    // Once per step, for the same reason as in apply_virtual: the requirement is a sum over the
    // machines.
    for (WqResource* r : floating_resources())
        if (r->requirement() > 0) r->consumeUntil(r->requirement(), step->id(), w.last);
}

// ---- composites ---------------------------------------------------------------------

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method) {
    if (!step) return;
    // The space the window opens in, used for the log and to decide whether the step counts as
    // preempted now.
    const int cur = ResourceAmountTime::currentVirtualSpace;
    dprintfx(D_NEGOTIATE, "BF PR: VR +V%d(%s by %s)\n", cur, step->id().c_str(), toString(method));
    // The order of the three stages is fixed: clear the shared requirements, gather this step's,
    // then apply them. No lock is taken here, so the caller must hold the step and its machines,
    // or another thread could mix its own requirements in between.
    initializeRequirementsOnResources(step, method);
    increaseRequirementsOnResourcesBy(step, method);
    // Only a move that opens in space 0, the present, changes virtuallyPreemptedStepCount; a move
    // into a later space passes 0.
    increaseVirtualResourcesByRequirements(step, method, cur == 0 ? 1 : 0);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method) {
    if (!step) return;
    const int cur = ResourceAmountTime::currentVirtualSpace;
    dprintfx(D_NEGOTIATE, "BF PR: VR -V%d(%s by %s)\n", cur, step->id().c_str(), toString(method));
    // The requirements are computed afresh rather than remembered. To cancel an earlier increase,
    // this must run with the same method, the same window and an unchanged step.
    initializeRequirementsOnResources(step, method);
    increaseRequirementsOnResourcesBy(step, method);
    decreaseVirtualResourcesByRequirements(step, method, cur == 0 ? 1 : 0);
}

void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method method) {
    if (!step) return;
    dprintfx(D_FULLDEBUG, "BF PR: VR -R(%s by %s)\n", step->id().c_str(), toString(method));
    // Same clear and gather as for a virtual move; only the last stage differs and takes the real
    // amounts.
    initializeRequirementsOnResources(step, method);
    increaseRequirementsOnResourcesBy(step, method);
    decreaseRealResourcesByRequirements(step, method);
}

namespace {
// The step's write lock and its machines' locks around `body`; a virtual
// move (`listed`) lists the step's machines once for all its stages.
template <class F>
void with_step_locked(cmStep* step, const char* fn, int line, F body, bool listed = false) {
    // A null step is logged and the body is not run.
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", fn, line);
        return;
    }
    trace_step_lock("%s: Attempting to lock Step %s for write, value = %d\n", fn, step);
    // The step is locked before its machines are listed, and the machines are locked after it. The
    // release runs the other way round.
    Step::writeLock(step, fn, line);
    dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", fn, step->lockValue());
    ListedMachines once;
    // Kept so that a listed move inside another one hands the outer list back when it ends.
    const ListedMachines* outer = g_listed;
    if (listed) {
        // Set before lockMachinesOf, so locking, the stages and unlocking walk one and the same
        // list.
        once.step = step;
        once.machines = list_machines(step);
        g_listed = &once;
    }
    PreemptResourcesTracker::lockMachinesOf(step);
    body();
    PreemptResourcesTracker::unlockMachinesOf(step);
    // Must follow unlockMachinesOf, which still uses the list, and must happen before `once` is
    // destroyed, or g_listed would dangle.
    g_listed = outer;
    trace_step_lock("%s: Releasing lock on Step %s , value = %d\n", fn, step);
    Step::unlock(step, fn, line);
}
}  // namespace

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
    with_step_locked(
        step,
        "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep*, "
        "PreemptResourcesTracker::_backfill_preempt_method)",
        __LINE__, [&] { increaseVirtualResourcesBy(step, method); }, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
    with_step_locked(
        step,
        "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep*, "
        "PreemptResourcesTracker::_backfill_preempt_method)",
        __LINE__, [&] { decreaseVirtualResourcesBy(step, method); }, true);
}

void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
    // Without the `listed` argument each stage lists the step's machines for itself.
    with_step_locked(step,
                     "static void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmStep*, "
                     "PreemptResourcesTracker::_backfill_preempt_method)",
                     __LINE__, [&] { decreaseRealResourcesBy(step, method); });
}

// ---- a starting step's extra --------------------------------------------------------------

namespace {
Method method_of(StartingCMStepContainer* c) {
    return static_cast<Method>(c->preemptMethod);
}

// The starter's requirements as computed now, kept for the give-back.
ExtraTaken record_requirements(cmStep* s, Method method) {
    // Reads the requirements as they stand on the shared records, so it must run after the
    // victims' share has come off and before anything clears them.
    ExtraTaken t;
    t.method = method;
    // The window is part of the record: the give-back has to change the same spaces, even if the
    // current window has moved on by then.
    t.cur = ResourceAmountTime::currentVirtualSpace;
    t.last_interfering = VirtualWindow::last_interfering;
    for (cmMachine* m : machines_of(s)) {
        ExtraTaken::MachineReq r;
        r.machine = m;
        r.steps = m->steps_running.getRequirement();
        r.tasks = m->tasks_running.getRequirement();
        r.exclusive = m->exclusive_use.getRequirement();
        m->for_each_runclass([&r](RunClassRec* rc) {
            // Run classes with no requirement are left out; restore_requirements clears first, so
            // they come back as 0.
            if (rc->class_rec && rc->count.getRequirement() != 0)
                r.run_classes.emplace_back(String(rc->class_rec->name()), rc->count.getRequirement());
        });
        // A null adapter is recorded as 0 to keep the positions in step with the machine's adapter
        // table, by which the amounts are put back.
        for (int i = 0; i < m->adapters().size(); ++i)
            r.windows.push_back(m->adapters()[i] ? m->adapters()[i]->windowRequirement() : 0);
        for (int i = 0; i < m->resources().size(); ++i)
            r.resources.push_back(m->resources()[i] ? m->resources()[i]->requirement() : 0);
        t.machines.push_back(std::move(r));
    }
    // Stores the counter's address with its amount, so the give-back goes to the records the take
    // was made on.
    for (ResourceAmount<int>* a :
         {s->user_rec ? &s->user_rec->steps_running : nullptr, s->user_rec ? &s->user_rec->cur_total_tasks : nullptr,
          s->group_rec ? &s->group_rec->steps_running : nullptr,
          s->group_rec ? &s->group_rec->cur_total_tasks : nullptr,
          s->class_rec ? &s->class_rec->steps_running : nullptr,
          s->class_rec ? &s->class_rec->cur_total_tasks : nullptr})
        if (a) t.records.emplace_back(a, a->getRequirement());
    if (s->schedd_machine) t.scheduled = s->schedd_machine->steps_scheduled.getRequirement();
    for (WqResource* r : floating_resources()) t.floating.push_back(r->requirement());
    return t;
}

// Puts a recorded take back into the requirements (cleared first). The
// CPU sets are the starter's own less the victims' recorded ones.
void restore_requirements(cmStep* s, const ExtraTaken& t) {
    // Clearing first matters for whatever the record does not mention, such as run classes with no
    // requirement and adapters added since; they must end up at 0.
    PreemptResourcesTracker::initializeRequirementsOnResources(s, static_cast<Method>(t.method));
    for (const ExtraTaken::MachineReq& r : t.machines) {
        cmMachine* m = r.machine;
        m->steps_running.setRequirement(r.steps);
        m->tasks_running.setRequirement(r.tasks);
        m->exclusive_use.setRequirement(r.exclusive);
        // Looked up by name again; a run class the machine no longer has is skipped.
        for (const auto& [name, value] : r.run_classes)
            if (RunClassRec* rc = m->find_runclass(name.c_str())) rc->count.setRequirement(value);
        // Limited by both sizes, as the machine's table may have grown or shrunk since the take.
        // With 2 amounts recorded and 3 adapters now, the third stays at 0.
        for (int i = 0; i < m->adapters().size() && i < static_cast<int>(r.windows.size()); ++i)
            if (WqAdapter* a = m->adapters()[i]) a->setWindowRequirement(r.windows[static_cast<size_t>(i)]);
        for (int i = 0; i < m->resources().size() && i < static_cast<int>(r.resources.size()); ++i)
            if (WqResource* res = m->resources()[i]) res->setRequirement(r.resources[static_cast<size_t>(i)]);
        // CPU sets are not recorded as amounts. They are rebuilt from the charges the starter has
        // now, and the victims' recorded sets come off in the next loop.
        cpu_requirements(s, *m, +1);
    }
    for (const ExtraTaken::VictimCpus& v : t.victim_cpus) {
        if (!v.machine || !v.usage || !rset_accounted(v.machine)) continue;
        if (v.mcm)
            if (cmMcmManager* mcm = mcms_of(v.machine)) mcm->decreaseRequirementsOnResources(v.usage.get());
        if (v.cpus)
            if (cmCpuManager* cpu = cpus_of(v.machine)) cpu->decreaseRequirementsOnResources(v.usage.get());
    }
    // Sets absolute values, which already are the starter's amounts less the victims'.
    for (const auto& [a, value] : t.records) a->setRequirement(value);
    if (s->schedd_machine) s->schedd_machine->steps_scheduled.setRequirement(t.scheduled);
    const std::vector<WqResource*> floating = floating_resources();
    for (size_t i = 0; i < floating.size() && i < t.floating.size(); ++i) floating[i]->setRequirement(t.floating[i]);
}

// The starter's requirement less what its direct victims free on its own
// machines and records, taken (sign -1) and recorded on the container.
// A give-back (sign +1) applies the latest recorded take again, in the
// window it was taken in: a victim that has ended since frees nothing
// any more, and recomputing would give back more than was taken.
void extra(StartingCMStepContainer* c, Method method, int sign) {
    cmStep* s = c->step;
    if (!s) return;
    dprintfx(D_FULLDEBUG, sign > 0 ? "BF PR: VR +eV%d(%s by %s)\n" : "BF PR: VR -eV%d(%s by %s)\n",
             ResourceAmountTime::currentVirtualSpace, s->id().c_str(), PreemptResourcesTracker::toString(method));
    // Takes are undone latest first: after takes A and B, the first give-back returns B and the
    // second A. With no take recorded, a give-back falls through and is computed from the current
    // victims.
    if (sign > 0 && !c->extraTaken.empty()) {
        // Moved out of the container before it is applied, so the same take cannot be given back
        // twice.
        const ExtraTaken t = std::move(c->extraTaken.back());
        c->extraTaken.pop_back();
        restore_requirements(s, t);
        const int saved_cur = ResourceAmountTime::currentVirtualSpace;
        const int saved_last = VirtualWindow::last_interfering;
        // The window is held in shared state that the move functions read, so it is switched to
        // the recorded one for this single call and then put back. A take made in space 2 is
        // returned in space 2 even if the search now stands at 0.
        ResourceAmountTime::currentVirtualSpace = t.cur;
        VirtualWindow::last_interfering = t.last_interfering;
        PreemptResourcesTracker::increaseVirtualResourcesByRequirements(s, static_cast<Method>(t.method), 0);
        ResourceAmountTime::currentVirtualSpace = saved_cur;
        VirtualWindow::last_interfering = saved_last;
        return;
    }
    PreemptResourcesTracker::initializeRequirementsOnResources(s, method);
    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method);
    std::vector<ExtraTaken::VictimCpus> victim_cpus;
    if (!c->directDeps.empty()) {
        // Marks the starter's machines so that decreaseRequirementsOnResourcesBy counts what the
        // victims free there and skips their other machines. The marks must be set before the loop
        // and removed right after it.
        PreemptResourcesTracker::markMachinesOf(s);
        for (PreemptPendingPos v : c->directDeps) {
            // An empty entry, or one whose step is gone, frees nothing.
            if (!*v || !(*v)->step) continue;
            cmStep* victim = (*v)->step;
            // Uses the victim's own preempt method, not the starter's: a suspended victim keeps
            // resources that are not preemptable, while a terminated one frees them.
            PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(victim, s,
                                                                       static_cast<Method>((*v)->getPreemptMethod()));
            // Remembers the same charges that were just subtracted, since the give-back may come
            // when the victim can no longer be asked for them.
            for (const cmStep::CpuCharge& ch : victim->cpu_charges())
                if (ch.machine && ch.machine->preemption_mark && ch.usage)
                    victim_cpus.push_back({ch.machine, ch.usage, ch.cpus, ch.mcm});
        }
        PreemptResourcesTracker::unmarkMachinesOf(s);
    }
    if (sign < 0) {
        // Recorded before the move, while the requirements still hold the net amounts.
        c->extraTaken.push_back(record_requirements(s, method));
        c->extraTaken.back().victim_cpus = std::move(victim_cpus);
    }
    if (sign > 0)
        PreemptResourcesTracker::increaseVirtualResourcesByRequirements(s, method, 0);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(s, method, 0);
}

void extra_locked(StartingCMStepContainer* c, Method method, cmStep* exempt, int sign) {
    if (!c) return;
    // Locks go from the container's step to its p_steps to the machines, and are released in
    // reverse. `exempt` is passed to the unlock calls as well, so locking and unlocking cover the
    // same steps.
    c->lock_step(exempt);
    c->lock_p_steps(exempt);
    PreemptResourcesTracker::lockMachinesOf(c->step);
    extra(c, method, sign);
    PreemptResourcesTracker::unlockMachinesOf(c->step);
    c->unlock_p_steps(exempt);
    c->unlock_step(exempt);
}
}  // namespace

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* container) {
    // Without a method argument, the one stored on the container is used; method_of reads the
    // container, so the null test must come first.
    if (container) extra(container, method_of(container), +1);
}
void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* container,
                                                              _backfill_preempt_method method) {
    if (container) extra(container, method, +1);
}
void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* container) {
    if (container) extra(container, method_of(container), -1);
}
void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* container,
                                                              _backfill_preempt_method method) {
    if (container) extra(container, method, -1);
}
void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container,
                                                                         cmStep* exempt) {
    if (container) extra_locked(container, method_of(container), exempt, +1);
}
void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container,
                                                                         _backfill_preempt_method method,
                                                                         cmStep* exempt) {
    // No null test is needed here, since extra_locked makes it before touching the container.
    extra_locked(container, method, exempt, +1);
}
void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container,
                                                                         cmStep* exempt) {
    if (container) extra_locked(container, method_of(container), exempt, -1);
}
void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container,
                                                                         _backfill_preempt_method method,
                                                                         cmStep* exempt) {
    extra_locked(container, method, exempt, -1);
}

void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(int space) {
    // A negative space means all of them.
    if (space < 0) space = 0;
    const int n = ResourceAmountTime::numberVirtualSpaces;
    auto clear = [space](ResourceAmount<int>& a) {
        // Wipes the planned changes from `space` on. The real amount and the changes in earlier
        // spaces stay.
        for (int k = space; k < a.spaces(); ++k) a.setChange(k, 0);
    };
    cmModel& model = cmModel::current();
    BT_Path::Stack p(0, 5);
    for (void* e = model.users().cursor().locate_first(p); e; e = model.users().cursor().locate_next(p)) {
        auto* u = static_cast<UserRec*>(e);
        clear(u->steps_running);
        clear(u->cur_total_tasks);
    }
    for (void* e = model.groups().cursor().locate_first(p); e; e = model.groups().cursor().locate_next(p)) {
        auto* g = static_cast<GroupRec*>(e);
        clear(g->steps_running);
        clear(g->cur_total_tasks);
    }
    // The scan callbacks take a plain pointer instead of captures, so the first space to wipe
    // travels through this struct.
    struct Clear {
        int space;
    } arg{space};
    model.classpath.do_scan(
        [](ClassRec* c, void* a, void*) {
            const int from = static_cast<Clear*>(a)->space;
            for (ResourceAmount<int>* r :
                 {&c->steps_running, &c->num_node_avail, &c->num_init_avail, &c->cur_total_tasks})
                for (int k = from; k < r->spaces(); ++k) r->setChange(k, 0);
        },
        &arg, nullptr);
    for (int i = 0; i < model.next_machine_number(); ++i) {
        cmMachine* m = model.machine_at(i);
        // A machine number may have no machine behind it.
        if (!m) continue;
        clear(m->steps_running);
        clear(m->tasks_running);
        clear(m->exclusive_use);
        clear(m->steps_scheduled);
        m->for_each_runclass(
            [](RunClassRec* r, void* a) {
                const int from = static_cast<Clear*>(a)->space;
                for (int k = from; k < r->count.spaces(); ++k) r->count.setChange(k, 0);
            },
            &arg);
        // Resources and adapters keep their own plans and are reset by their own calls, from the
        // same space on.
        for (int k = 0; k < m->resources().size(); ++k)
            if (WqResource* r = m->resources()[k]) r->resetPlanFrom(space);
        for (int k = 0; k < m->adapters().size(); ++k)
            if (WqAdapter* a = m->adapters()[k]) a->resetWindowPlanFrom(space);
        if (rset_accounted(m)) {
            if (cmCpuManager* cpu = cpus_of(m)) cpu->initializeVirtualResources(space);
            if (cmMcmManager* mcm = mcms_of(m)) mcm->initializeVirtualResources(space);
        }
        m->current_run_class = nullptr;
    }
    for (WqResource* r : floating_resources()) r->resetPlanFrom(space);
    // The counted uses that wrote a change there no longer have it to take
    // back: their give-back moves the real amount (and so every space).
    if (auto* q = dynamic_cast<cmQueues*>(&model)) {
        // Wiping from space 3 turns a counted use that wrote in space 5 into -1 and leaves one
        // that wrote in space 2. A use already at -1 is not touched, because `space` is at least 0
        // here. Steps can be reached only when the model is a cmQueues.
        cycle_steps::for_each_step(*q, [space](cmStep* s) {
            for (cmStep::CountedUse& u : s->counted_uses)
                if (u.space >= space) u.space = -1;
        });
    }
    (void)n;
}

// ---- machine marks and locks ----------------------------------------------------------

void PreemptResourcesTracker::markMachinesOf(cmStep* step) {
    // A flag, not a count: unmarking one step also clears machines shared with another marked
    // step. Marking, use and unmarking must therefore stay close together, as in extra.
    for (cmMachine* m : machines_of(step)) m->preemption_mark = 1;
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* step) {
    for (cmMachine* m : machines_of(step)) m->preemption_mark = 0;
}

void PreemptResourcesTracker::lockMachinesOf(cmStep* step) {
    const char* fn = "static void PreemptResourcesTracker::lockMachinesOf(cmStep*)";
    for (cmMachine* m : machines_of(step)) {
        Semaphore& l = m->machine_lock();
        // The lock's state is read for the log only: not at all without it.
        const bool logged = dprintf_flag_is_set(D_LOCKING);
        if (logged)
            dprintfx(D_LOCKING, "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
                     fn, "cm_machine", l.state(), l.sharedLocks());
        // Locks are collected in listing order and may wait here while the earlier ones are held.
        // The listing names a machine once even if it serves several nodes, so it is locked once.
        l.p();
        if (logged)
            dprintfx(D_LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", fn, "cm_machine", l.state(),
                     l.sharedLocks());
    }
}

void PreemptResourcesTracker::unlockMachinesOf(cmStep* step) {
    const char* fn = "static void PreemptResourcesTracker::unlockMachinesOf(cmStep*)";
    // Latest first, as the lock checker looks for them.
    const StepMachines machines(step);
    // Must release exactly the machines lockMachinesOf took. A listed move shares the list between
    // both; otherwise the step is listed again, so its usages must not change in between.
    for (auto it = machines.rbegin(); it != machines.rend(); ++it) {
        cmMachine* m = *it;
        Semaphore& l = m->machine_lock();
        if (dprintf_flag_is_set(D_LOCKING))
            dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn, "cm_machine",
                     l.state(), l.sharedLocks());
        l.v();
    }
}

const char* PreemptResourcesTracker::toString(int method) {
    switch (method) {
        case SUSPEND:
            return "SUSPEND";
        case TERMINATE:
            return "TERMINATE";
        case ASSIGN_STEP:
            return "ASSIGN_STEP";
        case ASSIGN_SUSPENDED_STEP:
            return "ASSIGN_SUSPENDED_STEP";
        default:
            // Takes a plain int, so a value outside the enum still gives a printable name.
            return "UNDEFINED";
    }
}

// ---- dumps ------------------------------------------------------------------------------

namespace {

void line3(const char* label, const ResourceAmount<int>& a) {
    // Prints the real amount beside spaces 0 and 1. The labels bring their own padding, which
    // keeps the columns aligned.
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::%s (r,v0,v1) = %2d, %2d, %2d\n", label, a.getReal(), a.value(0),
             a.value(1));
}

template <class F>
void for_each_machine(F fn) {
    cmModel& model = cmModel::current();
    for (int i = 0; i < model.next_machine_number(); ++i)
        if (cmMachine* m = model.machine_at(i)) fn(m);
}

template <class F>
void for_each_global_step(F fn) {
    auto* q = dynamic_cast<cmQueues*>(&cmModel::current());
    // Without a cmQueues there is no global step path, and `fn` is not called. The walk keeps its
    // position in the path's tree, so `fn` must not add or remove steps.
    if (!q) return;
    BT_Path::Stack p(0, 5);
    for (void* e = q->global_steppath.cursor().locate_first(p); e; e = q->global_steppath.cursor().locate_next(p))
        fn(static_cast<cmStep*>(e));
}

}  // namespace

// Reads counters and changes none. CPU and MCM sets are not part of the listing.
void PreemptResourcesTracker::printInventory() {
    dprintfx(D_ALWAYS, "BF PR: inventory, START\n");
    cmModel& model = cmModel::current();
    model.classpath.do_scan(
        [](ClassRec* c, void*, void*) {
            dprintfx(D_ALWAYS, "BF PR: inventory, ClassRec ::name                      = [%s]\n", c->name());
            line3("steps_running  ", c->steps_running);
            line3("num_node_avail ", c->num_node_avail);
            line3("num_init_avail ", c->num_init_avail);
            line3("cur_total_tasks", c->cur_total_tasks);
        },
        nullptr, nullptr);
    BT_Path::Stack p(0, 5);
    for (void* e = model.groups().cursor().locate_first(p); e; e = model.groups().cursor().locate_next(p)) {
        auto* g = static_cast<GroupRec*>(e);
        dprintfx(D_ALWAYS, "BF PR: inventory, GroupRec ::name                      = [%s]\n", g->name());
        line3("steps_running  ", g->steps_running);
        line3("cur_total_tasks", g->cur_total_tasks);
    }
    for (void* e = model.users().cursor().locate_first(p); e; e = model.users().cursor().locate_next(p)) {
        auto* u = static_cast<UserRec*>(e);
        dprintfx(D_ALWAYS, "BF PR: inventory, UserRec  ::name                      = [%s]\n", u->name());
        line3("steps_running  ", u->steps_running);
        line3("cur_total_tasks", u->cur_total_tasks);
    }
    for_each_machine([](cmMachine* m) {
        dprintfx(D_ALWAYS, "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n", m->name().c_str());
        line3("steps_scheduled", m->steps_scheduled);
        line3("steps_running  ", m->steps_running);
        line3("tasks_running  ", m->tasks_running);
        line3("exclusive_use  ", m->exclusive_use);
        m->for_each_runclass([](RunClassRec* r) {
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::RCR->count(r,v0,v1), name = %2d, %2d, %2d [%s]\n",
                     r->count.getReal(), r->count.value(0), r->count.value(1),
                     r->class_rec ? r->class_rec->name() : "");
        });
        for (int i = 0; i < m->resources().size(); ++i) {
            WqResource* r = m->resources()[i];
            if (!r) continue;
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::WQR->used (r,v0,v1), name = %2lld, %2lld, %2lld [%s]\n",
                     r->used(), r->usedIn(0), r->usedIn(1), r->name().c_str());
        }
        for (int i = 0; i < m->adapters().size(); ++i) {
            WqAdapter* a = m->adapters()[i];
            if (!a) continue;
            // The last field is a constant 1.
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::adapter->name,type,isCur? = [%s,%s,%d]\n",
                     a->adapterName().c_str(), a->networkType().c_str(), 1);
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->use_count r,v0,v1= %2d, %2d, %2d\n",
                     a->windowsHeld(), a->windowsHeldIn(0), a->windowsHeldIn(1));
        }
    });
    FloatingResources& f = model.floating;
    for (int i = 0; i < f.count(); ++i) {
        WqResource* r = f.at(i);
        if (!r) continue;
        dprintfx(D_ALWAYS, "BF PR: inventory, WqCluster::WQR->used (r,v0,v1), name = %2lld, %2lld, %2lld [%s]\n",
                 r->used(), r->usedIn(0), r->usedIn(1), r->name().c_str());
    }
    dprintfx(D_ALWAYS, "BF PR: inventory, TIME; startSeg = %d, endSeg = %d\n", ResourceAmountTime::currentVirtualSpace,
             VirtualWindow::current().last);
}

void PreemptResourcesTracker::printMachineList(cmStep* step) {
    // Tested first, so the walk and the string building cost nothing when the flag is off.
    if (!step || !dprintf_flag_is_set(D_NEGOTIATE)) return;
    dprintfx(D_NEGOTIATE, "BF PR: VR Machine List for %s\n", step->id().c_str());
    step->for_each_machine_usage([step](Node* node, WqMachine* m, NodeMachineUsage*, int tasks) {
        // The windows the step holds there, one blank between.
        String wind;
        if (auto* cm = dynamic_cast<cmMachine*>(m))
            for (int i = 0; i < cm->adapters().size(); ++i) {
                WqAdapter* a = cm->adapters()[i];
                const int held = a ? a->windowsHeldBy(step->id()) : 0;
                // Adapters without held windows are left out: holdings of 2, 0 and 1 print as "2
                // 1", so a position in the list does not identify the adapter.
                if (held <= 0) continue;
                if (!wind.empty()) wind += " ";
                wind += String(held);
            }
        (void)node;
        dprintfx(D_NEGOTIATE, "BF PR: VR    %s has %d tasks wind={%s}\n", m->name().c_str(), tasks, wind.c_str());
        return true;
    });
}

void PreemptResourcesTracker::printGlobalStepPath() {
    dprintfx(D_ALWAYS, "BF PR: global_step_path:\n");
    JobStartPreemptCollection* col = JobStartPreemptCollection::me;
    for_each_global_step([col](cmStep* s) {
        // "r" is the default, also when there is no collection. A step found in both lists shows
        // "s", because the starting list is tested first.
        const char* tag = "r";
        if (col && col->findStartingStep(s) != col->startingList.end())
            tag = "s";
        else if (col && col->findPreemptPendingStep(s) != col->preemptPendingSet.end())
            tag = "p";
        dprintfx(D_ALWAYS, "BF PR:   - %s(%s) %s\n", s->id().c_str(), tag, s->stateName());
        printMachineList(s);
    });
    dprintfx(D_ALWAYS, "BF PR: end of global_step_path\n");
}

void PreemptResourcesTracker::printVirtuallyPreemptedStepCounts() {
    for_each_machine([](cmMachine* m) {
        dprintfx(D_ALWAYS, "BF PR: %s->virtuallyPreemptedStepCount = %d\n", m->name().c_str(),
                 m->virtuallyPreemptedStepCount);
    });
}

bool PreemptResourcesTracker::printAnalysis() {
    bool mismatch = false;
    for_each_machine([&mismatch](cmMachine* m) {
        int steps = 0, tasks = 0;
        // The step path is walked again for every machine, so the cost is machines times steps:
        // 1000 machines and 500 steps mean 500,000 visits.
        for_each_global_step([&](cmStep* s) {
            const int st = s->state();
            // The range test relies on the order of the state values: a state placed between
            // PENDING and VACATE_PENDING is counted as holding its machines.
            const bool holds = (st >= Step::PENDING && st <= Step::VACATE_PENDING) || st == Step::PREEMPT_PENDING ||
                               st == Step::RESUME_PENDING;
            // A step released by preemption has given its machines back, so the real counts no
            // longer include it.
            if (!holds || s->released_by_preempt) return;
            s->for_each_machine_usage([&](Node*, WqMachine* wm, NodeMachineUsage*, int t) {
                if (wm == m) {
                    // Counted per usage, not per step: a step with two nodes on this machine adds
                    // 2.
                    ++steps;
                    tasks += t;
                }
                return true;
            });
        });
        dprintfx(D_ALWAYS, "BF PR: Analysis for machine %s:\n", m->name().c_str());
        dprintfx(D_ALWAYS, "BF PR:   steps_running  (computed, real) = (%d, %d)\n", steps, m->steps_running.getReal());
        if (steps != m->steps_running.getReal()) {
            dprintfx(D_ALWAYS, "BF PR: ERROR!!! steps_running mismatch!\n");
            // The walk goes on after a mismatch, so one run reports every machine that disagrees;
            // the result is true if any did.
            mismatch = true;
        }
        dprintfx(D_ALWAYS, "BF PR:   tasks_running  (computed, real) = (%d, %d)\n", tasks, m->tasks_running.getReal());
        if (tasks != m->tasks_running.getReal()) {
            dprintfx(D_ALWAYS, "BF PR: ERROR!!! tasks_running mismatch!\n");
            mismatch = true;
        }
        dprintfx(D_ALWAYS, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n", m->virtuallyPreemptedStepCount);
    });
    return mismatch;
}
