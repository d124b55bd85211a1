// The schedule daemon's orders to the start daemons of a step's machines,
// other than the start order (JobStartTransactions.h). Each order is one
// outbound transaction queued on the target machine's queue; it holds a
// step reference, names its machine by its index in the step's machine
// list and writes the step identifier (the verify order adds the dispatch
// time, the extend order the new limits). What each does with its answer,
// how often it is retried after a failed send and what it does when its
// queue withdraws it unsent is told at each class.
#pragma once

#include "base/String.h"
#include "core/ScheddMachine.h"

class Element;
class ScheddStep;
class Status;
class WqMachine;

// How a step's job is cut for the start daemon of one of its machines (the
// start order, and the job object a restarted start daemon asks for): the
// step itself and no other, that machine's record, the nodes it takes part
// in, the master task only to the first machine; the first machine's own
// records (kind 52) only to it when `firstDataToFirstOnly`. `label` and
// `stepLine` ("%s: Sending step %s to Startd %s.") name the lines logged.
struct StartdJobCut {
    String stepId;
    String machine;
    bool first = false;
    bool firstDataToFirstOnly = true;
    const char* label = "";
    const char* stepLine = "";
};
int cut_job_for_startd(Element* e, const StartdJobCut& cut);

// The common part: the step's identifier and the target machine, copied
// when the order is made.
class StartdStepOrder : public OutboundStepTransAction {
public:
    StartdStepOrder(int code, ScheddStep* step, int index, Requeue requeue, int limit);
    ~StartdStepOrder() override;

    int machineIndex() const { return index_; }
    const String& machineName() const { return machine_; }
    const String& stepId() const { return stepId_; }

protected:
    // Writes the step identifier; false (logged by the caller) on failure.
    bool writeStepId();
    // Ends the record; false on failure.
    bool endRecord();
    // Reads the one-int answer and skips the rest of its record.
    bool readAnswer(int& value);
    // The step's status record for the order's machine (null when none)
    // and its code (-1 when none).
    Status* machineStatus() const;
    int machineStatusCode() const;

    int index_;
    String machine_;
    String stepId_;
};

// VerifyJob (55): does the start daemon still know the step of this
// dispatch? 0 hands the step to noVerification; 1 or 2: the start daemon
// sends the step's status itself. Retried without limit.
class VerifyJobOutboundTransaction : public StartdStepOrder {
public:
    VerifyJobOutboundTransaction(ScheddStep* step, int index);
    ~VerifyJobOutboundTransaction() override;
    void do_command() override;
    void cancel_requeue() override;
};

// KillJob (53): remove the step there. 0 (the step is unknown there)
// forces its removal on that machine; given up after the second failed
// send, or at once when the machine's status has ended meanwhile.
class StartdRemoveOutboundTransaction : public StartdStepOrder {
public:
    static constexpr int kRetryLimit = 1;
    StartdRemoveOutboundTransaction(ScheddStep* step, int index);
    ~StartdRemoveOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    void cancel_requeue() override;
};

// VacateJob (56): vacate the step there. Retried without limit when made
// by a reject or vacate of the step (REQUEUE_UNBOUNDED); a bounded one
// gives up after four sends and forces the step back to idle there.
class StartdVacateOutboundTransaction : public StartdStepOrder {
public:
    static constexpr int kRetryLimit = 3;
    StartdVacateOutboundTransaction(ScheddStep* step, int index, Requeue requeue);
    ~StartdVacateOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    void cancel_requeue() override;
};

// PreemptJob (95) and JobResume (96): no answer; retried without limit.
class StartdPreemptOutboundTransaction : public StartdStepOrder {
public:
    StartdPreemptOutboundTransaction(ScheddStep* step, int index);
    ~StartdPreemptOutboundTransaction() override;
    void do_command() override;
};

class StartdResumeOutboundTransaction : public StartdStepOrder {
public:
    StartdResumeOutboundTransaction(ScheddStep* step, int index);
    ~StartdResumeOutboundTransaction() override;
    void do_command() override;
};

// InitiateExec (64), to the first machine of a parallel step once every
// machine is ready: a negative answer vacates the whole step.
class InitiateExecOutboundTransaction : public StartdStepOrder {
public:
    explicit InitiateExecOutboundTransaction(ScheddStep* step);
    ~InitiateExecOutboundTransaction() override;
    void do_command() override;
    void cancel_requeue() override;
};

// CompleteJob (89): complete the step there. 0 (unknown there) forces its
// removal on that machine; so do six failed sends.
class CompleteJobOutboundTransaction : public StartdStepOrder {
public:
    static constexpr int kRetryLimit = 5;
    CompleteJobOutboundTransaction(ScheddStep* step, int index);
    ~CompleteJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
};

// RmStartdFilesTx (17): an ended step's files on that machine can go. No
// answer; given up (logged only) after four failed sends.
class RmStartdFilesOutboundTransaction : public StartdStepOrder {
public:
    static constexpr int kRetryLimit = 3;
    RmStartdFilesOutboundTransaction(ScheddStep* step, int index);
    ~RmStartdFilesOutboundTransaction() override;
    // A start order of another step may pass it; every other order keeps
    // its place among all.
    String orderKey() const override { return stepId_; }
    void do_command() override;
    int reInit(int) override;
};

// ModifyJob (35) to the step's primary machine: its running wall-clock
// limits grow. No answer; retried without limit.
class ExtendWallClockLimitsOutboundTransaction : public StartdStepOrder {
public:
    ExtendWallClockLimitsOutboundTransaction(ScheddStep* step, int index, int increment, int hard, int soft);
    ~ExtendWallClockLimitsOutboundTransaction() override;
    void do_command() override;

private:
    int increment_;
    int hard_;
    int soft_;
};
