// The bodies of the codes between a start daemon and the starters it
// launched. The wire form of each is listed in docs/protocol.md.
//
// How the start daemon launches a starter (the starter's side relies on it):
// - Program: the STARTER path of the start daemon's configuration,
//   executed as a child of the start daemon with effective uid 0.
// - Arguments (argument 0 is "Waveq_starter"; "-C" <core directory> is
//   appended only when the machine's core directory is not empty):
//     step starter:       Waveq_starter -p 111 -s <step id> -c <comm dir> [-C <dir>]
//     prestarted starter: Waveq_starter -p 111 -c <comm dir> [-C <dir>]
//     recovery starter:   Waveq_starter -r -p 111 -s <step id> -c <comm dir> [-C <dir>]
//   "111" is the protocol level the starter checks; <comm dir> is the start
//   daemon's communication directory (it belongs to root or the daemon's
//   user and others may not write it unless it is sticky).
// - Environment: the start daemon's own, plus "CHECKPOINT=yes" unless the
//   step is not checkpointable (always for a prestarted starter).
// - Descriptors: none are mapped; the child keeps the usual defaults
//   (every descriptor of the start daemon is close-on-exec).
// - Sockets in <comm dir>:
//     "startd_sun"                the start daemon's Unix stream listener; a
//                                 starter sends SendJobStep 88, JobStatus 63,
//                                 MasterTaskStarted 116, UserTasksTerminated
//                                 117, SwitchTableFailure 92 and
//                                 AvailableStarter 129 there (only processes
//                                 the start daemon launched are served)
//     ".<starter pid>_startd_sun" the starter's listener for the start
//                                 daemon's orders: JobStep 128, SendJob 88,
//                                 Ping 75, JobLimit 78, InitiateExec 64,
//                                 CompleteJob 89, preempt 95, resume 96
//     ".<starter pid>_pos_sun"    the starter's hand-off listener: 4 bytes
//                                 of the command (76 or 130, native order),
//                                 then 2 zero bytes carrying the client's
//                                 descriptor (SCM_RIGHTS)
// - Route flags: the job handed to a starter (128 and the answer of the
//   starter's 88) is encoded with 0x45000080 and 0x45000058; a starter
//   sending the job back (the start daemon's 88 after its restart) uses
//   0x54000058.
#pragma once

#include <vector>

#include "base/String.h"
#include "trans/TransBody.h"
#include "xdr/NetStream.h"

class Element;

namespace wq {

// Route flags of the job a start daemon and a starter pass each other.
inline constexpr unsigned kRouteJobStepToStarter = 0x45000080u;
inline constexpr unsigned kRouteJobToStarter = 0x45000058u;
inline constexpr unsigned kRouteJobFromStarter = 0x54000058u;
// The protocol level a starter is started with ("-p").
inline constexpr int kStarterProtocolLevel = 111;
// Largest status buffer (the starter's step, encoded) a start daemon reads.
inline constexpr unsigned kMaxStarterStatusBuffer = 16u << 20;
// Most windows one switch-table failure may name.
inline constexpr int kMaxFailedWindows = 4096;

// A body of the start daemon's orders to a starter that carry nothing but
// the header: SendJob 88 (give back the job after the start daemon's
// restart), Ping 75, InitiateExec 64, CompleteJob 89, preempt 95 and
// resume 96. The codes are shared with other receivers, so each has a name
// of its own ("StarterPing", ...).
class StarterOrderBody : public TransBody {
public:
    explicit StarterOrderBody(int code) : code_(code) {}
    int code() const { return code_; }
    const char* name() const override;
    bool route(BodyRoute&) override { return true; }
    // The catalogue name of the order of `code`; null for another code.
    static const char* name_of(int code);

private:
    int code_;
};

// A job handed to a starter or back: the job in element form, its step
// (the one the starter runs) first. JobStep (128) to a prestarted starter
// carries it as its request body; the answers of SendJobStep (88, either
// direction) carry it as a record of its own. Answered with one int (Ack)
// whose value is not examined; the starter's answer to the start daemon's
// SendJob adds its process id in a record of its own.
struct StarterJobBody : TransBody {
    Element* job = nullptr;
    explicit StarterJobBody(bool request = false) : request_(request) {}
    const char* name() const override;
    bool route(BodyRoute& r) override;

private:
    bool request_;
};

// The body of a starter's request that names only its step: SendJobStep 88
// ("StarterSendJobStep", answered with an Ack: 1 and the job in the next
// record, or 0), UserTasksTerminated 117 (Ack 1, always), and the client
// hand-offs PassOpenSocket 76 (Ack 1 before the connection is handed to
// the starter) and SpawnParallelTaskManager 130 (no answer).
struct StarterStepBody : TransBody {
    String step;
    explicit StarterStepBody(int code) : code(code) {}
    int code;
    const char* name() const override;
    bool route(BodyRoute& r) override { return r.item("step", step, kMaxBodyNameLength); }
};

// A task start on a connection the start daemon handed to a step's
// starter (PassOpenSocket 76, SpawnParallelTaskManager 130). The launcher
// sends, in one record, the task id (76 only) and the command line to run;
// for 130 the starter first sends an Ack 0 of its own. The starter answers
// an Ack of the reply: 0 started, -1 no such task, -2 no ready task or
// the task runs already, -8 the step has ended.
struct TaskStartBody : TransBody {
    static constexpr int kMaxCommand = 4096;
    int task = -1;
    String command;
    explicit TaskStartBody(bool withTask = true) : with_task_(withTask) {}
    const char* name() const override { return with_task_ ? "TaskStart" : "TaskStartAll"; }
    bool route(BodyRoute& r) override {
        return (!with_task_ || r.item("task", task)) && r.item("command", command, kMaxCommand);
    }

private:
    bool with_task_;
};

// JobStatus (63) from a starter ("StarterStatus"): the step identifier and
// the status buffer: this machine's status of the step (a Status record,
// 132) in element form, plain XDR without record marks, which the start
// daemon takes over into its step (the previous state kept). Answered with
// one int: 1 the step is known, -1 it is not (also when the sender is not
// the step's starter).
struct StarterStatusBody : TransBody {
    String step;
    datum status{};
    const char* name() const override { return "StarterStatus"; }
    bool route(BodyRoute& r) override {
        return r.item("step", step, kMaxBodyNameLength) && r.item("status", status, kMaxStarterStatusBuffer);
    }
};

// MasterTaskStarted (116): the step and its master task's process id.
// Answered with Ack 0.
struct MasterTaskStartedBody : TransBody {
    String step;
    int pid = 0;
    const char* name() const override;
    bool route(BodyRoute& r) override { return r.item("step", step, kMaxBodyNameLength) && r.item("pid", pid); }
};

// AvailableStarter (129): a prestarted starter is ready; its process id.
// No answer.
struct AvailableStarterBody : TransBody {
    int pid = 0;
    const char* name() const override;
    bool route(BodyRoute& r) override { return r.item("pid", pid); }
};

// SwitchTableFailure (92): the adapter's name and the failed window
// numbers as a counted list. Answered with Ack 0.
struct SwitchTableFailureBody : TransBody {
    String adapter;
    std::vector<int> windows;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// JobLimit (78) to a starter: which limit was exceeded (kind below) and the
// limit itself: its resource number, hard and soft value (64-bit, high
// word first). No answer.
struct JobLimitBody : TransBody {
    static constexpr int kTaskCpuHard = 0;
    static constexpr int kTaskCpuSoft = 1;
    static constexpr int kWallClockHard = 2;
    static constexpr int kWallClockSoft = 3;
    static constexpr int kCkptTimeHard = 4;
    static constexpr int kCkptTimeSoft = 5;
    int limit_kind = 0;
    int resource = 0;
    long long hard = -1;
    long long soft = -1;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

}  // namespace wq
