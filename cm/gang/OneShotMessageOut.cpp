// The one-shot messages of the central manager (OneShotMessageOut.h).
#include "OneShotMessageOut.h"

#include "log/Debug.h"
#include "model/Context.h"
#include "net/TransactionCodes.h"
#include "thread/Semaphore.h"
#include "xdr/WqStream.h"

// Carries a message whose sender may be watching: the outcome reaches it through a borrowed status
// word and a semaphore posted by the destructor. do_command encodes the body and sets 1 or 0 for
// that attempt, while reInit limits the resends and zeroes the word after the last one. Both
// pointers are used as late as the destructor, so their targets must outlive the transaction.
OneShotMessageOut::OneShotMessageOut(int code, int* status, Semaphore* forwarding)
    : OutboundTransAction(code, WQ_STREAM_SOCKET), status_(status), forwarding_(forwarding) {
    (void)initial_retries_;
}

OneShotMessageOut::~OneShotMessageOut() {
    if (status_)
        dprintfx(D_HIERARCHICAL, "%s: Transaction is complete. Final status is %d\n", __PRETTY_FUNCTION__, *status_);
    else
        dprintfx(D_HIERARCHICAL, "%s: Transaction is deleted.\n", __PRETTY_FUNCTION__);
    if (forwarding_) {
        dprintfx(D_LOCKING, "LOCK: (%s) Releasing the forwarding lock.\n", __PRETTY_FUNCTION__);
        forwarding_->v();
    }
}

int OneShotMessageOut::reInit(int) {
    // The decrement comes before the test: from 3, the first two failures leave 2 and 1 and
    // resend, the third leaves 0 and gives up.
    if (--retries_ > 0) {
        dprintfx(D_HIERARCHICAL, "%s: Transmission failed! %d retries left\n", __PRETTY_FUNCTION__, retries_);
        return REINIT_RESEND;
    }
    dprintfx(D_HIERARCHICAL, "%s: Transaction failed! Setting status to zero\n", __PRETTY_FUNCTION__);
    if (status_) *status_ = 0;
    return REINIT_GIVE_UP;
}

HierarchicalMessageOut::HierarchicalMessageOut(const String& originator, std::vector<String> destinations,
                                               Context* data, int* status)
    : OneShotMessageOut(wq::TC_HierarchicalMessage, status, nullptr), data_(data) {
    setSendingKind(3);
    setReceivingKind(9);
    // Keeps data referenced while body_ holds the same pointer across resends; the destructor
    // gives it back.
    if (data_) data_->get_ref("HierarchicalMessageOut");
    body_.originator = originator;
    body_.destinations = std::move(destinations);
    body_.data = data_;
}

HierarchicalMessageOut::~HierarchicalMessageOut() {
    if (data_) data_->rel_ref("HierarchicalMessageOut");
}

void HierarchicalMessageOut::do_command() {
    WqStream* s = stream();
    if (!s || !wq::encode_body(*s, body_)) {
        dprintfx(D_ALWAYS, "HierarchicalMessageOut: Cannot send the message to %s.\n", getQueueMachineName().c_str());
        setStatus(0);
        return;
    }
    setStatus(1);
}
