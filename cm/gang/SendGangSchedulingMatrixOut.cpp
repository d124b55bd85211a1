// The gang orders to the start daemons (SendGangSchedulingMatrixOut.h).
#include "SendGangSchedulingMatrixOut.h"

#include "core/cm.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/GangSchedulingMatrix.h"
#include "trans/BodiesGang.h"
#include "xdr/WqStream.h"

// Builds the orders for one machine and sends them over a stream, under one retry rule in the base
// class. Each order's constructor fills ids_, do_command encodes the body and sets 1 or 0 for that
// attempt, and reInit reads ids_ once the retries run out.
GangStartdOrderOut::GangStartdOrderOut(int code, const String& machine)
    : OutboundTransAction(code, WQ_STREAM_SOCKET), machine_(machine) {
    setSendingKind(3);
    setReceivingKind(4);
}

int GangStartdOrderOut::reInit(int) {
    // The test reads the value before the decrement: from 10, ten failures resend and the eleventh
    // gives up, hence the 11 logged below. A cancellation that gives up is only logged, as the
    // code test below admits just the matrix list.
    if (retries_-- > 0) return REINIT_RESEND;
    dprintfx(D_ALWAYS, "%s: Giving up on sending %s to the start daemon on %s after %d attempts.\n",
             __PRETTY_FUNCTION__, wq::trans_code_label(code()), machine_.c_str(), 11);
    // The matrices it carried did not reach the machine: the same handling
    // as a failure notice from a forwarding master.
    if (code() == wq::TC_DeliverGangSchedulingMatrixListCmd && cm::thecm)
        for (long long id : ids_) cm::thecm->failedToSendGangSchedulingMatrix(static_cast<long>(id));
    return REINIT_GIVE_UP;
}

SendGangSchedulingMatrixOut::SendGangSchedulingMatrixOut(const String& machine,
                                                         const std::vector<GangSchedulingMatrix*>& matrices)
    : GangStartdOrderOut(wq::TC_DeliverGangSchedulingMatrixListCmd, machine) {
    dprintfx(D_FULLDEBUG, "%s: Routing matricies to buffer\n", __PRETTY_FUNCTION__);
    // Only matrices with a node for this machine enter ids_, so a give-up does not report one that
    // does not concern it.
    for (GangSchedulingMatrix* m : matrices)
        if (m && m->node(machine)) {
            dprintfx(D_FULLDEBUG | D_NOHEADER, "\n\t%s\n", m->text().c_str());
            ids_.push_back(m->idTime());
        }
    count_ = wq::pack_gang_matrices(matrices, machine, block_);
    // With nothing packed, do_command then sends a null pointer and size 0 beside the count of 0.
    if (count_ == 0) block_.clear();
}

void SendGangSchedulingMatrixOut::do_command() {
    WqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    wq::GangMatrixListBody body(wq::TC_DeliverGangSchedulingMatrixListCmd);
    body.count = count_;
    body.matrices.bytes = block_.empty() ? nullptr : const_cast<char*>(block_.data());
    body.matrices.size = static_cast<unsigned>(block_.size());
    const char* failed = nullptr;
    if (!wq::encode_body(*s, body, &failed)) {
        // A null name, or one other than these two, is logged as a failure at the end of the
        // record.
        if (failed && std::string(failed) == "count")
            dprintfx(D_ALWAYS, "SendGangSchedulingMatrixOut: Failed to send matrix count of %d.\n", count_);
        else if (failed && std::string(failed) == "matrices")
            dprintfx(D_ALWAYS, "SendGangSchedulingMatrixOut: Failed to send matrix list.\n");
        else
            dprintfx(D_ALWAYS, "SendGangSchedulingMatrixOut: Failed to send endofrecord.\n");
        setStatus(0);
        return;
    }
    // The start daemon answers nothing: no answer is waited for.
    setStatus(1);
}

CancelGangSchedulingMatrixOut::CancelGangSchedulingMatrixOut(const String& machine, long long id)
    : GangStartdOrderOut(wq::TC_CancelGangSchedulingMatrixCmd, machine) {
    ids_.push_back(id);
}

void CancelGangSchedulingMatrixOut::do_command() {
    WqStream* s = stream();
    // Made anew for each attempt from the one id the constructor stored; the reference spans the
    // encoding and is released whether it succeeds or not.
    auto* cancel = new GangSchedulingMatrixCancellation(ids_.front());
    cancel->get_ref("CancelGangSchedulingMatrixOut");
    wq::GangMatrixCancelBody body(wq::TC_CancelGangSchedulingMatrixCmd);
    body.cancellation = cancel;
    // A null stream skips the encoding and counts as a failed attempt.
    const bool ok = s && wq::encode_body(*s, body);
    cancel->rel_ref("CancelGangSchedulingMatrixOut");
    if (!ok)
        dprintfx(D_ALWAYS, "CancelGangSchedulingMatrixOut: Cannot send the cancellation to %s.\n", machine_.c_str());
    setStatus(ok ? 1 : 0);
}
