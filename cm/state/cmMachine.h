// The central manager's view of one machine: the machine record plus the
// state of its schedule daemon and start daemon, the machine lock
// ("cm_machine"), its machine priority, its per-class initiator records,
// the trees of the steps pending, running and resident on it, and the
// index of the steps its schedule daemon owns ("schedd_steppath").
//
// Every machine record the central manager makes is a cmMachine (its
// factory is installed at start-up); one per configured machine, living
// until the process ends. Lock order: "Update Queues" before the machine
// lock, the machine lock before a step's lock, "classpath" and the
// schedd_steppath lock. No code holds two machine locks at once.
#pragma once

#include <memory>
#include <vector>

#include "base/ResourceAmount.h"
#include "config/Expr.h"
#include "records/CpuManager.h"
#include "records/Machine.h"
#include "state/StepQueue.h"
#include "thread/BTreeManager.h"
#include "thread/Semaphore.h"

class ClassRec;
class MachineQueue;
class WqStream;
struct datum;
class RunClassRec;
class cmStep;

// Bits of cmMachine::state_flags.
enum cmMachineFlag : unsigned {
    MACH_CONNECTED = 0x1,
    MACH_SCHEDD_UP = 0x2,
    MACH_STARTD_UP = 0x4,
    MACH_SERVERPATH_CHANGE = 0x8,
    MACH_VERIFY_REQUESTED = 0x10,
    MACH_SEND_ALL_ACTIVE = 0x20,
    MACH_ON_SERVERPATH = 0x40,
    MACH_ASSIGNED = 0x80,
    MACH_NOT_VERIFIED = 0x100,
    MACH_HEARD_FROM = 0x200,
    MACH_MASTER_NODE_EXCLUSIVE = 0x400,
    MACH_GANG_SCHEDULE_CHANGED = 0x800,
    MACH_FIRST_STARTD_REPORT = 0x1000,
    MACH_VERIFY_SENT = 0x2000,
    MACH_INITIATORS_UNACCOUNTED = 0x4000,
    MACH_VERIFY_NEXT_PASS = 0x8000,
};

class cmMachine : public WqMachine {
public:
    // The schedule-daemon state word the central manager writes when it
    // declares the daemon down.
    static constexpr int kScheddDown = 7;
    // The oldest schedule daemon that knows of reservations.
    static constexpr int kReservationVersion = 90;

    cmMachine();
    ~cmMachine() override;
    static WqMachine* allocate() { return new cmMachine; }

    void cmInit(const String& name);
    void set_connected(int on);
    // The caller holds the machine lock (and "Update Queues" for the
    // schedule daemon's part).
    void machine_down();
    void schedd_up();
    void schedd_reset();
    void schedd_down();
    int check_schedd();
    void verify_steps();
    static void add_verify_steps(cmStep* s, void* vec, void* none);
    static void set_verify_on(cmStep* s, void* a, void* b);
    static void set_verify_off(cmStep* s, void* a, void* b);

    int enqueue_pending(cmStep* s);
    int enqueue_running(cmStep* s);
    int dequeue_pending(cmStep* s);
    int dequeue_running(cmStep* s);
    // Whether the step is in the pending (running) tree, under the lock.
    bool holds_pending(cmStep* s);
    bool holds_running(cmStep* s);
    // The caller holds the machine lock.
    RunClassRec* get_runclass(ClassRec* cls);
    RunClassRec* find_runclass(const char* cls);
    int runclass_count() const { return run_classes_.count(); }

    // The machine lock, traced with the caller's function name.
    void lock(const char* function);
    void unlock(const char* function);
    Semaphore& machine_lock() { return machine_lock_; }

    bool has(unsigned bit) const { return (state_flags & bit) != 0; }
    void set(unsigned bit) { state_flags |= bit; }
    void clear(unsigned bit) { state_flags &= ~bit; }

    // ---- what the machine record keeps for the central manager ----------------
    unsigned state_flags = MACH_NOT_VERIFIED;
    int schedd_state = kScheddDown;
    int fenced = 0;
    long long last_contact = 0;
    // Bits of more_flags (under the machine lock).
    static constexpr unsigned MACH2_BACKLEVEL_MAILED = 0x1;  // administrators told of its old protocol
    unsigned more_flags = 0;

    // ---- own fields ----------------------------------------------------------------
    std::vector<String> start_class_names;
    std::vector<int> start_counts;
    std::vector<int> start_counts_in_use;
    int max_smp_tasks = -2;
    int max_mpl_cnt = 0;
    int first_matrix_mark = 0;
    int startd_config_seen = 0;
    int startd_usec_seen = 0;
    float adjusted_loadavg = 0.0f;
    int adjustment_count = 0;
    float machprio_key = 0.0f;
    float new_machprio = 0.0f;
    int down_count = 0;
    ResourceAmount<int> steps_scheduled;
    ResourceAmount<int> tasks_running;
    ResourceAmount<int> exclusive_use;
    int preemption_mark = 0;
    int virtuallyPreemptedStepCount = 0;
    RunClassRec* current_run_class = nullptr;
    int max_jobs_scheduled = 0;
    int preempted_initiators = 0;
    int recovery_initiators = 0;
    int max_starters_cm = 0;
    int top_dog_start_class_limit = 0;
    // What the top step's reservation leaves at its delay time: starters
    // and initiators of its class free then, and a blocking top step's
    // tasks placed here.
    int backfill_starters = 0;
    int backfill_class_inits = 0;
    int top_dog_tasks = 0;
    int ordered_assignments = 0;
    long long swap_at_update = 0;
    long long disk_at_update = 0;
    int change_time = 0;
    int unpreemptable_step = 0;
    int index;
    int window_counts[3] = {0, 0, 0};
    StepQueue pending_steps;
    StepQueue running_steps;
    StepQueue resident_steps;
    BTreeManager<cmStep, cmStep> schedd_steppath;
    std::vector<int> running_steps_mpl;
    int RESprio = 0;
    int latest_end_time = 0;
    int already_reserved = 0;
    String active_reservation;
    int next_reservation_setup_time;
    std::vector<class cmReservation*> reservations_;

    // ---- machine reports, server path, accounting and gang slots (mach) ------
    // The start daemon's run policy: its classes with their starters, the
    // most starters at once and its START expression.
    struct RunClassPolicy {
        String name;
        int max_starters = 0;
        int starters_inuse = 0;
        unsigned flags = 0;  // kZeroMax: the class takes no steps here
    };
    static constexpr unsigned kZeroMax = 0x2;
    struct RunPolicy {
        std::vector<RunClassPolicy> classes;
        int max_starters = 0;
        std::shared_ptr<const Expr> start;  // null: cannot be evaluated
        String start_text;                  // as the start daemon reported it
        bool reported = false;              // read from a start daemon's record
    };
    RunPolicy run_policy;
    // Reads run_policy from the start daemon's record just decoded (its
    // classes, their starters in use, its START text); a record that lists
    // no class carries no policy, and the administration file's classes and
    // START stand for it. The caller holds the machine lock.
    void refresh_run_policy();
    // The machine's own queue: its reports are decoded there, one at a
    // time and in arrival order, off the listener thread. Made on first use.
    MachineQueue* local_queue();

    // Decode a report from `s` into this machine and act on it; non-zero
    // when it decoded. The caller holds no lock.
    // The record is checked first: it must name this machine.
    int startdInfo(const datum& record);
    int scheddInfo(const datum& record);
    // On the start daemon's first report: every reservation that names the
    // machine binds it, or re-evaluates it when it holds it already. The
    // caller holds no lock ("Update Queues" is taken here).
    void bindNamingReservations();
    // The caller holds the machine lock (and, for startdInfo's callers,
    // "serverpath" for reading).
    void set_initiators();
    void check_initiators();
    int update_from_context(int changed);
    void adjust_loadavg(int n);
    void update_serverpath();
    static void start_update_serverpath(void* machine);
    void do_update_serverpath();
    int check_server_avail();
    int check_state_avail();
    // MACHPRIO against this machine with its load average taken as
    // `loadavg` (logged with `success` at `flag`); -1.0e9 (logged with
    // `failure`) when it cannot be evaluated.
    float evaluate_machprio(double loadavg, const char* failure, uint64_t flag, const char* success);
    // Every run class: rescan bit clear, both stamps 0.
    void reset_run_classes();
    void for_each_runclass(void (*fn)(RunClassRec*, void*), void* arg);
    // Drops every run-class record: for a model whose class records go
    // while the machine records stay (the daemon's never go).
    void forget_run_classes();

    // Counters and their virtual spaces (kind 0: a machine the step runs
    // on, 1: the machine of its schedule daemon).
    ResourceAmount<int> steps_running;
    int exec_factor_99 = 0;
    void initializeRequirementsOnResources(int kind, cmStep* step);
    void increaseRequirementsOnResources(int kind, int tasks, int exclusive);
    void decreaseRequirementsOnResources(int kind, int tasks, int exclusive, cmStep* step);
    void increaseVirtualResourcesByRequirements(int kind);
    void decreaseVirtualResourcesByRequirements(int kind);
    void decreaseRealResourcesByRequirements(int kind);
    // Free initiators in virtual space k (max_starters less the tasks).
    int free_initiators(int k) const;
    int GetStartExprCount(const String& cls, int* count, int* in_use, int value, int mode);
    void update_step_suspendability();
    // Whether the machine's start daemon can suspend a step.
    bool can_suspend() const { return opsys_kind() == kSuspendingOpsys; }
    void resetTopDogStartClassConstraints();
    // ---- reservations and the per-node placement checks (MachineReservations.cpp)
    // The reservations that hold the machine, by start time, each with a
    // counted reference; add and remove take the machine lock, reset runs
    // under it.
    void addReservation(class cmReservation* r);
    void removeReservation(class cmReservation* r);
    void requeueReservation(class cmReservation* r);
    void resetReservationValues();
    int reservation_count() const { return static_cast<int>(reservations_.size()); }
    // The first reservation other than `skip` whose window [setup begin,
    // end) meets [begin, end), or null (no reference). Machine lock held.
    class cmReservation* overlapWithReservation(int begin, int end, class cmReservation* skip);
    // Whether the step, from the current virtual space's time to its end
    // (plus `seconds`), would run into a reservation of this machine other
    // than its own. The caller holds the machine lock.
    bool overlapWithReservation(cmStep* step, int seconds);
    // The placement's reservation test (machine lock and "Update Queues"
    // held): true, logged, when the step may not use the machine now for
    // a reservation's sake.
    bool reservationBlocks(cmStep* step);
    // The latest hard end of the resident steps not bound to `r` (subset 1:
    // of the non-preemptable ones only). Machine lock held.
    int runningStepsEndtime(int subset, class cmReservation* r);
    // Whether a step bound to reservation `id` runs here.
    bool runningBoundSteps(const String& id);
    // How ready the machine is for a reservation starting now (a
    // RESAvailability). Machine lock held.
    int prepareForReservationUse();
    static String RESAvailabilityString(int value);
    // The names of the reservations holding the machine, by start time.
    std::vector<String> reservation_names();
    // How freely a reservation of [begin, end) may take this machine (the
    // machine lock is taken here): 0 not permitted, 1 another reservation
    // overlaps, 2 running steps overlap, 3 only preemptable steps overlap
    // and an administrator (`who` 3) may reserve it under the "high"
    // reservation priority, 4 free.
    int availableForReservation(int begin, int end, class cmReservation* existing, int who);
    // True when one of the machine's adapters is `adapter` by name and
    // network type.
    bool hasAdapter(const WqAdapter* adapter) const;

    // The kind of CPU sets the machine supports (RSetReq numbering). -1
    // takes it from what the machine has: MCMs give MCM affinity, the
    // ConsumableCpus resource gives CPU sets, else none.
    int rset_support = -1;
    int rsetSupport();
    // How many task instances the machine's CPU sets can hold for `req`
    // (at most `wanted`, 0 when fewer than `least`; a very large number
    // when sets do not limit it), or 0 when the request's kind is not the
    // machine's. With `when` 0 in virtual space 0 one usage per instance
    // is appended to `out` (owned by the caller); `spread` is minus the
    // MCMs the last MCM selection spanned (0 for other kinds).
    int checkRSetUsage(const RSetReq& req, int least, int wanted, std::vector<RSetUsage*>& out, int when, int& spread);
    // How many instances of `req` the adapters of one MCM serve together
    // (each asked in turn until they reach `wanted`), with one usage per
    // instance in `out` when `when` is 0 (owned by the caller).
    int checkAffinityAdapterUsage(const AdapterReq* req, int wanted, std::vector<WqAdapterUsage*>& out,
                                  const std::vector<WqAdapter*>& adapters, int when) const;

    // The gang node schedule: per CPU (0 to the run policy's maximum
    // starters - 1) its time slices by level, each holding a step or none.
    // The caller holds the machine lock.
    struct TimeSlice {
        cmStep* step = nullptr;
        int factor = 0;
    };
    std::vector<std::vector<TimeSlice>> node_schedule;
    void consumeGangMatrixSlot(int cpu, int level, cmStep* step);
    void releaseGangMatrixSlot(int cpu, int level);
    cmStep* queryGangMatrixSlot(int cpu, int level);
    int getCurrentMPL() const;
    void setCurrentMPL(int n);
    int getLowestAvailableMPL() const;
    // The machine's row in the gang scheduler's newest managed matrix that
    // has one (a counted reference for the caller); null when none has or
    // the central manager runs another scheduler (cm/gang).
    class NodeSchedule* getExpandedNodeSchedule();

    // ---- consumable resources ------------------------------------------------------
    // The machine's consumable resources from its configuration's
    // "Name(amount)" words (memory in megabytes unless a unit b, kb, mb, gb
    // or tb follows). A resource known already keeps what steps hold of it;
    // one no longer configured keeps its holdings with a total of 0, so
    // the steps that hold it give it back and no new step gets it. The
    // caller holds the machine lock. ConsumableCpus(ALL) and
    // ConsumableMemory(ALL) take the processors or real memory the start
    // daemon reports (0 until it has); with `enforce`, a configured amount
    // of either is held to what it reports.
    void set_configured_resources(const String& text, bool enforce = false);
    // Carries the start daemon's figures into those two resources (after
    // each report and at a reconfiguration; the caller holds the lock).
    void apply_reported_resources();
    bool resource_from_report(const String& resource) const;

    // ---- preemption and accounting ---------------------------------------------
    // The step-name list of the machine record again from resident_steps
    // (the caller holds the machine lock).
    void rebuild_step_list();

private:
    MachineQueue* local_queue_ = nullptr;
    int enqueue_on_machines(cmStep* s, StepQueue cmMachine::*tree, const char* op);
    int dequeue_from(cmStep* s, StepQueue cmMachine::*tree, const char* function);
    bool holds_in(cmStep* s, StepQueue cmMachine::*tree, const char* function);
    // Every step of schedd_steppath, each with a reference the caller gives back.
    std::vector<cmStep*> owned_steps();

    Semaphore machine_lock_{1, 0, "cm_machine"};
    BTreeManager<RunClassRec, char> run_classes_;
    // The resources configured as ALL, and whether configured amounts are
    // held to the start daemon's figures.
    std::vector<String> from_report_;
    bool enforce_reported_ = false;

public:
    // ---- (negotiation) -------------------------------------------------------
    // fn(record) for every run-class record in class-name order; the caller
    // holds the machine lock and fn does not change the tree.
    template <class F>
    void for_each_runclass(F fn) {
        BT_Path::Stack p(0, 5);
        for (void* e = run_classes_.cursor().locate_first(p); e; e = run_classes_.cursor().locate_next(p))
            fn(static_cast<RunClassRec*>(e));
    }
};

// Machines by descending index.
int machine_index_compare(void* a, void* b);
// The server path's order: higher machine priority first, then machine
// number (the order is total, so two machines never compare equal).
int machine_prio_compare(void* a, void* b);
