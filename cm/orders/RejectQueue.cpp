#include "orders/RejectQueue.h"

#include <ctime>

#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "net/PeerIdentity.h"
#include "net/TransactionCodes.h"
#include "receive/PurgedSteps.h"
#include "receive/ReceiveSteps.h"
#include "records/Machine.h"
#include "scheduler/JobStartPreempt.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "trans/SenderRole.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

// The states a step leaves execution from when it is rejected or vacated.
bool in_execution(int st) {
    return Step::isInExecution(st);
}

const char* sender_name(Machine* m) {
    return m ? m->name().c_str() : "(unknown)";
}

// A JobRemoved from a machine other than the step's schedule daemon's:
// accepted only when that schedule daemon is fenced and the connection's
// user is an administrator.
bool removal_by_stand_in(WqStream& s, Machine* sender, cmStep* step) {
    cmMachine* owner = step->schedd_machine;
    if (!owner || !sender || wq_validation_failed(sender) || wq::same_machine(sender, owner)) return false;
    if (!owner->fenced) return false;
    const PeerIdentity* id = s.peer_identity();
    if (!id || !id->authenticated) return false;
    bool admin = id->uid == 0;
    if (!admin) {
        RecordRef<WqCluster> c = WqConfigRecords::cluster();
        if (c) {
            const Vector<String> admins = c->admins();
            for (int i = 0; i < admins.size() && !admin; ++i) {
                const long uid = wq::lookup_uid(admins[i].c_str());
                admin = uid >= 0 && static_cast<uid_t>(uid) == id->uid;
            }
        }
    }
    if (!admin) return false;
    dprintfx(D_ALWAYS, "JobRemoved for step %s of the fenced schedd %s comes from %s (uid %ld); it is accepted.\n",
             step->id().c_str(), owner->name().c_str(), sender->name().c_str(), static_cast<long>(id->uid));
    return true;
}

struct Texts {
    const char* label;    // "JobRejected"
    const char* handler;  // the lock-tracing name
};

Texts texts(int code) {
    switch (code) {
        case wq::TC_JobRejected:
            return {"JobRejected", "JobRejectedCommand::do_command"};
        case wq::TC_JobRemoved:
            return {"JobRemoved", "JobRemovedCommand::do_command"};
        default:
            return {"JobVacated", "JobVacatedCommand::do_command"};
    }
}

// The frame the three reports share: the body, the step and its sender,
// then `act` under "Update Queues" and the step's write lock, and the
// answer once every check is done (kReportTaken, or kReportRefused when
// the sender may not report on the step; the schedule daemon only waits
// for it, the purge program learns from it whether the step left the
// queues).
// `compare_dispatch`: a dispatch time that is not the step's leaves it be.
template <class Act>
int handle_report(InboundScheddTransAction& t, WqStream* s, int code, bool compare_dispatch, Act act) {
    const Texts x = texts(code);
    cm* d = cm::thecm;
    dprintfx(D_XDR, "Got %s command\n", x.label);
    wq::StepReportBody body(code);
    const char* failed = nullptr;
    if (!d || !s || !wq::decode_body(*s, body, &failed)) {
        if (failed && std::string(failed) == "dispatch_time")
            dprintfx(D_ALWAYS, "Cannot receive dispatch_time for step %s %s command\n", body.step.c_str(), x.label);
        else if (failed && std::string(failed) == "machine")
            dprintfx(D_ALWAYS, "Cannot receive rejecting machine name for JobRejected command for step %s\n",
                     body.step.c_str());
        else
            dprintfx(D_ALWAYS, "Cannot receive stepid for %s command\n", x.label);
        return 0;
    }
    // Written when the checks are done; no lock is held then.
    auto answer = [s](int value) {
        wq::AckBody ack(value);
        wq::encode_body(*s, ack);
    };
    if (code == wq::TC_JobRejected) {
        dprintfx(D_FULLDEBUG, "Got JobRejected command for %s on machine %s\n", body.step.c_str(),
                 body.machine.c_str());
        if (body.machine.empty())
            dprintfx(D_ALWAYS,
                     "Rejecting machine name associated with JobRejectedCommand is NULL, will attempt to continue\n");
    } else {
        dprintfx(D_FULLDEBUG, "Got %s command for %s\n", x.label, body.step.c_str());
    }
    cmStep* step = find_step(*d, body.step, x.handler);
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s not found by %s command.\n", body.step.c_str(), x.label);
        answer(wq::kReportTaken);
        return 1;
    }
    // Only the schedule daemon that owns the step's job reports about it;
    // the removal of a step whose schedule daemon is fenced may also come
    // from the purge program that stands in for it, run by an
    // administrator (the row already admitted only root or the
    // administrator's account).
    const bool stand_in = code == wq::TC_JobRemoved && removal_by_stand_in(*s, t.machine(), step);
    // The fenced daemon still holds the step: remembered, so that it is
    // not filed again when that daemon is heard from once more.
    if (stand_in) wq::PurgedSteps::instance().add(step->schedd_machine->name().c_str(), body.step.c_str());
    if (!stand_in && !wq::confirm_sender(*s, t.machine(), code, step->schedd_machine)) {
        dprintfx(D_ALWAYS, "%s for step %s from %s is dropped.\n", x.label, body.step.c_str(),
                 sender_name(t.machine()));
        step->rel_ref("report");
        answer(wq::kReportRefused);
        return 0;
    }
    TracedLock::write(d->update_queues, x.handler, "Update Queues");
    // Under the backfill scheduler a step that ends may be a victim that
    // steps wait for, or a step waiting itself.
    JobStartPreemptCollection* col = d->backfill_scheduling() ? JobStartPreemptCollection::instance() : nullptr;
    if (col) col->writeLock(x.handler);
    Step::writeLock(step, x.handler, __LINE__);

    if (compare_dispatch && body.dispatch_time != step->dispatch_time) {
        dprintfx(D_ALWAYS, "Step %s dispatch time, %d, differs from dispatch time in command, %d.\n", body.step.c_str(),
                 step->dispatch_time, body.dispatch_time);
    } else {
        std::optional<CollectionEndHandlers> ends;
        if (col) ends.emplace(*col);
        act(*d, step, body, ends ? &*ends : nullptr);
    }
    Step::unlock(step, x.handler, __LINE__);
    if (col) col->unlock(x.handler);
    TracedLock::release(d->update_queues, x.handler, "Update Queues");
    step->rel_ref("report");
    answer(wq::kReportTaken);
    return 1;
}

}  // namespace

namespace wq {

cmMachine* rejecting_machine(cmStep* s, const String& name) {
    const bool one_node = s->nodeCount() == 1;
    cmMachine* first = s->run_mach_count > 0 && s->run_mach() ? s->run_mach()[0] : nullptr;
    if (!name.empty()) {
        for (int i = 0; i < s->run_mach_count && i < s->run_mach_capacity(); ++i) {
            cmMachine* m = s->run_mach()[i];
            if (m && stricmp(m->name().c_str(), name.c_str()) == 0) return m;
        }
        // A name the step was not given is the sender's word only: the
        // rejection is not recorded against a machine the step never had.
        dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s in list of assigned machines for step %s\n",
                 name.c_str(), s->id().c_str());
    }
    if ((one_node && first) || s->run_mach_count == 1) return first;
    return nullptr;
}

bool cm_step_rejected(cm& d, cmStep* s, const String& machine, StepEndHandlers* ends) {
    if (!in_execution(s->state())) {
        dprintfx(D_ALWAYS, "Step %s found to be not pending or running by JobRejected command.\n", s->id().c_str());
        return false;
    }
    leave_execution(d, s, Step::IDLE, ends, [&] {
        // An external scheduler chooses the machines itself: nothing is kept.
        if (d.scheduler_kind() != Scheduler::API) {
            if (cmMachine* m = rejecting_machine(s, machine)) {
                dprintfx(D_PROC, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n",
                         s->id().c_str(), m->name().c_str());
                // A pair already waiting is logged and left as it is.
                if (!d.enqueue_rejected(s, m))
                    dprintfx(D_ALWAYS, "Job %s for machine %s already in reject queue.\n", s->id().c_str(),
                             m->name().c_str());
            }
        }
    });
    d.negotiation_requested = 1;
    return true;
}

bool cm_step_removed(cm& d, cmStep* s, StepEndHandlers* ends) {
    switch (s->state()) {
        case Step::COMPLETED:
        case Step::CANCELED:
        case Step::NOT_RUN:
            dprintfx(D_ALWAYS, "Step %s found already completed by JobRemoved command.\n", s->id().c_str());
            return false;
        case Step::REMOVED:
            // Filed as completed already: the state alone changes.
            d.restate_step(s, Step::CANCELED);
            return false;
        case Step::TERMINATED:
            // Out of every queue already (a report that raced its end, or
            // the schedule daemon saying again what it said): nothing to do.
            dprintfx(D_ALWAYS, "Step %s has already ended; the JobRemoved command for it is dropped.\n",
                     s->id().c_str());
            return false;
        default:
            break;
    }
    const bool remove_pending = s->state() == Step::REMOVE_PENDING;
    leave_execution(d, s, Step::REMOVED, ends, [s] {
        if (s->completionDate == 0) s->completionDate = static_cast<int>(Clock::now());
    });
    d.negotiation_requested = 1;
    if (remove_pending) d.restate_step(s, Step::CANCELED);
    return true;
}

bool cm_step_vacated(cm& d, cmStep* s, StepEndHandlers* ends) {
    if (!in_execution(s->state())) {
        dprintfx(D_ALWAYS,
                 "Step %s found neither pending, starting, running, preempt pending, preempted, nor resume pending by "
                 "JobVacated command.\n",
                 s->id().c_str());
        return false;
    }
    // Filed as Idle, the step leaves what this start left on it behind.
    leave_execution(d, s, Step::IDLE, ends, [s] { s->vacated = 1; });
    d.negotiation_requested = 1;
    return true;
}

}  // namespace wq

void JobRejectedCommand::do_command() {
    status_ = handle_report(*this, stream(), wq::TC_JobRejected, true,
                            [](cm& d, cmStep* s, wq::StepReportBody& b, StepEndHandlers* ends) {
                                wq::cm_step_rejected(d, s, b.machine, ends);
                            });
}

void JobRemovedCommand::do_command() {
    // The dispatch time of a removal is read and not compared.
    status_ = handle_report(
        *this, stream(), wq::TC_JobRemoved, false,
        [](cm& d, cmStep* s, wq::StepReportBody&, StepEndHandlers* ends) { wq::cm_step_removed(d, s, ends); });
}

void JobVacatedCommand::do_command() {
    status_ = handle_report(
        *this, stream(), wq::TC_JobVacated, true,
        [](cm& d, cmStep* s, wq::StepReportBody&, StepEndHandlers* ends) { wq::cm_step_vacated(d, s, ends); });
}
