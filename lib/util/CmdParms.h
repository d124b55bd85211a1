// Parameter records of the user commands. Each is made for a command type
// and carries what the command's handler reads; every list starts empty
// with growth step 5.
#pragma once

#include "util/Context.h"
#include "util/ModelFields.h"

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
};
