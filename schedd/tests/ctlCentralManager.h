// The test process in the central manager's place: its start order for a
// step on one machine, sent from `from` (the central manager's address, or
// another machine's to forge one), and the answer it read back (-98: the
// order went unanswered).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "Cluster.h"
#include "ScheddFixture.h"
#include "core/KxDaemon.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace wqtest {

// Plays the sending side of a single start order: ctl_start_order queues a CtlStartOrder and
// blocks on a shared Answer, while the transaction writes the order, reads the acknowledgement and
// publishes it there. Both sides hold the Answer by shared_ptr, so a transaction that ends after
// the wait has timed out still writes to live memory. The first call of finish settles the result
// and later ones change nothing.
class CtlStartOrder : public OutboundTransAction {
public:
    struct Answer {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        int ack = -98;
    };
    CtlStartOrder(std::string stepId, std::string machine, std::shared_ptr<Answer> answer)
        : OutboundTransAction(wq::TC_JobStart, WQ_STREAM_SOCKET),
          stepId_(std::move(stepId)),
          machine_(std::move(machine)),
          answer_(std::move(answer)) {
        setSendingKind(3);
        setReceivingKind(2);
    }
    // A transaction destroyed before do_command settled the answer publishes the initial -98,
    // which wakes the waiter at once instead of after the full timeout.
    ~CtlStartOrder() override { finish(answer_->ack); }
    void do_command() override {
        WqStream* s = stream();
        Step* st = Step::_allocFcn();
        st->get_ref(nullptr);
        st->addMachine(Machine::get_machine(machine_.c_str()));
        st->dispatchTime = 1700000400;
        wq::JobStartBody body;
        body.step = stepId_.c_str();
        body.step_record = st;
        int ok;
        {
            StreamRoute stamp(*s, KxDaemon::kJobStartRouteFlag);
            ok = wq::encode_body(*s, body);
        }
        // Cleared before the release, so the body keeps no pointer to a step that may be gone
        // afterwards.
        body.step_record = nullptr;
        st->rel_ref(nullptr);
        wq::AckBody ack(-98);
        // A failed encoding skips the reading. An acknowledgement of -1 is still a completed
        // exchange: the status is 1 and the test sees -1.
        ok = ok && wq::decode_body(*s, ack) && s->skiprecord();
        setStatus(ok ? 1 : 0);
        finish(ok ? ack.value : -98);
    }
    int reInit(int) override { return REINIT_GIVE_UP; }

private:
    void finish(int value) {
        std::lock_guard<std::mutex> g(answer_->m);
        if (answer_->done) return;
        answer_->ack = value;
        answer_->done = true;
        answer_->cv.notify_all();
    }
    std::string stepId_, machine_;
    std::shared_ptr<Answer> answer_;
};

inline int ctl_start_order(Cluster& c, const std::string& stepId, const char* from = kScheddAddress) {
    auto answer = std::make_shared<CtlStartOrder::Answer>();
    // Set before sendTo so that the order is queued with `from` in place. It is not put back on
    // return; each call sets its own.
    MachineQueue::setLocalAddress(from);
    MachineQueue::sendTo(kScheddAddress, c.port(Port::ScheddStream), WQ_STREAM_SOCKET,
                         new CtlStartOrder(stepId, kScheddMachine, answer), nullptr);
    std::unique_lock<std::mutex> lk(answer->m);
    // The predicate catches an answer that came before the wait began. On a timeout ack still
    // holds -98.
    answer->cv.wait_for(lk, std::chrono::milliseconds(20000), [&] { return answer->done; });
    return answer->ack;
}

}  // namespace wqtest
