// Jobs between clusters, the schedule daemon's side.
//
// The configuration: this cluster's name and the cluster stanzas of the
// others; which gateways (inbound and outbound schedule daemons) each
// names. The peer seam: whose gateway a connection comes from is decided
// by one function (gateway_cluster_of), from what the connection proved,
// never from a record: the cluster key that the TLS handshake of the
// secure port proved, and the peer's address among that cluster's
// gateways. Jobs travel between clusters over TLS only, to the secure
// schedd port of the target cluster's stanza.
//
// RemoteJob (137), from an outbound schedule daemon of another cluster to
// this inbound schedule daemon: the job (with its cluster fields), one int
// back (1 taken; 2 no cluster fields; 3 held here already; 4 lost after
// insertion; 5 this daemon is not an inbound schedule daemon for that
// cluster; 6 drained), then the executables and the job command file as
// a submission sends them, and one int back (1 taken, 0 not). A sender
// that is not a configured gateway of another cluster gets nothing: the
// connection is closed before its record is read.
#pragma once

#include <string>
#include <vector>

#include "base/String.h"
#include "config/SettingKeys.h"
#include "trans/TransAction.h"

class Job;
class KxJob;
class MachineQueue;
class ScheddJob;
class WqStream;
struct PeerIdentity;

namespace mc {

// This cluster's name (its stanza with local = true), or "".
String local_cluster();
// A gateway of a cluster: the word its stanza names it by, and where its
// schedule daemon listens.
struct Gateway {
    String cluster;  // the cluster it belongs to (whose key it must hold)
    String host;     // as the stanza names it (an address or a machine name)
    String address;
    int port = 0;  // its cluster's secure schedd port
};
// The inbound schedule daemons of `cluster` in the order to try; empty
// with the reason in `why` when the cluster is not a configured remote
// cluster, does not use SSL, or names none.
std::vector<Gateway> inbound_gateways(const String& cluster, String& why);
// The same, then (withOutbound) its outbound ones not named before: every
// schedule daemon of `cluster` that may take its users' mail.
std::vector<Gateway> gateways(const String& cluster, String& why, bool withOutbound);
// The outbound queue to a gateway of another cluster: its connections are
// TLS, made with this daemon's current cluster keys, and the server must
// hold the key of the gateway's cluster. Returned with a reference for the
// caller (rel_ref); null when no queue can be made.
MachineQueue* peer_queue(const Gateway& g);
// Whether a host word of a stanza stands for this machine (by name or
// address).
bool is_me(const String& hostWord);
// Whether this daemon is an outbound (inbound) schedule daemon of its own
// cluster for work with `cluster`.
bool i_am_outbound();
bool i_am_inbound();
// The remote cluster whose outbound gateway the connection's peer is, or
// "" with the reason in `why`. The peer must have come over TLS with the
// key of a configured remote cluster, from an address that cluster's
// stanza names as an outbound host (as the listener found it). The one
// place that says who a peer of another cluster is.
String gateway_cluster_of(const PeerIdentity* peer, String& why);
// Whether this daemon holds job `id` from `fromCluster` already, or took
// it within the last minutes (then it may have left the trees by running):
// a sender whose last answer was lost tries again, and must not make a
// second copy. note_taken records a job once it is this daemon's.
bool held_here(const String& id, const String& fromCluster);
void note_taken(const String& id, const String& fromCluster);
// A site program's path (CLUSTER_USER_MAPPER, CLUSTER_METRIC): the
// machine's setting, else the cluster's; empty when none is configured.
String exit_program(SettingKey<SettingType::String> key);

}  // namespace mc

class RemoteJobInboundTransaction : public InboundTransAction {
public:
    RemoteJobInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~RemoteJobInboundTransaction() override;
    // A peer that is one of this cluster's machines is no gateway of
    // another cluster: refused like any other.
    void do_command() override;
    // Another cluster's gateway is no machine of this cluster: it arrives
    // here, and is taken only when the peer seam says it is a gateway.
    int validateFailure() override;

private:
    void receive(const String& fromCluster);
    // 0: the reception ended (status set); the job is this handler's until
    // it is inserted.
    // The submitting command hears of it when `job` names it.
    int refuse(int ack, const String& text, Job* job = nullptr);
};

// ForwardRemoteJob (138), from a schedule daemon of this cluster that is no
// outbound schedule daemon for the job's target to one that is: the job,
// one int back (1 taken, 0 not), then the executables and the job command
// file as RemoteJob sends them, and one int back (1 taken, 0 not). Only a
// daemon of this cluster may send it, and only a job of its own (the job's
// schedule daemon is the sending machine); the receiver then sends the job
// on as a job submitted to it would go (the cluster metric first when the
// job asks for it).
class ForwardRemoteJobInboundTransaction : public InboundTransAction {
public:
    ForwardRemoteJobInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~ForwardRemoteJobInboundTransaction() override;
    void do_command() override;
    // A sender that is no machine of this cluster (another cluster's
    // gateway among them): logged, its record is not read.
    int validateFailure() override;
};

// The sending side: one transfer of a job that arrived here for another
// cluster, tried on each target in turn (six times each).
class RemoteJobOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;
    RemoteJobOutboundTransaction(int code, ScheddJob* job, std::vector<mc::Gateway> targets, const String& command);
    // A copy for another way of delivery: the same job (a reference of its
    // own) and command, no targets, no attempts yet.
    RemoteJobOutboundTransaction(const RemoteJobOutboundTransaction& other);
    ~RemoteJobOutboundTransaction() override;
    int reInit(int failures) override;
    // Queues it on the queue of target `index`; false when there is none.
    virtual bool queueOn(size_t index) = 0;

protected:
    // Removes the job from this daemon (it went, or will never go).
    void cleanupJob(int status);
    // The executables and the job command file, each in a record of its
    // own: 0 sent, 1 an executable failed, 2 the job command file failed.
    int sendFiles(WqStream& s);
    // The record against which the job's output files may come back from
    // `cluster` (ClusterFiles.h).
    void leaveReturnTicket(const String& cluster);
    // A failure the submitting command hears of (result `rc`).
    void tellSubmitter(int rc, const String& text);
    ScheddJob* scheddJob_;
    std::vector<mc::Gateway> targets_;
    size_t index_ = 0;
    int retries_ = 0;
    String command_;
    bool cleaned_ = false;
    // The receiver's last answer (after the files) was not read: it may
    // hold the job. Only the same target is tried again, and its "held
    // already" refusal means the job went.
    bool answerLost_ = false;
};

// RemoteJob (137) to the target cluster's inbound schedule daemons, over
// TLS.
class SubmitRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    SubmitRemoteJobOutboundTransaction(ScheddJob* job, std::vector<mc::Gateway> targets, const String& command);
    void do_command() override;
    bool queueOn(size_t index) override;
};

// RemoteJob (137) when the target cluster's inbound schedule daemon to try
// is this very daemon: no connection; the job is accepted here, on this
// daemon's local queue, as a job from another cluster would be (the
// cluster's user mapper, then processRemoteJob). Never resent: a local
// delivery has no other target.
class RemoteOnLocalOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    explicit RemoteOnLocalOutboundTransaction(const RemoteJobOutboundTransaction& from);
    void do_command() override;
    bool queueOn(size_t index) override;
};

// ForwardRemoteJob (138) to this cluster's outbound schedule daemons for
// the target (never this one).
class ForwardRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    ForwardRemoteJobOutboundTransaction(ScheddJob* job, std::vector<mc::Gateway> targets, const String& command);
    void do_command() override;
    bool queueOn(size_t index) override;

private:
    // The outbound schedule daemon took the job.
    void handedOn();
};
