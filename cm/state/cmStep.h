// The central manager's record of one job step: the data model's Step plus
// what scheduling needs: links to its schedule daemon's machine, its user,
// group and class records and its cmJob, the machines it runs on, the keys
// the step queues order it by, wall-clock end times, its preemption state
// and the transactions that still refer to it.
//
// A central manager holds every step of the cluster, so a cmStep keeps only
// what every step needs inline; the containers that few steps ever fill
// (gang lists, machine maps, rejections, outstanding transactions, ...)
// live in an extension made on first use.
//
// Fields are read and changed under the step's lock (and "Update Queues"
// for what the queues order by); initialize runs once on the receiving
// thread before the step is filed.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "base/UiList.h"
#include "records/CpuManager.h"
#include "records/Step.h"
#include "state/OnDemandVector.h"
#include "thread/BTreeManager.h"
#include "thread/Semaphore.h"

class AuxClassRec;
class BitArray;
class ClassRec;
class GroupRec;
class OutboundTransAction;
class UserRec;
class cmJob;
class cmMachine;
class CpuUsage;
class Node;

// A machine that rejected the step, and when.
struct RejectedStepMach {
    cmMachine* machine;
    long long time;
};

// Bits of cmStep::cm_flags.
enum cmStepFlag : int {
    CM_VERIFY_PENDING = 0x1,
    CM_REQUEUED = 0x2,
    QUEUED_STEP = 0x8,
    CM_ACTIVE = 0x10,
    // A preempted step's running counts are kept while it waits (backfill).
    CM_PREEMPT_COUNTED = 0x20,
    // The step is its class domain's top step in this gang cycle.
    CM_GANG_TOP_DOG = 0x40,
};

class cmStep : public Step {
public:
    cmStep();
    ~cmStep() override;
    static Step* allocate() { return new cmStep; }

    // One-time set-up of a decoded step.
    // False, with a log line, when the job's schedule daemon is no
    // configured machine: such a step is refused, the daemon goes on.
    bool initialize();
    int calculate_sysprio();
    Element* fetch(WQ_Specification spec) override;
    Element* fetch(const char* name) override;
    int insert(WQ_Specification spec, Element* e) override;

    // Small queries.
    bool willEndBy(long long t);
    bool usesMachine(cmMachine* m);
    bool usesMachine(const std::vector<String>& names);
    // Any machine of the tree, walked in order (the caller holds its lock).
    template <class K>
    bool usesMachine(BTreeManager<cmMachine, K>& machines) {
        BT_Path::Stack p(0, 5);
        for (void* e = machines.cursor().locate_first(p); e; e = machines.cursor().locate_next(p))
            if (usesMachine(static_cast<cmMachine*>(e))) return true;
        return false;
    }
    void updateOldestWQVersion();
    void adj_expected_end_time(int seconds);
    void adj_soft_limit_end_time(int seconds);
    void dispatched(int t);
    void createJobKey();
    void createAcctKey();
    void removeMachines();
    void removeAdapters();
    // A vacated step is Idle again in the data model (restoreStepToIdle);
    // a node count that changed with it drops the node bitmaps of the old
    // nodes and the step's vector-map and gang marks.
    void transformStep();
    int get_maximum_nodes();
    int totalMachines();
    // Bound to a reservation, or asking to be: such a step waits with its
    // reservation, never in the general wait queue.
    bool has_reservation_request() const { return !reservationId.empty() || !requested_reservation_id().empty(); }
    // A reservation the step asks to be bound to (reservationId is the one
    // it is bound to); empty when none. Kept in the extra fields.
    const String& requested_reservation_id() const;
    void set_requested_reservation_id(const String& id);

    // The step's state change as every requeue logs it; the current state
    // becomes the previous one.
    void change_state(int s);

    // ---- links (set by initialize; never changed after) -------------------
    cmMachine* schedd_machine = nullptr;
    cmMachine* first_run_machine = nullptr;
    UserRec* user_rec = nullptr;
    GroupRec* group_rec = nullptr;
    ClassRec* class_rec = nullptr;
    AuxClassRec* user_class_rec = nullptr;
    AuxClassRec* group_class_rec = nullptr;
    // The job of the step's identifier in the job index (counted): the
    // step's own job, unless a job of that identifier was known already.
    cmJob* cmjob() const { return cm_job_; }

    // The machines the step runs on; room for get_maximum_nodes() entries
    // (null when that is none).
    cmMachine** run_mach() const {
        if (run_mach_capacity_ > 1) return run_mach_.many;
        return run_mach_capacity_ == 1 ? const_cast<cmMachine**>(&run_mach_.one) : nullptr;
    }
    int run_mach_capacity() const { return run_mach_capacity_; }
    int run_mach_count = 0;
    // Scheduling marks, kept beside the count to fill its 8-byte word (a
    // central manager holds every step of the cluster).
    unsigned char assigned = 0;
    unsigned char preempt_dependency = 0;
    unsigned char released_by_preempt = 0;
    unsigned char suspendable = 0;

    // ---- scheduling fields ------------------------------------------------
    // Why the step could not be placed, for its JobNotRun: the scheduler's
    // tests append their reasons; the cycle clears it before a try.
    LazyString not_run_text;
    // Left by the step's vector map: the most tasks of the whole cluster
    // (and, in the Extra, of each machine).
    int max_cluster_tasks = 2147483647;
    int assigned_tasks = 0;
    int vector_map_stamp = 0;
    int queue_date = 0;
    int order_date = 0;
    // Marks (0 or 1): the step's soft limit passed; vacated, waiting for
    // its requeue. Bytes, kept beside the order date to fill its word.
    unsigned char soft_limit_passed = 0;
    unsigned char vacated = 0;
    // The state the step was last filed in (-1 before its first filing): a
    // byte in the same word, as every state number fits one.
    signed char last_state = 0;
    unsigned sequence = 0;
    // When the assigned queue gives the step up (whole seconds: the queue
    // orders and fires by the second).
    int assigned_time = 0;
    double step_stamp = 0.0;
    // The cycle's stretch in which a running limit passed this step over.
    unsigned long long held_epoch = 0;
    int cm_flags = 0;
    int starting = 0;
    int hard_end = 0;
    int expected_end = 0;
    int soft_end = 0;
    int dispatch_time = 0;

    // The queue date as SYSPRIO reads it (QDate): seconds from the central
    // manager's start to queue_date.
    int qdate() const;
    // The disk the step needs on a machine: its executable's size, read
    // from its master task's variables (which the central manager never
    // changes), so that a step keeps no copy.
    long long disk_needed() { return execSize(); }
    // The counts SYSPRIO reads (UserQueuedJobs, ..., GroupTotalJobs): the
    // step's user's and group's records hold them, so a step keeps no copy;
    // 0 for a record the step has none of.
    struct SysprioCounts {
        int user_queued = 0, user_running = 0, user_total = 0;
        int group_queued = 0, group_running = 0, group_total = 0;
    };
    SysprioCounts sysprio_counts() const;

    // Arrival numbers; incremented on the receiving thread only.
    static unsigned GlobalStepCnt;

    // ---- the fields few steps fill -------------------------------------------
    // One machine's CPUs of a step that asks for ConsumableCpus.
    struct CpuCharge {
        cmMachine* machine = nullptr;
        std::shared_ptr<CpuUsage> usage;
        bool cpus = false;  // counted in the machine's used CPUs
        bool mcm = false;   // counted on the usage's first MCM
    };
    struct Extra {
        UiList<cmStep> gang_steps;
        std::vector<int> gang_tasks;
        std::vector<String> down_machines;
        std::vector<RejectedStepMach> rejected_machines;
        std::vector<std::unique_ptr<BitArray>> node_maps;
        std::vector<int> node_order;
        // The vector map kept with node_maps: by machine index the geometry
        // position a machine qualified for (-1 none), the machine count
        // the map was built for (-1 never), and a modification's demand
        // for a complete rebuild (above 0).
        std::vector<int> node_qualified;
        // The most tasks each machine (by its index) can take of the step.
        std::vector<int> max_machine_tasks;
        int vector_map_machines = -1;
        std::vector<int> vector_map_fields_c;
        int recreate_step_vector = 0;
        UiList<OutboundTransAction> transactions;
        Semaphore activeTransactions{1, 0, "activeTransactions lock"};
        std::vector<String> preempt_wait_list;
        std::vector<CpuCharge> cpu_charges;
        String requested_reservation_id;
        // The machines the step names for its nodes and, per node, the
        // position of its machine in that list.
        std::vector<String> host_list;
        std::vector<int> host_list_index;
        // Preemption and gang bookkeeping: all zero for a step never
        // preempted, weighed for a gang preemption or on a recovery path.
        int preempt_count = 0;
        long long last_preempt_time = 0;
        int gang_preempt_rank = 0;
        int gang_preempt_key = 0;
        int on_recovery_path = 0;
        Extra();
        ~Extra();
    };
    // Made on first use (safe from any thread).
    Extra& extra();
    // Null while nothing was put there.
    Extra* extra_if_any() const { return extra_.load(std::memory_order_acquire); }
    // The most tasks machine `index` can take of the step by its vector
    // map; `otherwise` when the map has no entry for it.
    int max_machine_tasks(int index, int otherwise) const {
        const Extra* x = extra_if_any();
        if (!x || index < 0 || static_cast<size_t>(index) >= x->max_machine_tasks.size()) return otherwise;
        return x->max_machine_tasks[static_cast<size_t>(index)];
    }

    // ---- preemption and gang bookkeeping (kept in the Extra) ------------------
    // Read as 0 while the step has no Extra; setting 0 makes none. The
    // times preempted and the last preemption's time order a preemption's
    // victims; the gang rank and key are a gang preemption's weighing; a
    // step on the recovery path waits there for its machines.
    int preempt_count() const { return extra_value(&Extra::preempt_count); }
    void set_preempt_count(int v) { set_extra_value(&Extra::preempt_count, v); }
    long long last_preempt_time() const { return extra_value(&Extra::last_preempt_time); }
    void set_last_preempt_time(long long t) { set_extra_value(&Extra::last_preempt_time, t); }
    int gang_preempt_rank() const { return extra_value(&Extra::gang_preempt_rank); }
    void set_gang_preempt_rank(int v) { set_extra_value(&Extra::gang_preempt_rank, v); }
    int gang_preempt_key() const { return extra_value(&Extra::gang_preempt_key); }
    void set_gang_preempt_key(int v) { set_extra_value(&Extra::gang_preempt_key, v); }
    int on_recovery_path() const { return extra_value(&Extra::on_recovery_path); }
    void set_on_recovery_path(int v) { set_extra_value(&Extra::on_recovery_path, v); }

    // ---- the host list ---------------------------------------------------------
    // A step may name the machine of each of its nodes. The list is the
    // central manager's own: nothing on the wire carries it, and a step
    // without one is placed on the machines its map allows.
    int host_list_count() const {
        const Extra* x = extra_if_any();
        return x ? static_cast<int>(x->host_list.size()) : 0;
    }
    // Node i's machine is the host at `index[i]`; a node without an index
    // takes the host at its own position.
    void set_host_list(std::vector<String> hosts, std::vector<int> index = {}) {
        Extra& x = extra();
        x.host_list = std::move(hosts);
        x.host_list_index = std::move(index);
    }
    int host_list_index(int node) const {
        const Extra* x = extra_if_any();
        if (x && node >= 0 && static_cast<size_t>(node) < x->host_list_index.size())
            return x->host_list_index[static_cast<size_t>(node)];
        return node;
    }
    // The host named for the node; empty when the list has no such entry.
    String host_of_node(int node) const {
        const Extra* x = extra_if_any();
        const int i = host_list_index(node);
        if (!x || i < 0 || static_cast<size_t>(i) >= x->host_list.size()) return String();
        return x->host_list[static_cast<size_t>(i)];
    }
    // The name a node's generated IP adapter is looked up by on a machine:
    // the node's host when the step names hosts, else the machine's name.
    String interface_host(int node, const String& machine_name) const {
        return host_list_count() > 0 ? host_of_node(node) : machine_name;
    }

    // ---- receiving (what a schedule daemon reports) ----------------------
    // The state a reported state stands for here: the schedule daemon's
    // passing states fold into the ones the queues hold.
    static int received_state(int reported);
    // ---- step counters (mach) ---------------------------------------------------
    // Counts a step reported running into its machines, class, user and
    // group, filling run_mach, and rebuilds its wall-clock end times; the
    // reverse takes it out of the machines it gives up. The caller holds
    // "Update Queues" and the step; machine locks are taken inside.
    void increment_count();
    void decrement_count();
    // What the step put into one machine's counters (an assignment or
    // increment_count): decrement_count lowers exactly these and nothing
    // for a machine the step was never counted on.
    struct CountedUse {
        cmMachine* machine = nullptr;
        String run_class;  // found again by name: run-class records may be rebuilt
        int tasks = 0;     // run-class count and tasks_running
        int steps = 0;     // steps_running
        int totals = 0;    // the class's, user's and group's cur_total_tasks
        bool exclusive = false;
        // The virtual space the counting wrote its change to (the one after
        // the last interfering space; -1 none): the give-back takes the
        // change back there, so every space is as before the step.
        int space = -1;
    };
    // (Made on first use: an idle step has none.)
    OnDemandVector<CountedUse> counted_uses;
    // The consumable resources one node's instances take on a machine:
    // each task's amount times its tasks per instance times `instances`,
    // for every resource the machine has and the cluster schedules by,
    // and the user-space adapter windows of the step's adapter requests
    // for the node's tasks there, held under the step's identifier; give_back_resources returns all
    // the step holds on the machine (once: a second call finds nothing)
    // and, when something came back, has the machine look at every step
    // of its classes again.
    // The caller holds the machine lock.
    void charge_resources(Node& node, cmMachine& m, int instances);
    // Only the resources of `selection` (a WqResource::Selection), and the
    // adapter windows.
    void charge_resources(Node& node, cmMachine& m, int instances, int selection);
    // A suspended step that keeps its machines gives back only its
    // preemptable resources (the cluster's and its machines', with the
    // adapter windows); at its resume it takes them again, all or (when
    // one of them is in use now, logged) none, false then.
    void give_back_preemptable_resources();
    bool take_back_preemptable_resources();
    void give_back_resources(cmMachine& m);
    // Resources are charged for the plan up to the scheduler's last
    // interfering virtual space and given back exactly as charged. A
    // requirement of a resource the machine does not have is charged to the
    // cluster's floating resource of the name, when there is one; those
    // come back with give_back_floating_resources (decrement_count gives
    // back every one). `selection` a WqResource::Selection: every resource,
    // or only the preemptable ones (what a preempted step gives back).
    void give_back_resources(cmMachine& m, int selection);
    void give_back_floating_resources(int selection);
    // The CPUs of its own each task of a step that asks for ConsumableCpus
    // takes on a machine that has them (and the tasks counted on the MCMs
    // of those CPUs for a step that asks for MCM affinity): charged once per
    // machine, given back once by give_back_cpus. The caller holds the
    // machine lock.
    // (The charges live in the step's Extra: few steps ask for CPUs.)
    const std::vector<CpuCharge>& cpu_charges() const;
    void charge_cpus(Node& node, cmMachine& m, int instances);
    // The step's resource-set request for one instance of `node`: its kind
    // from the step's "rset" (none when it names none), the CPUs each task
    // asks for, and for MCM affinity the options below and the step's
    // first adapter requirement.
    RSetReq rset_request(Node& node);
    // The MCM affinity options (McmReq codes; unset when none was given),
    // read from the step's "mcm_affinity_options" when it is initialised.
    void read_mcm_options();
    // (Bytes: the codes are small, and every step carries them.)
    signed char mcm_memory = McmReq::UNSET;
    signed char mcm_adapter = McmReq::UNSET;
    signed char mcm_allocation = McmReq::ACCUMULATE;
    void give_back_cpus(cmMachine& m);
    // ---- preemption and termination (preempt; Preempt.cpp) -------------------
    // The caller holds "Update Queues" and the step's write lock.
    // The preemption order to the schedule daemon; what the step holds is
    // given back unless the backfill scheduler keeps it until the daemon
    // reports the preemption, or the step keeps its share (below).
    void preempt();
    // Under the default scheduler a suspended step keeps its machines'
    // share: nothing starts beside its stopped tasks, and nothing but a
    // resume brings it back, on the machines it holds.
    static bool suspended_steps_keep_share();
    // A Preempted step that kept its share is resumed where it stands: its
    // preemptable resources taken again, Resume Pending, and the resume
    // order to its schedule daemon; false (nothing changes) when those
    // resources are in use now.
    bool resume_in_place();
    // preempt, then Preempt Pending; last_state keeps the state before.
    void preempt_hold();
    void preempt_nohold();
    // A user's preemption becomes a system one, which the scheduler may
    // resume; false (logged) when the step was not the user's.
    bool preempt_unhold();
    // The step's tasks leave its machines' and run classes' counts.
    void preempt_used_resources();
    // Whether a PREEMPT_CLASS entry of this step's class names the other's
    // class (or "allclasses"); the first matching entry's type and priority.
    bool canPreemptStep(cmStep* other);
    bool getPreemptRuleForStep(cmStep* other, int& type);
    bool getPreemptRuleForStep(cmStep* other, int& type, int& priority);
    // The same entry's method (0 suspends; 1 to 4 end the step, ClassRec.h).
    bool getPreemptMethodForStep(cmStep* other, int& method);
    bool sharesMachinesWithStep(cmStep* other);
    // Type 0 removes (Remove Pending), any other vacates (Vacate Pending; 2
    // also sets USER_HOLD, 3 SYSTEM_HOLD); the order names `requester`.
    void terminate(const String& requester, int type);
    // The orders queued for this step (each listed with a reference), and
    // their withdrawal when the step is removed.
    void enqueued(OutboundTransAction* t);
    void dequeued(OutboundTransAction* t);
    void purgeTransActions();
    // Orders listed now (for log lines and tests).
    int outstanding_transactions();
    // fn(node, machine, usage, tasks) for every machine usage of every node,
    // in node order, while fn returns true; tasks is the node's initiators
    // per instance times its instances on that machine.
    template <class F>
    void for_each_machine_usage(F fn) {
        for (int i = 0; i < nodeCount(); ++i) {
            Node* node = nodes()[i];
            if (!node) continue;
            UiLink* c = nullptr;
            while (WqMachine* m = node->machines().next(c)) {
                NodeMachineUsage* usage = MachineUsageList::attribute(c);
                if (!fn(node, m, usage, node->initiatorCount(0) * (usage ? usage->instances() : 1))) return;
            }
        }
    }
    // ---- job keys (assigning and starting) ------------------------------------
    // Whether jobKey is registered with the central manager's keys: a key
    // that came with a step never filed is no key of ours to give back.
    bool job_key_held = false;

private:
    void build_step_context();
    template <class T>
    T extra_value(T Extra::*field) const {
        const Extra* x = extra_if_any();
        return x ? x->*field : T{};
    }
    template <class T>
    void set_extra_value(T Extra::*field, T value) {
        if (value != T{} || extra_if_any()) extra().*field = value;
    }

    // Room for `room` machines (0 none), all empty.
    void set_run_mach_room(int room);

    int run_mach_capacity_ = 0;
    // Most steps run on one machine: its slot is the pointer itself, and
    // only a step of more nodes has a block of its own.
    union {
        cmMachine* one;
        cmMachine** many;
    } run_mach_{nullptr};
    cmJob* cm_job_ = nullptr;  // counted
    std::atomic<Extra*> extra_{nullptr};
};

// Orderings of the step trees: negative when the first goes first.
int step_prio_compare(cmStep* a, cmStep* b);
int step_uprio_compare(cmStep* a, cmStep* b);
int step_compare(cmStep* a, cmStep* b);
int step_id_compare(cmStep* s, const String& key);
int step_preempt_prio_compare(cmStep* a, cmStep* b);
int step_preempted_prio_compare(cmStep* a, cmStep* b);
// The same in the form the trees take (both arguments steps; for the id
// order the key string first).
int step_prio_compare_v(void* a, void* b);
int step_uprio_compare_v(void* a, void* b);
int step_compare_v(void* a, void* b);
int step_id_compare_v(void* key, void* step);
int step_preempt_prio_compare_v(void* a, void* b);
int step_preempted_prio_compare_v(void* a, void* b);
