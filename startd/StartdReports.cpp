// The start daemon's reports to the central manager: the machine context
// (20), sent by the context timer, and the shutdown notice (27).
#include "StartdReports.h"

#include "StartdMachine.h"
#include "util/Debug.h"
#include "util/TransactionCodes.h"
#include "util/WqStream.h"

namespace startd {

void NoticeWait::post() {
    std::lock_guard<std::mutex> g(mutex_);
    posted_ = true;
    cond_.notify_all();
}

bool NoticeWait::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(mutex_);
    return cond_.wait_for(g, timeout, [this] { return posted_; });
}

}  // namespace startd

SendContextOutboundTransaction::SendContextOutboundTransaction(StartdMachine* machine)
    : OutboundTransAction(wq::TC_StartdInfo, WQ_STREAM_SOCKET) {
    setSendingKind(4);
    setReceivingKind(3);
    if (!machine) return;
    const char* fn = "SendContextOutboundTransaction";
    machine->readLock(fn);
    const int ok = body_.set_machine(machine, routeFlag());
    machine->unlock(fn);
    if (!ok) dprintfx(D_ALWAYS, "SendContext: Failed to buffer machine context.\n");
}

SendContextOutboundTransaction::~SendContextOutboundTransaction() {
    body_.release();
}

void SendContextOutboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s || !encoded() || !wq::encode_body(*s, body_)) {
        dprintfx(D_ALWAYS, "SendContext: Cannot send the machine context to the central manager.\n");
        setStatus(0);
        return;
    }
    dprintfx(D_STARTD, "SendContext: Machine context sent to the central manager.\n");
}

StartdShutdownOutboundTransaction::StartdShutdownOutboundTransaction(std::shared_ptr<startd::NoticeWait> wait)
    : OutboundTransAction(wq::TC_StartdShutdown, WQ_STREAM_SOCKET), wait_(std::move(wait)) {
    setSendingKind(4);
    setReceivingKind(3);
}

StartdShutdownOutboundTransaction::~StartdShutdownOutboundTransaction() {
    // However it ends, nobody waits for it past its life.
    if (wait_) wait_->post();
}

void StartdShutdownOutboundTransaction::do_command() {
    WqStream* s = stream();
    wq::EmptyBody body(code());
    if (!s || !wq::encode_body(*s, body)) {
        dprintfx(D_ALWAYS, "StartdShutdown: Cannot send the shutdown notice to the central manager.\n");
        setStatus(0);
        return;
    }
    dprintfx(D_ALWAYS, "StartdShutdown: Shutdown notice sent to the central manager.\n");
    if (wait_) wait_->post();
}

int StartdShutdownOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "StartdShutdown: The shutdown notice did not reach the central manager; not retried.\n");
    if (wait_) wait_->post();
    return REINIT_GIVE_UP;
}

void StartdShutdownOutboundTransaction::cancel() {
    if (wait_) wait_->post();
}

void StartdShutdownOutboundTransaction::dequeued() {
    if (wait_) wait_->post();
    OutboundTransAction::dequeued();
}
