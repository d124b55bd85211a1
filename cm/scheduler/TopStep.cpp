// The top step's reservation in time: when each busy machine frees enough
// for one instance of the top step's node, which of those machines to
// hold for it, what a held machine keeps free beside it at its start (the
// backfill starters and class initiators the window tests read), and the
// future places a step packed in blocks could take as running steps end.
//
// The adapters' state "once a running step is gone" is what the machine's
// adapters have free now plus the windows the running steps walked so far
// hold; consumable resources the same: available now plus what those
// steps hold. Nothing here changes an adapter or a resource.
#include <climits>
#include <set>
#include <vector>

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

namespace {

// False while there is no cm::thecm, so callers then take the non-gang branch.
bool gang() {
    return cm::thecm && cm::thecm->scheduler_kind() == Scheduler::GANG;
}

// SLICE_NOT_SHARED keeps other steps off the machine only when the scheduler is not the gang one;
// NOT_SHARED does so under either.
bool not_shared(cmStep* s) {
    const int usage = s->stepVars().nodeUsage;
    return usage == Step::NOT_SHARED || (usage == Step::SLICE_NOT_SHARED && !gang());
}

// The sum is made in long long and clamped to the int range. INT_MAX serves here as "no limit",
// and adding a count of zero or more leaves it so: INT_MAX + 4 is still INT_MAX instead of
// wrapping to a negative number.
int add_sat(int a, int b) {
    const long long s = static_cast<long long>(a) + b;
    if (s > INT_MAX) return INT_MAX;
    if (s < INT_MIN) return INT_MIN;
    return static_cast<int>(s);
}

// A negative max_starters() means the machine has no starter limit. Callers compare with INT_MAX
// before they subtract from it, so "no limit" does not turn into an ordinary number.
int starters_of(cmMachine* m) {
    return m->max_starters() >= 0 ? m->max_starters() : INT_MAX;
}

// Copies the machine pointers out of the tree first, so the caller's loop does not hold a cursor
// in serverpath while it locks machines. The result is empty when there is no cm.
std::vector<cmMachine*> server_path() {
    std::vector<cmMachine*> out;
    cm* d = cm::thecm;
    if (!d) return out;
    BT_Path::Stack p(0, 5);
    for (void* e = d->serverpath.cursor().locate_first(p); e; e = d->serverpath.cursor().locate_next(p))
        out.push_back(static_cast<cmMachine*>(e));
    return out;
}

// `body` under the running step's read lock, traced as the lock lines go.
template <class F>
void read_locked(cmStep* s, const char* fn, F body) {
    // The lock value is printed before and after the lock is taken and again before its release. A
    // return inside the lambda passed as `body` leaves only the lambda, so the unlock below is
    // still reached.
    dprintfx(D_LOCKING, "%s: Attempting to lock Step %s for read, value = %d\n", fn, s->id().c_str(), s->lockValue());
    Step::readLock(s, fn, __LINE__);
    dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", fn, s->lockValue());
    body();
    dprintfx(D_LOCKING, "%s: Releasing lock on Step %s , value = %d\n", fn, s->id().c_str(), s->lockValue());
    Step::unlock(s, fn, __LINE__);
}

// The running step's tasks on the machine: each node's instances there
// times its tasks per instance.
int tasks_on(cmStep* s, cmMachine* m) {
    // A node with no usage record on this machine adds nothing. A step with one node of 2
    // instances of 4 tasks and another of 1 instance of 1 task here counts 2*4 + 1*1 = 9.
    int n = 0;
    for (int i = 0; i < s->nodeCount(); ++i) {
        Node* node = s->nodes()[i];
        if (NodeMachineUsage* u = node->usageOf(m)) n = add_sat(n, u->instances() * node->initiatorCount(0));
    }
    return n;
}

// The machine's running steps by expected end, equal ends in the order
// of the machine's running-step tree.
Step_Task* ending_steps(cmMachine* m, cmStep* step, const char* fn) {
    // The caller owns the list and frees it with delete_list(). It is null when nothing runs on
    // the machine. Task count, end time and class match are copied under each step's read lock, so
    // walking the list later needs no lock for them.
    Step_Task* head = nullptr;
    m->running_steps.for_each([&](cmStep* r) {
        auto* e = new Step_Task;
        read_locked(r, fn, [&] {
            e->step = r;
            e->task_count = tasks_on(r, m);
            e->endtime = r->expected_end;
            // The null test keeps two steps that both lack a class from counting as the same
            // class.
            e->same_class = r->class_rec && r->class_rec == step->class_rec ? 1 : 0;
        });
        // Takes the address of the head because an entry that ends before all others becomes the
        // new head.
        e->order_insert(&head);
    });
    return head;
}

// What one instance of the node asks of each consumable resource the
// cluster schedules by.
std::vector<std::pair<String, long long>> asked(Node* node) {
    // Each resource name appears once, with the amounts of all the node's tasks summed: 2 tasks
    // asking 100 and 1 task asking 50 of the same resource give one entry of 250. instances()
    // divides by that total, so separate entries would overstate what fits.
    std::vector<std::pair<String, long long>> out;
    for (int i = 0; i < node->tasks().size(); ++i) {
        Task* t = node->tasks()[i];
        if (!t) continue;
        // A task that reports no count is charged as one, so its request still weighs in.
        const long long tasks = t->numTasks() > 0 ? t->numTasks() : 1;
        for (int k = 0; k < t->resourceReqs().size(); ++k) {
            WqResourceReq* r = t->resourceReqs()[k];
            if (!r || !r->scheduled()) continue;
            const unsigned long long each = r->amount();
            // The amount is unsigned and may not fit a long long. Capping it at LLONG_MAX / 1024
            // also leaves room for the multiplication by up to 1024 tasks below.
            const long long a = each > static_cast<unsigned long long>(LLONG_MAX / 1024) ? LLONG_MAX / 1024
                                                                                         : static_cast<long long>(each);
            bool merged = false;
            for (auto& [name, per] : out)
                if (name == r->name()) per += a * tasks, merged = true;
            if (!merged) out.emplace_back(r->name(), a * tasks);
        }
    }
    return out;
}

// Instances of the node the consumable resources allow once the steps of
// `gone` have given theirs back (INT_MAX: no resource limits it), the
// cluster's floating ones and the machine's apart.
struct Instances {
    // Both start at INT_MAX, so a side that no resource limits never wins the comparison in
    // smaller().
    int floating = INT_MAX;
    int machine = INT_MAX;
    int smaller() const { return floating < machine ? floating : machine; }
};

// Each resource gives its own instance count and the lowest one on each side is kept. With 500
// available, 300 held by the steps in `gone` and 250 asked per instance, (500 + 300) / 250 allows
// 3 instances.
Instances instances(Node* node, cmMachine* m, const std::vector<cmStep*>& gone) {
    Instances out;
    for (const auto& [name, per] : asked(node)) {
        // An amount of zero limits nothing and would divide by zero below.
        if (per <= 0) continue;
        // The machine's own resource comes first; the floating one of the same name is looked up
        // only when the machine has none. A name found in neither place is passed over and sets no
        // limit.
        WqResource* r = m->get_resource(name);
        const bool floating = r == nullptr;
        if (!r) r = cmModel::current().floating.get(name);
        if (!r) continue;
        long long free = r->available();
        for (cmStep* s : gone) free += r->usage(s->id());
        const long long n = free / per;
        int& into = floating ? out.floating : out.machine;
        // The comparison is made in long long, so a quotient above INT_MAX is never narrowed; it
        // leaves the limit as it was.
        if (n < into) into = static_cast<int>(n);
    }
    return out;
}

// How many instances the machine's adapters serve of the step's adapter
// requirements once the steps of `gone` have released their windows: 0
// when one requirement cannot be served, INT_MAX when none needs windows.
int adapter_capacity(cmStep* step, cmMachine* m, const std::vector<cmStep*>& gone) {
    // Adapters are tried in order, and each requirement is settled by the first one that matches
    // it and has enough windows. The smallest count among the requirements is the answer. A step
    // with no requirements skips the loop and gets INT_MAX.
    ContextVector<AdapterReq>& reqs = step->adapterReqs();
    const int needed = reqs.size();
    std::vector<bool> served_req(static_cast<size_t>(needed), false);
    int served = 0;
    int smallest = INT_MAX;
    ContextVector<WqAdapter>& adapters = m->adapters();
    for (int i = 0; i < adapters.size() && served < needed; ++i) {
        WqAdapter* a = adapters[i];
        if (!a) continue;
        int free = a->freeWindows();
        for (cmStep* s : gone) free = add_sat(free, a->windowsHeldBy(s->id()));
        for (int k = 0; k < needed; ++k) {
            if (served_req[static_cast<size_t>(k)]) continue;
            AdapterReq* r = reqs[k];
            // A requirement may name either one adapter or a network type, so a match on either is
            // enough.
            if (r->name() != a->adapterName() && r->name() != a->networkType()) continue;
            int n = INT_MAX;
            if (r->isUS()) {
                const int inst = r->instances() > 0 ? r->instances() : 1;
                // Whole instances only: 7 free windows at 2 per instance serve 3. When not even
                // one fits, the requirement stays open for a later adapter instead of failing at
                // once.
                n = free / inst;
                if (n <= 0) continue;
            }
            served_req[static_cast<size_t>(k)] = true;
            ++served;
            if (n < smallest) smallest = n;
        }
    }
    // One unserved requirement makes the whole machine useless to the step, whatever the others
    // found.
    return served < needed ? 0 : smallest;
}

}  // namespace

// Lets the machine's running steps end one after another until every shortage is gone, and returns
// a slot timed at the end that closed the last one. Returns null when the machine is unsuitable or
// stays short even after all have ended. The caller owns the slot.
Slot* Scheduler::update_busy_list(Backfill* map, cmStep* step, Node* node, cmMachine* machine) {
    const char* fn = "Slot* Scheduler::update_busy_list(Backfill*, cmStep*, Node*, cmMachine*)";
    (void)map;
    if (check_machine(step, machine) != 0) return nullptr;
    auto* slot = new Slot;
    slot->machine_index = machine->index;
    slot->machine = machine;
    ClassRec* cls = step->class_rec;
    RunClassRec* run = cls ? machine->find_runclass(cls->name()) : nullptr;
    if (!run) {
        delete slot;
        return nullptr;
    }
    int n = node->initiatorCount(0);
    // A step packed in blocks may have several instances on this machine, so the initiators needed
    // are those of all of them, and of one when none is recorded yet.
    if (step->stepVars().blocking != 0) {
        NodeMachineUsage* u = node->usageOf(machine);
        n *= u && u->instances() > 0 ? u->instances() : 1;
    }
    if (not_shared(step)) {
        // A step that shares with nobody needs the machine empty, so the latest expected end
        // counts and the shortages below need not be worked out. With nothing running there is no
        // end to wait for and no slot is made.
        if (n <= run->max && machine->running_steps.count() > 0) {
            int latest = 0;
            machine->running_steps.for_each([&](cmStep* r) {
                read_locked(r, fn, [&] {
                    if (r->expected_end > latest) latest = r->expected_end;
                });
            });
            slot->time = latest;
            dprintfx(D_NEGOTIATE, "New slot: all steps end at %d\n", latest);
            return slot;
        }
        delete slot;
        return nullptr;
    }
    // The shortage is what would run with this node added, less the limit: 4 needed with 6 running
    // and a limit of 8 leaves 2 to be freed. Zero or less means the class already has room.
    int class_needed = n + run->count.getReal() - run->max;
    if (class_needed > 0)
        dprintfx(D_NEGOTIATE, "update_busy_list:Need  %d %s initiator(s) \n", class_needed, cls->name());
    else
        class_needed = 0;
    // The same sum against the machine's starters; a machine without a limit is never short of
    // them.
    int starters_needed =
        starters_of(machine) == INT_MAX ? 0 : n + machine->tasks_running.getReal() - machine->max_starters();
    if (starters_needed > 0)
        dprintfx(D_NEGOTIATE, "update_busy_list:Need initiator %d\n", starters_needed);
    else
        starters_needed = 0;
    // Even when the counts would fit, exclusive use must end first. A need of 1 makes the walk
    // below take in at least one ending step, and leaves the machine without a slot when none is
    // running.
    if (machine->exclusive_use.getReal() != 0) {
        starters_needed = 1;
        dprintfx(D_NEGOTIATE, "update_busy_list:Need 1 initiator because it is being used exclusively\n");
    }
    const bool wants_adapters = step->adapterReqs().size() > 0;
    std::vector<cmStep*> gone;
    // `gone` is still empty here, so this and the resource test below ask what the machine can
    // serve at present. What is already met is not tested again in the walk.
    bool adapters_met = !wants_adapters || adapter_capacity(step, machine, gone) > 0;
    dprintfx(D_FULLDEBUG | D_RESOURCE,
             "CONS %s: called initResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", fn,
             machine->name().c_str(), step->id().c_str(), step->stateName(), step->mplId);
    dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n",
             fn, step->id().c_str(), step->stateName(), step->mplId);
    const Instances now = instances(node, machine, gone);
    dprintfx(D_NEGOTIATE, "update_busy_list: Resources avail NOW: floating = %d, machine (%s) = %d, combined = %d\n",
             now.floating, machine->name().c_str(), now.machine, now.smaller());
    bool resources_met = now.smaller() >= 1;

    Step_Task* list = ending_steps(machine, step, fn);
    for (Step_Task* e = list; e; e = e->next) {
        dprintfx(D_NEGOTIATE,
                 "update_busy_list: running step %s initiatorsOnMachine %s is %d, same class %d, "
                 "float_resource_slots = %d, machine_resource_slots = %d.\n",
                 e->step->id().c_str(), machine->name().c_str(), e->task_count, e->same_class, now.floating,
                 now.machine);
        dprintfx(D_NEGOTIATE, "step_task endtime is %d, number task is %d.\n", e->endtime, e->task_count);
    }
    // The list is in order of expected end, so stopping at the first point where nothing is short
    // gives the earliest time. If 3 starters are needed and steps end at 100 with 2 tasks and at
    // 200 with 4, the need goes 3, 1, -3 and the slot's time is 200.
    for (Step_Task* e = list; e && (starters_needed > 0 || class_needed > 0 || !adapters_met || !resources_met);
         e = e->next) {
        dprintfx(D_NEGOTIATE,
                 "update_busy_list:step task earliest time is %d, starters needed %d, class init(s) needed %d, adapter "
                 "reqt met %d, resources_met %d\n",
                 e->endtime, starters_needed, class_needed, adapters_met ? 1 : 0, resources_met ? 1 : 0);
        slot->time = e->endtime;
        // Must come before the resource and adapter tests: both recompute from the whole of
        // `gone`, so this step's share would otherwise be left out.
        gone.push_back(e->step);
        if (e->same_class && class_needed > 0) class_needed -= e->task_count;
        if (starters_needed > 0) starters_needed -= e->task_count;
        if (!resources_met) {
            const bool resolved = instances(node, machine, gone).smaller() >= 1;
            // The traced value is 0 when the resources suffice and -1 when they do not.
            dprintfx(D_RESOURCE, "allResolved is %d.\n", resolved ? 0 : -1);
            resources_met = resolved;
        }
        if (!adapters_met) read_locked(e->step, fn, [&] { adapters_met = adapter_capacity(step, machine, gone) > 0; });
    }
    // The last step often frees more than was needed. Without this reset a surplus, such as -3,
    // would fail the tests for zero below.
    if (class_needed < 0) class_needed = 0;
    if (starters_needed < 0) starters_needed = 0;
    dprintfx(D_NEGOTIATE, "update_busy_list:init %d, class init %d, adapter_met %d, resources_met %d\n",
             starters_needed, class_needed, adapters_met ? 1 : 0, resources_met ? 1 : 0);
    // Null when nothing runs on the machine. The slot keeps a copy of the end time, so the entries
    // can go before it is returned.
    if (list) list->delete_list();
    if (starters_needed == 0 && class_needed == 0 && adapters_met && resources_met) {
        dprintfx(D_NEGOTIATE, "update_busy_list:New slot time is %d\n", slot->time);
        return slot;
    }
    dprintfx(D_NEGOTIATE, "update_busy_list:Machine %s not reserved, no slot is returned\n", machine->name().c_str());
    delete slot;
    return nullptr;
}

// Takes slots in list order until the masters and workers are placed, marking each machine in the
// map. Returns 0 when all are placed and -1 when the slots run out; the marks, delay time and
// top_dog_tasks set up to then remain after a -1.
int Scheduler::reserving_nodes(Backfill* map, int nodeIndex, Slot* slots, int masters, int workers) {
    int needed = masters + workers;
    dprintfx(D_NEGOTIATE, "Reserving nodes: additional nodes needed %d, master %d, workers %d\n", needed, masters,
             workers);
    if (!slots) return -1;
    cmStep* step = map->step;
    const int blocking = step ? step->stepVars().blocking : 0;
    for (Slot* s = slots; s && needed > 0; s = s->next) {
        dprintfx(D_NEGOTIATE, "slot machine index is %d, slot time is %d\n", s->machine_index, s->time);
        // A machine with master_node_exclusive() can fill only a master place, and any other only
        // a worker place. A slot of the kind no longer needed is passed over, not counted.
        const bool master_only = s->machine && s->machine->master_node_exclusive();
        if (master_only) {
            if (masters <= 0) {
                dprintfx(D_NEGOTIATE, "Master is 0 and workers needed = %d \n", workers);
                continue;
            }
            --masters;
        } else {
            if (workers <= 0) {
                dprintfx(D_NEGOTIATE, "Master is %d and workers needed = 0 \n", masters);
                continue;
            }
            --workers;
        }
        map->set(nodeIndex, s->machine_index);
        // Overwritten by each slot taken, so the last one decides. With slots in order of time
        // that is the moment the whole step can start: slots at 100, 150 and 300 give 300.
        map->delay_time = s->time;
        // Tallies the tasks this reservation will put on the machine: 1 when blocking is 1,
        // otherwise a full blocking factor. get_future_machine_slots() subtracts the tally from
        // what it sees as free.
        if (blocking != 0 && s->machine)
            s->machine->top_dog_tasks += blocking == 1 ? 1 : step->stepVars().blockingFactor;
        --needed;
    }
    if (needed > 0) return -1;
    dprintfx(D_NEGOTIATE, "Delay time is %d.\n", map->delay_time);
    return 0;
}

// Starts from what is free now and adds the tasks of each running step that will have ended by
// map->delay_time, the value reserving_nodes() sets. With 8 starters, 6 tasks running and 4 of
// them ending in time, backfill_starters becomes 2 + 4 = 6. The results are left on the machine,
// and the return value is always 0.
int Scheduler::resource_at_delay_time(Backfill* map, cmMachine* machine, Node* node) {
    const char* fn = "int Scheduler::resource_at_delay_time(Backfill*, cmMachine*, Node*)";
    const char* name = machine->name().c_str();
    dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in Scheduler::resource_at_delay_time\n",
             name);
    // Held until both results are complete, so that another holder of this lock does not see a
    // half-made sum.
    machine->machine_lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::resource_at_delay_time\n",
             name);
    RunClassRec* run = map->class_rec ? machine->find_runclass(map->class_rec->name()) : nullptr;
    // The running counts are read through VirtualWindow rather than as real counts. A machine that
    // lacks the class starts from 0 initiators.
    machine->backfill_class_inits = run ? run->max - VirtualWindow::value(run->count) : 0;
    machine->backfill_starters = starters_of(machine) == INT_MAX
                                     ? INT_MAX
                                     : machine->max_starters() - VirtualWindow::value(machine->tasks_running);
    machine->running_steps.for_each([&](cmStep* r) {
        read_locked(r, fn, [&] {
            // A step ending exactly at the delay time counts as ended. The return leaves only the
            // lambda, so the read lock is still released.
            if (r->expected_end > map->delay_time) return;
            const int tasks = tasks_on(r, machine);
            // Saturating, so a machine without a starter limit stays at INT_MAX.
            machine->backfill_starters = add_sat(machine->backfill_starters, tasks);
            if (r->class_rec && r->class_rec == map->class_rec)
                machine->backfill_class_inits = add_sat(machine->backfill_class_inits, tasks);
            dprintfx(D_NEGOTIATE, "running step %s initiatorsOnMachine %s is %d\n", r->id().c_str(), name, tasks);
        });
    });
    (void)node;
    dprintfx(D_NEGOTIATE, "Machine %s resource at delay start time: \n", name);
    dprintfx(D_NEGOTIATE, "# backfill class_init(s): %d\n", machine->backfill_class_inits);
    dprintfx(D_NEGOTIATE, "# backfill starter(s): %d\n", machine->backfill_starters);
    machine->machine_lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in Scheduler::resource_at_delay_time\n",
             name);
    return 0;
}

// For each machine, replays the ends of its running steps in order, adds what each one frees to
// running totals and cuts blocks from them. Each block becomes a slot timed at that end. One
// machine can therefore appear in the list several times, at the same or at different times.
void Scheduler::get_future_machine_slots(Accumulator* acc, cmStep* step, Node* node, int block, Backfill* map) {
    const char* fn = "void Scheduler::get_future_machine_slots(Accumulator*, cmStep*, Node*, int)";
    // A block of 0 would take nothing from the totals, and the loop that cuts blocks would never
    // end.
    if (block < 1) block = 1;
    // The slots go into the first list and the first counter, so both must already exist.
    if (acc->slot_list.empty() || acc->num_slots.empty()) return;
    const bool wants_adapters = step->adapterReqs().size() > 0;
    ClassRec* cls = step->class_rec;
    for (cmMachine* m : server_path()) {
        const char* name = m->name().c_str();
        dprintfx(D_LOCKING,
                 " LOCK: Requested lock for cm_machine for machine %s in Scheduler::get_future_machine_slots\n", name);
        m->machine_lock().p();
        dprintfx(D_LOCKING,
                 " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::get_future_machine_slots\n", name);
        // Without a map every machine is a candidate. Under the gang scheduler one with
        // recovery_initiators of 1 or more is left out. A machine passed over still goes through
        // the unlock at the end of the loop.
        const bool considered = (!map || map->test(0, m->index)) && (!gang() || m->recovery_initiators < 1);
        Step_Task* list = considered ? ending_steps(m, step, fn) : nullptr;
        if (list) {
            dprintfx(D_FULLDEBUG, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n", fn,
                     step->id().c_str(), step->stateName(), step->mplId);
            dprintfx(D_FULLDEBUG | D_RESOURCE,
                     "CONS %s: called initResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", fn, name,
                     step->id().c_str(), step->stateName(), step->mplId);
            const Instances now = instances(node, m, {});
            dprintfx(D_NEGOTIATE,
                     "get_future_machine_slots: Resources avail NOW: floating = %d, machine (%s) = %d, combined = %d\n",
                     now.floating, name, now.machine, now.smaller());
            // Each entry's slots: how many more instances its end lets the
            // resources hold.
            for (Step_Task* e = list; e; e = e->next) {
                // INT_MAX means no resource limits the node, so there is no gain to measure and
                // the walk below does not add these values.
                if (now.smaller() == INT_MAX) {
                    e->slots = 0;
                } else {
                    // Only this one step is taken as ended, so the difference is its own gain.
                    // With 100 available, 60 per instance and 50 held by the step, the count goes
                    // from 100 / 60 = 1 to 150 / 60 = 2, a gain of 1. A side without a limit gains
                    // INT_MAX, which leaves the decision to the other.
                    const Instances then = instances(node, m, {e->step});
                    const int f = now.floating == INT_MAX ? INT_MAX : then.floating - now.floating;
                    const int mm = now.machine == INT_MAX ? INT_MAX : then.machine - now.machine;
                    e->slots = f < mm ? f : mm;
                }
                dprintfx(D_NEGOTIATE,
                         "get_future_machine_slots: running step %s initiatorsOnMachine %s is %d, same class %d , "
                         "float_resource_slots = %d, machine_resource_slots = %d, allResolved = %d.\n",
                         e->step->id().c_str(), name, e->task_count, e->same_class, now.floating, now.machine, 0);
            }
            const int td = m->top_dog_tasks;
            RunClassRec* run = cls ? m->find_runclass(cls->name()) : nullptr;
            // May start below zero when the reserved tasks exceed what is free; the ending steps
            // then have to make up the difference before a block fits.
            int free_class = run ? run->max - run->count.getReal() - td : 0;
            int free_inits = starters_of(m) == INT_MAX ? INT_MAX : m->max_starters() - m->tasks_running.getReal() - td;
            int free_adapter = INT_MAX;
            int capacity = INT_MAX;
            if (wants_adapters) {
                capacity = check_adapter_usage(step, m, node, 0, 2);
                // The reserved tasks come off only a real count; INT_MAX stays as it is, so that
                // it goes on meaning "no limit".
                free_adapter = capacity == INT_MAX ? INT_MAX : capacity - td;
            }
            int resource_slots = now.smaller();
            dprintfx(D_NEGOTIATE,
                     "get_future_machine_slots: Machine %s, free_class_inits = %d, free_inits = %d, "
                     "free_adapter_tasks = %d, float_resource_slots = %d, mach_resource_slots= %d,  "
                     "top_dog_inits_at_delay_time = %d\n",
                     name, free_class, free_inits, free_adapter, now.floating, now.machine, td);
            std::vector<cmStep*> gone;
            for (Step_Task* e = list; e; e = e->next) {
                // `gone` and the totals carry over from one end to the next, so what is too small
                // for a block now can complete one later. The places free at present are in the
                // totals too and are first used at the earliest end.
                gone.push_back(e->step);
                free_inits = add_sat(free_inits, e->task_count);
                if (e->same_class) free_class = add_sat(free_class, e->task_count);
                bool adapters_ok = true;
                if (wants_adapters) {
                    int after = 0;
                    read_locked(e->step, fn, [&] { after = adapter_capacity(step, m, gone); });
                    // Some requirement still cannot be served at this end, so no block is cut. The
                    // initiators freed are kept in the totals for the next entry.
                    if (after <= 0) {
                        adapters_ok = false;
                    } else {
                        // Only the rise over the previous capacity is added, because the earlier
                        // part is already counted and may have been used by blocks: going from 2
                        // to 5 adds 3.
                        if (after != INT_MAX && capacity != INT_MAX && after > capacity)
                            free_adapter = add_sat(free_adapter, after - capacity);
                        else if (after == INT_MAX)
                            free_adapter = INT_MAX;
                        // The next entry is measured against this value, so each end adds only its
                        // own gain.
                        capacity = after;
                    }
                }
                if (resource_slots != INT_MAX) resource_slots = add_sat(resource_slots, e->slots);
                dprintfx(D_NEGOTIATE,
                         "get_future_machine_slots: Step_task %s, free_class_inits = %d, free_inits = %d, "
                         "free_adapter_tasks = %d, float_resource_slots = %d, mach_resource_slots= %d, "
                         "allResolved = %d,\n",
                         e->step->id().c_str(), free_class, free_inits, free_adapter, now.floating, now.machine, 0);
                if (!adapters_ok) continue;
                // Every total must hold a full block. With a block of 2, 7 class initiators and 5
                // starters, and the rest ample, two slots are cut; 3 and 1 remain, and the 1 stops
                // the loop.
                while (free_class >= block && free_inits >= block && (!wants_adapters || free_adapter >= block) &&
                       resource_slots >= block) {
                    free_class -= block;
                    // Totals of INT_MAX are not reduced, since subtracting would turn "no limit"
                    // into a finite number.
                    if (free_inits != INT_MAX) free_inits -= block;
                    if (wants_adapters && free_adapter != INT_MAX) free_adapter -= block;
                    if (resource_slots != INT_MAX) resource_slots -= block;
                    auto* s = new Slot;
                    s->machine_index = m->index;
                    s->machine = m;
                    s->time = e->endtime;
                    // The accumulator's list gets the slot and keeps those of all machines
                    // together in order, so its head may change. The counter has to rise with each
                    // insertion to match the list.
                    s->order_insert(&acc->slot_list[0]);
                    ++acc->num_slots[0];
                    dprintfx(D_NEGOTIATE,
                             "get_future_machine_slots: added new slot: Machine [%d] %s, running step is %s, endtime = "
                             "%d, total slots = %d\n",
                             m->index, name, e->step->id().c_str(), e->endtime, acc->num_slots[0]);
                }
            }
            // Freed once per machine, before its lock is released. The slots hold copied times and
            // the machine pointer, nothing from these entries.
            list->delete_list();
        }
        m->machine_lock().v();
        dprintfx(D_LOCKING,
                 " LOCK: Released lock for cm_machine for machine %s in Scheduler::get_future_machine_slots\n", name);
    }
    dprintfx(D_NEGOTIATE, "get_future_machine_slots: Step %s - found %d future slots (in blocks of %d tasks)\n",
             step->id().c_str(), acc->num_slots[0], block);
}
