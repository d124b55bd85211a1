// Checkpoint orders and updates at the start daemon (CkptTransactions.h).
#include "checkpoints/CkptTransactions.h"

#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "api/WqClassInfo.h"
#include "checkpoints/CkptTimers.h"
#include "config/ConfigSnapshot.h"
#include "config/SchedulerKind.h"
#include "config/WqConfigRecords.h"
#include "core/Startd.h"
#include "log/Debug.h"
#include "net/PeerIdentity.h"
#include "net/TransactionCodes.h"
#include "proc/StatusFile.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "starters/ExecuteDir.h"
#include "starters/StartdStep.h"
#include "starters/StepStatus.h"
#include "trans/BodiesCmAdmin.h"
#include "trans/BodiesProtocol.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesUserCommand.h"
#include "trans/MachineQueue.h"
#include "trans/SenderRole.h"
#include "trans/TransBody.h"
#include "xdr/WqStream.h"

namespace {

// These names are the tags under which the code below takes and gives back step locks and record
// references; a release passes the same tag as its take.
const char* const kUpdateFn = "virtual void StartdCkptUpdateInboundTransaction::do_command()";
const char* const kOrderFn = "virtual void StartdCkptOrderInboundTransaction::do_command()";
const char* const kFailureFn = "virtual void StartdCkptParms::ckptOrderFailure()";

// A message that travels on to the schedule daemon stays one bounded piece.
constexpr int kMaxUpdateMessage = 1024;

// Gives an empty text instead of null, as the result goes straight into a %s of the messages
// below.
const char* program() {
    const char* p = dprintf_command();
    return p ? p : "";
}

// Copies field by field, so a field added to the record travels only when it is added here too.
// Updates from the starter and updates to the schedule daemon both pass through here, which makes
// it the one place that bounds the message.
void copy_update(const CkptUpdateData& from, CkptUpdateData& to) {
    to.stepId = from.stepId;
    to.event = from.event;
    to.time = from.time;
    to.returnCode = from.returnCode;
    to.message = from.message;
    // A longer message is cut, not refused: of 1500 characters the first 1024 go on.
    if (to.message.length() > kMaxUpdateMessage) to.message = to.message.substr(0, kMaxUpdateMessage);
    to.startTime = from.startTime;
    to.endTime = from.endTime;
    to.wallClockLeft = from.wallClockLeft;
}

// False as well while there is no daemon object, so the callers then pass nothing on.
bool on_primary_node(StartdStep* step) {
    Startd* d = Startd::theStartd;
    return d && startd::is_primary_node(step, d->machineName());
}

// Empty when the step or its job is missing; the callers hand the result to send_ckpt_update as it
// is.
String schedd_of(StartdStep* step) {
    return step && step->job() ? step->job()->scheddHost() : String();
}

// CkptUpdate (93) to a schedule daemon: one update record, no answer.
// Kept among the step's reports, so that it comes after the status it
// follows; three more tries.
class CkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    // The update is copied into a record of the transaction's own, so a caller may release or
    // change its record as soon as the transaction is made; sendStartError and send_ckpt_follow_up
    // release theirs right after queuing.
    explicit CkptUpdateOutboundTransaction(const CkptUpdateData& u)
        : OutboundTransAction(wq::TC_CkptUpdate, WQ_STREAM_SOCKET), update_(new CkptUpdateData) {
        setSendingKind(4);
        setReceivingKind(2);
        update_->get_ref("StartdCkptUpdateOutbound");
        copy_update(u, *update_);
    }
    ~CkptUpdateOutboundTransaction() override { update_->rel_ref("StartdCkptUpdateOutbound"); }
    void do_command() override {
        WqStream* s = stream();
        if (!s) return;
        wq::CkptUpdateBody body;
        body.update = update_;
        const int sent = wq::encode_body(*s, body);
        // The body only borrowed the record. The reference belongs to the transaction and is given
        // back in its destructor, so the body must not go on pointing at it.
        body.update = nullptr;
        if (!sent) {
            dprintfx(D_ALWAYS, "CkptUpdate: Cannot send the %s of step %s to its schedd.\n", update_->eventName(),
                     update_->stepId.c_str());
            return;
        }
        dprintfx(D_CKPT, "%s Checkpoint %s sent to the schedd.\n", update_->stepId.c_str(), update_->eventName());
        // Reached only when the record was written. No answer is read, so this says that the
        // update was sent, not that the schedule daemon has acted on it.
        setStatus(1);
    }
    String orderKey() const override { return update_->stepId; }
    // Shutdown is tested first, so a daemon going down does not resend at all. Otherwise a count
    // of 3 still resends and a count of 4 gives up.
    int reInit(int failures) override {
        Startd* d = Startd::theStartd;
        if (!d || d->shuttingDownNow()) return REINIT_GIVE_UP;
        return failures <= 3 ? REINIT_RESEND : REINIT_GIVE_UP;
    }

private:
    CkptUpdateData* update_;
};

// CkptOrder (94) to the step's starter: the order record, answered with
// one Ack. Three more tries; an order that was never taken is the order's
// failure.
class StarterCkptOrderOutboundTransaction : public OutboundTransAction {
public:
    // Unlike an update, the order is shared and not copied: it is encoded from this same record
    // whenever the transaction runs. Its fields must therefore be final before it is queued, and
    // the reference keeps it alive after the inbound handler has dropped its own.
    explicit StarterCkptOrderOutboundTransaction(StartdCkptParms* order)
        : OutboundTransAction(wq::TC_CkptOrder, WQ_STREAM_SOCKET), order_(order) {
        setSendingKind(4);
        setReceivingKind(5);
        order_->get_ref("StarterCkptOrderOutbound");
    }
    ~StarterCkptOrderOutboundTransaction() override { order_->rel_ref("StarterCkptOrderOutbound"); }
    void do_command() override {
        WqStream* s = stream();
        if (!s) return;
        wq::UserCommandBody body(wq::TC_CkptOrder);
        body.parms = order_;
        const int sent = wq::encode_body(*s, body);
        body.parms = nullptr;
        wq::AckBody ack;
        // Both halves must succeed: an order that was written but not answered counts as not
        // delivered and is tried again within the limit of reInit.
        if (!sent || !wq::decode_body(*s, ack)) {
            dprintfx(D_ALWAYS, "%s Unable to send the checkpoint order to the starter.\n", order_->stepId.c_str());
            return;
        }
        dprintfx(D_CKPT, "%s Checkpoint order (%s) given to the starter, answered %d.\n", order_->stepId.c_str(),
                 order_->typeName(), ack.value);
        // The Ack's value is only logged; an answer of whatever value makes the order delivered,
        // which keeps dequeued() from reporting a failure.
        delivered_ = true;
        setStatus(1);
    }
    int reInit(int failures) override {
        Startd* d = Startd::theStartd;
        if (!d || d->shuttingDownNow()) return REINIT_GIVE_UP;
        return failures <= 3 ? REINIT_RESEND : REINIT_GIVE_UP;
    }
    // Turns an order that leaves the queue undelivered into the order's failure. During shutdown
    // nothing is reported. This can run while send_ckpt_order is still inside enQueue, which is
    // why ckptOrderFailure looks at the order's queuing flag.
    void dequeued() override {
        OutboundTransAction::dequeued();
        Startd* d = Startd::theStartd;
        if (delivered_ || !d || d->shuttingDownNow()) return;
        order_->ckptOrderFailure();
    }

private:
    StartdCkptParms* order_;
    bool delivered_ = false;
};

// A new update record about `step` with `event`.
CkptUpdateData* new_update(const String& stepId, int event) {
    // The record is returned with one reference already taken, and whoever keeps it must give that
    // back under the same tag. Besides the step, the event and the current time, the fields hold
    // the record's defaults until the caller fills them.
    auto* u = new CkptUpdateData;
    u->get_ref("StartdCkptUpdate");
    u->stepId = stepId;
    u->event = event;
    u->time = static_cast<int>(::time(nullptr));
    return u;
}

}  // namespace

// ---- the update as this daemon applies it -----------------------------------------------

StartdCkptUpdateData::~StartdCkptUpdateData() {
    if (forward) forward->rel_ref("StartdCkptUpdate");
}

// Returns 1 to grant and 0 to refuse, which the inbound handler sends as its Ack. Only the gang
// scheduler can refuse, and can_checkpoint_with_gang answers -1 throughout here, so under that
// scheduler a request for a StartdStep is refused; without it, it is granted.
int StartdCkptUpdateData::requestCkpt(Step* st) {
    auto* step = dynamic_cast<StartdStep*>(st);
    if (step && startd::gang_scheduler() && startd::can_checkpoint_with_gang(step, 4) == -1) {
        dprintfx(D_ALWAYS, "%s Request for checkpoint failed, can_checkpoint_with_gang return code = -1.\n",
                 stepId.c_str());
        return 0;
    }
    return 1;
}

int StartdCkptUpdateData::processCkptStart(Step* st) {
    // Recognises a start that was overtaken by its own end. If the end of the checkpoint begun at
    // 1000 was applied, ckptEndStart is 1000 and checkpointing is 0, so a start with startTime
    // 1000 is dropped. Applying it would mark the step as checkpointing with no end left to clear
    // it. A start without a time cannot be matched this way and goes on.
    if (auto* ended = dynamic_cast<StartdStep*>(st);
        ended && startTime > 0 && ended->checkpointing.load() == 0 && ended->ckptEndStart.load() == startTime) {
        dprintfx(D_CKPT, "%s Checkpoint start of %d came after its end; it is ignored.\n", stepId.c_str(), startTime);
        return 1;
    }
    // The base class has its say first. When it returns 1 the rest is skipped: no timers, no
    // accounting event and nothing to forward.
    const int rc = CkptUpdateData::processCkptStart(st);
    auto* step = dynamic_cast<StartdStep*>(st);
    if (rc == 1 || !step) return rc;
    acctEvent = kAcctStart;
    // A checkpoint the starter began of its own runs all the same.
    step->checkpointing.store(1);
    // Kept apart from the checkpoint record because send_ckpt_follow_up repeats this time to the
    // schedule daemon after a status report.
    step->ckptStarted.store(step->ckpt().ckptStartTime);
    if (!step->stopped.load()) startd::start_ckpt_timers(step);
    startd::stop_ckpt_interval(step);
    if (on_primary_node(step)) {
        // Holding the wall clock also yields the time left on it, which must go into the forwarded
        // start, so this comes before the record is filled.
        const int left = startd::ignore_wall_clock(step, static_cast<int>(::time(nullptr)));
        // A record left from an earlier call is given back before the pointer is replaced;
        // otherwise its reference would be lost.
        if (forward) forward->rel_ref("StartdCkptUpdate");
        forward = new_update(stepId, START);
        forward->startTime = step->ckpt().ckptStartTime;
        forward->wallClockLeft = left;
    }
    return rc;
}

// Unlike a start, an end is carried through whatever the base class returns, so the mark, the
// timers and the wall clock are put right even when that result is not 0.
int StartdCkptUpdateData::processCkptEnd(Step* st) {
    const int rc = CkptUpdateData::processCkptEnd(st);
    auto* step = dynamic_cast<StartdStep*>(st);
    if (!step) return rc;
    acctEvent = kAcctEnd;
    step->checkpointing.store(0);
    // An end that carries no end time takes the time of the update: with endTime 0 and time 1700,
    // 1700 is stored.
    step->ckptEndTime.store(endTime ? endTime : time);
    // This is what processCkptStart compares with to find a start that arrives after its end.
    step->ckptEndStart.store(startTime);
    step->ckptEndRc.store(returnCode);
    startd::stop_ckpt_timers(step);
    startd::start_ckpt_interval(step);
    if (on_primary_node(step)) {
        startd::monitor_wall_clock(step, static_cast<int>(::time(nullptr)));
        if (forward) forward->rel_ref("StartdCkptUpdate");
        forward = new_update(stepId, event);
        // Overwrites what new_update filled in, so the schedule daemon gets the starter's own
        // time, return code and message, not the moment of forwarding.
        copy_update(*this, *forward);
        forwardLater = event == FAILED;
    }
    return rc;
}

// Takes back the marks of a checkpoint that never began, so that the next order is not refused as
// already in progress. It leaves acctEvent alone, so no accounting event is recorded, and returns
// 0 in each case.
int StartdCkptUpdateData::processCkptStartFail(Step* st) {
    auto* step = dynamic_cast<StartdStep*>(st);
    if (!step) return 0;
    step->checkpointing.store(0);
    step->editCkpt().ckptInProgress = 0;
    step->editCkpt().ckptStartTime = 0;
    step->ckptStarted.store(0);
    startd::start_ckpt_interval(step);
    if (forward) forward->rel_ref("StartdCkptUpdate");
    forward = new_update(stepId, START_FAIL);
    copy_update(*this, *forward);
    return 0;
}

// ---- the order as this daemon carries it -------------------------------------------------

void StartdCkptParms::sendStartError(const String& text) {
    // Needs scheddHost, which the inbound handler sets once the sender is confirmed. The record
    // can be released at once because the outbound transaction has its own copy.
    CkptUpdateData* u = new_update(stepId, CkptUpdateData::START_FAIL);
    u->message = text;
    startd::send_ckpt_update(scheddHost, *u);
    u->rel_ref("StartdCkptUpdate");
}

// A failure can arrive in two ways. While send_ckpt_order is queuing, its caller holds the step
// lock, so the failure is only noted and send_ckpt_order deals with it. Later, the step is looked
// up again by its identifier, since it may have left the table meanwhile; if it has, there is
// nothing to put right and nothing is sent.
void StartdCkptParms::ckptOrderFailure() {
    if (queuing.load()) {
        droppedWhileQueuing.store(true);
        return;
    }
    Startd* d = Startd::theStartd;
    StartdStep* step = d ? d->starterTable().getEntry(stepId) : nullptr;
    if (!step) return;
    step->lockStep(kFailureFn);
    failed(step);
    step->unlockStep(kFailureFn);
    StarterTable::release(step);
}

// Undoes the acceptance made in carry_out: without clearing the mark, each later order for the
// step would be refused as a checkpoint in progress.
void StartdCkptParms::failed(StartdStep* step) {
    Startd* d = Startd::theStartd;
    step->checkpointing.store(0);
    sendStartError(String::format(
        "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to the %s on node "
        "%s.\n",
        program(), stepId.c_str(), "Starter", d ? d->machineName().c_str() : ""));
    startd::start_ckpt_interval(step);
}

namespace {

// ---- CkptUpdate from the starter -----------------------------------------------------------

class StartdCkptUpdateInboundTransaction : public InboundTransAction {
public:
    StartdCkptUpdateInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override {
        WqStream* s = stream();
        Startd* d = Startd::theStartd;
        if (!s || !d) return;
        wq::CkptUpdateBody body;
        const char* failed = nullptr;
        if (!wq::decode_body(*s, body, &failed)) {
            dprintfx(D_ALWAYS, "CkptUpdate: Cannot read the update from the starter (%s).\n", failed ? failed : "?");
            wq::free_body(body);
            return;
        }
        // The received record is copied into the derived type, whose overrides apply the update to
        // the step; the decoded body can then be freed before the work starts.
        auto* update = new StartdCkptUpdateData;
        update->get_ref(kUpdateFn);
        if (auto* got = dynamic_cast<CkptUpdateData*>(body.update)) copy_update(*got, *update);
        wq::free_body(body);
        struct Held {
            StartdCkptUpdateData* u;
            // Gives back the update at whichever return is taken, and with its last reference the
            // forward record goes too, through the destructor.
            ~Held() { u->rel_ref(kUpdateFn); }
        } held{update};
        const String& id = update->stepId;
        // The identifier comes from the message, so its form is checked before the table is
        // searched. A step that is found must be released on each path from here on.
        StartdStep* step = startd::valid_step_id(id) ? d->starterTable().getEntry(id) : nullptr;
        if (!step) {
            dprintfx(D_ALWAYS, "CkptUpdate: Step %s is not in the starter table; its %s is dropped.\n", id.c_str(),
                     update->eventName());
            return;
        }
        // A starter speaks only of the step it runs.
        const PeerIdentity* who = s->peer_identity();
        // The process id is taken from the connection, not from the message. An unknown peer gives
        // 0, and 0 is refused before the comparison, so it cannot match a step whose starterPid is
        // 0 too.
        const int pid = who ? static_cast<int>(who->pid) : 0;
        if (pid <= 0 || step->starterPid() != pid) {
            dprintfx(D_ALWAYS, "CkptUpdate: Starter %d does not run step %s; its %s is ignored.\n", pid, id.c_str(),
                     update->eventName());
            StarterTable::release(step);
            return;
        }
        dprintfx(D_CKPT, "%s Checkpoint %s received from the starter.\n", id.c_str(), update->eventName());
        step->lockStep(kUpdateFn);
        const int rc = update->processData(step);
        // The lock is given up before the answer, the possible one-second wait and the forwarding,
        // so that a slow peer does not block others who need the step.
        step->unlockStep(kUpdateFn);
        status_ = 1;
        if (update->event == CkptUpdateData::REQUEST) {
            // Only 1 grants; any other result goes out as 0.
            const int reply = rc == 1 ? 1 : 0;
            dprintfx(D_CKPT, "%s Sending response (%d) for checkpoint request.\n", id.c_str(), reply);
            wq::AckBody ack(reply);
            if (!wq::encode_body(*s, ack)) {
                dprintfx(D_ALWAYS, "CkptUpdate: Cannot answer the checkpoint request of step %s.\n", id.c_str());
                status_ = 0;
            }
        }
        if (update->forward) {
            // A failed end goes a second after the wall clock runs again.
            if (update->forwardLater) ::sleep(1);
            startd::send_ckpt_update(schedd_of(step), *update->forward);
        }
        if (update->acctEvent != StartdCkptUpdateData::kNoAcct)
            d->starterTable().recordAcctingEvent(
                step, update->acctEvent == StartdCkptUpdateData::kAcctStart ? "checkpoint_start" : "checkpoint_end",
                d->periods().acct_ms > 0);
        // Comes last, as both the forwarding and the accounting event still use the step.
        StarterTable::release(step);
    }
};

// ---- CkptOrder from the schedule daemon ----------------------------------------------------

// The checkpoint time limit of the step's class: its hard or soft value,
// -1 when the class sets none.
long long class_ckpt_limit(const String& className, bool soft) {
    // An unknown class also gives -1, which set_order_limits takes as no bound.
    RecordRef<WqClassStanza> c = WqConfigRecords::find_class(className.c_str());
    if (!c) return -1;
    return wq_class_limit_value(c->ckpt_time_limit(), true, soft);
}

// The step's checkpoint time limit for an accepted order: the step's own,
// then the order's values where it may set them.
void set_order_limits(StartdStep* step, const CkptParms& order) {
    // Starting from the step's own limit drops whatever an earlier order had set.
    step->ckptTimeLimit = step->stepVars().ckptTimeLimit;
    // The narrowing restores the sign of a 32-bit -1 that arrives widened: 4294967295 becomes -1
    // and so counts as not given.
    const long long hard = static_cast<int32_t>(order.ckptTimeLimit.hard());
    const long long soft = static_cast<int32_t>(order.ckptTimeLimit.soft());
    // An order that gives no limit carries -1 (the record's default) or 0.
    if (order.privileged == 1) {
        // A privileged order is not measured against the class. Each value is taken by itself, so
        // an order with only a hard limit leaves the step's soft one standing.
        if (hard > 0) step->ckptTimeLimit.setHard(hard);
        if (soft > 0) step->ckptTimeLimit.setSoft(soft);
        return;
    }
    const String& cls = step->stepVars().jobClass;
    // With a class bound of 600, 300 is taken and 900 is not; the step's own limit then stays, it
    // is not cut to 600. A negative bound lets any positive value through, and a bound of 0 lets
    // none.
    auto within = [](long long v, long long bound) { return v > 0 && (bound < 0 || v <= bound); };
    if (within(hard, class_ckpt_limit(cls, false))) step->ckptTimeLimit.setHard(hard);
    if (within(soft, class_ckpt_limit(cls, true))) step->ckptTimeLimit.setSoft(soft);
}

class StartdCkptOrderInboundTransaction : public InboundTransAction {
public:
    StartdCkptOrderInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override {
        WqStream* s = stream();
        Startd* d = Startd::theStartd;
        if (!s || !d) return;
        wq::UserCommandBody body(wq::TC_CkptOrder);
        const char* failed = nullptr;
        if (!wq::decode_body(*s, body, &failed)) {
            dprintfx(D_ALWAYS, "CkptOrder: Cannot read the checkpoint order (%s).\n", failed ? failed : "?");
            wq::free_body(body);
            return;
        }
        // The order needs the derived type, as it carries the sender's name and the queuing flags
        // and handles its own failure; the received fields are therefore copied over one by one.
        auto* order = new StartdCkptParms;
        order->get_ref(kOrderFn);
        if (auto* got = dynamic_cast<CkptParms*>(body.parms)) {
            order->command = got->command;
            order->text = got->text;
            order->stepId = got->stepId;
            order->replyHost = got->replyHost;
            order->replyPort = got->replyPort;
            order->privileged = got->privileged;
            order->ckptTimeLimit = got->ckptTimeLimit;
            order->type = got->type;
            order->option = got->option;
        }
        wq::free_body(body);
        struct Held {
            StartdCkptParms* o;
            ~Held() { o->rel_ref(kOrderFn); }
        } held{order};
        const String& id = order->stepId;
        // Checked before the identifier is used to search the table or to build the StatusFile
        // below. `id` refers into the order, which `held` keeps alive to the end of this method.
        if (!startd::valid_step_id(id)) {
            dprintfx(D_ALWAYS, "CkptOrder: The step identifier \"%s\" is not valid; the order is refused.\n",
                     id.c_str());
            return;
        }
        StartdStep* step = d->starterTable().getEntry(id);
        struct Listed {
            StartdStep* s;
            // Releases the table entry at each return; a step that is not here leaves nothing to
            // release.
            ~Listed() {
                if (s) StarterTable::release(s);
            }
        } listed{step};
        // Only the step's own schedule daemon orders its checkpoints.
        const Machine* owner = nullptr;
        if (step && step->job()) {
            owner = Machine::find_machine(step->job()->scheddHost().c_str());
        } else {
            // With no job at hand, the schedule daemon is read from the step identifier alone, so
            // that an order for a step that is not here can still have its sender confirmed and
            // its refusal addressed.
            const StatusFile parsed(String("."), id);
            if (!parsed.scheddHost().empty()) owner = Machine::find_machine(parsed.scheddHost().c_str());
        }
        if (!wq::confirm_sender(*s, machine(), wq::TC_CkptOrder, owner)) {
            dprintfx(D_ALWAYS, "CkptOrder: The order for step %s from %s is refused: not the step's schedd.\n",
                     id.c_str(), machine() ? machine()->name().c_str() : "(unknown)");
            return;
        }
        order->scheddHost = owner ? owner->name() : String();
        // The Ack says that the order was read and its sender confirmed, not that a checkpoint
        // will start; a refusal follows separately as a start-failure update. If the Ack cannot be
        // sent, the order is carried out all the same.
        wq::AckBody ack(1);
        if (!wq::encode_body(*s, ack))
            dprintfx(D_ALWAYS, "CkptOrder: Cannot answer the order for step %s.\n", id.c_str());
        status_ = 1;
        dprintfx(D_CKPT, "%s Checkpoint order (%s) received from schedd %s.\n", id.c_str(), order->typeName(),
                 order->scheddHost.c_str());
        carry_out(step, order);
    }

private:
    // Decides on the order and passes it to the starter. Refusals of a checkpoint go back through
    // sendStartError; a dropped abort is only logged. The tests and the marking run under one hold
    // of the step lock, and each return after the lock is taken must unlock by itself.
    static void carry_out(StartdStep* step, StartdCkptParms* order) {
        const String& id = order->stepId;
        const bool abort = order->type == CkptParms::ABORT;
        if (!step) {
            // Nothing runs here to abort; an abort waits for no answer.
            if (abort) {
                dprintfx(D_ALWAYS, "%s Request to abort checkpoint operation is ignored, job step is not here.\n",
                         id.c_str());
                return;
            }
            dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", id.c_str(),
                     Status::stateName(17));
            order->sendStartError(not_running(id, "<unknown>"));
            return;
        }
        step->lockStep(kOrderFn);
        Status* st = step->status();
        // A step without a status gets a number that is neither of the two running states (3 and
        // 4), so the test below refuses it.
        const int code = st ? st->state() : 17;
        const String name = st ? String(st->stateName()) : String("<unknown>");
        if (abort && step->checkpointing.load() == 0) {
            dprintfx(D_ALWAYS,
                     "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n",
                     id.c_str());
            step->unlockStep(kOrderFn);
            return;
        }
        if (!abort) {
            String refusal;
            if (startd::gang_scheduler()) {
                // Only 2 lets the order go on. As the function answers -1 here, an order under the
                // gang scheduler is refused with the state TERMINATED, whatever the step's status
                // says.
                const int rc = startd::can_checkpoint_with_gang(step, order->option == 0 ? 1 : 0);
                if (rc != 2) {
                    const char* state = rc == 0 ? "PREEMPTED" : rc == -1 ? "TERMINATED" : rc == 1 ? "SUSPENDED" : "";
                    dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", id.c_str(), state);
                    refusal = not_running(id, state);
                }
            }
            // The tests go from one to the next only while no refusal is set, so the schedule
            // daemon hears the first reason that applies.
            if (refusal.empty() && code != Status::SOME_RUNNING && code != Status::RUNNING) {
                dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", id.c_str(),
                         Status::stateName(code));
                refusal = not_running(id, name.c_str());
            }
            if (refusal.empty() && step->checkpointing.load() == 1) {
                dprintfx(D_ALWAYS,
                         "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = "
                         "%d).\n",
                         id.c_str(), order->replyPort, 1);
                refusal = String::format(
                    "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
                    "progress.\n",
                    program(), id.c_str());
            }
            if (!refusal.empty()) {
                // Unlocking comes first, as sending the refusal needs nothing from the step.
                step->unlockStep(kOrderFn);
                order->sendStartError(refusal);
                return;
            }
            // Set under the same hold of the lock as the test above, so two orders arriving
            // together cannot both be accepted. If the starter cannot be given the order, failed()
            // clears it again.
            step->checkpointing.store(1);
            set_order_limits(step, *order);
            dprintfx(D_CKPT, "%s Checkpoint order accepted, checkpoint time limit hard = %lld, soft = %lld.\n",
                     id.c_str(), step->ckptTimeLimit.hard(), step->ckptTimeLimit.soft());
        }
        // The starter learns the limit the checkpoint runs under.
        order->ckptTimeLimit.set(step->ckptTimeLimit.hard(), step->ckptTimeLimit.soft());
        // An abort comes here too, with the limits of the running checkpoint unchanged. The lock
        // is still held, as send_ckpt_order requires.
        startd::send_ckpt_order(step, order);
        step->unlockStep(kOrderFn);
    }
    static String not_running(const String& id, const char* state) {
        return String::format(
            "%s: Request to checkpoint job step %s is ignored because the job step is not running, current state = "
            "%s.\n",
            program(), id.c_str(), state);
    }
};

}  // namespace

namespace startd {

CommandRun ckpt_handler(int code) {
    switch (code) {
        case wq::TC_CkptUpdate:
            return &CommandDriver<StartdCkptUpdateInboundTransaction>::run;
        case wq::TC_CkptOrder:
            return &CommandDriver<StartdCkptOrderInboundTransaction>::run;
        default:
            return nullptr;
    }
}

void send_ckpt_order(StartdStep* step, StartdCkptParms* order) {
    Startd* d = Startd::theStartd;
    if (!d) return;
    order->command = wq::TC_CkptOrder;
    // The flag must be up before enQueue, which may drop the transaction before it returns. A
    // failure in that span would otherwise make ckptOrderFailure take the step lock that the
    // caller already holds.
    order->queuing.store(true);
    order->droppedWhileQueuing.store(false);
    step->unixStreamQueue(d->commDirectory())->enQueue(new StarterCkptOrderOutboundTransaction(order), d->myMachine());
    order->queuing.store(false);
    stop_ckpt_interval(step);
    // Handles a failure noted during queuing, under the caller's lock. The exchange clears the
    // note as it reads it, so it is handled once.
    if (order->droppedWhileQueuing.exchange(false)) order->failed(step);
}

// The transaction copies the update, so the caller keeps its own record and its reference.
void send_ckpt_update(const String& host, const CkptUpdateData& update) {
    queue_ckpt_update(host, new CkptUpdateOutboundTransaction(update));
}

void send_ckpt_follow_up(StartdStep* step) {
    const int started = step->ckptStarted.load();
    // Needs a marked checkpoint with a start time on the primary node; lacking one of these it
    // sends nothing.
    if (step->checkpointing.load() != 1 || started <= 0 || !on_primary_node(step)) return;
    CkptUpdateData* u = new_update(step->id(), CkptUpdateData::START);
    // Only the start time is filled in; wallClockLeft keeps the record's default here, while the
    // first report in processCkptStart carries the time left.
    u->startTime = started;
    send_ckpt_update(schedd_of(step), *u);
    u->rel_ref("StartdCkptUpdate");
}

bool gang_scheduler() {
    Startd* d = Startd::theStartd;
    // The shared pointer keeps this configuration alive during the test even if the daemon takes
    // up a new one. Without a daemon or a configuration the answer is false.
    std::shared_ptr<const ConfigSnapshot> cfg = d ? d->theConfig() : nullptr;
    return cfg && wq::configured_scheduler_kind(cfg->cluster()) == wq::SchedulerKind::Gang;
}

// Neither argument matters here. requestCkpt reads -1 as a refusal and carry_out lets only 2
// through, so a changed answer must suit both callers.
int can_checkpoint_with_gang(StartdStep*, int) {
    return -1;
}

}  // namespace startd
