// The preempt command from users (PreemptJob 95 with a preempt record): an
// administrator preempts steps by a method (suspend, vacate, remove) or
// resumes steps preempted by suspension. The step model carries each one
// out and queues its order to the step's schedule daemon.
#include "core/Preempt.h"

#include "config/SchedulerKind.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "scheduler/JobStartPreempt.h"
#include "state/cmJob.h"
#include "state/cmStep.h"
#include "thread/LockTrace.h"

namespace {

// Clears the target first, so what an earlier use left there is gone, then inserts each element as
// a String whatever type the record's list holds.
template <class T>
void copy_list(Vector<String>& to, const Vector<T>& from) {
    to.clear();
    for (int i = 0; i < from.size(); ++i) to.insert(from[i]);
}

// Without a daemon object the answer is HoldAndDefer, which skips the checks made just for
// Backfill and Api and leaves the preempt collection out.
wq::SchedulerKind scheduler_kind() {
    return cm::thecm ? cm::thecm->configured_scheduler() : wq::SchedulerKind::HoldAndDefer;
}

}  // namespace

// Covers the early returns of do_command too. The tap takes the request flag by exchanging it for
// 0, so after do_command has tapped, this one does nothing unless a new request was made
// meanwhile.
PreemptJobInboundTransaction::~PreemptJobInboundTransaction() {
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// Returns 1 when the command may act on the step and 0 when it is to be left alone. A step outside
// the host list is dropped before step_seen is set, so it doesn't count as seen.
int PreemptJobInboundTransaction::check_step(cmStep* s) {
    if (host_match && !job_from_host_list(s)) return 0;
    step_seen = 1;
    const char* id = s->id().c_str();
    const int st = s->state();
    if (type_ == 1) {
        if (st == Step::PREEMPTED) return 1;
        dprintfx(D_ALWAYS, "Step %s found not preempted by Resume command.\n", id);
        return 0;
    }
    // Preempted steps pass as well, because process_step can turn a system preemption into the
    // user's. Pending steps pass except under the gang scheduler.
    const wq::SchedulerKind kind = scheduler_kind();
    const bool state_ok = st == Step::RUNNING || st == Step::STARTING || st == Step::PREEMPTED ||
                          st == Step::RESUME_PENDING || (st == Step::PENDING && kind != wq::SchedulerKind::Gang);
    if (!state_ok) {
        dprintfx(D_ALWAYS,
                 "Step %s found not running, pending, resume pending, system preempted, or starting by Preempt "
                 "command, so cannot preempt this step.\n",
                 id);
        return 0;
    }
    if (s->execFactor == 99) {
        dprintfx(D_ALWAYS, "Step %s has execution factor 99, meaning unpreemptable, so cannot preempt this step.\n",
                 id);
        return 0;
    }
    // The step's own preemptable mark counts under Backfill and Api alone; the other schedulers
    // accept the step here.
    if (kind != wq::SchedulerKind::Backfill && kind != wq::SchedulerKind::Api) return 1;
    if (!s->preemptable) {
        dprintfx(D_ALWAYS, "Step %s has been marked non preemptable, the step will not be preempted.\n", id);
        return 0;
    }
    // Suspendable matters in one case, a suspend under Backfill: there a step with suspendable 0
    // is refused for suspend yet still accepted for vacate or remove.
    if (kind == wq::SchedulerKind::Api || method_ != PREEMPT_SUSPEND || s->suspendable) return 1;
    dprintfx(D_ALWAYS, "Step %s is not suspendable (running on non-ovx machine?), the step will not be preempted.\n",
             id);
    return 0;
}

// Carries the command out on one step and adds to done_ what do_command's reply is based on. Type
// 1 resumes, type 0 preempts for the user, type 2 preempts without a hold; a higher type changes
// nothing.
void PreemptJobInboundTransaction::process_step(cmStep* s) {
    const char* fn = "virtual void PreemptJobInboundTransaction::process_step(cmStep*)";
    cm* d = cm::thecm;
    JobStartPreemptCollection* c =
        scheduler_kind() == wq::SchedulerKind::Backfill ? JobStartPreemptCollection::instance() : nullptr;
    // The collection is locked before the step and released after it, the order handle_report in
    // RejectQueue.cpp also keeps. Taking them the other way round could deadlock against such a
    // report.
    if (c) c->writeLock(fn);
    Step::writeLock(s, fn, __LINE__);
    const char* id = s->id().c_str();
    if (type_ == 1) {
        // A step that kept its machines resumes there at once; otherwise
        // it becomes the system's, for the scheduler to resume.
        if (cmStep::suspended_steps_keep_share() ? s->resume_in_place() : s->preempt_unhold()) ++done_;
        dprintfx(D_FULLDEBUG, "Step %s resumed by user %s\n", id, userName().c_str());
    } else if (type_ == 0 && s->state() == Step::PREEMPTED) {
        // Already preempted by the system: it becomes the user's, which
        // only a resume brings back.
        if (d->pass_preempted(s, "")) {
            ++done_;
        } else {
            dprintfx(D_ALWAYS, "step %s not found in system preempted queue\n", id);
        }
    } else if (type_ <= 2) {
        // A local copy, so that an interactive step switched to removal leaves the method for the
        // command's other steps as it was.
        int method = method_;
        Job* job = s->job();
        if (job && job->isInteractive() &&
            (method == PREEMPT_VACATE || method == PREEMPT_SYSTEM_HOLD || method == PREEMPT_USER_HOLD)) {
            method = PREEMPT_REMOVE;
            dprintfx(D_ALWAYS,
                     "Interactive step %s can not be preempted by a vacate method, the step will be removed.\n", id);
        }
        switch (method) {
            case PREEMPT_SUSPEND:
                if (c) c->getPreemptPendingCMStepContainer(s);
                // An empty preemptingStepId marks the user's own preemption, as in the
                // pass_preempted call above; "Waveqor" marks one made without a hold.
                if (type_ == 0) {
                    s->preemptingStepId = "";
                    s->preempt_hold();
                } else {
                    s->preemptingStepId = "Waveqor";
                    s->preempt_nohold();
                }
                break;
            case PREEMPT_VACATE:
                s->terminate(userName(), 1);
                break;
            case PREEMPT_REMOVE:
                s->terminate(userName(), 0);
                break;
            case PREEMPT_SYSTEM_HOLD:
                s->terminate(userName(), 3);
                break;
            case PREEMPT_USER_HOLD:
                s->terminate(userName(), 2);
                break;
            default:
                // Offsets the shared increment after the switch, so an unknown method counts as
                // nothing done: with done_ at 2 it goes to 1 and back to 2.
                --done_;
                break;
        }
        ++done_;
        dprintfx(D_FULLDEBUG, "Step %s preempted by method %s by user %s\n", id, preemptMethodName(method),
                 userName().c_str());
    }
    Step::unlock(s, fn, __LINE__);
    if (c) c->unlock(fn);
}

void PreemptJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got Preempt command\n");
    auto* p = decode_parms<WqPreemptParms>();
    if (!p || !initialize_for_usercommand(p)) {
        dprintfx(D_ALWAYS, "Error found processing Preempt command\n");
        release_parms(p);
        return;
    }
    // The lists, type and method are copied into members because the record is released before the
    // scans use them.
    copy_list(user_list, p->list0);
    copy_list(host_list, p->list1);
    copy_list(step_list, p->list2);
    copy_list(job_list, p->list3);
    type_ = p->word;
    method_ = p->method;
    // A single named step overrides all four lists, so the selection below can reach
    // scan_cmdsteplist alone.
    if (!p->name.empty()) {
        user_list.clear();
        host_list.clear();
        job_list.clear();
        step_list.clear();
        step_list.insert(p->name);
    }
    // Checked before any scan, so a requester who isn't an administrator gets -1 and no step has
    // been touched.
    if (!requester_is_admin()) {
        dprintfx(D_ALWAYS, "Waveqor administrator must issue PREEMPT command\n");
        release_parms(p);
        reply(-1);
        return;
    }
    release_parms(p);

    Vector<cmStep*> set;
    host_match = 0;
    // The first list that is filled decides: users, then hosts, then jobs and steps together.
    // Given users, hosts and steps, the users are scanned, host_match makes check_step filter by
    // host, and the step list is ignored.
    if (user_list.size() != 0) {
        host_match = host_list.size() != 0 ? 1 : 0;
        scan_userlist(&set);
    } else if (host_list.size() != 0) {
        scan_hostlist(&set);
    } else if (job_list.size() != 0 || step_list.size() != 0) {
        if (job_list.size() != 0) scan_cmdjoblist(&set);
        if (step_list.size() != 0) scan_cmdsteplist(&set);
    } else {
        dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
        reply(-2);
        return;
    }
    process_selected(&set, "PreemptCommand::do_command");
    // Answered once the queues are let go: whether anything was done.
    if (done_ == 0) dprintfx(D_ALWAYS, "The preempt command was carried out on no step.\n");
    // One success is enough for 0: if three steps were selected and one was acted on, the reply is
    // 0. With none it is -2, the same value as for a command without any list.
    reply(done_ > 0 ? 0 : -2);
    if (cm::thecm && cm::thecm->negotiation_requested) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        cm::thecm->tapNegotiatorThread();
    }
}
