// Checkpoint results for a command of another cluster. When the order of a
// step came from another cluster, the step keeps the order's routing; the
// end or start failure of its checkpoint then goes, as RemoteCkptUpdate
// (146) with a copy of that routing, to the schedule daemon of this cluster
// that took the order in. That daemon acknowledges it with one int and
// passes the result on as return data (ReturnData, 136) to the outbound
// schedule daemon of the command's cluster, which hands it to the waiting
// command.
#include <ctime>
#include <vector>

#include "checkpoints/CkptTransactions.h"
#include "cluster/MultiCluster.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "core/KxDaemon.h"
#include "log/Debug.h"
#include "multicluster/RemoteCmd.h"
#include "net/TransactionCodes.h"
#include "records/CkptParms.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "trans/BodiesCmAdmin.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesSchedd.h"
#include "trans/ReturnData.h"
#include "xdr/WqStream.h"

namespace {

// Carries the result of a relayed checkpoint in two hops: from the step's schedule daemon to the
// one that took the order in, and from there towards the command's cluster. toRemoteCommand copies
// the update and the step's routing into a record and queues the outbound transaction, which sends
// it and waits for an ack. On the receiving daemon the inbound transaction copies the record,
// acknowledges it and then calls sendCkptUpdateData, which builds the return data. That method
// checks the routing against the configuration before it hands the data to remotecmd::pass_back.
const char* const kRef = "RemoteCkptUpdate";
// A message of the update that goes on to another cluster stays bounded.
constexpr int kMaxMessage = 1024;

// Gives a new record that the caller owns. A copy is needed because the step keeps its routing
// after the update is sent, and because a decoded record is freed together with its body.
RemoteCmdParms* copy_routing(const RemoteCmdParms& from) {
    auto* r = new RemoteCmdParms;
    r->localCluster = from.localCluster;
    r->remoteCluster = from.remoteCluster;
    r->text3 = from.text3;
    r->origHost = from.origHost;
    r->localSchedd = from.localSchedd;
    r->remoteSchedd = from.remoteSchedd;
    r->socketPort = from.socketPort;
    return r;
}

}  // namespace

// Does nothing for a step without routing, whose checkpoint no other cluster is waiting for. The
// argument from only names the caller in the trace.
void ScheddCkptUpdateData::toRemoteCommand(Step* step, const char* from) {
    auto* parms = dynamic_cast<RemoteCmdParms*>(step->ckpt().ckptRemoteParms.get());
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!parms || !d) return;
    auto* u = new CkptUpdateData;
    // Held until the end of this method, so the record outlives the queueing attempt even if no
    // transaction keeps it.
    u->get_ref(kRef);
    u->stepId = stepId;
    u->event = event;
    u->time = time;
    u->returnCode = returnCode;
    u->message = message;
    u->startTime = startTime;
    u->endTime = endTime;
    u->primaryError = primaryError;
    u->secondaryErrorHigh = secondaryErrorHigh;
    u->secondaryErrorLow = secondaryErrorLow;
    RemoteCmdParms* copy = copy_routing(*parms);
    u->remoteParms.reset(copy);
    dprintfx(D_FULLDEBUG, "(VEVEZO) ScheddCkptUpdateData::%s: for remoteckpt command. sname = %s. remoteparms=%p\n",
             from, copy->remoteSchedd.c_str(), static_cast<void*>(copy));
    std::shared_ptr<const ConfigSnapshot> cfg = d->theConfig();
    const int port = cfg ? cfg->cluster().getInt(wq::setting::SCHEDD_STREAM_PORT) : -1;
    // An empty name is tested first, so no transaction is built without a destination. Both cases
    // end in the same log line, and the update is then lost to the command.
    if (copy->remoteSchedd.empty() ||
        !d->queueApiNotice(new RemoteCkptUpdateOutboundTransaction(u), copy->remoteSchedd, port))
        dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                 stepId.c_str(), copy->remoteSchedd.c_str());
    // A queued transaction has taken its own reference in its constructor, so the record lives on
    // with it.
    u->rel_ref(kRef);
}

// ---- RemoteCkptUpdate in -------------------------------------------------------------------------

void ScheddRemoteCkptUpdateInboundTransaction::do_command() {
    // Receives one update, acknowledges it and passes it on. The ack confirms the receipt only:
    // what happens to the result afterwards is logged here and not told to the sender.
    WqStream* s = stream();
    if (!s) return;
    dprintfx(D_FULLDEBUG, "(VEVEZO) ScheddRemoteCkptUpdateInbound::do_command:Receiving CkptUpdate data.\n");
    wq::RemoteCkptUpdateBody body;
    const char* failed = nullptr;
    // The cast also refuses a record of another type, which makes the static_cast below valid. No
    // ack is sent on this path, so the sender counts the attempt as failed.
    if (!wq::decode_body(*s, body, &failed) || !dynamic_cast<CkptUpdateData*>(body.update)) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO) ScheddRemoteCkptUpdateInbound::do_command: Could not receive checkpoint update data, "
                 "errno=%d.\n",
                 errno);
        wq::free_body(body);
        status_ = 0;
        return;
    }
    auto* got = static_cast<CkptUpdateData*>(body.update);
    // The decoded record is copied into this type because sendCkptUpdateData is a method of it.
    auto* update = new ScheddCkptUpdateData;
    update->get_ref(kRef);
    update->stepId = got->stepId;
    update->event = got->event;
    update->time = got->time;
    update->returnCode = got->returnCode;
    // A message of 1500 characters is cut to its first 1024; one of exactly 1024 passes whole.
    update->message = got->message.length() > kMaxMessage ? got->message.substr(0, kMaxMessage) : got->message;
    update->startTime = got->startTime;
    update->endTime = got->endTime;
    // Must happen before free_body, which ends the life of the decoded routing. Without routing
    // the copy's remoteParms stays empty, and sendCkptUpdateData drops the result.
    if (auto* r = dynamic_cast<RemoteCmdParms*>(got->remoteParms.get())) update->remoteParms.reset(copy_routing(*r));
    wq::free_body(body);
    dprintfx(D_FULLDEBUG, "(VEVEZO) ScheddRemoteCkptUpdateInbound::do_command: %s Received CkptUpdate, event = %s.\n",
             update->stepId.c_str(), update->eventName());
    wq::AckBody ack(1);
    // When the ack cannot be sent, the result is not passed on. The sender sees a failed attempt
    // and may send the update again, so passing it on here as well could deliver it twice.
    if (!wq::encode_body(*s, ack)) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO) ScheddRemoteCkptUpdateInbound::do_command: Could not send ack after receiving checkpoint "
                 "update data, errno=%d.\n",
                 errno);
        status_ = 0;
        update->rel_ref(kRef);
        return;
    }
    status_ = 1;
    dprintfx(D_FULLDEBUG, "(VEVEZO) ScheddRemoteCkptUpdateInbound::do_command: Call skiprecord.\n");
    update->sendCkptUpdateData();
    update->rel_ref(kRef);
}

// Returns 0 on every path; a result that cannot be passed on shows only in the log.
int ScheddCkptUpdateData::sendCkptUpdateData() {
    dprintfx(D_FULLDEBUG,
             "(VEVEZO) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Send CkptUpdate back to waiting "
             "command.\n");
    auto* r = dynamic_cast<RemoteCmdParms*>(remoteParms.get());
    if (!r) {
        dprintfx(D_ALWAYS, "%s RemoteCkptUpdate without the command's routing is dropped.\n", stepId.c_str());
        return 0;
    }
    auto* data = new ReturnData;
    // This one reference is given to pass_back at the end. Each return before that has to release
    // it.
    data->get_ref(kRef);
    data->destHostname = r->origHost;
    data->socketPort = r->socketPort;
    // The receiving daemon chooses by this code how to treat return data; TC_CkptOrder leads it to
    // the command that waits at destHostname and socketPort.
    data->cmd = wq::TC_CkptOrder;
    data->type = 0;
    data->rc = 0;
    // Information for a good end, a failure otherwise.
    data->flags = (event == START_FAIL || returnCode != 0) ? 1 : 0;
    data->timestamp = static_cast<int>(::time(nullptr));
    data->messages = message;
    // Added after the message was cut, so the whole text can be longer than kMaxMessage.
    data->messages += String::format("%s: Schedd %s send CkptUpdate to local outbound Schedd.\n", "RemoteCmd",
                                     r->localSchedd.c_str());
    dprintfx(
        D_FULLDEBUG,
        "(VEVEZO) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Call sendReturnData to send return "
        "data to the local outbound Schedd. OrigClusterName = %s, LocalOutboundSchedd = %s\n",
        r->localCluster.c_str(), r->localSchedd.c_str());
    if (r->localSchedd.empty() || !wq::mc::enabled()) {
        dprintfx(D_ALWAYS, "%s Unable to send the checkpoint result to the outbound Schedd %s of cluster %s.\n",
                 stepId.c_str(), r->localSchedd.c_str(), r->localCluster.c_str());
        data->rel_ref(kRef);
        return 0;
    }
    // The routing is the sender's word: the result goes only to a schedule
    // daemon that the configuration gives that cluster.
    std::vector<String> known;
    // Stays false when the cluster's daemons cannot be looked up, so a failed lookup drops the
    // result instead of trusting the routing. Names are compared as text.
    bool listed = false;
    if (wq::mc::remote_schedds(r->localCluster, known) == 0)
        for (const String& k : known) listed = listed || k == r->localSchedd;
    if (!listed) {
        dprintfx(D_ALWAYS, "%s The checkpoint result is not sent: %s is no schedule daemon of cluster %s.\n",
                 stepId.c_str(), r->localSchedd.c_str(), r->localCluster.c_str());
        data->rel_ref(kRef);
        return 0;
    }
    // Over the clusters' TLS link, as every return data between clusters.
    if (!remotecmd::pass_back(data, r->localCluster, r->localSchedd))
        dprintfx(D_ALWAYS, "%s Unable to queue the checkpoint result to the outbound Schedd %s.\n", stepId.c_str(),
                 r->localSchedd.c_str());
    return 0;
}

// ---- RemoteCkptUpdate out ------------------------------------------------------------------------

RemoteCkptUpdateOutboundTransaction::RemoteCkptUpdateOutboundTransaction(CkptUpdateData* update)
    : OutboundTransAction(wq::TC_RemoteCkptUpdate, WQ_STREAM_SOCKET), update_(update) {
    setSendingKind(2);
    setReceivingKind(2);
    // The transaction's own reference, needed because toRemoteCommand releases its own right after
    // queueing.
    if (update_) update_->get_ref(kRef);
}

RemoteCkptUpdateOutboundTransaction::~RemoteCkptUpdateOutboundTransaction() {
    if (update_) update_->rel_ref(kRef);
}

void RemoteCkptUpdateOutboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s || !update_) return;
    wq::RemoteCkptUpdateBody body;
    body.update = update_;
    const int sent = wq::encode_body(*s, body);
    // The body only borrowed the record, which a resend needs again.
    body.update = nullptr;
    wq::AckBody ack(-1);
    // An ack that arrives is enough, whatever its value. The test of sent comes first, so nothing
    // is read after a failed send.
    if (!sent || !wq::decode_body(*s, ack)) {
        dprintfx(D_ALWAYS, "%s Unable to send RemoteCkptUpdate.\n", update_->stepId.c_str());
        setStatus(0);
    }
}

int RemoteCkptUpdateOutboundTransaction::reInit(int) {
    // Failures up to kRetryLimit lead to a resend, the next one gives up. The command is not told
    // then; only the log shows it.
    if (++retries_ > kRetryLimit) {
        dprintfx(D_ALWAYS, "%s RemoteCkptUpdate not delivered. Giving up.\n", update_ ? update_->stepId.c_str() : "");
        return REINIT_GIVE_UP;
    }
    return REINIT_RESEND;
}
