// A machine's view of the reservations that hold it, its availability for
// a new reservation, its readiness when one sets up, and the per-node
// placement check of its adapters.
//
// The view is the machine's reservations by start time (each with a
// counted reference); from it come the active reservation's identifier
// and the next set-up time, which the schedulers read under the machine
// lock.
#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>

#include "base/ResourceAmount.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "records/Adapter.h"
#include "reservations/Reservation.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

namespace {

// Maintains a start-ordered list of reservations per machine and answers from it whether a step or
// a new reservation fits a time window. Adding, removing or requeueing changes the list under the
// machine lock and then recomputes the active identifier and next set-up time. Availability tests
// combine overlap with that list and the end times of resident steps, leaving their result and the
// latest end time on the machine. Readiness looks instead at the startd state and the steps still
// present. This tag names the list's reference, so get_ref and rel_ref must both use it.
const char kViewRef[] = "cmMachine::reservation_path";

// The window a reservation holds: from its setup begin to its end.
long long setup_begin(const cmReservation* r) {
    // Widened before the subtraction so the result cannot wrap in int. A start of 1000 with a
    // setup of 100 gives 900.
    return static_cast<long long>(r->start_time) - r->setup_time;
}
// The end is exclusive for the overlap tests. It stays in long long because a late start plus a
// long duration can pass INT_MAX: 2147483000 + 1000 is 2147484000, above 2147483647.
long long window_end(const cmReservation* r) {
    return static_cast<long long>(r->start_time) + r->duration;
}

// The timer queues' order: start time, then identifier.
bool by_start(const cmReservation* a, const cmReservation* b) {
    if (a->start_time != b->start_time) return a->start_time < b->start_time;
    // Equal start times fall back to the identifier, so the position in the list does not depend
    // on the order in which reservations were added.
    return compare(a->reservation_id, b->reservation_id) < 0;
}

// Makes a time readable for the log. INT_MAX is the mark for no coming set-up and is printed by
// name rather than as a date; a time that ctime_r cannot convert is printed as a plain number.
String time_text(int t) {
    if (t == INT_MAX) return String("INT_MAX");
    char buf[64] = "";
    const time_t v = t;
    if (!ctime_r(&v, buf)) return String::format("%d", t);
    String s(buf);
    // ctime_r ends its text with a newline, which would split the log line.
    if (!s.empty() && s[s.length() - 1] == '\n') s = s.substr(0, s.length() - 1);
    return s;
}

// Brings a window bound back into int for the stored fields and the %d log arguments, saturating
// at the limits instead of wrapping.
int clamp_int(long long v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

}  // namespace

// Puts a reservation into the view at most once, and only a real insertion takes a reference. A
// duplicate is logged and changes nothing, so one later removal still balances the count.
void cmMachine::addReservation(cmReservation* r) {
    static const char fn[] = "void cmMachine::addReservation(cmReservation*)";
    if (!r) {
        dprintfx(D_RESERVATION, "RES: cmMachine::addReservation: machine %s: cm_res==NULL\n", name().c_str());
        return;
    }
    lock(fn);
    // Searched by pointer from end to end, not by the sort key, so an entry is found even if its
    // start time has changed since it was inserted.
    if (std::find(reservations_.begin(), reservations_.end(), r) != reservations_.end()) {
        dprintfx(D_RESERVATION,
                 "RES: ATTENTION: cmMachine::addReservation: reservation %s was already enqueued to reservation_path "
                 "of machine %s.\n",
                 r->reservation_id.c_str(), name().c_str());
    } else {
        r->get_ref(kViewRef);
        reservations_.insert(std::upper_bound(reservations_.begin(), reservations_.end(), r, by_start), r);
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmMachine::addReservation: reservation %s has been enqueued to reservation_path of machine "
                 "%s(OK).\n",
                 r->reservation_id.c_str(), name().c_str());
        // Must follow the insertion, because the derived values are read from the first two
        // entries of the list.
        resetReservationValues();
    }
    unlock(fn);
}

// Undoes addReservation or requeueReservation. A reservation that is not in the list is logged and
// keeps its count, since this view holds no reference to it.
void cmMachine::removeReservation(cmReservation* r) {
    static const char fn[] = "void cmMachine::removeReservation(cmReservation*)";
    if (!r) {
        dprintfx(D_RESERVATION, "RES: cmMachine::removeReservation: machine %s: cm_res==NULL\n", name().c_str());
        return;
    }
    lock(fn);
    auto it = std::find(reservations_.begin(), reservations_.end(), r);
    if (it != reservations_.end()) {
        reservations_.erase(it);
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmMachine::removeReservation: reservation %s has been dequeued from reservation_path of machine "
                 "%s(OK).\n",
                 r->reservation_id.c_str(), name().c_str());
        resetReservationValues();
        unlock(fn);
        // Released last: this may be the final reference, and the log line and the list still
        // needed the reservation. Doing it after the unlock also keeps any cleanup out of the
        // machine lock.
        r->rel_ref(kViewRef);
        return;
    }
    dprintfx(D_RESERVATION,
             "RES: ATTENTION: cmMachine::removeReservation: reservation %s is not enqueued to reservation_path of "
             "machine %s.\n",
             r->reservation_id.c_str(), name().c_str());
    unlock(fn);
}

// Moves a reservation to the place its current start time calls for, or adds it if it is missing.
// Call it after the start time changes, as the sorted insertions and the derived values depend on
// the order.
void cmMachine::requeueReservation(cmReservation* r) {
    static const char fn[] = "void cmMachine::requeueReservation(cmReservation*)";
    if (!r) {
        dprintfx(D_RESERVATION, "RES: cmMachine::requeueReservation: machine %s: cm_res==NULL\n", name().c_str());
        return;
    }
    lock(fn);
    auto it = std::find(reservations_.begin(), reservations_.end(), r);
    const bool had = it != reservations_.end();
    // The old entry goes before the new place is searched for, so the list never holds the
    // reservation twice and its outdated position cannot disturb the binary search.
    if (had) reservations_.erase(it);
    // A reservation that was already listed keeps the reference it had; only a newcomer takes one.
    // Taking one in both cases would leave a count that removeReservation never gives back.
    if (!had) r->get_ref(kViewRef);
    reservations_.insert(std::upper_bound(reservations_.begin(), reservations_.end(), r, by_start), r);
    dprintfx(
        D_RESERVATION | D_QUEUE,
        "RES: cmMachine::requeueReservation: reservation %s has been enqueued to reservation_path of machine %s.\n",
        r->reservation_id.c_str(), name().c_str());
    resetReservationValues();
    unlock(fn);
}

// Derives active_reservation and next_reservation_setup_time from the front of the list. It takes
// no lock itself: the callers here hold the machine lock and call it after each change. A change
// of a listed reservation's state alone does not refresh the values until this runs again.
void cmMachine::resetReservationValues() {
    const char* me = name().c_str();
    if (reservations_.empty()) {
        active_reservation = String();
        next_reservation_setup_time = INT_MAX;
        dprintfx(D_RESERVATION, "RES: cmMachine::resetReservationValues: There is no reservation on machine %s.\n", me);
    } else {
        cmReservation* first = reservations_.front();
        // Any state other than waiting counts as active. With a waiting first entry that starts at
        // 1000 and has a setup of 100, the active identifier is empty and the next set-up time is
        // 900; once it has left the waiting state, its identifier is active and the next time
        // comes from the second entry, or is INT_MAX without one.
        if (first->state == RESERVATION_WAITING) {
            active_reservation = String();
            next_reservation_setup_time = clamp_int(setup_begin(first));
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::resetReservationValues: reservation %s is not active on machine %s.\n",
                     first->reservation_id.c_str(), me);
        } else {
            active_reservation = first->reservation_id;
            dprintfx(D_RESERVATION, "RES: cmMachine::resetReservationValues: reservation %s is active on machine %s.\n",
                     first->reservation_id.c_str(), me);
            if (reservations_.size() > 1) {
                next_reservation_setup_time = clamp_int(setup_begin(reservations_[1]));
                dprintfx(D_RESERVATION,
                         "RES: cmMachine::resetReservationValues: reservation %s is the second reservation on machine "
                         "%s.\n",
                         reservations_[1]->reservation_id.c_str(), me);
            } else {
                next_reservation_setup_time = INT_MAX;
                dprintfx(D_RESERVATION, "RES: resetReservationValues: Only 1 reservation is found on machine %s.\n",
                         me);
            }
        }
    }
    dprintfx(D_RESERVATION,
             "RES: cmMachine::resetReservationValues: machine %s: _active_reservation=%s, "
             "_next_reservation_setup_begin_time=%s\n",
             me, active_reservation.c_str(), time_text(next_reservation_setup_time).c_str());
}

// Returns the first listed reservation whose window, set-up time included, meets the half-open
// interval from begin to end, or null. The entry passed as skip is ignored, so a reservation being
// changed does not collide with itself. It takes no lock; the returned pointer carries no extra
// reference, so use it while the list cannot change.
cmReservation* cmMachine::overlapWithReservation(int begin, int end, cmReservation* skip) {
    static const char fn[] = "cmMachine::overlapWithReservation(int, int, cmReservation*)";
    for (cmReservation* r : reservations_) {
        if (r == skip) continue;
        // Touching is not overlapping. A reservation with start 1000, setup 100 and duration 500
        // holds 900 to 1500: a request for 800 to 900 ends the scan here, and one for 1500 to 1600
        // fails the window_end test below, while 1499 to 1600 is a hit.
        if (setup_begin(r) >= end) {
            dprintfx(D_RESERVATION, "RES: %s: end_time %d is before begin time %d of reservation %s.\n", fn, end,
                     clamp_int(setup_begin(r)), r->reservation_id.c_str());
            return nullptr;
        }
        if (window_end(r) > begin) {
            dprintfx(D_RESERVATION, "RES: %s: interval (%d,%d) overlaps with reservation %s (%d,%d).\n", fn, begin, end,
                     r->reservation_id.c_str(), clamp_int(setup_begin(r)), clamp_int(window_end(r)));
            return r;
        }
        dprintfx(D_RESERVATION, "RES: %s: start_time %d is beyond end time %d of reservation %s.\n", fn, begin,
                 clamp_int(window_end(r)), r->reservation_id.c_str());
    }
    return nullptr;
}

// Tells whether the step, run here from now on, would meet a reservation that bars it. The step's
// own reservation and active shared ones do not count. The extra seconds lengthen the step's
// expected stay; a null step gives false.
bool cmMachine::overlapWithReservation(cmStep* step, int seconds) {
    static const char fn[] = "bool cmMachine::overlapWithReservation(cmStep*, int)";
    if (!step) return false;
    // A step bound to a reservation that has started runs on its machines
    // only: any other machine is as good as reserved for it.
    if (!step->reservationId.empty()) {
        const String own_id(step->reservationId.c_str());
        const bool mine = std::any_of(reservations_.begin(), reservations_.end(),
                                      [&](const cmReservation* r) { return r->reservation_id == own_id; });
        // Being bound to a reservation elsewhere bars the machine only once that reservation is
        // active. Until then the step is judged by its time window like an unbound one.
        if (!mine && cmModel::current().reservation_active(own_id)) {
            dprintfx(D_RESERVATION, "RES: Machine %s is not in reservation %s.\n", name().c_str(), own_id.c_str());
            return true;
        }
    }
    if (reservations_.empty()) return false;
    // The scheduler's virtual time takes precedence, so a look at a future moment tests the window
    // from that moment; the real clock serves only when no positive virtual time is set.
    long long begin = ResourceAmountTime::systemTime(ResourceAmountTime::currentVirtualSpace);
    if (begin <= 0) begin = Clock::now();
    long long end = 0;
    // A running step already has a fixed end, so its hard_end is used. For any other step the end
    // is estimated as the start plus its hard wall clock limit.
    if (step->hard_end > 0 && step->isRunningLike())
        end = step->hard_end;
    else
        end = begin + step->stepVars().wallClockLimit.hard();
    end += seconds;
    // An end before the start, or beyond int, is taken as open-ended, the cautious choice. With
    // begin 1000, hard_end 900 and no extra seconds, the window becomes 1000 to INT_MAX, so every
    // later reservation is in the way.
    if (end < begin || end > INT_MAX) end = INT_MAX;
    const int b = clamp_int(begin), e = clamp_int(end);
    // Stays null when the step's reservation is not on this machine, and then nothing is skipped.
    cmReservation* own = nullptr;
    for (cmReservation* r : reservations_)
        if (r->reservation_id == String(step->reservationId.c_str())) own = r;
    cmReservation* hit = overlapWithReservation(b, e, own);
    // Passes over active shared reservations until a barring one is met or none is left. For a
    // step from 100 to 200, an active shared window of 50 to 150 is passed, then a waiting one of
    // 180 to 300 is found and the answer is true.
    while (hit && hit->state == RESERVATION_ACTIVE_SHARED) {
        dprintfx(D_RESERVATION, "%s: Step %s overlaps with reservation %s, but the reservation is SHARED.\n", fn,
                 step->id().c_str(), hit->reservation_id.c_str());
        // Later reservations of the machine may still be met: look on past it.
        cmReservation* next = nullptr;
        // The search resumes behind the current hit, so each round moves further down the list and
        // the loop must end.
        bool past = false;
        for (cmReservation* r : reservations_) {
            if (r == hit) {
                past = true;
                continue;
            }
            if (!past || r == own) continue;
            if (setup_begin(r) >= e) break;
            if (window_end(r) > b) {
                next = r;
                break;
            }
        }
        hit = next;
    }
    if (!hit) return false;
    dprintfx(D_RESERVATION, "%s: Step %s would overlap with Reservation %s\n", fn, step->id().c_str(),
             hit->reservation_id.c_str());
    return true;
}

bool cmMachine::reservationBlocks(cmStep* step) {
    if (!overlapWithReservation(step, 0)) return false;
    dprintfx(D_NEGOTIATE | D_RESERVATION,
             "RES: Step %s cannot run on machine %s because it would overlap with a reservation.\n", step->id().c_str(),
             name().c_str());
    return true;
}

// Finds the latest hard_end among the resident steps and leaves it in latest_end_time as well as
// returning it; each call overwrites the former value. Subset 1 leaves out preemptable steps, and
// steps bound to r are left out whenever r is given. The result is 0 when no step counts.
int cmMachine::runningStepsEndtime(int subset, cmReservation* r) {
    latest_end_time = 0;
    if (resident_steps.count() == 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::runningStepsEndtime: machine %s: There are no running steps on this machine.\n",
                 name().c_str());
        return 0;
    }
    const String skip = r ? r->reservation_id : String();
    resident_steps.for_each([&](cmStep* s) {
        // The test of r matters: without a reservation skip is empty, and comparing alone would
        // drop every step that is bound to none.
        if (r && String(s->reservationId.c_str()) == skip) return;
        if (subset == 1 && s->preemptable) return;
        if (s->hard_end > latest_end_time) latest_end_time = s->hard_end;
    });
    dprintfx(D_RESERVATION, "RES: cmMachine::runningStepsEndtime: machine %s: subset = %d latest_end_time = %d\n",
             name().c_str(), subset, latest_end_time);
    return latest_end_time;
}

// Rates this machine for a reservation from begin to end: 0 not permitted, 1 another reservation
// overlaps, 2 running steps end too late, 3 free for an administrator only, 4 available. The tests
// run in that order and the first obstacle decides. When an existing reservation is changed, its
// own window and its bound steps do not count against it.
int cmMachine::availableForReservation(int begin, int end, cmReservation* existing, int who) {
    const char* fn = "int cmMachine::availableForReservation(int, int, cmReservation*, RESPrio)";
    if (existing)
        dprintfx(D_RESERVATION, "RES: cmMachine::availableForReservation: existing_res=%s\n",
                 existing->reservation_id.c_str());
    lock(fn);
    // A configured machine answers by its configuration as it is now (the
    // mark is otherwise filled only when the machines are queried).
    if (WqConfigRecords::is_configured(this)) {
        // Without a snapshot the permission mark keeps its last value.
        if (std::shared_ptr<const ConfigSnapshot> snap = WqConfigRecords::snapshot())
            set_reservation_permitted(
                snap->machineSettings(name().c_str()).getBool(wq::setting::RESERVATION_PERMITTED) ? 1 : 0);
    }
    int answer = 4;
    // The mark that sorts a machine first in a change's selection lasts
    // only as long as that look: every new test starts without it.
    already_reserved = 0;
    if (!reservation_permitted()) {
        dprintfx(D_RESERVATION, "RES: cmMachine::availableForReservation: machine %s: reservation_permitted=False\n",
                 name().c_str());
        answer = 0;
    } else {
        if (existing && std::find(reservations_.begin(), reservations_.end(), existing) != reservations_.end()) {
            dprintfx(D_RESERVATION, "RES: %s: machine %s is already reserved by reservation %s.\n", fn, name().c_str(),
                     existing->reservation_id.c_str());
            // Set before the overlap tests, so the mark holds even when the answer turns out to be
            // 1 or 2.
            already_reserved = 1;
        }
        if (overlapWithReservation(begin, end, existing)) {
            answer = 1;
        } else if (runningStepsEndtime(0, existing) > begin) {
            RecordRef<WqCluster> c = WqConfigRecords::cluster();
            // With no cluster record the priority counts as not high, and answer 3 is out of
            // reach.
            const bool high = c && stricmp(c->getString(wq::setting::RESERVATION_PRIORITY).c_str(), "high") == 0;
            // Saved because the next call overwrites latest_end_time. Say begin is 400, a
            // preemptable step ends at 500 and a nonpreemptable one at 300: the first look gives
            // 500, the second 300, so caller class 3 under high priority gets answer 3, and 500 is
            // put back.
            const int all_end = latest_end_time;
            if (who == 3 && high && runningStepsEndtime(1, existing) <= begin) {
                dprintfx(D_RESERVATION,
                         "RES: cmMachine::availableForReservation: machine %s: machine can be reserved by WQ admin "
                         "only.\n",
                         name().c_str());
                answer = 3;
            } else {
                dprintfx(D_RESERVATION,
                         "RES: cmMachine::availableForReservation: machine %s: the time period overlaps with running "
                         "steps.\n",
                         name().c_str());
                answer = 2;
            }
            // The ranking sorts by the end of all the steps that stand in the way.
            latest_end_time = all_end;
        }
    }
    RESprio = answer;
    unlock(fn);
    return answer;
}

// Tells whether a resident step is bound to the given reservation. The walk visits all steps, so
// the found flag keeps later matches from being logged. An empty identifier would match steps
// bound to no reservation.
bool cmMachine::runningBoundSteps(const String& id) {
    static const char fn[] = "bool cmMachine::runningBoundSteps(string)";
    lock(fn);
    bool found = false;
    if (resident_steps.count() == 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::runningBoundSteps: machine %s: There are no running steps on this machine.\n",
                 name().c_str());
    } else {
        resident_steps.for_each([&](cmStep* s) {
            if (!found && String(s->reservationId.c_str()) == id) {
                found = true;
                dprintfx(D_RESERVATION,
                         "RES: cmMachine::runningBoundSteps: Step %s bound to %s is running on machine %s.\n",
                         s->id().c_str(), id.c_str(), name().c_str());
            }
        });
        if (!found)
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::runningBoundSteps: No steps bound to %s is running on machine %s.\n", id.c_str(),
                     name().c_str());
    }
    unlock(fn);
    return found;
}

// Checks the startd before the steps, so a daemon that cannot start work is reported even when a
// step is also in the way. The result is one of the codes that RESAvailabilityString turns into
// text.
int cmMachine::prepareForReservationUse() {
    static const char fn[] = "RESAvailability cmMachine::prepareForReservationUse()";
    if (!startd_runs_here()) {
        dprintfx(D_RESERVATION, "RES: %s: Startd is not configured to run on machine %s.\n", fn, name().c_str());
        return RES_STARTD_DOWN;
    }
    const String& st = startd_state();
    if (st == "Down") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is down on machine %s.\n", fn, name().c_str());
        return RES_STARTD_DOWN;
    }
    if (st == "Suspend") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is in suspend state on machine %s.\n", fn, name().c_str());
        return RES_STARTD_SUSPEND;
    }
    if (st == "Flush") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is flushed on machine %s.\n", fn, name().c_str());
        return RES_STARTD_FLUSH;
    }
    if (st == "Drain" || st == "Draining" || st == "Drained") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is draining or drained on machine %s.\n", fn, name().c_str());
        return RES_STARTD_DRAIN;
    }
    int answer = RES_AVAILABLE;
    resident_steps.for_each([&](cmStep* s) {
        // Only a step that is both unbound and nonpreemptable stands in the way; steps bound to
        // any reservation are passed over. The walk goes on after a hit so that each such step is
        // logged.
        if (s->reservationId.empty() && !s->preemptable) {
            dprintfx(D_RESERVATION, "RES: %s: Machine %s is running nonpreemptable step %s.\n", fn, name().c_str(),
                     s->id().c_str());
            answer = RES_NONPREEMPTABLE;
        }
    });
    if (answer == RES_AVAILABLE)
        dprintfx(D_RESERVATION, "RES: %s: Machine %s is available for use by a reservation.\n", fn, name().c_str());
    return answer;
}

// Gives the message for a readiness code. It also covers RES_NOT_IN_CM, which
// prepareForReservationUse never returns; an unlisted value yields UNKNOWN.
String cmMachine::RESAvailabilityString(int value) {
    switch (value) {
        case RES_AVAILABLE:
            return String("Available for use by a reservation.");
        case RES_NOT_IN_CM:
            return String("7858-802 This machine is not in the Central Manager's machine list.");
        case RES_STARTD_DOWN:
            return String("7858-803 Startd is not running.");
        case RES_NONPREEMPTABLE:
            return String("7858-804 One or more nonpreemptable steps are running.");
        case RES_STARTD_FLUSH:
            return String("7858-805 Startd is in flush state.");
        case RES_STARTD_DRAIN:
            return String("7858-806 Startd is in draining or drained state.");
        case RES_STARTD_SUSPEND:
            return String("7858-807 Startd is in suspend state.");
        default:
            return String("UNKNOWN");
    }
}

// Copies the identifiers in list order under the lock, so the caller can use them afterwards
// without the lock or a reference to the reservations.
std::vector<String> cmMachine::reservation_names() {
    static const char fn[] = "cmMachine::reservation_names()";
    lock(fn);
    std::vector<String> out;
    for (cmReservation* r : reservations_) out.push_back(r->reservation_id);
    unlock(fn);
    return out;
}

// Matches by adapter name and network type together, not by pointer, so a separate record
// describing the same adapter counts. A null argument gives false and null list entries are
// skipped.
bool cmMachine::hasAdapter(const WqAdapter* adapter) const {
    if (!adapter) return false;
    // The cast is needed only because adapters() is not const; the list is just read here.
    ContextVector<WqAdapter>& list = const_cast<cmMachine*>(this)->adapters();
    for (int i = 0; i < list.size(); ++i) {
        const WqAdapter* a = list[i];
        if (a && a->adapterName() == adapter->adapterName() && a->networkType() == adapter->networkType()) return true;
    }
    return false;
}

// A step without an Extra record yields a shared empty string, so the returned reference is valid
// in either case and reading does not create the record.
const String& cmStep::requested_reservation_id() const {
    static const String none;
    const Extra* e = extra_if_any();
    return e ? e->requested_reservation_id : none;
}

void cmStep::set_requested_reservation_id(const String& id) {
    // Clearing an identifier on a step with no Extra record has nothing to do and returns early;
    // where the record exists, an empty value does overwrite the old one.
    if (id.empty() && !extra_if_any()) return;
    extra().requested_reservation_id = id;
}
