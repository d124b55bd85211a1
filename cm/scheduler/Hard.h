// The backfill scheduler (SCHEDULER_TYPE BACKFILL).
//
// Each cycle tries the waiting steps in priority order, tree after tree:
// the system-preempted steps, the waiting steps of each active
// reservation, then the global wait tree. A step that fits now is handed
// to the job-start preemption collection, which starts it (at once when it
// waits for no victim). The first step that fits neither now nor by
// preempting running steps becomes the top dog: its expected start time
// (from the expected ends of the running and starting steps) goes into
// virtual space 1 with the resources it will take then, and every later
// step must fit in space 0 and, when it would still run at that time, in
// space 1 too; so a backfilled step never delays the top dog.
//
// Locks: do_dispatching takes "serverpath" and then "Update Queues" for
// the whole cycle; every operation here that it reaches runs under both.
// The collection's lock comes before a step's write lock, which comes
// before machine locks.
//
// Where the operations live: the cycle in Hard.cpp, its reservation passes
// in HardReservations.cpp, the top dog and start-class limits in
// TopDog.cpp, the preemption search and the per-cycle set-up in
// HardPreempt.cpp.
#pragma once

#include <ctime>
#include <memory>

#include "scheduler/Scheduler.h"

class Reservation;
class StepQueue;

class Hard : public Scheduler {
public:
    Hard();
    ~Hard() override;

    // ---- the hooks it answers ------------------------------------------------------
    // One dispatch cycle; the caller holds no lock.
    void do_dispatching() override;
    // 0 when every machine of the step passes the START_CLASS limits, else
    // the first negative answer.
    int checkStartClass(cmStep* step, bool withRequirements) override;
    // 0 when the machine passes the step's class rule, the cluster's
    // START_CLASS["allclasses"] rule and the top dog's limits; -1 when not.
    int checkStartClass(cmStep* step, cmMachine* machine, bool withRequirements) override;

    // ---- the cycle (Hard.cpp) ------------------------------------------------------------
    using Scheduler::schedule_step;
    // A placement of every node in the current virtual space, over a map
    // made for the step now (a preempted step is tried on the machines it
    // keeps); null when none. `whatfor` 1 chooses machines for a
    // reservation: the reservation window, class, initiator, quota and
    // limit tests are skipped.
    std::unique_ptr<Accumulator> schedule_step(cmStep* step, int whatfor);
    // A step bound to a reservation starts only before the reservation's
    // end and, unless RESERVATION_CAN_BE_EXCEEDED, ends by it.
    bool fits_reservation_window(cmStep* step);
    // Walks one step tree in its order and tries each step; `reservation`
    // is the reservation whose waiting steps these are, or null.
    void do_dispatching(StepQueue& tree, cmStep*& topDog, time_t& deadline, Reservation* reservation);
    // Tries one step: now, else by preemption, else as the top dog.
    // `index` counts the steps looked at in this tree (logged only).
    void do_dispatching_schedule_step(cmStep* step, int& index, time_t& now, cmStep*& topDog);
    // True, logged naming the queue not examined, once a deadline is set
    // and passed.
    bool do_dispatching_time_is_up(long deadline, const char* queueName);

    // ---- the reservation passes (HardReservations.cpp) --------------------------------
    // The waiting steps of each active reservation, in start-time order,
    // then the settling of reservations that became idle or shareable.
    void do_dispatching_reservations(cmStep*& topDog, bool firstPassTopDog, time_t& deadline);

    // ---- the top dog (TopDog.cpp) ------------------------------------------------------
    // Sets the last interfering space: 1 (result 1) when the step would
    // still run at the top dog's expected start, else 0.
    int compute_top_dog_interference(cmStep* step, cmStep* topDog);
    // True when an expected start time was found: space 1 then holds the
    // resources left at that time less the step's own, and the step's
    // START_CLASS limits are set on the machines it is to use.
    bool compute_top_dog_start_time(cmStep* step);
    void setTopDogStartClassConstraints(cmStep* topDog);

    // ---- preemption and the per-cycle set-up (HardPreempt.cpp) ------------------------
    // True when the step went to the collection (with the victims that
    // make room for it); the top dog may be cleared.
    bool schedule_step_using_preemption(cmStep* step, cmStep*& topDog);
    // The classes' free machines and initiators, the machines' top-dog
    // limits reset; once per cycle before any pass.
    void initializeResources(int& machinesWithFreeInitiators, int& numDomains);
    // Which system-preempted steps a step behind them could preempt again.
    void computeStepPreemptDependencies();

    int machines_with_free_initiators() const { return machines_free_initiators_; }
};
