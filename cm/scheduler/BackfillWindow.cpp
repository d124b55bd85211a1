// The backfill window tests: whether a machine can take a lower step now
// without taking what a held step (one whose machines and start time are
// reserved) needs when it starts. A step that ends before the held step's
// delay time is always harmless; one that runs past it must leave the
// held step's initiators, starters, adapters and consumable resources.
//
// Consumable resources at the delay time are counted as they are now: a
// running step's release before then is not credited, so the window may
// refuse a step that would have fitted, never one that delays the held
// step.
#include <strings.h>
#include <climits>
#include <map>

#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

namespace {

// False also when no `cm` object exists yet, so the callers then apply the rules for a scheduler
// that is not a gang scheduler.
bool gang() {
    return cm::thecm && cm::thecm->scheduler_kind() == Scheduler::GANG;
}

// SLICE_NOT_SHARED counts as not shared only outside gang scheduling; under GANG such a step may
// join a machine that has running steps. The test is used both for the step being placed and for
// the held step.
bool not_shared(cmStep* s) {
    const int usage = s->stepVars().nodeUsage;
    return usage == Step::NOT_SHARED || (usage == Step::SLICE_NOT_SHARED && !gang());
}

// A requirement on either memory or adapters outweighs a preference on the other, so MEM_REQ with
// FLP_PREF gives false. Only when this is true may a failed RSET check be passed over in
// get_free_machine_slots.
bool affinity_preferred(cmStep* s) {
    if (s->mcm_memory == McmReq::MEM_REQ || s->mcm_adapter == McmReq::FLP_REQ) return false;
    return s->mcm_memory == McmReq::MEM_PREF || s->mcm_adapter == McmReq::FLP_PREF;
}

// INT_MAX stands for "no cap", and it is also the answer without a `cm` object; step_capped relies
// on that value.
int allowed_steps() {
    return cm::thecm ? cm::thecm->settings().max_steps_running_per_machine : INT_MAX;
}

// A cap on steps per machine applies only when one is set.
bool step_capped() {
    return !gang() && allowed_steps() != INT_MAX;
}

// The expected end if the step started now and ran to its hard wall clock limit. The sum is made
// in long long and cut to INT_MAX, because the clock plus a very large limit would not fit in an
// int and a wrapped, negative end would look earlier than every delay time.
int step_end(cmStep* s) {
    const long long end = static_cast<long long>(Clock::now()) + s->stepVars().wallClockLimit.hard();
    return end > INT_MAX ? INT_MAX : static_cast<int>(end);
}

// A missing class gives -1, so two steps without a class compare as being in the same domain and
// the held step is still considered.
int class_domain(ClassRec* c) {
    return c ? c->domain : -1;
}

// What one instance of the node asks of each scheduled resource.
std::map<String, long long> asked(Node* node) {
    // Amounts are added up by resource name over the node's tasks. A task entry with numTasks 2
    // asking 3 and another with numTasks 0 asking 5 give 3*2 + 5*1 = 11, since a count of zero or
    // less is taken as one.
    std::map<String, long long> out;
    if (!node) return out;
    for (int i = 0; i < node->tasks().size(); ++i) {
        Task* t = node->tasks()[i];
        if (!t) continue;
        const long long tasks = t->numTasks() > 0 ? t->numTasks() : 1;
        for (int k = 0; k < t->resourceReqs().size(); ++k) {
            WqResourceReq* r = t->resourceReqs()[k];
            // Requirements that are not scheduled never enter the map, so they limit neither the
            // instance count nor the check at the delay time.
            if (!r || !r->scheduled()) continue;
            const unsigned long long each = r->amount();
            // The amount is unsigned and may be huge. Cutting it to LLONG_MAX / 1024 keeps the
            // conversion to signed in range and lets the product with up to 1024 tasks stay within
            // long long.
            const long long a = each > static_cast<unsigned long long>(LLONG_MAX / 1024) ? LLONG_MAX / 1024
                                                                                         : static_cast<long long>(each);
            out[r->name()] += a * tasks;
        }
    }
    return out;
}

// The resource a requirement is counted against: the machine's own, else
// the cluster's floating one; null when nothing schedules by it.
WqResource* holder(cmMachine* m, const String& name, bool* floating) {
    *floating = false;
    if (m)
        if (WqResource* r = m->get_resource(name)) return r;
    *floating = true;
    // `floating` is already true here even if the lookup finds nothing, so a caller must test the
    // returned pointer before it uses the flag.
    return cmModel::current().floating.get(name);
}

// INT_MAX means that no resource of that kind sets a limit. The two kinds are kept apart because
// get_free_machine_slots puts an extra condition on the floating figure before it takes the
// smaller one.
struct Instances {
    int floating = INT_MAX;
    int machine = INT_MAX;
};

// How many instances of the node the consumable resources allow now.
Instances resource_instances(Node* node, cmMachine* m) {
    Instances out;
    for (const auto& [name, per] : asked(node)) {
        // Skipping zero amounts also keeps the division below from dividing by zero.
        if (per <= 0) continue;
        bool fl = false;
        WqResource* r = holder(m, name, &fl);
        if (!r) continue;
        // Whole instances only: 10 available with 3 asked per instance gives 3. The scarcest
        // resource of each kind decides.
        const long long n = r->available() / per;
        int& into = fl ? out.floating : out.machine;
        // The comparison is made in long long before the value is narrowed, so a quotient above
        // INT_MAX leaves the limit as it was instead of being cut to a wrong small number.
        if (n < into) into = static_cast<int>(n);
    }
    return out;
}

// Whether one instance of the node and what the held node takes at its
// start (`k` of its instances for a blocking held step, else one) both
// fit in what the resources have now.
bool resources_at_delay(Node* node, Node* top, int k, cmMachine* m) {
    std::map<String, long long> need = asked(node);
    // Callers pass 0 for a held step that is not blocking, and its node is then counted once.
    const long long times = k > 0 ? k : 1;
    // Both demands go into one map, so a resource that both use is tested against the sum and not
    // twice on its own. With 2 asked by the node, 3 by the held node and k = 2, the need is 2 +
    // 3*2 = 8, and 7 available is refused.
    for (const auto& [name, per] : asked(top)) need[name] += per * times;
    for (const auto& [name, amount] : need) {
        bool fl = false;
        WqResource* r = holder(m, name, &fl);
        // A name that neither the machine nor the cluster holds sets no limit, as in
        // resource_instances.
        if (r && r->available() < amount) return false;
    }
    return true;
}

// The initiators the held step will take on this machine. For a blocking step the number is read
// from the machine, so `top_dog_tasks` must already stand for this held step when a window test
// runs.
int top_dog_tasks(cmStep* top, Node* top_node, cmMachine* m) {
    return top->stepVars().blocking == 0 ? top_node->initiatorCount(0) : m->top_dog_tasks;
}

}  // namespace

// Answers 0 when the node can go on the machine and -1 when it cannot. The tests run in two
// stages: first whether the machine can take the step as things stand now, then, through
// check_for_resource_window, whether it would get in the way of the held steps. Decisions are made
// on the virtual counts, so they follow what the scheduler has tentatively applied; the real
// counts appear in the messages only.
int Scheduler::check_backfill_resources(cmStep* step, Node* node, cmMachine* machine,
                                        const std::vector<Backfill*>& held) {
    const char* id = step->id().c_str();
    const char* name = machine->name().c_str();
    const char* program = dprintf_command();
    dprintfx(D_NEGOTIATE, "Checking backfill resources on machine %s for step %s\n", name, id);
    const int n = node->initiatorCount(0);
    // One running step is enough to refuse, however few initiators it uses. The reverse case, a
    // machine already taken exclusively, is the next test.
    if (not_shared(step) && VirtualWindow::value(machine->steps_running) > 0) {
        dprintfx(D_NEGOTIATE, "Machine %s is running steps, job %s asks for not shared nodes\n", name, id);
        add_reason(step, true, "%s: 7858-862 Machine %s is running steps, Step %s asks for not shared nodes.\n",
                   program, name, id);
        return -1;
    }
    if (VirtualWindow::value(machine->exclusive_use) != 0) {
        dprintfx(D_NEGOTIATE, "Machine %s is busy; it is being used exclusively\n", name);
        add_reason(step, true,
                   "%s: 7858-863 Machine %s is busy running steps and is being used exclusively when Step %s is being "
                   "considered.\n",
                   program, name, id);
        return -1;
    }
    ClassRec* cls = step->class_rec;
    // A step without a class gets a null `run` too, so once the test below is passed both `cls`
    // and `run` can be used without further checks.
    RunClassRec* run = cls ? machine->find_runclass(cls->name()) : nullptr;
    if (!run) {
        dprintfx(D_NEGOTIATE, "Machine %s no longer has the runclass to run the job step %s\n", name, id);
        add_reason(step, true,
                   "%s: 7858-865 Machine %s in hostlist no longer supports the class required to run step %s.\n",
                   program, name, id);
        return -1;
    }
    // Filling the class exactly is allowed: with max 4 and 2 in use, a node of 2 initiators passes
    // (4 < 4 is false) and one of 3 is refused (4 < 5).
    if (run->max < n + VirtualWindow::value(run->count)) {
        dprintfx(D_NEGOTIATE, "RunClass %s is busy: steps_running(real, virt)=(%d, %d) max=%d\n", cls->name(),
                 run->count.getReal(), VirtualWindow::value(run->count), run->max);
        add_reason(step, false,
                   "%s: 7858-855 Class %s with %d initiators defined and %d currently in use is too busy to run Step "
                   "%s requiring %d initiators.\n",
                   program, cls->name(), run->max, run->count.getReal(), id, n);
        return -1;
    }
    // A negative max_starters means that the machine sets no limit.
    const int starters = machine->max_starters() >= 0 ? machine->max_starters() : INT_MAX;
    // Written as a subtraction because `starters` may be INT_MAX, to which nothing can be added
    // without overflow. With 8 starters and n = 2, the machine may have up to 6 tasks running.
    if (starters - n < VirtualWindow::value(machine->tasks_running)) {
        dprintfx(D_NEGOTIATE,
                 "Machine %s is busy: steps_running(real, virt)=(%d, %d) tasks_running(real, virt)=(%d, %d) "
                 "max_starters=%d\n",
                 name, machine->steps_running.getReal(), VirtualWindow::value(machine->steps_running),
                 machine->tasks_running.getReal(), VirtualWindow::value(machine->tasks_running),
                 machine->max_starters());
        add_reason(step, true,
                   "%s: 7858-864 Machine %s is running %d tasks with max_starters of %d when Step %s is being "
                   "considered.\n",
                   program, name, machine->tasks_running.getReal(), machine->max_starters(), id);
        return -1;
    }
    // The adapter check runs only for a step that has adapter requirements; a result of 0 means
    // that not even one instance can be served.
    if (step->adapterReqs().size() > 0 && check_adapter_usage(step, machine, node, 0, 2) == 0) {
        dprintfx(D_NEGOTIATE, "Adapter check fails in machine %s for step %s\n", name, id);
        add_reason(step, true, "%s: 7858-867 Machine %s does not have free adapter to run the Step %s.\n", program,
                   name, id);
        return -1;
    }
    // The cap counts steps, not tasks, so the new step adds one whatever its initiator count. At a
    // cap of 5, a machine with 4 steps passes here, though the window test below may still refuse
    // it.
    if (step_capped() && VirtualWindow::value(machine->steps_running) >= allowed_steps()) {
        dprintfx(D_NEGOTIATE,
                 "RXG(check_backfill_resources): Machine %s has %d real steps, %d virtual steps running. Scheduling a "
                 "new step %s would exceed the number of allowed steps %d.\n",
                 name, machine->steps_running.getReal(), VirtualWindow::value(machine->steps_running), id,
                 allowed_steps());
        add_reason(step, false,
                   "%s: 7858-877 Machine %s has %d steps running. Scheduling a new step %s would exceed the "
                   "number of allowed steps %d.\n",
                   program, name, machine->steps_running.getReal(), id, allowed_steps());
        return -1;
    }
    if (!resources_resolve(step, machine, node)) return -1;
    // With an empty `held` list, or one that has nothing on this machine, the step is accepted on
    // the tests above alone.
    int rc = 0;
    for (Backfill* map : held) {
        // Held steps in another class domain are left out; they are not compared with this step at
        // all.
        if (!map || !map->step || class_domain(map->class_rec) != class_domain(cls)) continue;
        cmStep* top = map->step;
        for (int i = 0; i < top->nodeCount(); ++i) {
            // Looks for the first node of the held step that is mapped to this machine, by the
            // machine's index. The search ends there, so that node's demands are the ones
            // compared.
            if (!map->test(i, machine->index)) continue;
            if (gang() && step->canPreemptStep(top)) {
                dprintfx(D_NEGOTIATE,
                         "Since the topdog step %s can be preempted by step %s, this step can run at delay time on "
                         "machine %s \n",
                         top->id().c_str(), id, name);
                rc = 0;
            } else {
                dprintfx(D_NEGOTIATE, "Backfill-resource-window check for machine %s for step %s\n", name, id);
                rc = check_for_resource_window(step, node, machine, map, top->nodes()[i]);
                dprintfx(D_NEGOTIATE, "Backfill-resource-window check for machine %s and step %s returns %d\n", name,
                         id, rc);
            }
            break;
        }
    }
    return rc;
}

// Called once the step has passed the tests for now. Answers 0 when the step may still be running
// at the held step's delay time, or will be gone by then, and -1 when it would take something the
// held step needs. `map` supplies the held step, its class and its delay time; `top_node` is the
// held node mapped to this machine.
int Scheduler::check_for_resource_window(cmStep* step, Node* node, cmMachine* machine, Backfill* map, Node* top_node) {
    const char* id = step->id().c_str();
    const char* name = machine->name().c_str();
    const char* program = dprintf_command();
    cmStep* top = map->step;
    const int n = node->initiatorCount(0);
    const int end = step_end(step);
    dprintfx(D_NEGOTIATE, "Step %s end time is %d and delay time is %d \n", id, end, map->delay_time);
    // Ending exactly at the delay time is early enough: with a delay time of 1000, an end of 1000
    // returns here and 1001 goes on to the checks.
    if (end <= map->delay_time) return 0;
    const int td = top_dog_tasks(top, top_node, machine);
    dprintfx(D_NEGOTIATE, "Step %s end time is beyond delay start time; Checking resource consumption \n", id);
    // Records the common reason and yields -1, so that a refusal below can be written as one
    // return statement.
    auto reserved = [&] {
        add_reason(step, true,
                   "%s: 7858-868 Step %s cannot be scheduled at this time because it requires resources already "
                   "reserved for a higher priority step.\n",
                   program, id);
        return -1;
    };
    ClassRec* cls = step->class_rec;
    RunClassRec* run = cls ? machine->find_runclass(cls->name()) : nullptr;
    // Within the held step's own class the room is measured in that class's initiators, otherwise
    // in the machine's starters. Both figures are the backfill ones kept on the machine, not the
    // present limits, and both must cover the two steps together: with 6 initiators and td = 4, n
    // = 2 passes (6 < 6 is false) and n = 3 is refused.
    if (cls && cls == map->class_rec) {
        if (machine->backfill_class_inits < n + td) {
            dprintfx(D_NEGOTIATE, "\t\tRunClass %s is busy: tasks_running will be %d max is %d\n", cls->name(),
                     n + (run ? VirtualWindow::value(run->count) : 0) + td - machine->backfill_class_inits,
                     run ? run->max : 0);
            return reserved();
        }
    } else if (machine->backfill_starters < n + td) {
        dprintfx(D_NEGOTIATE, "Machine %s is busy: tasks_running_virt will be %d max_starters will be %d\n", name,
                 VirtualWindow::value(machine->tasks_running) + n + td - machine->backfill_starters,
                 machine->max_starters());
        return reserved();
    }
    // A held step that does not share nodes needs the machine empty when it starts, so a step that
    // runs past the delay time is refused whatever its size.
    if (not_shared(top)) {
        dprintfx(D_NEGOTIATE, "Top job will be running not shared; it cannot be used for secondary job\n");
        return reserved();
    }
    // Adapters can only be contested if both steps ask for them; otherwise the check is skipped.
    if (top->adapterReqs().size() > 0 && step->adapterReqs().size() > 0 &&
        check_adapter_usage(step, machine, node, 2, 2) == 0)
        return reserved();
    // One stricter than the test for now, since room must remain for this step and one more. With
    // a cap of 5, 3 running steps pass (5 <= 4 is false) and 4 are refused (5 <= 5).
    if (step_capped() && allowed_steps() <= VirtualWindow::value(machine->steps_running) + 1) {
        dprintfx(D_NEGOTIATE,
                 "RXG(check_for_resource_window): Step %s cannot be scheduled because the maximum steps running per "
                 "machine %d will be exceeded.\n",
                 id, allowed_steps());
        add_reason(step, false,
                   "%s: 7858-877 Machine %s has %d steps running. Scheduling a new step %s would exceed the "
                   "number of allowed steps %d.\n",
                   program, name, machine->steps_running.getReal(), id, allowed_steps());
        return -1;
    }
    // Zero makes resources_at_delay count the held node once; a blocking held step is counted with
    // all the initiators it takes on this machine.
    const int k = top->stepVars().blocking == 0 ? 0 : td;
    const bool fits = resources_at_delay(node, top_node, k, machine);
    dprintfx(D_RESOURCE | D_FULLDEBUG,
             "CONS %s: called resolveResources FUTURE on machine %s for step %s (STATE: %s) mpl: %d.  "
             "allResolved=%d.\n",
             "int Scheduler::check_for_resource_window(cmStep*, Node*, cmMachine*, Backfill*, Node*)", name, id,
             step->stateName(), step->mplId, fits ? 0 : -1);
    if (!fits) return -1;
    // Shared by both START_CLASS checks below: logs which class and limit refused the step, then
    // answers through `reserved`.
    auto start_class_busy = [&](const String& cname, int count, int limit) {
        dprintfx(D_NEGOTIATE,
                 "Machine %s is busy: tasks_running will be %d, Start_class constraint for class %s is %d\n", name,
                 n + count, cname.c_str(), limit);
        return reserved();
    };
    // The cluster's START_CLASS rule for every class, on the step's own class.
    if (RecordRef<WqCluster> c = WqConfigRecords::cluster()) {
        std::vector<StartEntry> entries;
        String why;
        const std::optional<String> text = c->start_class_text("allclasses");
        // If the cluster has no such text, or it cannot be parsed, no limit comes from this rule
        // and the checks go on.
        if (text && parse_start_class(text->c_str(), entries, why)) {
            for (const StartEntry& e : entries) {
                if (!cls || e.name != cls->name()) continue;
                RunClassRec* r = machine->find_runclass(e.name.c_str());
                if (!r) continue;
                const int count = VirtualWindow::value(r->count);
                // Reaching the value already refuses, unlike the class maximum, which may be
                // filled exactly. With a value of 5 and a virtual count of 2, n = 2 passes and n =
                // 3 is refused.
                if (n + count >= e.value) return start_class_busy(e.name, count, e.value);
            }
        }
    }
    // The held step's class rule on its own class: what the held step will
    // start on the machine must stay within it.
    if (ClassRec* tc = map->class_rec; tc && tc->start_class_rule) {
        dprintfx(D_FULLDEBUG, "Checking regular start_class expression -- looking for class %s\n", tc->name());
        // The names and values are parallel lists: entry e of one belongs to entry e of the other.
        const StartClassRec& rule = *tc->start_class_rule;
        for (int e = 0; e < rule.size(); ++e) {
            const String& cname = rule.startclass_constraint_name[static_cast<size_t>(e)];
            const int limit = rule.startclass_constraint_value[static_cast<size_t>(e)];
            dprintfx(D_FULLDEBUG,
                     "Checking regular start_class expression, constraint_class =%s, constraint_value = %d\n",
                     cname.c_str(), limit);
            // Entries that name other classes are passed over here, so only a limit the held
            // step's class sets on itself has an effect.
            if (cname != tc->name()) continue;
            dprintfx(D_FULLDEBUG, "Match - constraint and top dog class...\n");
            RunClassRec* r = machine->find_runclass(cname.c_str());
            if (!r) continue;
            const int count = VirtualWindow::value(r->count);
            dprintfx(D_FULLDEBUG, "Checking regular start_class expression run_class->count = %d\n", count);
            if (n + count >= limit) return start_class_busy(cname, count, limit);
        }
    }
    return 0;
}

// Counts how many tasks of the node the machine can take, 0 meaning none. Each check lowers
// `count` to its own limit, so the smallest one wins: 8 starters with 3 tasks running leave 5, a
// class of 4 with 1 in use leaves 3, and resources for 2 instances make the answer 2. Without a
// `held` list the answer covers the present only; with one it is also cut to what the held steps
// leave.
int Scheduler::get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* alloc,
                                      const std::vector<Backfill*>* held) {
    cmMachine* machine = alloc->machine;
    const char* id = step->id().c_str();
    const char* name = machine->name().c_str();
    int count = machine->max_starters() >= 0 ? machine->max_starters() : INT_MAX;
    if (not_shared(step) && VirtualWindow::value(machine->steps_running) > 0) {
        dprintfx(D_NEGOTIATE,
                 "Machine %s is running steps, job %s asks for not shared nodes, no machine slots available\n", name,
                 id);
        return 0;
    }
    if (VirtualWindow::value(machine->exclusive_use) != 0) {
        dprintfx(D_NEGOTIATE, "Machine %s is busy; it is being used exclusively, no machine slots available\n", name);
        return 0;
    }
    ClassRec* cls = step->class_rec;
    RunClassRec* run = cls ? machine->find_runclass(cls->name()) : nullptr;
    if (!run) {
        dprintfx(D_NEGOTIATE,
                 "Machine %s no longer has the runclass to run the job step %s, no machine slots available\n", name,
                 id);
        return 0;
    }
    if (VirtualWindow::value(run->count) >= run->max) {
        dprintfx(D_NEGOTIATE,
                 "RunClass %s is busy: tasks_running(real, virt)=(%d, %d) max=%d, no machine slots available\n",
                 cls->name(), run->count.getReal(), VirtualWindow::value(run->count), run->max);
        return 0;
    }
    // The test above has ensured that at least one initiator is free, so `count` cannot drop to
    // zero or below here.
    if (run->max - VirtualWindow::value(run->count) < count) count = run->max - VirtualWindow::value(run->count);
    // Without a starter limit the tasks already running do not matter, and the class limit stands
    // alone.
    if (machine->max_starters() >= 0) {
        const int tasks = VirtualWindow::value(machine->tasks_running);
        if (tasks >= machine->max_starters()) {
            dprintfx(D_NEGOTIATE,
                     "Machine %s is busy: tasks_running(real, virt)=(%d, %d) max_starters=%d, no machine slots "
                     "available\n",
                     name, machine->tasks_running.getReal(), tasks, machine->max_starters());
            return 0;
        }
        if (machine->max_starters() - tasks < count) count = machine->max_starters() - tasks;
    }
    // INT_MAX means "no limit from RSET" and stays in place when the check is not needed.
    int rset = INT_MAX;
    // The check is needed if either side brings RSETs in: a machine that supports them, or a step
    // that requests them for this node.
    if (machine->rsetSupport() != RSetReq::NONE || step->rset_request(*node).type != RSetReq::NONE) {
        rset = check_rset_usage(step, node, alloc, 0);
        if (rset > 0) {
            if (rset < count) count = rset;
        } else if (affinity_preferred(step)) {
            dprintfx(D_NEGOTIATE,
                     "AFNT : RSET check fails on %s for %s. still returining success since affinity is requested as "
                     "preference\n",
                     name, id);
            // Puts the neutral value back, because `rset` is read again in the adapter test below;
            // the failed result left there would refuse a step that only prefers affinity.
            rset = INT_MAX;
        } else {
            dprintfx(D_NEGOTIATE, "AFNT : RSET check fails on machine %s for step %s\n", name, id);
            return 0;
        }
    }
    if (step->adapterReqs().size() > 0) {
        // When the allocation already holds adapter usages, the RSET result serves as the adapter
        // limit and no separate adapter check is made.
        const int a = alloc->adapter_usages.empty() ? check_adapter_usage(step, machine, node, 0, 2) : rset;
        if (a <= 0) {
            dprintfx(D_NEGOTIATE, "Adapter check fails in machine %s for step %s\n", name, id);
            return 0;
        }
        if (a < count) count = a;
    }
    if (step_capped() && VirtualWindow::value(machine->steps_running) >= allowed_steps()) {
        dprintfx(D_NEGOTIATE,
                 "RXG(get_free_machine_slots): Machine %s has %d real steps, %d virtual steps running. Scheduling a "
                 "new step %s would exceed the number of allowed steps %d.\n",
                 name, machine->steps_running.getReal(), VirtualWindow::value(machine->steps_running), id,
                 allowed_steps());
        return 0;
    }
    const Instances inst = resource_instances(node, machine);
    const int first = step->nodeCount() > 0 ? step->nodes()[0]->maxInstances() : 0;
    // Floating resources must cover maxInstances of the step's first node or they count as none.
    // With maxInstances 4, room for 3 instances becomes 0 and the machine is turned down, while
    // room for 6 stays 6.
    const int floating = inst.floating < first ? 0 : inst.floating;
    dprintfx(D_RESOURCE | D_FULLDEBUG,
             "CONS %s: called resolveHowManyResources NOW on machine %s for step %s (STATE: %s) mpl: %d.  "
             "mach_resource_slots=%d\n",
             "int Scheduler::get_free_machine_slots(cmStep*, Node*, Machine_Allocation*, UiList<Backfill>*)", name, id,
             step->stateName(), step->mplId, inst.machine);
    const int resources = floating < inst.machine ? floating : inst.machine;
    if (resources <= 0) {
        dprintfx(D_NEGOTIATE,
                 "CONS: Consumable resource check failed in machine %s for step %s : "
                 "Scheduler::get_free_machine_slots().\n",
                 name, id);
        return 0;
    }
    // Both values are at least 1 at this point, as each way to zero has returned above.
    int result = resources < count ? resources : count;
    if (!held) return result;
    const int end = step_end(step);
    // Stays at INT_MAX, and so leaves `result` alone, when no held step needs this machine.
    int window = INT_MAX;
    for (Backfill* map : *held) {
        if (!map || !map->step) continue;
        cmStep* top = map->step;
        if (gang() && step->canPreemptStep(top)) {
            dprintfx(D_NEGOTIATE,
                     "Since the topdog step %s can be preempted by step %s, this step can run at delay time on machine "
                     "%s \n",
                     top->id().c_str(), id, name);
            return result;
        }
        // The same limit as in check_for_resource_window, which get_resource_window_tasks does not
        // test itself: it must be called only for a step that runs past the delay time.
        if (map->delay_time >= end || class_domain(map->class_rec) != class_domain(cls)) continue;
        dprintfx(D_NEGOTIATE, "Step %s end time is %d and later than delay time of %d \n", id, end, map->delay_time);
        for (int i = 0; i < top->nodeCount(); ++i) {
            if (!map->test(i, machine->index)) continue;
            dprintfx(D_NEGOTIATE, "get_resource_window_tasks for machine %s for step %s\n", name, id);
            window = get_resource_window_tasks(step, node, machine, map, top->nodes()[i]);
            dprintfx(D_NEGOTIATE, "get_resource_window_tasks for machine %s and step %s returns %d\n", name, id,
                     window);
            break;
        }
    }
    if (window < result) result = window;
    dprintfx(D_NEGOTIATE, "get_free_machine_slots: machine %s and step %s free task slots =  %d\n", name, id, result);
    return result;
}

// The counting partner of check_for_resource_window: it gives the number of tasks that can stay
// beside the held step, 0 when there is no room. The node's own initiator count `n` serves only
// the log messages. With 6 class initiators, 5 starters and td = 4, the class leaves 2 and the
// starters 1, so the answer is at most 1.
int Scheduler::get_resource_window_tasks(cmStep* step, Node* node, cmMachine* machine, Backfill* map, Node* top_node) {
    const char* id = step->id().c_str();
    const char* name = machine->name().c_str();
    cmStep* top = map->step;
    const int n = node->initiatorCount(0);
    ClassRec* cls = step->class_rec;
    RunClassRec* run = cls ? machine->find_runclass(cls->name()) : nullptr;
    dprintfx(D_NEGOTIATE, "Step %s end time is beyond delay start time; Checking resource consumption \n", id);
    const int td = top_dog_tasks(top, top_node, machine);
    // INT_MAX for a different or missing class means that the branch below is reached only with a
    // valid `cls`, which its message dereferences.
    const int c = cls && cls == map->class_rec ? machine->backfill_class_inits - td : INT_MAX;
    if (c < 1) {
        dprintfx(D_NEGOTIATE, "\t\tRunClass %s is busy: tasks_running_virtual will be %d max is %d\n", cls->name(),
                 (run ? VirtualWindow::value(run->count) : 0) + n + td - machine->backfill_class_inits,
                 run ? run->max : 0);
        return 0;
    }
    // The starter limit holds for every class; within the held step's class the smaller of the two
    // figures is kept.
    int count = machine->backfill_starters - td;
    if (c < count) count = c;
    if (count < 1) {
        dprintfx(D_NEGOTIATE, "Machine %s is busy: tasks_running_virt will be %d max_starters will be %d\n", name,
                 VirtualWindow::value(machine->tasks_running) + n + td - machine->backfill_starters,
                 machine->max_starters());
        return 0;
    }
    if (not_shared(top)) {
        dprintfx(D_NEGOTIATE, "Top job will be running not shared; it cannot be used for secondary job\n");
        return 0;
    }
    if (top->adapterReqs().size() > 0 && step->adapterReqs().size() > 0) {
        const int a = check_adapter_usage(step, machine, node, 2, 2);
        // Zero ends the count at once; any smaller number than the present one replaces it.
        if (a == 0) return 0;
        if (a < count) count = a;
    }
    const int k = top->stepVars().blocking == 0 ? 0 : td;
    // A yes or no answer, not a count: one instance of the node is tested together with the held
    // step's demand. If both fit, INT_MAX leaves `count` as it is; if not, the result is 0.
    const int fits = resources_at_delay(node, top_node, k, machine) ? INT_MAX : 0;
    dprintfx(D_RESOURCE | D_FULLDEBUG,
             "CONS %s: called resolveResources FUTURE on machine %s for step %s (STATE: %s) mpl: %d.  "
             "machine_resource_tasks=%d.\n",
             "int Scheduler::get_resource_window_tasks(cmStep*, Node*, cmMachine*, Backfill*, Node*)", name, id,
             step->stateName(), step->mplId, fits);
    return fits < count ? fits : count;
}
