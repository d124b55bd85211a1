// Preempt-all and the machines a step could get by preemption
// (GangScheduler.h).
#include <algorithm>
#include <vector>

#include "GangScheduler.h"
#include "log/Debug.h"
#include "records/Node.h"
#include "scheduler/Placement.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

// Works out what a step could gain by preempting others, and leaves the result in the Accumulator.
// One half goes over the machines already gathered there and adds the running steps that the
// step's rules let it preempt to the victim list. The other half extends the run lists, node by
// node, with machines the step could use if steps of preemptable classes gave way. Both read a
// machine's running steps under that machine's lock and hold one such lock at a time.
void Gang::do_preempt_alls(cmStep* step, Accumulator* acc) {
    const char* fn = "void Gang::do_preempt_alls(cmStep*, Accumulator*)";
    std::vector<cmMachine*> machines;
    for (cmMachine* m : acc->machines())
        if (std::find(machines.begin(), machines.end(), m) == machines.end()) machines.push_back(m);
    std::vector<cmStep*> victims;
    for (cmMachine* m : machines) {
        m->lock(fn);
        m->running_steps.for_each([&](cmStep* s) {
            // A step with a negative mplId is passed over, as it is in resource_by_preemption.
            if (s == step || s->mplId < 0) return;
            int type = -1;
            // Starting type at -1 keeps a lookup that leaves it untouched from passing as type 0,
            // the one type accepted here.
            if (!step->getPreemptRuleForStep(s, type) || type != 0) return;
            // A step that runs on several machines is met once on each of them but must be listed
            // once.
            if (std::find(victims.begin(), victims.end(), s) == victims.end()) victims.push_back(s);
        });
        m->unlock(fn);
    }
    dprintfx(D_FULLDEBUG, "%s: disjset_for_cm_step->preempt_all_steps = %d\n", fn, static_cast<int>(victims.size()));
    if (victims.empty()) return;
    // Victims found earlier stay in front: with A listed and A and B found, the list becomes A, B.
    for (cmStep* v : victims)
        if (std::find(acc->preempt_steps.begin(), acc->preempt_steps.end(), v) == acc->preempt_steps.end())
            acc->preempt_steps.push_back(v);
    update_machine_step_preemption(step, acc);
}

// Needs run_list to hold the machines already found for each node, since those are skipped and new
// ones are appended behind them. When the step's class has no preempt rule, the run lists stay as
// they were and the class list is left empty.
void Gang::resource_by_preemption(cmStep* step, Accumulator* acc, int R) {
    const char* fn = "void Gang::resource_by_preemption(cmStep*, Accumulator*, int)";
    dprintfx(D_FULLDEBUG, "Gang::resource_by_preemption(R=%d): StartExprRunClassList addr=%p, size=%d\n", R,
             static_cast<void*>(&start_expr_classes_), static_cast<int>(start_expr_classes_.size()));
    start_expr_classes_.clear();
    dprintfx(D_FULLDEBUG, "Gang::resource_by_preemption(R=%d): after destroy StartExprRunClassList addr=%p, size=%d\n",
             R, static_cast<void*>(&start_expr_classes_), static_cast<int>(start_expr_classes_.size()));
    dprintfx(D_FULLDEBUG,
             "Gang::resource_by_preemption(R): at beginning StartExprRunClassList at addr=%p current size=%d\n",
             static_cast<void*>(&start_expr_classes_), static_cast<int>(start_expr_classes_.size()));
    const PreemptClassRec* rule = step->class_rec ? step->class_rec->preempt_class_rule.get() : nullptr;
    // Without a rule of its own the class preempts nothing.
    if (!rule) return;
    // By name: an entry whose class is not known yet has no record either.
    const bool any_class = rule->size() == 0 || rule->preempt_class_name[0] == "allclasses";
    // The run list may have fewer entries than the step has nodes; the smaller count keeps both
    // indexes in range.
    const int nodes = std::min(step->nodeCount(), static_cast<int>(acc->run_list.size()));
    for (int i = 0; i < nodes; ++i) {
        Node* node = step->nodes()[i];
        const int tasks = node ? node->initiatorCount(0) : 0;
        std::vector<cmMachine*> have;
        for (Machine_Allocation* a : acc->run_list[static_cast<size_t>(i)])
            if (a && a->machine) have.push_back(a->machine);
        dprintfx(D_FULLDEBUG,
                 "Gang::resource_by_preemption(R=%d): starting number of machines already available %d for node %d\n",
                 R, static_cast<int>(have.size()), i);
        std::vector<cmMachine*> candidates;
        // A host list takes the place of the node's own machines, and the same hosts are then
        // candidates for each node of the step.
        if (step->host_list_count() > 0) {
            for (int h = 0; h < step->host_list_count(); ++h) {
                auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(step->host_of_node(h).c_str()));
                if (!m) break;
                candidates.push_back(m);
            }
        } else if (node) {
            UiLink* c = nullptr;
            while (WqMachine* wm = node->machines().next(c))
                if (auto* m = dynamic_cast<cmMachine*>(wm)) candidates.push_back(m);
        }
        for (cmMachine* m : candidates) {
            if (std::find(have.begin(), have.end(), m) != have.end()) continue;
            m->lock(fn);
            // With any_class the running steps are not looked at, so no class names are collected
            // either.
            bool take = any_class;
            if (!take) {
                bool preemptable = false, other = false;
                m->running_steps.for_each([&](cmStep* s) {
                    if (s->mplId < 0 || !s->class_rec) return;
                    bool named = false;
                    for (ClassRec* r : rule->preempt_class_rec) named = named || r == s->class_rec;
                    if (named) {
                        dprintfx(D_FULLDEBUG,
                                 "Gang::resource_by_preemption(R=%d): before insert StartExprRunClassList addr=%p, "
                                 "size=%d\n",
                                 R, static_cast<void*>(&start_expr_classes_),
                                 static_cast<int>(start_expr_classes_.size()));
                        const String cls(s->class_rec->name());
                        // New names go in front and each name once: meeting classes A, B, A leaves
                        // B, A.
                        if (std::find(start_expr_classes_.begin(), start_expr_classes_.end(), cls) ==
                            start_expr_classes_.end())
                            start_expr_classes_.insert(start_expr_classes_.begin(), cls);
                        preemptable = true;
                    } else if (s->class_rec != step->class_rec) {
                        // A step of the preempting step's own class, when the rule does not name
                        // it, counts neither for nor against the machine.
                        other = true;
                    }
                });
                // Steps of other classes would stay on the machine after the preemption, which
                // rules it out for a step that does not share nodes. With one named and one other
                // step running, a NOT_SHARED step is refused and a sharing one is not.
                take = preemptable && !(other && step->stepVars().nodeUsage == Step::NOT_SHARED);
            }
            if (take) {
                RunClassRec* r = step->class_rec ? m->find_runclass(step->class_rec->name()) : nullptr;
                // The node's tasks must still fit the class limit of the machine: with max 4 and a
                // count of 3, one task fits and two do not. Without a record for the class there
                // is no limit to check.
                if (!r || r->count.getReal() + tasks <= r->max) {
                    auto* a = new Machine_Allocation;
                    a->machine = m;
                    acc->run_list[static_cast<size_t>(i)].push_back(a);
                    acc->incrementTaskCount(tasks);
                    // Also keeps a machine that appears twice among the candidates from being
                    // allocated twice to this node.
                    have.push_back(m);
                }
            }
            m->unlock(fn);
        }
        dprintfx(D_FULLDEBUG,
                 "Gang::resource_by_preemption(R=%d): number of machines already available %d for node %d\n", R,
                 static_cast<int>(have.size()), i);
    }
}
