// The running totals of what steps use: tasks and steps per user, group
// and class, tasks of a class on each machine, tasks, steps and exclusive
// use per machine. increment_count puts a step that was reported running
// (one this central manager did not start, as after its restart) into
// them and rebuilds its wall-clock end times; decrement_count takes a step
// out of the machines it gives up. Counters are raised and lowered in
// their real value, the spaces past the last interfering one keeping
// their value; a step's give-back takes back exactly the change its
// counting wrote, so every space is as before the step even when the plan
// moved on meanwhile. The caller holds "Update Queues" and the step;
// machine locks are taken one at a time.
#include <climits>
#include <map>

#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

namespace {

// The space written (-1 none), for the exact give-back.
int raise_counter(ResourceAmount<int>& a, int by) {
    return a.raiseUntil(by, VirtualWindow::current().last);
}

void set_counter(ResourceAmount<int>& a, int v) {
    raise_counter(a, v - a.getReal());
}

// The states in which a step holds its machines' starters: a step being
// vacated still has its starter until the vacate is reported.
bool counted_state(int st) {
    return st == Step::RUNNING || st == Step::PENDING || st == Step::RESUME_PENDING || st == Step::STARTING ||
           st == Step::VACATE_PENDING;
}

// Calls fn(node, machine, tasks, instances) for each machine usage of each
// node, under the machine's lock (tasks: the node's initiators times its
// instances there).
template <class F>
void for_each_usage(cmStep* s, const char* fn, F body) {
    for (int n = 0; n < s->nodeCount(); ++n) {
        Node* node = s->nodes()[n];
        if (!node) continue;
        UiLink* c = nullptr;
        while (WqMachine* wm = node->machines().next(c)) {
            auto* m = dynamic_cast<cmMachine*>(wm);
            NodeMachineUsage* u = MachineUsageList::attribute(c);
            if (!m || !u) continue;
            m->lock(fn);
            body(*node, *m, node->initiatorCount(0) * u->instances(), u->instances());
            m->unlock(fn);
        }
    }
}

bool counted_on(cmStep* s, cmMachine& m) {
    for (const cmStep::CountedUse& u : s->counted_uses)
        if (u.machine == &m) return true;
    return false;
}

RunClassRec* run_class_of(cmStep* s, cmMachine& m) {
    RunClassRec* r = m.get_runclass(s->class_rec);
    if (!r) WQEXCEPT("Server run class record not found for step %s", s->id().c_str());
    return r;
}

// Raised for the plan up to the last interfering space, or (`undo`) the
// raise that wrote `space` taken back.
void raise_totals(cmStep* s, int by, const char* fn, const char* when, bool undo = false, int space = -1) {
    for (ResourceAmount<int>* a : {s->group_rec ? &s->group_rec->cur_total_tasks : nullptr,
                                   s->class_rec ? &s->class_rec->cur_total_tasks : nullptr,
                                   s->user_rec ? &s->user_rec->cur_total_tasks : nullptr}) {
        if (!a) continue;
        if (undo)
            a->undoRaise(by, space);
        else
            raise_counter(*a, by);
    }
    dprintfx(D_NEGOTIATE, "%s: after %s, cur_total_tasks for class=%d user=%d group=%d\n", fn, when,
             s->class_rec ? s->class_rec->cur_total_tasks.getReal() : 0,
             s->user_rec ? s->user_rec->cur_total_tasks.getReal() : 0,
             s->group_rec ? s->group_rec->cur_total_tasks.getReal() : 0);
}

bool exclusive(cmStep* s) {
    return s->sharing == Step::NOT_SHARED || s->sharing == Step::SLICE_NOT_SHARED;
}

// base + limit + offset, saturated at the largest time.
int end_time(int base, int limit) {
    const long long e = static_cast<long long>(base) + limit;
    return e > INT_MAX || e < limit ? INT_MAX : static_cast<int>(e);
}

void rebuild_end_times(cmStep* s) {
    const char* id = s->id().c_str();
    const int d = s->dispatchTime;
    dprintfx(D_NEGOTIATE, "step %s reconstructed dispatch time is %d\n", id, d);
    const int h = static_cast<int>(s->stepVars().wallClockLimit.hard());
    dprintfx(D_NEGOTIATE, "Step %s hard limit is %d\n", id, h);
    if (h != -1) {
        s->hard_end = s->expected_end = end_time(d, h);
        dprintfx(D_NEGOTIATE, "step %s reconstructed end time is %d\n", id, s->hard_end);
    }
    const int soft = static_cast<int>(s->stepVars().wallClockLimit.soft());
    dprintfx(D_NEGOTIATE, "Step %s soft limit is %d\n", id, soft);
    if (soft != -1) {
        s->soft_end = end_time(d, soft);
        dprintfx(D_NEGOTIATE, "step %s reconstructed soft limit is %d\n", id, s->soft_end);
        if (s->soft_end <= Clock::now()) s->soft_limit_passed = 1;
    }
    cmModel::current().manage_wallclockqueue(s);
}

}  // namespace

void cmStep::increment_count() {
    const char* fn = "void cmStep::increment_count()";
    dprintfx(D_ALWAYS, "BF PR: increment_count(%s)\n", id().c_str());
    run_mach_count = 0;
    UiLink* c = nullptr;
    while (WqMachine* wm = machineList().next(c)) {
        auto* m = dynamic_cast<cmMachine*>(wm);
        if (!m || !run_mach() || run_mach_count >= run_mach_capacity()) continue;
        run_mach()[run_mach_count++] = m;
    }
    first_run_machine = run_mach_count > 0 ? run_mach()[0] : nullptr;
    assigned_tasks = 0;
    dprintfx(D_ALWAYS, "BF PR: node_count = %d\n", nodeCount());
    const bool counted = counted_state(state());
    for_each_usage(this, fn, [&](Node& node, cmMachine& m, int tasks, int instances) {
        dprintfx(D_ALWAYS, "BF PR: increment_count(%s) machine=%s\n", id().c_str(), m.name().c_str());
        RunClassRec* r = run_class_of(this, m);
        assigned_tasks += node.initiatorCount(0);
        // The machine runs an unpreemptable step until the step leaves it.
        if (static_cast<int>(execFactor) == 99) m.unpreemptable_step = 1;
        // Counted once: a machine this step is counted on already (a step
        // filed again as running) is left as it is.
        if (!counted || counted_on(this, m)) return;
        if (exclusive(this)) set_counter(m.exclusive_use, 1);
        dprintfx(D_NEGOTIATE, "Increment_count:step %s initiator count is %d, on machine %s, exclusive use is %d\n",
                 id().c_str(), tasks, m.name().c_str(), m.exclusive_use.getReal());
        raise_totals(this, tasks, fn, "increment");
        const int space = raise_counter(r->count, tasks);  // every counter here writes the same space
        raise_counter(m.tasks_running, tasks);
        raise_counter(m.steps_running, 1);
        counted_uses.push_back(
            {&m, String(class_rec ? class_rec->name() : ""), tasks, 1, tasks, exclusive(this), space});
        charge_resources(node, m, instances);
        charge_cpus(node, m, instances);
        dprintfx(D_NEGOTIATE | D_RESOURCE, "CONS %s: Resources decreased on machine %s for step %s\n", fn,
                 m.name().c_str(), id().c_str());
    });
    rebuild_end_times(this);
}

void cmStep::decrement_count() {
    const char* fn = "void cmStep::decrement_count()";
    assigned_tasks = 0;
    for_each_usage(this, fn, [&](Node&, cmMachine& m, int, int) {
        if (m.resident_steps.remove(this)) {
            m.set_step_list(nullptr);
            m.resident_steps.for_each([&m](cmStep* s) { m.append_step(s->id()); });
        }
        if (static_cast<int>(execFactor) == 99) m.unpreemptable_step = 0;
    });
    // Only what was counted is lowered: a step refused, or reported after
    // a restart in a state that is not counted, gives nothing back.
    if (counted_uses.empty())
        dprintfx(D_NEGOTIATE, "%s: step %s was counted on no machine; no counter is lowered\n", fn, id().c_str());
    for (const CountedUse& u : counted_uses) {
        cmMachine& m = *u.machine;
        m.lock(fn);
        RunClassRec* r = m.find_runclass(u.run_class.c_str());
        if (r) r->count.undoRaise(u.tasks, u.space);
        m.tasks_running.undoRaise(u.tasks, u.space);
        m.steps_running.undoRaise(u.steps, u.space);
        if (u.exclusive) m.exclusive_use.undoRaise(m.exclusive_use.getReal(), u.space);
        give_back_resources(m);
        give_back_cpus(m);
        dprintfx(D_NEGOTIATE,
                 "%s: after decrement on machine %s, runclass_rec->count=%d tasks_running=%d steps_running=%d\n", fn,
                 m.name().c_str(), r ? r->count.getReal() : 0, m.tasks_running.getReal(), m.steps_running.getReal());
        dprintfx(D_NEGOTIATE, "%s: machine %s: exclusive use is %d\n", fn, m.name().c_str(), m.exclusive_use.getReal());
        dprintfx(D_NEGOTIATE | D_RESOURCE, "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n", fn,
                 id().c_str(), stateName(state()), mplId);
        m.unlock(fn);
        if (u.totals) raise_totals(this, u.totals, fn, "decrement", true, u.space);
    }
    counted_uses.clear();
    // What the step holds of the cluster's own resources comes back once, with its machines.
    give_back_floating_resources(WqResource::ALL);
    for (int i = 0; run_mach() && i < run_mach_capacity(); ++i) run_mach()[i] = nullptr;
    released_by_preempt = 0;
}

namespace {

// fn(resource, amount, floating) for each consumable resource that the
// node's tasks take on the machine with `instances` instances (of the
// `selection` of WqResource::Selection).
template <class F>
void for_each_resource_charge(Node& node, cmMachine& m, int instances, int selection, const char* fn, F body) {
    for (int i = 0; i < node.tasks().size(); ++i) {
        Task* t = node.tasks()[i];
        if (!t) continue;
        const long long per_instance = t->numTasks() > 0 ? t->numTasks() : 1;
        for (int k = 0; k < t->resourceReqs().size(); ++k) {
            WqResourceReq* r = t->resourceReqs()[k];
            if (!r || !r->scheduled() || r->amount() == 0) continue;
            // The machine's own resource of the name first, else the cluster's.
            WqResource* res = m.get_resource(r->name());
            const bool floating = !res && (res = cmModel::current().floating.get(r->name())) != nullptr;
            if (!res) {
                dprintfx(D_RESOURCE, "CONS %s: %s resource does not exist on %s\n", fn, r->name().c_str(),
                         m.name().c_str());
                continue;
            }
            if (!res->selected(selection)) continue;
            // A request past what fits a signed amount is charged as the largest one.
            const unsigned long long each = r->amount();
            const unsigned long long cap = static_cast<unsigned long long>(LLONG_MAX) / per_instance / instances;
            const long long amount = each > cap ? LLONG_MAX : static_cast<long long>(each) * per_instance * instances;
            body(res, amount, floating);
        }
    }
}

}  // namespace

void cmStep::give_back_preemptable_resources() {
    const char* fn = "void cmStep::give_back_preemptable_resources()";
    give_back_floating_resources(WqResource::PREEMPTABLE);
    for (const CountedUse& u : counted_uses) {
        u.machine->lock(fn);
        give_back_resources(*u.machine, WqResource::PREEMPTABLE);
        u.machine->unlock(fn);
    }
}

bool cmStep::take_back_preemptable_resources() {
    const char* fn = "bool cmStep::take_back_preemptable_resources()";
    // Everything it gave back must be free again, or nothing is taken.
    std::map<WqResource*, long long> wanted;
    for_each_usage(this, fn, [&](Node& node, cmMachine& m, int, int instances) {
        if (!counted_on(this, m) || instances <= 0) return;
        for_each_resource_charge(node, m, instances, WqResource::PREEMPTABLE, fn,
                                 [&](WqResource* res, long long amount, bool) {
                                     long long& w = wanted[res];
                                     w = amount > LLONG_MAX - w ? LLONG_MAX : w + amount;
                                 });
    });
    for (const auto& [res, amount] : wanted) {
        if (res->usage(id()) > 0 || res->available() >= amount) continue;
        dprintfx(D_ALWAYS, "Step %s cannot take back %lld of %s: %lld of %lld are free.\n", id().c_str(), amount,
                 res->name().c_str(), res->available(), res->total());
        return false;
    }
    for_each_usage(this, fn, [&](Node& node, cmMachine& m, int, int instances) {
        if (counted_on(this, m)) charge_resources(node, m, instances, WqResource::PREEMPTABLE);
    });
    return true;
}

void cmStep::charge_resources(Node& node, cmMachine& m, int instances) {
    charge_resources(node, m, instances, WqResource::ALL);
}

void cmStep::charge_resources(Node& node, cmMachine& m, int instances, int selection) {
    const char* fn = "void cmStep::charge_resources(Node&, cmMachine&, int)";
    if (instances <= 0) return;
    // User-space adapter windows: each task takes the request's instances
    // on the first adapter of the name or network type that still has
    // them free (the first of them when none has).
    const long long tasks = static_cast<long long>(node.initiatorCount(0)) * instances;
    for (int k = 0; k < adapterReqs().size(); ++k) {
        AdapterReq* r = adapterReqs()[k];
        if (!r || !r->isUS() || tasks <= 0) continue;
        const long long per_task = r->instances() > 0 ? r->instances() : 1;
        const long long want = per_task * tasks;
        const int windows = want > INT_MAX ? INT_MAX : static_cast<int>(want);
        WqAdapter* chosen = nullptr;
        for (int i = 0; i < m.adapters().size(); ++i) {
            WqAdapter* a = m.adapters()[i];
            if (!a || (r->name() != a->adapterName() && r->name() != a->networkType())) continue;
            if (!chosen) chosen = a;
            if (a->freeWindows() >= windows) {
                chosen = a;
                break;
            }
        }
        if (!chosen) continue;
        chosen->holdWindowsUntil(windows, id(), VirtualWindow::current().last);
        dprintfx(D_NEGOTIATE | D_RESOURCE, "CONS %s: step %s holds %d windows of adapter %s on %s; %d of %d free\n", fn,
                 id().c_str(), chosen->windowsHeldBy(id()), chosen->adapterName().c_str(), m.name().c_str(),
                 chosen->freeWindows(), chosen->windows());
    }
    for_each_resource_charge(node, m, instances, selection, fn, [&](WqResource* res, long long amount, bool floating) {
        res->consumeUntil(amount, id(), VirtualWindow::current().last);
        dprintfx(D_NEGOTIATE | D_RESOURCE, "CONS %s: step %s holds %lld of %s on %s; %lld of %lld left\n", fn,
                 id().c_str(), res->usage(id()), res->name().c_str(), floating ? "the cluster" : m.name().c_str(),
                 res->available(), res->total());
    });
}

void cmStep::give_back_resources(cmMachine& m) {
    give_back_resources(m, WqResource::ALL);
}

void cmStep::give_back_floating_resources(int selection) {
    const char* fn = "void cmStep::give_back_floating_resources(int)";
    cmModel& model = cmModel::current();
    if (model.floating.release(id(), selection) == 0) return;
    // What came back may let a waiting step start on any machine: every
    // machine weighs the steps of its classes again.
    model.machine_number_lock.p();
    const int machines = model.next_machine_number();
    model.machine_number_lock.v();
    for (int i = 0; i < machines; ++i) {
        cmMachine* m = model.machine_at(i);
        if (!m) continue;
        m->lock(fn);
        m->reset_run_classes();
        m->unlock(fn);
    }
}

void cmStep::give_back_resources(cmMachine& m, int selection) {
    const char* fn = "void cmStep::give_back_resources(cmMachine&)";
    bool gave = false;
    for (int i = 0; i < m.resources().size(); ++i) {
        WqResource* res = m.resources()[i];
        if (!res || !res->selected(selection)) continue;
        const long long amount = res->releaseStep(id());
        if (!amount) continue;
        gave = true;
        dprintfx(D_NEGOTIATE | D_RESOURCE, "CONS %s: step %s gave back %lld of %s on %s; %lld of %lld left\n", fn,
                 id().c_str(), amount, res->name().c_str(), m.name().c_str(), res->available(), res->total());
    }
    for (int i = 0; i < m.adapters().size(); ++i) {
        WqAdapter* a = m.adapters()[i];
        const int windows = a ? a->releaseWindows(id()) : 0;
        if (!windows) continue;
        gave = true;
        dprintfx(D_NEGOTIATE | D_RESOURCE, "CONS %s: step %s gave back %d windows of adapter %s on %s; %d of %d free\n",
                 fn, id().c_str(), windows, a->adapterName().c_str(), m.name().c_str(), a->freeWindows(), a->windows());
    }
    // The steps this machine passed over for want of what came back are
    // weighed again, not only once the class's defer period runs out.
    if (gave) m.reset_run_classes();
}
