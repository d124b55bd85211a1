// The top step of a class domain in a gang dispatch cycle (GangScheduler.h):
// the first waiting step of a domain whose class still allows one is
// started now if it fits on some fabric; otherwise the machines that will
// free soonest are reserved for it in the cycle's held map, so that the
// other steps of the cycle take only what does not delay its start.
//
// Locks: the cycle holds "serverpath", "Update Queues" and the step's write
// lock. The placements lock sets and machines themselves; the reservation
// of a machine at the delay time takes the machine's lock itself, so no
// machine lock is held around it; machines are locked one at a time.
#include <algorithm>
#include <memory>
#include <vector>

#include "GangPlacementHost.h"
#include "GangScheduler.h"
#include "base/BitArray.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "scheduler/Placement.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

namespace {

// The size of an accumulator's per-node tables for the step.
int table_size(cmStep* s) {
    return std::max({s->get_maximum_nodes(), s->nodeCount(), 1});
}

void drop_slots(Accumulator* acc) {
    for (Slot*& s : acc->slot_list) {
        if (s) s->delete_list();
        s = nullptr;
    }
    std::fill(acc->num_slots.begin(), acc->num_slots.end(), 0);
}

// The order the reservation takes the step's nodes in: with a task
// geometry the one the step fixed (its largest groups first), else as
// they come; an order that does not name each node once is not used.
std::vector<int> reservation_order(cmStep* s, int nodes) {
    std::vector<int> order;
    if (!s->taskGeometry.empty())
        if (const cmStep::Extra* x = s->extra_if_any()) order = x->node_order;
    std::vector<bool> seen(static_cast<size_t>(std::max(nodes, 0)), false);
    bool whole = order.size() == static_cast<size_t>(nodes);
    for (size_t p = 0; whole && p < order.size(); ++p) {
        const int j = order[p];
        whole = j >= 0 && j < nodes && !seen[static_cast<size_t>(j)];
        if (whole) seen[static_cast<size_t>(j)] = true;
    }
    if (!whole) {
        order.clear();
        for (int j = 0; j < nodes; ++j) order.push_back(j);
    }
    return order;
}

// The step's blocking unit: 1 for unlimited blocking, else its factor.
int block_factor(cmStep* s) {
    const int kind = s->stepVars().blocking;
    return kind == 1 ? 1 : std::max(1, s->stepVars().blockingFactor);
}

}  // namespace

int Gang::schedule_top_dog(cmStep* step, Backfill* backfill, std::vector<Backfill*>& held) {
    const char* fn = "int Gang::schedule_top_dog(cmStep*, Backfill*, UiList<Backfill>&)";
    DaemonGangPlacement& host = placement();
    GangPlacement& place = host.placement();
    const char* id = step->id().c_str();
    step->cm_flags |= CM_GANG_TOP_DOG;

    const int low = host.low_fabric();
    int high = host.high_fabric();
    if (!host.requires_fabric(step)) high = low;
    dprintfx(D_NEGOTIATE, "schedule_top_dog:: low_fabric = %d, high_fabric = %d\n", low, high);
    const int n = high - low + 1;
    if (n <= 0) return 1;

    const int size = table_size(step);
    std::vector<std::unique_ptr<Accumulator>> accs;
    for (int i = 0; i < n; ++i) {
        accs.push_back(std::make_unique<Accumulator>(size));
        Accumulator* a = accs.back().get();
        std::fill(a->slot_list.begin(), a->slot_list.end(), nullptr);
        std::fill(a->num_slots.begin(), a->num_slots.end(), 0);
        std::fill(a->instances_needed.begin(), a->instances_needed.end(), 0);
        a->mpl_id = 2;  // names no slice this reservation keeps
    }
    BitVector reserved(std::max(host.bit_map_size(), number_of_bits_));
    // Every accumulator's slot lists go on every way out.
    struct Cleanup {
        std::vector<std::unique_ptr<Accumulator>>& accs;
        ~Cleanup() {
            for (auto& a : accs) drop_slots(a.get());
        }
    } cleanup{accs};

    const int blocking = step->stepVars().blocking;
    const int c = ++place.fabric_rotation;
    int rc = 1;
    for (int i = 0; i < n; ++i) {
        const int f = static_cast<int>(static_cast<unsigned>(i + c) % static_cast<unsigned>(n)) + low;
        dprintfx(D_NEGOTIATE, "Attempting fabric number %d, low fabric index = %d, high fabric index = %d.\n", f, low,
                 high);
        Accumulator* acc = accs[static_cast<size_t>(f - low)].get();
        if (step->host_list_count() > 0)
            rc = place.schedule_by_hostlist(step, acc, f, backfill, held);
        else if (blocking == 0)
            rc = place.schedule_by_nodes(step, acc, f, backfill, held);
        else
            rc = place.schedule_by_blocking(step, acc, f, backfill, held);
        if (rc >= 0) {
            dprintfx(D_NEGOTIATE, "Step %s can start\n", id);
            do_preempt_alls(step, acc);
            go_start_job(step, acc, f, 0);
            return 1;
        }
    }
    if (rc == GangPlacement::kMissing) return 1;

    // The best attempt: the most tasks placed, the higher fabric on ties.
    int best_f = low;
    for (int f = low; f <= high; ++f)
        if (accs[static_cast<size_t>(f - low)]->taskCount() >= accs[static_cast<size_t>(best_f - low)]->taskCount())
            best_f = f;
    Accumulator* best = accs[static_cast<size_t>(best_f - low)].get();
    if (blocking != 0 && best_f != high) {
        // The tasks a blocking top step expects on a machine are those of
        // the attempt kept, not of the last one tried.
        for (Machine_Allocation* a : accs[static_cast<size_t>(high - low)]->run_list[0]) {
            a->machine->lock(fn);
            a->machine->top_dog_tasks = 0;
            a->machine->unlock(fn);
        }
        for (Machine_Allocation* a : best->run_list[0]) {
            a->machine->lock(fn);
            a->machine->top_dog_tasks = a->num_tasks;
            a->machine->unlock(fn);
        }
    }
    dprintfx(D_NEGOTIATE, "Step %s can't start. Reserve nodes\n", id);
    const int nodes = std::min(step->nodeCount(), size);
    for (int j = 0; j < nodes; ++j)
        dprintfx(D_NEGOTIATE, "Step %s min nodes is %d, busy slots # is %d\n", id, step->nodes()[j]->minInstances(),
                 best->num_slots[static_cast<size_t>(j)]);

    // An immediate step starts now or not at all.
    if (host.is_immediate(step)) return 1;

    const int factor = block_factor(step);
    for (int j = 0; j < nodes; ++j) {
        const size_t k = static_cast<size_t>(j);
        const int min = step->nodes()[j]->minInstances();
        if (blocking != 0) {
            const int total = factor * best->num_slots[k] + best->taskCount();
            if (total < min) {
                dprintfx(D_NEGOTIATE,
                         "Cannot reserve nodes, assigned tasks = %d, future block slots = %d, blocking_factor = %d, "
                         "total tasks = %d\n",
                         best->taskCount(), best->num_slots[k], factor, total);
                return 1;
            }
        } else if (best->num_slots[k] + static_cast<int>(best->run_list[k].size()) < min) {
            return 1;
        }
    }

    dprintfx(D_FULLDEBUG, "Gang::schedule_top_dog: attempt to reserve machines for step %s with scheduling rc=%d\n", id,
             rc);
    backfill->reserve_mpl = rc == GangPlacement::kBestMplKnown ? best->mpl_id : -1;
    // What each node still needs from its future slots.
    auto still_needed = [&](int j) {
        const int min = step->nodes()[j]->minInstances();
        if (blocking != 0) return (min - best->taskCount()) / factor;
        return min - static_cast<int>(best->run_list[static_cast<size_t>(j)].size());
    };
    // The nodes reserve in turn, each from the earliest of its future slots
    // that an earlier node left it.
    const std::vector<int> order = reservation_order(step, nodes);
    for (size_t p = 0; p < order.size(); ++p) {
        const int j = order[p];
        const size_t k = static_cast<size_t>(j);
        const int workers = still_needed(j);
        if (blocking != 0)
            dprintfx(D_NEGOTIATE, "Workers needed: %d (%d blocks of %d slots)\n", workers, workers, factor);
        if (reserving_nodes(backfill, j, best->slot_list[k], 0, workers) < 0) return 1;
        // The slots node j took serve no later node.
        int taken = 0;
        for (Slot* s = best->slot_list[k]; s && taken < workers; s = s->next, ++taken) {
            for (size_t q = p + 1; q < order.size(); ++q) {
                const int later = order[q];
                dprintfx(D_NEGOTIATE,
                         "Going to to delete slots of subsequent nodes; current node # is %d, nodes needed is %d, node "
                         "stmt processed is %d\n",
                         j, workers, later);
                // Counted off only when the later node had that machine
                // (find_delete names the machine either way).
                Slot*& head = best->slot_list[static_cast<size_t>(later)];
                bool listed = false;
                for (Slot* t = head; t && !listed; t = t->next) listed = t->machine == s->machine;
                if (!listed) continue;
                Slot::find_delete(&head, s->machine);
                --best->num_slots[static_cast<size_t>(later)];
            }
        }
    }
    for (int j = 0; j < nodes; ++j) {
        const size_t k = static_cast<size_t>(j);
        Node* node = step->nodes()[j];
        const int needed = still_needed(j);
        if (blocking != 0)
            dprintfx(D_NEGOTIATE,
                     "Step %s delay start time is %d; additional blocks req'd %d, available task slots %d\n", id,
                     backfill->delay_time, needed, best->num_slots[k]);
        else
            dprintfx(D_NEGOTIATE, "Step %s delay start time is %d; additional nodes req'd %d, available nodes %d\n", id,
                     backfill->delay_time, needed, best->num_slots[k]);
        std::vector<cmMachine*> machines;
        for (Machine_Allocation* a : best->run_list[k])
            if (a && a->machine) machines.push_back(a->machine);
        int taken = 0;
        for (Slot* s = best->slot_list[k]; s && taken < needed; s = s->next, ++taken)
            if (s->machine) machines.push_back(s->machine);
        for (cmMachine* m : machines) {
            reserved.set(m->index);
            resource_at_delay_time(backfill, m, node);
        }
    }
    dprintfx(D_FULLDEBUG, "Gang::schedule_top_dog: check if need to reserve machines for step %s by mpl %d\n", id,
             backfill->reserve_mpl);
    if (backfill->reserve_mpl == 0 || backfill->reserve_mpl == 1)
        reserving_nodes_mpl(backfill, reserved, backfill->reserve_mpl);
    return -1;
}

int Gang::reserving_nodes_mpl(Backfill* backfill, const BitVector& machines, int mpl) {
    const char* fn = "int Gang::reserving_nodes_mpl(Backfill*, BitVector*, int)";
    DaemonGangPlacement& host = placement();
    for (int i = machines.next(-1); i >= 0; i = machines.next(i)) {
        cmMachine* m = host.machine_at(i);
        if (!m) continue;
        m->lock(fn);
        dprintfx(D_FULLDEBUG, "Gang::reserving_nodes_mpl: look at machine %s at mpl=%d\n", m->name().c_str(), mpl);
        for (int cpu = 0; cpu < static_cast<int>(m->node_schedule.size()); ++cpu) {
            cmStep* s = m->queryGangMatrixSlot(cpu, mpl);
            if (s && s->hard_end > backfill->delay_time) {
                backfill->delay_time = s->hard_end;
                dprintfx(D_FULLDEBUG, "Gang::reserving_nodes_mpl: backfill delay time %d\n", backfill->delay_time);
            }
        }
        m->unlock(fn);
    }
    return 0;
}
