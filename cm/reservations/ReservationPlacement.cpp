// Reservation placement at the central manager: filing a reservation in
// the indexes and timer queues of its state, binding the steps the step
// queues file, the orphan list of steps whose reservation cannot take
// them, and choosing machines for a new or changed reservation. Every
// caller holds "Update Queues" (and "serverpath" to choose machines).
#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>

#include "config/SchedulerKind.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "reservations/Reservation.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"

namespace {

// The orphanpath holds one reference on each step it lists, taken under this label when an insert
// succeeds and given back when a remove succeeds. Keep the two paired wherever the list is
// changed.
const char kOrphanRef[] = "cm::orphanpath";
const char kActiveRef[] = "cm::active_reservation_path";
// Labels the release of the reference that a lookup in the reservation table leaves on its result.
const char kLookRef[] = "cm::enqueue_step_reservation";

const char* rid(const cmReservation* r) {
    return r->reservation_id.c_str();
}

// Gives an empty name when the step has no job or the job has no credential, so callers need no
// null checks of their own.
String owner_of(cmStep* s) {
    Job* j = s->job();
    Credential* c = j ? j->credential() : nullptr;
    return c ? c->uname() : String();
}
String group_of(cmStep* s) {
    Job* j = s->job();
    Credential* c = j ? j->credential() : nullptr;
    return c ? c->gname() : String();
}

// RESserverpath's order: a machine the changed reservation holds first,
// then the higher availability, the earlier end of the steps in the way,
// then the server path's own order.
bool res_rank(cmMachine* a, cmMachine* b) {
    // A strict order, as std::stable_sort needs: two machines equal on every key compare false
    // both ways. The first key that differs decides, so a machine with already_reserved 1 and
    // RESprio 0 goes ahead of one with already_reserved 0 and RESprio 5.
    if (a->already_reserved != b->already_reserved) return a->already_reserved > b->already_reserved;
    if (a->RESprio != b->RESprio) return a->RESprio > b->RESprio;
    if (a->latest_end_time != b->latest_end_time) return a->latest_end_time < b->latest_end_time;
    return machine_prio_compare(a, b) < 0;
}

}  // namespace

// One call sets all four timer queues alike: a positive period becomes their interval, while zero
// or a negative value stops them.
void cm::run_reservation_queues(int period_ms) {
    TimeDelayQueue* all[] = {&reservationsetupqueue, &reservationstartqueue, &reservationendqueue,
                             &reservationremovequeue};
    for (TimeDelayQueue* q : all) {
        if (period_ms > 0)
            q->update_interval(period_ms);
        else
            q->stop();
    }
}

// Keeps active_reservation_path sorted by reservation_start_time_compare. The binary search relies
// on that order, so what the comparison reads must not change while a reservation is on the list.
// Returns 1 when the reservation was added and 0 when it was found there already.
int cm::add_active_reservation(cmReservation* r) {
    auto at =
        std::lower_bound(active_reservation_path.begin(), active_reservation_path.end(), r,
                         [](cmReservation* a, cmReservation* b) { return reservation_start_time_compare(a, b) < 0; });
    if (at != active_reservation_path.end() && *at == r) return 0;
    // The list owns a reference of its own, which remove_active_reservation gives back.
    r->get_ref(kActiveRef);
    active_reservation_path.insert(at, r);
    return 1;
}

int cm::remove_active_reservation(cmReservation* r) {
    // Searches by pointer and not by start time, so the entry is found even if the list's order no
    // longer fits it.
    auto it = std::find(active_reservation_path.begin(), active_reservation_path.end(), r);
    if (it == active_reservation_path.end()) return 0;
    active_reservation_path.erase(it);
    // Released only after the erase, so the list never holds a pointer it has no reference for.
    r->rel_ref(kActiveRef);
    return 1;
}

// Takes the reservation out of the setup, start and end queues and off the active list whatever
// its state, so the caller need not know where it was filed. The table entry in reservations and
// the reservationremovequeue are left as they are.
void cm::unqueue_reservation(cmReservation* r) {
    reservationsetupqueue.remove(r);
    reservationstartqueue.remove(r);
    reservationendqueue.remove(r);
    remove_active_reservation(r);
}

// Files the reservation in the table, then in the queue that its state calls for, then gives
// waiting orphans another try. A duplicate in the table or a queue is only logged and the rest
// still runs. With resync set, mode bits that no longer fit the state are cleared. Returns true
// only when the mode was changed.
bool cm::enqueue_reservation(cmReservation* r, bool resync) {
    static const char fn[] = "bool enqueue_reservation(cmReservation*, bool)";
    if (reservations.insert(r))
        dprintfx(D_RESERVATION | D_QUEUE, "RES:%s: Reservation %s has been added to global_reservation_path.\n", fn,
                 rid(r));
    else
        dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on global_reservation_path.\n", fn, rid(r));
    // Kept from before any bit is cleared, so that several clears end in one comparison and at
    // most one mail.
    const int old_mode = r->mode;
    const long long now = Clock::now();
    // Clears only the given bits, under the reservation's write lock; the other mode bits stay.
    auto clear_bits = [&](int bits) {
        r->writeLock(fn);
        r->mode &= ~bits;
        r->unlock(fn);
    };
    switch (r->state) {
        // A waiting reservation has its setup ahead of it, so the setup timer is the one to run.
        case RESERVATION_WAITING:
            if (reservationsetupqueue.insert(r))
                dprintfx(D_RESERVATION | D_QUEUE, "RES:%s: Reservation %s has been added to reservationsetupqueue.\n",
                         fn, rid(r));
            else
                dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on reservationsetupqueue.\n", fn, rid(r));
            // Setup is due at start_time less setup_time: with a start of 10000 and a setup_time
            // of 600, the bits go once now reaches 9400. The cast makes the subtraction 64 bits
            // wide, matching now.
            if (resync && now >= static_cast<long long>(r->start_time) - r->setup_time &&
                (r->mode & (RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE))) {
                dprintfx(D_RESERVATION,
                         "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state whose setup "
                         "time has already passed.\n",
                         fn, rid(r), r->stateName());
                clear_bits(RESERVATION_REMOVE_ON_IDLE);
                clear_bits(RESERVATION_SHARED);
            }
            break;
        case RESERVATION_SETUP:
            if (reservationstartqueue.insert(r))
                dprintfx(D_RESERVATION | D_QUEUE, "RES:%s: Reservation %s has been added to reservationstartqueue.\n",
                         fn, rid(r));
            else
                dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on reservationstartqueue.\n", fn, rid(r));
            // No clock test is needed here, unlike the waiting case: the state itself says that
            // setup has begun.
            if (resync && (r->mode & (RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE))) {
                dprintfx(D_RESERVATION,
                         "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state.\n", fn, rid(r),
                         r->stateName());
                clear_bits(RESERVATION_REMOVE_ON_IDLE);
                clear_bits(RESERVATION_SHARED);
            }
            break;
        // An active reservation is filed twice: on the active list, and on the end queue that
        // times its finish.
        case RESERVATION_ACTIVE:
        case RESERVATION_ACTIVE_SHARED:
            if (add_active_reservation(r))
                dprintfx(D_RESERVATION | D_QUEUE, "RES:%s: Reservation %s has been added to active_reservation_path.\n",
                         fn, rid(r));
            else
                dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on active_reservation_path.\n", fn, rid(r));
            if (reservationendqueue.insert(r))
                dprintfx(D_RESERVATION | D_QUEUE, "RES:%s: Reservation %s has been added to reservationendqueue.\n", fn,
                         rid(r));
            else
                dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on reservationendqueue.\n", fn, rid(r));
            // Applies to both active states, whereas the SHARED bit below is cleared for
            // RESERVATION_ACTIVE alone. A reservation in RESERVATION_ACTIVE_SHARED keeps its
            // SHARED bit.
            if (resync && (r->mode & RESERVATION_REMOVE_ON_IDLE)) {
                dprintfx(D_RESERVATION, "RES:%s: Disabling REMOVE_ON_IDLE mode for reservation %s in %s state.\n", fn,
                         rid(r), r->stateName());
                clear_bits(RESERVATION_REMOVE_ON_IDLE);
            }
            if (resync && r->state == RESERVATION_ACTIVE && (r->mode & RESERVATION_SHARED)) {
                dprintfx(D_RESERVATION, "RES:%s: Disabling SHARED mode for reservation %s in %s state.\n", fn, rid(r),
                         r->stateName());
                clear_bits(RESERVATION_SHARED);
            }
            break;
        // Other states get no timer queue, but the reservation is in the table by now and its
        // orphans are still handled below.
        default:
            break;
    }
    const bool changed = r->mode != old_mode;
    if (changed) r->modeResetMail(old_mode);

    // Orphans waiting for this reservation are queued again: they bind now.
    std::vector<cmStep*> waiting;
    // Matching steps are collected first and handled afterwards, because the loop below removes
    // entries from orphanpath and the walk must not run over a list that is changing. The extra
    // reference keeps each step alive once the list's own reference is gone.
    orphanpath.for_each([&](cmStep* s) {
        // A step matches by the reservation it is bound to or by the one it asks for, since
        // enqueue_step_reservation makes orphans of both kinds.
        if (String(s->reservationId.c_str()) == r->reservation_id ||
            s->requested_reservation_id() == r->reservation_id) {
            s->get_ref(kOrphanRef);
            waiting.push_back(s);
        }
    });
    for (cmStep* s : waiting) {
        Step::writeLock(s, fn, __LINE__);
        // The list's reference is released only if the step was really taken off, so it cannot be
        // released twice.
        if (orphanpath.remove(s)) {
            s->rel_ref(kOrphanRef);
            dprintfx(D_RESERVATION | D_QUEUE, "RES:%s: Step %s has been removed from the orphanpath.\n", fn,
                     s->id().c_str());
        }
        dprintfx(D_RESERVATION, "RES:%s: Binding step %s to reservation %s.\n", fn, s->id().c_str(), rid(r));
        // The step leaves its queues and is added again under its write lock. This comes after the
        // reservation entered the table, so a lookup by id made during the refiling can find it.
        refile_step(s, [&] {
            leave_user_class_queues(s);
            add_to_user(s);
        });
        Step::unlock(s, fn, __LINE__);
        // Gives back the reference taken in the walk. It must follow the unlock, which still uses
        // the step.
        s->rel_ref(kOrphanRef);
    }
    return changed;
}

// Ends in one of four ways: nothing to do, ids wiped because the scheduler is not backfill, the
// step handed to its reservation, or the step put on the orphanpath.
void cm::enqueue_step_reservation(cmStep* s) {
    if (s->reservationId.empty() && s->requested_reservation_id().empty()) return;
    if (!backfill_scheduling()) {
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: step %s: Advance Reservation does not support the %s scheduler.\n",
                 s->id().c_str(), wq::scheduler_kind_name(configured_scheduler()));
        // Both ids are wiped, so the step goes on as one without a reservation and
        // dequeue_step_reservation later returns at once for it.
        s->reservationId = "";
        s->set_requested_reservation_id(String());
        return;
    }
    // Only logged; a terminated step is still filed like the others.
    if (s->state() == Step::TERMINATED)
        dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: Step %s is in TERMINATED state.\n", s->id().c_str());
    // A request wins over an existing binding: a step bound to r1 that asks for r2 is looked up
    // under r2.
    const bool asks = !s->requested_reservation_id().empty();
    const String id = asks ? s->requested_reservation_id() : String(s->reservationId.c_str());
    dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: %s = %s\n", s->id().c_str(),
             asks ? "requested_reservation_id" : "reservation_id", id.c_str());
    Reservation* found = reservations.find(id);
    auto* r = static_cast<cmReservation*>(found);
    if (!r) {
        // The reference is taken only when the insert succeeds, so a step already on the list does
        // not gain a second one.
        if (orphanpath.insert(s)) s->get_ref(kOrphanRef);
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: Reservation %s doesn't exist. Step %s has been added to the "
                 "orphanpath.\n",
                 id.c_str(), s->id().c_str());
        return;
    }
    // A step already bound is queued without a permission test. Only a step that asks must pass
    // canUse, by its owner and group, before it is bound.
    if (!asks) {
        r->enqueue_step(s);
    } else if (r->canUse(owner_of(s), group_of(s))) {
        r->bind_step(s);
    } else {
        // A refused step waits on the same list as one whose reservation is missing. It is tried
        // again when enqueue_reservation next runs for that id.
        if (orphanpath.insert(s)) s->get_ref(kOrphanRef);
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: The step owner %s has no permission to use reservation %s. Step %s "
                 "has been added to the orphanpath.\n",
                 owner_of(s).c_str(), id.c_str(), s->id().c_str());
    }
    // Balances the find above on all three branches; the path for a missing reservation returned
    // earlier with nothing to release.
    r->rel_ref(kLookRef);
}

// Undoes enqueue_step_reservation. While a request is still set, the step is looked for on the
// orphanpath only and no reservation is touched.
void cm::dequeue_step_reservation(cmStep* s) {
    if (!s->requested_reservation_id().empty()) {
        const int rc = orphanpath.remove(s);
        if (rc) s->rel_ref(kOrphanRef);
        dprintfx(D_RESERVATION,
                 "RES: dequeue_step_reservation: Step %s(requested_reservation_id=%s) has been removed from the "
                 "orphanpath (rc=%d).\n",
                 s->id().c_str(), s->requested_reservation_id().c_str(), rc);
        return;
    }
    if (s->reservationId.empty()) return;
    const String id(s->reservationId.c_str());
    dprintfx(D_RESERVATION, "RES: dequeue_step_reservation: step %s: reservation_id = %s\n", s->id().c_str(),
             id.c_str());
    if (auto* r = static_cast<cmReservation*>(reservations.find(id))) {
        r->dequeue_step(s);
        r->rel_ref(kLookRef);
        // A step filed as an orphan before its reservation came leaves too.
        if (orphanpath.remove(s)) s->rel_ref(kOrphanRef);
        return;
    }
    // With the reservation gone from the table, the orphanpath is the only place left to clear. An
    // rc of 0 means the step was not there, and then no reference is released.
    const int rc = orphanpath.remove(s);
    if (rc) s->rel_ref(kOrphanRef);
    dprintfx(
        D_RESERVATION,
        "RES: dequeue_step_reservation: Reservation %s doesn't exist. Step %s has been removed from the orphanpath "
        "(rc=%d).\n",
        id.c_str(), s->id().c_str(), rc);
}

// Leaves the step with neither a request nor a binding. It does not refile the step in the user
// and class queues; rebind_step does that around this call.
void cm::unbind_step(cmStep* s) {
    if (!s) {
        dprintfx(D_RESERVATION, "RES: unbind_step: cm_step==NULL\n");
        return;
    }
    s->set_requested_reservation_id(String());
    if (s->reservationId.empty()) return;
    // A copy, so the lookup and the messages keep the old id whatever happens to the step's field
    // meanwhile.
    const String id(s->reservationId.c_str());
    if (auto* r = static_cast<cmReservation*>(reservations.find(id))) {
        dprintfx(D_RESERVATION, "RES: unbind_step: Unbind step %s from reservation %s.\n", s->id().c_str(), id.c_str());
        r->unbind_step(s);
        r->rel_ref(kLookRef);
    } else {
        dprintfx(D_RESERVATION, "RES: unbind_step: step %s: reservation %s does not exist.\n", s->id().c_str(),
                 id.c_str());
    }
    // Cleared on both branches, so a step whose reservation has vanished does not keep a dead id.
    s->reservationId = "";
}

// Fills RESserverpath with the machines whose availability for the window is at least who, best
// first, and returns their number. The overloads that choose by count or by step read this list
// and do not build it, so this must run before them with the same window.
int cm::gatherMachinesAvailableForReservation(int begin, int end, cmReservation* existing, int who) {
    dprintfx(D_RESERVATION,
             "RES: gatherMachinesAvailableForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n", who,
             begin, end);
    RESserverpath.clear();
    BT_Path::Stack p(0, 5);
    for (void* e = serverpath.cursor().locate_first(p); e; e = serverpath.cursor().locate_next(p)) {
        auto* m = static_cast<cmMachine*>(e);
        const int rc = m->availableForReservation(begin, end, existing, who);
        // The availability is a level compared with who: when who is 2, a machine rated 1 is
        // skipped and one rated 2 or more is kept.
        if (rc < who) continue;
        RESserverpath.push_back(m);
        dprintfx(D_RESERVATION,
                 "RES: gatherMachinesAvailableForReservation: Machine %s(index=%d) has been enqueued to "
                 "RESserverpath(count=%d). rc = %d.\n",
                 m->name().c_str(), m->index, static_cast<int>(RESserverpath.size()), rc);
    }
    // The list was built in serverpath order, and a stable sort keeps that order between machines
    // that tie on every key.
    std::stable_sort(RESserverpath.begin(), RESserverpath.end(), res_rank);
    for (cmMachine* m : RESserverpath)
        dprintfx(D_RESERVATION,
                 "RES: RESserverpath: Machine %s: index=%d, already_reserved=%d, RESprio=%d, latest_end_time=%d, "
                 "machprio=%f\n",
                 m->name().c_str(), m->index, m->already_reserved, m->RESprio, m->latest_end_time,
                 static_cast<double>(m->machprio_key));
    dprintfx(D_RESERVATION, "RES: gatherMachinesAvailableForReservation: RESserverpath.count() = %d\n",
             static_cast<int>(RESserverpath.size()));
    return static_cast<int>(RESserverpath.size());
}

// Takes the first count machines of RESserverpath, which are the best ranked: with 5 gathered and
// a count of 3, the first three. A count of 0 succeeds with an empty result; a negative count or
// too short a list fails with nothing chosen.
bool cm::selectMachinesForReservation(int count, std::vector<cmMachine*>& out) {
    out.clear();
    if (count < 0 || static_cast<int>(RESserverpath.size()) < count) {
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: %d machines are available for reservation but %d have been "
                 "requested.\n",
                 static_cast<int>(RESserverpath.size()), count);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        out.push_back(RESserverpath[i]);
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: %s has been selected as one of the %d machines to reserve.\n",
                 RESserverpath[i]->name().c_str(), count);
    }
    return true;
}

// Chooses machines by name. On failure out is empty, and rc tells why a host was turned down. rc
// can also be set when the call succeeds, because an unknown name may be within the allowed
// number, so callers must test the returned bool.
bool cm::selectMachinesForReservation(const Vector<String>& hosts, int& rc, int begin, int end, cmReservation* existing,
                                      int who, int allowed, std::vector<cmMachine*>& out) {
    rc = 0;
    out.clear();
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
             who, begin, end);
    if (existing)
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: existing_res->reservation_id = %s\n",
                 rid(existing));
    // Only a list holding the single name "all" has this meaning. It rebuilds RESserverpath, gives
    // back every machine on it and ignores allowed; an empty result counts as failure with rc
    // still 0.
    if (hosts.size() == 1 && hosts[0] == "all") {
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: All available machines are requested: %d machines are on the "
                 "serverpath.\n",
                 serverpath.count());
        gatherMachinesAvailableForReservation(begin, end, existing, who);
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d machines are currently available.\n",
                 static_cast<int>(RESserverpath.size()));
        out = RESserverpath;
        return !out.empty();
    }
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d machine name(s) are in the specified hostlist.\n",
             hosts.size());
    for (int i = 0; i < hosts.size(); ++i) {
        auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(hosts[i].c_str()));
        if (!m) {
            rc = -11;
            dprintfx(D_RESERVATION,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not found in the Waveqor "
                     "cluster.\n",
                     hosts[i].c_str());
            // When no host may be missing, one unknown name already decides the outcome, so the
            // rest need not be looked up.
            if (allowed == 0) break;
            continue;
        }
        const int a = m->availableForReservation(begin, end, existing, who);
        if (a < who) {
            // -12 means no availability at all, and -13 means some availability but less than who
            // asks for.
            rc = a == 0 ? -12 : -13;
            dprintfx(D_RESERVATION,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not available for "
                     "reservation.\n",
                     hosts[i].c_str());
            break;
        }
        // A machine named more than once is stored once.
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s has been selected.\n", hosts[i].c_str());
    }
    // With 4 hosts, one of them unknown, and the other 3 selected, missing is 1: that passes when
    // allowed is 1 and fails when it is 0.
    const int missing = hosts.size() - static_cast<int>(out.size());
    if (missing > allowed) {
        dprintfx(D_ALWAYS,
                 "RES: selectMachinesForReservation: Not enough machines are available: %d machines in the specified "
                 "hostlist are not available (%d allowed).\n",
                 missing, allowed);
        // The partial choice is dropped so that a caller cannot reserve it by mistake.
        out.clear();
        return false;
    }
    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: Enough machines are available: %d machine(s) from the specified "
             "hostlist have been selected. %d not available (%d allowed).\n",
             static_cast<int>(out.size()), missing, allowed);
    return true;
}

// Lets the scheduler place the step on the machines in RESserverpath and returns those it used.
// The list must have been gathered for the wanted window first. Without a step, a scheduler, a map
// or a placement it returns false with out empty.
bool cm::selectMachinesForReservation(cmStep* step, std::vector<cmMachine*>& out) {
    out.clear();
    if (!step || !scheduler) return false;
    std::unique_ptr<Backfill> map = scheduler->create_vector_map(step);
    if (!map) return false;
    // Only the machines available for the window may be given.
    std::vector<char> open(static_cast<size_t>(cmModel::current().next_machine_number()) + 1, 0);
    for (cmMachine* m : RESserverpath)
        if (m->index >= 0 && static_cast<size_t>(m->index) < open.size()) open[static_cast<size_t>(m->index)] = 1;
    for (size_t i = 0; i < open.size(); ++i)
        if (!open[i]) map->clear_machine(static_cast<int>(i));
    // The step's class, initiator, quota and limit tests do not hold a
    // reservation's machines back (the step is not starting now).
    std::unique_ptr<Accumulator> placed = scheduler->schedule_step(step, map.get(), 1);
    if (!placed) {
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: step %s cannot be placed on the %d machines available.\n",
                 step->id().c_str(), static_cast<int>(RESserverpath.size()));
        return false;
    }
    // The placement may name a machine more than once; each is given back once, in the order it
    // first appears.
    for (cmMachine* m : placed->machines())
        if (std::find(out.begin(), out.end(), m) == out.end()) {
            out.push_back(m);
            dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s has been selected for step %s.\n",
                     m->name().c_str(), step->id().c_str());
        }
    return !out.empty();
}

// Moves a step to the reservation id within one refiling: out of its queues, ids changed, back in.
// The order matters, since add_to_user has to see the new ids. Both callers here hold the step's
// write lock.
void cm::rebind_step(cmStep* s, const String& id, bool unbind_first, bool clear_request) {
    refile_step(s, [&] {
        leave_user_class_queues(s);
        // Must come before the new id is stored, because unbind_step finds the old reservation
        // through reservationId and then empties it. It drops the request as well, so
        // clear_request matters only when this is skipped.
        if (unbind_first) unbind_step(s);
        s->reservationId = id.c_str();
        if (clear_request) s->set_requested_reservation_id(String());
        add_to_user(s);
    });
    // Sent after the refiling, when the step already carries its new id.
    send_job_bind_info(s);
}

// Works in two ways. A step whose request is not MAKERES is moved alone, leaving any old
// reservation first. A step that asks for MAKERES brings along every step of its job that still
// carries that request, and all of them go to the reservation.
void cm::bind_reservation_step(cmStep* s, cmReservation* r, const char* cmd) {
    static const char fn[] = "void cm::bind_reservation_step(cmStep*, cmReservation*, const char*)";
    static const String kMakeres("MAKERES");
    if (s->requested_reservation_id() != kMakeres) {
        Step::writeLock(s, fn, __LINE__);
        dprintfx(D_ALWAYS, "RES: %s: Bind step %s only to reservation %s\n", cmd, s->id().c_str(), rid(r));
        rebind_step(s, r->reservation_id, true, false);
        Step::unlock(s, fn, __LINE__);
        return;
    }
    Job* job = s->job();
    if (!job) return;
    // The ids are copied first and each step is then looked up in global_steppath, so the work is
    // done on the step filed there; one that is not found is passed over.
    std::vector<String> ids;
    for (int i = 0; i < job->stepCount(); ++i)
        if (Step* x = job->step(i)) ids.push_back(x->id());
    for (const String& sid : ids) {
        // The path is locked only for the lookup. The step stays usable afterwards through the
        // reference released at the end of the loop body.
        TracedLock::read(global_steppath.lock(), fn, "global_steppath");
        cmStep* x = global_steppath.do_find(&sid);
        TracedLock::release(global_steppath.lock(), fn, "global_steppath");
        if (!x) continue;
        // Tested for each step, so steps of the same job with another request, or with none, keep
        // what they have.
        if (x->requested_reservation_id() == kMakeres) {
            Step::writeLock(x, fn, __LINE__);
            dprintfx(D_ALWAYS, "RES: %s: Bind step %s to reservation %s\n", cmd, x->id().c_str(), rid(r));
            // The request must be cleared here: enqueue_step_reservation prefers a request to a
            // binding and would look for a reservation named MAKERES.
            rebind_step(x, r->reservation_id, false, true);
            Step::unlock(x, fn, __LINE__);
        }
        x->rel_ref(fn);
    }
}

// False for an unknown id as well as for a reservation in any state but the two active ones.
bool cm::reservation_active(const String& id) {
    Reservation* r = reservations.find(id);
    if (!r) return false;
    // The state is read before the reference is released, since the reservation may not be touched
    // after that.
    const bool yes = r->state == RESERVATION_ACTIVE || r->state == RESERVATION_ACTIVE_SHARED;
    r->rel_ref("ReservationTable");
    return yes;
}

// The pointer is only compared with null after the release and never followed, so it does not
// matter whether the reservation still lives.
bool cm::reservation_exists(const String& id) {
    Reservation* r = reservations.find(id);
    if (r) r->rel_ref("ReservationTable");
    return r != nullptr;
}
