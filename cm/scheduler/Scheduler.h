// The central manager's schedulers. The daemon holds exactly one, made at
// the first configuration read from SCHEDULER_TYPE and kept for the life of
// the process; the negotiation thread runs its do_dispatching once per
// cycle. Scheduler is the root: its virtual operations are the hooks every
// scheduler answers (set-up, one cycle, machine changes, the wall-clock
// queues, the start-class tests, new machines), with default bodies a kind
// keeps or replaces, and the consumable-resource listings every cycle may
// write.
//
// The placement core that every scheduler's cycle shares lives here too, in
// this directory: the fit tests of the default cycle (FitTests.cpp), the
// machine, resource and policy tests (MachineTests.cpp), the placement
// records and vector maps (Placement.h), the node strategies and the
// placement of a whole step (Strategies.cpp), the commit of a placement and
// the limits on a step as a whole (Commit.cpp), and the virtual assignment
// (VirtualAssign.cpp). A scheduler is a Scheduler plus its own cycle.
//
// Kinds (the `type` field): the shared scheduler kinds (config/SchedulerKind.h,
// numbered as SCHEDULER_TYPE's choices): HoldandDefer (the default cycle),
// backfill, API (an outside scheduler decides), gang. HoldandDefer, the
// backfill scheduler (Hard.h) and the external one are built; the daemon
// refuses to start with any other kind rather than run as something else
// (make_scheduler).
#pragma once

#include <memory>
#include <vector>

#include "config/SchedulerKind.h"

class cmMachine;
class cmStep;
class Node;
class WqResource;
struct ScanContext;
class Accumulator;
class Backfill;
class Machine_Allocation;
struct Slot;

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

    // ---- the placement core: whether a machine can take a step now ---------
    // Every scheduler's cycle asks these; none keeps a copy of its own.
    enum class Fit {
        TAKES,        // every test passed
        PASSED_OVER,  // a test refused; the answer stays until something changes
        DEFERRED,     // refused on a condition that changes by itself (START,
                      // resources, adapters, requirements not yet known)
    };
    // The tests in their fixed order: the machine's recent rejection, the
    // schedule-daemon, user and group running limits (which mark the step
    // with the limit that held it), START, the master-node rules, adapters,
    // consumable resources, virtual memory, disk, REQUIREMENTS and, in pass
    // 1, PREFERENCES. The caller holds the machine's and the step's locks.
    // `by_limit`, when given, is set when a running limit passed the step
    // over: an answer no machine changes until a step starts or ends.
    Fit machine_takes_step(cmStep* step, cmMachine* machine, int pass, const ScanContext& sc, long long base,
                           bool trace, bool* by_limit = nullptr);
    static bool rejected_by(cmStep* step, cmMachine* machine);
    static bool among_run_machines(cmStep* step, cmMachine* machine);
    // The consumable resources a node instance asks for, each available on
    // the machine (resolving reserves nothing).
    static bool resources_resolve(cmStep* step, cmMachine* machine, Node* node);
    // Whether the cluster's floating resources hold what one instance of
    // the node asks of them (what the machines keep is asked of each).
    static bool floating_resources_resolve(cmStep* step, Node* node);
    static bool memory_fits(cmStep* step, cmMachine* machine, bool free_paging);
    // 1 true, 0 false, -1 not yet known.
    static int requirements_hold(cmStep* step, cmMachine* machine, Node* node, int pass, const ScanContext& sc);
    // How many instances the machine's adapters can serve of the step's
    // adapter requirements: 0 when one cannot be served, a very large
    // number when there are none.
    // `when` 0 asks now, 1 to 3 ask as for a step not started yet; a
    // started step is asked about the adapters its usage holds here.
    virtual int check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, int when, int mpl);
    int check_au_for_nonstarted_job(cmStep* step, cmMachine* machine, Node* node, int when, int mpl);
    int check_au_for_started_job(cmStep* step, cmMachine* machine, Node* node, int when, int mpl);
    // ---- machine, resource and policy tests --------------------------------
    // 0 or -1; each refusal is logged with its reason. The caller holds the
    // queue locks and the machine's lock; counters are read over the
    // virtual spaces from the current to the last interfering one.
    //
    // Whether the machine may take the step at all: available, no
    // unpreemptable step, an adapter for every requirement, virtual
    // memory, disk, START, the start-class rules, no recent rejection.
    int check_machine(cmStep* step, cmMachine* machine);
    // Whether the allocation's machine has room now for one instance of
    // the step's node: not shared, exclusive use, starters, the run class,
    // CPU sets, adapters, consumable resources.
    int check_resources(cmStep* step, Node* node, Machine_Allocation* alloc);
    // How many task instances of the node the machine's CPU sets hold (0
    // none, a very large number without a limit); with `when` 0 the usages
    // found go into the allocation.
    virtual int check_rset_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when);
    // Whether the step's user, group, class and schedule daemon have room
    // once the held maps of higher steps that share them are counted.
    int check_policy(cmStep* step, const std::vector<Backfill*>& held);
    // Whether a step whose machines are already known (one that would be
    // resumed, or started on machines a preemption frees) fits: every
    // counter of its records, machines and resources, read over the
    // interfering spaces, has room for the step plus the counter's
    // requirement (what steps being moved by a preemption would add). A
    // negative limit disables its test. `method` is the preemption's
    // method (0 suspend: the suspended step keeps what is not preemptable,
    // so only the preemptable resources are tested). Changes nothing but
    // the machines' cached run-class records.
    bool test_schedule_with_requirements(cmStep* step, int method);
    // The limits on the step as a whole, before any machine is looked at:
    // a hard wall-clock limit, the schedule daemon's, user's, group's and
    // class's running steps (marking the step with the limit that held
    // it), then the user's, group's and class's total tasks.
    int check_global_quotas(cmStep* step);
    int check_max_limit(cmStep* step);
    // Commits the placement: the machines go into the step and its nodes,
    // every counter the step uses is raised for the interfering spaces,
    // and each machine's share is recorded in the step's counted uses,
    // which its end gives back (cmStep::decrement_count).
    void assign_step(cmStep* step, Accumulator* acc, int fabric, int when);
    // ---- placing a step now ------------------------------------------------
    // The step's vector map: per node, the machines of the server path that
    // suit it at all (its class, the machine's mode, its starters and class
    // initiators, CPU sets, adapters, REQUIREMENTS), and the most tasks
    // each machine and the cluster can take of the step. The caller holds
    // "serverpath"; each machine is examined under its own lock.
    std::unique_ptr<Backfill> create_vector_map(cmStep* step);
    // The same for a caller that holds no scheduling lock: "serverpath" is
    // taken around it.
    std::unique_ptr<Backfill> step_init(cmStep* step);
    // A placement of every node now, in the current virtual space, or null
    // (the reason logged): the class's free machines and initiators, the
    // limits on the step, then the strategy of its kind (by nodes, packed,
    // blocked) over the map's machines. The caller owns the placement and
    // commits it with assign_step. `whatfor` 1 chooses the machines of an
    // advance reservation made from the step: among those available for
    // it (RESserverpath), without the limits or the machine and resource
    // tests, each taking the tasks its map entry allows.
    std::unique_ptr<Accumulator> schedule_step(cmStep* step, Backfill* map, int whatfor = 0);
    // The strategies: 0 when every node has its machines in the
    // accumulator, -1 when not.
    int schedule_by_nodes(cmStep* step, Accumulator* acc, Backfill* map);
    int schedule_by_packing(cmStep* step, Accumulator* acc, Backfill* map);
    int schedule_by_blocking(cmStep* step, Accumulator* acc, Backfill* map);
    // A step with a task geometry: each group (node) on a machine of its
    // own, the groups taken in the step's geometry order.
    int schedule_by_task_geometry(cmStep* step, Accumulator* acc, Backfill* map);
    // A step that names a machine for each node: each node on its named
    // machine, or the step does not start. With held maps the step must
    // first leave them their limits.
    int schedule_by_hostlist(cmStep* step, Accumulator* acc, const std::vector<Backfill*>* held = nullptr);
    static int minimum_nodes(cmStep* step, Accumulator* acc);
    static int preference_nodes(cmStep* step, Accumulator* acc);

    // ---- the backfill window -------------------------------------------------
    // Whether a lower step may run on the machine now without taking what
    // a held step (its map's machines, its start at the map's delay time)
    // needs then. The caller holds "serverpath", "Update Queues" and the
    // machine's lock. 0 yes, -1 no (the reason logged).
    int check_backfill_resources(cmStep* step, Node* node, cmMachine* machine, const std::vector<Backfill*>& held);
    // Whether the machine can still start the held step's `top_node` at
    // the map's delay time when the step runs beside it. 0 yes, -1 no.
    int check_for_resource_window(cmStep* step, Node* node, cmMachine* machine, Backfill* map, Node* top_node);
    // How many tasks of the node the allocation's machine can run now (0
    // none); with held maps, also no more than their windows leave.
    int get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* alloc,
                               const std::vector<Backfill*>* held = nullptr);
    // How many tasks of the node the machine can run past the map's delay
    // time without harming the held step (0 none).
    int get_resource_window_tasks(cmStep* step, Node* node, cmMachine* machine, Backfill* map, Node* top_node);

    // ---- the top step's reservation in time ----------------------------------
    // The caller holds "serverpath" and "Update Queues".
    // The earliest time at which the busy machine frees enough for one
    // instance of the node (every step's end for a not-shared step), as a
    // slot the caller owns; null when the machine fails the machine tests
    // or its running steps never free enough.
    Slot* update_busy_list(Backfill* map, cmStep* step, Node* node, cmMachine* machine);
    // Takes `masters` master-node-exclusive machines and `workers` others
    // from the time-ordered slots into the map's node `nodeIndex`; the
    // map's delay time becomes the last one taken. 0, or -1 when the slots
    // ran out (what was taken stays).
    int reserving_nodes(Backfill* map, int nodeIndex, Slot* slots, int masters, int workers);
    // Fills the machine's backfill starters and class initiators: what is
    // free at the map's delay time (a step ending then counts as gone).
    // Takes the machine's lock; always 0.
    int resource_at_delay_time(Backfill* map, cmMachine* machine, Node* node);
    // Adds to the accumulator's first slot list a slot per whole block of
    // tasks a running step's end frees on a machine (the map's machines
    // only, when a map is given). Takes each machine's lock.
    void get_future_machine_slots(Accumulator* acc, cmStep* step, Node* node, int block, Backfill* map = nullptr);

    // Records the placement in the step's nodes without starting it (no
    // counter changes), so that a later start or a plan for a later virtual
    // space can use it; the machines are locked for the recording.
    void virtual_assign_step(cmStep* step, Accumulator* acc, bool reinit);
    // Takes a recorded placement away again.
    void virtual_unassign_step(cmStep* step);

    // Appends a reason to the step's not-run text when it is IMMEDIATE
    // (and, with `host_list_only`, names a host list).
    static void add_reason(cmStep* step, bool host_list_only, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));

    // The daemon's scheduler, or the default one when it has none yet (a
    // test's daemon, a benchmark).
    static Scheduler& core();

    // ---- the diagnostic listings ---------------------------------------------
    // With D_NEGOTIATE or D_FULLDEBUG on: the consumable resources of the
    // machine (the caller holds its lock) or of the cluster, with what is
    // available of each. Nothing changes.
    static void consumableResourceInventoryForMachine(cmMachine* machine);
    static void consumableResourceInventoryForCluster();
    // The machine's adapters, then its consumable resources; the cluster's
    // consumable resources, then every class's free machines and
    // initiators (under "classpath").
    static void printResourceInventoryForMachine(cmMachine* machine);
    static void printResourceInventoryForCluster();
    // The cluster's own (floating) consumable resources.
    static std::vector<WqResource*> cluster_resources();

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

// The external scheduler: a site's program decides which step runs where
// and orders each start (the Start command); a cycle starts nothing, and
// no hook has anything to keep up to date.
class API_scheduler : public Scheduler {
public:
    API_scheduler() : Scheduler(API) {}
    void scheduler_init() override {}
    void do_dispatching() override {}
    void inform_changes(cmMachine*) override {}
    void manage_wallclockqueue(cmStep*) override {}
};

// The scheduler of `kind`, or null (with a log line saying why) for a
// kind that this build does not have.
std::unique_ptr<Scheduler> make_scheduler(int kind);
