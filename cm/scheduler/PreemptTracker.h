// Moves one step's use of the cluster's counters into or out of the
// backfill scheduler's virtual spaces, or into the real counts: the
// machines' steps, tasks, exclusive use and run-class counts, their CPU
// and MCM accounting, consumable resources and adapters, the user's,
// group's and class's step and task counts, the schedule daemon's
// scheduled steps and the cluster's floating resources.
//
// Each operation clears the requirement amounts of every counter the step
// touches, computes the step's requirement for the preempt method into
// them, and applies it. What a method moves:
//   SUSPEND                the step stays counted on its machines and in its
//                          tasks, but gives up a step of its user, group,
//                          class and schedule daemon, and only its
//                          preemptable resources (adapters only when
//                          adapters are preemptable);
//   TERMINATE              everything the step holds;
//   ASSIGN_STEP            what a new step takes (not one more step of its
//                          user, group, class and schedule daemon: the
//                          start counts that);
//   ASSIGN_SUSPENDED_STEP  what a resumed step takes back.
//
// Also the machine marks (which machines belong to a starting step) and
// machine locks of a step, and the debug dumps of the preemption state.
//
// No state of its own. Callers hold "Update Queues" (and, for the
// collection's starting steps, the collection's lock); the non-locking
// forms expect the step's and its machines' locks held.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "base/String.h"

class cmStep;
class cmMachine;
class CpuUsage;
class StartingCMStepContainer;
template <class T>
class ResourceAmount;
class WqResource;
class WqAdapter;

// What one take of a starting step's extra wrote: the requirements it
// applied and the window it applied them in. Its give-back applies the
// same again: by then a victim may have ended and left no machines to
// compute what it freed.
struct ExtraTaken {
    struct MachineReq {
        cmMachine* machine = nullptr;
        int steps = 0, tasks = 0, exclusive = 0;
        std::vector<std::pair<String, int>> run_classes;  // by class name: the records may be rebuilt
        std::vector<int> windows;                         // per adapter, in the machine's order
        std::vector<long long> resources;                 // per consumable resource, in order
    };
    struct VictimCpus {
        cmMachine* machine = nullptr;
        std::shared_ptr<CpuUsage> usage;
        bool cpus = false, mcm = false;
    };
    int method = 0;
    int cur = 0, last_interfering = -1;
    std::vector<MachineReq> machines;
    std::vector<std::pair<ResourceAmount<int>*, int>> records;  // user, group, class counters
    int scheduled = 0;                                          // the schedule daemon machine's
    std::vector<long long> floating;                            // per floating resource, in order
    std::vector<VictimCpus> victim_cpus;
};

class PreemptResourcesTracker {
public:
    enum _backfill_preempt_method { SUSPEND = 0, TERMINATE = 1, ASSIGN_STEP = 2, ASSIGN_SUSPENDED_STEP = 3 };

    PreemptResourcesTracker() = delete;

    // ---- the three stages ---------------------------------------------------
    static void initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method method);
    static void increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method);
    // What the victim gives back to the starter on the starter's marked
    // machines and shared records.
    static void decreaseRequirementsOnResourcesBy(cmStep* victim, cmStep* starter, _backfill_preempt_method method);
    // `count` is added to (taken from) each machine's virtually preempted
    // step count.
    static void increaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method, int count);
    static void decreaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method, int count);
    static void decreaseRealResourcesByRequirements(cmStep* step, _backfill_preempt_method method);

    // ---- composites ---------------------------------------------------------
    static void increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method);
    static void decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method);
    static void decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method method);
    static void increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);
    static void decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);
    static void decreaseRealResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);

    // ---- a starting step's extra (what it needs beyond what its own
    // victims free); without a method the container's -----------------------
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* container);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* container, _backfill_preempt_method method);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* container);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* container, _backfill_preempt_method method);
    // `exempt`: a step the caller holds locked already (or null).
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container, cmStep* exempt);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container,
                                                           _backfill_preempt_method method, cmStep* exempt);
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container, cmStep* exempt);
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container,
                                                           _backfill_preempt_method method, cmStep* exempt);

    // Clears every counter's changes from virtual space `space` on.
    static void initializeVirtualResourcesFromVirtualSpace(int space);

    // ---- machine marks and locks --------------------------------------------
    // Every machine of every node of the step; a machine that serves two
    // nodes is locked (and released) once.
    static void markMachinesOf(cmStep* step);
    static void unmarkMachinesOf(cmStep* step);
    static void lockMachinesOf(cmStep* step);
    static void unlockMachinesOf(cmStep* step);

    // ---- dumps --------------------------------------------------------------
    static void printInventory();
    static void printGlobalStepPath();
    static void printMachineList(cmStep* step);
    static void printVirtuallyPreemptedStepCounts();
    // True when a machine's counters differ from its steps.
    static bool printAnalysis();

    static const char* toString(int method);
};
