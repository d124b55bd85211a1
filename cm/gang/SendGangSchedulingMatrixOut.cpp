// The matrix resend order (SendGangSchedulingMatrixOut.h).
#include "SendGangSchedulingMatrixOut.h"

#include "fwork/BodiesGang.h"
#include "util/Debug.h"
#include "util/GangSchedulingMatrix.h"
#include "util/TransactionCodes.h"
#include "util/WqStream.h"

SendGangSchedulingMatrixOut::SendGangSchedulingMatrixOut(const String& machine,
                                                         const std::vector<GangSchedulingMatrix*>& matrices)
    : OutboundTransAction(wq::TC_DeliverGangSchedulingMatrixListCmd, WQ_STREAM_SOCKET) {
    setSendingKind(3);
    setReceivingKind(4);
    dprintfx(D_FULLDEBUG, "%s: Routing matricies to buffer\n", __PRETTY_FUNCTION__);
    for (GangSchedulingMatrix* m : matrices)
        if (m && m->node(machine)) dprintfx(D_FULLDEBUG | D_NOHEADER, "\n\t%s\n", m->text().c_str());
    count_ = wq::pack_gang_matrices(matrices, machine, block_);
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

int SendGangSchedulingMatrixOut::reInit(int) {
    return retries_-- > 0 ? REINIT_RESEND : REINIT_GIVE_UP;
}
