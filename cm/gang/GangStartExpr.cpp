// The start-class checks of the gang scheduler (GangScheduler.h): whether
// a machine may take a step under its class's START_CLASS rule and the
// cluster's rule for "allclasses", with the classes over their limit
// recorded on the machine; the filter of a placement's candidates by those
// rules (the others wait as future slots) and the pruning of a preemptive
// placement's candidates, sparing the classes it preempts.
#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

#include "GangScheduler.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "scheduler/Placement.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

namespace {

// The rule START_CLASS[allclasses] of the configuration, when written.
std::vector<StartEntry> implied_rule() {
    // An empty list stands for no rule, whether the cluster record is absent, the rule is not
    // written or its text does not parse, so callers test only for emptiness.
    std::vector<StartEntry> out;
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (!c) return out;
    std::optional<String> text = c->start_class_text("allclasses");
    String why;
    // Clearing drops entries the parser may have added before it failed; a malformed rule then
    // counts as no rule instead of being half applied.
    if (text && !parse_start_class(text->c_str(), out, why)) out.clear();
    return out;
}

// The machine's record of how far `cls` exceeds its limit there. The
// caller holds the machine's lock.
void record_excess(cmMachine* m, const String& cls, int excess) {
    dprintfx(D_FULLDEBUG, "Gang::InsertStartExprList size=%d before insert for class=%s on machine %s\n",
             static_cast<int>(m->start_class_names.size()), cls.c_str(), m->name().c_str());
    // A class already recorded has its excess overwritten, not added to, so repeated checks leave
    // one entry per class with the latest figure.
    for (size_t i = 0; i < m->start_class_names.size(); ++i)
        if (m->start_class_names[i] == cls) {
            m->start_counts[i] = excess;
            m->start_counts_in_use[i] = 0;
            dprintfx(D_FULLDEBUG, "Gang::InsertStartExprList size=%d after insert for class=%s on machine %s\n",
                     static_cast<int>(m->start_class_names.size()), cls.c_str(), m->name().c_str());
            return;
        }
    dprintfx(D_FULLDEBUG, "Gang::InsertStartExprList inserting %s with count %d\n", cls.c_str(), excess);
    // The three vectors are parallel: index i describes one class in each of them, so they must
    // grow and shrink together.
    m->start_class_names.push_back(cls);
    m->start_counts.push_back(excess);
    m->start_counts_in_use.push_back(0);
    dprintfx(D_FULLDEBUG, "Gang::InsertStartExprList size=%d after insert for class=%s on machine %s\n",
             static_cast<int>(m->start_class_names.size()), cls.c_str(), m->name().c_str());
}

// How many of the class's steps must go before one more may start, which is when the count is
// below the limit. With count 5 and limit 3 it gives 3, leaving 2. No count is below a limit of 0,
// so there the answer is the whole count: 5 gives 5, where the general formula would give 6.
int excess_of(int count, int limit) {
    return limit == 0 ? count : count - limit + 1;
}

}  // namespace

// The configuration text is parsed again on each call, so the answer follows the current cluster
// record.
bool gang_implied_start_class_rule() {
    return !implied_rule().empty();
}

// Gives 1 when no rule holds the step back, else 0. It also changes the machine: each failing
// check may record classes over their limit there. The checks take the machine's lock one by one
// and not across the whole call, so the counts may move between two entries.
int Gang::IsMachineCandidate(cmMachine* machine, cmStep* step) {
    const char* fn = "int Gang::IsMachineCandidate(cmMachine*, cmStep*)";
    int rc = 1;
    const String step_class = step->class_rec ? String(step->class_rec->name()) : String();
    const std::vector<StartEntry> implied = implied_rule();
    if (!implied.empty()) {
        dprintfx(D_FULLDEBUG,
                 "%s: There is an implied START_CLASS[allclasses] resulting from a PREEMPT_CLASS in the "
                 "configuration with ALL{allclasses}\n",
                 fn);
        // A failed entry does not end the loop: the later entries must still run so that their
        // classes are recorded as well. Once 0, rc is not raised again.
        for (const StartEntry& e : implied)
            if (ChkMachineLoad(e.name, e.value, machine, step_class) == 0) rc = 0;
    }
    const StartClassRec* rule = step->class_rec ? step->class_rec->start_class_rule.get() : nullptr;
    // A step without a class, a class without a rule and an empty rule all add no limit of their
    // own; the result of the cluster's rule stands.
    if (rule && rule->size() > 0) {
        dprintfx(D_FULLDEBUG,
                 "%s: There is a START_CLASS[%s] either coded in the configuration or implied as result of a "
                 "PREEMPT_CLASS in the configuration with ALL{%s}\n",
                 fn, step_class.c_str(), step_class.c_str());
        for (int i = 0; i < rule->size(); ++i)
            if (ChkMachineLoad(rule->startclass_constraint_name[static_cast<size_t>(i)],
                               rule->startclass_constraint_value[static_cast<size_t>(i)], machine, step_class) == 0)
                rc = 0;
    } else {
        dprintfx(D_FULLDEBUG, "%s: StartClassObj is null\n", fn);
    }
    dprintfx(D_FULLDEBUG, "%s: IsMachineCandidate is returning %d\n", fn, rc);
    return rc;
}

// Gives 0 when the class has reached its limit on the machine, else 1. With limit 2, one running
// step gives 1, while two give 0 and record an excess of 1. With limit 0, a single running step is
// enough to refuse.
int Gang::ChkMachineLoad(const String& class_name, int limit, cmMachine* machine, const String& step_class) {
    const char* fn = "int Gang::ChkMachineLoad(string&, int, cmMachine*, string&)";
    // This branch comes before the lock because ScanRunningSteps takes the machine's lock itself.
    if (class_name == "allclasses") return ScanRunningSteps(limit, machine, step_class);
    machine->lock(fn);
    int rc = 1;
    // A machine with no record for the class is treated as running none of it, so it passes.
    if (RunClassRec* r = machine->find_runclass(class_name.c_str())) {
        const int count = r->count.getReal();
        dprintfx(D_FULLDEBUG,
                 "Gang::ChkMachineLoad(): There are %d copies of class(\"%s\") running on machine(\"%s\")\n", count,
                 class_name.c_str(), machine->name().c_str());
        // A class with no step here never holds a step back, whatever its
        // limit.
        if (count > 0 && count >= limit) {
            rc = 0;
            // Must stay inside the locked section, since the record changes the machine's vectors.
            record_excess(machine, class_name, excess_of(count, limit));
        }
    }
    machine->unlock(fn);
    return rc;
}

// The verdict compares the machine's total of tasks with the limit, but the record is made per
// class. With limit 4, a total of 5, and counts of 3 and 2 for two classes, the result is 0 and
// nothing is recorded, as neither class reaches 4 alone. A result of 0 therefore does not promise
// a recorded class.
int Gang::ScanRunningSteps(int limit, cmMachine* machine, const String&) {
    const char* fn = "int Gang::ScanRunningSteps(int, cmMachine*, string&)";
    machine->lock(fn);
    int rc = 1;
    // An idle machine passes whatever the limit; without this test a limit of 0 would refuse it.
    if (machine->running_steps.count() > 0) {
        const int tasks = machine->tasks_running.getReal();
        dprintfx(D_FULLDEBUG,
                 "Gang::ScanRunningSteps(): Class is \"allclasses\", There are a total of %d jobs running on machine "
                 "(\"%s\")\n",
                 tasks, machine->name().c_str());
        if (tasks >= limit) {
            dprintfx(D_NEGOTIATE,
                     "Gang::ScanRunningSteps(): START_CLASS failed on machine %s: %d tasks_running >= %d\n",
                     machine->name().c_str(), tasks, limit);
            // Two steps of one class lead to the same record twice, which is harmless because
            // record_excess overwrites. Steps without a class are passed over here, though the
            // total may include them.
            machine->running_steps.for_each([&](cmStep* s) {
                if (!s->class_rec) return;
                RunClassRec* r = machine->find_runclass(s->class_rec->name());
                const int count = r ? r->count.getReal() : 0;
                if (r && count >= limit) record_excess(machine, String(s->class_rec->name()), excess_of(count, limit));
            });
            rc = 0;
        }
    }
    machine->unlock(fn);
    return rc;
}

// The result reads as "may be pruned": 0 spares a class found in start_expr_classes_, 1 leaves it
// open to pruning. For "allclasses" a single entry of any name is enough to spare it; with an
// empty list the answer is 1.
int Gang::ChkPreemptableList(const String& class_name) {
    for (const String& c : start_expr_classes_)
        if (c == class_name || class_name == "allclasses") {
            dprintfx(D_FULLDEBUG, "ChkPreemptableList: ClassName is %s and TargetClassName is %s so return 0\n",
                     c.c_str(), class_name.c_str());
            return 0;
        }
    dprintfx(D_FULLDEBUG, "ChkPreemptableList: return 1\n");
    return 1;
}

namespace {

// The latest hard end of the steps in the machine's gang slots (every CPU,
// every MPL up to its maximum); 0 when they are all empty. The caller
// holds the machine's lock.
int latest_slot_end(cmMachine* m) {
    int latest = 0;
    // The larger of the two levels is used so that occupied slots are seen even when one figure is
    // behind the other.
    const int mpls = std::max(m->max_mpl_cnt, m->getCurrentMPL());
    for (int cpu = 0; cpu < m->max_smp_tasks; ++cpu)
        for (int mpl = 0; mpl < mpls; ++mpl)
            if (cmStep* s = m->queryGangMatrixSlot(cpu, mpl); s && s->hard_end > latest) latest = s->hard_end;
    return latest;
}

String ctime_text(int t) {
    const time_t when = t;
    // ctime_r writes up to 26 bytes, so the buffer must not be made smaller than that. A time it
    // cannot convert yields an empty string.
    char buf[64] = {0};
    if (!ctime_r(&when, buf)) return String();
    String out(buf);
    return out;
}

}  // namespace

// Splits the machines of one node between the run list and the slot list of reduced, leaving acc
// unchanged. The return value is 0 on every path, so callers must read the outcome from reduced.
// Only the run list is emptied first: num_slots counts on from its earlier value.
int gang_chk_start_expression(cmStep* step, Accumulator* acc, Accumulator* reduced, int node,
                              const std::function<int(cmMachine*, cmStep*)>& candidate) {
    const char* fn = "int Gang::ChkStartExpression(cmStep*, Accumulator*, Accumulator*, int)";
    const size_t k = static_cast<size_t>(node);
    // Only the run lists are measured; run_list_cpu, slot_list and num_slots are indexed by the
    // same k and must be at least as wide.
    if (node < 0 || k >= acc->run_list.size() || k >= reduced->run_list.size()) return 0;
    auto& to = reduced->run_list[k];
    // The run list owns its allocations, so they are deleted before it is cleared. acc and reduced
    // must be different accumulators, or this would empty the list read below.
    for (Machine_Allocation* a : to) delete a;
    to.clear();
    for (Machine_Allocation* a : acc->run_list[k]) {
        cmMachine* m = a->machine;
        if (!m) continue;
        // An empty function admits each machine; otherwise only the value 1 does. It is called
        // with the machine unlocked, because IsMachineCandidate takes the lock on its own.
        if (!candidate || candidate(m, step) == 1) {
            dprintfx(D_FULLDEBUG, "Gang::ChkStartExpression(): Machine(name = %s) can run step(id = %s)\n",
                     m->name().c_str(), step->id().c_str());
            // A new allocation, not the pointer from acc, so that each accumulator can delete its
            // own.
            auto* c = new Machine_Allocation;
            c->machine = m;
            c->num_tasks = a->num_tasks;
            c->max_tasks = a->max_tasks;
            to.push_back(c);
            // Reached only when a machine is kept, so a node that keeps none leaves this value as
            // it was.
            reduced->run_list_cpu[k] = acc->run_list_cpu[k];
            continue;
        }
        // It waits for the steps in its slots to end.
        auto* slot = new Slot;
        slot->machine_index = m->index;
        slot->machine = m;
        m->lock(fn);
        slot->time = latest_slot_end(m);
        m->unlock(fn);
        // The head is passed by address because the new slot may become the first of the list.
        slot->order_insert(&reduced->slot_list[k]);
        ++reduced->num_slots[k];
        String when = ctime_text(slot->time);
        dprintfx(D_FULLDEBUG, "Gang::ChkStartExpression():adding slot with delay time of %s to CleanedupAcc\n",
                 when.c_str());
    }
    return 0;
}

// The lambda ties the shared filter to this object's rules; machines it refuses may also have
// their excess classes recorded on them.
int Gang::ChkStartExpression(cmStep* step, Accumulator* acc, Accumulator* reduced, int node) {
    return gang_chk_start_expression(step, acc, reduced, node,
                                     [this](cmMachine* m, cmStep* s) { return IsMachineCandidate(m, s); });
}

// Applies only the rule of the step's own class; the cluster's rule for "allclasses" is not
// consulted here.
void Gang::TestStartExprRules(cmStep* step, Accumulator* acc) {
    const StartClassRec* rule = step->class_rec ? step->class_rec->start_class_rule.get() : nullptr;
    if (!rule) return;
    dprintfx(D_FULLDEBUG, "Gang::TestStartExprRules: (StartClassObj->startclass_constraint_name).size() = %d\n",
             rule->size());
    for (int i = 0; i < rule->size(); ++i) {
        const String& name = rule->startclass_constraint_name[static_cast<size_t>(i)];
        const int value = rule->startclass_constraint_value[static_cast<size_t>(i)];
        dprintfx(D_FULLDEBUG, "Gang::TestStartExprRules: TargetClassName = %s TargetValue = %d\n", name.c_str(), value);
        ChkMachineStartExpr(acc, name, value, step->nodeCount());
    }
    dprintfx(D_FULLDEBUG, "Gang::TestStartExprRules:: deleting StartExprRunClassList of size=%d\n",
             static_cast<int>(start_expr_classes_.size()));
    // The spared classes serve one run through the rule. They are cleared after the loop, because
    // each ChkMachineStartExpr call reads them through ChkPreemptableList.
    start_expr_classes_.clear();
    dprintfx(D_FULLDEBUG, "Gang::TestStartExprRules:: after destroy StartExprRunClassList of size=%d\n",
             static_cast<int>(start_expr_classes_.size()));
}

// Removes from the first node_count run lists the machines where the class is above its limit and
// not spared. The comparison is strict: with limit 2, a count of 2 stays and 3 goes, whereas
// ChkMachineLoad already refuses at 2.
void Gang::ChkMachineStartExpr(Accumulator* acc, const String& class_name, int limit, int node_count) {
    const char* fn = "void Gang::ChkMachineStartExpr(Accumulator*, string, int, int)";
    // The node count may exceed the accumulator's table, so the smaller one bounds the loop.
    const int nodes = std::min(node_count, static_cast<int>(acc->run_list.size()));
    for (int n = 0; n < nodes; ++n) {
        auto& list = acc->run_list[static_cast<size_t>(n)];
        for (auto it = list.begin(); it != list.end();) {
            Machine_Allocation* a = *it;
            // A null entry or one without a machine is left in the list, since there is no count
            // to judge it by.
            cmMachine* m = a ? a->machine : nullptr;
            bool drop = false;
            if (m) {
                m->lock(fn);
                if (RunClassRec* r = m->find_runclass(class_name.c_str())) {
                    const int count = r->count.getReal();
                    if (count != 0) dprintfx(D_FULLDEBUG, "ChkMachineStartExpr: MatchRunClass->count = %d\n", count);
                    if (ChkPreemptableList(class_name) == 1 && limit < count) {
                        dprintfx(D_FULLDEBUG,
                                 "ChkMachineStartExpr: TargetValue of %d is < MatchRunClass->count of %d so delete "
                                 "element sub n=%d on the ReducedAcc->run_list\n",
                                 limit, count, n);
                        drop = true;
                    }
                }
                m->unlock(fn);
            }
            if (drop) {
                // The list owns the allocation, so it is deleted before its entry is erased. The
                // loop header has no increment because erase already gives the next position.
                delete a;
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Gives the number of entries printed, or 0 when the step, its class or the rule is null.
int PrintStartExprList(cmStep* step) {
    const StartClassRec* rule = step && step->class_rec ? step->class_rec->start_class_rule.get() : nullptr;
    if (!rule) return 0;
    dprintfx(D_FULLDEBUG, "PrintStartExprList(): Printing start expression list for class = \"%s\":\n",
             step->class_rec->name());
    for (int i = 0; i < rule->size(); ++i)
        dprintfx(D_FULLDEBUG, "Classname = \"%s\", Value = %d\n",
                 rule->startclass_constraint_name[static_cast<size_t>(i)].c_str(),
                 rule->startclass_constraint_value[static_cast<size_t>(i)]);
    return rule->size();
}
