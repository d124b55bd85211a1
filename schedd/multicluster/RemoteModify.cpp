// A relayed modify request on its way to this cluster's central manager
// (RemoteModify.h).
#include "multicluster/RemoteModify.h"

#include "api/WqCalls.h"
#include "log/Debug.h"
#include "multicluster/RemoteCmd.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "trans/BodiesModify.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStepData.h"
#include "xdr/WqStream.h"

namespace {

// Hands one relayed modify request to the central manager and turns whatever comes of it into a
// single answer for the command waiting in the other cluster. do_command() carries one exchange:
// the request, an int, and after a refusal a second record. A broken exchange sets status 0 and
// leaves the answer to reInit(), which counts the failures; an acceptance or a refusal is final
// and is answered at once.
constexpr const char* kCmd = "RemoteCmd";

}  // namespace

ModifyCmdOutboundTransaction::ModifyCmdOutboundTransaction(WqModifyParms* parms, RemoteCmdParms* remote)
    : OutboundTransAction(wq::TC_ModifyJob, WQ_STREAM_SOCKET), parms_(parms), remote_(remote) {}

ModifyCmdOutboundTransaction::~ModifyCmdOutboundTransaction() {
    delete parms_;
    delete remote_;
}

void ModifyCmdOutboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "(VEVEZO)ModifyCmdOutbound::do_command: Sending modify request to CM.\n");
    WqStream* s = stream();
    wq::JobModifyBody body;
    body.parms = parms_;
    const int sent = s ? wq::encode_body(*s, body) : 0;
    // The body only borrows parms_. It is detached before the outcome is looked at, because a
    // resend encodes the same record again and the refusal text still reads its kinds.
    body.parms = nullptr;
    if (!sent) {
        dprintfx(D_ALWAYS, "(VEVEZO)ModifyCmdOutbound: Cannot send parameters to CM.\n");
        setStatus(0);
        return;
    }
    wq::AckBody ack(-1);
    if (!wq::decode_body(*s, ack)) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO)ModifyCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry.\n");
        setStatus(0);
        return;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) ModifyCmdOutbound::do_command: Received ack = %d.\n", ack.value);
    if (ack.value == 0) {
        dprintfx(D_FULLDEBUG,
                 "(VEVEZO)ModifyCmdOutbound: Received an ack indicating the command has been sent to CM.\n");
        remotecmd::return_to_command(
            *remote_, 0,
            String::format("%s: Remote command has been sent to CM in %s.\n", kCmd, remote_->remoteCluster.c_str()));
        return;
    }
    // The refusal's code and subject follow in a record of their own.
    s->skiprecord();
    wq::ModifyRefusalBody refusal;
    if (!wq::decode_body(*s, refusal)) {
        dprintfx(D_ALWAYS, "(VEVEZO)ModifyCmdOutbound: Cannot receive the refusal from central manager.\n");
        setStatus(0);
        return;
    }
    // The command gets this fixed code for every refusal; the central manager's own code goes into
    // the log and the text only.
    const int rc = -2;
    dprintfx(D_FULLDEBUG,
             "(VEVEZO)ModifyCmdOutbound: Received an ack indicating an error from CM. transaction_rc = %d, refusal = "
             "%d\n",
             rc, refusal.code);
    // Without a record, or with an empty list of kinds, -1 is passed on instead of reading
    // kinds[0].
    const int kind = parms_ && parms_->kinds.size() > 0 ? parms_->kinds[0] : -1;
    String text = String::format("%s: Failed to send remote command to the central manager in %s.\n", kCmd,
                                 remote_->remoteCluster.c_str());
    text += wq_modify_refusal_text(refusal.code, refusal.subject, kind);
    text += "\n";
    remotecmd::return_to_command(*remote_, rc, text);
}

int ModifyCmdOutboundTransaction::reInit(int) {
    // Failures 1 to 3 resend; the fourth makes retries_ 4 and gives up, so the log shows the
    // number of attempts made.
    if (++retries_ <= kRetryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, "(VEVEZO)ModifyCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n",
             retries_);
    remotecmd::return_to_command(*remote_, -1,
                                 String::format("%s: Failed to send remote command to the central manager in %s.\n",
                                                kCmd, remote_->remoteCluster.c_str()));
    return REINIT_GIVE_UP;
}
