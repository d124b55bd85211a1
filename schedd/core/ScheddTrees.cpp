// The job and step trees: the locked operations through which the daemon
// files, finds and removes its run-time records, and their bodies.
//
// Changes (getStep, getJob, deleteJob) and findJob hold
// globalScheddTreeLock exclusively, findStep and the dumps share it. Every
// operation walks with a path stack of its own, so shared holders do not
// disturb each other. References: the job tree holds one on every
// ScheddJob, the step tree one on every ScheddStep, each ScheddStep one on
// its ScheddJob; findStep and findJob give the caller one more.
#include <cstdint>

#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddRecords.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "records/Job.h"
#include "records/Reservation.h"
#include "records/Step.h"

namespace {

// The job's references are logged only for a job that names its host.
void log_job_ref(ScheddJob* sj, const char* who, int count) {
    if (sj->job() && !sj->job()->scheddHost().empty()) log_job_ref_incremented(who, sj->id(), count);
}

}  // namespace

// ---- the trees' bodies, made and freed outside the header -------------------------

KxDaemon::ScheddTrees* KxDaemon::makeTrees() {
    return new ScheddTrees;
}

void KxDaemon::dropTrees(ScheddTrees* t) {
    if (!t) return;
    // The records still filed when the daemon object goes: steps first
    // (each holds a reference on its job), then jobs, then reservations.
    BT_Path::Stack path(0, 5);
    for (void* e = t->ScheddStepTreePath.locate_first(path); e; e = t->ScheddStepTreePath.locate_next(path))
        static_cast<ScheddStep*>(e)->rel_stepRef("KxDaemon::dropTrees");
    BT_Path::reset(path);
    for (void* e = t->ScheddJobTreePath.locate_first(path); e; e = t->ScheddJobTreePath.locate_next(path))
        static_cast<ScheddJob*>(e)->rel_ref("KxDaemon::dropTrees");
    BT_Path::reset(path);
    for (void* e = t->globalScheddReservationTreePath.locate_first(path); e;
         e = t->globalScheddReservationTreePath.locate_next(path))
        static_cast<Reservation*>(e)->rel_ref("KxDaemon::dropTrees");
    delete t;
}

// ---- compare functions ----------------------------------------------------------

int KxDaemon::ss_compare(void* element, void* key) {
    auto* ss = static_cast<ScheddStep*>(element);
    return strcmpx(ss->getStepId().c_str(), static_cast<const String*>(key)->c_str());
}

int KxDaemon::sj_compare(void* element, void* key) {
    auto* sj = static_cast<ScheddJob*>(element);
    return strcmpx(sj->id().c_str(), static_cast<const String*>(key)->c_str());
}

// ---- locked operations ------------------------------------------------------------

ScheddStep* KxDaemon::findStep(const String& id, const char* caller) {
    schedd_tree_lock_shared(globalScheddTreeLock, caller);
    ScheddStep* ss = doFindStep(id, caller);
    schedd_tree_unlock(globalScheddTreeLock, caller);
    return ss;
}

ScheddStep* KxDaemon::findStep(Step* s, const char* caller) {
    schedd_tree_lock_shared(globalScheddTreeLock, caller);
    ScheddStep* ss = doFindStep(s, caller);
    schedd_tree_unlock(globalScheddTreeLock, caller);
    return ss;
}

ScheddStep* KxDaemon::getStep(Step* s, const char* caller) {
    schedd_tree_lock(globalScheddTreeLock, caller);
    ScheddStep* ss = doGetStep(s, caller);
    schedd_tree_unlock(globalScheddTreeLock, caller);
    return ss;
}

ScheddJob* KxDaemon::findJob(String& id) {
    static const char* const who = "KxDaemon::findJob";
    schedd_tree_lock(globalScheddTreeLock, who);
    ScheddJob* sj = doFindJob(id);
    schedd_tree_unlock(globalScheddTreeLock, who);
    return sj;
}

ScheddJob* KxDaemon::getJob(KxJob* job) {
    static const char* const who = "KxDaemon::getJob";
    schedd_tree_lock(globalScheddTreeLock, who);
    ScheddJob* sj = doGetJob(job);
    schedd_tree_unlock(globalScheddTreeLock, who);
    return sj;
}

void KxDaemon::deleteJob(Job* job) {
    static const char* const who = "KxDaemon::deleteJob";
    if (!job) return;
    String id = job->id();
    if (ScheddJob* sj = findJob(id)) {
        // The heartbeat must not tick on a job that is leaving; the timer
        // itself stays until the record goes.
        if (HeartbeatTimer* hb = sj->heartbeat()) {
            hb->update_interval(0);
            hb->wait_till_inactive();
        }
        rel_job_ref_logged(sj, "void KxDaemon::deleteJob(Job*)");
    }
    schedd_tree_lock(globalScheddTreeLock, who);
    doDeleteJob(job);
    schedd_tree_unlock(globalScheddTreeLock, who);
}

Job* KxDaemon::fetchJob(String& id) {
    ScheddJob* sj = findJob(id);
    if (!sj) {
        displayScheddJobTree("fetchJob");
        return nullptr;
    }
    Job* job = sj->job();
    if (rel_job_ref_logged(sj, "Job* KxDaemon::fetchJob(string&)") == 0) return nullptr;
    return job;
}

void KxDaemon::displayScheddJobTree(const char* caller) {
    schedd_tree_lock_shared(globalScheddTreeLock, caller);
    BTreePath& tree = trees().ScheddJobTreePath;
    BT_Path::Stack path(0, 5);
    bool first = true;
    for (void* e = tree.locate_first(path); e; e = tree.locate_next(path)) {
        if (first) dprintfx(D_JOB, "%s: Display ScheddJobTree: \n", caller);
        first = false;
        dprintfx(D_JOB, "Job id: %s \n", static_cast<ScheddJob*>(e)->id().c_str());
    }
    schedd_tree_unlock(globalScheddTreeLock, caller);
}

void KxDaemon::displayScheddStepTree(const char* caller) {
    schedd_tree_lock_shared(globalScheddTreeLock, caller);
    BTreePath& tree = trees().ScheddStepTreePath;
    BT_Path::Stack path(0, 5);
    bool first = true;
    for (void* e = tree.locate_first(path); e; e = tree.locate_next(path)) {
        if (first) dprintfx(D_JOB, "%s: Display ScheddStepTree: \n", caller);
        first = false;
        Step* s = static_cast<ScheddStep*>(e)->getStep();
        dprintfx(D_JOB, "Step id: %s, State: %s \n", s->id().c_str(), s->stateName());
    }
    schedd_tree_unlock(globalScheddTreeLock, caller);
}

void KxDaemon::setStepMessages(ScheddStep* ss, int machine) {
    Status* st = ss ? ss->machineStatusAt(machine) : nullptr;
    if (!st || st->messages().size() == 0) {
        dprintfx(D_SCHEDD, "setStepMessages: No messages found within the status object.\n");
        return;
    }
    Step* step = ss->getStep();
    for (int i = 0; step && i < st->messages().size(); ++i) step->appendMessage(st->messages()[i]);
}

// ---- bodies (the caller holds globalScheddTreeLock) --------------------------------

ScheddStep* KxDaemon::doFindStep(const String& id, const char*) {
    String key = id;
    BT_Path::Stack path(0, 5);
    auto* ss = static_cast<ScheddStep*>(trees().ScheddStepTreePath.locate_value(path, &key));
    if (ss) ss->get_stepRef("virtual ScheddStep* KxDaemon::doFindStep(const string&, const char*)");
    return ss;
}

ScheddStep* KxDaemon::doFindStep(Step* s, const char*) {
    if (!s) return nullptr;
    String key = s->id();
    BT_Path::Stack path(0, 5);
    auto* ss = static_cast<ScheddStep*>(trees().ScheddStepTreePath.locate_value(path, &key));
    if (ss) ss->get_stepRef("virtual ScheddStep* KxDaemon::doFindStep(Step*, const char*)");
    return ss;
}

ScheddStep* KxDaemon::doGetStep(Step* s, const char*) {
    if (!s) return nullptr;
    String key = s->id();
    String jobId = s->job() ? s->job()->id() : String();
    BTreePath& tree = trees().ScheddStepTreePath;
    BT_Path::Stack path(0, 5);
    if (auto* found = static_cast<ScheddStep*>(tree.locate_value(path, &key))) return found;
    auto* ss = new ScheddStep(s);
    if (!tree.insert_element(path, ss)) {
        // Cannot happen while the lock is held: the path is on the gap.
        delete ss;
        return nullptr;
    }
    // The job look-up's reference becomes the step's.
    ss->setJob(doFindJob(jobId));
    ss->get_stepRef("virtual ScheddStep* KxDaemon::doGetStep(Step*, const char*)");
    return ss;
}

ScheddJob* KxDaemon::doFindJob(String& id) {
    BT_Path::Stack path(0, 5);
    auto* sj = static_cast<ScheddJob*>(trees().ScheddJobTreePath.locate_value(path, &id));
    if (!sj) return nullptr;
    int n = sj->get_ref("virtual ScheddJob* KxDaemon::doFindJob(string&)");
    log_job_ref(sj, "virtual ScheddJob* KxDaemon::doFindJob(string&)", n);
    return sj;
}

ScheddJob* KxDaemon::doGetJob(KxJob* job) {
    static const char* const who = "virtual ScheddJob* KxDaemon::doGetJob(KxJob*)";
    if (!job) return nullptr;
    String key = job->id();
    BTreePath& tree = trees().ScheddJobTreePath;
    BT_Path::Stack path(0, 5);
    if (auto* found = static_cast<ScheddJob*>(tree.locate_value(path, &key))) return found;
    auto* sj = new ScheddJob(job);
    if (!tree.insert_element(path, sj)) {
        // Cannot happen while the lock is held; the job stays the caller's.
        sj->get_ref(who);
        sj->rel_ref(who);
        return nullptr;
    }
    int n = sj->get_ref(who);
    log_job_ref(sj, who, n);
    return sj;
}

void KxDaemon::doDeleteJob(Job* job) {
    static const char* const who = "virtual void KxDaemon::doDeleteJob(Job*)";
    if (!job) return;
    String key = job->id();
    BTreePath& jobs = trees().ScheddJobTreePath;
    BTreePath& steps = trees().ScheddStepTreePath;
    BT_Path::Stack path(0, 5);
    auto* sj = static_cast<ScheddJob*>(jobs.locate_value(path, &key));
    // The job's steps leave the step tree first, also those of a job that
    // was never filed itself: none may stay behind pointing at a step of a
    // deleted job. The job tree's reference keeps the job alive meanwhile.
    UiLink* cursor = nullptr;
    for (Step* s = job->steps().getFirstJobStep(cursor); s; s = job->steps().getNextJobStep(cursor)) {
        String stepKey = s->id();
        BT_Path::Stack stepPath(0, 5);
        auto* ss = static_cast<ScheddStep*>(steps.locate_value(stepPath, &stepKey));
        if (!ss) continue;
        steps.delete_element(stepPath);
        ss->rel_stepRef(who);
    }
    if (!sj) {
        // Never filed: nobody but the caller knows it. A job that others
        // still hold is left to their references.
        if (job->display_ref() == 0) delete job;
        return;
    }
    // Only the step tree changed: the path is still on the job.
    jobs.delete_element(path);
    rel_job_ref_logged(sj, who);
}
