// The move request of a job to another cluster and the body it travels in.
// MoveJob (143) goes from the central manager to the schedule daemon that
// holds the job: its body is one WqMoveJobParms record, routed whole (the
// common fields of a parameter record, the job, the target cluster and the
// parameters by which the outcome reaches the waiting command). The
// schedule daemon answers one int, which the central manager reads and
// does not test. The wire form is listed in docs/protocol.md.
#pragma once

#include "model/ModelFields.h"
#include "records/CmdParms.h"
#include "trans/TransBody.h"

class Element;

// Record kind and field numbers of the two records (block 45600..45699).
inline constexpr int WQ_TYPE_MOVE_JOB_PARMS = 175;
inline constexpr WQ_Specification WQ_MOVEJOBPARMS_JOB_ID = wq_model_specs::spec(45601);
inline constexpr WQ_Specification WQ_MOVEJOBPARMS_TARGET_CLUSTER = wq_model_specs::spec(45602);
inline constexpr WQ_Specification WQ_MOVEJOBPARMS_REMOTE_PARMS = wq_model_specs::spec(45603);
// 45651..45661: the RemoteCmdParms fields in their order below.
inline constexpr WQ_Specification WQ_REMOTECMDPARMS_FIRST = wq_model_specs::spec(45651);

// Where a command given in one cluster waits for what becomes of it in
// another: the cluster it was given in and the one it addresses, the host
// and port it listens on for return data, and the schedule daemons that
// relayed it. Every text starts empty, the two numbers at -1.
class RemoteCmdParms : public Context {
public:
    RemoteCmdParms() = default;
    int sub_type() const override { return WQ_TYPE_REMOTE_CMD_PARMS; }
    const char* type_name() const override { return "RemoteCmdParms"; }
    const FieldTable* fields() const override;
    static AllocFcn<RemoteCmdParms> _allocFcn;
    static RemoteCmdParms* allocate() { return new RemoteCmdParms; }

    String localCluster;   // where the command was given
    String remoteCluster;  // the cluster it addresses
    String text3;          // not used by the move
    String origHost;       // host of the waiting command
    String text5;          // not used by the move
    String localSchedd;    // the relaying schedule daemon of the command's cluster
    String remoteSchedd;   // the schedule daemon that took it in the other cluster
    String text8;          // not used by the move
    int socketPort = -1;   // port of the waiting command
    int origCmd = -1;      // code of a relayed query
    String targetHost;     // a host the command names
};

// The move request (command type 0): the job ("schedd.number") and the
// cluster to move it to; the requester's claimed name is the common
// `text`. remoteParms is null when nobody waits for return data.
class WqMoveJobParms : public CmdParms {
public:
    explicit WqMoveJobParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_MOVE_JOB_PARMS; }
    const char* type_name() const override { return "WqMoveJobParms"; }
    const FieldTable* fields() const override;
    static AllocFcn<WqMoveJobParms> _allocFcn;
    static WqMoveJobParms* allocate() { return new WqMoveJobParms; }

    String jobId;
    String targetCluster;
    ContextRef<RemoteCmdParms> remoteParms;
};

namespace wq {

// MoveJob (143): the move request.
struct MoveJobBody : TransBody {
    Element* parms = nullptr;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// RemoveMovedJob (144), between schedule daemons of one cluster: what
// became of the transfer of a moved job (`rc` 0: the cluster it was moved
// to took it), sent to the schedule daemon that still holds it, with the
// cluster whose gateway gave that answer. Answered with one Ack (1 read,
// -1 not).
struct RemoveMovedJobBody : TransBody {
    String jobId;
    int rc = -1;
    String answeredBy;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

}  // namespace wq
