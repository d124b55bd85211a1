// Job steps, step lists and jobs: identifiers, state names, the traced
// step lock and references, and their field tables.
#include "records/Step.h"

#include <cstdint>
#include <memory>
#include <mutex>

#include "log/Debug.h"
#include "records/Job.h"

namespace {

int sem_value(const Semaphore& s) {
    return s.value();
}

// One lock for the identifiers of all steps: an identifier is built once,
// so a lock of its own would cost every step for nothing. It is taken
// before the jobid lock, never after.
std::mutex& step_id_lock() {
    // Built by the first caller; the language makes that construction safe when several threads
    // arrive together.
    static std::mutex m;
    return m;
}

// The jobid lock, one for the identifiers of all jobs for the same reason.
// Made once and never freed, so a thread still naming a job while the
// process exits finds it.
Semaphore& job_id_lock() {
    static Semaphore* const lock = new Semaphore(1, 0, "jobid lock");
    return *lock;
}

}  // namespace

// Gives the name of a single flag bit, using the bit's position as the index into the table. For
// 0x10 the position is 4, so the result is "USER_HOLD". The order of the names is therefore the
// bit layout of the flags: inserting a name in the middle would rename the flags after it.
const char* step_flag_name(unsigned bit) {
    static const char* const names[32] = {
        "STEP_REJECTED",
        "MOVE_JOB_HOLD",
        "ORDERED",
        "SYSTEM_HOLD",
        "USER_HOLD",
        "MACHINE_SUSPENDED",
        "CPU_LIMIT_USER",
        "CORE_LIMIT_USER",
        "DATA_LIMIT_USER",
        "FILE_LIMIT_USER",
        "RSS_LIMIT_USER",
        "STACK_LIMIT_USER",
        "BULKXFER",
        "SUSTAINING_JOBSTEP",
        "JOB_PARALLEL",
        "JOB_PVM3",
        "IMMEDIATE",
        "NO_ALLOCATE",
        "INTERACTIVE",
        "API_ACTIVE",
        "API_SYNC_START",
        "SYSPRIO_FIXED",
        "JOB_USER_EXITS_OK_OLD",
        "CREDENTIALS_CAPTURED_OLD",
        "NODE_USAGE_SHARED",
        "SCHEDD_DOWN",
        "CLASS_MAXJOBS",
        "USER_MAXJOBS",
        "GROUP_MAXJOBS",
        "MAX_QUEUED_STEP",
        "DEPENDENT_STEP",
        "MAX_STEPS_SCHEDULED",
    };
    // bit & (bit - 1) clears the lowest set bit, so anything left means more than one bit was
    // passed: 0x18 & 0x17 is 0x10, and the answer is null. Zero has to be turned away here too,
    // because __builtin_ctz is undefined for it. Callers must be ready for a null name.
    if (bit == 0 || (bit & (bit - 1)) != 0) return nullptr;
    int i = __builtin_ctz(bit);
    return names[i];
}

// ---- JobStep -------------------------------------------------------------------

JobStep::JobStep() = default;

JobStep::~JobStep() = default;

// Builds the fields common to steps and step lists once, on the first call, and keeps the table
// for the life of the process. Step::fields() and StepList::fields() start their own tables from
// it, so a field added here appears in both kinds of record.
const FieldTable* JobStep::fields_table() {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&JobStep::name_>(WQ_JOBSTEP_NAME, "name");
        // The number and the identifier say which step a filtered answer's
        // record is.
        t->add<&JobStep::number_>(WQ_JOBSTEP_NUMBER, "number").as_key();
        // The identifier lives in each kind's own member (a step always has
        // one, a step list nearly never): the field reads and writes it
        // through the record, as the text it is. It is declared through the
        // name's member, also a text, and the functions below replace that
        // member's.
        FieldTable::Field& id = t->add<&JobStep::name_>(WQ_JOBSTEP_ID, "id").as_key();
        id.fetch = [](Context& c) -> Element* { return Element::allocate_string(static_cast<JobStep&>(c).idText()); };
        // The text is converted into a local first, so an element that is not a usable string
        // returns 0 and leaves the identifier as it was. The decode function below follows the
        // same rule.
        id.store = [](Context& c, Element* e) -> int {
            String v;
            if (!FieldCodec<String>::store(v, e)) return 0;
            static_cast<JobStep&>(c).setIdText(v);
            return 1;
        };
        // Offered whether or not there is a text, so an empty identifier is sent as an empty
        // string.
        id.offered = [](Context&, WqStream&) -> int { return 1; };
        id.encode = [](Context& c, WqStream& s) -> int {
            return FieldIO::encode_string(s, static_cast<JobStep&>(c).idText());
        };
        id.decode = [](Context& c, WqStream& s, int kind) -> int {
            String v;
            if (!FieldIO::decode_string(s, kind, v)) return 0;
            static_cast<JobStep&>(c).setIdText(v);
            return 1;
        };
        t->add<&JobStep::queue_key_>(WQ_JOBSTEP_QUEUE_KEY, "queue_key");
        t->add<&JobStep::step_vars_>(WQ_JOBSTEP_STEP_VARS, "step_vars");
        return t;
    }();
    return table;
}

// Makes the variables on first use, for a record that has none yet. The Step constructor makes
// them at once, so this branch matters mainly for the other kinds of JobStep. Since a mere call
// allocates, code that only wants to know whether variables exist should not ask through here.
StepVars& JobStep::stepVars() {
    if (!step_vars_) step_vars_.reset(new StepVars);
    return *step_vars_.get();
}

// The links are allocated on first use, so a step without any costs one pointer. Code that only
// looks or removes tests links_ itself, as removeSucc() does, to avoid creating an empty set.
JobStep::Links& JobStep::links() {
    if (!links_) links_ = std::make_unique<Links>();
    return *links_;
}

// Without links there can be no successor to remove. The cursor is only there because delete_elem
// asks for one; its value is not used afterwards.
void JobStep::removeSucc(Step* s) {
    if (!links_) return;
    UiLink* c = nullptr;
    links_->successors.delete_elem(s, c);
}

// ---- Step ----------------------------------------------------------------------

AllocFcn<Step> Step::_allocFcn(WQ_TYPE_STEP, &Step::allocate);

Step::Step() : lock_(1, 0, "Step") {
    step_vars_.reset(new StepVars);
}

Step::~Step() = default;

// Extends the JobStep table with the step's own fields. Two filters decide what goes into a
// record: to_receivers() names the receiver kinds as a bit mask, bit n for kind n, and an offered
// function looks at the step itself. Fields given neither here keep the behaviour that add() sets
// up.
const FieldTable* Step::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(JobStep::fields_table());
        t->add<&Step::state_>(WQ_STEP_STATE, "state");
        t->add<&Step::prev_state_>(WQ_STEP_PREV_STATE, "prev_state");
        t->add<&Step::flags_>(WQ_STEP_FLAGS, "flags");
        t->add<&Step::mode_>(WQ_STEP_MODE, "mode");
        t->add<&Step::prio>(WQ_STEP_PRIO, "prio");
        t->add<&Step::userSysprio>(WQ_STEP_USER_SYSPRIO, "user_sysprio");
        t->add<&Step::groupSysprio>(WQ_STEP_GROUP_SYSPRIO, "group_sysprio");
        t->add<&Step::classSysprio>(WQ_STEP_CLASS_SYSPRIO, "class_sysprio");
        t->add<&Step::sysprio>(WQ_STEP_SYSPRIO, "sysprio");
        t->add<&Step::q_sysprio>(WQ_STEP_Q_SYSPRIO, "q_sysprio");
        t->add<&Step::prev_q_sysprio>(WQ_STEP_PREV_Q_SYSPRIO, "prev_q_sysprio");
        t->add<&Step::sharing>(WQ_STEP_SHARING, "sharing");
        t->add<&Step::reservationId>(WQ_STEP_RESERVATION_ID, "reservation_id");
        // Sent only when set, so that the records of steps that ask for no
        // reservation keep their bytes.
        t->add<&Step::requestedReservationId>(WQ_STEP_REQUESTED_RESERVATION_ID, "requested_reservation_id").offered =
            [](Context& c, WqStream&) -> int { return !static_cast<Step&>(c).requestedReservationId.empty(); };
        t->add<&Step::dependency>(WQ_STEP_DEPENDENCY, "dependency");
        t->add<&Step::taskGeometry>(WQ_STEP_TASK_GEOMETRY, "task_geometry");
        t->add<&Step::jobKey>(WQ_STEP_JOB_KEY, "job_key");
        t->add<&Step::accountKey>(WQ_STEP_ACCOUNT_KEY, "account_key");
        t->add<&Step::dispatchTime>(WQ_STEP_DISPATCH_TIME, "dispatch_time");
        // Travels only once the step was dispatched: other records are as
        // they were.
        t->add<&Step::dispatchCount>(WQ_STEP_DISPATCH_COUNT, "dispatch_count").offered =
            [](Context& c, WqStream&) -> int { return static_cast<Step&>(c).dispatchCount != 0; };
        t->add<&Step::minProtocolVersion>(WQ_STEP_MIN_PROTOCOL, "min_protocol_version");
        t->add<&Step::mplId>(WQ_STEP_MPL_ID, "mpl_id");
        t->add<&Step::preemptingStepId>(WQ_STEP_PREEMPTING_STEP_ID, "preempting_step_id");
        t->add<&Step::preemptWaitList>(WQ_STEP_PREEMPT_WAIT_LIST, "preempt_wait_list").offered =
            [](Context& c, WqStream&) -> int { return static_cast<Step&>(c).preemptWaitList.size() > 0; };
        t->add<&Step::tracker>(WQ_STEP_TRACKER, "tracker");
        t->add<&Step::trackerArgs>(WQ_STEP_TRACKER_ARGS, "tracker_args");
        t->add<&Step::umask>(WQ_STEP_UMASK, "umask");
        t->add<&Step::execFactor>(WQ_STEP_EXEC_FACTOR, "exec_factor");
        t->add<&Step::preemptable>(WQ_STEP_PREEMPTABLE, "preemptable");
        t->add<&Step::completionCode>(WQ_STEP_COMPLETION_CODE, "completion_code");
        t->add<&Step::startTime>(WQ_STEP_START_TIME, "start_time");
        t->add<&Step::completionDate>(WQ_STEP_COMPLETION_DATE, "completion_date");
        t->add<&Step::message>(WQ_STEP_MESSAGE, "message");
        // The daemon's own store and the history record; and the commands'
        // queries (receiver kind 1), which are told of usage only when the
        // step has some, so that an answer about steps that never ran (all
        // of the central manager's) stays as short as before.
        constexpr unsigned kUsageReceivers = (1u << 1) | (1u << 6) | (1u << 7);
        // For receiver kind 1 the answer depends on hasUsage(). For the other kinds the left side
        // is already true, so the store and the history record get both totals even when they are
        // zero.
        auto usageOffered = [](Context& c, WqStream& s) -> int {
            return StreamRoute::receiver(s) != 1 || static_cast<Step&>(c).hasUsage();
        };
        t->add<&Step::usageTotal>(WQ_STEP_USAGE_TOTAL, "usage_total").to_receivers(kUsageReceivers).offered =
            usageOffered;
        t->add<&Step::starterUsageTotal>(WQ_STEP_STARTER_USAGE_TOTAL, "starter_usage_total")
            .to_receivers(kUsageReceivers)
            .offered = usageOffered;
        // The checkpoint times travel once there are some, so the record of a
        // step never checkpointed keeps its bytes; the pending order stays
        // with the schedule daemon's own store.
        auto ckptTimes = [](Context& c, WqStream&) -> int {
            // One test serves all five time fields, so they travel together or not at all. The
            // elapsed time is not part of the test: it goes along when one of the other four is
            // set, and does not cause the group to be sent by itself.
            const Checkpoint& k = static_cast<Step&>(c).ckpt();
            return k.ckptStartTime || k.goodCkptTime || k.failCkptTime || k.ckptAccumTime;
        };
        using K = Checkpoint;
        t->add_part<&Step::ckpt, &Step::editCkpt, &K::ckptStartTime>(WQ_STEP_CKPT_START_TIME, "ckpt_start_time")
            .offered = ckptTimes;
        t->add_part<&Step::ckpt, &Step::editCkpt, &K::goodCkptTime>(WQ_STEP_CKPT_GOOD_TIME, "good_ckpt_time").offered =
            ckptTimes;
        t->add_part<&Step::ckpt, &Step::editCkpt, &K::ckptElapseTime>(WQ_STEP_CKPT_ELAPSE, "ckpt_elapse_time").offered =
            ckptTimes;
        t->add_part<&Step::ckpt, &Step::editCkpt, &K::failCkptTime>(WQ_STEP_CKPT_FAIL_TIME, "fail_ckpt_time").offered =
            ckptTimes;
        t->add_part<&Step::ckpt, &Step::editCkpt, &K::ckptAccumTime>(WQ_STEP_CKPT_ACCUM, "ckpt_accum_time").offered =
            ckptTimes;
        constexpr unsigned kStoreOnly = 1u << 6;
        auto pending = [](Context& c, WqStream&) -> int {
            // The port counts as set from 0 upward, so "no reply port" must be a negative value; a
            // 0 here would make the four fields that share this test be written for the step.
            const Checkpoint& k = static_cast<Step&>(c).ckpt();
            return k.ckptInProgress || k.ckptReplyPort >= 0 || k.ckptPendingType;
        };
        t->add_part<&Step::ckpt, &Step::editCkpt, &K::ckptInProgress>(WQ_STEP_CKPTING, "ckpt_in_progress")
            .to_receivers(kStoreOnly)
            .offered = pending;
        t->add_part<&Step::ckpt, &Step::editCkpt, &K::ckptReplyHost>(WQ_STEP_CKPT_REPLY_HOST, "ckpt_reply_host")
            .to_receivers(kStoreOnly)
            .offered = pending;
        t->add_part<&Step::ckpt, &Step::editCkpt, &K::ckptReplyPort>(WQ_STEP_CKPT_REPLY_PORT, "ckpt_reply_port")
            .to_receivers(kStoreOnly)
            .offered = pending;
        t->add_part<&Step::ckpt, &Step::editCkpt, &K::ckptPendingType>(WQ_STEP_CKPT_PENDING_TYPE, "ckpt_pending_type")
            .to_receivers(kStoreOnly)
            .offered = pending;
        t->add_part<&Step::ckpt, &Step::editCkpt, &K::ckptRemoteParms>(WQ_STEP_CKPT_REMOTE_PARMS, "ckpt_remote_parms")
            .to_receivers(kStoreOnly)
            .offered = [](Context& c, WqStream&) -> int {
            // The remote parameters have a test of their own and are stored whenever they exist,
            // even if nothing in the pending test above is set.
            return static_cast<bool>(static_cast<Step&>(c).ckpt().ckptRemoteParms);
        };
        t->add<&Step::adapter_reqs_>(WQ_STEP_ADAPTER_REQS, "adapter_requirements");
        t->add<&Step::nodes_>(WQ_STEP_NODES, "nodes");
        t->add<&Step::machines_>(WQ_STEP_MACHINES, "machines");
        return t;
    }();
    return table;
}

// Builds the identifier on demand as job identifier, dot, step number: job "hostA.12" and number 3
// give "hostA.12.3". The first test takes no lock; its acquire pairs with the release store below,
// so a thread that sees the flag also sees the finished text. Without a job the text is returned
// as it stands and the flag stays clear, so a later call, once setJob() has been called, tries
// again.
const String& Step::id() {
    if (id_known_.load(std::memory_order_acquire)) return id_;
    std::lock_guard<std::mutex> hold(step_id_lock());
    // Tested again under the lock, since another thread may have built the text while this one
    // waited. Relaxed order is enough here because the mutex already orders the two threads.
    if (!id_known_.load(std::memory_order_relaxed) && job_) {
        // Job::id() may take the jobid lock while the step lock is held. This is the order stated
        // at step_id_lock(); code holding the jobid lock must not call Step::id(), or two threads
        // could wait for each other.
        const String& jid = job_->id();
        if (!jid.empty()) {
            id_ = jid + "." + String(number_);
            // The flag is set only after the text is complete. Set earlier, it would let the
            // unlocked test in this function hand out a string that is still being written.
            id_known_.store(true, std::memory_order_release);
        }
    }
    return id_;
}

// A text given here wins over the built one, as id() returns it without looking at the job. An
// empty text clears the flag, which makes the next id() build the identifier from the job and the
// number again.
void Step::setId(const String& id) {
    std::lock_guard<std::mutex> hold(step_id_lock());
    id_ = id;
    id_known_.store(!id_.empty(), std::memory_order_release);
}

// Only the link to the job changes. An identifier already known is kept, so a step taken out of
// its job by StepList::removeStep() can still be named in traces and messages.
void Step::setJob(Job* j) {
    job_ = j;
}

// The names stand in the order of the state codes, so code 7 gives "Vacate Pending", and a code
// outside the table gives "Unknown". A new state needs its entry here and in kStateClasses: with
// kStateCount raised alone, this array would still compile and hold a null pointer for the new
// code.
const char* Step::stateName(int code) {
    static const char* const names[kStateCount] = {
        "Idle",           "Pending",        "Starting",   "Running",         "Complete Pending", "Reject Pending",
        "Remove Pending", "Vacate Pending", "Completed",  "Rejected",        "Removed",          "Vacated",
        "Canceled",       "Not Run",        "Terminated", "Unexpanded",      "Submission Error", "Hold",
        "Deferred",       "Not Queued",     "Preempted",  "Preempt Pending", "Resume Pending",
    };
    return code >= 0 && code < kStateCount ? names[code] : "Unknown";
}

namespace {

// The one table of step-state classes: which class each state code is in.
enum StateClass : unsigned {
    // One bit for each class, because a state can belong to several at once and the table below
    // combines them with |.
    kIdleLike = 1u << 0,
    kRunningLike = 1u << 1,
    kTerminating = 1u << 2,
    kEnded = 1u << 3,
    kInExecution = 1u << 4,
    kRunningCount = 1u << 5,
    kOnMachines = 1u << 6,
};

// Indexed by state code, so the rows must stay in the order of the codes. The classes overlap in
// ways worth knowing before a change: Vacate Pending is idle-like and yet in execution, Remove
// Pending counts as ended while still on its machines, and Preempted is in execution without
// counting as running. A code left without a row would be 0 and belong to no class.
constexpr unsigned kStateClasses[Step::kStateCount] = {
    /* 0 Idle */ kIdleLike,
    /* 1 Pending */ kRunningLike | kInExecution | kRunningCount | kOnMachines,
    /* 2 Starting */ kRunningLike | kInExecution | kRunningCount | kOnMachines,
    /* 3 Running */ kRunningLike | kInExecution | kRunningCount | kOnMachines,
    /* 4 Complete Pending */ kTerminating | kOnMachines,
    /* 5 Reject Pending */ kIdleLike | kOnMachines,
    /* 6 Remove Pending */ kTerminating | kEnded | kOnMachines,
    /* 7 Vacate Pending */ kIdleLike | kInExecution | kRunningCount | kOnMachines,
    /* 8 Completed */ kTerminating | kEnded,
    /* 9 Rejected */ kIdleLike,
    /* 10 Removed */ kTerminating | kEnded,
    /* 11 Vacated */ kIdleLike,
    /* 12 Canceled */ kTerminating | kEnded,
    /* 13 Not Run */ kEnded,
    /* 14 Terminated */ kTerminating,
    /* 15 Unexpanded */ 0,
    /* 16 Submission Error */ 0,
    /* 17 Hold */ kIdleLike,
    /* 18 Deferred */ kIdleLike,
    /* 19 Not Queued */ kIdleLike,
    /* 20 Preempted */ kRunningLike | kInExecution | kOnMachines,
    /* 21 Preempt Pending */ kRunningLike | kInExecution | kOnMachines,
    /* 22 Resume Pending */ kRunningLike | kInExecution | kOnMachines,
};

// The range is tested before the table is read, so a negative or too large code is in no class
// instead of reading past the array. A mask with several bits would match a state that has any one
// of them.
bool in_class(int code, unsigned cls) {
    return code >= 0 && code < Step::kStateCount && (kStateClasses[code] & cls) != 0;
}

}  // namespace

// True also for Reject Pending and Vacate Pending, whose steps are still on machines. To know
// whether the machines are free, ask isOnMachines() as well.
bool Step::isIdleLike(int code) {
    return in_class(code, kIdleLike);
}

// Includes the three preemption states (20, 21, 22), which countsAsRunning() leaves out, and
// excludes Vacate Pending, which countsAsRunning() includes.
bool Step::isRunningLike(int code) {
    return in_class(code, kRunningLike);
}

// Covers steps on their way out (4 Complete Pending, 6 Remove Pending) and also ones that are
// finished (8, 10, 12, 14), so true does not mean that work is still going on.
bool Step::isTerminating(int code) {
    return in_class(code, kTerminating);
}

// True for 6, 8, 10, 12 and 13. Complete Pending and Terminated are in the terminating class but
// not in this one, while Not Run is here and not there, so neither test can replace the other.
bool Step::hasEnded(int code) {
    return in_class(code, kEnded);
}

bool Step::isInExecution(int code) {
    return in_class(code, kInExecution);
}

// The states 1, 2, 3 and 7. A preempted step drops out of this count although isInExecution()
// still holds for it.
bool Step::countsAsRunning(int code) {
    return in_class(code, kRunningCount);
}

bool Step::isOnMachines(int code) {
    return in_class(code, kOnMachines);
}

// Gives the machine's status in this step's list, adding the machine at the end when it is not
// there yet. Calling it twice for one machine returns the same status and leaves one entry, so
// what the status has gathered is not lost.
Status* Step::addMachine(WqMachine* m) {
    if (!m) return nullptr;
    if (Status* s = machines_.attribute_of(m)) return s;
    Status* s = machines_.insert_last(m);
    s->get_ref("Step::addMachine");  // the list's own, given up when it deletes the status
    s->setMachineName(m->name());
    return s;
}

// Takes the step off its machines: the machine list goes with its statuses, and each node lets go
// of its machines while the node itself stays. The state code is not touched, and neither are the
// usage totals, which keep their values until recalcUsageTotal() runs.
void Step::restoreStepToIdle() {
    machines_.destroy();
    for (int i = 0; i < nodes_.size(); ++i) {
        Node* n = nodes_[i];
        if (!n) continue;
        UiLink* c = nullptr;
        while (WqMachine* m = n->machines().next(c)) {
            n->removeMachine(m);
            // The link the cursor stood on went away with the machine, so the walk starts again
            // from the head. The loop ends when the node's list is empty.
            c = nullptr;
        }
    }
}

// A null cursor makes next() start at the head; a step without machines gives null.
WqMachine* Step::getFirstMachine() {
    UiLink* c = nullptr;
    return machines_.next(c);
}

// Asks the nodes in order and returns the first usage found, so for a machine that serves several
// nodes the result is that of the earliest one. Null means that no node has a usage for it.
NodeMachineUsage* Step::findMachineUsage(WqMachine* m) {
    for (int i = 0; i < nodes_.size(); ++i)
        if (NodeMachineUsage* u = nodes_[i]->usageOf(m)) return u;
    return nullptr;
}

// Searches the nodes in order for the task marked as master. If none is marked, the very first
// task stands in for it, so the result is null only for a step without tasks.
Task* Step::masterTask() {
    Task* first = nullptr;
    for (int i = 0; i < nodes_.size(); ++i) {
        ContextVector<Task>& tasks = nodes_[i]->tasks();
        for (int k = 0; k < tasks.size(); ++k) {
            if (tasks[k]->isMaster()) return tasks[k];
            if (!first) first = tasks[k];
        }
    }
    return first;
}

long long Step::execSize() {
    Task* t = masterTask();
    return t ? t->taskVars().execSize : 0;
}

// Meant for the lock traces. The value is read without holding the lock, so other threads may have
// changed it by the time it is printed.
int Step::lockValue() const {
    return sem_value(lock_);
}

// Takes the step as an argument, so a null step can be traced and passed over; the function then
// returns without holding anything. The trace flag is read once, which keeps the "Attempting" and
// "Got" lines paired even if the flag changes during the wait.
void Step::writeLock(Step* s, const char* function, int line) {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (!s) {
        if (trace) dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", function, line);
        return;
    }
    if (trace)
        dprintfx(D_LOCKING, "%s: Attempting to lock Step %s for write, value = %d\n", function, s->id().c_str(),
                 s->lockValue());
    // p() takes the lock exclusively, where readLock() uses pr() to share it. unlock() gives up
    // either kind with v().
    s->lock_.p();
    if (trace) dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", function, s->lockValue());
}

// The shared counterpart of writeLock(), with the same treatment of a null step and of the trace
// flag.
void Step::readLock(Step* s, const char* function, int line) {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (!s) {
        if (trace) dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", function, line);
        return;
    }
    if (trace)
        dprintfx(D_LOCKING, "%s: Attempting to lock Step %s for read, value = %d\n", function, s->id().c_str(),
                 s->lockValue());
    s->lock_.pr();
    if (trace) dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", function, s->lockValue());
}

void Step::unlock(Step* s, const char* function, int line) {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (!s) {
        if (trace) dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", function, line);
        return;
    }
    // Traced before the release, while the caller still holds the lock. After v() the step is not
    // touched again, since another thread may then take it and change it.
    if (trace)
        dprintfx(D_LOCKING, "%s: Releasing lock on Step %s , value = %d\n", function, s->id().c_str(), s->lockValue());
    s->lock_.v();
}

// With the trace off this goes straight to the base and builds no identifier. With D_REFCOUNT on,
// id() may take the step identifier lock and the jobid lock, so references must not be taken while
// holding either of them.
int Step::get_ref(const char* label) {
    if (!dprintf_flag_is_set(D_REFCOUNT)) return Context::get_ref(label);
    String id_copy = id();
    int n = Context::get_ref(label);
    dprintfx(D_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n", id_copy.c_str(), n,
             label ? label : "NULL");
    return n;
}

int Step::rel_ref(const char* label) {
    if (!dprintf_flag_is_set(D_REFCOUNT)) return Context::rel_ref(label);
    // The copy keeps the text for the trace once the step is gone.
    String id_copy = id();
    // From here on only locals are used, because this call may have given up the last reference.
    int n = Context::rel_ref(label);
    dprintfx(D_REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.\n", id_copy.c_str(), n,
             label ? label : "NULL");
    return n;
}

// Sets the known flag afresh from the text the record now holds: a text that is present is used as
// it is, and an empty one lets id() build it from the job. If the base check fails, the flag is
// left alone.
int Step::verify_content() {
    if (!JobStep::verify_content()) return 0;
    id_known_.store(!id_.empty(), std::memory_order_release);
    return 1;
}

// ---- StepList -----------------------------------------------------------------------

AllocFcn<StepList> StepList::_allocFcn(WQ_TYPE_STEP_LIST, &StepList::allocate);

// The steps are a key field, so a filtered answer still carries them, and the filter then applies
// to what each step sends.
const FieldTable* StepList::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(JobStep::fields_table());
        t->add<&StepList::order_>(WQ_STEPLIST_ORDER, "order");
        t->add<&StepList::steps_>(WQ_STEPLIST_STEPS, "steps").as_key();
        return t;
    }();
    return table;
}

// Hands the job on to the steps as well, so the list and its steps agree on it. Null detaches them
// all, which is how ~Job() uses it.
void StepList::job(Job* j) {
    job_ = j;
    for (int i = 0; i < steps_.size(); ++i) steps_[i]->setJob(j);
}

// The step gets the list's job before it is inserted, so it is not in the list without it. If the
// list has no job yet, the step gets null and is connected later by job(). A null step is ignored.
void StepList::addStep(Step* s) {
    if (!s) return;
    s->setJob(job_);
    steps_.insert(s);
}

// Copies the other steps in their order into a new vector and swaps it in. Only the first entry
// for the step is dropped, and when there is none the list stays untouched and the result is
// false.
bool StepList::removeStep(Step* s) {
    ContextVector<Step> keep(steps_.step());
    bool found = false;
    for (int i = 0; i < steps_.size(); ++i) {
        if (steps_[i] == s && !found) {
            found = true;
            continue;
        }
        keep.insert(steps_[i]);
    }
    if (!found) return false;
    // Hold the step until it has left the list and its job.
    s->get_ref("StepList::removeStep");
    // After the swap, keep holds the old contents, the removed step among them, and clear() lets
    // them go. The reference taken above keeps the step alive through this, so setJob() still has
    // an object to work on.
    steps_.swap(keep);
    keep.clear();
    s->setJob(nullptr);
    s->rel_ref("StepList::removeStep");
    return true;
}

// The cursor keeps the next position (1-based) in the pointer's bits: a
// step list is a vector, not a linked list.
Step* StepList::getFirstJobStep(UiLink*& cursor) {
    // Set even for an empty list; getNextJobStep() then finds 1 beyond the size and returns null.
    cursor = reinterpret_cast<UiLink*>(static_cast<uintptr_t>(1));
    return steps_.size() > 0 ? steps_[0] : nullptr;
}

// With three steps, getFirstJobStep() returns steps_[0] and leaves 1; the calls here return
// steps_[1] and steps_[2], leaving 2 and 3, and then null, as 3 is not below the size. A null
// cursor reads as 0 and also gives null, so the walk must begin with getFirstJobStep(). Removing
// the step just returned moves the later ones down by one, and the walk would skip a step.
Step* StepList::getNextJobStep(UiLink*& cursor) {
    auto at = static_cast<int>(reinterpret_cast<uintptr_t>(cursor));
    if (at <= 0 || at >= steps_.size()) return nullptr;
    cursor = reinterpret_cast<UiLink*>(static_cast<uintptr_t>(at + 1));
    return steps_[at];
}

int StepList::verify_content() {
    if (!JobStep::verify_content()) return 0;
    // Passes the list's own job to its steps again, so that steps which came into the vector
    // without addStep() point at it too.
    job(job_);
    return 1;
}

// ---- Job ----------------------------------------------------------------------------

AllocFcn<Job> Job::_allocFcn(WQ_TYPE_JOB, &Job::allocate);

Job::Job() = default;

Job::~Job() {
    // The steps outlive the job when others hold them: they must not point
    // at it any more.
    if (step_list_) step_list_->job(nullptr);
}

// Starts from an empty table, as a job is not a JobStep. The key fields include what id() is made
// of (number, schedd host and cluster job identifier), so the receiver of a filtered record can
// still name the job.
const FieldTable* Job::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        // The job's identity and its steps go whatever a filter names.
        t->add<&Job::number_>(WQ_JOB_NUMBER, "number").as_key();
        t->add<&Job::name_>(WQ_JOB_NAME, "name");
        t->add<&Job::schedd_host_>(WQ_JOB_SCHEDD_HOST, "schedd_host").as_key();
        t->add<&Job::submit_host_>(WQ_JOB_SUBMIT_HOST, "submit_host");
        t->add<&Job::queue_time_>(WQ_JOB_QUEUE_TIME, "queue_time");
        t->add<&Job::completion_time_>(WQ_JOB_COMPLETION_TIME, "completion_time");
        t->add<&Job::job_type_>(WQ_JOB_TYPE, "job_type");
        t->add<&Job::api_port_>(WQ_JOB_API_PORT, "api_port");
        t->add<&Job::queue_key_>(WQ_JOB_QUEUE_KEY, "queue_key");
        t->add<&Job::credential_>(WQ_JOB_CREDENTIAL, "credential");
        t->add<&Job::submit_credential_>(WQ_JOB_SUBMIT_CREDENTIAL, "submit_credential");
        t->add<&Job::environments_>(WQ_JOB_ENVIRONMENTS, "environments");
        t->add<&Job::step_list_>(WQ_JOB_STEP_LIST, "steps").as_key();
        // The daemon's own store, nobody else (not the history record).
        FieldTable::Field& mark =
            t->add<&Job::history_mark_>(WQ_JOB_HISTORY_MARK, "history_mark").to_receivers(1u << 6);
        // Written only while a record is being written.
        mark.offered = [](Context& c, WqStream&) -> int { return static_cast<Job&>(c).history_mark_.size() > 0; };
        // Written only for a job that names cluster files, so that every
        // other job is written as before.
        t->add<&Job::clusterInputFiles>(WQ_JOB_CLUSTER_INPUT_FILES, "cluster_input_files").offered =
            [](Context& c, WqStream&) -> int { return static_cast<Job&>(c).clusterInputFiles.size() > 0; };
        t->add<&Job::clusterOutputFiles>(WQ_JOB_CLUSTER_OUTPUT_FILES, "cluster_output_files").offered =
            [](Context& c, WqStream&) -> int { return static_cast<Job&>(c).clusterOutputFiles.size() > 0; };
        // Written only for a job between clusters.
        auto remote = [](Context& c, WqStream&) -> int { return static_cast<Job&>(c).hasClusterInfo(); };
        t->add<&Job::clusterList>(WQ_JOB_MC_CLUSTER_LIST, "cluster_list").offered = remote;
        t->add<&Job::submittingCluster>(WQ_JOB_MC_SUBMITTING_CLUSTER, "submitting_cluster").offered = remote;
        t->add<&Job::sendingCluster>(WQ_JOB_MC_SENDING_CLUSTER, "sending_cluster").offered = remote;
        t->add<&Job::sendingSchedd>(WQ_JOB_MC_SENDING_SCHEDD, "sending_schedd").offered = remote;
        t->add<&Job::outboundSchedds>(WQ_JOB_MC_OUTBOUND_SCHEDDS, "outbound_schedds").offered = remote;
        t->add<&Job::scheddHistory>(WQ_JOB_MC_SCHEDD_HISTORY, "schedd_history").offered = remote;
        t->add<&Job::jobMoved>(WQ_JOB_MC_JOB_MOVED, "job_moved").offered = remote;
        // A key like the number and the host, because id() prefers this text when it is set; it is
        // still offered only for a job with cluster information.
        t->add<&Job::clusterJobId>(WQ_JOB_MC_JOB_ID, "cluster_job_id").as_key().offered = remote;
        // The destination and source clusters have a narrower test than the fields around them:
        // they are sent only when jobMoved is set.
        auto moved = [](Context& c, WqStream&) -> int { return static_cast<Job&>(c).jobMoved != 0; };
        t->add<&Job::destinationCluster>(WQ_JOB_MC_DESTINATION_CLUSTER, "destination_cluster").offered = moved;
        t->add<&Job::sourceCluster>(WQ_JOB_MC_SOURCE_CLUSTER, "source_cluster").offered = moved;
        t->add<&Job::metricRequest>(WQ_JOB_MC_METRIC_REQUEST, "metric_request").offered = remote;
        t->add<&Job::selectedCluster>(WQ_JOB_MC_SELECTED_CLUSTER, "selected_cluster").offered = remote;
        t->add<&Job::origHost>(WQ_JOB_MC_ORIG_HOST, "orig_host").offered = remote;
        t->add<&Job::returnPort>(WQ_JOB_MC_RETURN_PORT, "return_port").offered = remote;
        t->add<&Job::submitDir>(WQ_JOB_MC_SUBMIT_DIR, "submit_dir").offered = remote;
        return t;
    }();
    return table;
}

// Uses the cluster job identifier when there is one, otherwise schedd host, dot, number: "hostA"
// and 12 give "hostA.12". The text is built once under the jobid lock and then returned without a
// lock while the flag stays set, so host, number and cluster identifier should be in place before
// the first call.
const String& Job::id() {
    if (id_known_.load(std::memory_order_acquire)) return id_;
    static const char* const fn = "const String& Job::id()";
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace) dprintfx(D_LOCKING, "%s: Attempting to get jobid lock, value = %d\n", fn, sem_value(job_id_lock()));
    job_id_lock().p();
    if (trace) dprintfx(D_LOCKING, "%s: Got jobid lock, value = %d\n", fn, sem_value(job_id_lock()));
    // A second look under the lock: a thread that waited may find the text already built, and must
    // not write it again while others read it.
    if (!id_known_.load(std::memory_order_relaxed)) {
        id_ = !clusterJobId.empty() ? clusterJobId.str() : schedd_host_ + "." + String(number_);
        id_known_.store(true, std::memory_order_release);
    }
    if (trace) dprintfx(D_LOCKING, "%s: Releasing jobid lock, value = %d\n", fn, sem_value(job_id_lock()));
    job_id_lock().v();
    return id_;
}

// Reads the three values in the order setHistoryMark() writes them: offset, device, inode. With
// any other count the result is a default HistoryMark.
Job::HistoryMark Job::historyMark() const {
    HistoryMark m;
    if (history_mark_.size() == 3) {
        m.offset = history_mark_[0];
        m.device = history_mark_[1];
        m.inode = history_mark_[2];
    }
    return m;
}

void Job::setHistoryMark(const HistoryMark& m) {
    history_mark_.clear();
    // A negative offset means "no mark": the vector stays empty, and the field is then not offered
    // to the store. Offset 0 is a real position and is kept.
    if (m.offset < 0) return;
    history_mark_.insert(m.offset);
    history_mark_.insert(m.device);
    history_mark_.insert(m.inode);
}

// Makes the list on first use and binds it to this job, so steps added to it get their job from
// the start. The destructor and verify_content() test step_list_ directly, because calling this
// would create a list just to look at it.
StepList& Job::steps() {
    if (!step_list_) {
        auto* l = new StepList;
        step_list_.reset(l);
        l->job(this);
    }
    return *step_list_.get();
}

// Adds the names that are not there yet, comparing whole strings and keeping the order of arrival.
// The search runs over the growing list, so repeats within the new names are dropped too: {a, b}
// with {b, c, c} becomes {a, b, c}.
void Job::addClusterFiles(const Vector<String>& input, const Vector<String>& output) {
    auto add = [](LazyVector<String>& into, const Vector<String>& from) {
        for (int i = 0; i < from.size(); ++i) {
            bool known = false;
            for (int k = 0; k < into.size() && !known; ++k) known = into.get()[k] == from[i];
            if (!known) into.insert(from[i]);
        }
    };
    add(clusterInputFiles, input);
    add(clusterOutputFiles, output);
}

void Job::shareCredentials() {
    // Equal fields find one record, so a submitting credential equal to
    // the owner's becomes the owner's.
    Credential* own = Credential::shared(credential_.get());
    // Both lookups are done before either member is reset, so the old records are still there to
    // be compared. The references that came with the lookups are given up last, once the members
    // hold the shared records; released earlier, a record could vanish before its member takes it.
    Credential* sub = Credential::shared(submit_credential_.get());
    credential_.reset(own);
    submit_credential_.reset(sub);
    if (own) own->rel_ref("shared credential");
    if (sub) sub->rel_ref("shared credential");
}

// Points the list and its steps back at this job, for a list that did not come from steps(). There
// is nothing here that can fail, so the result is 1 in each case.
int Job::verify_content() {
    if (step_list_) step_list_->job(this);
    return 1;
}

// Sums the usage of the machines from zero into locals and then replaces both totals, so running
// it again does not count a machine twice. A step without machines ends with zero totals. Times
// and counts add up while maxima keep the larger: peaks of 100 and 300 on two machines give 300,
// not 400.
void Step::recalcUsageTotal() {
    Rusage job;
    Rusage starter;
    UiLink* c = nullptr;
    while (machines_.next(c)) {
        // next() has moved the cursor to the current machine's link, and the status is read from
        // that link; a machine without a status adds nothing.
        if (const Status* st = AttributedList<WqMachine, Status>::attribute(c)) {
            job.accumulate(st->rusage());
            starter.accumulate(st->starterRusage());
        }
    }
    usageTotal = job;
    starterUsageTotal = starter;
}

// Either total is enough: a step whose starter alone used something has usage, and a query is then
// offered both fields. The comparison is with an all-zero record.
bool Step::hasUsage() const {
    static const Rusage none;
    return !(usageTotal == none) || !(starterUsageTotal == none);
}

// Puts the line after the existing text with a newline between them, and without one when there
// was no text. "a" followed by "b" gives "a\nb".
void Step::appendMessage(const String& line) {
    String text = message.empty() ? line : String(message.c_str()) + "\n" + line;
    // The cut takes away the end, so the oldest text survives: once the message has reached
    // kMaxMessageLength, further lines leave it unchanged.
    if (text.length() > kMaxMessageLength) text = String::format("%.*s", kMaxMessageLength, text.c_str());
    message = text;
}
