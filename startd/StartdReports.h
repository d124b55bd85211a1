// What the start daemon sends the central manager about its machine: the
// machine context (StartdInfo, 20) and the notice of its end
// (StartdShutdown, 27).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "fwork/BodiesSchedd.h"
#include "fwork/TransAction.h"

class StartdMachine;

namespace startd {

// Posted once a notice has been sent or given up.
class NoticeWait {
public:
    void post();
    // True when posted before `timeout` ran out.
    bool wait(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool posted_ = false;
};

}  // namespace startd

// The machine record, encoded when the report is made (under the machine
// lock, shared), sent as one block. A report that fails is not retried:
// the next poll's report carries newer figures.
class SendContextOutboundTransaction : public OutboundTransAction {
public:
    explicit SendContextOutboundTransaction(StartdMachine* machine);
    ~SendContextOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override { return REINIT_GIVE_UP; }
    bool encoded() const { return body_.record.size > 0; }

private:
    wq::StartdInfoBody body_;
};

// An empty record; the end of the daemon waits (bounded) until it went.
class StartdShutdownOutboundTransaction : public OutboundTransAction {
public:
    explicit StartdShutdownOutboundTransaction(std::shared_ptr<startd::NoticeWait> wait);
    ~StartdShutdownOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    void cancel() override;
    void dequeued() override;

private:
    std::shared_ptr<startd::NoticeWait> wait_;
};
