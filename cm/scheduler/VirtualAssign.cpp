// Recording a placement in a step without starting it, and taking it away
// again: the machines go into the step's nodes with the usages the tests
// found, so that a later start, or a plan for a later virtual space, can
// use the same placement. No counter changes here; committing is
// assign_step's.
#include <algorithm>
#include <vector>

#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

namespace {

// Every machine of the run lists once, node by node in list order.
std::vector<cmMachine*> machines_of(Accumulator* acc) {
    MachinesOnce out;
    for (cmMachine* m : acc->machines()) out.add(m);
    return out.take();
}

}  // namespace

void Scheduler::virtual_assign_step(cmStep* step, Accumulator* acc, bool reinit) {
    const char* fn = "void Scheduler::virtual_assign_step(cmStep*, Accumulator*, bool)";
    const char* id = step->id().c_str();
    dprintfx(D_FULLDEBUG, "BF PR: virtual_assign_step(%s)\n", id);
    const std::vector<cmMachine*> locked = machines_of(acc);
    for (cmMachine* m : locked) m->lock(fn);
    if (reinit)
        dprintfx(D_FULLDEBUG, "BF PR: in virtual_assign_step(%s) will re-init adapters by invoking canService()\n", id);
    const int nodes = std::min(step->nodeCount(), acc->max_nodes());
    for (int i = 0; i < nodes; ++i) {
        Node* node = step->nodes()[i];
        const int n = node->initiatorCount(0);
        for (Machine_Allocation* a : acc->run_list[static_cast<size_t>(i)]) {
            for (int t = 0; t < a->num_tasks; ++t) {
                UiLink* link = node->addMachine(a->machine);
                NodeMachineUsage* usage = link ? MachineUsageList::attribute(link) : nullptr;
                // The node keeps no CPU usages of its own yet: they go.
                a->assignUsages(usage, n, nullptr);
                if (a->adapter_usages.empty())
                    dprintfx(D_FULLDEBUG, "BF PR: virtual_assign_adapters(): step %s on machine %s task_count = %d\n",
                             id, a->machine->name().c_str(), acc->taskCount());
            }
        }
    }
    // Latest first, as the lock checker looks for them.
    for (auto it = locked.rbegin(); it != locked.rend(); ++it) (*it)->unlock(fn);
}

void Scheduler::virtual_unassign_step(cmStep* step) {
    const char* id = step->id().c_str();
    dprintfx(D_FULLDEBUG, "BF PR: virtual_unassign_step(%s)\n", id);
    // What the step holds by its identifier on the machines of its nodes.
    for (int i = 0; i < step->nodeCount(); ++i) {
        UiLink* c = nullptr;
        while (WqMachine* wm = step->nodes()[i]->machines().next(c)) {
            ContextVector<WqResource>& list = wm->resources();
            for (int k = 0; k < list.size(); ++k)
                if (list[k]) list[k]->releaseStep(step->id());
        }
    }
    step->restoreStepToIdle();
    step->run_mach_count = 0;
}
