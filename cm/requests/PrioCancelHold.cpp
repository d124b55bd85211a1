// Priority (Prio 38), cancel (Remove 39) and hold or release (Hold 40) of
// the steps a user command selects. Each reads its parameter record,
// establishes the requester (the connection's user), selects the steps,
// answers, and then changes each selected step that still passes its test
// under "Update Queues", telling the step's schedule daemon.
//
// Answers (one int each, after the selection): 0, or -1 when the owner
// test refused a selected step; -2 when a job and step list was given and
// none of its identifiers names a step here (Hold also when it named
// nothing), so that the command does not report a change that matched
// nothing. Hold also answers WqCommand::kAnswerNothingChanged when the
// steps it found all failed its test, and kAnswerHeldWhenIdle when a step
// it holds is on its machines (it is held when it is next idle). Prio and
// Hold answer once the steps' schedule daemons answered their priority or
// flag orders (or a few seconds passed): kAnswerSpoolFull or
// kAnswerNotStored when one could not store the change, which is then
// undone here. A record
// refused outright, and a system hold asked by a non-administrator, get no
// answer.
#include <ctime>

#include "api/WqCommand.h"
#include "core/Orders.h"
#include "core/StepCommands.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "state/ClassRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesUserCommand.h"
#include "xdr/WqStream.h"

namespace {

// The do_command methods fill their own lists through this before they release the parameter
// record; the target is emptied first, so the result holds just the elements of `from`.
template <class T>
void copy_list(Vector<String>& to, const Vector<T>& from) {
    to.clear();
    for (int i = 0; i < from.size(); ++i) to.insert(from[i]);
}

// One of the three bits is enough. A step with USER_HOLD and SYSTEM_HOLD that loses only USER_HOLD
// still counts as held, so change_flag_bits does not refile it in the class queues.
bool hold_bits(cmStep* s) {
    return s->hasFlag(USER_HOLD) || s->hasFlag(SYSTEM_HOLD) || s->hasFlag(MOVE_JOB_HOLD);
}

void show(cmStep* s, const char* heading) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "%s", heading);
    cm::thecm->show_queues(s);
}

}  // namespace

// ---- shared --------------------------------------------------------------------

void leave_user_group_class_queues(cmStep* s) {
    const char* id = s->id().c_str();
    // QUEUED_STEP tells which pair of queues holds the step, and the user and group records must
    // both agree with it. A null record counts the same as a failed removal. Callers follow up
    // with add_to_user, since the step is in neither pair afterwards.
    if (s->cm_flags & QUEUED_STEP) {
        if (!s->user_class_rec || !s->user_class_rec->class_queue.remove(s))
            WQEXCEPT("Step %s not in user class queue.", id);
        if (!s->group_class_rec || !s->group_class_rec->class_queue.remove(s))
            WQEXCEPT("Step %s not in group class queue.", id);
    } else {
        if (!s->user_class_rec || !s->user_class_rec->class_not_queued_queue.remove(s))
            WQEXCEPT("Step %s not in user class not queued queue.", id);
        if (!s->group_class_rec || !s->group_class_rec->class_not_queued_queue.remove(s))
            WQEXCEPT("Step %s not in group class not queued queue.", id);
        s->clearFlag(MAX_QUEUED_STEP);
    }
}

// Returns the record with a reference that the caller must give back through release_parms. Null
// means either that reading failed or that the body held a record of another kind; only the first
// is logged here.
CmdParms* StepCommand::decode_record() {
    // Only the low 24 bits carry the command: a flag of 0x05000026 gives 0x26, which is 38, Prio.
    const int code = static_cast<int>(routeFlag() & 0xFFFFFF);
    wq::UserCommandBody body(code);
    const char* failed = nullptr;
    if (!wq::decode_body(*stream_, body, &failed)) {
        dprintfx(D_ALWAYS, "Cannot read the record of command %d (%s).\n", code, failed ? failed : "?");
        wq::free_body(body);
        return nullptr;
    }
    auto* p = dynamic_cast<CmdParms*>(body.parms);
    // Taken before free_body, so that the record outlives the body that delivered it.
    if (p) p->get_ref(kParmsRef);
    wq::free_body(body);
    return p;
}

// Accepts null, so the error paths can call it whether decoding or the later initialization
// failed.
void StepCommand::release_parms(CmdParms* p) {
    if (p) p->rel_ref(kParmsRef);
}

// Reads what the scans left behind, so it is meaningful only after them. A refused step outranks
// an unmatched list. Two job identifiers that match nothing give -2; if one matches a step that
// has already ended, the answer is 0. With a user list, -2 is never given, because select() then
// takes the user path.
int StepCommand::selection_answer() const {
    if (!permission) return -1;
    const bool listed = step_list.size() != 0 || job_list.size() != 0;
    return listed && user_list.size() == 0 && ids_matched == 0 ? -2 : 0;
}

// A failed send is only logged; the command's work neither stops nor is taken back because of it.
void StepCommand::reply(int value) {
    wq::AckBody ack(value);
    if (!wq::encode_body(*stream_, ack)) dprintfx(D_ALWAYS, "Cannot send the reply %d.\n", value);
}

// Users come first, then hosts alone, then jobs and steps. A host list that accompanies another
// list only sets host_match, which makes check_step filter by host. False means that nothing was
// named; the caller decides what, if anything, to answer.
bool StepCommand::select(Vector<cmStep*>* set, const char* unknown) {
    host_match = 0;
    if (user_list.size() != 0) {
        host_match = host_list.size() != 0 ? 1 : 0;
        scan_userlist(set);
        return true;
    }
    if (step_list.size() == 0 && job_list.size() == 0) {
        // A host list whose first entry is empty counts as no selection at all.
        if (host_list.size() != 0 && !host_list[0].empty()) {
            scan_hostlist(set);
            return true;
        }
        dprintfx(D_ALWAYS, "%s", unknown);
        return false;
    }
    host_match = host_list.size() != 0 ? 1 : 0;
    if (job_list.size() != 0) scan_cmdjoblist(set);
    if (step_list.size() != 0) scan_cmdsteplist(set);
    return true;
}

bool StepCommand::completed_or_removed(cmStep* s) {
    return Step::hasEnded(s->state());
}

// `refusal` is a printf format that takes the user name and then the step identifier. A refusal
// lowers permission for the whole command and nothing here raises it again: with three steps
// selected and one refused, the other two can still be changed but the answer is -1. An ended step
// is dropped without touching permission.
int StepCommand::check_owner_and_state(cmStep* s, const char* refusal) {
    step_seen = 1;
    if (!check_permission(userName(), s)) {
        dprintfx(D_ALWAYS, refusal, userName().c_str(), s->id().c_str());
        permission = 0;
        return 0;
    }
    if (completed_or_removed(s)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", s->id().c_str());
        return 0;
    }
    return 1;
}

// Only collects the order. It is called with the step locked and "Update Queues" held;
// process_selected sends it after that lock is released.
void StepCommand::queue_after(cmStep* s, OutboundTransAction* order) {
    deferred_.emplace_back(s, order);
}

void StepCommand::process_selected(Vector<cmStep*>* set, const char* fn) {
    cm* d = cm::thecm;
    // Must exist before the steps are processed: process_step registers each expected answer in it
    // and hands it to the order.
    stores_ = std::make_shared<StoreWait>();
    // Held over the whole set, so the queue changes of one command are not interleaved with
    // another holder's.
    TracedLock::write(d->update_queues, fn, "Update Queues");
    process_step_list(set);
    TracedLock::release(d->update_queues, fn, "Update Queues");
    // Each order holds its own reference on its step.
    for (auto& [step, order] : deferred_) d->queue_schedd_order(step, order);
    deferred_.clear();
}

// Called after process_selected has released "Update Queues", so the wait does not hold up other
// users of the queues. It waits even when the answer is already -1, since other steps may have
// been changed.
int StepCommand::stored_answer(int answer, const char* command, const char* what) {
    // The user hears whether the schedule daemons stored the change: one
    // they could not store was undone here and is refused.
    const StoreWait::Outcome stored = stores_->wait(kStoreWaitMs);
    // Only an answer that claims success is replaced. With -1 and a full spool, the user still
    // gets -1.
    if (answer == 0 || answer == WqCommand::kAnswerHeldWhenIdle) {
        if (stored == StoreWait::SPOOL_FULL)
            answer = WqCommand::kAnswerSpoolFull;
        else if (stored == StoreWait::NOT_STORED)
            answer = WqCommand::kAnswerNotStored;
    }
    if (stored == StoreWait::UNANSWERED)
        dprintfx(D_ALWAYS, "%s: a schedule daemon did not answer the new %s within %d s; the change stands.\n", command,
                 what, kStoreWaitMs / 1000);
    return answer;
}

// ---- priority ------------------------------------------------------------------

PrioCommand::~PrioCommand() {
    // Runs whenever the command object goes away, so the negotiator is tapped after a refused
    // record too.
    cm::thecm->tapNegotiatorThread();
}

// Type 1 adds to the old priority, type 0 replaces it, and the result is kept within 0 to 100. An
// old value of 95 with +10 gives 105, cut to 100; 5 with -20 gives 0. The sum is made in long long
// so that a large increment does not overflow before it is cut.
int PrioCommand::calc_new_prio(int old) const {
    long long v = command_word == 1 ? static_cast<long long>(old) + command_value : command_value;
    if (v < 0) v = 0;
    if (v > 100) v = 100;
    return static_cast<int>(v);
}

int PrioCommand::check_step(cmStep* s) {
    return check_owner_and_state(s, "User %s cannot change priority of step %s\n");
}

// The caller holds "Update Queues" and the step's write lock. The step leaves its class queues
// first and add_to_user files it only after the new priority is set, so the filing sees the new
// value.
void change_priority(cmStep* s, int priority) {
    cm* d = cm::thecm;
    d->refile_step(s, [&] {
        leave_user_group_class_queues(s);
        s->stepVars().userPriority = priority;
        d->add_to_user(s);
    });
    d->negotiation_requested = 1;
}

void PrioCommand::process_step(cmStep* s) {
    WQ_STEP_WRITE_LOCK(s);
    if (dprintf_flag_is_set(D_QUEUE)) dprintfx(D_QUEUE, "Changing prioity of step %s\n", s->id().c_str());
    show(s, "Queues before changing priority\n");
    // Kept for the order, which needs the old value if the change has to be undone.
    const int before = s->stepVars().userPriority;
    const int now = calc_new_prio(before);
    change_priority(s, now);
    show(s, "Queues after changing priority\n");
    // Orders go out only after the whole set is processed, so every expected answer is registered
    // before the first one can arrive.
    stores_->expect();
    queue_after(s, new JobPrioCommand(s, before, stores_));
    WQ_STEP_UNLOCK(s);
    dprintfx(D_FULLDEBUG, "Changed priority of step %s to %d\n", s->id().c_str(), now);
}

void PrioCommand::do_command() {
    dprintfx(D_ALWAYS, "Got Prio command\n");
    auto* p = decode_parms<WqPrioParms>();
    if (!p || !initialize_for_usercommand(p)) {
        dprintfx(D_ALWAYS, "Error found processing Prio command\n");
        release_parms(p);
        return;
    }
    // Tested while still signed; after the cast to unsigned a negative type would look like a
    // large one.
    if (p->prioType < 0 || p->prioType > 1) {
        dprintfx(D_ALWAYS, "Unknown priority command type\n");
        release_parms(p);
        return;
    }
    copy_list(step_list, p->steps);
    copy_list(job_list, p->jobs);
    command_value = p->value;
    command_word = static_cast<unsigned>(p->prioType);
    release_parms(p);

    // Starts at 1 because the checks made during the scans only ever lower it.
    permission = 1;
    Vector<cmStep*> set;
    if (job_list.size() != 0) scan_cmdjoblist(&set);
    if (step_list.size() != 0) scan_cmdsteplist(&set);
    // Taken between selection and change, so it reports on the steps as they were selected.
    const int answer = selection_answer();
    process_selected(&set, "PrioCommand::do_command");
    reply(stored_answer(answer, "Prio", "priority"));
}

// ---- cancel --------------------------------------------------------------------

int RemoveCommand::check_step(cmStep* s) {
    // The host filter comes before the owner test, so another user's step on a host that was not
    // listed does not turn the answer into -1.
    if (host_match && !job_from_host_list(s)) return 0;
    return check_owner_and_state(s, "User %s cannot remove step %s\n");
}

void RemoveCommand::process_step(cmStep* s) {
    // Under "Update Queues" alone: the removal withdraws the step's queued
    // orders under their list's lock, which ranks before the step's.
    s->terminate(userName(), 0);
    dprintfx(D_ALWAYS, "Removed step %s by user %s\n", s->id().c_str(), userName().c_str());
}

void RemoveCommand::external_scheduler_remove(cmStep* s, const String& reason) {
    cm* d = cm::thecm;
    dprintfx(D_ALWAYS, "Got Remove command from external Scheduler.\n");
    String message;
    if (!reason.empty()) {
        message = reason;
        dprintfx(D_ALWAYS, "API step messages = %s\n", message.c_str());
    } else {
        char when[128] = "";
        time_t t = Clock::now();
        struct tm tmv;
        // If the time cannot be converted, `when` stays empty and the message goes out without a
        // date.
        if (localtime_r(&t, &tmv)) std::strftime(when, sizeof when, "%c", &tmv);
        message = String::format("The job step was canceled by %s at: %s\n", "the external scheduler", when);
    }
    d->send_not_run(s, message);
    dprintfx(D_ALWAYS,
             "Sent JobNotRunCommand to Schedd on %s for immediate step %s that was not scheduled by the external "
             "scheduler.\n",
             s->schedd_machine ? s->schedd_machine->name().c_str() : "", s->id().c_str());
    const char* fn = "RemoveCommand::do_command";
    TracedLock::write(d->update_queues, fn, "Update Queues");
    // "Update Queues" first, then the step's lock, the same order as for priority and hold.
    WQ_STEP_WRITE_LOCK(s);
    d->move_step(s, Step::NOT_RUN);
    WQ_STEP_UNLOCK(s);
    TracedLock::release(d->update_queues, fn, "Update Queues");
}

void RemoveCommand::do_command() {
    dprintfx(D_ALWAYS, "Got Remove command.\n");
    auto* p = decode_parms<WqCancelParms>();
    if (!p || !initialize_for_usercommand(p)) {
        dprintfx(D_ALWAYS, "Error found processing Remove command.\n");
        release_parms(p);
        return;
    }
    copy_list(user_list, p->users);
    copy_list(host_list, p->hosts);
    copy_list(step_list, p->steps);
    copy_list(job_list, p->jobs);
    // A copy, because the record is released on the next line and the text is needed much later.
    const String reason = p->reason;
    release_parms(p);

    permission = 1;
    Vector<cmStep*> set;
    if (!select(&set, "Unknown remove command type.\n")) return;
    // Sent before anything is removed: it tells how the selection went, not how the removal ended.
    reply(selection_answer());
    if (set.size() == 0) return;

    cmStep* first = set[0];
    Job* j = first->job();
    if (first->state() == Step::IDLE && cm::thecm->settings().scheduler_type == Scheduler::API && j &&
        j->isInteractive()) {
        external_scheduler_remove(first, reason);
        // This path does not go through process_selected, so it gives back the references held by
        // the set itself.
        release_refs(&set);
        return;
    }
    process_selected(&set, "RemoveCommand::do_command");
}

// ---- hold and release ------------------------------------------------------------

HoldCommand::~HoldCommand() {
    cm::thecm->tapNegotiatorThread();
}

int HoldCommand::check_step(cmStep* s) {
    if (host_match && !job_from_host_list(s)) return 0;
    step_seen = 1;
    const char* id = s->id().c_str();
    // Origin 2 skips the owner test. do_command has by then reset it to 0 unless the request came
    // from a schedule daemon's machine.
    if (origin_ != 2 && !check_permission(userName(), s)) {
        dprintfx(D_ALWAYS, "User %s cannot hold or release step %s\n", userName().c_str(), id);
        permission = 0;
        return 0;
    }
    WQ_STEP_READ_LOCK(s);
    // The tests below record a refusal in `ok` instead of returning, so the read lock is released
    // at one place.
    int ok = 1;
    if (completed_or_removed(s)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", id);
        ok = 0;
    } else if (command_word <= 1) {
        const int st = s->state();
        if (st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::VACATE_PENDING)
            dprintfx(D_ALWAYS, "Step %s will be held when next idle\n", id);
        // Only the same kind of hold is refused: a step on user hold can still be put on system
        // hold. For a system hold, MOVE_JOB_HOLD counts as already held.
        if (command_word == 0 && s->hasFlag(USER_HOLD)) {
            dprintfx(D_ALWAYS, "Step %s already on user hold\n", id);
            ok = 0;
        } else if (command_word == 1 && (s->hasFlag(SYSTEM_HOLD) || s->hasFlag(MOVE_JOB_HOLD))) {
            dprintfx(D_ALWAYS, "Step %s already on system hold\n", id);
            ok = 0;
        }
    } else if (!hold_bits(s)) {
        dprintfx(D_ALWAYS, "Step %s not on hold\n", id);
        ok = 0;
    } else if (!s->hasFlag(USER_HOLD) && !requester_is_admin()) {
        dprintfx(D_ALWAYS, "User %s cannot release step %s from system hold\n", userName().c_str(), id);
        ok = 0;
    }
    WQ_STEP_UNLOCK(s);
    return ok;
}

// Bits in `mask` are taken from `bits` and the others stay: flags 1010 with mask 0110 and bits
// 0100 become 1100. Needs the same locks as change_priority.
void change_flag_bits(cmStep* s, unsigned mask, unsigned bits) {
    cm* d = cm::thecm;
    const bool held = hold_bits(s);
    d->refile_step(s, [&] {
        s->setFlags((s->flags() & ~mask) | (bits & mask));
        // Only an idle step that has just lost its last hold is filed anew in the class queues.
        if (held && !hold_bits(s) && s->state() == Step::IDLE) {
            leave_user_group_class_queues(s);
            // Repeated here because leave_user_group_class_queues clears the mark only for a step
            // that was not queued.
            s->clearFlag(MAX_QUEUED_STEP);
            d->add_to_user(s);
        }
    });
    d->negotiation_requested = 1;
}

void HoldCommand::process_step(cmStep* s) {
    WQ_STEP_WRITE_LOCK(s);
    if (dprintf_flag_is_set(D_QUEUE)) dprintfx(D_QUEUE, "Holding step %s\n", s->id().c_str());
    show(s, "Queues before hold\n");
    const unsigned before = s->flags();
    unsigned next = before;
    switch (command_word) {
        case 0:
            next |= USER_HOLD;
            break;
        case 1:
            next |= SYSTEM_HOLD;
            break;
        case 2:
            // One release takes off one kind of hold. For an administrator the system and move
            // holds go first, so a step that is also on user hold stays held until a second
            // release.
            if (requester_is_admin() && (s->hasFlag(SYSTEM_HOLD) || s->hasFlag(MOVE_JOB_HOLD)))
                next &= ~(SYSTEM_HOLD | MOVE_JOB_HOLD);
            else
                next &= ~USER_HOLD;
            break;
        default:
            // Type 3 lifts the move hold for a relayed request only; for another origin the flags
            // stay as they were.
            if (origin_ == 2) next &= ~MOVE_JOB_HOLD;
            break;
    }
    // The full mask replaces the whole flag word. That loses no other change, because `before` was
    // read under the same write lock.
    change_flag_bits(s, ~0u, next);
    show(s, "Queues after hold\n");
    stores_->expect();
    queue_after(s, new JobFlagsCommand(s, before, stores_));
    WQ_STEP_UNLOCK(s);
    dprintfx(D_FULLDEBUG, "Hold type %u done on step %s by %s\n", command_word, s->id().c_str(), userName().c_str());
}

void HoldCommand::do_command() {
    dprintfx(D_ALWAYS, "Got Hold command\n");
    auto* p = decode_parms<WqHoldParms>();
    if (!p || !initialize_for_usercommand(p)) {
        dprintfx(D_ALWAYS, "Error found processing Hold command\n");
        release_parms(p);
        return;
    }
    if (p->holdType < 0 || p->holdType > 3) {
        dprintfx(D_ALWAYS, "Unknown hold command type\n");
        release_parms(p);
        return;
    }
    origin_ = p->origin;
    // A relayed request is a schedule daemon's word: from anywhere else it
    // is an ordinary user's request.
    if (origin_ == 2 && !from_schedd_machine()) {
        dprintfx(D_ALWAYS, "Hold relayed by %s refused as a relay: not a schedule daemon of this cluster\n",
                 machine_ ? machine_->name().c_str() : "an unknown machine");
        origin_ = 0;
    }
    if (p->holdType == 1 && !requester_is_admin()) {
        dprintfx(D_ALWAYS, "User %s cannot place steps in system hold\n", userName().c_str());
        release_parms(p);
        return;
    }
    copy_list(user_list, p->users);
    copy_list(host_list, p->hosts);
    copy_list(step_list, p->steps);
    copy_list(job_list, p->jobs);
    command_word = static_cast<unsigned>(p->holdType);
    release_parms(p);

    // The answer follows the selection, so that a step the owner test
    // refused is reported (-1) rather than answered as done.
    permission = 1;
    Vector<cmStep*> set;
    if (!select(&set, "Unknown hold command type\n")) {
        // Hold answers even when nothing was named, whereas Remove returns silently at this point.
        reply(-2);
        return;
    }
    // Worked out before process_selected, while the set and the step states are still as the
    // selection found them.
    const int answer = hold_answer(set);
    process_selected(&set, "HoldCommand::do_command");
    reply(stored_answer(answer, "Hold", "flags"));
}

// The first rule that applies wins: a selection error, then nothing left to change, then a step on
// its machines.
int HoldCommand::hold_answer(Vector<cmStep*>& set) {
    const int answer = selection_answer();
    if (answer != 0) return answer;
    // Steps were named and found, but every one failed its test: the
    // command must not say that it did something.
    if (set.size() == 0 && (ids_matched != 0 || user_list.size() != 0 || host_list.size() != 0))
        return WqCommand::kAnswerNothingChanged;
    // Applies to the two kinds of hold, not to releases. One step on its machines decides the
    // answer for the whole set, even if the others are idle.
    if (command_word <= 1)
        for (int i = 0; i < set.size(); ++i) {
            cmStep* s = set[i];
            WQ_STEP_READ_LOCK(s);
            const int st = s->state();
            WQ_STEP_UNLOCK(s);
            if (st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::VACATE_PENDING)
                return WqCommand::kAnswerHeldWhenIdle;
        }
    return 0;
}
