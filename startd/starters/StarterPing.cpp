// Ping (75) to a rebuilt step's starter (StarterPing.h): an empty record
// on the step's queue to its starter's order listener, answered with one
// int that is not examined. Tried once.
#include "starters/StarterPing.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/Startd.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "starters/StartdStep.h"
#include "starters/StepStatus.h"
#include "thread/RankedMutex.h"
#include "thread/Thread.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStarter.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

// The creator waits on this until the transaction is gone.
struct Done {
    RankedMutex m{"starter ping end"};
    std::condition_variable_any cv;
    bool gone = false;
    bool answered = false;
};

class PingOutboundTransaction : public OutboundTransAction {
public:
    PingOutboundTransaction(StartdStep* step, std::shared_ptr<Done> done)
        : OutboundTransAction(wq::TC_Ping, WQ_STREAM_SOCKET), step_(step), done_(std::move(done)) {
        setSendingKind(4);
        setReceivingKind(5);
        // The step keeps its job while the ping exists.
        if (step_->job()) step_->job()->get_ref("Ping");
    }
    ~PingOutboundTransaction() override {
        if (step_->job()) step_->job()->rel_ref("Ping");
        std::lock_guard<RankedMutex> g(done_->m);
        done_->gone = true;
        done_->cv.notify_all();
    }
    void do_command() override {
        WqStream* s = stream();
        if (!s) return;
        wq::StarterOrderBody body(wq::TC_Ping);
        wq::AckBody answer(-1);
        if (!wq::encode_body(*s, body) || !wq::decode_body(*s, answer)) return;
        s->skiprecord();
        {
            std::lock_guard<RankedMutex> g(done_->m);
            done_->answered = true;
        }
        setStatus(1);
        dprintfx(D_STARTD, "PING: The starter %d of step %s answers.\n", step_->starterPid(), step_->id().c_str());
        // The status as rebuilt from its file, whatever came before it.
        std::lock_guard<RankedMutex> g(step_->statusLock());
        startd::processStatusAlways(step_);
    }
    int reInit(int) override {
        dprintfx(D_ALWAYS, "PING: The starter %d of step %s does not answer.\n", step_->starterPid(),
                 step_->id().c_str());
        if (step_->isTerminated()) {
            std::lock_guard<RankedMutex> g(step_->statusLock());
            startd::processStatus(step_);
        }
        return REINIT_GIVE_UP;
    }

private:
    StartdStep* step_;
    std::shared_ptr<Done> done_;
};

}  // namespace

namespace startd {

bool queueDeferredStatus(StartdStep* step) {
    Startd* d = Startd::theStartd;
    if (!d || !step) return false;
    auto done = std::make_shared<Done>();
    step->unixStreamQueue(d->commDirectory())->enQueue(new PingOutboundTransaction(step, done), d->myMachine());
    // Not held across the wait, where the control is on at all.
    const int had = Thread::loseControl();
    bool answered = false;
    {
        std::unique_lock<RankedMutex> g(done->m);
        done->cv.wait(g, [&] { return done->gone; });
        answered = done->answered;
    }
    if (had) Thread::gainControl();
    return answered;
}

}  // namespace startd
