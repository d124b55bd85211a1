// The top dog: the interference of a step with the top dog's start, the
// top dog's expected start time and the resources held for it in virtual
// space 1, and the START_CLASS limits (the class's, the cluster's
// "allclasses" rule and the top dog's on its machines).
//
// The expected start: the running and starting steps are grouped by their
// expected end; index i stands for the moment the steps of groups 0..i
// have ended, and space 1 is set to what is free then. A halving search
// finds the lowest index at which the step fits; reservation setup times
// that a step started then would reach split the groups into sub-intervals
// searched one after another.
#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <vector>

#include "ClassRec.h"
#include "Reservations.h"
#include "UserRec.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "config/WqConfigRecords.h"
#include "scheduler/Hard.h"
#include "scheduler/Placement.h"
#include "util/Debug.h"
#include "util/Node.h"
#include "util/Reservation.h"
#include "util/StepVars.h"

namespace {

int starters_of(cmMachine* m) {
    return m->max_starters() >= 0 ? m->max_starters() : m->cpus();
}

std::vector<cmMachine*> server_path() {
    std::vector<cmMachine*> out;
    cm* d = cm::thecm;
    if (!d) return out;
    BT_Path::Stack p(0, 5);
    for (void* e = d->serverpath.cursor().locate_first(p); e; e = d->serverpath.cursor().locate_next(p))
        out.push_back(static_cast<cmMachine*>(e));
    return out;
}

bool not_shared(cmStep* s) {
    const int usage = s->stepVars().nodeUsage;
    return usage == Step::NOT_SHARED || usage == Step::SLICE_NOT_SHARED;
}

// The running and starting steps by expected end, equal ends in one group.
struct Group {
    int end;
    std::vector<cmStep*> steps;
};

std::vector<Group> ending_groups() {
    std::set<cmStep*> seen;
    std::map<int, std::vector<cmStep*>> by_end;
    for (cmMachine* m : server_path()) {
        auto take = [&](cmStep* s) {
            if (!seen.insert(s).second) return;
            // A step without an expected end frees nothing the plan can count on.
            if (s->expected_end <= 0 || s->counted_uses.empty()) return;
            by_end[s->expected_end].push_back(s);
        };
        m->running_steps.for_each(take);
        m->pending_steps.for_each(take);
    }
    std::vector<Group> out;
    for (auto& [end, steps] : by_end) out.push_back({end, steps});
    return out;
}

// Space 1, counter by counter: the value of space 0 plus what `apply`
// changes; the class availability counters follow from the machines.
class SpaceOne {
public:
    explicit SpaceOne(cmStep* step) : step_(step), machines_(server_path()) {}

    // Space 1 as it is once groups 0..index have ended (none for -1).
    void set_index(const std::vector<Group>& groups, int index) {
        reset();
        for (int g = 0; g <= index && g < static_cast<int>(groups.size()); ++g)
            for (cmStep* s : groups[static_cast<size_t>(g)].steps) release(s);
        derive_classes();
        ResourceAmountTime::setSystemTime(
            1, index >= 0 ? groups[static_cast<size_t>(index)].end : ResourceAmountTime::systemTime(0));
    }

    // The step's own placement taken out of space 1.
    void hold(cmStep* step, Accumulator* acc) {
        const bool exclusive = not_shared(step);
        const int nodes = std::min(step->nodeCount(), acc->max_nodes());
        for (int i = 0; i < nodes; ++i) {
            const int n = step->nodes()[i]->initiatorCount(0);
            for (Machine_Allocation* a : acc->run_list[static_cast<size_t>(i)]) {
                cmMachine* m = a->machine;
                const int tasks = n * a->num_tasks;
                m->tasks_running.addChange(1, tasks);
                m->steps_running.addChange(1, 1);
                if (exclusive) m->exclusive_use.addChange(1, 1);
                if (RunClassRec* r = step->class_rec ? m->find_runclass(step->class_rec->name()) : nullptr)
                    r->count.addChange(1, tasks);
                totals(step, tasks);
            }
        }
        steps(step, 1);
        derive_classes();
    }

private:
    template <class F>
    void each_machine_counter(F fn) {
        for (cmMachine* m : machines_) {
            fn(m->tasks_running);
            fn(m->steps_running);
            fn(m->exclusive_use);
            fn(m->steps_scheduled);
            m->for_each_runclass([&](RunClassRec* r) { fn(r->count); });
        }
    }
    void reset() {
        auto zero = [](ResourceAmount<int>& a) { a.setChange(1, 0); };
        each_machine_counter(zero);
        cm* d = cm::thecm;
        if (d) {
            TracedLock::write(d->classpath.lock(), "Hard::compute_top_dog_start_time", "classpath");
            d->classpath.do_scan(
                [](ClassRec* c, void*, void*) {
                    for (ResourceAmount<int>* a :
                         {&c->steps_running, &c->cur_total_tasks, &c->num_node_avail, &c->num_init_avail})
                        a->setChange(1, 0);
                },
                nullptr, nullptr);
            TracedLock::release(d->classpath.lock(), "Hard::compute_top_dog_start_time", "classpath");
        }
        for (cmStep* s : touched_) {
            if (s->user_rec) zero(s->user_rec->steps_running), zero(s->user_rec->cur_total_tasks);
            if (s->group_rec) zero(s->group_rec->steps_running), zero(s->group_rec->cur_total_tasks);
        }
        if (step_->user_rec) zero(step_->user_rec->steps_running), zero(step_->user_rec->cur_total_tasks);
        if (step_->group_rec) zero(step_->group_rec->steps_running), zero(step_->group_rec->cur_total_tasks);
    }
    static void steps(cmStep* s, int by) {
        for (ResourceAmount<int>* a : {s->user_rec ? &s->user_rec->steps_running : nullptr,
                                       s->group_rec ? &s->group_rec->steps_running : nullptr,
                                       s->class_rec ? &s->class_rec->steps_running : nullptr,
                                       s->schedd_machine ? &s->schedd_machine->steps_scheduled : nullptr})
            if (a) a->addChange(1, by);
    }
    static void totals(cmStep* s, int by) {
        for (ResourceAmount<int>* a : {s->user_rec ? &s->user_rec->cur_total_tasks : nullptr,
                                       s->group_rec ? &s->group_rec->cur_total_tasks : nullptr,
                                       s->class_rec ? &s->class_rec->cur_total_tasks : nullptr})
            if (a) a->addChange(1, by);
    }
    void release(cmStep* s) {
        touched_.insert(s);
        for (const cmStep::CountedUse& u : s->counted_uses) {
            cmMachine* m = u.machine;
            m->tasks_running.addChange(1, -u.tasks);
            m->steps_running.addChange(1, -u.steps);
            if (u.exclusive && m->exclusive_use.value(1) > 0) m->exclusive_use.addChange(1, -1);
            if (RunClassRec* r = m->find_runclass(u.run_class.c_str())) r->count.addChange(1, -u.tasks);
            totals(s, -u.totals);
        }
        steps(s, -1);
    }
    // The classes' free machines and initiators in space 1, from the machines.
    void derive_classes() {
        std::map<ClassRec*, std::pair<int, int>> free;
        for (cmMachine* m : machines_) {
            const int machine_free = starters_of(m) - m->tasks_running.value(1);
            m->for_each_runclass([&](RunClassRec* r) {
                if (!r->class_rec) return;
                auto& f = free[r->class_rec];
                const int class_free = r->max - r->count.value(1);
                if (machine_free > 0 && class_free > 0) ++f.first;
                f.second += std::max(0, std::min(machine_free, class_free));
            });
        }
        for (auto& [c, f] : free) {
            c->num_node_avail.setChange(1, f.first - c->num_node_avail.value(0));
            c->num_init_avail.setChange(1, f.second - c->num_init_avail.value(0));
        }
    }

    cmStep* step_;
    std::vector<cmMachine*> machines_;
    std::set<cmStep*> touched_;
};

}  // namespace

int Hard::compute_top_dog_interference(cmStep* step, cmStep* topDog) {
    if (!topDog || step->willEndBy(ResourceAmountTime::systemTime(1))) {
        VirtualWindow::last_interfering = 0;
        return 0;
    }
    VirtualWindow::last_interfering = 1;
    dprintfx(D_NEGOTIATE, "BF PR: Step %s interferes with top dog.\n", step->id().c_str());
    return 1;
}

bool Hard::compute_top_dog_start_time(cmStep* step) {
    const char* fn = "bool Hard::compute_top_dog_start_time(cmStep*)";
    const char* id = step->id().c_str();
    const int saved_current = ResourceAmountTime::currentVirtualSpace;
    const int saved_last = VirtualWindow::last_interfering;
    ResourceAmountTime::numberVirtualSpaces = 2;
    ResourceAmountTime::currentVirtualSpace = 1;
    VirtualWindow::last_interfering = 1;
    const bool preempted = step->state() == Step::PREEMPTED;

    const std::vector<Group> groups = ending_groups();
    SpaceOne space(step);

    std::vector<int> setups;
    if (cm* d = cm::thecm) {
        for (Reservation* r : d->reservations.all()) {
            dprintfx(D_RESERVATION, "RES: %s: Adding reservation %s start time %d.\n", fn, r->reservation_id.c_str(),
                     r->setup_time);
            setups.push_back(r->setup_time);
            r->rel_ref(nullptr);
        }
    }
    dprintfx(D_RESERVATION, "RES: %s: %d reservations in the system.\n", fn, static_cast<int>(setups.size()));
    std::sort(setups.begin(), setups.end());

    const int wall = static_cast<int>(step->stepVars().wallClockLimit.hard());
    const int n = static_cast<int>(groups.size());
    auto fits_at = [&](int index) -> std::unique_ptr<Accumulator> {
        space.set_index(groups, index);
        return schedule_step(step, 0);
    };

    int found = -1;
    std::unique_ptr<Accumulator> placement;
    size_t next_setup = 0;
    int index = 0;
    while (index < n && found < 0) {
        const int t = groups[static_cast<size_t>(index)].end;
        dprintfx(D_RESERVATION, "RES: %s: Time at beginning of sub-interval: %d.\n", fn, t);
        while (next_setup < setups.size() && static_cast<long long>(setups[next_setup]) - wall <= t) ++next_setup;
        int last = n - 1;
        if (next_setup >= setups.size()) {
            dprintfx(D_RESERVATION, "RES: %s: This is the last sub-interval.\n", fn);
        } else {
            const int r = setups[next_setup];
            for (int g = index; g < n; ++g)
                if (groups[static_cast<size_t>(g)].end >= r) {
                    last = std::max(index, g - 1);
                    break;
                }
            dprintfx(D_RESERVATION, "RES: %s: Time at end of sub-interval: %d.\n", fn, r);
        }
        // The lowest index of [index, last] at which the step fits.
        int lo = index, hi = last + 1;
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (fits_at(mid))
                hi = mid;
            else
                lo = mid + 1;
        }
        if (lo <= last) {
            placement = fits_at(lo);
            if (placement) found = lo;
        }
        index = last + 1;
    }

    if (found >= 0) {
        space.set_index(groups, found);
        if (!preempted) {
            virtual_assign_step(step, placement.get(), false);
            space.hold(step, placement.get());
            setTopDogStartClassConstraints(step);
            virtual_unassign_step(step);
        }
    } else {
        // Space 1 shows nothing held while there is no top dog.
        space.set_index(groups, -1);
        ResourceAmountTime::setSystemTime(1, INT_MAX);
    }
    ResourceAmountTime::currentVirtualSpace = saved_current;
    VirtualWindow::last_interfering = saved_last;
    if (found >= 0) {
        dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, future = %d\n", id,
                 static_cast<int>(ResourceAmountTime::systemTime(0)),
                 static_cast<int>(ResourceAmountTime::systemTime(1)));
        return true;
    }
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", id,
             static_cast<int>(ResourceAmountTime::systemTime(0)));
    return false;
}

void Hard::setTopDogStartClassConstraints(cmStep* topDog) {
    const char* fn = "void Hard::setTopDogStartClassConstraints(cmStep*)";
    ClassRec* c = topDog->class_rec;
    if (!c || !c->start_class_rule) return;
    const StartClassRec& rule = *c->start_class_rule;
    std::set<cmMachine*> done;
    for (int i = 0; i < topDog->nodeCount(); ++i) {
        UiLink* link = nullptr;
        while (WqMachine* wm = topDog->nodes()[i]->machines().next(link)) {
            auto* m = dynamic_cast<cmMachine*>(wm);
            if (!m || !done.insert(m).second) continue;
            dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
            m->machine_lock().p();
            dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
            for (int k = 0; k < rule.size(); ++k) {
                const String& name = rule.startclass_constraint_name[static_cast<size_t>(k)];
                const int limit = rule.startclass_constraint_value[static_cast<size_t>(k)];
                if (name == "allclasses")
                    m->top_dog_start_class_limit = limit - 1;
                else if (RunClassRec* r = m->find_runclass(name.c_str()))
                    r->top_dog_start_limit = limit - 1;
            }
            m->machine_lock().v();
            dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
        }
    }
}

int Hard::checkStartClass(cmStep* step, bool withRequirements) {
    for (int i = 0; i < step->nodeCount(); ++i) {
        UiLink* link = nullptr;
        while (WqMachine* wm = step->nodes()[i]->machines().next(link)) {
            auto* m = dynamic_cast<cmMachine*>(wm);
            if (!m) continue;
            const int rc = checkStartClass(step, m, withRequirements);
            if (rc < 0) return rc;
        }
    }
    return 0;
}

int Hard::checkStartClass(cmStep* step, cmMachine* machine, bool withRequirements) {
    const VirtualWindow w = VirtualWindow::current();
    auto virt = [&w](const ResourceAmount<int>& a) { return a.getVirtual(w.cur, w.last); };
    auto req = [withRequirements](const ResourceAmount<int>& a) { return withRequirements ? a.getRequirement() : 0; };
    const char* id = step->id().c_str();
    const char* mname = machine->name().c_str();
    ClassRec* cls = step->class_rec;
    const char* cname = cls ? cls->name() : "";
    if (cls && cls->start_class_rule) {
        const StartClassRec& rule = *cls->start_class_rule;
        for (int k = 0; k < rule.size(); ++k) {
            const String& name = rule.startclass_constraint_name[static_cast<size_t>(k)];
            const int limit = rule.startclass_constraint_value[static_cast<size_t>(k)];
            if (name == "allclasses") {
                const int count = virt(machine->tasks_running);
                const int r = req(machine->tasks_running);
                if (count + r >= limit) {
                    dprintfx(D_NEGOTIATE,
                             "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for "
                             "\"allclasses\". Total tasks running = %d, req = %d.\n",
                             id, mname, cname, limit, count, r);
                    return -1;
                }
            } else if (RunClassRec* run = machine->find_runclass(name.c_str())) {
                const int count = virt(run->count);
                const int r = req(run->count);
                if (count + r >= limit) {
                    dprintfx(D_NEGOTIATE,
                             "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for "
                             "class %s. Class %s tasks running = %d, req = %d.\n",
                             id, mname, cname, limit, name.c_str(), name.c_str(), count, r);
                    return -1;
                }
            }
        }
    }
    // The cluster's rule for every class, each entry but the step's own.
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (c) {
        std::vector<StartEntry> entries;
        String why;
        const std::optional<String> text = c->start_class_text("allclasses");
        if (text && parse_start_class(text->c_str(), entries, why)) {
            for (const StartEntry& e : entries) {
                if (e.name == cname) continue;
                RunClassRec* run = machine->find_runclass(e.name.c_str());
                if (!run) continue;
                const int count = virt(run->count);
                const int r = req(run->count);
                if (count + r >= e.value) {
                    dprintfx(D_NEGOTIATE,
                             "Step %s cannot run on machine %s because of the START_CLASS[\"allclasses\"] constraint "
                             "of %d for class %s. Class %s tasks running = %d, req = %d.\n",
                             id, mname, e.value, e.name.c_str(), e.name.c_str(), count, r);
                    return -1;
                }
            }
        }
    }
    return 0;
}
