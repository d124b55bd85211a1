#include "receive/ReceiveSteps.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "proc/Mailer.h"
#include "queues/StepQueues.h"
#include "receive/PurgedSteps.h"
#include "records/Adapter.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Task.h"
#include "state/SharedTaskVars.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "thread/Clock.h"

namespace {

const char* sid(cmStep* s) {
    return s->id().c_str();
}

// States a schedule daemon never reports for a step of a new job: such a
// step is refused, not filed.
bool impossible_new_state(int state) {
    return state == Step::REJECTED || state == Step::VACATED || state == Step::SUBMISSION_ERROR;
}

// Enters the step in its schedule daemon's index and files it by state.
// False when the schedule daemon's index holds it already.
bool add_step_queue(cmQueues& q, cmStep* s) {
    const char* fn = "void cm::add_step_queue(cmStep*)";
    BTreeManager<cmStep, cmStep>& owned = s->schedd_machine->schedd_steppath;
    owned.lock().p();
    const int entered = owned.do_enqueue(s, nullptr);
    owned.lock().v();
    if (!entered) {
        dprintfx(D_ALWAYS, "Step %s already in schedd queue.\n", sid(s));
        return false;
    }
    if (dprintf_flag_is_set(D_QUEUE)) dprintfx(D_QUEUE, "Adding new step %s to system\n", sid(s));
    Step::writeLock(s, fn, __LINE__);
    q.add_to_user(s);
    q.file_step(s);
    Step::unlock(s, fn, __LINE__);
    return true;
}

// Whether the step of that identifier is in the global index (the caller
// holds its lock).
bool known_step(cmQueues& q, const String& id) {
    cmStep* found = q.global_steppath.do_find(&id);
    if (found) found->rel_ref("receive");
    return found != nullptr;
}

// The job's steps in identifier text order: .1, .10, .2.
std::vector<cmStep*> sorted_steps(cmJob* job) {
    std::vector<cmStep*> steps;
    for (int i = 0; i < job->stepCount(); ++i)
        if (auto* s = dynamic_cast<cmStep*>(job->step(i))) steps.push_back(s);
    std::sort(steps.begin(), steps.end(), [](cmStep* a, cmStep* b) { return step_compare(a, b) < 0; });
    return steps;
}

// A copy of a known job: each step the index knows takes what its schedule
// daemon reports in the copy, as far as the known state allows. The copy
// itself stays the caller's.
void reconcile_copy(cmQueues& q, cmJob* job, const std::vector<cmStep*>& steps, ReceivedJob& out) {
    const char* fn = "void cm::process_received_steps(Vector<cmJob*>*)";
    for (cmStep* copy : steps) {
        cmStep* known = find_step(q, copy->id(), fn);
        if (!known) continue;
        ++out.reconciled;
        if (update_step_queue(q, known, *copy)) ++out.adopted;
        known->rel_ref("receive");
    }
    dprintfx(D_ALWAYS, " Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
             job->id().c_str());
}

enum class Reconcile { Nothing, Mismatch, Adopt };

// What a known step in state `known` does with the state `reported` that its
// schedule daemon gives (both as the queues count them).
Reconcile reconcile_action(int known, int reported) {
    switch (known) {
        case Step::PENDING:
            return reported == Step::IDLE ? Reconcile::Nothing : Reconcile::Adopt;
        case Step::STARTING:
            return reported == Step::IDLE ? Reconcile::Mismatch : Reconcile::Adopt;
        case Step::RUNNING:
            return reported == Step::IDLE || reported == Step::STARTING ? Reconcile::Mismatch : Reconcile::Adopt;
        case Step::IDLE:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOT_RUN:
            return Reconcile::Mismatch;
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::NOT_QUEUED:
            return reported == Step::IDLE ? Reconcile::Nothing : Reconcile::Mismatch;
        default:
            return Reconcile::Nothing;
    }
}

// The states a dispatched step can be filed in straight from a report: the
// running, completed and preempted families. Anything else a copy names
// (Rejected, Vacated, Hold, an unknown number) has its own report or none,
// and is a mismatch here.
bool fileable_from_dispatch(int st) {
    switch (st) {
        case Step::STARTING:
        case Step::RUNNING:
        case Step::VACATE_PENDING:
        case Step::RESUME_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOT_RUN:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
            return true;
        default:
            return false;
    }
}

// A known step whose schedule daemon was declared down and has come back
// with this copy: a step held back for that is admitted again.
bool schedd_back(cmQueues& q, cmStep* s) {
    if (!s->hasFlag(SCHEDD_DOWN)) return false;
    if (s->state() == Step::IDLE) WQEXCEPT("Step %s schedd is down but step is IDLE.", sid(s));
    if (s->state() != Step::NOT_QUEUED) {
        s->clearFlag(SCHEDD_DOWN);
        return false;
    }
    q.refile_step(s, [&] {
        q.leave_user_not_queued(s);
        s->clearFlag(MAX_QUEUED_STEP);
        dprintfx(D_FULLDEBUG, "Moving step %s to queued queue.\n", sid(s));
        s->clearFlag(SCHEDD_DOWN);
        q.add_to_user(s);
    });
    return true;
}

// A new job from a schedule daemon of an old protocol under the backfill
// scheduler: its steps cannot be preempted, since their schedule daemon
// cannot be told of it. The administrators hear of it once per machine.
void mark_backlevel(cmQueues& q, cmJob* job, const std::vector<cmStep*>& steps, ReceivedJob& out) {
    auto* schedd = dynamic_cast<cmMachine*>(Machine::find_machine(job->scheddHost().c_str()));
    if (!schedd || q.configured_scheduler() != wq::SchedulerKind::Backfill) return;
    const int version = schedd->getLastKnownVersion();
    if (version > kLastBacklevelProtocol) return;
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (c && c->preempt_support_type() == 1) return;
    String text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 30, 30,
                 "%1$s: 7858-880 Jobs have been received from machine %2$s which is using a backlevel protocol (%3$d). "
                 "All job steps received from the machine will be marked non-preemptable.\n",
                 dprintf_command(), schedd->name().c_str(), version);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    for (cmStep* s : steps) {
        s->preemptable = 0;
        ++out.backlevel;
    }
    const char* fn = "cm::receive_steps";
    schedd->lock(fn);
    const bool mailed = (schedd->more_flags & cmMachine::MACH2_BACKLEVEL_MAILED) != 0;
    schedd->more_flags |= cmMachine::MACH2_BACKLEVEL_MAILED;
    schedd->unlock(fn);
    if (!mailed) out.admin_mail = text;
}

}  // namespace

int mail_administrators(const String& subject, const String& text) {
    String to;
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (c) {
        const Vector<String> admins = c->admins();
        for (int i = 0; i < admins.size(); ++i) {
            to += admins[i];
            to += " ";
        }
    }
    if (to.empty()) {
        dprintfx(D_ALWAYS, "No administrator is configured to mail \"%s\" to.\n", subject.c_str());
        return -1;
    }
    LocalMailer mail;
    mail.initialize(to, String(), subject);
    mail.append_line("%s", text.c_str());
    return mail.send();
}

bool update_step_queue(cmQueues& q, cmStep* known, const Step& reported) {
    const char* fn = "void cm::update_step_queue(cmStep*, Step*)";
    // The copy names its schedule daemon; only that daemon's own steps take
    // anything from it.
    WqMachine* owner = Machine::find_machine(reported.job() ? reported.job()->scheddHost().c_str() : "");
    if (owner != known->schedd_machine) {
        dprintfx(D_ALWAYS, "Step %s of schedd %s is not updated from a copy naming schedd %s.\n", sid(known),
                 known->schedd_machine ? known->schedd_machine->name().c_str() : "(none)",
                 reported.job() ? reported.job()->scheddHost().c_str() : "(none)");
        return false;
    }
    Step::writeLock(known, fn, __LINE__);
    bool changed = schedd_back(q, known);
    known->cm_flags &= ~CM_VERIFY_PENDING;
    // What the schedule daemon keeps of the step for its owner (why a
    // machine refused it) is what the listings show.
    if (!reported.message.empty() && std::strcmp(reported.message.c_str(), known->message.c_str()) != 0) {
        known->message = String(reported.message.c_str());
        dprintfx(D_FULLDEBUG, "Step %s message from its schedd: %s\n", sid(known), known->message.c_str());
    }
    const int k = known->state();
    const int r = cmStep::received_state(reported.state());
    // A running step stopped where it runs, or running there again, as its
    // schedule daemon saw its machines last.
    const bool stopped = r == Step::RUNNING && reported.hasFlag(MACHINE_SUSPENDED);
    if (k == Step::RUNNING && stopped != known->hasFlag(MACHINE_SUSPENDED)) {
        if (stopped)
            known->setFlag(MACHINE_SUSPENDED);
        else
            known->clearFlag(MACHINE_SUSPENDED);
        dprintfx(D_ALWAYS, "Step %s is %s.\n", sid(known),
                 stopped ? "suspended on its machine" : "running again on its machines");
    }
    if (k != Step::REMOVE_PENDING && k != r) {
        Reconcile what = reconcile_action(k, r);
        if (what == Reconcile::Adopt && !fileable_from_dispatch(r)) what = Reconcile::Mismatch;
        if (what == Reconcile::Mismatch) {
            dprintfx(D_ALWAYS, "Central Manager status (%d) for step %s differs from Schedd status (%d)\n", k,
                     sid(known), r);
        } else if (what == Reconcile::Adopt) {
            if (r == Step::COMPLETED) known->completionCode = reported.completionCode;
            // The state comes with the start it belongs to: the reports of
            // that start carry its dispatch time.
            if (reported.dispatchTime != 0) known->dispatch_time = reported.dispatchTime;
            dprintfx(D_FULLDEBUG, "Changing status of step %s from %d to %d.\n", sid(known), k, r);
            q.move_step(known, r);
            changed = true;
        }
    }
    Step::unlock(known, fn, __LINE__);
    return changed;
}

namespace {

// One failed check: its reason line and its catalogue text (set 30).
void refuse(Refusal& r, const char* reason, int number, const char* text) {
    r.reasons += reason;
    String work;
    dprintfToBuf(work, D_NOHEADER | D_NLS, 30, number, text, dprintf_command());
    r.message += work;
}

constexpr const char* kMultipleTasks = "The default scheduler does not support multiple tasks per node.\n";
constexpr const char* kMultipleTasksText =
    "%1$s: 7858-852 The default scheduler does not support multiple tasks per node.\n";

// A task of the first node, other than its master task, that runs more
// than one task per instance.
bool first_node_has_multiple_tasks(cmStep* s) {
    if (s->nodeCount() < 1 || !s->nodes()[0]) return false;
    ContextVector<Task>& tasks = s->nodes()[0]->tasks();
    for (int i = 0; i < tasks.size(); ++i)
        if (tasks[i] && tasks[i]->parallelType() != Task::MASTER && tasks[i]->numTasks() > 1) return true;
    return false;
}

}  // namespace

Refusal scheduler_refusals(cmStep* s, wq::SchedulerKind kind) {
    using K = wq::SchedulerKind;
    Refusal r;
    if (kind == K::Api) return r;
    const String& cls = s->stepVars().jobClass;
    // No_Class, the class of a job that names none, needs no stanza.
    if (cls != "No_Class" && !WqConfigRecords::find_stanza(cls.c_str(), StanzaType::Class)) {
        const String reason = String("Class ") + cls + " is not defined in the administration file.\n";
        r.reasons += reason;
        r.message += reason;
    }
    if (!s->run_mach() && s->get_maximum_nodes() > 0)
        refuse(r, "Cannot allocate storage for array of machines.\n", 1,
               "%1$s: 7858-850 Cannot allocate storage for array of machines.\n");
    if (kind == K::Gang || kind == K::Backfill) {
        if (static_cast<int>(s->stepVars().wallClockLimit.hard()) == -1)
            refuse(r, "Wall_clock_limit not specified, but is required when using Backfill scheduler.\n", 2,
                   "%1$s: 7858-851 Wall_clock_limit not specified, but is required when using this scheduler.\n");
        return r;
    }
    const StepVars& v = s->stepVars();
    ContextVector<AdapterReq>& adapters = s->adapterReqs();
    if (s->nodeCount() > 1) refuse(r, kMultipleTasks, 3, kMultipleTasksText);
    if (first_node_has_multiple_tasks(s)) refuse(r, kMultipleTasks, 3, kMultipleTasksText);
    if (adapters.size() > 1)
        refuse(r, "The default scheduler does not support multiple adapter requirements.\n", 4,
               "%1$s: 7858-853 The default scheduler does not support multiple adapter requirements.\n");
    if (!s->taskGeometry.empty())
        refuse(r, "The default scheduler does not support task geometry function.\n", 21,
               "%1$s: 7858-871 The default scheduler does not support task geometry function.\n");
    if (s->job() && s->job()->isInteractive())
        refuse(r, "The default scheduler does not support interactive jobsteps.\n", 5,
               "%1$s: 7858-854 The default scheduler does not support interactive jobsteps.\n");
    if (v.blocking != 0)
        refuse(r, "The default scheduler does not support the blocking function.\n", 22,
               "%1$s: 7858-872 The default scheduler does not support the blocking function.\n");
    if (adapters.size() == 1 && adapters[0] && adapters[0]->isUS() && adapters[0]->instances() > 1)
        refuse(r, "The default scheduler does not support adapter requests for more than one instance.\n", 28,
               "%1$s: 7858-878 The default scheduler does not support adapter requests for more than one "
               "instance.\n");
    if (v.stepFlags & StepVars::RESTART_ON_SAME_NODES)
        refuse(r, "The default scheduler does not support the restart on same node option.\n", 26,
               "%1$s: 7858-876 The default scheduler does not support the restart on same node option.\n");
    return r;
}

String never_runs(cmQueues& q, cmStep* s) {
    return scheduler_refusals(s, q.configured_scheduler()).reasons;
}

ReceivedJob file_received_job(cmQueues& q, cmJob* job) {
    ReceivedJob out;
    const String id = job->id();
    dprintfx(D_FULLDEBUG, "Received Job %s from schedd, step count is %d \n", id.c_str(), job->stepCount());

    q.jobpath_lock().p();
    cmJob* known = q.do_find_job(id);
    q.jobpath_lock().v();
    const std::vector<cmStep*> steps = sorted_steps(job);
    if (known) {
        known->rel_ref("receive");
        dprintfx(D_ALWAYS, "Job %s already in jobpath Btree, duplicate job ignored\n", id.c_str());
        out.duplicate = true;
        if (job->remote) {
            // A job of another cluster sent twice: its schedule daemon
            // drops the second copy.
            dprintfx(D_ALWAYS, "Duplicate job %s is a remote job and will be discarded\n", id.c_str());
            auto* schedd = dynamic_cast<cmMachine*>(Machine::find_machine(job->scheddHost().c_str()));
            if (!schedd)
                dprintfx(D_ALWAYS, "(VEVEZO) %s: Could not obtain machine object for host %s.\n",
                         "void cm::process_received_steps(Vector<cmJob*>*)", job->scheddHost().c_str());
            else
                q.send_remove_duplicate(schedd, id);
        }
        reconcile_copy(q, job, steps, out);
        return out;
    }
    dprintfx(D_ALWAYS, "Job %s is to be put in jobpath Btree\n", id.c_str());
    // The jobs of one user carry equal credentials, each decoded anew:
    // the queue keeps one.
    job->shareCredentials();
    // So do their tasks' variables.
    SharedTaskVars::instance().share(*job);
    mark_backlevel(q, job, steps, out);

    std::vector<cmStep*> filed;
    for (cmStep* s : steps) {
        if (s->flags() != 0) dprintfx(D_FULLDEBUG, "Step %s has _flags of %x \n", sid(s), s->flags());
        if (impossible_new_state(s->state())) {
            dprintfx(D_ALWAYS, "Step %s of new job %s is in state %d, which a new step cannot have; it is refused.\n",
                     sid(s), id.c_str(), s->state());
            ++out.refused;
            continue;
        }
        const String sidText = s->id();
        if (wq::PurgedSteps::instance().holds(sidText.c_str())) {
            // Removed for its fenced schedule daemon while that daemon was
            // away: it does not come back.
            dprintfx(D_ALWAYS, "Step %s of new job %s was purged; it is refused.\n", sid(s), id.c_str());
            ++out.refused;
            continue;
        }
        q.global_steppath.lock().p();
        if (known_step(q, sidText)) {
            q.global_steppath.lock().v();
            dprintfx(D_ALWAYS, "Step %s already in step queue, but its job object is not found; it is refused.\n",
                     sid(s));
            ++out.refused;
            continue;
        }
        if (!s->initialize()) {
            q.global_steppath.lock().v();
            ++out.refused;
            continue;
        }
        // The reservation the step asks for; whether the owner may use it is
        // judged where the step is filed with its reservation.
        s->set_requested_reservation_id(String(s->requestedReservationId.c_str()));
        s->requestedReservationId.clear();
        // A step already started (a central manager restarted meanwhile)
        // keeps the dispatch time its reports carry.
        if (s->dispatchTime != 0) s->dispatch_time = s->dispatchTime;
        q.global_steppath.do_enqueue(s, &sidText);
        q.global_steppath.lock().v();
        ++out.entered;
        if (!add_step_queue(q, s)) {
            ++out.refused;
            continue;
        }
        ++out.filed;
        filed.push_back(s);
        q.recordJobKey(s);
    }

    // The steps that can never run go back to their schedule daemon; the
    // external scheduler judges its steps itself.
    const wq::SchedulerKind kind = q.configured_scheduler();
    if (kind == wq::SchedulerKind::Api) return out;
    const char* fn = "void cm::check_new_steps(UiList<string>*)";
    for (cmStep* s : filed) {
        const int st = s->state();
        if (st != Step::IDLE && st != Step::HOLD) continue;
        dprintfx(D_FULLDEBUG, "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n", sid(s));
        const Refusal refusal = scheduler_refusals(s, kind);
        if (refusal.empty()) {
            if (s->hasFlag(IMMEDIATE) && q.add_immediate(s)) {
                ++out.immediate;
                dprintfx(D_FULLDEBUG, "Added Step %s to immediate_steps_list\n", sid(s));
            }
            continue;
        }
        dprintfx(D_ALWAYS, "Step %s cannot be scheduled because of the following reasons: %s\n", sid(s),
                 refusal.reasons.c_str());
        Step::writeLock(s, fn, __LINE__);
        s->message = refusal.message;
        q.move_step(s, Step::NOT_RUN);
        Step::unlock(s, fn, __LINE__);
        // The order is queued on the schedule daemon's machine queue, whose
        // lookup ranks before any step lock.
        q.send_not_run(s, refusal.message);
        ++out.not_run;
    }
    return out;
}

cmStep* find_step(cmQueues& q, const String& id, const char* function) {
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", function);
    q.global_steppath.lock().p();
    cmStep* s = q.global_steppath.do_find(&id);
    q.global_steppath.lock().v();
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", function);
    return s;
}

bool report_starting(cmQueues& q, cmStep* s) {
    const char* fn = "JobStartingCommand::do_command";
    Step::writeLock(s, fn, __LINE__);
    const bool changed = s->state() == Step::RESUME_PENDING;
    if (changed) {
        q.move_step(s, Step::STARTING);
    } else {
        dprintfx(D_ALWAYS, "Step %s not found in resume pending state by JobStarting command.\n", sid(s));
    }
    Step::unlock(s, fn, __LINE__);
    return changed;
}

bool report_started(cmQueues& q, cmStep* s) {
    const char* fn = "JobStartedCommand::do_command";
    Step::writeLock(s, fn, __LINE__);
    const bool changed = s->state() == Step::PENDING || s->state() == Step::STARTING;
    if (changed) {
        q.move_step(s, Step::RUNNING);
        // When this start began to run, for the listings (the schedule
        // daemon's copy takes it from the machines' statuses).
        if (s->startTime == 0) s->startTime = static_cast<int>(Clock::now());
    } else {
        dprintfx(D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n", sid(s));
    }
    Step::unlock(s, fn, __LINE__);
    // A running step is no longer idle: a user or group held back at its
    // idle limit may have room now.
    if (changed && s->user_rec && (s->user_rec->flags & UserRec::AT_QUEUE_LIMIT) && !s->user_rec->at_queue_limit())
        s->user_rec->check_maxqueued_user();
    if (changed && s->group_rec && (s->group_rec->flags & GroupRec::AT_QUEUE_LIMIT) && !s->group_rec->at_queue_limit())
        s->group_rec->check_maxqueued_group();
    return changed;
}

void leave_execution(cmQueues& q, cmStep* s, int state, StepEndHandlers* ends, const std::function<void()>& out) {
    q.move_step(
        s, state,
        [&] {
            if (out) out();
        },
        [&] {
            if (s->hasFlag(IMMEDIATE)) q.remove_immediate(s);
            if (ends) ends->before_requeue(s);
        });
    if (ends) ends->after_requeue(s);
    s->dispatched(0);
}

bool report_completed(cmQueues& q, cmStep* s, int completion, StepEndHandlers* ends) {
    const char* fn = "JobCompletedCommand::do_command";
    Step::writeLock(s, fn, __LINE__);
    bool changed = false;
    switch (s->state()) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            changed = true;
            break;
        default:
            break;
    }
    if (changed) {
        s->completionCode = completion;
        dprintfx(D_QUEUE, "Completing step %s\n", sid(s));
        leave_execution(q, s, Step::COMPLETED, ends);
    } else {
        dprintfx(D_ALWAYS,
                 "Step %s found neither pending, starting, running, preempted, preempt pending, resume pending, nor "
                 "remove pending by JobCompleted command.\n",
                 sid(s));
    }
    Step::unlock(s, fn, __LINE__);
    return changed;
}
