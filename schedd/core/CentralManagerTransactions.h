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
//
// SendWqMachineOutboundTransaction (code 19, collector port): the daemon's
// machine record, encoded when the transaction is built so that sending
// needs no lock on the machine. Dropped after a failure: the next period
// sends a fresh one.
//
// ScheddHoldOutboundTransaction (code 40): a hold of a job or step for the
// central manager; one int answer; given up after five retries.
//
// CMtimeoutOutboundTransaction (code 66, to this machine's master): the
// central manager named in it stopped answering. Resent until delivered.
//
// JobStatusOutboundTransaction (codes 8, 9, 12, 65, 98, 99, 114) and its
// CMCompletion (10) and CMReject (11) forms: a step's new state. They copy
// the step identifier and dispatch time, hold no reference on the step, and
// are resent until the central manager acknowledges them.
#pragma once

#include <chrono>
#include <memory>

#include "base/String.h"
#include "core/ScheddMachine.h"
#include "thread/Event.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"
#include "xdr/NetStream.h"

class WqMachine;
class WqHoldParms;
class ScheddStep;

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
    Event event_;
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

class SendWqMachineOutboundTransaction : public OutboundTransAction {
public:
    // Encodes `machine` at once (route flag: schedule daemon to central
    // manager, code 19).
    explicit SendWqMachineOutboundTransaction(WqMachine* machine);
    ~SendWqMachineOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;
    // The encoded record (empty when encoding failed).
    const datum& encoded() const { return body_.record; }

private:
    WqMachine* machine_;
    wq::ScheddInfoBody body_;
};

class ScheddHoldOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;
    // Owns `parms`.
    explicit ScheddHoldOutboundTransaction(WqHoldParms* parms);
    ~ScheddHoldOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;

private:
    // The first step of the parameters ("" for a hold of a whole job).
    String step_name() const;
    WqHoldParms* parms_;
    int retries_ = 0;
};

class CMtimeoutOutboundTransaction : public OutboundTransAction {
public:
    explicit CMtimeoutOutboundTransaction(String centralManager);
    ~CMtimeoutOutboundTransaction() override;
    void do_command() override;
    const String& centralManager() const { return body_.central_manager; }

private:
    wq::CMtimeoutBody body_;
};

// The step link of the base stays empty: a report holds no reference on
// the step and is not among the step's active transactions.
class JobStatusOutboundTransaction : public OutboundStepTransAction {
public:
    // From a step: its identifier and dispatch time are copied.
    JobStatusOutboundTransaction(int code, ScheddStep* step);
    // From an identifier alone: dispatch time 0.
    JobStatusOutboundTransaction(int code, String& stepId);
    // From both, as copied by the caller.
    JobStatusOutboundTransaction(int code, const String& stepId, int dispatchTime);
    ~JobStatusOutboundTransaction() override;
    void do_command() override;

    const String& stepId() const { return body_.step; }
    int dispatchTime() const { return body_.dispatch_time; }

protected:
    // The class's name in its log lines.
    virtual const char* prefix() const { return "JobStatusOutTx"; }

    // What the report carries: the step, its dispatch time, and the
    // completion code or rejecting machine of those codes.
    wq::StepReportBody body_;
};

class CMCompletionOutboundTransaction : public JobStatusOutboundTransaction {
public:
    CMCompletionOutboundTransaction(ScheddStep* step, int completionCode);
    CMCompletionOutboundTransaction(const String& stepId, int dispatchTime, int completionCode);
    ~CMCompletionOutboundTransaction() override;
    int completionCode() const { return body_.completion; }

protected:
    const char* prefix() const override { return "CMCompletionOutTx"; }
};

class CMRejectOutboundTransaction : public JobStatusOutboundTransaction {
public:
    CMRejectOutboundTransaction(ScheddStep* step, const String& machine);
    CMRejectOutboundTransaction(const String& stepId, int dispatchTime, const String& machine);
    ~CMRejectOutboundTransaction() override;
    const String& rejectingMachine() const { return body_.machine; }

protected:
    const char* prefix() const override { return "CMRejectOutTx"; }
};

// Local date text of a dispatch time, "UNKNOWN" for 0.
String dispatch_time_text(int seconds);
