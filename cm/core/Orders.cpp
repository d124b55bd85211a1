/*
 * Carries the central manager's orders to schedule daemons and handles reports that come in from
 * other daemons. An outbound order fills a body, usually under the read lock of the step or
 * reservation it concerns, encodes it on the stream and sets its status from the outcome. Changes
 * of priority and flags also wait for word that they were stored, undo themselves when they were
 * not, and pass the result to a caller through a shared StoreWait. The inbound handlers for step
 * limits and checkpoints decode the report, find the step, confirm that the sender is one of its
 * machines, and only then apply it. Where both are needed, "Update Queues" is locked before the
 * step.
 */
#include "core/Orders.h"

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "core/StepCommands.h"
#include "core/cm.h"
#include "gang/GangScheduler.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "receive/ReceiveSteps.h"
#include "records/Reservation.h"
#include "scheduler/Scheduler.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "trans/BodiesCmAdmin.h"
#include "trans/BodiesSchedd.h"
#include "trans/SenderRole.h"
#include "xdr/WqStream.h"

namespace {

// The step's identifier and fn(step) read under its read lock.
template <class F>
String read_step(cmStep* s, const char* fn, F get) {
    // The callback runs inside the lock, so the identifier and whatever it reads belong to the
    // same moment. It must not lock the step itself. The identifier is returned as a copy and can
    // be used after the unlock.
    Step::readLock(s, fn, __LINE__);
    const String id = s->id();
    get(s);
    Step::unlock(s, fn, __LINE__);
    return id;
}

}  // namespace

// ---- JobRemove (6) --------------------------------------------------------------

JobRemoveCommand::JobRemoveCommand(cmStep* step, const String& user)
    : OutboundStepTransAction(wq::TC_JobRemove, WQ_STREAM_SOCKET, step), user_(user) {}

void JobRemoveCommand::do_command() {
    wq::JobRemoveBody body;
    body.user = user_;
    // Only the identifier is needed, hence the empty callback.
    body.step = read_step(step(), "virtual void JobRemoveCommand::do_command()", [](cmStep*) {});
    dprintfx(D_FULLDEBUG, "Sent JOB_REMOVE (%d) for %s by %s\n", code(), body.step.c_str(), user_.c_str());
    send_order(*this, body, "JOB_REMOVE");
}

// ---- stored orders: JobPrio (5) and JobFlags (4) ----------------------------------

void StoreWait::expect() {
    // Called once for each order, before wait(). With nothing expected the count is 0, and wait()
    // returns STORED at once.
    std::lock_guard<std::mutex> g(lock_);
    ++pending_;
}

// Takes one order off the count and remembers a bad outcome. The flags are never reset, so one
// failure among several orders marks the whole wait, and an object serves one round only.
void StoreWait::ended(Outcome outcome) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Keeps the count from going below zero, where the wait for exactly 0 could never be met.
        if (pending_ > 0) --pending_;
        if (outcome == UNANSWERED) unanswered_ = true;
        if (outcome == NOT_STORED) notStored_ = true;
        if (outcome == SPOOL_FULL) spoolFull_ = true;
    }
    // Notified after the lock is released, so a woken waiter doesn't run straight into it.
    changed_.notify_all();
}

// Waits at most ms milliseconds for all expected orders and returns the gravest outcome: a full
// spool first, then not stored, then unanswered. Of three orders, two stored and one refused give
// NOT_STORED. If the third has simply not ended in time, the result is UNANSWERED. A refusal
// already noted is returned even when the time ran out.
StoreWait::Outcome StoreWait::wait(int ms) {
    std::unique_lock<std::mutex> g(lock_);
    const bool all = changed_.wait_for(g, std::chrono::milliseconds(ms), [this] { return pending_ == 0; });
    if (spoolFull_) return SPOOL_FULL;
    if (notStored_) return NOT_STORED;
    return !all || unanswered_ ? UNANSWERED : STORED;
}

// wait may be null, for an order whose result nobody waits for.
StoredStepOrder::StoredStepOrder(int code, cmStep* step, std::shared_ptr<StoreWait> wait)
    : OutboundStepTransAction(code, WQ_STREAM_SOCKET, step), wait_(std::move(wait)) {}

StoredStepOrder::~StoredStepOrder() {
    // Withdrawn, given up or never queued: no answer came.
    if (wait_ && !ended_) wait_->ended(StoreWait::UNANSWERED);
}

// Sends the body and sorts the answer three ways: stored, refused for good, or failed with status
// 0. Only the first two settle the wait here; after a failure it stays open, so that a later send
// or the destructor settles it.
void StoredStepOrder::send_stored(wq::TransBody& body, const char* what, const String& id, const String& change) {
    // The refusal test below uses the JobFlagsBody constant for both kinds of order, which holds
    // only while the two are equal.
    static_assert(wq::JobPrioBody::kNotStored == wq::JobFlagsBody::kNotStored);
    WqStream* s = stream();
    const String target = getQueueMachineName();
    if (!s || !wq::encode_body(*s, body)) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", what, target.c_str());
        setStatus(0);
        return;
    }
    // Starts at -1, so an answer that never came can't be taken for 1.
    wq::AckBody ack(-1);
    if (!wq::decode_body(*s, ack)) {
        dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", what, target.c_str());
        setStatus(0);
        return;
    }
    const bool full = ack.value == wq::AckBody::kAckSpoolFull;
    if (ack.value != 1 && (full || ack.value == wq::JobFlagsBody::kNotStored)) {
        // Sending again would not make it stored: the schedule daemon keeps
        // what it had, and so does this daemon.
        cmStep* st = step();
        dprintfx(D_ALWAYS, "%s: The schedule daemon on %s could not store the new %s of step %s%s.\n", what,
                 target.c_str(), change.c_str(), id.c_str(), full ? ": its spool is out of space" : "");
        // Status 1 although nothing was stored: the exchange itself is complete, and 0 would mark
        // it as failed.
        setStatus(1);
        cm* d = cm::thecm;
        if (d && st) {
            const char* fn = "void StoredStepOrder::send_stored()";
            // "Update Queues" first, then the step, in the same order as the checkpoint handler
            // below. undo() counts on both being held, and taking them the other way round could
            // deadlock with that handler.
            TracedLock::write(d->update_queues, fn, "Update Queues");
            WQ_STEP_WRITE_LOCK(st);
            undo(st);
            WQ_STEP_UNLOCK(st);
            TracedLock::release(d->update_queues, fn, "Update Queues");
        }
        // Comes after undo(), so a caller woken by this already finds the old value back in the
        // step.
        if (wait_) wait_->ended(full ? StoreWait::SPOOL_FULL : StoreWait::NOT_STORED);
        // Keeps the destructor from ending the same order a second time, which would take another
        // order's place in the count.
        ended_ = true;
        return;
    }
    // Any answer other than 1 or the two refusals counts as a failed send.
    setStatus(ack.value == 1 ? 1 : 0);
    if (ack.value == 1 && wait_) {
        wait_->ended(StoreWait::STORED);
        ended_ = true;
    }
}

// Without the earlier value there is nothing to go back to, so undo() does nothing for this form.
JobPrioCommand::JobPrioCommand(cmStep* step) : StoredStepOrder(wq::TC_JobPrio, step, nullptr) {}

// before is the priority the step had ahead of the change; undo() puts it back when the schedule
// daemon refuses the new one.
JobPrioCommand::JobPrioCommand(cmStep* step, int before, std::shared_ptr<StoreWait> wait)
    : StoredStepOrder(wq::TC_JobPrio, step, std::move(wait)), knowsBefore_(true), before_(before) {}

void JobPrioCommand::do_command() {
    wq::JobPrioBody body;
    // The priority of the moment it is sent: a priority changed twice
    // before the first send goes out twice with the latest value.
    body.step = read_step(step(), "virtual void JobPrioCommand::do_command()",
                          [&body](cmStep* s) { body.priority = s->stepVars().userPriority; });
    // Noted before sending, because undo() is called from within send_stored and compares the step
    // with it. A resend overwrites it with the value read that time.
    sent_ = body.priority;
    dprintfx(D_FULLDEBUG, "Sent JOB_PRIO (%d) for %s\n", code(), body.step.c_str());
    send_stored(body, "JOB_PRIO", body.step, String::format("priority %d", body.priority));
}

// With a priority changed from 50 to 70 and refused, a step still at 70 goes back to 50, while one
// meanwhile set to 80 keeps 80. The caller holds "Update Queues" and the step's write lock.
void JobPrioCommand::undo(cmStep* s) {
    // Only when it is still what this order sent: a later change has its
    // own order.
    if (!knowsBefore_ || s->stepVars().userPriority != sent_ || sent_ == before_) return;
    change_priority(s, before_);
    dprintfx(D_ALWAYS, "JOB_PRIO: Step %s has priority %d again.\n", s->id().c_str(), before_);
}

JobFlagsCommand::JobFlagsCommand(cmStep* step) : StoredStepOrder(wq::TC_JobFlags, step, nullptr) {}

JobFlagsCommand::JobFlagsCommand(cmStep* step, unsigned before, std::shared_ptr<StoreWait> wait)
    : StoredStepOrder(wq::TC_JobFlags, step, std::move(wait)), knowsBefore_(true), before_(before) {}

void JobFlagsCommand::do_command() {
    wq::JobFlagsBody body;
    // The central manager's own bits above NODE_USAGE_SHARED stay here.
    body.step = read_step(step(), "virtual void JobFlagsCommand::do_command()",
                          [&body](cmStep* s) { body.flags = static_cast<int>(s->flags()) & wq::JobFlagsBody::kMask; });
    dprintfx(D_FULLDEBUG, "Sent JOB_FLAGS (%d) for %s\n", code(), body.step.c_str());
    dprintfx(D_FULLDEBUG, "Sending _flags value %x for %s to Schedd\n", body.flags, body.step.c_str());
    // Holds only the masked bits, so undo() masks before_ as well before it acts on a difference.
    sent_ = static_cast<unsigned>(body.flags);
    send_stored(body, "JOB_FLAGS", body.step, String::format("flags %x", body.flags));
}

// The exclusive or finds the bits this order altered. With all bits inside the mask, 5 before and
// 6 sent differ in 3, so the lowest two bits return to their values in 5. A higher bit set by a
// later order isn't among them and stays.
void JobFlagsCommand::undo(cmStep* s) {
    // Only what this order changed: a later change has its own order.
    const unsigned changed = knowsBefore_ ? (before_ ^ sent_) & static_cast<unsigned>(wq::JobFlagsBody::kMask) : 0u;
    if (!changed) return;
    change_flag_bits(s, changed, before_);
    dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s has flags %x again.\n", s->id().c_str(), s->flags());
}

// ---- RemoveDuplicateRemoteJob (148) --------------------------------------------------

RemoveDuplicateRemoteJobOutboundTransaction::RemoveDuplicateRemoteJobOutboundTransaction(const String& job)
    : OutboundTransAction(wq::TC_RemoveDuplicateRemoteJobCmd, WQ_STREAM_SOCKET) {
    body_.job = job;
    setSendingKind(3);
    setReceivingKind(2);
}

void RemoveDuplicateRemoteJobOutboundTransaction::do_command() {
    send_order(*this, body_, "RemoveDuplicateRemoteJob");
}

// Counts the failed attempts itself and ignores its argument. With a limit of 3 the order would be
// sent again three times and given up at the fourth call.
int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int) {
    if (++retries_ <= kRetryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n", __PRETTY_FUNCTION__,
             body_.job.c_str(), getQueueMachineName().c_str());
    return REINIT_GIVE_UP;
}

// ---- the reservation orders (126, 124, 125) ----------------------------------------

namespace {

// Reads the one int answer; the status word says whether it came. The
// answer, -1 when none came.
int read_answer(OutboundTransAction& t, const char* failure) {
    // failure is a printf format and must hold exactly one %d, for the answer value. Status 1
    // means only that an answer was read, whatever it says, so a caller to whom the value matters
    // checks both.
    WqStream* s = t.stream();
    wq::AckBody ack(-1);
    if (!s || !wq::decode_body(*s, ack)) {
        dprintfx(D_ALWAYS, failure, ack.value);
        t.setStatus(0);
        return -1;
    }
    // Moves past the rest of the answer's record before the stream is used again.
    s->skiprecord();
    t.setStatus(1);
    return ack.value;
}

void reservation_order_kinds(OutboundTransAction& t) {
    t.setSendingKind(3);
    t.setReceivingKind(2);
}

}  // namespace

JobBindOutboundTransaction::JobBindOutboundTransaction(const String& step, const String& reservation)
    : OutboundTransAction(wq::TC_JobBind, WQ_STREAM_SOCKET) {
    body_.step = step;
    body_.reservation = reservation;
    reservation_order_kinds(*this);
}

void JobBindOutboundTransaction::do_command() {
    dprintfx(D_RESERVATION,
             "RES: JobBindOutboundTransaction::do_command: step %s: Update Schedd with reservation_id=%s.\n",
             body_.step.c_str(), body_.reservation.c_str());
    WqStream* s = stream();
    // On failure encode_body names the member it could not send. When the name stays null, as it
    // also does without a stream, the message speaks of the end of the record.
    const char* failed = nullptr;
    if (!s || !wq::encode_body(*s, body_, &failed)) {
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing %s.\n",
                 failed && std::string(failed) == "reservation" ? "reservation_id"
                 : failed && std::string(failed) == "step"      ? "stepid"
                                                                : "endofrecord");
        setStatus(0);
        return;
    }
    // The returned value is dropped: for this order any answer that arrives counts as success.
    read_answer(*this, "RES: JobBindOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n");
}

ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(Reservation* r)
    : OutboundTransAction(wq::TC_ChangeReservation, WQ_STREAM_SOCKET), reservation_(r) {
    // Keeps the reservation alive until the order is destroyed, however long it waits in a queue.
    // A null reservation is accepted here and makes do_command fail with status 0.
    if (reservation_) reservation_->get_ref("ChangeReservationOutboundTransaction");
    reservation_order_kinds(*this);
}

ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction() {
    if (reservation_)
        reservation_->rel_ref("ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction");
}

void ChangeReservationOutboundTransaction::do_command() {
    const char* fn = "virtual void ChangeReservationOutboundTransaction::do_command()";
    WqStream* s = stream();
    if (!s || !reservation_) {
        setStatus(0);
        return;
    }
    // The body only points to the reservation, so the read lock must last for the whole encoding;
    // otherwise the daemon could get a mix of old and new fields.
    reservation_->readLock(fn);
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationOutboundTransaction::do_command: send the entire object of reservation %s to "
             "Schedd.\n",
             reservation_->reservation_id.c_str());
    wq::ChangeReservationBody body;
    body.reservation = reservation_;
    // The last argument leaves the end of the record to end_body_record below. That step no longer
    // needs the reservation, so the lock is released in between.
    const int routed = wq::encode_body(*s, body, nullptr, false);
    reservation_->unlock(fn);
    if (!routed) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationOutboundTransaction::do_command failed to send the Reservation object to "
                 "Schedd.\n");
        setStatus(0);
        return;
    }
    if (!wq::end_body_record(*s)) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command: Error routing data.\n");
        setStatus(0);
        return;
    }
    read_answer(*this,
                "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n");
}

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation* r)
    : OutboundTransAction(wq::TC_RemoveReservation, WQ_STREAM_SOCKET), reservation_(r) {
    if (reservation_) reservation_->get_ref("RemoveReservationOutboundTransaction");
    reservation_order_kinds(*this);
}

RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction() {
    if (reservation_)
        reservation_->rel_ref("RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction");
}

void RemoveReservationOutboundTransaction::do_command() {
    const char* fn = "virtual void RemoveReservationOutboundTransaction::do_command()";
    WqStream* s = stream();
    if (!s || !reservation_) {
        setStatus(0);
        return;
    }
    wq::RemoveReservationBody body;
    // Here the two fields are copied under the lock and sent after it, unlike the order above,
    // which encodes the live object.
    reservation_->readLock(fn);
    body.reservation = reservation_->reservation_id;
    body.end_time = reservation_->actual_end_time;
    reservation_->unlock(fn);
    dprintfx(D_RESERVATION, "RES: %s: send reservation_id %s to Schedd.\n", fn, body.reservation.c_str());
    const char* failed = nullptr;
    if (!wq::encode_body(*s, body, &failed)) {
        if (failed && std::string(failed) == "reservation")
            dprintfx(D_ALWAYS, "RES: %s: failed to send the reservation_id to Schedd.\n", fn);
        else if (failed && std::string(failed) == "end_time")
            dprintfx(D_ALWAYS, "RES: %s: failed to send the actual end time to Schedd.\n", fn);
        else
            dprintfx(D_ALWAYS, "RES: %s: Error routing endofrecord.\n", fn);
        setStatus(0);
        return;
    }
    const int answer =
        read_answer(*this, "RES: RemoveReservationOutboundTransaction: Error receiving ack from Schedd (%d).\n");
    // Both tests count: the status says that an answer came, and 0 that the reservation was
    // dropped. Any other answer leaves status 1 but keeps the reservation known here.
    if (status() && answer == 0) {
        dropped_ = true;
        // The daemon has dropped it: the central manager may forget it.
        if (cm::thecm) cm::thecm->reservation_dropped(body.reservation);
    }
}

// ---- StepLimit from a start daemon (90) -----------------------------------------------

void StepLimitInboundTransaction::do_command() {
    cm* d = cm::thecm;
    WqStream* s = stream();
    wq::StepLimitBody body;
    const char* failed = nullptr;
    if (!d || !s || !wq::decode_body(*s, body, &failed)) {
        if (failed && std::string(failed) == "limit_type")
            dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        else
            dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        status_ = 0;
        return;
    }
    // Any type other than the hard one is handled as the soft limit.
    const bool hard = body.limit_type == wq::StepLimitBody::kHardWallClock;
    const char* limit = hard ? "Hard Wall Clock" : "Soft Wall Clock";
    dprintfx(D_FULLDEBUG, "StepLimit: received StepLimit transaction of type \"%s\" from startd for step %s.\n", limit,
             body.step.c_str());
    cmStep* step = find_step(*d, body.step, "StepLimitInboundTransaction::do_command");
    if (!step) dprintfx(D_ALWAYS, "Step %s not found by StepLimit command.\n", body.step.c_str());
    // Only a start daemon of one of the step's machines reports its limits.
    if (step) {
        // The machines are gathered under the step's read lock and the sender is confirmed after
        // it is released. The loop is bounded by both the count and the capacity, and empty places
        // are skipped.
        std::vector<const Machine*> allowed;
        Step::readLock(step, "StepLimitInboundTransaction::do_command", __LINE__);
        for (int i = 0; i < step->run_mach_count && i < step->run_mach_capacity(); ++i)
            if (step->run_mach()[i]) allowed.push_back(step->run_mach()[i]);
        Step::unlock(step, "StepLimitInboundTransaction::do_command", __LINE__);
        if (!wq::confirm_sender(*s, machine(), wq::TC_StepLimitCmd, allowed.data(), allowed.size())) {
            dprintfx(D_ALWAYS, "StepLimit for step %s from %s is dropped.\n", body.step.c_str(),
                     machine() ? machine()->name().c_str() : "(unknown)");
            // A report from a machine not on the list gets no answer and status 0, and the step is
            // left as it was.
            step->rel_ref("report");
            status_ = 0;
            return;
        }
    }
    // Tells only whether the step is known: 1 is sent even if the report is dropped below because
    // the limit was extended. An unknown step gets 0, and the transaction still ends with status
    // 1.
    wq::AckBody ack(step ? 1 : 0);
    if (!wq::encode_body(*s, ack)) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
    status_ = 1;
    if (!step) return;
    // A limit extended meanwhile (wqmodify -W) ends later than the start
    // daemon's clock said: its own timer ends the step at the new end.
    Step::readLock(step, "StepLimitInboundTransaction::do_command", __LINE__);
    const int end = hard ? step->hard_end : step->soft_end;
    Step::unlock(step, "StepLimitInboundTransaction::do_command", __LINE__);
    // An end of 1000 seen at time 940 drops the report; seen at 1000 or later it lets it through.
    // An end of 0 or less never holds a report back.
    if (end > 0 && end > Clock::now()) {
        dprintfx(D_ALWAYS, "StepLimit for step %s is dropped: its %s limit was extended to end at %d.\n",
                 body.step.c_str(), limit, end);
        step->rel_ref("report");
        return;
    }
    dprintfx(D_ALWAYS, "Step %s exceeded the %s limit\n", body.step.c_str(), limit);
    const int kind = hard ? wq::StepLimitBody::kHardWallClock : wq::StepLimitBody::kSoftWallClock;
    Step::writeLock(step, "StepLimitInboundTransaction::do_command", __LINE__);
    // Set under the write lock and before the order goes out, so the step is already marked when
    // send_step_limit runs. The first machine is read here too, for the log message after the
    // unlock.
    if (!hard) step->soft_limit_passed = 1;
    cmMachine* first = step->first_run_machine;
    Step::unlock(step, "StepLimitInboundTransaction::do_command", __LINE__);
    d->send_step_limit(step, kind);
    dprintfx(D_FULLDEBUG, "StepLimit order for step %s sent to the start daemon of %s.\n", body.step.c_str(),
             first ? first->name().c_str() : "(none)");
    step->rel_ref("report");
}

// ---- CkptUpdate from a step's daemon (93) ----------------------------------------------

namespace {

// The machines whose daemons may report about the step: its schedule
// daemon's and its run machines'. The caller holds the step's read lock.
std::vector<const Machine*> step_daemons(cmStep* step) {
    // The same machine can appear twice, when the schedule daemon's machine also runs the step;
    // for a list of permitted senders that makes no difference.
    std::vector<const Machine*> out;
    if (step->schedd_machine) out.push_back(step->schedd_machine);
    for (int i = 0; i < step->run_mach_count && i < step->run_mach_capacity(); ++i)
        if (step->run_mach()[i]) out.push_back(step->run_mach()[i]);
    return out;
}

}  // namespace

// After the base class has done its part, the step leaves the wall-clock queue, so the time spent
// on the checkpoint can't bring it to a limit. processCkptEnd files it again.
int CmCkptUpdateData::processCkptStart(Step* step) {
    const int rc = CkptUpdateData::processCkptStart(step);
    auto* s = static_cast<cmStep*>(step);
    if (cm::thecm) cm::thecm->dequeue_wallclock(s);
    dprintfx(D_FULLDEBUG, "Checkpoint of step %s started: its wall-clock limits wait.\n", s->id().c_str());
    return rc;
}

int CmCkptUpdateData::processCkptEnd(Step* step) {
    const int rc = CkptUpdateData::processCkptEnd(step);
    auto* s = static_cast<cmStep*>(step);
    // Subtracted in 64 bits, as the difference of two ints may not fit in one. From 1000 to 1090
    // gives 90, and both the hard and the soft end move by 90 seconds. A zero or negative length
    // moves neither, and one too large for an int is cut to the largest.
    const long long length = static_cast<long long>(endTime) - startTime;
    if (length > 0) {
        const int seconds = length > 2147483647LL ? 2147483647 : static_cast<int>(length);
        s->adj_expected_end_time(seconds);
        s->adj_soft_limit_end_time(seconds);
    }
    dprintfx(D_FULLDEBUG, "Checkpoint of step %s ended after %lld seconds: hard end %d, soft end %d.\n",
             s->id().c_str(), length > 0 ? length : 0LL, s->hard_end, s->soft_end);
    // Only now, with both ends moved, does the step return to the wall-clock queue; filed sooner,
    // it would be placed by its old ends. The scheduler does this when there is one, otherwise the
    // central manager itself.
    if (cm* d = cm::thecm) {
        if (d->scheduler)
            d->scheduler->manage_wallclockqueue(s);
        else
            d->manage_wallclockqueue(s);
    }
    return rc;
}

void CmCkptUpdateInboundTransaction::do_command() {
    static const char fn[] = "CmCkptUpdate::do_command";
    cm* d = cm::thecm;
    WqStream* s = stream();
    wq::CkptUpdateBody body;
    const char* failed = nullptr;
    if (!d || !s || !wq::decode_body(*s, body, &failed)) {
        dprintfx(D_ALWAYS, "CkptUpdate: Cannot read the update (%s).\n", failed ? failed : "?");
        wq::free_body(body);
        status_ = 0;
        return;
    }
    // The update as this daemon applies it.
    CmCkptUpdateData update;
    if (auto* got = dynamic_cast<CkptUpdateData*>(body.update)) {
        update.stepId = got->stepId;
        update.event = got->event;
        update.time = got->time;
        update.returnCode = got->returnCode;
        update.message = got->message;
        update.startTime = got->startTime;
        update.endTime = got->endTime;
    }
    // The decoded update belongs to the body, so it is freed only after the copy; the failure path
    // above frees it too.
    wq::free_body(body);
    // The update was read, so the transaction counts as done even when the step turns out to be
    // unknown; only a sender that isn't confirmed sets it back to 0.
    status_ = 1;
    cmStep* step = find_step(*d, update.stepId, fn);
    if (!step) return;
    Step::readLock(step, fn, __LINE__);
    const std::vector<const Machine*> allowed = step_daemons(step);
    Step::unlock(step, fn, __LINE__);
    if (!wq::confirm_sender(*s, machine(), wq::TC_CkptUpdate, allowed.data(), allowed.size())) {
        dprintfx(D_ALWAYS, "CkptUpdate for step %s from %s is dropped.\n", update.stepId.c_str(),
                 machine() ? machine()->name().c_str() : "(unknown)");
        step->rel_ref("report");
        status_ = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "CkptUpdate: event %d for step %s (started %d, ended %d).\n", update.event,
             update.stepId.c_str(), update.startTime, update.endTime);
    // Both locks are held throughout processData, since the handling of a checkpoint can change
    // the step's ends and its place in the wall-clock queue together.
    TracedLock::write(d->update_queues, fn, "Update Queues");
    Step::writeLock(step, fn, __LINE__);
    update.processData(step);
    Step::unlock(step, fn, __LINE__);
    TracedLock::release(d->update_queues, fn, "Update Queues");
    step->rel_ref("report");
}

// ---- RequestMatrix (108) ------------------------------------------------------------

void RequestMatrixInboundTransaction::do_command() {
    WqStream* s = stream();
    if (s) s->skiprecord();
    wq::AckBody ack(1);
    status_ = s && wq::encode_body(*s, ack) ? 1 : 0;
    const char* from = machine() ? machine()->name().c_str() : "(unknown)";
    if (Gang* g = running_gang()) {
        dprintfx(D_FULLDEBUG, "%s: Request for Matrix Refresh received from %s\n", __PRETTY_FUNCTION__, from);
        // The cast gives null for an unknown sender or a machine of another type, and then no
        // refresh is made.
        if (auto* m = dynamic_cast<cmMachine*>(machine())) g->refreshMatrix(m);
        return;
    }
    dprintfx(D_ALWAYS,
             "Received a request to refresh the gang scheduling matricies from %s but Gang Scheduling is not active\n",
             from);
}
