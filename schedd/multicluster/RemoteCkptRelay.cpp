// A relayed checkpoint order on its way to the job's schedule daemon
// (RemoteCkptRelay.h).
#include "multicluster/RemoteCkptRelay.h"

#include <cerrno>
#include <memory>
#include <string>

#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "core/KxDaemon.h"
#include "log/Debug.h"
#include "multicluster/RemoteCmd.h"
#include "net/TransactionCodes.h"
#include "records/CkptParms.h"
#include "records/Machine.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesUserCommand.h"
#include "xdr/WqStream.h"

namespace {

// Carries a checkpoint order that came in from another cluster to the schedule daemon of the job's
// host and reports the delivery, or its failure, to the command. relay_ckpt takes over the order
// and its routing, finds the host from the step id, puts the routing inside the order and queues a
// CkptCmdOutboundTransaction. The transaction's do_command sends the order and waits for the ack,
// and reInit decides whether another attempt follows. The order is reference counted: relay_ckpt
// and the transaction each hold their own reference, so either may finish first.
const char* const kRef = "CkptCmdOutbound";

// The host part of a step id "host.job.step"; empty when it is not of
// that form.
String step_host(const String& id) {
    // Works from the right, because the host itself may contain dots. "nodeA.site.12.0" loses "0",
    // then "12", and gives "nodeA.site"; "nodeA.5" runs out of dots in the second round and gives
    // an empty string.
    std::string s = id.c_str();
    for (int i = 0; i < 2; ++i) {
        const size_t dot = s.rfind('.');
        // Refuses an empty host or an empty number, so ".1.0" and "nodeA.1." both give an empty
        // string.
        if (dot == std::string::npos || dot == 0 || dot + 1 == s.size()) return String();
        for (size_t k = dot + 1; k < s.size(); ++k)
            if (s[k] < '0' || s[k] > '9') return String();
        s.resize(dot);
    }
    return String(s.c_str());
}

// The pointer stays owned by the order. Null means there is no order, or that it carries no
// routing of this type.
RemoteCmdParms* routing(CkptParms* order) {
    return order ? dynamic_cast<RemoteCmdParms*>(order->remoteParms.get()) : nullptr;
}

}  // namespace

CkptCmdOutboundTransaction::CkptCmdOutboundTransaction(CkptParms* order)
    : OutboundTransAction(wq::TC_CkptOrder, WQ_STREAM_SOCKET), order_(order) {
    setSendingKind(2);
    setReceivingKind(2);
    // This reference keeps the order alive across resends, after relay_ckpt has dropped its own;
    // the destructor gives it back.
    if (order_) order_->get_ref(kRef);
}

CkptCmdOutboundTransaction::~CkptCmdOutboundTransaction() {
    if (order_) order_->rel_ref(kRef);
}

void CkptCmdOutboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s || !order_) return;
    dprintfx(D_FULLDEBUG, "(VEVEZO)CkptCmdOutboundTransaction::do_command: %s Sending checkpoint order (%s).\n",
             order_->stepId.c_str(), order_->typeName());
    wq::UserCommandBody body(wq::TC_CkptOrder);
    body.parms = order_;
    const int sent = wq::encode_body(*s, body);
    // The body only borrowed the order, which a resend or reInit still needs, so the pointer is
    // taken out again on success and failure alike.
    body.parms = nullptr;
    if (!sent) {
        dprintfx(D_ALWAYS, "(VEVEZO)CkptCmdOutbound: %s Could not send ckpt parms for checkpoint order, errno=%d.\n",
                 order_->stepId.c_str(), errno);
        setStatus(0);
        return;
    }
    wq::AckBody ack(-1);
    // The ack only has to arrive: its value is logged and decides nothing. A missing ack counts as
    // a failed attempt, just like a failed send.
    if (!wq::decode_body(*s, ack)) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO)CkptCmdOutbound: %s Could not receive ack after sending checkpoint order, errno=%d.\n",
                 order_->stepId.c_str(), errno);
        setStatus(0);
        return;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) CkptCmdOutboundTransaction::do_command: Received ack = %d.\n", ack.value);
    // A waiting command hears the checkpoint's own outcome later.
    RemoteCmdParms* r = routing(order_);
    // With option 0 the delivery is the whole outcome and is reported below with rc 0. With
    // another option, or without routing, nothing is returned here.
    if (!r || order_->option != 0) return;
    dprintfx(D_FULLDEBUG,
             "(VEVEZO)CkptCmdOutboundTransaction: SendReturnData to send  return data to the local inboundSchedd. "
             "OrigHostName = %s, SocketPort = %d, cluster name = %s, transaction_return_code = %d\n",
             r->origHost.c_str(), r->socketPort, r->localCluster.c_str(), 0);
    remotecmd::return_to_command(
        *r, 0,
        String::format("%s: Remote command has been sent to Schedd in %s.\n", "RemoteCmd", r->remoteCluster.c_str()));
}

int CkptCmdOutboundTransaction::reInit(int) {
    // Counts failed attempts. With kRetryLimit 3, the counts 1, 2 and 3 ask for a resend and 4
    // gives up.
    ++retries_;
    const String id = order_ ? order_->stepId : String();
    dprintfx(D_ALWAYS, "(VEVEZO)CkptCmdOutboundTransaction::reInit: %s Unable to send checkpoint request.\n",
             id.c_str());
    if (retries_ <= kRetryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS,
             "(VEVEZO)CkptCmdOutboundTransaction::reInit: %s Tried to send remote request to Schedd %d times. Giving "
             "up.\n",
             id.c_str(), retries_);
    // The command is told of the failure whatever its option is, since no checkpoint outcome can
    // follow an order that was not delivered.
    if (RemoteCmdParms* r = routing(order_)) {
        KxDaemon* d = KxDaemon::theKxDaemon;
        remotecmd::return_to_command(
            *r, -9,
            String::format("%s: 7831-839 Request to checkpoint job step %s failed because the checkpoint order cannot "
                           "be sent to the %s on node %s.\n",
                           "CkptCmd", id.c_str(), "Schedd", d ? d->myName() : ""));
    }
    return REINIT_GIVE_UP;
}

namespace remotecmd {

// Takes ownership of both records on every path. The routing is freed by remoteOwned until the
// order takes it over; the order is freed through its reference count.
void relay_ckpt(CmdParms* parms, RemoteCmdParms* remote) {
    std::unique_ptr<RemoteCmdParms> remoteOwned(remote);
    auto* order = dynamic_cast<CkptParms*>(parms);
    if (!order) {
        delete parms;
        return;
    }
    // The record came unreferenced: this reference is its only one.
    order->get_ref(kRef);
    dprintfx(D_FULLDEBUG,
             "(VEVEZO) ScheddRemoteCmdInbound::do_command: Sending CkptCmdOutboundTransaction to Schedd for "
             "checkpoint request.\n");
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqMachine* me = d ? d->myMachine() : nullptr;
    // The step's daemon later sends its RemoteCkptUpdate to the host named here, so this must be
    // set before the order leaves.
    remote->remoteSchedd = me ? me->name() : String();
    // The job's schedule daemon is the one its step id names, a schedule
    // daemon of this cluster; the record's own word for it is not taken.
    const String host = step_host(order->stepId);
    WqMachine* m = host.empty() ? nullptr : WqConfigRecords::find_machine(host.c_str());
    // An id that cannot be parsed, an unknown machine, an unconfigured one and one without a
    // schedule daemon all get the same "job step not found" answer.
    if (!m || !WqConfigRecords::is_configured(m) || !m->schedd_runs_here()) {
        dprintfx(D_ALWAYS, "(VEVEZO) ScheddRemoteCmdInbound: %s names no schedule daemon of this cluster.\n",
                 order->stepId.c_str());
        return_to_command(*remote, -9,
                          String::format("%s: Request to checkpoint job step %s is ignored, job step not found.\n",
                                         "RemoteCmd", order->stepId.c_str()));
        order->rel_ref(kRef);
        return;
    }
    remote->targetHost = m->name();
    // The outcome travels back by the routing, never to a port the other
    // cluster names; a waiting command still needs the step's reply mark.
    order->replyHost = String();
    order->replyPort = order->option != 0 ? 0 : -1;
    // From here the order owns the routing, which travels with it. The failure branch below
    // therefore reads it through routing(order).
    order->remoteParms.reset(remoteOwned.release());
    std::shared_ptr<const ConfigSnapshot> cfg = d->theConfig();
    const int port = cfg ? cfg->cluster().getInt(wq::setting::SCHEDD_STREAM_PORT) : -1;
    dprintfx(D_FULLDEBUG, "(VEVEZO) ScheddRemoteCmdInbound::do_command: queuing transaction to schedd\n");
    // The local reference keeps the order usable in this branch, whatever has become of the
    // transaction.
    if (!d->queueApiNotice(new CkptCmdOutboundTransaction(order), m->name(), port)) {
        dprintfx(D_ALWAYS, "(VEVEZO) ScheddRemoteCmdInbound: The checkpoint order could not be queued to %s.\n",
                 m->name().c_str());
        return_to_command(*routing(order), -9,
                          String::format("%s: 7831-839 Request to checkpoint job step %s failed because the "
                                         "checkpoint order cannot be sent to the %s on node %s.\n",
                                         "CkptCmd", order->stepId.c_str(), "Schedd", d->myName()));
    }
    order->rel_ref(kRef);
}

}  // namespace remotecmd
