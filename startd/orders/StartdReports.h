// What the start daemon sends the central manager about its machine: the
// machine with its adapters at start-up and after a reread
// (SendAllAdapters, 120), the machine context (StartdInfo, 20) and the
// notice of its end (StartdShutdown, 27).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "thread/RankedMutex.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"

class StartdMachine;

namespace startd {

// Posted once a notice has been sent or given up.
class NoticeWait {
public:
    void post();
    // True when posted before `timeout` ran out.
    bool wait(std::chrono::milliseconds timeout);

private:
    RankedMutex mutex_{"startd reports"};
    std::condition_variable_any cond_;
    bool posted_ = false;
};

}  // namespace startd

// The machine record, encoded when the report is made (under the machine
// lock, shared), sent as one block: what goes is that snapshot, however
// long it waits. A report that fails is tried three times more.
class SendContextOutboundTransaction : public OutboundTransAction {
public:
    explicit SendContextOutboundTransaction(StartdMachine* machine, int code = 20);
    ~SendContextOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override { return retries_left_-- > 0 ? REINIT_RESEND : REINIT_GIVE_UP; }
    bool encoded() const { return body_.record.size > 0; }

protected:
    // Writes the block; false (logged with `who`) when it did not go.
    bool send_block(const char* who);

private:
    wq::StartdInfoBody body_;
    int retries_left_ = 3;
};

// The machine with its adapters (120), sent the same way and kept until it
// gets through. A central manager newer than version 90 answers with its
// scheduler type and preemption-support type; a start daemon whose own
// configuration says otherwise shuts down, since the two would disagree on
// every step.
class SendAllAdaptersOutboundTransaction : public SendContextOutboundTransaction {
public:
    explicit SendAllAdaptersOutboundTransaction(StartdMachine* machine);
    void do_command() override;
    int reInit(int) override { return REINIT_RESEND; }

    // The scheduler types by name, as SCHEDULER_TYPE spells them.
    static const char* scheduler_type_name(int type);
    // What the answer says against this machine's configuration: true when
    // the daemon may go on; each comparison is logged.
    static bool types_agree(int cmScheduler, int cmPreempt, int localScheduler, int localPreempt);

private:
    void read_answer();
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
