// The top dog: the interference of a step with the top dog's start, the
// top dog's expected start time and the resources held for it in virtual
// space 1, and the START_CLASS limits (the class's, the cluster's
// "allclasses" rule and the top dog's on its machines).
//
// The expected start: the running and starting steps and the reservations
// are grouped by their expected end (the top dog's availability space);
// index i stands for the moment the groups 0..i have ended, and space 1 is
// set to what is free then. A halving search finds the lowest index at
// which the step fits; reservation setup times that a step started then
// would reach split the groups into sub-intervals searched one after
// another.
#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/WqConfigRecords.h"
#include "core/Reservations.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/Node.h"
#include "records/Reservation.h"
#include "records/StepVars.h"
#include "scheduler/AvailabilitySpace.h"
#include "scheduler/Hard.h"
#include "scheduler/Placement.h"
#include "scheduler/PreemptTracker.h"
#include "scheduler/ResourceContainers.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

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
    using PRT = PreemptResourcesTracker;
    const char* fn = "bool Hard::compute_top_dog_start_time(cmStep*)";
    const char* id = step->id().c_str();
    ClusterAvailabilityTDSpace space(step, this);
    const int saved_current = ResourceAmountTime::currentVirtualSpace;
    const int saved_last = VirtualWindow::last_interfering;
    ResourceAmountTime::numberVirtualSpaces = 2;
    // Space 1 starts from the real amounts: what an earlier top dog or
    // search left there is gone, and a running step given back frees its
    // share there.
    PRT::initializeVirtualResourcesFromVirtualSpace(1);
    ResourceAmountTime::currentVirtualSpace = 1;
    VirtualWindow::last_interfering = 1;
    const bool preempted = step->state() == Step::PREEMPTED;
    space.initialize();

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
    const int n = space.count();
    std::vector<ResourceUpdatingContainer*>& groups = space.containers();
    int found = -1;
    size_t next_setup = 0;
    int index = 0;
    while (index < n && found < 0) {
        const int t = static_cast<int>(groups[static_cast<size_t>(index)]->getExpectedEndTime());
        dprintfx(D_RESERVATION, "RES: %s: Time at beginning of sub-interval: %d.\n", fn, t);
        while (next_setup < setups.size() && static_cast<long long>(setups[next_setup]) - wall <= t) ++next_setup;
        int last = n - 1;
        if (next_setup >= setups.size()) {
            dprintfx(D_RESERVATION, "RES: %s: This is the last sub-interval.\n", fn);
        } else {
            const int r = setups[next_setup];
            for (int g = index; g < n; ++g)
                if (groups[static_cast<size_t>(g)]->getExpectedEndTime() >= r) {
                    last = std::max(index, g - 1);
                    break;
                }
            dprintfx(D_RESERVATION, "RES: %s: Time at end of sub-interval: %d.\n", fn, r);
        }
        const int lo = space.lowerBound(index, last);
        if (lo <= last && space.lowestSolutionIndex() == lo && space.solution()) found = lo;
        index = last + 1;
    }

    if (found >= 0) {
        const bool reinit = space.lastTestedIndex() != found;
        space.setCurrentIndex(found);
        ResourceAmountTime::setSystemTime(1, space.solutionTime());
        std::unique_ptr<Accumulator> placement = space.takeSolution();
        if (!preempted) {
            virtual_assign_step(step, placement.get(), reinit);
            PRT::decreaseVirtualResourcesBy(step, PRT::TERMINATE);
        } else {
            PRT::decreaseVirtualResourcesBy(step, PRT::SUSPEND);
        }
        setTopDogStartClassConstraints(step);
        if (!preempted) virtual_unassign_step(step);
    } else {
        // Space 1 shows nothing held while there is no top dog.
        space.setCurrentIndex(-1);
        PRT::initializeVirtualResourcesFromVirtualSpace(1);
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
        // The rule is read and parsed once per cluster record, which never
        // changes once made (a new configuration makes a new one; the one
        // read is held so that its address is not reused meanwhile): every
        // machine of every step tried reads it.
        thread_local RecordRef<WqCluster> read_from;
        thread_local bool has_rule = false;
        thread_local bool have_last = false;
        thread_local std::string last_text;
        thread_local std::vector<StartEntry> entries;  // none when the text does not parse
        if (read_from.get() != c.get()) {
            const std::optional<String> text = c->start_class_text("allclasses");
            has_rule = text.has_value();
            if (text && (!have_last || last_text != text->c_str())) {
                String why;
                entries.clear();
                if (!parse_start_class(text->c_str(), entries, why)) entries.clear();
                last_text = text->c_str();
                have_last = true;
            }
            read_from = c;
        }
        if (has_rule) {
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
