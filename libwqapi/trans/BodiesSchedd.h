// The bodies of the schedule daemon's transactions: what the submit side
// sends it (GetJobid, JobArrived) and the central manager's start order
// (JobStart), what it reports to its central manager
// (JobNew, the step reports, its machine record, reset, shutdown, holds)
// and to its master (CMtimeout), and the answers of each. The wire form of
// every one is listed in docs/protocol.md.
#pragma once

#include "base/String.h"
#include "trans/TransBody.h"
#include "xdr/NetStream.h"

class Element;
class WqMachine;

namespace wq {

// A body with no items: the record holds the header alone (ScheddReset 22,
// ScheddShutdown 24, StartdShutdown 27, the GetJobid request 30, and the
// start daemon's orders without fields: XEvent 28, DrainStartd 45,
// ResumeStartd 46, FlushStartd 47, SuspendStartd 48, VerifyStartdCmd 50,
// SendContextCmd 80).
class EmptyBody : public TransBody {
public:
    explicit EmptyBody(int code) : code_(code) {}
    const char* name() const override;
    bool route(BodyRoute&) override { return true; }

private:
    int code_;
};

// One int acknowledgement, in a record of its own: JobNew, Hold and the
// step reports are answered with one (whose value nobody examines), and a
// job's arrival twice (1 accepted, 0 refused; the second also
// kAckSpoolFull: refused because the daemon's spool is out of space).
struct AckBody : TransBody {
    static constexpr int kAckSpoolFull = -28;
    int value = 0;
    AckBody() = default;
    explicit AckBody(int v) : value(v) {}
    const char* name() const override { return "Ack"; }
    bool route(BodyRoute& r) override { return r.item("value", value); }
};

// The central manager's answer to a step report (JobRejected, JobRemoved,
// JobVacated), written once its checks are done: taken (acted on, or
// nothing left to do: the step has ended or is unknown), or refused (the
// sender may not report on the step; nothing changed).
inline constexpr int kReportTaken = 1;
inline constexpr int kReportRefused = -1;

// GetJobid's answer: the schedule daemon's host name and a new job number,
// or "Drained" and -1.
struct GetJobidAnswer : TransBody {
    static constexpr const char* kDrained = "Drained";
    String host;
    int number = -1;
    const char* name() const override { return "GetJobidAnswer"; }
    bool route(BodyRoute& r) override { return r.item("host", host, kMaxBodyNameLength) && r.item("number", number); }
    bool drained() const { return host == kDrained && number == -1; }
};

// JobArrived (34): the job, one record in element form. The conversation
// that follows (acknowledgements, file frames, the job command file flag)
// is listed in docs/protocol.md.
struct JobArrivedBody : TransBody {
    Element* job = nullptr;
    const char* name() const override { return "JobArrived"; }
    bool route(BodyRoute& r) override;
};

// RemoteJob (137) from another cluster's outbound schedule daemon to an
// inbound one: the job as JobArrived carries it, with its cluster fields.
struct RemoteJobBody : JobArrivedBody {
    const char* name() const override { return "RemoteJobCmd"; }
};

// ForwardRemoteJob (138) from a schedule daemon of a cluster to one of the
// cluster's outbound schedule daemons: the job as RemoteJob carries it.
struct ForwardRemoteJobBody : JobArrivedBody {
    const char* name() const override { return "ForwardRemoteJobCmd"; }
};

// CopyOutputFiles (58) from the schedule daemon that ran a job of another
// cluster to an inbound one of the job's cluster: the job as RemoteJob
// carries it.
struct CopyOutputFilesBody : JobArrivedBody {
    const char* name() const override { return "CopyOutputFilesCmd"; }
};

// JobStart (3) from a schedule daemon to a start daemon of the step's
// machines: the job with the step to start as its first step, encoded
// with the start order's route flag (0x24000003), which leaves out what a
// start daemon does not need. Answered with one int: 1 accepted, 2
// ignored (the step is here already), -1 rejected, 0 not accepted (not
// assigned to this machine, or its status file could not be made).
struct StartdJobStartBody : JobArrivedBody {
    const char* name() const override;
};

// StepLimitCmd (90) from the central manager to the start daemon of a
// step's master task: a wall-clock limit of the step was reached. The
// limit type is 2 for the hard limit, anything else the soft one. Answered
// with one int: 1 when the start daemon knows the step, else 0.
struct StepLimitBody : TransBody {
    static constexpr int kHardWallClock = 2;
    static constexpr int kSoftWallClock = 3;
    String step;
    int limit_type = 0;
    const char* name() const override;
    bool route(BodyRoute& r) override {
        return r.item("step", step, kMaxBodyNameLength) && r.item("limit_type", limit_type);
    }
};

// The job command file flag of a job's arrival, in a record of its own: 1
// when the file's frame follows in the next record.
struct JcfFlagBody : TransBody {
    int flag = 0;
    const char* name() const override { return "JcfFlag"; }
    bool route(BodyRoute& r) override { return r.item("flag", flag); }
};

// JobNew (7): the job in element form, then the end-of-list marker (an
// integer element of value 9). JobUpdate (13), a schedule daemon's updated
// steps, carries the same.
struct JobNewBody : TransBody {
    static constexpr int kEndOfList = 9;
    Element* job = nullptr;
    explicit JobNewBody(int code = 7) : code_(code) {}
    const char* name() const override;
    bool route(BodyRoute& r) override;

private:
    int code_;
};

// A step's new state for the central manager: the step identifier and its
// dispatch time; JobCompleted (10) adds the completion code, JobRejected
// (11) the rejecting machine's name. The other codes of the family:
// JobRemoved 8, JobStarted 9, JobVacated 12, JobNotRun 65, PreemptedJob
// 98, ResumedJob 99, StartingJob 114.
struct StepReportBody : TransBody {
    int code;
    String step;
    int dispatch_time = 0;
    int completion = 0;  // JobCompleted only
    String machine;      // JobRejected only
    explicit StepReportBody(int c) : code(c) {}
    const char* name() const override;
    bool route(BodyRoute& r) override;
    // Whether `code` is one of the family.
    static bool is_report(int code);
};

// ScheddInfo (19): the schedule daemon's machine record, encoded in memory
// as records of its own and carried as one opaque block, so that the
// receiver can decode it later.
struct ScheddInfoBody : TransBody {
    datum record;
    const char* name() const override;
    bool route(BodyRoute& r) override;
    // Encodes `machine` (route flag `flag`) into `record`, which the body
    // then owns (new[]; free it with release()). 1 on success.
    int set_machine(WqMachine* machine, unsigned flag);
    void release();
};

// StartdInfo (20): the start daemon's machine record, carried the same way.
struct StartdInfoBody : ScheddInfoBody {
    const char* name() const override;
};

// SendAllAdapters (120): the start daemon's machine record with its
// adapters, carried as StartdInfo's. Its answer (to a daemon of version 91
// or later) is SchedulerTypeAnswer.
struct SendAllAdaptersBody : StartdInfoBody {
    const char* name() const override;
};

// Hold (40): the hold parameters, one WqHoldParms record.
struct HoldBody : TransBody {
    Element* parms = nullptr;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// CMtimeout (66): the name of the central manager that stopped answering.
struct CMtimeoutBody : TransBody {
    String central_manager;
    const char* name() const override;
    bool route(BodyRoute& r) override { return r.item("central_manager", central_manager, kMaxBodyNameLength); }
};

// CMnotify (67): the master's notice of the central manager that runs now,
// by its configured name.
struct CMnotifyBody : TransBody {
    String central_manager;
    const char* name() const override;
    bool route(BodyRoute& r) override { return r.item("central_manager", central_manager, kMaxBodyNameLength); }
};

// JobStart (3): the central manager's order to start a step: the step
// identifier, then the step with its machine assignment in element form
// (route flag 0x32000003). Answered with an Ack: 1 accepted, -1 refused.
// The schedule daemon's order to a start daemon is StartdJobStartBody.
struct JobStartBody : TransBody {
    String step;
    Element* step_record = nullptr;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

}  // namespace wq
