// The central manager's schedulers. The daemon holds exactly one, made at
// the first configuration read from SCHEDULER_TYPE and kept for the life of
// the process; the negotiation thread runs its do_dispatching once per
// cycle. Scheduler is the root: its virtual operations are the hooks every
// scheduler answers (set-up, one cycle, machine changes, the wall-clock
// queues, the start-class tests, new machines), with default bodies a kind
// keeps or replaces, and the consumable-resource listings every cycle may
// write.
//
// Kinds (the `type` field): the shared scheduler kinds (config/SchedulerKind.h,
// numbered as SCHEDULER_TYPE's choices): HoldandDefer (the default cycle),
// backfill, API (an outside scheduler decides), gang. Only HoldandDefer is
// built; the daemon refuses to start with any other kind rather than run as
// something else (make_scheduler).
#pragma once

#include <memory>

#include "config/SchedulerKind.h"

class cmMachine;
class cmStep;

class Scheduler {
public:
    enum Kind {
        HOLD_AND_DEFER = static_cast<int>(wq::SchedulerKind::HoldAndDefer),
        BACKFILL = static_cast<int>(wq::SchedulerKind::Backfill),
        API = static_cast<int>(wq::SchedulerKind::Api),
        GANG = static_cast<int>(wq::SchedulerKind::Gang),
    };

    explicit Scheduler(int kind);
    virtual ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // ---- the hooks, in slot order ---------------------------------------------
    // Numbers the classes and merges the classes that share a machine into
    // scheduling domains. The caller holds "serverpath" and "Update Queues".
    virtual void scheduler_init();
    // One negotiation cycle; the caller holds no lock.
    virtual void do_dispatching() = 0;
    // A machine changed in a way that makes machine maps stale.
    virtual void inform_changes(cmMachine* machine);
    // Keeps the step's place on the hard and soft wall-clock queues in line
    // with its state; the caller set its end times.
    virtual void manage_wallclockqueue(cmStep* step);
    // 0: no start-class rule stops the step; negative: refused.
    virtual int checkStartClass(cmStep* step, bool preempt);
    virtual int checkStartClass(cmStep* step, cmMachine* machine, bool preempt);
    virtual void addMachine(int index, cmMachine& machine);

    // ---- the diagnostic listings ---------------------------------------------
    // With D_NEGOTIATE or D_FULLDEBUG on: the consumable resources of the
    // machine (the caller holds its lock) or of the cluster, with what is
    // available of each. Nothing changes.
    static void consumableResourceInventoryForMachine(cmMachine* machine);
    static void consumableResourceInventoryForCluster();

    int type() const { return type_; }
    // The last time a machine changed so that maps must be rebuilt.
    int domain_changed_time() const { return domain_changed_time_; }
    int num_domains() const { return num_domains_; }
    int NumberOfBits() const { return number_of_bits_; }

protected:
    int type_;
    int machines_free_initiators_ = 0;
    int domain_changed_time_ = 1;
    int num_domains_ = 0;
    unsigned fabric_rotation_ = 0;
    int number_of_bits_ = 32;
};

// The default scheduler: each cycle is the daemon's default negotiation.
class HoldandDefer : public Scheduler {
public:
    HoldandDefer() : Scheduler(HOLD_AND_DEFER) {}
    void scheduler_init() override {}
    void do_dispatching() override;
    void inform_changes(cmMachine*) override {}
};

// The scheduler of `kind`, or null (with a log line saying why) for a
// kind that this build does not have.
std::unique_ptr<Scheduler> make_scheduler(int kind);
