// The central manager's reservation object (Reservation.h): its machines,
// its bound steps, its counts, its state changes and its mails.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "proc/Mailer.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/MakeReservationParms.h"
#include "reservations/Reservation.h"
#include "scheduler/JobStartPreempt.h"
#include "scheduler/PreemptTracker.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/LockTrace.h"

// Keeps a reservation's machines, bound steps and counts in agreement while commands and state
// changes alter them. Machines are held as names, as pointers sorted by index and as a bitmap;
// steps as names and as two lists, waiting and running, that own a reference to each entry. The
// reservation's own lock guards these and is dropped before a machine or step is locked, so
// methods copy what they need first. initializeCM counts the reservation for cluster, owner and
// group, and cancelling or completing it in setReservationStatus takes the counts back once. This
// number, shared by the reservations of the process, is the cluster's part.
int cmReservation::cur_total_reservations = 0;

namespace {

const char* rid(const cmReservation* r) {
    return r->reservation_id.c_str();
}

// Exact comparison by linear search. It takes no lock, so callers that share the list hold the
// reservation's lock around it.
bool in_names(const Vector<String>& v, const String& name) {
    for (int i = 0; i < v.size(); ++i)
        if (v[i] == name) return true;
    return false;
}

// Removes the first match and stops, which is enough because the inserts in this code test
// in_names first. An absent name changes nothing.
void drop_name(Vector<String>& v, const String& name) {
    for (int i = 0; i < v.size(); ++i)
        if (v[i] == name) {
            v.remove(i);
            return;
        }
}

// The one order of resnodes_. Insertion and binary search both rely on it, so a machine's index
// must not change while the machine is in the list.
bool index_less(const cmMachine* a, const cmMachine* b) {
    return a->index < b->index;
}

// Takes the machine's lock itself, so it is called after the reservation's lock has been released
// and without the machine's lock held.
void machine_reset(cmMachine* m, const char* fn) {
    m->lock(fn);
    m->resetReservationValues();
    m->unlock(fn);
}

}  // namespace

cmReservation::cmReservation() {
    dprintfx(D_RESERVATION, "RES: A new cmReservation object has been created.\n");
}

cmReservation::cmReservation(const Reservation& r) {
    copy_from(r);
    dprintfx(D_RESERVATION, "RES: A new cmReservation object has been created.\n");
}

// Drops the references the two lists still own, under the labels they were taken with (kWaitRef
// and kRunRef below). The counts are not touched here; they come down with the change to CANCEL or
// COMPLETE.
cmReservation::~cmReservation() {
    dprintfx(D_RESERVATION, "RES: cmReservation destructor entered for %s.\n", rid(this));
    for (cmStep* s : waiting_) s->rel_ref("cmReservation::reswaitpath");
    for (cmStep* s : running_) s->rel_ref("cmReservation::resrunningstepspath");
}

// Copies the plain data, including the names of machines and steps, but not the pointer lists, the
// bitmap or the counted flag. A copy therefore knows its machines by name only until addMachines
// runs, and is in no count until initializeCM runs.
void cmReservation::copy_from(const Reservation& r) {
    reservation_id = r.reservation_id;
    reserved_nodes = r.reserved_nodes;
    bound_steps = r.bound_steps;
    schedd_host = r.schedd_host;
    owner = r.owner;
    group = r.group;
    users = r.users;
    groups = r.groups;
    start_time = r.start_time;
    setup_time = r.setup_time;
    duration = r.duration;
    mode = r.mode;
    state = r.state;
    update_count = r.update_count;
    actual_start_time = r.actual_start_time;
    actual_end_time = r.actual_end_time;
    creation_time = r.creation_time;
    modified_by = r.modified_by;
    modify_time = r.modify_time;
}

// Uses the records the caller already has and looks up the missing ones by name. A record that
// cannot be found stays null, and its count is skipped.
void cmReservation::initializeCM(UserRec* user, GroupRec* grp) {
    cm* d = cm::thecm;
    schedd_machine = dynamic_cast<cmMachine*>(Machine::find_machine(schedd_host.c_str()));
    owner_rec = user ? user : (d ? d->do_get_user(owner.c_str()) : nullptr);
    group_rec = grp ? grp : (d ? d->do_get_group(group.c_str()) : nullptr);
    // The flag makes a second call harmless: the records are looked up again, but the three counts
    // go up once. setReservationStatus uses the same flag on the way down.
    if (!counted_) {
        counted_ = true;
        ++cur_total_reservations;
        if (owner_rec) ++owner_rec->cur_total_reservations;
        if (group_rec) ++group_rec->cur_total_reservations;
    }
    dprintfx(D_RESERVATION,
             "RES: Adding reservation %s: schedd=%s; cur_total_reservations = %d for cluster, %d for User %s, %d for "
             "Group %s\n",
             rid(this), schedd_machine ? schedd_machine->name().c_str() : schedd_host.c_str(), cur_total_reservations,
             owner_rec ? owner_rec->cur_total_reservations : 0, owner.c_str(),
             group_rec ? group_rec->cur_total_reservations : 0, group.c_str());
}

// An empty new name means that side stays as it is, so the owner can change without the group and
// the other way round. The cluster's count does not move, since the reservation is still one
// reservation.
void cmReservation::changeReservationOwnerGroup(const String& new_owner, UserRec* user, const String& new_group,
                                                GroupRec* grec) {
    static const char fn[] = "void cmReservation::changeReservationOwnerGroup()";
    writeLock(fn);
    if (!new_owner.empty()) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::changeReservationOwnerGroup: The owner of reservation %s has been changed from "
                 "%s to %s.\n",
                 rid(this), owner.c_str(), new_owner.c_str());
        // The old record must be lowered before the pointer is replaced. With 3 reservations for
        // the old owner and 1 for the new, this leaves 2 and 2. Once the reservation is cancelled
        // or complete it is in no count, so only the name and the record change.
        if (counted_ && owner_rec) --owner_rec->cur_total_reservations;
        owner_rec = user;
        if (counted_ && owner_rec) ++owner_rec->cur_total_reservations;
        owner = new_owner;
    }
    if (!new_group.empty()) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::changeReservationOwnerGroup: The group owner of reservation %s has been changed "
                 "from %s to %s.\n",
                 rid(this), group.c_str(), new_group.c_str());
        if (counted_ && group_rec) --group_rec->cur_total_reservations;
        group_rec = grec;
        if (counted_ && group_rec) ++group_rec->cur_total_reservations;
        group = new_group;
    }
    unlock(fn);
}

// ---- machines ----------------------------------------------------------------------------

void cmReservation::addMachine(cmMachine* m) {
    static const char fn[] = "void cmReservation::addMachine(cmMachine*)";
    if (!m) {
        dprintfx(D_RESERVATION, "RES: cmReservation::addMachine: reservation %s: cm_machine==NULL\n", rid(this));
        return;
    }
    writeLock(fn);
    // The name may be listed while the pointer is not, as after copy_from, so the two are tested
    // separately.
    if (!in_names(reserved_nodes, m->name())) {
        reserved_nodes.insert(m->name());
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::addMachine: %s has been added to reserved_nodes of reservation %s.\n",
                 m->name().c_str(), rid(this));
    }
    // Finds the place that keeps the list sorted: among indexes 2, 5 and 9, a machine with index 7
    // goes before 9. If the entry found there is this very machine, it is already held and the
    // list stays as it is.
    auto at = std::lower_bound(resnodes_.begin(), resnodes_.end(), m, index_less);
    const bool there = at != resnodes_.end() && *at == m;
    if (there) {
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmReservation::addMachine: %s (index %d)  was already enqueued to resnodespath of reservation "
                 "%s.\n",
                 m->name().c_str(), m->index, rid(this));
    } else {
        resnodes_.insert(at, m);
        // A machine with a negative index has no bit, so holds() answers false for it although it
        // is in the list.
        if (m->index >= 0) bitmap_.set(m->index);
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmReservation::addMachine: %s (index %d)  has been enqueued to resnodespath of reservation "
                 "%s(OK).\n",
                 m->name().c_str(), m->index, rid(this));
    }
    unlock(fn);
    // The machine is called after the unlock, so its lock is not taken inside the reservation's. A
    // machine already held only has its reservation values reset; registering the reservation with
    // it is for a new one.
    if (there)
        machine_reset(m, fn);
    else
        m->addReservation(this);
}

// The result is the number of entries given, including null or already held ones, not the number
// newly added.
int cmReservation::addMachines(const std::vector<cmMachine*>& ms) {
    for (cmMachine* m : ms) addMachine(m);
    return static_cast<int>(ms.size());
}

int cmReservation::addMachines(const Vector<String>& names) {
    static const char fn[] = "int cmReservation::addMachines(Vector<string>&)";
    for (int i = 0; i < names.size(); ++i) {
        if (auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(names[i].c_str()))) {
            addMachine(m);
            continue;
        }
        // A host without a machine object is kept by name only. It then counts among the reserved
        // nodes and is reported as not in the central manager at setup.
        writeLock(fn);
        if (!in_names(reserved_nodes, names[i])) reserved_nodes.insert(names[i]);
        unlock(fn);
    }
    return names.size();
}

// Takes the machine out of the pointer list and the bitmap, and drops its name unless keep_name is
// set. The name is also the entry test: a machine whose name is no longer listed is left alone, so
// names must not be cleared before the machines are removed.
void cmReservation::removeMachine(cmMachine* m, int keep_name) {
    static const char fn[] = "void cmReservation::removeMachine(cmMachine*, int)";
    if (!m) {
        dprintfx(D_RESERVATION, "RES: cmReservation::removeMachine: reservation %s: cm_machine==NULL\n", rid(this));
        return;
    }
    writeLock(fn);
    if (!in_names(reserved_nodes, m->name())) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::removeMachine: %s is not found in reserved_nodes of reservation %s.\n",
                 m->name().c_str(), rid(this));
        unlock(fn);
        return;
    }
    if (!keep_name) {
        drop_name(reserved_nodes, m->name());
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::removeMachine: %s has been removed from reserved_nodes of reservation %s.\n",
                 m->name().c_str(), rid(this));
    }
    auto at = std::lower_bound(resnodes_.begin(), resnodes_.end(), m, index_less);
    const bool there = at != resnodes_.end() && *at == m;
    if (there) {
        if (m->index >= 0) bitmap_.clear(m->index);
        resnodes_.erase(at);
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmReservation::removeMachine: %s (index %d)  has been dequeued from resnodespath of reservation "
                 "%s(OK).\n",
                 m->name().c_str(), m->index, rid(this));
    }
    unlock(fn);
    // Called without the reservation's lock, and only if the machine was really in the list, so
    // that it matches an earlier addReservation.
    if (there) m->removeReservation(this);
}

int cmReservation::removeMachines(const std::vector<cmMachine*>& ms) {
    for (cmMachine* m : ms) removeMachine(m, 0);
    return static_cast<int>(ms.size());
}

void cmReservation::removeAllMachines() {
    static const char fn[] = "void cmReservation::removeAllMachines()";
    readLock(fn);
    // Works from a copy of the names, because removeMachine takes the write lock itself. The names
    // stay in reserved_nodes (keep_name is 1), so the reservation still shows which hosts it had
    // after letting them go.
    std::vector<String> names;
    for (int i = reserved_nodes.size() - 1; i >= 0; --i) names.push_back(reserved_nodes[i]);
    unlock(fn);
    for (const String& n : names)
        if (auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(n.c_str()))) removeMachine(m, 1);
}

void cmReservation::replaceMachines(const std::vector<cmMachine*>& ms) {
    static const char fn[] = "void cmReservation::replaceMachines()";
    // The order matters: removeMachine ignores a machine whose name is gone, so the names are
    // cleared after the removal. They must be cleared before the additions, or the old hosts would
    // stay listed beside the new ones.
    removeAllMachines();
    writeLock(fn);
    reserved_nodes.clear();
    unlock(fn);
    addMachines(ms);
}

// Returns a copy, so the caller can walk it and lock machines without holding the reservation's
// lock. The pointers carry no reference.
std::vector<cmMachine*> cmReservation::machines() {
    static const char fn[] = "cmReservation::machines()";
    readLock(fn);
    std::vector<cmMachine*> out = resnodes_;
    unlock(fn);
    return out;
}

bool cmReservation::holds(const cmMachine* m) {
    static const char fn[] = "cmReservation::holds()";
    readLock(fn);
    // One bit test instead of a search of the list. Null and a negative index answer false before
    // the bitmap is read.
    const bool yes = m && m->index >= 0 && bitmap_[m->index];
    unlock(fn);
    return yes;
}

int cmReservation::machine_count() {
    static const char fn[] = "cmReservation::machine_count()";
    readLock(fn);
    const int n = static_cast<int>(resnodes_.size());
    unlock(fn);
    return n;
}

// ---- bound steps ---------------------------------------------------------------------------

namespace {
// The list owns one reference for each entry, taken only when the step is really added. Adding the
// same step twice returns false and takes none, so one release in take_out balances it.
bool take_into(std::vector<cmStep*>& v, cmStep* s, const char* label) {
    if (std::find(v.begin(), v.end(), s) != v.end()) return false;
    s->get_ref(label);
    v.push_back(s);
    return true;
}
bool take_out(std::vector<cmStep*>& v, cmStep* s, const char* label) {
    auto it = std::find(v.begin(), v.end(), s);
    if (it == v.end()) return false;
    // The entry goes before the reference does, so the list never holds a pointer whose reference
    // has been given back.
    v.erase(it);
    s->rel_ref(label);
    return true;
}
// The destructor spells out these same two labels; a change here has to be made there too, so that
// each release names the label its reference was taken under.
const char kWaitRef[] = "cmReservation::reswaitpath";
const char kRunRef[] = "cmReservation::resrunningstepspath";
}  // namespace

void cmReservation::enqueue_step(cmStep* s) {
    static const char fn[] = "void cmReservation::enqueue_step(cmStep*)";
    if (!s) {
        dprintfx(D_RESERVATION, "RES: cmReservation::enqueue_step: reservation %s: cm_step==NULL\n", rid(this));
        return;
    }
    // The step must already carry this reservation's identifier, so bind_step sets it before
    // calling. The test keeps a step of another reservation out of these lists.
    if (String(s->reservationId.c_str()) != reservation_id) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
                 s->id().c_str(), s->reservationId.c_str(), rid(this));
        return;
    }
    writeLock(fn);
    const String id = s->id();
    if (!in_names(bound_steps, id)) {
        bound_steps.insert(id);
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s has been added to bound_steps of reservation %s.\n", id.c_str(),
                 rid(this));
    } else if (s->state() == Step::TERMINATED) {
        drop_name(bound_steps, id);
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s has been removed from bound_steps of reservation %s.\n",
                 id.c_str(), rid(this));
        unlock(fn);
        return;
    }
    // The state at this moment picks the list. A step in neither group of states, such as one
    // between running and idle, stays bound by name without being in a list.
    if (s->isIdleLike()) {
        if (take_into(waiting_, s, kWaitRef))
            dprintfx(D_RESERVATION | D_QUEUE,
                     "RES: cmReservation::enqueue_step: %s has been enqueued to reswaitpath of reservation %s.\n",
                     id.c_str(), rid(this));
    } else if (s->isRunningLike()) {
        if (take_into(running_, s, kRunRef))
            dprintfx(
                D_RESERVATION | D_QUEUE,
                "RES: cmReservation::enqueue_step: %s has been enqueued to resrunningstepspath of reservation %s.\n",
                id.c_str(), rid(this));
    } else {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s (STATE:%s) has not been enqueued to any queue of reservation "
                 "%s.\n",
                 id.c_str(), s->stateName(), rid(this));
    }
    unlock(fn);
}

void cmReservation::dequeue_step(cmStep* s) {
    static const char fn[] = "void cmReservation::dequeue_step(cmStep*)";
    if (!s) {
        dprintfx(D_RESERVATION, "RES: cmReservation::dequeue_step: reservation %s: cm_step==NULL\n", rid(this));
        return;
    }
    if (String(s->reservationId.c_str()) != reservation_id) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::dequeue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
                 s->id().c_str(), s->reservationId.c_str(), rid(this));
        return;
    }
    writeLock(fn);
    const String id = s->id();
    if (!in_names(bound_steps, id)) {
        dprintfx(D_RESERVATION, "RES: cmReservation::dequeue_step: %s is not found in bound_steps of reservation %s.\n",
                 id.c_str(), rid(this));
    } else if (s->isIdleLike()) {
        // The list is again picked by the current state, so a step has to be dequeued before its
        // state changes: one queued as idle and already running would be looked for in the wrong
        // list. The name stays in bound_steps, so a step taken out here is still bound and can be
        // queued again in its new state.
        if (take_out(waiting_, s, kWaitRef))
            dprintfx(D_RESERVATION | D_QUEUE,
                     "RES: cmReservation::dequeue_step: %s has been dequeued from reswaitpath of reservation %s.\n",
                     id.c_str(), rid(this));
    } else if (take_out(running_, s, kRunRef)) {
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmReservation::dequeue_step: %s has been dequeued from resrunningstepspath of reservation %s.\n",
                 id.c_str(), rid(this));
    }
    unlock(fn);
}

int cmReservation::waiting_count() {
    readLock("cmReservation::waiting_count()");
    const int n = static_cast<int>(waiting_.size());
    unlock("cmReservation::waiting_count()");
    return n;
}

std::vector<cmStep*> cmReservation::waiting_steps(const char* label) {
    readLock("cmReservation::waiting_steps()");
    std::vector<cmStep*> out = waiting_;
    // A reference is taken for each step while the lock still keeps the list still, so the steps
    // stay valid after the unlock. The caller releases each one under the same label.
    for (cmStep* s : out) s->get_ref(label);
    unlock("cmReservation::waiting_steps()");
    return out;
}

int cmReservation::running_count() {
    readLock("cmReservation::running_count()");
    const int n = static_cast<int>(running_.size());
    unlock("cmReservation::running_count()");
    return n;
}

bool cmReservation::is_bound(const String& step_id) {
    readLock("cmReservation::is_bound()");
    // Asks the names, not the lists, so a bound step that is in neither list at the moment still
    // counts.
    const bool yes = in_names(bound_steps, step_id);
    unlock("cmReservation::is_bound()");
    return yes;
}

void cmReservation::bind_step(cmStep* s) {
    if (!s) {
        dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: reservation %s: cm_step==NULL\n", rid(this));
        return;
    }
    dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: Bind step %s to reservation %s.\n", s->id().c_str(),
             rid(this));
    // Must come before enqueue_step, which turns away a step whose identifier differs. The
    // outstanding request is cleared because it is now met, and the schedule daemon is told last,
    // when the step carries its final values.
    s->reservationId = reservation_id.c_str();
    s->set_requested_reservation_id(String());
    enqueue_step(s);
    if (cm::thecm) cm::thecm->send_job_bind_info(s);
}

// Removes the step's name and whatever reference a list still holds. The step's own reservationId
// is left unchanged, and no message is sent from here.
void cmReservation::unbind_step(cmStep* s) {
    static const char fn[] = "void cmReservation::unbind_step(cmStep*)";
    if (!s) return;
    writeLock(fn);
    if (in_names(bound_steps, s->id())) {
        drop_name(bound_steps, s->id());
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::unbind_step: %s has been removed from bound_steps of reservation %s.\n",
                 s->id().c_str(), rid(this));
    } else {
        dprintfx(D_RESERVATION, "RES: cmReservation::unbind_step: %s is not found in bound_steps of reservation %s.\n",
                 s->id().c_str(), rid(this));
    }
    // A step that went out of the step queues first is out of the trees
    // already; one that did not is let go here, so no reference stays.
    take_out(waiting_, s, kWaitRef);
    take_out(running_, s, kRunRef);
    unlock(fn);
}

void cmReservation::unbind_all_steps() {
    static const char fn[] = "void cmReservation::unbind_all_steps()";
    // Logged before the write lock is taken, since the two counts take the read lock themselves.
    dprintfx(D_RESERVATION,
             "RES: cmReservation::unbind_all_steps: Unbind all steps from reservation %s. reswaitpath.count()=%d, "
             "resrunningstepspath.count()=%d.\n",
             rid(this), waiting_count(), running_count());
    writeLock(fn);
    std::vector<cmStep*> waiting, running;
    // The lists are swapped out under the lock and worked through after it is released, so step
    // locks are not taken inside the reservation's lock. The references move with the pointers:
    // the reservation no longer owns them, and the loops below release them.
    waiting.swap(waiting_);
    running.swap(running_);
    bound_steps.clear();
    unlock(fn);
    cm* d = cm::thecm;
    for (cmStep* s : waiting) {
        Step::writeLock(s, fn, __LINE__);
        dprintfx(D_RESERVATION, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) is in reswaitpath\n",
                 s->id().c_str(), s->stateName());
        if (d) {
            // For a waiting step the identifier is cleared from within refile_step, not beside it,
            // so the change is part of the refiling. Running steps are changed directly in the
            // second loop.
            d->refile_step(s, [s] { s->reservationId = ""; });
            d->send_job_bind_info(s);
        } else {
            s->reservationId = "";
        }
        Step::unlock(s, fn, __LINE__);
        // Comes after the unlock, because this may be the last reference and the lock belongs to
        // the step.
        s->rel_ref(kWaitRef);
    }
    for (cmStep* s : running) {
        Step::writeLock(s, fn, __LINE__);
        dprintfx(D_RESERVATION, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) in resrunningstepspath\n",
                 s->id().c_str(), s->stateName());
        s->reservationId = "";
        if (d) d->send_job_bind_info(s);
        Step::unlock(s, fn, __LINE__);
        s->rel_ref(kRunRef);
    }
}

// The owner, a listed user or a member of a listed group may use the reservation. An empty name is
// refused first, so it cannot match an empty owner, and an empty group matches nothing. Being an
// administrator is not considered here.
bool cmReservation::canUse(const String& name, const String& grp) const {
    if (name.empty()) return false;
    if (name == owner) return true;
    if (in_names(users, name)) return true;
    return !grp.empty() && in_names(groups, grp);
}

// Changes the list of names and nothing else: the pointer list and the bitmap keep their entries.
// It suits hosts known by name only; a machine that is held goes through removeMachine.
void cmReservation::removeReservedNodes(const Vector<String>& names) {
    static const char fn[] = "void Reservation::removeReservedNodes(Vector<string>&)";
    writeLock(fn);
    for (int i = 0; i < names.size(); ++i) drop_name(reserved_nodes, names[i]);
    unlock(fn);
}

namespace {
// Setting is clearing followed by adding, hence the fall through. Repeated names collapse on the
// way in: setting {a, b, a} leaves a and b, and setting an empty list empties it. Deleting an
// absent name is no error. An unknown kind changes nothing and returns false.
bool change_list(Vector<String>& v, int kind, const Vector<String>& list) {
    switch (kind) {
        case RESERVATION_SET_LIST:
            v.clear();
            [[fallthrough]];
        case RESERVATION_ADD_TO_LIST:
            for (int i = 0; i < list.size(); ++i)
                if (!in_names(v, list[i])) v.insert(list[i]);
            return true;
        case RESERVATION_DEL_FROM_LIST:
            for (int i = 0; i < list.size(); ++i) drop_name(v, list[i]);
            return true;
        default:
            return false;
    }
}
}  // namespace

bool cmReservation::changeUsers(int kind, const Vector<String>& list) {
    writeLock("void Reservation::changeUsers(int, Vector<string>&)");
    const bool ok = change_list(users, kind, list);
    unlock("void Reservation::changeUsers(int, Vector<string>&)");
    return ok;
}

bool cmReservation::changeGroups(int kind, const Vector<String>& list) {
    writeLock("void Reservation::changeGroups(int, Vector<string>&)");
    const bool ok = change_list(groups, kind, list);
    unlock("void Reservation::changeGroups(int, Vector<string>&)");
    return ok;
}

void cmReservation::modifiedBy(const String& who, int now) {
    writeLock("void Reservation::setReservationModificationTime(int)");
    modified_by = who;
    modify_time = now;
    // Each call counts as one update, so a change made in several parts should call this once, at
    // its end.
    ++update_count;
    unlock("void Reservation::setReservationModificationTime(int)");
}

// ---- state ---------------------------------------------------------------------------------

namespace {

// Bound to a reservation the central manager still knows.
bool bound_to_reservation(cm* d, cmStep* s) {
    if (s->reservationId.empty()) return false;
    // Only the existence matters, so the reference find gave is released at once. A step that
    // names a reservation no longer in the index counts as unbound and may be preempted.
    Reservation* r = d->reservations.find(String(s->reservationId.c_str()));
    if (!r) return false;
    r->rel_ref("bool bound_to_reservation(cm*, cmStep*)");
    return true;
}

}  // namespace

// Clears the reserved machines of preemptable steps that belong to no known reservation. It first
// chooses, collecting steps with a reference each, and then preempts; the collection's write lock
// covers both. Nothing happens when the cluster does not ask for preemption for reservations.
void cmReservation::preempt_unbound_steps() {
    static const char fn[] = "void cmReservation::setReservationStatus(reservation_state_code)";
    static const char ref[] = "RES setup preemption";
    JobStartPreemptCollection* col = JobStartPreemptCollection::instance();
    cm* d = cm::thecm;
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (!d || !c || !c->preempt_for_reservations()) return;
    const int method = default_preempt_method();
    readLock(fn);
    // Copied in both forms because the two searches differ: steps in the index are matched by
    // machine pointer, those waiting in the collection by machine name.
    const std::vector<cmMachine*> reserved = resnodes_;
    std::vector<String> names;
    for (int i = 0; i < reserved_nodes.size(); ++i) names.push_back(reserved_nodes[i]);
    const String id = reservation_id;
    unlock(fn);
    const auto uses_reserved = [&](cmStep* s) {
        for (cmMachine* m : reserved)
            if (s->usesMachine(m)) return true;
        return false;
    };

    // Running, pending, starting and resuming steps on the reserved machines.
    struct Work {
        cmStep* step;
        // True for a step found on the collection's startingList, not for one whose state is
        // STARTING: those come from the index and are preempted like running ones.
        bool starting;
    };
    std::vector<Work> work;
    // The collection ranks before the step index; it is held for writing
    // through the whole walk, so that what it lists cannot change between
    // the choice and the preemption.
    col->writeLock(fn);
    TracedLock::write(d->global_steppath.lock(), fn, "global_steppath");
    BT_Path::Stack p(0, 5);
    for (void* e = d->global_steppath.cursor().locate_first(p); e; e = d->global_steppath.cursor().locate_next(p)) {
        auto* s = static_cast<cmStep*>(e);
        Step::readLock(s, fn, __LINE__);
        const int st = s->state();
        const bool starting = st == Step::STARTING || st == Step::RESUME_PENDING;
        // A starting or resuming step already on the list of steps to be preempted is passed over,
        // so it is not preempted twice.
        const bool listed = starting && col->findToBePreemptedStep(s) != col->toBePreemptedList.end();
        // With suspension as the method the step must also be suspendable; for the other methods
        // being preemptable is enough. The machine search stands last, so it runs only for steps
        // that passed the other tests.
        if (!listed && (starting || st == Step::PENDING || st == Step::RUNNING) && s->preemptable &&
            (method != PM_SUSPEND || s->suspendable) && !bound_to_reservation(d, s) && uses_reserved(s)) {
            // The reference keeps the step valid after the index lock is released below; the last
            // loop gives it back once the step is dealt with.
            s->get_ref(ref);
            dprintfx(D_RESERVATION | D_NEGOTIATE, "RES: Step %s in state %s will be preempted.\n", s->id().c_str(),
                     s->stateName());
            work.push_back({s, false});
        }
        Step::unlock(s, fn, __LINE__);
    }
    TracedLock::release(d->global_steppath.lock(), fn, "global_steppath");

    // Steps that wait in the collection for their own victims to go.
    for (const std::unique_ptr<StartingCMStepContainer>& sc : col->startingList) {
        cmStep* s = sc->step;
        Step::readLock(s, fn, __LINE__);
        if (s->preemptable && !bound_to_reservation(d, s) && s->usesMachine(names)) {
            s->get_ref(ref);
            dprintfx(D_RESERVATION | D_NEGOTIATE, "RES: Step %s on JobStartPreemptCollection will be preempted.\n",
                     s->id().c_str());
            work.push_back({s, true});
        }
        Step::unlock(s, fn, __LINE__);
    }

    for (const Work& w : work) {
        if (!w.starting) {
            PreemptPendingPos v = col->getPreemptPendingCMStepContainer(w.step);
            (*v)->preemptRule = method;
            (*v)->preempt(&id);
        } else {
            // Looked up again at this point instead of keeping a position from the search above; a
            // step no longer on the list is passed over and just released.
            StartingPos pos = col->findStartingStep(w.step);
            if (pos != col->startingList.end()) {
                // The resources set aside for this start are given back while its container is
                // still at hand. If the step is IDLE after the preemption, the scheduler's virtual
                // assignment is undone as well.
                PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(pos->get(), nullptr);
                col->preemptStartingCMStep(pos->get());
                if (w.step->state() == Step::IDLE && col->scheduler) col->scheduler->virtual_unassign_step(w.step);
            }
        }
        w.step->rel_ref(ref);
    }
    col->unlock(fn);
}

// Records the new state first, then carries out what that state asks for. The lock is released in
// between, because the work below takes the lock again and locks machines and steps.
void cmReservation::setReservationStatus(int code) {
    static const char fn[] = "void cmReservation::setReservationStatus(reservation_state_code)";
    writeLock("void Reservation::setReservationStatus(reservation_state_code)");
    state = code;
    unlock("void Reservation::setReservationStatus(reservation_state_code)");
    switch (code) {
        case RESERVATION_WAITING:
            return;
        case RESERVATION_SETUP: {
            // One entry per reserved name, in the order of the names, which is how setupErrorMail
            // matches them. With hosts a, b and c where b has no machine object, the entries are
            // available, not in the central manager, available, and the mail lists b alone.
            std::vector<int> availability;
            bool any = false;
            readLock(fn);
            std::vector<String> names;
            for (int i = 0; i < reserved_nodes.size(); ++i) names.push_back(reserved_nodes[i]);
            unlock(fn);
            for (const String& n : names) {
                auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(n.c_str()));
                int a = RES_NOT_IN_CM;
                if (m) {
                    m->lock(fn);
                    // Values left from earlier use are cleared before the machine is prepared,
                    // both under one hold of its lock.
                    m->resetReservationValues();
                    a = m->prepareForReservationUse();
                    m->unlock(fn);
                }
                availability.push_back(a);
                if (a != RES_AVAILABLE) any = true;
            }
            // Runs after the machines are prepared and with no machine lock held. It does not
            // depend on the availability found: the machines that can be used are cleared even if
            // others cannot.
            preempt_unbound_steps();
            if (any) {
                dprintfx(D_RESERVATION, "RES: %s: One or more machines are not available for reservation %s.\n", fn,
                         rid(this));
                dprintfx(D_RESERVATION,
                         "RES: Sending email notification to Waveqor administrators and reservation owner.\n");
                setupErrorMail(availability);
            }
            return;
        }
        case RESERVATION_ACTIVE:
        case RESERVATION_ACTIVE_SHARED:
            // machines() returns a copy, so no reservation lock is held while each machine is
            // locked and reset.
            for (cmMachine* m : machines()) machine_reset(m, fn);
            return;
        case RESERVATION_CANCEL:
        case RESERVATION_COMPLETE:
            writeLock(fn);
            // The flag lets the counts fall once, even if COMPLETE follows CANCEL or a state is
            // set twice. A reservation that initializeCM never counted takes nothing off.
            if (counted_) {
                counted_ = false;
                --cur_total_reservations;
                if (owner_rec) --owner_rec->cur_total_reservations;
                if (group_rec) --group_rec->cur_total_reservations;
            }
            unlock(fn);
            return;
        default:
            // The state was already stored above; an unknown code only means that no further work
            // follows.
            dprintfx(D_ALWAYS, "%s: unknown state (%d).\n", fn, code);
            return;
    }
}

// The "machines" figure counts names and "resnodespath" counts machine objects, so a difference
// between them shows hosts that are reserved by name only. The same comparison works for
// bound_steps against the two step lists.
String cmReservation::to_string() {
    static const char fn[] = "String cmReservation::to_string()";
    readLock(fn);
    String out = String::format(
        "Reservation %s: owner=%s group=%s schedd=%s state=%s mode=%d start=%d setup=%d duration=%d "
        "machines=%d bound_steps=%d",
        rid(this), owner.c_str(), group.c_str(), schedd_host.c_str(), stateName(), mode, start_time, setup_time,
        duration, reserved_nodes.size(), bound_steps.size());
    out += "\n\t RES: reservation_bitmap = ";
    out += bitmap_.to_string();
    out += String::format("\n\t RES: resnodespath.count() = %d\n", static_cast<int>(resnodes_.size()));
    out += String::format("\t RES: reswaitpath.count() = %d\n", static_cast<int>(waiting_.size()));
    out += String::format("\t RES: resrunningstepspath.count() = %d\n", static_cast<int>(running_.size()));
    unlock(fn);
    return out;
}

// ---- mails ---------------------------------------------------------------------------------

namespace {

// The administrators, each followed by a blank, then the owner.
String recipients(const String& owner) {
    // Administrators root and ops with owner ann give "root ops ann". Without a cluster record the
    // owner is the one recipient.
    String to;
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (c) {
        const Vector<String> admins = c->admins();
        for (int i = 0; i < admins.size(); ++i) {
            to += admins[i];
            to += " ";
        }
    }
    to += owner;
    return to;
}

// The mode is two bits, 1 for shared and 2 for remove on idle, so 3 is both and the value can
// serve as the index. Anything outside 0 to 3 gives "UNKNOWN".
const char* reservation_mode(int mode) {
    static const char* const names[] = {"DEFAULT", "SHARED", "REMOVE_ON_IDLE", "SHARED REMOVE_ON_IDLE"};
    return mode >= 0 && mode < 4 ? names[mode] : "UNKNOWN";
}

// The text keeps the newline ctime_r puts at its end, and the fallback has one too. The set-up
// mail counts on it: its next words follow the time directly and begin a new line.
String ctime_text(int t) {
    char buf[64] = "";
    const time_t v = t;
    if (!ctime_r(&v, buf)) return String("\n");
    return String(buf);
}

}  // namespace

// Takes one availability code per reserved name, in the order of reserved_nodes, as the SETUP
// state collects them. The fields are copied under the lock, so it is not held while the mail is
// built and sent.
void cmReservation::setupErrorMail(const std::vector<int>& availability) {
    static const char fn[] = "void cmReservation::setupErrorMail()";
    readLock(fn);
    const String id = reservation_id, who = owner;
    const int start = start_time;
    std::vector<String> names;
    for (int i = 0; i < reserved_nodes.size(); ++i) names.push_back(reserved_nodes[i]);
    unlock(fn);
    LocalMailer mail;
    mail.initialize(recipients(who), String(),
                    String::format("Waveq_negotiator: 7858-800 Action Required for Reservation %s", id.c_str()));
    // The text is formatted first and passed as an argument to "%s", so a percent sign in an owner
    // or identifier is not read as a format again.
    mail.append_line("%s",
                     String::format("Waveq_negotiator: 7858-801\nReservation \"%s\" (owner=%s)\nis scheduled to start "
                                    "at %sand one or more reserved machines are not available for use.\n\nThe "
                                    "following machines are not available:\n",
                                    id.c_str(), who.c_str(), ctime_text(start).c_str())
                         .c_str());
    // Stops at the shorter of the two lists, since the names are read anew here and need not be as
    // many as the codes.
    for (size_t i = 0; i < availability.size() && i < names.size(); ++i)
        if (availability[i] != RES_AVAILABLE)
            mail.append_line("   %s:\t%s", names[i].c_str(), cmMachine::RESAvailabilityString(availability[i]).c_str());
    // A mail that cannot be sent is logged and otherwise ignored; the setup goes on without it.
    const int rc = mail.send();
    dprintfx(D_RESERVATION, "RES: Set-up mail for reservation %s %s.\n", id.c_str(),
             rc == 0 ? "sent" : "could not be sent");
}

// Reads the new mode from the object, so the caller sets it first and passes the former one in.
// Otherwise the mail would name the same mode twice.
void cmReservation::modeResetMail(int old_mode) {
    static const char fn[] = "void cmReservation::modeResetMail(int)";
    readLock(fn);
    const String id = reservation_id, who = owner, schedd = schedd_host;
    const int now_mode = mode;
    const char* st = stateName();
    unlock(fn);
    LocalMailer mail;
    mail.initialize(recipients(who), String(),
                    String::format("Waveq_negotiator: 7858-808 Mode Reset For Reservation %s", id.c_str()));
    mail.append_line(
        "%s", String::format("7858-809 Reservation %s was received from the\nSchedd on %s in state "
                             "%s\nwith mode %s after a Central Manager restart.\nThe reservation's mode "
                             "has been set to %s.\nThe mode can be restored to its previous value using "
                             "the wqchres command.",
                             id.c_str(), schedd.c_str(), st, reservation_mode(old_mode), reservation_mode(now_mode))
                  .c_str());
    mail.send();
}
