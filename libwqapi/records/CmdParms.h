// Parameter records of the user commands. Each is made for a command type
// and carries what the command's handler reads; every list starts empty
// with growth step 5.
#pragma once

#include "model/Context.h"
#include "model/ModelFields.h"

class Step;

using CmdType = int;

class CmdParms : public Context {
public:
    explicit CmdParms(CmdType cmd = 0) : command(cmd) {}
    // Deletes an attached record of remote command parameters.
    ~CmdParms() override;
    const FieldTable* fields() const override { return fields_table(); }
    static const FieldTable* fields_table();

    CmdType command;
    Vector<int> numbers;
    String text;

    // A command that a schedule daemon of this cluster relays, from another
    // cluster, for the user `text` names: `numbers` holds kRelayed alone.
    // Honoured only from a schedule daemon's connection.
    static constexpr int kRelayed = 142;
    bool relayed() const { return numbers.size() == 1 && numbers[0] == kRelayed; }
    void markRelayed() {
        numbers.clear();
        numbers.insert(kRelayed);
    }

    // Parameters of a command relayed from another cluster (owned).
    Context* remoteCmdParms() const { return remote_; }
    void setRemoteCmdParms(Context* r);

private:
    Context* remote_ = nullptr;
};

class QueryParms : public CmdParms {
public:
    enum Flags {
        QUERY_ALL = 1,
        QUERY_USER = 8,
        QUERY_GROUP = 16,
        QUERY_CLASS = 32,
        QUERY_HOST = 64,
        QUERY_PERF = 128,
        QUERY_ID = 2048,
    };

    explicit QueryParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_QUERY_PARMS; }
    const FieldTable* fields() const override;
    static AllocFcn<QueryParms> _allocFcn;
    static QueryParms* allocate() { return new QueryParms; }

    void* object = nullptr;  // the handler's own, never sent
    int flags = 0;
    Vector<String> ids;  // steps, jobs or reservations by identifier
    Vector<String> hosts;
    Vector<String> users;
    Vector<String> groups;
    Vector<String> classes;
    Vector<String> reservations;
    Vector<String> list6;
    Vector<String> list7;
    int filter0 = -1;
    int filter1 = -1;
    int filter2 = -1;
    int filter3 = -1;
    int word = 0;
    Vector<int> numberList;
};

class StartParms : public CmdParms {
public:
    explicit StartParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_START_PARMS; }
    const FieldTable* fields() const override;
    static AllocFcn<StartParms> _allocFcn;
    static StartParms* allocate() { return new StartParms; }

    String name;
    Vector<String> list0;
    Vector<String> list1;
    Vector<String> list2;
    Vector<String> list3;
    Vector<int> numberList;
    Vector<long long> wideNumbers;  // unsigned 64-bit values
};

// The preempt methods of the preempt command: suspend, vacate, remove,
// vacate and system hold, vacate and user hold.
enum PreemptCommandMethod {
    PREEMPT_SUSPEND = 0,
    PREEMPT_VACATE = 1,
    PREEMPT_REMOVE = 2,
    PREEMPT_SYSTEM_HOLD = 3,
    PREEMPT_USER_HOLD = 4
};
// The method a word names ("su", "vc", "rm", "sh", "uh"); -1 for any other.
int preemptMethodEnum(const char* word);
// The method's name for messages ("SUSPEND"...; "UNKNOWN" for others).
const char* preemptMethodName(int method);

// The preempt command's record: `word` the request (0 preempt, 1 resume,
// 2 preempt for the system), `method` a PreemptCommandMethod, the lists users
// (list0), hosts (list1), steps (list2) and jobs (list3); `name`, when not
// empty, the one step the request names instead of the lists.
class WqPreemptParms : public CmdParms {
public:
    explicit WqPreemptParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_PREEMPT_PARMS; }
    const FieldTable* fields() const override;
    static AllocFcn<WqPreemptParms> _allocFcn;
    static WqPreemptParms* allocate() { return new WqPreemptParms; }

    String name;
    int word = 0;
    Vector<String> list0;
    Vector<String> list1;
    Vector<String> list2;
    Vector<String> list3;
    String name2;
    int method = PREEMPT_SUSPEND;
};

class WqHoldParms : public CmdParms {
public:
    enum { USER = 0, SYSTEM = 1 };
    explicit WqHoldParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_HOLD_PARMS; }
    const FieldTable* fields() const override;
    static AllocFcn<WqHoldParms> _allocFcn;
    static WqHoldParms* allocate() { return new WqHoldParms; }

    int holdType = USER;
    Vector<String> jobs;
    Vector<String> hosts;
    Vector<String> users;
    Vector<String> steps;
    // 2 marks a request a schedule daemon relays (honoured from a
    // configured schedule-daemon machine only).
    int origin = 0;

    // Type 0 user hold, 1 system hold, 2 release, 3 release of the move
    // hold. 0 when accepted; -1 for an unknown type or nothing selected.
    int setWqHoldParms(int type, const Vector<String>& u, const Vector<String>& h, const Vector<String>& s,
                       const Vector<String>& j);
};

// Remove (39): the steps to cancel.
class WqCancelParms : public CmdParms {
public:
    explicit WqCancelParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_CANCEL_PARMS; }
    const FieldTable* fields() const override;
    static AllocFcn<WqCancelParms> _allocFcn;
    static WqCancelParms* allocate() { return new WqCancelParms; }

    Vector<String> users;
    Vector<String> hosts;
    Vector<String> steps;
    Vector<String> jobs;
    // What an external scheduler gives as the reason (else empty).
    String reason;

    // 0 when accepted; -1 when nothing is selected.
    int setWqCancelParms(const Vector<String>& u, const Vector<String>& h, const Vector<String>& s,
                         const Vector<String>& j);
};

// Prio (38): type 0 sets the user priority to the value, 1 adds the value.
class WqPrioParms : public CmdParms {
public:
    explicit WqPrioParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_PRIO_PARMS; }
    const FieldTable* fields() const override;
    static AllocFcn<WqPrioParms> _allocFcn;
    static WqPrioParms* allocate() { return new WqPrioParms; }

    int prioType = 0;
    int value = 0;
    Vector<String> steps;
    Vector<String> jobs;

    // 0 when accepted; -1 for an unknown type or no step or job.
    int setWqPrioParms(int type, int v, const Vector<String>& s, const Vector<String>& j);
};

// RemoveReservation (125) from a command: the reservations to cancel, by
// identifier (one "all", or none with the other lists, selects among every
// reservation), by owner, owning group or reserved machine.
class WqRemoveReservationParms : public CmdParms {
public:
    explicit WqRemoveReservationParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_REMOVE_RESERVATION_PARMS; }
    const FieldTable* fields() const override;
    static AllocFcn<WqRemoveReservationParms> _allocFcn;
    static WqRemoveReservationParms* allocate() { return new WqRemoveReservationParms; }

    Vector<String> hosts;
    Vector<String> users;
    Vector<String> groups;
    Vector<String> ids;
};

// OrderJob (42): type 0 favours the steps, 1 unfavours them.
class WqFavorjobParms : public CmdParms {
public:
    explicit WqFavorjobParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_FAVORJOB_PARMS; }
    const FieldTable* fields() const override;
    static AllocFcn<WqFavorjobParms> _allocFcn;
    static WqFavorjobParms* allocate() { return new WqFavorjobParms; }

    int favorType = 0;
    Vector<String> steps;
    Vector<String> jobs;

    // 0 when accepted; -1 for an unknown type or no step or job.
    int setWqFavorjobParms(int type, const Vector<String>& s, const Vector<String>& j);
};

// OrderUser (41): type 0 favours the users, 1 unfavours them.
class WqFavoruserParms : public CmdParms {
public:
    explicit WqFavoruserParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_FAVORUSER_PARMS; }
    const FieldTable* fields() const override;
    static AllocFcn<WqFavoruserParms> _allocFcn;
    static WqFavoruserParms* allocate() { return new WqFavoruserParms; }

    int favorType = 0;
    Vector<String> users;

    // 0 when accepted; -1 for an unknown type or no user.
    int setWqFavoruserParms(int type, const Vector<String>& u);
};

// The modify request (code 35, central manager to schedule daemon): one
// kind word per change (the kind in the low bits, the central manager's
// flag bits above: 0x10000 extend the hard wall-clock limit, 0x100000 the
// soft one, 0x1000 the gang scheduler runs), the value of change i in
// numberValues[i] (execution factor, consumable CPUs and memory, minutes of
// wall clock, preemptable, system priority) or textValues[i] (class,
// account), and the steps to change.
class WqModifyParms : public CmdParms {
public:
    enum Kind : int {
        EXECUTION_FACTOR = 0,
        CONSUMABLE_CPUS = 1,
        CONSUMABLE_MEMORY = 2,
        WALL_CLOCK = 3,
        JOB_CLASS = 4,
        ACCOUNT = 5,
        PREEMPTABLE = 6,
        SYSPRIO = 7,
    };
    static constexpr int EXTEND_HARD = 0x10000;
    static constexpr int EXTEND_SOFT = 0x100000;
    static constexpr int GANG = 0x1000;
    explicit WqModifyParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_MODIFY_PARMS; }
    const char* type_name() const override { return "WqModifyParms"; }
    const FieldTable* fields() const override;
    static AllocFcn<WqModifyParms> _allocFcn;
    static WqModifyParms* allocate() { return new WqModifyParms; }

    Vector<int> kinds;
    Vector<long long> numberValues;
    Vector<String> textValues;
    Vector<String> steps;
};

class CtlParms : public CmdParms {
public:
    explicit CtlParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_CTL_PARMS; }
    const char* type_name() const override { return "CtlParms"; }
    const FieldTable* fields() const override;
    static AllocFcn<CtlParms> _allocFcn;
    static CtlParms* allocate() { return new CtlParms; }

    void setCtlParms(int op, const Vector<String>& h) {
        operation = op;
        hosts = h;
    }
    int operation = 0;
    Vector<String> hosts;
    Vector<String> classes;
};

// A checkpoint event of a step, sent from the starter to the schedule
// daemon.
class CkptUpdateData : public Context {
public:
    CkptUpdateData() = default;
    int sub_type() const override { return WQ_TYPE_CKPT_UPDATE_DATA; }
    const FieldTable* fields() const override;
    static AllocFcn<CkptUpdateData> _allocFcn;
    static CkptUpdateData* allocate() { return new CkptUpdateData; }

    virtual int processCkptStartFail(Step*) { return 0; }
    virtual int requestCkpt(Step*) { return 1; }

    String stepId;
    int event = 0;
    int time = 0;
    int returnCode = 0;
    String message;

    // central manager: the kinds of event, when the checkpoint
    // started and ended (seconds since the epoch), and the dispatch of an
    // update to the operation of its event.
    enum Event : int { REQUEST = 0, START = 1, FAILED = 2, END = 3, START_FAIL = 4 };
    int startTime = 0;
    int endTime = 0;
    // What the checkpoint program reported at an end (its primary error
    // and two secondary words), the seconds left on the step's wall-clock
    // limit when the checkpoint started, and the start daemon's answer to
    // a request (1 granted, 0 refused). Each travels only when not 0.
    int primaryError = 0;
    int secondaryErrorHigh = 0;
    int secondaryErrorLow = 0;
    int wallClockLeft = 0;
    int reply = 0;
    // The routing back to a command of another cluster (a RemoteCmdParms
    // record), when the order came from one; absent otherwise.
    ContextRef<Context> remoteParms;
    // requestCkpt for a request, processCkptStart for a start,
    // processCkptEnd for a failure or an end, processCkptStartFail for a
    // start failure; what it returned (-1 for an unknown event).
    int processData(Step* step);
    // The base operations keep the step's checkpoint times: a start its
    // start time; an end (event 3 with return code 0) the good time, the
    // length and the accumulated seconds, any other end the failure time;
    // an end also ends the step's checkpoint in progress. Each returns 0
    // (-1 without a step).
    virtual int processCkptStart(Step*);
    virtual int processCkptEnd(Step*);
    // "request", "start", "failed", "end", "start failure" or "unknown".
    const char* eventName() const;
};

// The schedule daemon's performance data (DaemonInfo, code 82): its step
// counts by state, its report counts and its transaction counts, summed
// over every machine it knows.
class ScheddPerfData : public Context {
public:
    ScheddPerfData() = default;
    int sub_type() const override { return WQ_TYPE_SCHEDD_PERF_DATA; }
    const char* type_name() const override { return "ScheddPerfData"; }
    const FieldTable* fields() const override;
    static AllocFcn<ScheddPerfData> _allocFcn;
    static ScheddPerfData* allocate() { return new ScheddPerfData; }

    int idleSteps = 0;  // Idle and Unexpanded
    int pendingSteps = 0;
    int startingSteps = 0;
    int runningSteps = 0;
    int knownSteps = 0;
    int receivedSteps = 0;
    int completedReports = 0;
    int removedReports = 0;
    int vacatedReports = 0;
    int rejectedReports = 0;
    // Transaction counts: connections, failed connections, outbound and
    // failed outbound transactions, inbound and failed inbound ones.
    int connections = 0;
    int failedConnections = 0;
    int outTransactions = 0;
    int failedOutTransactions = 0;
    int inTransactions = 0;
    int failedInTransactions = 0;
};
