// The bodies of the traffic between a schedule daemon and the machines
// that run its steps: its orders to start daemons (verify, kill, vacate,
// preempt, resume, initiate exec, complete, remove files, extend the
// wall-clock limits), the starters' requests for the job step, the
// credentials and the executable, the start daemons' usage reports and
// their request for a step's job object, and the answers of each. The
// start order itself is StartdJobStartBody (BodiesSchedd.h); the status
// report (63) has its own header. The wire form of every one is listed in
// docs/protocol.md.
#pragma once

#include "base/String.h"
#include "trans/TransBody.h"

class Element;

namespace wq {

// A request of one step identifier (the step's full id: the schedule
// daemon's host, the job number and the step number, joined by dots).
// Orders to a start daemon: KillJob 53 (answered with an Ack: 1 the start
// daemon knows the step, 0 not), VacateJob 56 (an Ack, not examined),
// PreemptJob 95 and JobResume 96 (no answer; 96 from the central manager
// to a schedule daemon has the same body, answered with an Ack 1),
// InitiateExec 64 (an Ack: negative refused), CompleteJob 89 (an Ack: 0
// the step is unknown there), RmStartdFilesTx 17 (no answer). A starter's
// requests: SendJobStep 88 (an Ack, 1 found then a StepJob record, or 0),
// SendCredentials 81 (a Credentials record, or nothing), SendExecutable 59
// (an Ack: 1 and the file's frame follows, 0 no file). A start daemon's
// SendJobObject 115 (as SendJobStep).
class StepIdBody : public TransBody {
public:
    String step;
    explicit StepIdBody(int code) : code_(code) {}
    const char* name() const override;
    bool route(BodyRoute& r) override { return r.item("step", step, kMaxBodyNameLength); }
    int code() const { return code_; }

private:
    int code_;
};

// Whether `code`'s body (in one of its directions) is StepIdBody.
bool is_step_id_code(int code);

// PreemptJob (95) from a schedule daemon to a start daemon: the step
// alone (the central manager's order to the schedule daemon is
// PreemptJobBody). No answer.
struct StartdPreemptBody : StepIdBody {
    StartdPreemptBody();
    const char* name() const override { return "StartdPreempt"; }
};

// VerifyJob (55), schedule daemon → start daemon: does it know the step
// of that dispatch (seconds since the epoch, 0 unknown)? An Ack: 0 it does
// not, 1 or 2 it does (and it sends the step's status itself).
struct VerifyJobBody : TransBody {
    String step;
    int dispatch_time = 0;
    const char* name() const override;
    bool route(BodyRoute& r) override {
        return r.item("step", step, kMaxBodyNameLength) && r.item("dispatch_time", dispatch_time);
    }
};

// ModifyJob (35), schedule daemon → start daemon of the step's first
// machine: the step's running wall-clock limits grow by `increment`
// seconds, the hard one when `hard` is 1, the soft one when `soft` is 1.
// No answer. (Code 35 from the central manager is JobModifyBody.)
struct ExtendWallClockBody : TransBody {
    String step;
    int increment = 0;
    int hard = 0;
    int soft = 0;
    const char* name() const override;
    bool route(BodyRoute& r) override {
        return r.item("step", step, kMaxBodyNameLength) && r.item("increment", increment) && r.item("hard", hard) &&
               r.item("soft", soft);
    }
};

// ModifyJob (35) from the central manager: the modify request, one
// WqModifyParms record. No answer.
struct JobModifyBody : TransBody {
    Element* parms = nullptr;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// AcctUpdate (60), start daemon → schedule daemon: the step's status on
// the sending machine, carrying its resource usage there. An Ack: 1 the
// step is known, 0 not; none when the status could not be read.
struct AcctUpdateBody : TransBody {
    String step;
    Element* status = nullptr;  // a Status record
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// The step's job, in a record of its own after SendJobStep's Ack 1 (route
// flag 0x25000058: the job with only that step, all its machines, nodes
// and tasks) and after SendJobObject's (route flag 0x24000003: as the
// start order cuts it for the asking machine). The receiver then answers
// with an Ack (its value is not examined).
struct StepJobBody : TransBody {
    Element* job = nullptr;  // a Job record
    const char* name() const override { return "StepJob"; }
    bool route(BodyRoute& r) override;
};

// SendCredentials' answer (route flag 0x25000051): the job owner's
// credential record, names and ids only.
struct CredentialsBody : TransBody {
    Element* credential = nullptr;  // a Credential record
    const char* name() const override { return "Credentials"; }
    bool route(BodyRoute& r) override;
};

// GetHistory (49), from the accounting merge command: which history file
// (0 the job history, anything else the reservation history; a requester
// of protocol version 89 or older sends nothing and gets the job history).
// Answered with an Ack: the file's size, then its frame (NetFile) in the
// same record and the requester's Ack in its next one (non-zero: the file
// may be emptied); or -1 the file is empty, -2 there is none, -3 the
// requester is no administrator.
struct GetHistoryBody : TransBody {
    int kind = 0;
    const char* name() const override;
    // The kind came with protocol version 90.
    static constexpr int kKindSince = 90;
    bool route(BodyRoute& r) override { return !r.since(kKindSince) || r.item("kind", kind); }
};

// A job and its submission time (seconds since the epoch): JobCheck (72)
// asks whether the job still exists with that time (an Ack: 0 it does, -1
// not); CompleteJob (89) from the submitting program of an interactive
// job, under the name "ApiCompleteJob", completes it (an Ack: 0 done, -1
// refused).
struct JobTimeBody : TransBody {
    String job;
    int submit_time = 0;
    explicit JobTimeBody(int code) : code_(code) {}
    const char* name() const override;
    bool route(BodyRoute& r) override {
        return r.item("job", job, kMaxBodyNameLength) && r.item("submit_time", submit_time);
    }

private:
    int code_;
};

// Code 29 to the waiting submitter of an interactive job (its submitting
// host, the job's API port): the job and step identifiers and the step in
// element form, route flag 0x2800001d. Answered with an Ack (not
// examined).
struct ZreEventBody : TransBody {
    String job;
    String step;
    Element* step_record = nullptr;  // a Step record
    const char* name() const override { return "ZreEvent"; }
    bool route(BodyRoute& r) override;
};

// The answer to DaemonInfo (82; its request is the query parameters,
// QueryRequestBody): the schedule daemon's performance data, one
// ScheddPerfData record, sent only when the request asks for it (the
// performance bit 0x80).
struct PerfDataBody : TransBody {
    Element* record = nullptr;
    const char* name() const override { return "PerfData"; }
    bool route(BodyRoute& r) override;
};

// The route flags of the starters' answers and of a job object.
inline constexpr unsigned kSendJobStepRouteFlag = 0x25000058;
inline constexpr unsigned kSendCredentialsRouteFlag = 0x25000051;
inline constexpr unsigned kJobObjectRouteFlag = 0x24000003;

}  // namespace wq
