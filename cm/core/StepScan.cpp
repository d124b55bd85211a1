// Step scans, the machine walks of the status queries and the listings of
// the user, group and class queues.
#include "core/StepScan.h"

#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/Machine.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

namespace {

// Gathers steps from the central manager's queues, lists and trees into a caller's vector, in two
// phases. A scan_steps overload walks one source and offers what it finds to the scanner's
// check_step; process_step_list later tests the kept steps again, processes them and gives them
// up. A kept step carries a counted reference, so its pointer stays usable once the container's
// lock is gone. The machine walks, send_status included, start from a snapshot of the configured
// machines. The show functions only write queue contents to the debug log.
const char* const kRef = "ScanSteps";

const char* sid(cmStep* s) {
    return s->id().c_str();
}

// `head` is a format string: it needs two %s when `b` is given and one when `b` is null, as the
// class queues in show_queues pass it.
void list_queue(const char* head, const char* a, const char* b, const StepQueue& q) {
    if (b)
        dprintfx(D_QUEUE, head, a, b);
    else
        dprintfx(D_QUEUE, head, a);
    q.for_each([](cmStep* s) { dprintfx(D_QUEUE, "\t\t\tFound step %s\n", sid(s)); });
}

void list_user(const char* user, AuxClassRec* r) {
    const char* cls = r->class_rec ? r->class_rec->name() : "";
    list_queue("\t\tUser %s class %s queued queue\n", user, cls, r->class_queue);
    list_queue("\t\tUser %s class %s not queued queue\n", user, cls, r->class_not_queued_queue);
}

void list_group(const char* group, AuxClassRec* r) {
    const char* cls = r->class_rec ? r->class_rec->name() : "";
    list_queue("\t\tGroup %s class %s queued queue\n", group, cls, r->class_queue);
    list_queue("\t\tGroup %s class %s not queued queue\n", group, cls, r->class_not_queued_queue);
}

// The configured machines of the registry, copied under its lock.
SimpleVector<WqMachine*> configured_machines() {
    SimpleVector<WqMachine*> all(0, 16), out(0, 16);
    Machine::MachineSync.pr();
    Machine::do_list(all);
    Machine::MachineSync.v();
    // The configuration test works on the copied list, so the registry lock is not held while
    // is_configured runs.
    for (int i = 0; i < all.size(); ++i)
        if (WqConfigRecords::is_configured(all[i])) out.insert(all[i]);
    return out;
}

// Adapter with the signature ClassRec::step_visit expects; it brings the steps of the class walk
// into the same test and reference counting as the other sources.
void visit_class_step(cmStep* s, void* set, void* scanner) {
    ScanSteps::update_list(s, set, scanner);
}

}  // namespace

int ScanSteps::update_step_list(cmStep* s, Vector<cmStep*>* set, ScanSteps* scanner) {
    if (!s || !set || !scanner)
        WQEXCEPT("Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(s), static_cast<void*>(set),
                 static_cast<void*>(scanner));
    // The test comes before the reference: a refused step must leave with its count unchanged,
    // because nobody would release it later. A step offered twice and taken twice gets two
    // references.
    if (!scanner->check_step(s)) return 0;
    s->get_ref(kRef);
    return set->insert(s);
}

void ScanSteps::update_list(cmStep* s, void* set, void* scanner) {
    update_step_list(s, static_cast<Vector<cmStep*>*>(set), static_cast<ScanSteps*>(scanner));
}

void ScanSteps::update_context_list(Context* s, void* set, void* scanner) {
    update_list(static_cast<cmStep*>(s), set, scanner);
}

int ScanSteps::process_step_list(Vector<cmStep*>* set) {
    for (int i = 0; i < set->size(); ++i) {
        cmStep* s = (*set)[i];
        // Time has passed since the selection and the locks were given up in between, so the step
        // may have changed hands or state; hence the second check_step.
        if (check_step(s) && s->state() != Step::TERMINATED) process_step(s);
        // Released whether or not the step was processed. With three steps in the set and one
        // refused now, process_step runs twice, three references go back and 3 is returned. The
        // set keeps its pointers, so the caller must not use them afterwards.
        s->rel_ref(kRef);
    }
    return set->size();
}

void cm::scan_steps(Vector<cmStep*>* set, UserRec* user, ScanSteps* scanner) {
    // Takes no lock itself; both queues of each class are walked, so steps that are not queued are
    // found too.
    user->for_each_class([&](AuxClassRec* r) {
        r->class_queue.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, set, scanner); });
        r->class_not_queued_queue.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, set, scanner); });
    });
}

void cm::scan_steps(Vector<cmStep*>* set, cmMachine* schedd, ScanSteps* scanner) {
    schedd->schedd_steppath.scan(&ScanSteps::update_list, set, scanner);
}

void cm::scan_steps(Vector<cmStep*>* set, const String& job, ScanSteps* scanner) {
    const char* fn = "void cm::scan_steps(Vector<cmStep*>*, String*, UserCommand*)";
    jobpath_lock().p();
    cmJob* j = do_find_job(job);
    jobpath_lock().v();
    if (!j) return;
    // The job index keeps the job; the look-up's reference is not needed.
    j->rel_ref("scan_steps");
    for (int i = 0; i < j->stepCount(); ++i) {
        Step* st = j->step(i);
        if (!st) continue;
        // The job supplies just the identifiers. Each one is looked up again in the global tree,
        // and a step no longer there is skipped.
        const String id = st->id();
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        global_steppath.lock().pr();
        cmStep* s = global_steppath.do_find(&id);
        global_steppath.lock().v();
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
        if (!s) continue;
        // The look-up already returned the step with a reference. A taken step hands that
        // reference on to the set, which is why update_step_list, which would add another, is not
        // used here; a refused step gives it back at once.
        if (scanner->check_step(s))
            set->insert(s);
        else
            s->rel_ref("receive");
    }
}

void cm::scan_steps(Vector<cmStep*>* set, ScanSteps* scanner) {
    const char* fn = "void cm::scan_steps(Vector<cmStep*>*, ScanSteps*)";
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "scan_steps - all");
    // Held across the whole walk, so that a step being re-filed under this lock cannot slip from a
    // list not yet visited to one already passed. Machine locks and the class tree's lock are
    // taken inside it; code that needs several of them must keep this order.
    update_queues.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "scan_steps - all");
    SimpleVector<WqMachine*> machines = configured_machines();
    for (int i = 0; i < machines.size(); ++i) {
        auto* m = dynamic_cast<cmMachine*>(machines[i]);
        if (!m) continue;
        m->lock(fn);
        m->running_steps.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, set, scanner); });
        m->pending_steps.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, set, scanner); });
        m->unlock(fn);
    }
    // The visitor is a static member, not an argument of the scan, so it has to be set before
    // do_scan starts.
    ClassRec::step_visit = &visit_class_step;
    classpath.lock().p();
    classpath.do_scan(&ClassRec::scan, set, scanner);
    classpath.lock().v();
    dprintfx(D_LOCKING, " LOCK: classpath released for scan_steps - all\n");
    deferred_queue.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, set, scanner); });
    dprintfx(D_LOCKING, " LOCK: deferred released for scan_steps - all\n");
    hold_list.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, set, scanner); });
    completed_list.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, set, scanner); });
    update_queues.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "scan_steps - all");
}

int cm::send_status(int (*fn)(cmMachine*, void*), void* arg, int (*between)(void*)) {
    SimpleVector<WqMachine*> machines = configured_machines();
    int result = 1;
    // A result of 0 from either callback ends the walk and is returned. If no machine qualifies,
    // the initial 1 comes back, so an empty cluster does not look like a failure.
    for (int i = 0; i < machines.size() && result != 0; ++i) {
        auto* m = dynamic_cast<cmMachine*>(machines[i]);
        if (!m) continue;
        const char* name = m->name().c_str();
        dprintfx(D_LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in cm::send_status\n", name);
        m->machine_lock().pr();
        dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in cm::send_status\n", name);
        const bool called = m->has(MACH_HEARD_FROM);
        if (called) result = fn(m, arg);
        m->machine_lock().v();
        dprintfx(D_LOCKING, " LOCK: Released shared lock for cm_machine for machine %s in cm::send_status\n", name);
        // Runs after the machine's lock is released, so `between` can do slow work such as writing
        // what `fn` copied. `called` keeps it from running for a machine that was skipped, where
        // `result` still holds an earlier machine's value.
        if (called && between && result != 0) result = between(arg);
    }
    return result;
}

// Calls `fn` once with a null machine, so a callback used here must accept null.
int cm::send_cluster_status(int (*fn)(cmMachine*, void*), void* arg) {
    return fn(nullptr, arg);
}

void cm::show_queues(cmStep* s) {
    // Leaves early when queue logging is off, which spares walking the queues for output nobody
    // sees.
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    const char* cls = s->stepVars().jobClass.c_str();
    if (s->user_class_rec && s->user_rec) list_user(s->user_rec->name(), s->user_class_rec);
    if (s->group_class_rec && s->group_rec) list_group(s->group_rec->name(), s->group_class_rec);
    if (s->class_rec) {
        list_queue("\t\tClass %s waiting queue\n", cls, nullptr, s->class_rec->class_queue);
        list_queue("\t\tClass %s not queued queue\n", cls, nullptr, s->class_rec->class_not_queued_queue);
    }
}

void cm::show_queues_usergroup() {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    // The scan wants a plain callback with two spare arguments, so the outer lambda captures
    // nothing and the inner one captures the user for its name.
    users().do_scan(
        [](UserRec* u, void*, void*) { u->for_each_class([u](AuxClassRec* r) { list_user(u->name(), r); }); }, nullptr,
        nullptr);
    groups().do_scan(
        [](GroupRec* g, void*, void*) { g->for_each_class([g](AuxClassRec* r) { list_group(g->name(), r); }); },
        nullptr, nullptr);
}
