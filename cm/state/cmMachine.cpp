/*
 * Follows a machine's schedule and start daemons up and down, and files steps in the machine's
 * trees. When a schedule daemon is reset, schedd_reset marks the steps it owns and asks for all
 * its jobs again; verify_steps later terminates those still marked, while check_schedd drops the
 * marks if the daemon is not up. When the daemon is lost, schedd_down requeues the owned steps
 * that are queued but not active. Steps to be moved are first gathered from schedd_steppath with a
 * counted reference, then handled one by one under their own write lock. The daemon state and the
 * step trees are guarded by the machine lock, which some methods expect to be held and others take
 * themselves.
 */
#include "state/cmMachine.h"

#include <climits>

#include "log/Debug.h"
#include "log/Printer.h"
#include "state/ClassRec.h"
#include "state/McmAccounting.h"
#include "state/cmModel.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "trans/MachineQueue.h"

namespace {
// The tree passes the key first, while runclass_name_compare wants the record first, so the sign
// is turned round: a record that compares as 1 against the key yields -1, the key sorting before
// the record.
int run_class_key_compare(void* key, void* rec) {
    return -runclass_name_compare(static_cast<RunClassRec*>(rec), static_cast<const char*>(key));
}

// The flag is tested before anything else so that the queues are not walked when the trace is off.
// The text is written as it stands and must bring its own newline.
void show_user_group_queues(const char* when) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "==========================================\n");
    dprintfx(D_QUEUE, "%s", when);
    dprintfx(D_QUEUE, "==========================================\n");
    cmModel::current().show_queues_usergroup();
}
}  // namespace

cmMachine::cmMachine()
    : pending_steps(step_compare_v, 64),
      running_steps(step_compare_v, 64),
      resident_steps(step_compare_v, 64),
      schedd_steppath(step_compare_v, "schedd_steppath"),
      next_reservation_setup_time(INT_MAX),
      run_classes_(run_class_key_compare) {
    init_counter(steps_scheduled, 1);
    init_counter(steps_running, 1);
    init_counter(tasks_running, 1);
    init_counter(exclusive_use, 1);
    cmModel& m = cmModel::current();
    const char* who = "cmMachine constructor";
    dprintfx(D_LOCKING, " LOCK: Update MachineNumber lock requested for %s\n", who);
    m.machine_number_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update MachineNumber lock was acquired for %s\n", who);
    // index has no default in the class, so it is set here, before cmInit hands it to the
    // scheduler or machine_index_compare reads it. The destructor leaves the table under the same
    // lock.
    index = m.add_to_machine_table(this);
    m.machine_number_lock.v();
    dprintfx(D_LOCKING, " LOCK: MachineNumber lock was released for %s\n", who);
    // With the state at kScheddDown, not 0, a first schedd_up only marks the machine connected and
    // does not run schedd_reset.
    schedd_state = kScheddDown;
    set_startd_state("Down");
    state_flags = MACH_NOT_VERIFIED;
    // Every machine's CPUs and MCMs are counted by the central manager's
    // managers, whoever made the record.
    CpuManager::registerAlloc(&cmCpuManager::allocCpuMgr);
    McmManager::registerAlloc(&cmMcmManager::allocMcmMgr);
    // Both results are dropped; the calls come after the factories are registered, so that a
    // manager made here is one of the central manager's own.
    cpuManager();
    mcmManager();
}

cmMachine::~cmMachine() {
    // The queue's thread ends after the report it is decoding.
    if (local_queue_) local_queue_->rel_ref("cmMachine");
    // The records are gathered first and deleted afterwards, because deleting them during the scan
    // would free elements the walk is still standing on.
    std::vector<RunClassRec*> owned;
    run_classes_.do_scan(
        [](RunClassRec* r, void* v, void*) { static_cast<std::vector<RunClassRec*>*>(v)->push_back(r); }, &owned,
        nullptr);
    // The tree goes with this record and does not look at its elements
    // again; their classes may be gone already.
    for (RunClassRec* r : owned) delete r;
    cmModel& m = cmModel::current();
    m.machine_number_lock.p();
    m.remove_from_machine_table(this);
    m.machine_number_lock.v();
}

// The scheduler takes every machine's lock for every step it maps: the
// name is read only when the lines are written.
void cmMachine::lock(const char* function) {
    // The flag is read once, so a change of the trace setting during the wait cannot leave a
    // request line without its acquired line.
    const bool traced = dprintf_flag_is_set(D_LOCKING);
    if (traced) dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", function, name().c_str());
    machine_lock_.p();
    if (traced) dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", function, name().c_str());
}

// The semaphore is given back before the trace line is written, so logging does not lengthen the
// hold.
void cmMachine::unlock(const char* function) {
    machine_lock_.v();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", function, name().c_str());
}

void cmMachine::cmInit(const String& n) {
    dprintfx(D_FULLDEBUG, "Machine Number index is %d, adapter list size is %d\n", index, adapters().size());
    for (int i = 0; i < adapters().size(); ++i) {
        WqAdapter* a = adapters()[i];
        dprintfx(D_FULLDEBUG, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
                 a->adapterName().c_str(), n.c_str(), a->networkType().c_str(),
                 1);  // adapter records carry no generation yet
    }
    cmModel::current().scheduler_add_machine(index, *this);
}

void cmMachine::set_connected(int on) {
    if (on)
        set(MACH_CONNECTED);
    else
        clear(MACH_CONNECTED);
}

// Each daemon's part runs only while its up bit is set, so a repeated call does not requeue the
// steps again. Since schedd_down gives up the machine lock for a while, the caller must read again
// whatever it learned under the lock before this call.
void cmMachine::machine_down() {
    dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", name().c_str());
    set_connected(0);
    schedd_state = kScheddDown;
    last_contact = Clock::now();
    if (has(MACH_STARTD_UP)) {
        clear(MACH_STARTD_UP);
        set_startd_state("Down");
        dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name().c_str());
        cmModel::current().update_serverpath(this);
    }
    if (has(MACH_SCHEDD_UP)) schedd_down();
}

// Takes the machine lock itself, so the caller must not hold it. A machine already connected only
// gets its heard-from bit; an unconnected one is reset only when its state word is 0, and
// otherwise just marked connected.
void cmMachine::schedd_up() {
    const char* fn = "void cmMachine::schedd_up()";
    lock(fn);
    set(MACH_HEARD_FROM);
    if (!has(MACH_CONNECTED)) {
        if (schedd_state != 0) {
            set_connected(1);
        } else {
            // "Update Queues" goes before the machine lock.
            unlock(fn);
            cmModel& m = cmModel::current();
            TracedLock::write(m.update_queues, fn, "Update Queues");
            lock(fn);
            // The machine lock was given up to take "Update Queues", so another thread may have
            // connected the machine or changed its state meanwhile; both are tested again, or the
            // reset could run twice.
            if (!has(MACH_CONNECTED)) {
                set_connected(1);
                if (schedd_state == 0) schedd_reset();
            }
            TracedLock::release(m.update_queues, fn, "Update Queues");
        }
    }
    unlock(fn);
}

// The caller holds the machine lock.
void cmMachine::schedd_reset() {
    if (!has(MACH_SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name().c_str());
    set(MACH_SCHEDD_UP);
    schedd_state = 0;
    last_contact = Clock::now();
    // One round of verification at a time: the bit stays set until verify_steps ends the round, or
    // check_schedd finds the daemon not up.
    if (has(MACH_SEND_ALL_ACTIVE)) {
        dprintfx(D_ALWAYS, "New Send All Command not queued for machine %s because one is already active.\n",
                 name().c_str());
    } else {
        set(MACH_SEND_ALL_ACTIVE);
        // The marks go on before the request is queued, so that no answer can come in ahead of
        // them.
        schedd_steppath.scan(set_verify_on, nullptr, nullptr);
        cmModel::current().queue_send_all_jobs(this);
    }
    // A daemon at version 89 only gets the log line, one at 90 is sent the request. This does not
    // depend on whether a send-all was already active.
    if (getLastKnownVersion() < kReservationVersion)
        dprintfx(D_ALWAYS, "SendAllReservations will not be sent to backlevel Schedd on %s.\n", name().c_str());
    else
        cmModel::current().queue_send_all_reservations(this);
}

std::vector<cmStep*> cmMachine::owned_steps() {
    std::vector<cmStep*> out;
    dprintfx(D_LOCKING, " LOCK: Requested lock for schedd_steppath in cmMachine::schedd_down\n");
    schedd_steppath.lock().p();
    // The reference is taken while the index lock is held, so a step that leaves the index after
    // the lock is released still exists when the caller reaches it.
    schedd_steppath.do_scan(
        [](cmStep* s, void* v, void*) {
            s->get_ref("schedd_down");
            static_cast<std::vector<cmStep*>*>(v)->push_back(s);
        },
        &out, nullptr);
    schedd_steppath.lock().v();
    return out;
}

// Entered and left with the machine lock held, but not held throughout. The up bit and state word
// are changed before it is released, so other threads already see the daemon as down while the
// steps are being moved.
void cmMachine::schedd_down() {
    const char* fn = "void cmMachine::schedd_down()";
    if (has(MACH_SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name().c_str());
    clear(MACH_SCHEDD_UP);
    schedd_state = kScheddDown;
    unlock(fn);
    show_user_group_queues("User and group queues before remove from system queues\n");
    // The index lock is never held while a step is requeued: the steps are
    // taken out first, and each is handled only while still in the index.
    cmModel& m = cmModel::current();
    for (cmStep* s : owned_steps()) {
        schedd_steppath.lock().p();
        // A step may have left the index since the list was made, and is then passed over. Its
        // reference keeps the pointer good for this lookup.
        const bool still_here = schedd_steppath.do_find(s) != nullptr;
        if (still_here) s->rel_ref("schedd_down");
        schedd_steppath.lock().v();
        if (still_here) {
            WQ_STEP_WRITE_LOCK(s);
            s->setFlag(SCHEDD_DOWN);
            const int st = s->state();
            // A step in one of these four states stays where it is and only gets SCHEDD_DOWN, even
            // when QUEUED_STEP is set.
            const bool active =
                st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::VACATE_PENDING;
            if ((s->cm_flags & QUEUED_STEP) && !active) {
                dprintfx(D_FULLDEBUG, "Moving step %s because schedd is down.\n", s->id().c_str());
                m.move_step_to(s, cmModel::kSameState);
                WQ_STEP_UNLOCK(s);
            } else {
                WQ_STEP_UNLOCK(s);
                dprintfx(D_FULLDEBUG, "Schedd is down for step %s, but no need to requeue step.\n", s->id().c_str());
            }
        }
        s->rel_ref("schedd_down");
    }
    show_user_group_queues("User and group queues after remove from system queues\n");
    lock(fn);
}

// Returns 1 when the daemon is up. When it is not, the round is called off: with the bit cleared
// the next schedd_reset can ask again, and with the marks gone verify_steps does not terminate
// steps merely because no daemon answered.
int cmMachine::check_schedd() {
    const char* fn = "int cmMachine::check_schedd()";
    lock(fn);
    int up = 1;
    if (!has(MACH_SCHEDD_UP)) {
        clear(MACH_SEND_ALL_ACTIVE);
        schedd_steppath.scan(set_verify_off, nullptr, nullptr);
        up = 0;
    }
    unlock(fn);
    return up;
}

// Ends the round begun by schedd_reset. The marked steps are collected first and moved afterwards,
// so the index is not being scanned while move_step_to runs.
void cmMachine::verify_steps() {
    std::vector<cmStep*> marked;
    schedd_steppath.scan(add_verify_steps, &marked, nullptr);
    cmModel& m = cmModel::current();
    for (cmStep* s : marked) {
        WQ_STEP_WRITE_LOCK(s);
        // The step's lock was free between collecting and now, so the mark may have been taken
        // off; only a step still marked is terminated.
        if (s->cm_flags & CM_VERIFY_PENDING) {
            m.move_step_to(s, Step::TERMINATED);
        }
        WQ_STEP_UNLOCK(s);
        s->rel_ref("verify_steps");
    }
    const char* fn = "void cmMachine::verify_steps()";
    lock(fn);
    // Cleared last, so that schedd_reset cannot start marking for a new round while this one is
    // still terminating steps.
    clear(MACH_SEND_ALL_ACTIVE);
    unlock(fn);
}

// Scan callback: the first argument is the vector to fill and the second must be null. The
// reference taken for each marked step is given back by verify_steps.
void cmMachine::add_verify_steps(cmStep* s, void* vec, void* none) {
    if (!s || !vec || none) WQEXCEPT("Invalid entry to add_verify_steps (%p %p %p).", static_cast<void*>(s), vec, none);
    WQ_STEP_WRITE_LOCK(s);
    const bool marked = (s->cm_flags & CM_VERIFY_PENDING) != 0;
    WQ_STEP_UNLOCK(s);
    if (marked) {
        s->get_ref("verify_steps");
        static_cast<std::vector<cmStep*>*>(vec)->push_back(s);
    }
}

// Scan callback without arguments, so both must be null. The write lock is needed because cm_flags
// is read, changed and written back as a whole.
void cmMachine::set_verify_on(cmStep* s, void* a, void* b) {
    if (!s || a || b) WQEXCEPT("Invalid entry to set_verify_on (%p %p %p).", static_cast<void*>(s), a, b);
    WQ_STEP_WRITE_LOCK(s);
    s->cm_flags |= CM_VERIFY_PENDING;
    WQ_STEP_UNLOCK(s);
}

void cmMachine::set_verify_off(cmStep* s, void* a, void* b) {
    if (!s || a || b) WQEXCEPT("Invalid entry to set_verify_off (%p %p %p).", static_cast<void*>(s), a, b);
    WQ_STEP_WRITE_LOCK(s);
    s->cm_flags &= ~CM_VERIFY_PENDING;
    WQ_STEP_UNLOCK(s);
}

// Files the step in this machine's pending or running tree, then as resident on every cmMachine in
// its machine list. The result tells only of the first insertion; the resident part runs whatever
// it was.
int cmMachine::enqueue_on_machines(cmStep* s, StepQueue cmMachine::*tree, const char* op) {
    const String fn = String::format("int cmMachine::%s(cmStep*)", op);
    lock(fn.c_str());
    const int inserted = (this->*tree).insert(s);
    // Released before the loop, because this machine may itself be in the list and no two machine
    // locks may be held at once.
    unlock(fn.c_str());
    cmModel& model = cmModel::current();
    // "enqueue_pending" logs its middle line with a leading blank.
    const char* lead = (tree == &cmMachine::pending_steps) ? " " : "";
    UiLink* c = nullptr;
    int i = 0;
    while (WqMachine* wm = s->machineList().next(c)) {
        auto* m = dynamic_cast<cmMachine*>(wm);
        const String who = String::format("cm_machine[%d]", i++);
        if (!m) continue;
        m->lock(who.c_str());
        // The step's name and its count are added only when the insertion reports success, so both
        // grow together with resident_steps and a refused insertion counts nothing.
        if (m->resident_steps.insert(s)) {
            m->append_step(s->id());
            const int mpl = s->mplId;
            if (model.gang_scheduling() && mpl >= 0) {
                // The vector grows on demand: with mplid 2 and an empty vector it becomes three
                // zeros, and the last is then raised to 1. The reference below is taken after the
                // resize, which may move the elements.
                if (static_cast<int>(m->running_steps_mpl.size()) <= mpl)
                    m->running_steps_mpl.resize(static_cast<size_t>(mpl) + 1, 0);
                int& n = m->running_steps_mpl[static_cast<size_t>(mpl)];
                dprintfx(D_NEGOTIATE,
                         "%s - running_steps_mpl for step %s on machine %s with mplid %d running_steps_mpl[%d]= %d\n",
                         op, s->id().c_str(), m->name().c_str(), mpl, mpl, n);
                dprintfx(D_NEGOTIATE, "%s%s - increment running_steps_mpl for step %s on machine %s with mplid %d\n",
                         lead, op, s->id().c_str(), m->name().c_str(), mpl);
                ++n;
                dprintfx(D_NEGOTIATE,
                         "%s - increment running_steps_mpl for step %s on machine %s with running_steps_mpl[%d]= %d \n",
                         op, s->id().c_str(), m->name().c_str(), mpl, n);
            }
        }
        m->unlock(who.c_str());
    }
    return inserted;
}

int cmMachine::enqueue_pending(cmStep* s) {
    return enqueue_on_machines(s, &cmMachine::pending_steps, "enqueue_pending");
}

int cmMachine::enqueue_running(cmStep* s) {
    return enqueue_on_machines(s, &cmMachine::running_steps, "enqueue_running");
}

// Takes the step out of the one tree on this machine only. The resident trees, the step-name lists
// and running_steps_mpl that the enqueue filled are left as they are.
int cmMachine::dequeue_from(cmStep* s, StepQueue cmMachine::*tree, const char* function) {
    lock(function);
    const int removed = (this->*tree).remove(s);
    unlock(function);
    return removed;
}

int cmMachine::dequeue_pending(cmStep* s) {
    return dequeue_from(s, &cmMachine::pending_steps, "int cmMachine::dequeue_pending(cmStep*)");
}

int cmMachine::dequeue_running(cmStep* s) {
    return dequeue_from(s, &cmMachine::running_steps, "int cmMachine::dequeue_running(cmStep*)");
}

// The answer holds for the moment of the test; once the lock is released another thread may move
// the step.
bool cmMachine::holds_in(cmStep* s, StepQueue cmMachine::*tree, const char* function) {
    lock(function);
    const bool in = (this->*tree).contains(s);
    unlock(function);
    return in;
}

bool cmMachine::holds_pending(cmStep* s) {
    return holds_in(s, &cmMachine::pending_steps, "bool cmMachine::holds_pending(cmStep*)");
}

bool cmMachine::holds_running(cmStep* s) {
    return holds_in(s, &cmMachine::running_steps, "bool cmMachine::holds_running(cmStep*)");
}

// Makes the record at the first request for a class, under the same name it is looked up by. The
// tree's records belong to this machine, and the destructor deletes those still in it. A null
// class gives null.
RunClassRec* cmMachine::get_runclass(ClassRec* cls) {
    if (!cls) return nullptr;
    if (RunClassRec* r = run_classes_.do_find(cls->name())) return r;
    // The non-throwing form yields null when storage runs out, which lets the check below report
    // it.
    auto* r = new (std::nothrow) RunClassRec(cls);
    if (!r) WQEXCEPT("No storage for a runclass.");
    run_classes_.do_enqueue(r, cls->name());
    return r;
}

// Unlike get_runclass, this makes no record: an unknown or null name gives null.
RunClassRec* cmMachine::find_runclass(const char* cls) {
    return cls ? run_classes_.do_find(cls) : nullptr;
}

// For indexes 3 and 5 the result is 1, so 3 sorts after 5. Comparing instead of subtracting rules
// out overflow.
int machine_index_compare(void* a, void* b) {
    const int ia = static_cast<cmMachine*>(a)->index, ib = static_cast<cmMachine*>(b)->index;
    return ia < ib ? 1 : (ia > ib ? -1 : 0);
}
