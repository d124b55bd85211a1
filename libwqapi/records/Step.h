// Job steps. JobStep is what steps and step lists share (name, number,
// variables, the lock, predecessor and successor lists); a Step is one
// step of a job (state, flags, priorities, nodes, machines); a StepList
// holds a job's steps in order.
//
// A step is identified as "<schedd host>.<job number>.<step number>".
// Its fields are read under contextReadLock and changed under contextLock;
// its reference count is an atomic word, so references can be taken and
// given back while another thread holds the step lock. A step list takes
// no lock of its own: its job's owner guards it.
#pragma once

#include <atomic>
#include <memory>

#include "base/AttributedList.h"
#include "base/UiList.h"
#include "model/Context.h"
#include "model/ModelFields.h"
#include "records/Adapter.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Status.h"
#include "records/StepVars.h"
#include "thread/Semaphore.h"

class Job;
class Step;

// Step flag word.
enum StepFlag : unsigned {
    STEP_REJECTED = 0x1,
    // The same bit in a step its schedule daemon sends to start: that
    // daemon's machine has user-environment programs (the starters run them).
    STEP_USER_ENV_CONFIGURED = 0x1,
    MOVE_JOB_HOLD = 0x2,
    ORDERED = 0x4,
    SYSTEM_HOLD = 0x8,
    USER_HOLD = 0x10,
    // A running step whose machine is suspended (its tasks stopped there):
    // the schedule daemon sets it from the machines' statuses and the
    // central manager takes it from the schedule daemon's copy; it goes
    // when the machines run it again or the step leaves Running.
    MACHINE_SUSPENDED = 0x20,
    CPU_LIMIT_USER = 0x40,
    CORE_LIMIT_USER = 0x80,
    DATA_LIMIT_USER = 0x100,
    FILE_LIMIT_USER = 0x200,
    RSS_LIMIT_USER = 0x400,
    STACK_LIMIT_USER = 0x800,
    BULKXFER = 0x1000,
    SUSTAINING_JOBSTEP = 0x2000,
    JOB_PARALLEL = 0x4000,
    JOB_PVM3 = 0x8000,
    IMMEDIATE = 0x10000,
    NO_ALLOCATE = 0x20000,
    INTERACTIVE = 0x40000,
    API_ACTIVE = 0x80000,
    API_SYNC_START = 0x100000,
    SYSPRIO_FIXED = 0x200000,
    JOB_USER_EXITS_OK_OLD = 0x400000,
    CREDENTIALS_CAPTURED_OLD = 0x800000,
    NODE_USAGE_SHARED = 0x1000000,
    SCHEDD_DOWN = 0x2000000,
    CLASS_MAXJOBS = 0x4000000,
    USER_MAXJOBS = 0x8000000,
    GROUP_MAXJOBS = 0x10000000,
    MAX_QUEUED_STEP = 0x20000000,
    DEPENDENT_STEP = 0x40000000,
    MAX_STEPS_SCHEDULED = 0x80000000u,
};
// The name of one flag bit; null for a word of several bits.
const char* step_flag_name(unsigned bit);

class JobStep : public Context {
public:
    JobStep();
    ~JobStep() override;
    const FieldTable* fields() const override { return fields_table(); }
    static const FieldTable* fields_table();

    const String& name() const { return name_; }
    void setName(const String& n) { name_ = n; }
    int number() const { return number_; }
    void setNumber(int n) { number_ = n; }
    // The variables of the step (made with their defaults when missing).
    StepVars& stepVars();
    void setStepVars(StepVars* v) { step_vars_.reset(v); }
    int queueKey() const { return queue_key_; }
    void setQueueKey(int k) { queue_key_ = k; }

    // Steps that must end before this one, and the steps waiting for it
    // (made when first asked for: most steps have none).
    UiList<Step>& predecessors() { return links().predecessors; }
    UiList<Step>& successors() { return links().successors; }
    void addSucc(Step* s) { successors().insert_last(s); }
    void removeSucc(Step* s);

    // A single step is a step list of one.
    virtual Step* getFirstJobStep(UiLink*& cursor) = 0;
    virtual Step* getNextJobStep(UiLink*& cursor) = 0;
    virtual int size() const = 0;

protected:
    // The identifier as the record's "id" field carries it. Each kind keeps
    // its own: every step has one, a step list nearly never, so a list
    // holds a pointer where a step holds the text.
    virtual const String& idText() const = 0;
    virtual void setIdText(const String& id) = 0;

    struct Links {
        UiList<Step> predecessors;
        UiList<Step> successors;
    };
    Links& links();

    // (The words first: they fill the base's last word.)
    int number_ = 0;
    int queue_key_ = -1;
    std::atomic<bool> id_known_{false};
    // Step names repeat from job to job ("0", "1", the job command file's
    // step names): one text each.
    SharedString name_;
    ContextRef<StepVars> step_vars_;
    std::unique_ptr<Links> links_;
};

class Step : public JobStep {
public:
    // Step state codes.
    enum State {
        IDLE = 0,
        PENDING = 1,
        STARTING = 2,
        RUNNING = 3,
        COMPLETE_PENDING = 4,
        REJECT_PENDING = 5,
        REMOVE_PENDING = 6,
        VACATE_PENDING = 7,
        COMPLETED = 8,
        REJECTED = 9,
        REMOVED = 10,
        VACATED = 11,
        CANCELED = 12,
        NOT_RUN = 13,
        TERMINATED = 14,
        UNEXPANDED = 15,
        SUBMISSION_ERROR = 16,
        HOLD = 17,
        DEFERRED = 18,
        NOT_QUEUED = 19,
        PREEMPTED = 20,
        PREEMPT_PENDING = 21,
        RESUME_PENDING = 22,
    };
    static constexpr int kStateCount = 23;
    // Job types.
    enum Mode { SERIAL = 0, PARALLEL = 1, PVM = 2, NQS = 3 };
    // Sharing of machines.
    enum Sharing { SHARED = 0, SHARED_STEP = 1, NOT_SHARED_STEP = 2, NOT_SHARED = 3, SLICE_NOT_SHARED = 4 };

    Step();
    ~Step() override;
    int sub_type() const override { return WQ_TYPE_STEP; }
    const FieldTable* fields() const override;
    Element* fetch(WQ_Specification spec) override { return JobStep::fetch(spec); }
    Element* fetch(const char* name) override { return JobStep::fetch(name); }
    // Makes every step of this process; a daemon installs its own subclass.
    static AllocFcn<Step> _allocFcn;
    static Step* allocate() { return new Step; }

    // "<schedd host>.<job number>.<step number>"; empty while the step
    // belongs to no job and was given no identifier.
    const String& id();
    void setId(const String& id);
    Job* job() const { return job_; }
    // The job this step belongs to (the job holds the step, not the other
    // way round).
    void setJob(Job* j);

    int state() const { return state_; }
    int prevState() const { return prev_state_; }
    // The current state becomes the previous one.
    void setState(int s) {
        prev_state_ = state_;
        state_ = s;
    }
    const char* stateName() const { return stateName(state_); }
    static const char* stateName(int code);
    // The classes of state codes, from one table (false for a code outside
    // the states):
    //   idle-like     0, 5, 7, 9, 11, 17, 18, 19: waiting for machines (what
    //                 a change of its requirements may still touch)
    //   running-like  1, 2, 3, 20, 21, 22
    //   terminating   4, 6, 8, 10, 12, 14
    //   ended         6, 8, 10, 12, 13: the central manager's completed
    //                 states, nothing left to schedule
    //   in execution  1, 2, 3, 7, 20, 21, 22: dispatched and not back, what a
    //                 rejection or vacate takes out of execution
    //   counts as running  1, 2, 3, 7: counted against the running limits
    //                 of its schedule daemon, user and group
    //   on machines   1 to 7, 20, 21, 22: has machines that hold it, which a
    //                 restarted schedule daemon asks about
    bool isIdleLike() const { return isIdleLike(state_); }
    bool isRunningLike() const { return isRunningLike(state_); }
    bool isTerminating() const { return isTerminating(state_); }
    static bool isIdleLike(int code);
    static bool isRunningLike(int code);
    static bool isTerminating(int code);
    static bool hasEnded(int code);
    static bool isInExecution(int code);
    static bool countsAsRunning(int code);
    static bool isOnMachines(int code);

    unsigned flags() const { return static_cast<unsigned>(flags_); }
    void setFlags(unsigned f) { flags_ = static_cast<int>(f); }
    void setFlag(unsigned bit) { setFlags(flags() | bit); }
    void clearFlag(unsigned bit) { setFlags(flags() & ~bit); }
    bool hasFlag(unsigned bit) const { return (flags() & bit) != 0; }

    int mode() const { return mode_; }
    void setMode(int m) { mode_ = m; }
    bool isSerial() const { return mode_ == SERIAL; }
    bool isParallel() const { return mode_ == PARALLEL; }

    // Priorities.
    int prio = 0;
    int userSysprio = 0;
    int groupSysprio = 0;
    int classSysprio = 0;
    int sysprio = 0;
    int q_sysprio = 0;
    int prev_q_sysprio = 0;

    int sharing = SHARED;
    LazyString reservationId;
    // The reservation the step asks to be bound to; "MAKERES": the one being
    // made from its own job. Empty once the step is bound.
    LazyString requestedReservationId;
    LazyString dependency;
    LazyString taskGeometry;
    long long accountKey = 0;
    int jobKey = -1;
    int dispatchTime = 0;
    // How many times the central manager dispatched the step (each start).
    int dispatchCount = 0;
    int minProtocolVersion = 0;
    LazyString preemptingStepId;
    // The steps this step waits to see preempted before it can start, as the
    // central manager last rebuilt them for a job query.
    LazyVector<String> preemptWaitList;
    LazyString tracker;
    LazyString trackerArgs;
    double execFactor = 1.0;
    int umask = 0;
    int preemptable = 1;
    int completionCode = 0;
    int startTime = 0;
    int completionDate = 0;
    // (Here, beside the date, rather than beside the protocol version: the
    // record then has no padding word.)
    int mplId = 0;

    ContextVector<Node>& nodes() { return nodes_; }
    void addNode(Node* n) { nodes_.insert(n); }
    int nodeCount() const { return nodes_.size(); }
    ContextVector<AdapterReq>& adapterReqs() { return adapter_reqs_; }

    // The machines of the step, each with its status there.
    AttributedList<WqMachine, Status>& machineList() { return machines_; }
    // The status of m, made (state 1) and listed when m is not listed yet.
    Status* addMachine(WqMachine* m);
    Status* statusOf(WqMachine* m) { return machines_.attribute_of(m); }
    bool removeMachine(WqMachine* m) { return machines_.remove(m); }
    WqMachine* getFirstMachine();
    // What the last start left on the step goes, as it is Idle again: the
    // machines it ran on with their statuses, and each node's machine
    // usages with their adapter usages. The nodes themselves stay.
    void restoreStepToIdle();
    int machineCount() const { return machines_.count(); }
    // The usage of m in the first node that has it; null when none has.
    NodeMachineUsage* findMachineUsage(WqMachine* m);

    // The step's master task (the first task of type 1), else its first
    // task; null without tasks.
    Task* masterTask();
    // Size of what the step runs: its master task's executable.
    long long execSize();

    Step* getFirstJobStep(UiLink*&) override { return this; }
    Step* getNextJobStep(UiLink*&) override { return nullptr; }
    int size() const override { return 1; }

    // The step lock, traced at D_LOCKING. The static forms also accept a
    // null step (logged with the caller's line, no lock taken); the
    // WQ_STEP_* macros pass the caller's function and line.
    void contextLock() override { writeLock(this, __PRETTY_FUNCTION__, __LINE__); }
    void contextReadLock() override { readLock(this, __PRETTY_FUNCTION__, __LINE__); }
    void contextUnLock() override { unlock(this, __PRETTY_FUNCTION__, __LINE__); }
    static void writeLock(Step* s, const char* function, int line);
    static void readLock(Step* s, const char* function, int line);
    static void unlock(Step* s, const char* function, int line);
    // The lock's value as the trace lines print it.
    int lockValue() const;

    // References traced at D_REFCOUNT with the step identifier.
    int get_ref(const char* label = nullptr) override;
    int rel_ref(const char* label = nullptr) override;
    int verify_content() override;

    // (schedule daemon traffic) Why the step did not run or what its
    // machines reported, for the listings: the reason a step was not run,
    // the messages of a machine's status appended line by line.
    LazyString message;
    // Longest message text kept; what goes beyond is dropped.
    static constexpr int kMaxMessageLength = 4096;
    void appendMessage(const String& line);

    // (schedule daemon step life) The usage of the step: what its machines'
    // statuses report for the job and for the starters, summed. Kept in the
    // job queue and the history record, and told to the commands' queries
    // when there is some.
    // (LazyRusages: read with get(), changed in place through edit().)
    LazyRusage usageTotal;
    LazyRusage starterUsageTotal;
    // Sums the machines' usage into the two totals afresh.
    void recalcUsageTotal();

    // (checkpoints) What a step's checkpoints leave on it, in a part of its
    // own that is made when a field is first set: most steps never
    // checkpoint. ckpt() reads it (its defaults while there is none);
    // editCkpt() makes it, under the step lock as any change.
    struct Checkpoint {
        // (schedule daemon, api notices) The command that waits for a
        // checkpoint of the step: its host and port, -1 when none waits. A
        // checkpoint order sets them; the step's end answers the command
        // once and sets the port back to -1.
        LazyString ckptReplyHost;
        // The routing of a pending order that came from another cluster (a
        // RemoteCmdParms record), kept with the step until its result goes
        // back; absent for an order of this cluster.
        ContextRef<Context> ckptRemoteParms;
        int ckptReplyPort = -1;
        // 1 from an accepted checkpoint order until its checkpoint ends or
        // fails to start; the order's type while it is pending, else 0.
        int ckptInProgress = 0;
        int ckptPendingType = 0;
        // (checkpoint updates) When the last checkpoint started, when the
        // last good one ended and how long it took, when the last one
        // failed, and the seconds all good ones took (seconds since the
        // epoch; 0 none).
        int ckptStartTime = 0;
        int goodCkptTime = 0;
        int ckptElapseTime = 0;
        int failCkptTime = 0;
        int ckptAccumTime = 0;
    };
    const Checkpoint& ckpt() const { return ckpt_.get(); }
    Checkpoint& editCkpt() { return ckpt_.edit(); }

protected:
    const String& idText() const override { return id_; }
    void setIdText(const String& id) override { id_ = id; }

private:
    String id_;  // the identifier, once known
    Job* job_ = nullptr;
    Semaphore lock_;
    int state_ = IDLE;
    int prev_state_ = IDLE;
    int flags_ = 0;  // the bits travel as one XDR int
    int mode_ = SERIAL;
    ContextVector<Node> nodes_;
    ContextVector<AdapterReq> adapter_reqs_;
    AttributedList<WqMachine, Status> machines_;
    LazyPart<Checkpoint> ckpt_;

public:
    // (wqq) Whether the step has accumulated any usage: either total is
    // not all zero. A query answer carries the totals only then.
    bool hasUsage() const;
};

#define WQ_STEP_WRITE_LOCK(step) Step::writeLock((step), __PRETTY_FUNCTION__, __LINE__)
#define WQ_STEP_READ_LOCK(step) Step::readLock((step), __PRETTY_FUNCTION__, __LINE__)
#define WQ_STEP_UNLOCK(step) Step::unlock((step), __PRETTY_FUNCTION__, __LINE__)

class StepList : public JobStep {
public:
    enum Order { INDEPENDENT = 0, SEQUENTIAL = 1 };

    StepList() = default;
    ~StepList() override = default;
    int sub_type() const override { return WQ_TYPE_STEP_LIST; }
    const char* type_name() const override { return "StepList"; }
    const FieldTable* fields() const override;
    static AllocFcn<StepList> _allocFcn;
    static StepList* allocate() { return new StepList; }

    Job* job() const { return job_; }
    void job(Job* j);
    // Appends a step (the list takes a reference); it joins the list's job.
    void addStep(Step* s);
    // Takes the step out; false when it is not in the list.
    bool removeStep(Step* s);
    ContextVector<Step>& steps() { return steps_; }
    Step* step(int i) const { return steps_[i]; }
    int order() const { return order_; }
    void setOrder(int o) { order_ = o; }
    bool isIndependent() const { return order_ == INDEPENDENT; }
    bool isSequential() const { return order_ == SEQUENTIAL; }

    // The cursor holds the position as a count, not a link.
    Step* getFirstJobStep(UiLink*& cursor) override;
    Step* getNextJobStep(UiLink*& cursor) override;
    int size() const override { return steps_.size(); }
    int verify_content() override;

protected:
    const String& idText() const override { return id_.str(); }
    void setIdText(const String& id) override { id_ = id; }

private:
    Job* job_ = nullptr;
    int order_ = SEQUENTIAL;
    ContextVector<Step> steps_;
    LazyString id_;
};
