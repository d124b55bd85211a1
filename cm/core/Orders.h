// The central manager's orders about one step or one job to the schedule
// daemon that owns it, and the limit and matrix traffic of its start
// daemons.
//
// Orders (queued on the stream queue of the step's schedule daemon with
// cm::queue_schedd_order; each answered with one int, 1 accepted, and sent
// again on any other answer or a failed exchange while the queue keeps it):
//   JobRemoveCommand (6)  the step and the user who asked for its removal;
//   JobPrioCommand (5)    the step's user priority, read when it is sent;
//   JobFlagsCommand (4)   the step's flag word masked to the bits a
//                         schedule daemon keeps, read when it is sent;
//                         both answered 1 stored, or refused as not stored
//                         (not sent again: what it changed is undone);
//   RemoveDuplicateRemoteJobOutboundTransaction (148) the job identifier,
//                         given up after five resends.
// Each of the step orders holds a counted reference on its step.
//
// Reservation orders (to the reservation's schedule daemon; one int answer
// each, resent only after a failed exchange):
//   JobBindOutboundTransaction (126)  a step and the reservation it is
//       bound to; the answer is not examined;
//   ChangeReservationOutboundTransaction (124)  the whole reservation,
//       written under its read lock (not held across the answer), which
//       is not examined;
//   RemoveReservationOutboundTransaction (125)  the identifier and actual
//       end time; the answer 0 says the daemon dropped the reservation.
// The two reservation orders hold a counted reference on the reservation.
//
// From start daemons:
//   StepLimitInboundTransaction (90)  a step reached its hard or soft
//       wall-clock limit: answered 1 when the step is known (0 when not);
//       only a start daemon of one of the step's machines is heard, and the
//       limit order goes back to the step's first machine.
//   RequestMatrixInboundTransaction (108)  answered 1; under the gang
//       scheduler the machine's matrices are sent to its start daemon
//       again, otherwise the log says that none runs.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/Preempt.h"
#include "records/CmdParms.h"
#include "trans/BodiesCmOrders.h"
#include "trans/TransAction.h"

class cmStep;

class JobRemoveCommand : public OutboundStepTransAction {
public:
    JobRemoveCommand(cmStep* step, const String& user);
    void do_command() override;

private:
    String user_;
};

// The answers of a command's flag or priority orders, which the command
// waits for before it answers its user: a change a schedule daemon could
// not store is refused to the user, not reported done.
class StoreWait {
public:
    enum Outcome { STORED, NOT_STORED, SPOOL_FULL, UNANSWERED };
    // One more order to wait for (before it is queued).
    void expect();
    // An order's end: its answer came (`outcome`), or it left its queue
    // without one (UNANSWERED).
    void ended(Outcome outcome);
    // Waits until every order expected ended or `ms` passed: SPOOL_FULL or
    // NOT_STORED when an order was refused for that, UNANSWERED when one is
    // still on its way or left unanswered, else STORED.
    Outcome wait(int ms);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int pending_ = 0;
    bool unanswered_ = false;
    bool notStored_ = false;
    bool spoolFull_ = false;
};

// An order the schedule daemon stores (flags, priority): answered 1 when
// stored, or refused as not stored (kNotStored, or AckBody::kAckSpoolFull).
// A refused order is not sent again: the daemon keeps what it had, and
// undo() puts this daemon's copy back too; `wait` (when given) hears the
// outcome.
class StoredStepOrder : public OutboundStepTransAction {
protected:
    StoredStepOrder(int code, cmStep* step, std::shared_ptr<StoreWait> wait);
    ~StoredStepOrder() override;
    // Sends `body` and reads the answer; `what` names the order in the log,
    // `id` its step and `change` the value it carries.
    void send_stored(wq::TransBody& body, const char* what, const String& id, const String& change);
    // Puts back what the order changed, under "Update Queues" and the
    // step's write lock.
    virtual void undo(cmStep* s) = 0;

private:
    std::shared_ptr<StoreWait> wait_;
    bool ended_ = false;
};

// The step's user priority, read when sent. `before` is the central
// manager's priority before the change the order carries: when the
// schedule daemon answers that it could not store it, it goes back.
class JobPrioCommand : public StoredStepOrder {
public:
    explicit JobPrioCommand(cmStep* step);
    JobPrioCommand(cmStep* step, int before, std::shared_ptr<StoreWait> wait);
    void do_command() override;

private:
    void undo(cmStep* s) override;

    bool knowsBefore_ = false;
    int before_ = 0;
    int sent_ = 0;
};

// The step's flags, read when sent. `before` is the central manager's
// flag word before the change the order carries: when the schedule daemon
// answers that it could not store the new flags, the bits the order
// changed go back to what they were (the step is held again, or
// released again).
class JobFlagsCommand : public StoredStepOrder {
public:
    explicit JobFlagsCommand(cmStep* step);
    JobFlagsCommand(cmStep* step, unsigned before, std::shared_ptr<StoreWait> wait);
    void do_command() override;

private:
    void undo(cmStep* s) override;

    bool knowsBefore_ = false;
    unsigned before_ = 0;
    unsigned sent_ = 0;
};

class RemoveDuplicateRemoteJobOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;
    explicit RemoveDuplicateRemoteJobOutboundTransaction(const String& job);
    void do_command() override;
    int reInit(int failures) override;

private:
    wq::RemoveDuplicateRemoteJobBody body_;
    int retries_ = 0;
};

class JobBindOutboundTransaction : public OutboundTransAction {
public:
    JobBindOutboundTransaction(const String& step, const String& reservation);
    void do_command() override;

private:
    wq::JobBindBody body_;
};

class Reservation;

class ChangeReservationOutboundTransaction : public OutboundTransAction {
public:
    explicit ChangeReservationOutboundTransaction(Reservation* r);
    ~ChangeReservationOutboundTransaction() override;
    void do_command() override;

private:
    Reservation* reservation_;
};

class RemoveReservationOutboundTransaction : public OutboundTransAction {
public:
    explicit RemoveReservationOutboundTransaction(Reservation* r);
    ~RemoveReservationOutboundTransaction() override;
    void do_command() override;
    // Whether the daemon answered that it dropped the reservation.
    bool dropped() const { return dropped_; }

private:
    Reservation* reservation_;
    bool dropped_ = false;
};

class StepLimitInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// CkptUpdate (93): a checkpoint of a step started or ended. While it runs
// the step is outside both wall-clock queues; at its end the step's hard
// and soft end times move later by the checkpoint's length and the step
// goes back into the queues. Heard only from the step's own schedule
// daemon or one of its start daemons; no answer.
class CmCkptUpdateData : public CkptUpdateData {
public:
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
};

class CmCkptUpdateInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class RequestMatrixInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
