// The start daemon's reports to the central manager: the machine with its
// adapters (120) at start-up and after a reread, the machine context (20),
// sent by the context timer, and the shutdown notice (27).
#include "orders/StartdReports.h"

#include "config/SchedulerKind.h"
#include "config/WqConfigRecords.h"
#include "core/Startd.h"
#include "log/Debug.h"
#include "machine/StartdMachine.h"
#include "model/Element.h"
#include "net/TransactionCodes.h"
#include "trans/BodiesMaster.h"
#include "xdr/WqStream.h"

namespace startd {

// The flag stays set once posted, so a notice that ends before anyone waits is not lost, and
// posting again changes nothing.
void NoticeWait::post() {
    std::lock_guard<RankedMutex> g(mutex_);
    posted_ = true;
    cond_.notify_all();
}

// Returns true once post() has run, at once if it ran earlier, and false when the time runs out
// first. The predicate also guards against spurious wake-ups. True says that the notice is over,
// not that it was delivered.
bool NoticeWait::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<RankedMutex> g(mutex_);
    return cond_.wait_for(g, timeout, [this] { return posted_; });
}

}  // namespace startd

// The body is filled here, not when the connection is ready, so the machine is described as of
// construction. With a null machine the body stays unfilled.
SendContextOutboundTransaction::SendContextOutboundTransaction(StartdMachine* machine, int code)
    : OutboundTransAction(code, WQ_STREAM_SOCKET) {
    setSendingKind(4);
    setReceivingKind(3);
    if (!machine) return;
    const char* fn = "SendContextOutboundTransaction";
    // The read lock is held only while the body is built from the machine, not during the later
    // network traffic.
    machine->readLock(fn);
    const int ok = body_.set_machine(machine, routeFlag());
    machine->unlock(fn);
    if (!ok) dprintfx(D_ALWAYS, "SendContext: Failed to buffer machine context.\n");
}

SendContextOutboundTransaction::~SendContextOutboundTransaction() {
    body_.release();
}

// Shared by this class and the adapter report; `who` only names the sender in the log. The stream
// is tested first because encode_body dereferences it. Any failure sets the status to 0 and
// returns false, so callers skip what follows the send.
bool SendContextOutboundTransaction::send_block(const char* who) {
    WqStream* s = stream();
    if (!s || !encoded() || !wq::encode_body(*s, body_)) {
        dprintfx(D_ALWAYS, "%s: Cannot send the machine context to the central manager.\n", who);
        setStatus(0);
        return false;
    }
    return true;
}

void SendContextOutboundTransaction::do_command() {
    if (send_block("SendContext")) dprintfx(D_STARTD, "SendContext: Machine context sent to the central manager.\n");
}

// ---- the machine with its adapters (120) -------------------------------------------

namespace {

constexpr int kNoAnswerVersion = 90;

}  // namespace

SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction(StartdMachine* machine)
    : SendContextOutboundTransaction(machine, wq::TC_SendAllAdapters) {
    dprintfx(D_STARTD, "SendAllAdapters: Preparing machine object buffer with adapter list only to Central Manager.\n");
}

const char* SendAllAdaptersOutboundTransaction::scheduler_type_name(int type) {
    return wq::scheduler_kind_name(type);
}

// Preempt support counts only under the Backfill scheduler. With any other type, equal scheduler
// types are enough and differing preempt values are ignored.
bool SendAllAdaptersOutboundTransaction::types_agree(int cmScheduler, int cmPreempt, int localScheduler,
                                                     int localPreempt) {
    const char* me = startdName;
    if (cmScheduler != localScheduler) {
        dprintfx(D_ALWAYS, "%s: Central Manager scheduler type, %s, does not match local scheduler type, %s.\n", me,
                 scheduler_type_name(cmScheduler), scheduler_type_name(localScheduler));
        return false;
    }
    dprintfx(D_ALWAYS, "%s: Central Manager scheduler type, %s, matches local scheduler type, %s.\n", me,
             scheduler_type_name(cmScheduler), scheduler_type_name(localScheduler));
    // Both types are equal at this point, so testing the local one covers the central manager's
    // too.
    if (localScheduler != static_cast<int>(wq::SchedulerKind::Backfill)) return true;
    if (cmPreempt != localPreempt) {
        dprintfx(D_ALWAYS,
                 "%s: Central Manager preempt support type, %d, does not match local preempt support type, %d.\n", me,
                 cmPreempt, localPreempt);
        return false;
    }
    dprintfx(D_ALWAYS, "%s: Central Manager preempt support type, %d, matches local preempt support type, %d.\n", me,
             cmPreempt, localPreempt);
    return true;
}

void SendAllAdaptersOutboundTransaction::do_command() {
    dprintfx(D_STARTD, "SendAllAdapters: Sending machine object buffer with adapter list only to Central Manager.\n");
    if (!send_block("SendAllAdapters")) return;
    // The bound itself is excluded: a central manager at version 90 is not read from, one at 91
    // is.
    if (remoteVersion() > kNoAnswerVersion) read_answer();
}

// Only a decoded answer that disagrees shuts the daemon down; an answer that cannot be read sets
// the status to 0 and leaves the daemon running.
void SendAllAdaptersOutboundTransaction::read_answer() {
    WqStream* s = stream();
    const char* me = startdName;
    if (!s) return;
    wq::SchedulerTypeAnswer answer;
    const char* failed = nullptr;
    if (!wq::decode_body(*s, answer, &failed)) {
        dprintfx(D_ALWAYS, "%s: Unable to receive the central manager's scheduler types (%s).\n", me,
                 failed ? failed : "");
        setStatus(0);
        return;
    }
    s->skiprecord();
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    // Without a cluster record the local type is -1, so an answer of 2, for example, does not
    // match and leads to the shutdown request below.
    const int local_scheduler = c ? c->scheduler_type() : -1;
    const int local_preempt = c ? c->preempt_support_type() : 0;
    if (!types_agree(answer.scheduler_type, answer.preempt_support, local_scheduler, local_preempt)) {
        dprintfx(D_ALWAYS, "%s: Initiating shutdown.\n", me);
        if (Startd::theStartd) Startd::theStartd->requestShutdown(0);
    }
}

// The wait object is shared with whoever waits, so it lives on when either side goes first. It may
// be null, which is why each use tests it.
StartdShutdownOutboundTransaction::StartdShutdownOutboundTransaction(std::shared_ptr<startd::NoticeWait> wait)
    : OutboundTransAction(wq::TC_StartdShutdown, WQ_STREAM_SOCKET), wait_(std::move(wait)) {
    setSendingKind(4);
    setReceivingKind(3);
}

StartdShutdownOutboundTransaction::~StartdShutdownOutboundTransaction() {
    // However it ends, nobody waits for it past its life.
    if (wait_) wait_->post();
}

// Success wakes the waiter as soon as the notice is written. The failure path does not post; the
// waiter is then released by dequeued() or, at the latest, by the destructor.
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

// Gives up at the first call whatever the argument, and wakes the waiter so that it need not sit
// out its timeout for a notice that will not come.
int StartdShutdownOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "StartdShutdown: The shutdown notice did not reach the central manager; not retried.\n");
    if (wait_) wait_->post();
    return REINIT_GIVE_UP;
}

void StartdShutdownOutboundTransaction::cancel() {
    if (wait_) wait_->post();
}

// May follow a post from do_command, reInit or cancel; the repeat does no harm because post() only
// sets the flag again.
void StartdShutdownOutboundTransaction::dequeued() {
    if (wait_) wait_->post();
    OutboundTransAction::dequeued();
}
