// The schedule daemon's notices about itself to the central manager: the
// reset request at start-up (code 22) and the shutdown notice (code 24).
// Both carry an empty record and read nothing back.
#include "CentralManagerTransactions.h"

#include "util/Debug.h"
#include "util/TransactionCodes.h"
#include "util/WqStream.h"

// Each notice is only its code and an end of record, so do_command() just closes the record and
// clears the status when that fails. The two differ afterwards: reInit() asks for another attempt
// at the reset, but gives the shutdown notice up after its first failure. The shutdown notice
// shares a ShutdownNoticeWait with the thread that waits for it, and posts it on success, failure,
// withdrawal and destruction.
ResetCMOutboundTransaction::ResetCMOutboundTransaction() : OutboundTransAction(wq::TC_ScheddReset, WQ_STREAM_SOCKET) {}

ResetCMOutboundTransaction::~ResetCMOutboundTransaction() = default;

void ResetCMOutboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "ResetCM: Cannot send the reset request to the central manager.\n");
        setStatus(0);
        return;
    }
    dprintfx(D_SCHEDD, "ResetCM: Reset request sent to the central manager.\n");
}

int ResetCMOutboundTransaction::reInit(int failures) {
    dprintfx(D_SCHEDD, "ResetCM: Attempt %d to reach the central manager failed; retrying.\n", failures);
    return REINIT_RESEND;
}

void ShutdownNoticeWait::post() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        posted_ = true;
    }
    cond_.notify_all();
}

// The predicate is tested under the lock before sleeping, so a post made before the wait began is
// seen at once, and a spurious wake-up is not taken for a post.
bool ShutdownNoticeWait::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(mutex_);
    return cond_.wait_for(g, timeout, [this] { return posted_; });
}

bool ShutdownNoticeWait::posted() {
    std::lock_guard<std::mutex> g(mutex_);
    return posted_;
}

ScheddShutdownOutboundTransaction::ScheddShutdownOutboundTransaction(std::shared_ptr<ShutdownNoticeWait> wait)
    : OutboundTransAction(wq::TC_ScheddShutdown, WQ_STREAM_SOCKET), wait_(std::move(wait)) {}

// Posting again after do_command() or reInit() did so is harmless: posted_ is only ever set, never
// cleared.
ScheddShutdownOutboundTransaction::~ScheddShutdownOutboundTransaction() {
    // However it ends, nobody waits for it past its life.
    if (wait_) wait_->post();
}

void ScheddShutdownOutboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "ScheddShutdown: Cannot send the shutdown notice to the central manager.\n");
        // Nothing is posted on this path; reInit() or, at the latest, the destructor releases the
        // waiter.
        setStatus(0);
        return;
    }
    dprintfx(D_SCHEDD, "ScheddShutdown: Shutdown notice sent to the central manager.\n");
    if (wait_) wait_->post();
}

int ScheddShutdownOutboundTransaction::reInit(int failures) {
    dprintfx(D_ALWAYS, "ScheddShutdown: The shutdown notice did not reach the central manager; not retried.\n");
    if (wait_) wait_->post();
    return REINIT_GIVE_UP;
}

void ScheddShutdownOutboundTransaction::cancel() {
    if (wait_) wait_->post();
}

void ScheddShutdownOutboundTransaction::dequeued() {
    if (wait_) wait_->post();
    OutboundTransAction::dequeued();
}
