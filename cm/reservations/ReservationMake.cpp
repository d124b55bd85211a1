// MakeReservation (123) at the central manager (ReservationCommands.h).
#include <climits>
#include <ctime>
#include <vector>

#include "config/SchedulerKind.h"
#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/MakeReservationParms.h"
#include "reservations/Reservation.h"
#include "reservations/ReservationCommands.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "trans/BodiesReservation.h"
#include "trans/BodiesSchedd.h"
#include "trans/SenderRole.h"
#include "xdr/WqStream.h"

// Turns one request of a schedule daemon into a filed reservation, or into a reason code whose
// name goes to the log. do_command reads the request into parms_, then runs checkRequest,
// checkLimits, selectMachines and makeReservation in that order, stopping at the first that
// returns non-zero. The steps share members: rc_ carries the code, user_ and group_ pass from the
// limits to the counts, and machines_ and step_ pass from the selection to the new reservation.
// The chain runs under the "Update Queues" write lock, so the counts and the index it tests are
// still those it changes. Success is answered inside makeReservation, and failure or a repeated
// request in do_command.
const char* reservation_rc_name(int rc) {
    switch (rc) {
        case 0:
            return "RESERVATION_OK";
        case -1:
            return "RESERVATION_LIMIT_EXCEEDED";
        case -2:
            return "RESERVATION_TOO_CLOSE";
        case -3:
            return "RESERVATION_NO_STORAGE";
        case -5:
            return "RESERVATION_CONFIG_ERR";
        case -6:
            return "RESERVATION_GROUP_LIMIT_EXCEEDED";
        case -7:
            return "RESERVATION_USER_LIMIT_EXCEEDED";
        case -11:
            return "RESERVATION_HOST_NOT_IN_CLUSTER";
        case -12:
            return "RESERVATION_HOST_NOT_PERMITTED";
        case -13:
            return "RESERVATION_NO_MACHINE";
        case -14:
            return "RESERVATION_SCHEDULER_NOT_SUPPORTED";
        case -15:
            return "RESERVATION_JOB_NOT_EXIST";
        case -16:
            return "RESERVATION_JOB_NOT_IDLE";
        case -17:
            return "RESERVATION_NOT_EXIST";
        case -18:
            return "RESERVATION_REQUEST_DATA_NOT_VALID";
        case -19:
            return "RESERVATION_NO_PERMISSION";
        case -20:
            return "RESERVATION_TOO_LONG";
        case -21:
            return "RESERVATION_WRONG_STATE";
        default:
            return "RESERVATION_UNKNOWN_RC";
    }
}

namespace {

const char* rc_name(int rc) {
    return reservation_rc_name(rc);
}

// Turns the stream round to sending and writes the code as one integer. A failed send is logged
// and not reported to the caller, so what was done before it, such as a reservation being made,
// goes on regardless.
void answer(WqStream& s, int code) {
    s.encode();
    wq::AckBody a(code);
    if (!wq::encode_body(s, a))
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: Cannot send the answer %d to the schedd.\n", code);
}

// Whether the cluster lists the user among its administrators.
bool owner_is_admin(const String& user) {
    // Without a cluster record nobody counts as an administrator, so do_command then drops the
    // administrator flag from the request.
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (!c) return false;
    for (const String& a : c->admins())
        if (a == user) return true;
    return false;
}

// The text ends with its own newline, also in the "?" fallback, which is why the duplicate message
// in checkRequest has none in its format. localtime_r fills a local struct, so threads do not
// share a buffer.
String ctime_text(int t) {
    char buf[64];
    time_t v = t;
    struct tm tm;
    if (!localtime_r(&v, &tm) || !strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y\n", &tm)) return "?\n";
    return buf;
}

}  // namespace

// Both references may be absent: parms_ is null when the request was not read, and step_ is set
// only for a request by job step. The negotiator thread is tapped on every path, also after a
// refusal, once the command is over.
MakeReservationInboundTransaction::~MakeReservationInboundTransaction() {
    if (parms_) parms_->rel_ref(nullptr);
    if (step_) step_->rel_ref("MakeReservationInboundTransaction");
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// Decodes into a local body and copies the fields one by one into a record of the transaction's
// own, since the later steps use parms_ after the body has gone out of scope. A body that decodes
// but carries another kind of parameters fails the cast and counts as unread. A field added to the
// request must be added to the copy too, or it keeps its default.
int MakeReservationInboundTransaction::receiveRequestfromSchedd() {
    stream_->decode();
    wq::MakeReservationRequestBody body;
    wq::BodyFree freed(body);
    auto* p = wq::decode_body(*stream_, body) ? dynamic_cast<WqMakeReservationParms*>(body.parms) : nullptr;
    if (!p) {
        dprintfx(D_ALWAYS,
                 "RES: MakeReservationInboundTransaction::receiveRequestfromSchedd: Cannot receive reservation "
                 "request.\n");
        return -1;
    }
    parms_ = new WqMakeReservationParms;
    parms_->get_ref(nullptr);
    WqMakeReservationParms& q = *parms_;
    q.start_time = p->start_time;
    q.duration = p->duration;
    q.data_type = p->data_type;
    q.num_nodes = p->num_nodes;
    q.hostlist = p->hostlist;
    q.jobstep = p->jobstep;
    q.mode = p->mode;
    q.users = p->users;
    q.groups = p->groups;
    q.group = p->group;
    q.owner = p->owner;
    q.is_admin = p->is_admin;
    q.schedd_host = p->schedd_host;
    q.submit_host = p->submit_host;
    q.reservation_number = p->reservation_number;
    // The identifier is the schedule daemon's host, a dot, its number and ".r": host "nodeA" with
    // number 12 gives "nodeA.12.r". A repeated request builds the same text, which is how
    // checkRequest recognises it.
    id_ = parms_->schedd_host;
    id_ += ".";
    id_ += String(std::to_string(parms_->reservation_number).c_str());
    id_ += ".r";
    dprintfx(D_ALWAYS,
             "RES: MakeReservationCmd: MakeReservationInboundTransaction::receiveRequestfromSchedd: Received request "
             "to make reservation %s\n",
             id_.c_str());
    return 0;
}

int MakeReservationInboundTransaction::checkRequest() {
    static const char me[] = "RES: MakeReservationInboundTransaction::checkRequest";
    cm* d = cm::thecm;
    const WqMakeReservationParms& p = *parms_;
    // Set ahead of the tests, so that each early return below means "data not valid" without
    // naming the code again. The two exits at the end replace it with 0 or -2.
    rc_ = -18;
    // The lookup comes before the data tests, so a repeat of a request already carried out is
    // recognised even if its start time has since come too close. find hands back a counted
    // reference, released here once the log line has used the object. The code stays -18 to stop
    // the chain, and duplicate_ tells do_command to answer 0 instead.
    if (Reservation* old = d->reservations.find(id_)) {
        dprintfx(D_ALWAYS,
                 "%s: The requested reservation ID is duplicate of existing reservation %s: owner=%s, start_time=%s",
                 me, id_.c_str(), old->owner.c_str(), ctime_text(old->start_time).c_str());
        old->rel_ref("ReservationTable");
        duplicate_ = true;
        return rc_;
    }
    // With both values at least 1, the subtraction in the next test cannot itself overflow.
    if (p.start_time <= 0 || p.duration <= 0) {
        dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: start_time = %d, duration = %d\n", me, p.start_time,
                 p.duration);
        return rc_;
    }
    // The end must be a time too: start + duration may not wrap.
    if (p.duration > INT_MAX - p.start_time) {
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_REQUEST_DATA_NOT_VALID: start_time = %d, duration = %d: the end overflows\n", me,
                 p.start_time, p.duration);
        return rc_;
    }
    // The cast folds two tests into one: a negative mode becomes a very large unsigned number and
    // is refused along with 4 and above. What passes is 0 to 3.
    if (static_cast<unsigned>(p.mode) > 3) {
        dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: mode = %d\n", me, p.mode);
        return rc_;
    }
    if (p.owner.empty() || p.group.empty() || p.schedd_host.empty() || p.submit_host.empty()) {
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_REQUEST_DATA_NOT_VALID: owner:%s wq_group:%s schedd_host:%s submit_host:%s\n", me,
                 p.owner.c_str(), p.group.c_str(), p.schedd_host.c_str(), p.submit_host.c_str());
        return rc_;
    }
    // Each kind is tested only for the field it uses. A kind that is none of the three passes here
    // and ends in selectMachines with no machine, hence -13.
    if (p.data_type == RESERVATION_BY_NODE && p.num_nodes <= 0) {
        dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: number_of_nodes = %d\n", me, p.num_nodes);
        return rc_;
    }
    if (p.data_type == RESERVATION_BY_HOSTLIST && p.hostlist.size() == 0) {
        dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: node_list.size() = %d\n", me, p.hostlist.size());
        return rc_;
    }
    if (p.data_type == RESERVATION_BY_JOBSTEP && p.jobstep.empty()) {
        dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: job_step.length() = %d\n", me,
                 static_cast<int>(p.jobstep.length()));
        return rc_;
    }
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    // The configured value is in minutes, while the clock and the start time are in seconds.
    // Without a cluster record no advance is asked for, but the setup test below still refuses a
    // start in the past.
    const long long minutes = c ? c->reservation_min_advance_time() : 0;
    const long long now = Clock::now();
    const long long advance = minutes * 60;
    const long long setup = setup_time();
    // Worked in 64 bits: a sum that leaves the time range is refused
    // before it is compared.
    if (now + advance > INT_MAX || advance < 0) {
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %d, current_time = %d, "
                 "start_time = %d\n",
                 me, static_cast<int>(minutes), static_cast<int>(now), p.start_time);
        return rc_;
    }
    // Two separate conditions: the configured notice, and room for the setup before the start.
    // With now 1000, a notice of 600 and a setup of 900, a start at 1700 meets the first (1600)
    // but its setup would begin at 800, so the answer is -2; the earliest start accepted is 1900.
    if (p.start_time >= now + advance && p.start_time - setup >= now) {
        rc_ = 0;
        return rc_;
    }
    rc_ = -2;
    dprintfx(D_ALWAYS,
             "%s: RESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, RESERVATION_SETUP_TIME = %d, "
             "current_time = %d, start_time = %d\n",
             me, static_cast<int>(advance), static_cast<int>(setup), static_cast<int>(now), p.start_time);
    return rc_;
}

// A missing cluster record or a negative setting counts as no setup time, so the window never
// begins after the start time.
int MakeReservationInboundTransaction::setup_time() const {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    const int s = c ? c->reservation_setup_time() : 0;
    return s > 0 ? s : 0;
}

// Compares the running counts with the limits before this reservation is counted; initializeCM
// raises them later under the same lock. The first limit broken decides the code, going from
// cluster to owner to group and then to durations. A negative limit switches its own test off,
// while 0 refuses at once, because a count of 0 already reaches it.
int MakeReservationInboundTransaction::checkLimits() {
    static const char me[] = "RES: MakeReservationInboundTransaction::checkLimits";
    cm* d = cm::thecm;
    const WqMakeReservationParms& p = *parms_;
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    const int max_total = c ? c->max_reservations() : -1;
    if (max_total >= 0 && cmReservation::cur_total_reservations >= max_total) {
        rc_ = -1;
        dprintfx(D_ALWAYS, "%s: RESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = %d, cur_total_reservations = %d\n", me,
                 max_total, cmReservation::cur_total_reservations);
        return rc_;
    }
    // The records are kept in members because makeReservation passes them to initializeCM, which
    // then counts the reservation on the very records tested here.
    user_ = d->do_get_user(p.owner.c_str());
    group_ = d->do_get_group(p.group.c_str());
    if (!user_ || !group_) {
        rc_ = -19;
        dprintfx(D_ALWAYS, "%s: RESERVATION_NO_PERMISSION: no record for user %s or group %s\n", me, p.owner.c_str(),
                 p.group.c_str());
        return rc_;
    }
    if (user_->max_reservations >= 0 && user_->cur_total_reservations >= user_->max_reservations) {
        rc_ = -7;
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, cur_total_reservations = "
                 "%d\n",
                 me, user_->name(), user_->max_reservations, user_->cur_total_reservations);
        return rc_;
    }
    if (group_->max_reservations >= 0 && group_->cur_total_reservations >= group_->max_reservations) {
        rc_ = -6;
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, cur_total_reservations = "
                 "%d\n",
                 me, group_->name(), group_->max_reservations, group_->cur_total_reservations);
        return rc_;
    }
    if (user_->max_reservation_duration >= 0 && user_->max_reservation_duration < p.duration) {
        rc_ = -20;
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the max_reservation_duration "
                 "(%d seconds) allowed for user %s\n",
                 me, p.duration, user_->max_reservation_duration, user_->name());
        return rc_;
    }
    if (group_->max_reservation_duration >= 0 && group_->max_reservation_duration < p.duration) {
        rc_ = -20;
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the max_reservation_duration "
                 "(%d seconds) allowed for group %s\n",
                 me, p.duration, group_->max_reservation_duration, group_->name());
        return rc_;
    }
    // A negative count limit skips the tests above, but at least one of the two records must set a
    // limit for the right to exist. An owner at -1 whose group allows 5 and has 2 passes; with
    // both at -1 the answer is -19.
    if (user_->max_reservations < 0 && group_->max_reservations < 0) {
        rc_ = -19;
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_NO_PERMISSION: UserRec %s, max_reservations = %d; GroupRec %s, max_reservations = "
                 "%d\n",
                 me, user_->name(), user_->max_reservations, group_->name(), group_->max_reservations);
        return rc_;
    }
    rc_ = 0;
    return rc_;
}

int MakeReservationInboundTransaction::selectMachines() {
    cm* d = cm::thecm;
    const WqMakeReservationParms& p = *parms_;
    rc_ = 0;
    // The machines must be free from the start of the setup, not just from the start time. A start
    // at 5000 with a setup of 300 and a duration of 600 asks for 4700 to 5600.
    const int begin = p.start_time - setup_time();
    const int end = p.start_time + p.duration;  // checked against overflow in checkRequest
    const int who = p.is_admin ? 3 : 4;
    bool got = false;
    if (p.data_type == RESERVATION_BY_NODE) {
        // The choice by number is given no time window, so the gathering for this window has to
        // come first. The same holds for the choice by job step below.
        const int n = d->gatherMachinesAvailableForReservation(begin, end, nullptr, who);
        dprintfx(D_RESERVATION,
                 "RES: MakeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation "
                 "returned %d\n",
                 n);
        got = d->selectMachinesForReservation(p.num_nodes, machines_);
    } else if (p.data_type == RESERVATION_BY_HOSTLIST) {
        got = d->selectMachinesForReservation(p.hostlist, rc_, begin, end, nullptr, who, 0, machines_);
    } else if (p.data_type == RESERVATION_BY_JOBSTEP) {
        static const char fn[] = "RES: MakeReservationInboundTransaction::selectMachines";
        TracedLock::read(d->global_steppath.lock(), fn, "global_steppath");
        // The step is found under the index lock and locked itself only after that lock is
        // released. The counted reference in step_ keeps it valid in between, and until the
        // destructor lets it go.
        step_ = d->global_steppath.do_find(&p.jobstep);
        TracedLock::release(d->global_steppath.lock(), fn, "global_steppath");
        if (!step_) {
            rc_ = -15;
        } else {
            // Held over the ownership test, the idle test and the choice of machines, so the step
            // chosen for is still in the state that was tested. The three branches meet again at
            // the unlock.
            Step::writeLock(step_, fn, __LINE__);
            if (!p.is_admin && step_owner(step_) != p.owner) {
                rc_ = -19;
            } else if (!step_->isIdleLike()) {
                rc_ = -16;
            } else {
                const int n = d->gatherMachinesAvailableForReservation(begin, end, nullptr, who);
                dprintfx(
                    D_RESERVATION,
                    "RES: MakeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation "
                    "returned %d\n",
                    n);
                got = d->selectMachinesForReservation(step_, machines_);
            }
            Step::unlock(step_, fn, __LINE__);
        }
    }
    // A failed choice leaves no partial list behind. The code -13 is filled in only when no more
    // exact reason was set, so -15, -16 and -19 survive.
    if (!got) machines_.clear();
    if (machines_.empty() && rc_ == 0) rc_ = -13;
    dprintfx(D_ALWAYS, "RES: MakeReservationCmd: selectMachines: return code = %d(%s).\n", rc_, rc_name(rc_));
    return rc_;
}

int MakeReservationInboundTransaction::makeReservation() {
    static const char fn[] = "RES: MakeReservationInboundTransaction::makeReservation";
    cm* d = cm::thecm;
    const WqMakeReservationParms& p = *parms_;
    auto* r = new cmReservation;
    // This reference keeps the object valid through the calls below, up to the log line that
    // prints it; it is released at the end under the same label.
    r->get_ref(fn);
    const int now = static_cast<int>(Clock::now());
    r->reservation_id = id_;
    r->schedd_host = p.schedd_host;
    r->owner = p.owner;
    r->group = p.group;
    r->start_time = p.start_time;
    // The setup time in force now is stored with the reservation.
    r->setup_time = setup_time();
    r->duration = p.duration;
    r->mode = p.mode;
    r->users = p.users;
    r->groups = p.groups;
    r->state = RESERVATION_WAITING;
    r->creation_time = now;
    dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", fn, id_.c_str(),
             r->lockValue());
    r->writeLock(fn);
    dprintfx(D_LOCKING, "RES: %s: Got Reservation write lock, value = %d\n", fn, r->lockValue());
    r->modified_by = p.owner;
    r->modify_time = now;
    dprintfx(D_LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn, id_.c_str(), r->lockValue());
    r->unlock(fn);
    r->addMachines(machines_);
    // This raises the counts that checkLimits compares, so the next request sees this reservation.
    r->initializeCM(user_, group_);
    // The requester gets its 0 before the reservation is sent to its schedule daemon, filed and
    // bound to a step. Nothing after this point can change the answer, which is why the checks
    // that can refuse come earlier.
    answer(*stream_, 0);
    d->send_reservation_data(r);
    d->enqueue_reservation(r, false);
    d->negotiation_requested = 1;
    // step_ is set only for a request by job step; for the other kinds nothing is bound here.
    if (step_) d->bind_reservation_step(step_, r, "MakeReservationCmd");
    dprintfx(D_RESERVATION, "%s\n", r->to_string().c_str());
    r->rel_ref(fn);
    rc_ = 0;
    return 0;
}

void MakeReservationInboundTransaction::do_command() {
    static const char fn[] = "RES: MakeReservationInboundTransaction::do_command";
    dprintfx(D_ALWAYS, "RES: Got MakeReservationCmd from Schedd\n");
    cm* d = cm::thecm;
    if (!d) return;
    // Tested before the request is read, so under another scheduler the answer is -14 whatever the
    // request holds.
    if (!d->backfill_scheduling()) {
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 rc_name(-14), wq::scheduler_kind_name(d->configured_scheduler()));
        answer(*stream_, -14);
        return;
    }
    if (receiveRequestfromSchedd() != 0) {
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n");
        answer(*stream_, -5);
        return;
    }
    // The request is the sending schedule daemon's word: it names itself
    // (the reservation's identifier is made from that name), and the
    // administrators' level is this cluster's to grant.
    if (!wq::same_machine(machine(), Machine::find_machine(parms_->schedd_host.c_str()))) {
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: %s: the request names schedd %s but came from %s.\n", rc_name(-18),
                 parms_->schedd_host.c_str(), machine() ? machine()->name().c_str() : "an unknown machine");
        answer(*stream_, -18);
        return;
    }
    // The flag can only be lowered: a request that did not claim the level is not raised to it,
    // and a claim stands only if the owner is on the cluster's list. It must be settled before the
    // selection, which skips the step ownership test for administrators.
    if (parms_->is_admin) parms_->is_admin = owner_is_admin(parms_->owner);
    TracedLock::read(d->serverpath_lock, fn, "serverpath");
    // Held for writing from the duplicate test to the filing. Otherwise two requests could both
    // find the last free place under a limit, or the same machines free, and both be made. No path
    // between here and the releases returns early.
    TracedLock::write(d->update_queues, fn, "Update Queues");
    if (checkRequest() == 0 && checkLimits() == 0 && selectMachines() == 0) makeReservation();
    // rc_ is 0 only after makeReservation has sent its own answer, so this block does not send a
    // second one. A duplicate becomes 0 here, so a schedule daemon that repeats a request learns
    // that its reservation exists.
    if (rc_ != 0) {
        if (duplicate_) {
            dprintfx(D_ALWAYS, "RES: MakeReservationCmd: reservation %s is already created.\n", id_.c_str());
            rc_ = 0;
            answer(*stream_, 0);
        } else {
            dprintfx(D_ALWAYS, "RES: MakeReservationCmd: failed to create reservation %s: reason code = %d(%s).\n",
                     id_.c_str(), rc_, rc_name(rc_));
            answer(*stream_, rc_);
        }
    }
    TracedLock::release(d->serverpath_lock, fn, "serverpath");
    TracedLock::release(d->update_queues, fn, "Update Queues");
}
