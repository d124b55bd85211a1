// Favouring steps (OrderJob 42) and users (OrderUser 41): an
// administrator's request puts chosen steps, or every step of chosen
// users, ahead of the others. The queues sort by the step's ORDERED bit
// and its user's favoured bit; each affected step is taken out of the
// queues that sort by it, changed, and filed again, and a negotiation is
// requested.
//
// Answer (one int, before any step changes): 0 for an administrator, -1
// for anyone else (who changes nothing). A record refused outright gets
// no answer.
#include "core/Orders.h"
#include "core/StepCommands.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/CmdParms.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmStep.h"

namespace {

// Clears the target first, so it ends up holding just the request's entries. Copying element by
// element lets the source hold a type other than String, as long as Vector<String> can insert it.
template <class T>
void copy_list(Vector<String>& to, const Vector<T>& from) {
    to.clear();
    for (int i = 0; i < from.size(); ++i) to.insert(from[i]);
}

// Leaves before the queue listing unless D_QUEUE is on, so the calls around each change cost
// little in normal running. The callers hold the step's write lock.
void show(cmStep* s, const char* heading) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "%s", heading);
    cm::thecm->show_queues(s);
}

// The states whose steps sit in the queues a user's favour reorders.
bool refiled_with_user(cmStep* s) {
    // order_user_dequeue and order_user_enqueue both ask this. A step in another state, a running
    // one for instance, still moves out of and into its group's class queue, but take_out_step and
    // put_back_step are not called for it.
    switch (s->state()) {
        case Step::IDLE:
        case Step::NOT_QUEUED:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- favour steps ----------------------------------------------------------------

OrderJobCommand::~OrderJobCommand() {
    // Runs however the request ended, refused ones included, so the negotiator wakes after any
    // step has been refiled.
    cm::thecm->tapNegotiatorThread();
}

// Returns 1 when the step is to be changed and 0 when there is nothing to do. command_word is 0 to
// favour and 1 to undo it. For example, command_word 0 on a step that already has ORDERED gives 0,
// so a repeated request does not refile the step.
int OrderJobCommand::check_step(cmStep* s) {
    // Set before the tests, so a step that is then refused still counts as seen.
    step_seen = 1;
    const char* id = s->id().c_str();
    if (completed_or_removed(s)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", id);
        return 0;
    }
    if (command_word == 0 && s->hasFlag(ORDERED)) {
        dprintfx(D_ALWAYS, "Step %s already ordered\n", id);
        return 0;
    }
    if (command_word == 1 && !s->hasFlag(ORDERED)) {
        dprintfx(D_ALWAYS, "Step %s not ordered\n", id);
        return 0;
    }
    return 1;
}

// Changes one step under its write lock. The ORDERED bit is part of the sort order, so it may
// change only while the step is out of the queues; changed in place, the step would sit at a
// position that no longer matches its key.
void OrderJobCommand::process_step(cmStep* s) {
    cm* d = cm::thecm;
    WQ_STEP_WRITE_LOCK(s);
    if (dprintf_flag_is_set(D_QUEUE)) dprintfx(D_QUEUE, "Ordering step %s\n", s->id().c_str());
    show(s, "Queues before order step\n");
    d->refile_step(s, [&] {
        // The counterpart of add_to_user below: the step leaves its user, group and class queues
        // under the old flag and is filed under the new one.
        leave_user_group_class_queues(s);
        if (command_word == 0) {
            s->setFlag(ORDERED);
            dprintfx(D_FULLDEBUG, "Ordered step %s\n", s->id().c_str());
        } else {
            s->clearFlag(ORDERED);
            dprintfx(D_FULLDEBUG, "Unordered step %s\n", s->id().c_str());
        }
        d->add_to_user(s);
    });
    d->negotiation_requested = 1;
    show(s, "Queues after order step\n");
    // Created once the flag has its new value and while the step's write lock is still held.
    queue_after(s, new JobFlagsCommand(s));
    WQ_STEP_UNLOCK(s);
}

void OrderJobCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got OrderJob command\n");
    auto* p = decode_parms<WqFavorjobParms>();
    // Reached with a null p when the decode failed, so release_parms has to accept null. The
    // client gets no reply on this path.
    if (!p || !initialize_for_usercommand(p)) {
        dprintfx(D_ALWAYS, "Error found processing OrderJob command\n");
        release_parms(p);
        return;
    }
    if (!requester_is_admin()) {
        dprintfx(D_ALWAYS, "Waveqor administrator must issue ORDER_JOB command\n");
        release_parms(p);
        reply(-1);
        return;
    }
    // The 0 says that the requester is an administrator, not that a step changed. A favorType of 5
    // is answered 0 as well, then logged and dropped.
    reply(0);
    if (p->favorType < 0 || p->favorType > 1) {
        dprintfx(D_ALWAYS, "Unknown order step command flag\n");
        release_parms(p);
        return;
    }
    command_word = static_cast<unsigned>(p->favorType);
    // Both lists are copied out before the record is released, because the scans below run after p
    // is gone.
    copy_list(job_list, p->jobs);
    copy_list(step_list, p->steps);
    release_parms(p);
    Vector<cmStep*> set;
    // Both scans add to the same set, the jobs' steps first. An empty list is skipped, so a
    // request may name jobs, steps or both.
    if (job_list.size() != 0) scan_cmdjoblist(&set);
    if (step_list.size() != 0) scan_cmdsteplist(&set);
    const char* fn = "OrderJobCommand::do_command";
    process_selected(&set, fn);
}

// ---- favour users ----------------------------------------------------------------

OrderUserCommand::~OrderUserCommand() {
    cm::thecm->tapNegotiatorThread();
}

// First half of favouring a user: takes the steps in the set out of the queues while the user's
// bit still has its old value. The set and taken_out_ must reach order_user_enqueue unchanged,
// because entry i of one belongs to entry i of the other. The steps' references are kept for that
// second half.
int OrderUserCommand::order_user_dequeue(Vector<cmStep*>* set) {
    cm* d = cm::thecm;
    taken_out_.assign(set->size(), 0);
    for (int i = 0; i < set->size(); ++i) {
        cmStep* s = (*set)[i];
        WQ_STEP_WRITE_LOCK(s);
        if (dprintf_flag_is_set(D_QUEUE))
            dprintfx(D_QUEUE, "Ordering user %s; dequeuing step %s\n", step_owner(s).c_str(), s->id().c_str());
        show(s, "Queues before dequeue step\n");
        // The result is handed back to put_back_step for the same step. Steps that are not taken
        // out keep the 0 from the assign above.
        if (refiled_with_user(s)) taken_out_[i] = d->take_out_step(s);
        const char* id = s->id().c_str();
        // QUEUED_STEP tells which of the group's two class queues holds the step. A step missing
        // from the queue its flag names, or one without a group class record, means the
        // bookkeeping is broken and ends in WQEXCEPT.
        if (s->cm_flags & QUEUED_STEP) {
            if (!s->group_class_rec || !s->group_class_rec->class_queue.remove(s))
                WQEXCEPT("Step %s not in group class queue.", id);
        } else if (!s->group_class_rec || !s->group_class_rec->class_not_queued_queue.remove(s)) {
            WQEXCEPT("Step %s not in group class not queued queue.", id);
        }
        show(s, "Queues after dequeue step\n");
        WQ_STEP_UNLOCK(s);
    }
    return 0;
}

// Second half: files the steps again now that the user's bit has changed, choosing the class queue
// by the same QUEUED_STEP test as the removal. A step that is already in the queue ends in
// WQEXCEPT.
int OrderUserCommand::order_user_enqueue(Vector<cmStep*>* set) {
    cm* d = cm::thecm;
    for (int i = 0; i < set->size(); ++i) {
        cmStep* s = (*set)[i];
        WQ_STEP_WRITE_LOCK(s);
        if (dprintf_flag_is_set(D_QUEUE))
            dprintfx(D_QUEUE, "Ordering user %s; enqueuing step %s\n", step_owner(s).c_str(), s->id().c_str());
        show(s, "Queues before enqueue step\n");
        const char* id = s->id().c_str();
        if (s->cm_flags & QUEUED_STEP) {
            if (!s->group_class_rec || !s->group_class_rec->class_queue.insert(s))
                WQEXCEPT("Step %s already in group class queue.", id);
        } else if (!s->group_class_rec || !s->group_class_rec->class_not_queued_queue.insert(s)) {
            WQEXCEPT("Step %s already in group class not queued queue.", id);
        }
        // dequeue_step made a held or deferred step Idle; the same test
        // says which steps it took out.
        if (refiled_with_user(s)) d->put_back_step(s, i < static_cast<int>(taken_out_.size()) ? taken_out_[i] : 0);
        d->negotiation_requested = 1;
        show(s, "Queues after enqueue step\n");
        WQ_STEP_UNLOCK(s);
        // The scan's reference goes last, after the unlock, since the step may go away with it.
        s->rel_ref("ScanSteps");
    }
    return 0;
}

void OrderUserCommand::do_command() {
    dprintfx(D_ALWAYS, "Got OrderUser command\n");
    auto* p = decode_parms<WqFavoruserParms>();
    if (!p || !initialize_for_usercommand(p)) {
        dprintfx(D_ALWAYS, "Error found processing OrderUser command\n");
        release_parms(p);
        return;
    }
    if (!requester_is_admin()) {
        dprintfx(D_ALWAYS, "Waveqor administrator must issue ORDER_USER command\n");
        release_parms(p);
        reply(-1);
        return;
    }
    reply(0);
    if (p->favorType < 0 || p->favorType > 1) {
        dprintfx(D_ALWAYS, "Unknown order user command flag\n");
        release_parms(p);
        return;
    }
    const int type = p->favorType;
    copy_list(user_list, p->users);
    release_parms(p);
    if (user_list.size() == 0) {
        dprintfx(D_ALWAYS, "No users in the userlist\n");
        return;
    }
    cm* d = cm::thecm;
    const char* fn = "OrderUserCommand::do_command";
    // Held over the whole loop, so that others who take this lock do not find steps missing from
    // the queues between the two halves.
    TracedLock::write(d->update_queues, fn, "Update Queues");
    for (int i = 0; i < user_list.size(); ++i) {
        const char* name = user_list[i].c_str();
        UserRec* u = d->do_get_user(name);
        if (!u) continue;
        // Also covers a name listed twice: the second time round the user is already favoured and
        // is skipped.
        if (type == 0 && u->favoured()) {
            dprintfx(D_ALWAYS, "User %s already ordered\n", name);
            continue;
        }
        if (type == 1 && !u->favoured()) {
            dprintfx(D_ALWAYS, "User %s not ordered\n", name);
            continue;
        }
        // A fresh set for each user, so one user's steps are not refiled again with the next
        // user's.
        Vector<cmStep*> set;
        d->scan_steps(&set, u, this);
        // The order matters: the steps leave under the old bit, the bit flips, and the steps are
        // filed under the new one. Flipping the bit earlier would change the sort key of steps
        // still in the queues.
        order_user_dequeue(&set);
        if (type == 0)
            u->flags |= UserRec::FAVOURED;
        else
            u->flags &= ~UserRec::FAVOURED;
        order_user_enqueue(&set);
        dprintfx(D_FULLDEBUG, "%s user %s\n", type == 0 ? "Ordered" : "Unordered", name);
    }
    TracedLock::release(d->update_queues, fn, "Update Queues");
}
