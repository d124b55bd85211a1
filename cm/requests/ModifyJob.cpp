// The job modify request and its order (ModifyJob.h).
#include "requests/ModifyJob.h"

#include "gang/GangScheduler.h"

#include <climits>
#include <ctime>

#include "config/WqConfigRecords.h"
#include "core/StepCommands.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/Node.h"
#include "records/Reservation.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "trans/BodiesModify.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStepData.h"
#include "xdr/WqStream.h"

namespace {

const char* const kRef = "ModifyJob";
const char* const kFn = "ModifyCommand::do_command";

// The kinds that the step's owner may not change without being an administrator; apply picks both
// the right needed and the refusal code by this.
bool administrator_kind(int kind) {
    return kind == WqModifyParms::EXECUTION_FACTOR || kind == WqModifyParms::WALL_CLOCK ||
           kind == WqModifyParms::PREEMPTABLE || kind == WqModifyParms::SYSPRIO;
}

// limit + seconds in 64 bits, an overflow the largest value, kept at most
// INT_MAX (the unlimited mark).
long long grown(long long limit, long long seconds) {
    // Comparing with LLONG_MAX - seconds avoids the overflow that the addition itself could cause;
    // it relies on seconds not being negative. A limit of 3600 grown by 600 gives 4200, while
    // 2147483000 grown by 3600 stops at 2147483647 and so counts as unlimited from then on.
    long long v = limit > LLONG_MAX - seconds ? LLONG_MAX : limit + seconds;
    return v > INT_MAX ? INT_MAX : v;
}

// Whole names, compared exactly.
bool in_list(const Vector<String>& list, const String& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

// No_Class, the class of a job that names none, needs no stanza (as at
// submission).
bool class_configured(const String& cls) {
    // The name is tested first, so No_Class passes without a look at the configuration.
    return cls == "No_Class" || WqConfigRecords::find_stanza(cls.c_str(), StanzaType::Class);
}

// Whether the class's include and exclude lists admit `who`; a No_Class
// without a stanza admits everyone.
bool class_open(const String& cls, const String& who, bool group) {
    // Two things have to hold: a non-empty include list must name `who`, and the exclude list must
    // not. A name on both lists is therefore refused, and with both lists empty everyone is
    // admitted. A class other than No_Class that has no stanza is closed.
    RecordRef<WqConfig> any = WqConfigRecords::find_stanza(cls.c_str(), StanzaType::Class);
    if (!any) return cls == "No_Class";
    RecordRef<WqClassStanza> c = WqConfigRecords::find_class(cls.c_str());
    if (!c) return cls == "No_Class";
    const Vector<String> include = group ? c->include_groups() : c->include_users();
    const Vector<String> exclude = group ? c->exclude_groups() : c->exclude_users();
    if (include.size() != 0 && !in_list(include, who)) return false;
    return !in_list(exclude, who);
}

// Whether a reservation that is not over reserves one of the step's
// machines for a time before the step's end moved by `seconds`.
bool overlaps_reservation(cmStep* s, long long seconds) {
    // The caller holds "Update Queues", which guards the reservation index. A step with no
    // machines overlaps nothing.
    cm* d = cm::thecm;
    std::vector<String> names;
    for (int i = 0; i < s->run_mach_count; ++i)
        if (cmMachine* m = s->run_mach()[i]) names.push_back(m->name());
    const long long now = Clock::now();
    // A step without a hard end is measured from now. With hard_end 10600 and seconds 1200 the end
    // is 11800; a reservation starting at 11800 still counts as an overlap, one starting at 11801
    // does not.
    const long long end = (s->hard_end > 0 ? s->hard_end : now) + seconds;
    bool found = false;
    // The loop runs on after a match because each reservation in the list carries a reference that
    // has to be dropped here; leaving early would leak the rest.
    for (Reservation* r : d->reservations.all()) {
        if (!found && r->state != RESERVATION_CANCEL && r->state != RESERVATION_COMPLETE && r->end_time() > now &&
            r->start_time <= end) {
            std::vector<String> reserved;
            for (int i = 0; i < r->reserved_nodes.size(); ++i) reserved.push_back(r->reserved_nodes[i]);
            for (const String& n : names)
                for (const String& m : reserved) found = found || n == m;
        }
        r->rel_ref("ReservationTable");
    }
    return found;
}

// Skips the listing unless D_FULLDEBUG is on.
void show(cmStep* s, const char* heading) {
    if (!dprintf_flag_is_set(D_FULLDEBUG)) return;
    dprintfx(D_FULLDEBUG, "%s", heading);
    cm::thecm->show_queues(s);
}

}  // namespace

// The table is indexed by the kind's number, so its order must follow the WqModifyParms values.
// Numbers outside 0 to 7 give "?".
const char* ModifyJobInboundTransaction::keyword(int kind) {
    static const char* const kWords[] = {"EXECUTION_FACTOR", "CONSUMABLE_CPUS", "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN",
                                         "JOB_CLASS",        "ACCOUNT_NO",      "PREEMPTABLE",       "SYSPRIO"};
    return kind >= 0 && kind <= 7 ? kWords[kind] : "?";
}

ModifyJobInboundTransaction::~ModifyJobInboundTransaction() {
    // do_command merely logs that it taps the negotiator; the tap itself happens here, after the
    // locks are released and the answer has been sent.
    cm::thecm->tapNegotiatorThread();
}

// Returns 1 for a step that the requester may modify and that has not ended, otherwise 0.
// step_seen is set before the tests, so a refused step counts as seen too.
int ModifyJobInboundTransaction::check_step(cmStep* s) {
    step_seen = 1;
    if (!modify_permission(userName(), s)) {
        dprintfx(D_ALWAYS, "User %s cannot change execution factor of step %s\n", userName().c_str(), s->id().c_str());
        return 0;
    }
    if (Step::hasEnded(s->state())) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", s->id().c_str());
        return 0;
    }
    return 1;
}

// Returns 2 for an administrator, 1 for the step's owner and 0 for anyone else. An administrator
// who owns the step gets 2, because that test comes first. `user` must be the requester, since
// requester_is_admin speaks for the requester alone.
int ModifyJobInboundTransaction::modify_permission(const String& user, cmStep* s) {
    if (user.empty() || user != userName()) return 0;
    if (requester_is_admin()) return 2;
    return step_owner(s) == user ? 1 : 0;
}

void ModifyJobInboundTransaction::send_ok() {
    wq::AckBody ack(0);
    status_ = wq::encode_body(*stream_, ack);
    if (!status_) dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(0) to wqmodify command.\n");
}

// A refusal is two bodies in a fixed order: the ack of -1, then the code with the name it
// concerns. If the ack cannot be sent the second body is not tried, and status_ keeps the failure.
void ModifyJobInboundTransaction::send_ack_vector(int code, const String& subject) {
    wq::AckBody ack(-1);
    status_ = wq::encode_body(*stream_, ack);
    if (!status_) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(-1) to wqmodify command.\n");
        return;
    }
    wq::ModifyRefusalBody refusal;
    refusal.code = code;
    refusal.subject = subject;
    const char* failed = nullptr;
    status_ = wq::encode_body(*stream_, refusal, &failed);
    if (!status_) {
        if (failed && failed == wq::kEndOfRecordItem)
            dprintfx(D_ALWAYS, "ModifyJob: Cannot send end of record\n");
        else
            dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of acks to wqmodify command.\n");
    }
}

void ModifyJobInboundTransaction::do_command() {
    cm* d = cm::thecm;
    dprintfx(D_ALWAYS, "Got Modify command\n");
    wq::JobModifyBody body;
    WqModifyParms* p = nullptr;
    if (wq::decode_body(*stream_, body)) {
        p = dynamic_cast<WqModifyParms*>(body.parms);
        // Taken before free_body so that the record outlives the body. From here each way out has
        // to drop this reference or hand it to the order for the schedd.
        if (p) p->get_ref(kRef);
    }
    wq::free_body(body);
    if (!p || !initialize_for_usercommand(p)) {
        dprintfx(D_ALWAYS, "Error found processing Modify command\n");
        if (p) p->rel_ref(kRef);
        return;
    }
    // A request with no kind becomes 8 and is refused by the test below. A negative kind turns
    // into a large unsigned number and is refused there too. Neither gets an answer.
    const unsigned kind = p->kinds.size() > 0 ? static_cast<unsigned>(p->kinds[0]) : 8u;
    if (kind > 7) {
        dprintfx(D_ALWAYS, "Unknown modify command type\n");
        p->rel_ref(kRef);
        return;
    }
    command_word = kind;
    step_list = p->steps;
    // A request modifies one step, the first in its list. An empty list leaves an empty id, which
    // skips the lookup and is answered as kNoStep.
    const String id = step_list.size() > 0 ? step_list[0] : String();
    dprintfx(D_ALWAYS, "User %s requested to modify step %s\n", userName().c_str(), id.c_str());

    const char* fn = "void ModifyJobInboundTransaction::do_command()";
    cmStep* s = nullptr;
    if (!id.empty()) {
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        // The read lock covers just the lookup. The step found is kept by a reference, which is
        // dropped at the end of this method.
        d->global_steppath.lock().pr();
        s = d->global_steppath.do_find(&id);
        d->global_steppath.lock().v();
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
    }
    if (!s) {
        dprintfx(D_ALWAYS, "Step %s does not exist\n", id.c_str());
        send_ack_vector(kNoStep, id);
        p->rel_ref(kRef);
        return;
    }
    dprintfx(D_FULLDEBUG, "User %s requested to modify %s of step %s\n", userName().c_str(), keyword(kind), id.c_str());

    // The locks are taken in the order "Update Queues", step, machine; the change methods called
    // from apply add the machine locks. Both are released before any answer is sent, so a slow
    // client does not hold up the queues.
    TracedLock::write(d->update_queues, kFn, "Update Queues");
    WQ_STEP_WRITE_LOCK(s);
    const int code = apply(s, p);
    WQ_STEP_UNLOCK(s);
    // A step made unpreemptable: the others on its machines are preempted
    // for it, each under its own lock (never two step locks at once).
    for (cmStep* v : victims_) {
        WQ_STEP_WRITE_LOCK(v);
        // The state is looked at again under the victim's own lock, because change_factor gathered
        // the victims under the machine locks alone and a step may have moved on since.
        if (v->state() == Step::RUNNING || v->state() == Step::STARTING || v->state() == Step::PENDING) {
            // The order names the step it is preempted for.
            v->preemptingStepId = id;
            v->preempt_hold();
            dprintfx(D_ALWAYS, "Step %s to be system-preeempted by unpreemptable step %s.\n", v->id().c_str(),
                     id.c_str());
        }
        WQ_STEP_UNLOCK(v);
        // Drops the reference change_factor took when it listed the victim.
        v->rel_ref(kRef);
    }
    victims_.clear();
    // Marks the machines while "Update Queues" is still held. Each machine is locked by itself,
    // with no step lock held.
    for (cmMachine* m : marked_) {
        m->lock(fn);
        m->unpreemptable_step = 1;
        m->unlock(fn);
    }
    marked_.clear();
    TracedLock::release(d->update_queues, kFn, "Update Queues");

    if (code != 0) {
        // change_class names the class, group or user at fault in subject_; other refusals leave
        // it empty and the step id is sent instead.
        send_ack_vector(code, subject_.empty() ? id : subject_);
        p->rel_ref(kRef);
    } else {
        send_ok();
        // change_wall_clock clears forward_ when neither limit moved, and then the schedd has
        // nothing to be told.
        if (forward_) {
            dprintfx(D_FULLDEBUG, "ModifyJob: %s of step %s goes to the schedd on %s.\n", keyword(kind), id.c_str(),
                     s->schedd_machine ? s->schedd_machine->name().c_str() : "");
            // The order takes over this method's reference to p and drops it in its destructor,
            // which is why p is not released on this branch.
            d->queue_schedd_order(s, new ModifyJobOutboundTransaction(p));
        } else {
            p->rel_ref(kRef);
        }
    }
    s->rel_ref("UserCommand");
    if (d->negotiation_requested) dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
}

// Decides whether the change is allowed and makes it, with "Update Queues" and the step's write
// lock held. Permission comes first, then the step's state, and nothing is changed until both
// pass. Returns 0 for success or the refusal code that do_command sends.
int ModifyJobInboundTransaction::apply(cmStep* s, WqModifyParms* p) {
    const int kind = static_cast<int>(command_word);
    const char* id = s->id().c_str();
    const char* word = keyword(kind);
    const int right = modify_permission(userName(), s);
    // An owner who is no administrator has right 1. That is enough for ACCOUNT, which needs a
    // right other than 0, but not for SYSPRIO, which needs 2 and is refused with
    // kNotAdministrator.
    const bool allowed = administrator_kind(kind) ? right == 2 : right != 0;
    if (!allowed) {
        if (administrator_kind(kind))
            dprintfx(D_FULLDEBUG, "User %s is not a WQ administrator.\n", userName().c_str());
        else
            dprintfx(D_FULLDEBUG, "User %s is not the step owner.\n", userName().c_str());
        dprintfx(D_ALWAYS, "User %s cannot change %s of step %s\n", userName().c_str(), word, id);
        return administrator_kind(kind) ? kNotAdministrator : kNotOwner;
    }
    dprintfx(D_FULLDEBUG, "%s: Passed permission check.\n", __PRETTY_FUNCTION__);
    const int st = s->state();
    if (Step::isTerminating(st)) {
        dprintfx(D_FULLDEBUG, "Step %s is in a terminating state.\n", id);
        return kTerminating;
    }
    // These four change what the step asks for, so they need a step that is still waiting. The
    // wall clock needs one that is running. Execution factor, preemptable and sysprio have no
    // state test here beyond the terminating one; change_factor makes its own.
    const bool waiting_kind = kind == WqModifyParms::CONSUMABLE_CPUS || kind == WqModifyParms::CONSUMABLE_MEMORY ||
                              kind == WqModifyParms::JOB_CLASS || kind == WqModifyParms::ACCOUNT;
    if (kind == WqModifyParms::WALL_CLOCK && !Step::isRunningLike(st)) {
        dprintfx(D_FULLDEBUG, "Step %s is not in a running-like state.\n", id);
        return kNotRunning;
    }
    if (waiting_kind && !Step::isIdleLike(st)) {
        dprintfx(D_FULLDEBUG, "Step %s is not in an idle-like state.\n", id);
        return kNotIdle;
    }
    dprintfx(D_FULLDEBUG, "%s: Passed step state check.\n", __PRETTY_FUNCTION__);

    // A missing value reads as 0 or as an empty string, so the change methods have to cope with
    // both.
    const long long number = p->numberValues.size() > 0 ? p->numberValues[0] : 0;
    const String text = p->textValues.size() > 0 ? p->textValues[0] : String();
    switch (kind) {
        case WqModifyParms::EXECUTION_FACTOR:
            return change_factor(s, static_cast<int>(number));
        case WqModifyParms::CONSUMABLE_CPUS:
            dprintfx(D_FULLDEBUG, "Modify ConsumableCpus to be %lld\n", number);
            change_consumable(s, "ConsumableCpus", static_cast<long long>(static_cast<int>(number)));
            return 0;
        case WqModifyParms::CONSUMABLE_MEMORY:
            dprintfx(D_FULLDEBUG, "Modify ConsumableMemory to be %lld\n", number);
            // Memory keeps the full 64 bits of the value; the other numeric kinds are narrowed to
            // int.
            change_consumable(s, "ConsumableMemory", number);
            return 0;
        case WqModifyParms::WALL_CLOCK:
            return change_wall_clock(s, p, static_cast<long long>(static_cast<int>(number)));
        case WqModifyParms::JOB_CLASS:
            return change_class(s, text);
        case WqModifyParms::ACCOUNT:
            dprintfx(D_FULLDEBUG, "Modify ACCOUNT_NO to be %s\n", text.c_str());
            s->stepVars().account = text;
            return 0;
        case WqModifyParms::PREEMPTABLE:
            return change_preemptable(s, static_cast<int>(number));
        // do_command lets through kinds 0 to 7 only, so SYSPRIO is what remains here. A new kind
        // needs a case of its own, or it would set the priority.
        default:
            change_sysprio(s, static_cast<int>(number));
            return 0;
    }
}

// The caller holds the machine's lock. The machine is marked as changed even when the step has no
// slice in its matrix.
void ModifyJobInboundTransaction::set_slice_factor(cmMachine* m, cmStep* s, int factor) {
    m->set(MACH_GANG_SCHEDULE_CHANGED);
    // A negative mplId means there is no slice to look for, and it must not be used as an index
    // below.
    if (s->mplId < 0) return;
    // The slot is written only where the matrix query returns this very step, so the slices of
    // other steps in that column keep their factors.
    for (size_t c = 0; c < m->node_schedule.size(); ++c)
        if (m->queryGangMatrixSlot(static_cast<int>(c), s->mplId) == s)
            m->node_schedule[c][static_cast<size_t>(s->mplId)].factor = factor;
}

// The value 99 marks an unpreemptable step. Moving to 99, or from 99 back to 1-3, needs a starting
// or running step. Moving among 1-3 is also open to idle, held, deferred and not queued steps. The
// refusals come before any write, so a refused request leaves the step as it was.
int ModifyJobInboundTransaction::change_factor(cmStep* s, int n) {
    cm* d = cm::thecm;
    dprintfx(D_FULLDEBUG, "Modify execution factor to be %d\n", n);
    const int o = static_cast<int>(s->execFactor);
    const int st = s->state();
    const bool on = st == Step::STARTING || st == Step::RUNNING;
    const char* user = userName().c_str();
    const char* id = s->id().c_str();
    if (n == 99 && !on) {
        dprintfx(D_ALWAYS,
                 "User %s cannot change execution factor to 99 (meaning unpreemptable) for step %s since it is "
                 "neither running nor starting.\n",
                 user, id);
        return kUnpreemptableState;
    }
    if (n >= 1 && n <= 3 && o == 99 && !on) {
        dprintfx(D_ALWAYS,
                 "User %s cannot change execution factor of unpreemptable (99) step %s back to 1-3 since the step is "
                 "neither running nor starting.\n",
                 user, id);
        return kUnpreemptableState;
    }
    if (n >= 1 && n <= 3 && o != 99 && !on && st != Step::IDLE && st != Step::HOLD && st != Step::DEFERRED &&
        st != Step::NOT_QUEUED) {
        dprintfx(D_ALWAYS,
                 "User %s cannot change execution factor of step %s since it is neither idle, held, deferred, "
                 "notqueued, starting, nor running.\n",
                 user, id);
        return kFactorState;
    }
    // Comes after the state tests, so asking for 99 on an idle step that already has 99 is refused
    // rather than accepted as no change.
    if (n == o) return 0;
    s->execFactor = n;
    const char* fn = "int ModifyJobInboundTransaction::change_factor(cmStep*, int)";
    // Tested before the other branches because o still holds the old factor while execFactor
    // already has the new one.
    if (o == 99) {
        // No longer unpreemptable: its machines take preemptable work again.
        for (int i = 0; i < s->run_mach_count; ++i)
            if (cmMachine* m = s->run_mach()[i]) {
                m->lock(fn);
                m->unpreemptable_step = 0;
                set_slice_factor(m, s, n);
                m->unlock(fn);
            }
        d->negotiation_requested = 1;
    } else if (n == 99) {
        // Every other step on its machines is preempted for it once this
        // step's lock is given up (do_command); the machines are marked.
        for (int i = 0; i < s->run_mach_count; ++i) {
            cmMachine* m = s->run_mach()[i];
            if (!m) continue;
            m->lock(fn);
            // A parallel step can be on several of these machines and is then met more than once.
            // The search through victims_ keeps it to one entry with one reference, matching the
            // single release in do_command. The reference keeps the victim alive after the machine
            // lock is given up.
            auto take = [&](cmStep* v) {
                if (v == s) return;
                for (cmStep* w : victims_)
                    if (w == v) return;
                v->get_ref(kRef);
                victims_.push_back(v);
            };
            // Pending steps are taken as well as running ones, since they are about to use the
            // machine.
            m->running_steps.for_each(take);
            m->pending_steps.for_each(take);
            m->unlock(fn);
            // Only remembered here; do_command sets the mark after it has dealt with the victims,
            // still under "Update Queues".
            marked_.push_back(m);
        }
        d->negotiation_requested = 1;
    } else if (on) {
        // The step's time slices carry the new factor.
        for (int i = 0; i < s->run_mach_count; ++i)
            if (cmMachine* m = s->run_mach()[i]) {
                m->lock(fn);
                set_slice_factor(m, s, n);
                m->unlock(fn);
            }
        // Idle and other waiting steps reach neither this line nor the slice update; for them just
        // execFactor changes.
        d->negotiation_requested = 1;
    }
    return 0;
}

// Sets the amount on each task of each node. A task that already asks for the resource gets the
// new amount, and one that does not gets a new requirement, except the master task of a parallel
// step, which is left without one. A negative amount counts as 0, so -4 stores 0.
void ModifyJobInboundTransaction::change_consumable(cmStep* s, const char* resource, long long amount) {
    const unsigned long long value = amount < 0 ? 0ULL : static_cast<unsigned long long>(amount);
    const String name(resource);
    for (int n = 0; n < s->nodes().size(); ++n) {
        Node* node = s->nodes()[n];
        // The node pointer is tested in the loop condition, so an empty entry in the node list is
        // passed over.
        for (int t = 0; node && t < node->tasks().size(); ++t) {
            Task* task = node->tasks()[t];
            if (!task) continue;
            if (WqResourceReq* r = task->getResourceReq(name)) {
                r->set_mpl_id(0);
                r->setAmount(value);
            } else if (!(task->isMaster() && s->isParallel())) {
                task->addResourceReq(name, value);
            }
        }
    }
}

// Lengthens the current and the original hard limit and moves the step's expected end to match.
// Returns 1 if they moved and 0 if there is no limit to move; change_wall_clock uses this to tell
// the schedd which limits changed. `seconds` must be positive.
int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep* s, long long seconds, int gang) {
    cm* d = cm::thecm;
    const char* id = s->id().c_str();
    auto& cur = s->stepVars().wallClockLimit;
    auto& orig = s->stepVars().origWallClockLimit;
    // -1 means that no limit was given; adding to it would turn it into a real and very short one.
    if (cur.hard() == -1) {
        dprintfx(D_FULLDEBUG, "Hard Wall Clock Limit is not specified for step %s.\n", id);
        return 0;
    }
    // INT_MAX is the unlimited mark. If either limit carries it, both stay as they are.
    if (cur.hard() >= INT_MAX || orig.hard() >= INT_MAX) {
        dprintfx(D_FULLDEBUG, "Hard Wall Clock Limit is unlimited for step %s.\n", id);
        return 0;
    }
    bool queued = false;
    if (!gang) {
        // The step leaves the timer queue before its end time changes and goes back in below only
        // if it was there, so the queue does not hold an entry whose time moved underneath it, nor
        // gain a step it did not have.
        queued = d->wallclockhardqueue.dequeue(s) != 0;
        if (queued)
            dprintfx(D_FULLDEBUG,
                     "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: removed Step %s from "
                     "wallclockhardqueue\n",
                     id);
        else
            dprintfx(D_FULLDEBUG, "Step %s is not in Hard Wall Clock Limit queue.\n", id);
    }
    // The two limits can differ, so each grows from its own value. With 1800 current, 3600
    // original and 600 seconds more they become 2400 and 4200.
    const long long old_cur = cur.hard(), old_orig = orig.hard();
    cur.setHard(grown(old_cur, seconds));
    orig.setHard(grown(old_orig, seconds));
    dprintfx(D_FULLDEBUG, "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", old_cur, cur.hard());
    dprintfx(D_FULLDEBUG, "Original Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", old_orig, orig.hard());
    s->adj_expected_end_time(static_cast<int>(seconds));
    if (queued) {
        d->wallclockhardqueue.enqueue(s);
        dprintfx(D_FULLDEBUG,
                 "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: added Step %s with end_time of %d to "
                 "wallclockhardqueue\n",
                 id, s->hard_end);
    }
    return 1;
}

// Follows the same steps as the hard limit, on the soft limits and their own timer queue. The two
// are kept apart because a step may have either limit without the other.
int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep* s, long long seconds, int gang) {
    cm* d = cm::thecm;
    const char* id = s->id().c_str();
    auto& cur = s->stepVars().wallClockLimit;
    auto& orig = s->stepVars().origWallClockLimit;
    // A soft limit that has already passed is not brought back, even when the hard limit of the
    // same request moves.
    if (s->soft_limit_passed) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is already expired for step %s.\n", id);
        return 0;
    }
    if (cur.soft() == -1) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is not specified for step %s.\n", id);
        return 0;
    }
    if (cur.soft() >= INT_MAX || orig.soft() >= INT_MAX) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is unlimited for step %s.\n", id);
        return 0;
    }
    bool queued = false;
    if (!gang) {
        // Out of the queue before soft_end changes, and back in afterwards only if it was there.
        queued = d->wallclocksoftqueue.dequeue(s) != 0;
        if (queued)
            dprintfx(D_FULLDEBUG,
                     "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: removed Step %s from "
                     "wallclocksoftqueue\n",
                     id);
        else
            dprintfx(D_FULLDEBUG, "Step %s is not in Soft Wall Clock Limit queue.\n", id);
    }
    // Kept for the log lines below, which show each limit before and after.
    const long long old_cur = cur.soft(), old_orig = orig.soft();
    cur.setSoft(grown(old_cur, seconds));
    orig.setSoft(grown(old_orig, seconds));
    dprintfx(D_FULLDEBUG, "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", old_cur, cur.soft());
    dprintfx(D_FULLDEBUG, "Original Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", old_orig, orig.soft());
    s->adj_soft_limit_end_time(static_cast<int>(seconds));
    if (queued) {
        d->wallclocksoftqueue.enqueue(s);
        dprintfx(D_FULLDEBUG,
                 "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: added Step %s with end_time of %d to "
                 "wallclocksoftqueue\n",
                 id, s->soft_end);
    }
    return 1;
}

// Adds the minutes to whichever limits the step has and records in p what was done, because the
// same record is what the schedd receives. A request that moves neither limit still succeeds, with
// forward_ left false.
int ModifyJobInboundTransaction::change_wall_clock(cmStep* s, WqModifyParms* p, long long minutes) {
    dprintfx(D_FULLDEBUG, "Increase Wall Clock Limits by %lld minutes\n", minutes);
    forward_ = false;
    // A negative increase is no increase: neither limit moves.
    if (minutes <= 0) {
        dprintfx(D_ALWAYS, "Step %s: a wall-clock increase of %lld minutes changes nothing.\n", s->id().c_str(),
                 minutes);
        return 0;
    }
    // Worked out in 64 bits: 30 minutes give 1800 seconds, and even the largest int of minutes
    // does not overflow.
    const long long seconds = minutes * 60;
    // Checked before either limit is touched, so a refusal leaves the limits, the queues and the
    // request record unchanged.
    if (overlaps_reservation(s, seconds)) {
        dprintfx(D_ALWAYS,
                 "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s would overlap with a "
                 "reservation if its wall clock limit is extended.\n",
                 s->id().c_str());
        return kWallClockReservation;
    }
    // Under the gang scheduler the start daemons' executors keep the time
    // limits: the timer queues stay as they are and the order says so.
    const int gang = running_gang() ? 1 : 0;
    // The bits are added to the kind in kinds[0]. do_command has already copied the plain kind to
    // command_word, so its later messages still name the right keyword.
    if (gang) p->kinds[0] |= WqModifyParms::GANG;
    if (extend_hard_wall_clock_limit(s, seconds, gang) == 1) {
        p->kinds[0] |= WqModifyParms::EXTEND_HARD;
        forward_ = true;
    }
    // Tried whatever the hard limit did: a step with just a soft limit sends EXTEND_SOFT alone,
    // and one with both sends both bits.
    if (extend_soft_wall_clock_limit(s, seconds, gang) == 1) {
        p->kinds[0] |= WqModifyParms::EXTEND_SOFT;
        forward_ = true;
    }
    return 0;
}

// Moves a waiting step to another class. All tests come first, so a refused request leaves the
// step's class, records and priority alone. On refusal subject_ holds the name that the client is
// shown.
int ModifyJobInboundTransaction::change_class(cmStep* s, const String& cls) {
    cm* d = cm::thecm;
    dprintfx(D_FULLDEBUG, "Modify JOB_CLASS to be %s\n", cls.c_str());
    const String group = s->stepVars().group;
    const String owner = step_owner(s);
    int code = 0;
    if (!class_configured(cls)) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not a configured class.\n", cls.c_str());
        subject_ = cls;
        return kNoSuchClass;
    }
    // Both tests run, and the user's overwrites the group's. If the class is closed to both, the
    // client gets kClassForUser with the owner's name.
    if (!class_open(cls, group, true)) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for group \"%s\".\n", cls.c_str(), group.c_str());
        code = kClassForGroup;
        subject_ = group;
    }
    if (!class_open(cls, owner, false)) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", cls.c_str(), owner.c_str());
        code = kClassForUser;
        subject_ = owner;
    }
    if (code) return code;
    show(s, "queues before changing class name:\n");
    d->refile_step(s, [&] {
        // Has to come before the class records are replaced: the step's queues are reached through
        // the old records, and once those pointers change the old entries could no longer be
        // found.
        leave_user_group_class_queues(s);
        s->stepVars().jobClass = cls;
        const char* fn = "int ModifyJobInboundTransaction::change_class(cmStep*, const String&)";
        TracedLock::write(d->classpath.lock(), fn, "classpath");
        // The user's and the group's per-class records below are looked up from this one, so it
        // has to be set first.
        s->class_rec = d->classpath.do_get(cls.c_str());
        TracedLock::release(d->classpath.lock(), fn, "classpath");
        if (s->user_rec) s->user_class_rec = s->user_rec->get_uclass(s->class_rec);
        if (s->group_rec) s->group_class_rec = s->group_rec->get_gclass(s->class_rec);
        int user_prio = 0, group_prio = 0;
        // Refreshes classSysprio for the new class before the priority is calculated; the
        // calculation would otherwise start from the old class's value.
        WqConfigRecords::priorities(owner.c_str(), group.c_str(), cls.c_str(), user_prio, group_prio, s->classSysprio);
        const int sysprio = s->calculate_sysprio();
        // The earlier queue priority is saved only when the priority really changes, so a move
        // between classes of equal priority does not overwrite it.
        if (sysprio != s->sysprio) {
            s->prev_q_sysprio = s->q_sysprio;
            s->sysprio = sysprio;
        }
        s->q_sysprio = sysprio;
        // Last, so the step is filed under the new class records and priority.
        d->add_to_user(s);
    });
    show(s, "queues after changing class name:\n");
    d->negotiation_requested = 1;
    return 0;
}

// Acts only on a real change between 0 and 1. Asking for the present value, or for a number other
// than 0 or 1, changes nothing and returns 0.
int ModifyJobInboundTransaction::change_preemptable(cmStep* s, int v) {
    if (v == 1 && s->preemptable == 0) {
        s->preemptable = 1;
    } else if (v == 0 && s->preemptable == 1) {
        // Zero extra seconds tests the step's present end. A step that would still be on a
        // reserved machine when the reservation starts has to stay preemptable.
        if (overlaps_reservation(s, 0)) {
            dprintfx(D_ALWAYS,
                     "Step %s can not be made non preemptable because overlaps with an existing reservation\n",
                     s->id().c_str());
            return kPreemptableReservation;
        }
        s->preemptable = 0;
    }
    return 0;
}

// Gives the step a set priority in place of the calculated one. The queues sort by priority, so
// the values change while the step is out of them. With sysprio and q_sysprio both 50, a request
// for 80 saves 50 in prev_q_sysprio and sets both to 80.
void ModifyJobInboundTransaction::change_sysprio(cmStep* s, int prio) {
    cm* d = cm::thecm;
    dprintfx(D_FULLDEBUG, "Modify SYSPRIO to be a fixed value %d\n", prio);
    d->refile_step(s, [&] {
        leave_user_group_class_queues(s);
        if (prio != s->sysprio) {
            s->prev_q_sysprio = s->q_sysprio;
            s->sysprio = prio;
        }
        s->q_sysprio = prio;
        // Set even when the number equals the present priority, so a request for the same value
        // still marks it as fixed.
        s->setFlag(SYSPRIO_FIXED);
        d->add_to_user(s);
    });
    d->negotiation_requested = 1;
}

// ---- the order (35) ---------------------------------------------------------------

ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(WqModifyParms* parms)
    : OutboundTransAction(wq::TC_ModifyJob, WQ_STREAM_SOCKET), parms_(parms) {
    setSendingKind(3);
    setReceivingKind(2);
}

ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction() {
    // Drops the reference that do_command of the inbound request handed over. It is held until the
    // order itself goes, so the record is there for each attempt to send it.
    if (parms_) parms_->rel_ref(kRef);
}

void ModifyJobOutboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
    wq::JobModifyBody body;
    // The body just borrows the record and takes no reference, so the pointer has to be cleared
    // again before the body goes out of scope.
    body.parms = parms_;
    // Having no stream counts as a failed send, and the order then ends with status 0.
    const int sent = stream() ? wq::encode_body(*stream(), body) : 0;
    // The record stays this order's for a resend.
    body.parms = nullptr;
    if (!sent) {
        dprintfx(D_FULLDEBUG, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
        setStatus(0);
    }
}
