// Notices the schedule daemon sends its central manager about itself.
//
// ResetCMOutboundTransaction (code 22, to the central manager's stream
// port): asks it to reset its view of this daemon. The record is empty and
// nothing is read back; it is resent until it gets through, because a
// central manager that never heard it keeps a stale picture.
//
// ScheddShutdownOutboundTransaction (code 24, to the collector port): the
// daemon is going away. Empty record, no answer, never resent: shutdown
// waits for it only until it was sent or failed once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "fwork/TransAction.h"

class ResetCMOutboundTransaction : public OutboundTransAction {
public:
    ResetCMOutboundTransaction();
    ~ResetCMOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;
};

// What shutdown waits on: posted once, after the notice was sent or failed.
class ShutdownNoticeWait {
public:
    void post();
    // True when posted before `timeout` ran out.
    bool wait(std::chrono::milliseconds timeout);
    bool posted();

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool posted_ = false;
};

class ScheddShutdownOutboundTransaction : public OutboundTransAction {
public:
    explicit ScheddShutdownOutboundTransaction(std::shared_ptr<ShutdownNoticeWait> wait);
    ~ScheddShutdownOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;
    // Withdrawn unsent (the queue went away): the waiter must not wait on.
    void cancel() override;
    void dequeued() override;

private:
    std::shared_ptr<ShutdownNoticeWait> wait_;
};
