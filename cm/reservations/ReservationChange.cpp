// ChangeReservation (124) at the central manager (ReservationCommands.h).
//
// The request is checked, the new owner's and group's limits enforced and
// the new machines chosen before anything changes: a failure answers its
// code and leaves the reservation as it was. Times are worked in 64 bits
// and refused when they leave the time range, before any sum is compared.
#include <algorithm>
#include <climits>
#include <ctime>
#include <thread>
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
#include "xdr/WqStream.h"

namespace {

// The label under which this transaction holds its references to the parameters, the reservation
// and the step. Taking and releasing must use the same label.
const char kRef[] = "ChangeReservationInboundTransaction";
const char kCheck[] = "RES: ChangeReservationInboundTransaction::checkRequest";
const char kLimits[] = "RES: ChangeReservationInboundTransaction::checkLimits";
const char kSelect[] = "RES: ChangeReservationCmd: selectMachines";

// Sends one acknowledgement with the code. do_command or changeReservation calls it, so that a
// request gets a single answer, and a failed send is just logged.
void answer(WqStream& s, int code) {
    s.encode();
    wq::AckBody a(code);
    if (!wq::encode_body(s, a)) dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: Cannot send the answer %d.\n", code);
}

// ctime_r ends its text with a newline, so log formats that finish with this text have no newline
// of their own. The fallback returns a bare newline to keep the log line closed.
String ctime_text(int t) {
    char buf[64] = "";
    const time_t v = t;
    if (!ctime_r(&v, buf)) return String("\n");
    return String(buf);
}

bool listed(const Vector<String>& v, const String& name) {
    for (int i = 0; i < v.size(); ++i)
        if (v[i] == name) return true;
    return false;
}

// The configured set-up time in seconds, with 0 standing in for a missing cluster record or a
// negative setting, so that it can be subtracted from a start time without moving it later.
int setup_seconds() {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    const int s = c ? c->reservation_setup_time() : 0;
    return s > 0 ? s : 0;
}

// Null when no machine bears the name or when the one found is not a cmMachine. Callers treat both
// as a reserved name without a machine.
cmMachine* machine_named(const String& name) {
    return dynamic_cast<cmMachine*>(Machine::find_machine(name.c_str()));
}

// (The machine's test takes the machine's lock.)
bool runs_bound_steps(cmMachine* m, const String& id) {
    return m->runningBoundSteps(id);
}

// The step of the global step tree, with a counted reference, or null.
cmStep* find_step(const String& id) {
    static const char fn[] = "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI";
    cm* d = cm::thecm;
    if (!d || id.empty()) return nullptr;
    // The lock covers just the search. Afterwards the counted reference keeps the step usable, so
    // the caller has to release it.
    TracedLock::read(d->global_steppath.lock(), fn, "global_steppath");
    cmStep* s = d->global_steppath.do_find(&id);
    TracedLock::release(d->global_steppath.lock(), fn, "global_steppath");
    return s;
}

}  // namespace

// Gives back whichever references the phases got as far as taking, so the phases can return early
// without cleaning up. The negotiator is woken last, whatever the outcome.
ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() {
    if (parms_) parms_->rel_ref(kRef);
    if (step_) step_->rel_ref(kRef);
    if (res_) res_->rel_ref(kRef);
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// Records the code for do_command, which reads rc_ after the phases have run, and returns it for
// the caller's return statement. It also serves success, as fail(0).
int ChangeReservationInboundTransaction::fail(int code) {
    rc_ = code;
    return rc_;
}

// Reads the request and keeps it in parms_. It runs before do_command takes its locks, because it
// waits on the connection and perhaps on a job step. A result of -1 is answered as -5.
int ChangeReservationInboundTransaction::receiveRequestfromAPI() {
    stream_->decode();
    wq::ChangeReservationRequestBody body;
    wq::BodyFree freed(body);
    auto* p = wq::decode_body(*stream_, body) ? dynamic_cast<WqChangeReservationParms*>(body.parms) : nullptr;
    // Null covers both a failed decode and a record of some other type.
    if (!p) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: Cannot receive reservation "
                 "request.\n");
        return -1;
    }
    // The requester is the connection's user; a record naming another is refused.
    if (!initialize_for_usercommand(p)) return -1;
    if (p->node_kind == RESERVATION_BY_JOBSTEP) {
        // The command may have submitted that job just before.
        for (int i = 1; i <= 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            if (cmStep* s = find_step(p->jobstep)) {
                dprintfx(D_ALWAYS, "RES: %s: Step %s is found at count %d.\n",
                         "ChangeReservationInboundTransaction::receiveRequestfromAPI", p->jobstep.c_str(), i);
                // This lookup only proves that the step has arrived. selectMachines fetches it
                // again under the queue lock and keeps that reference.
                s->rel_ref(kRef);
                break;
            }
        }
    }
    // The parameters must outlive the decoded body, which goes when this method returns, so the
    // transaction takes a reference of its own. The destructor gives it back.
    parms_ = p;
    parms_->get_ref(kRef);
    dprintfx(D_ALWAYS,
             "RES: ChangeReservationCmd: ChangeReservationInboundTransaction::receiveRequestfromAPI: Received request "
             "to change reservation %s\n",
             parms_->reservation_id.c_str());
    return 0;
}

// Tests the request against the reservation and works out the new window, node counts and host
// selection for the later phases. It may switch off parts of the request in parms_, but it does
// not touch the reservation. The first failing test decides the code.
int ChangeReservationInboundTransaction::checkRequest() {
    cm* d = cm::thecm;
    WqChangeReservationParms& p = *parms_;
    rc_ = -18;
    res_ = static_cast<cmReservation*>(d->reservations.find(p.reservation_id));
    if (res_) {
        // The transaction's own reference is taken before the one from the table search is
        // released, so the count cannot drop to zero in between.
        res_->get_ref(kRef);
        res_->rel_ref("ReservationTable");
    } else {
        dprintfx(D_ALWAYS, "%s: RESERVATION_NOT_EXIST: reservation %s doesn't exist.\n", kCheck,
                 p.reservation_id.c_str());
        return fail(-17);
    }
    cmReservation* r = res_;
    const char* id = r->reservation_id.c_str();
    const int state = r->state;
    // A cancelled or completed reservation is on its way out, so no kind of change is accepted,
    // not even from an administrator.
    if (state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationInboundTransaction:checkRequest: %s: Reservation %s is in the %s state. "
                 "Reservation can't be changed.\n",
                 reservation_rc_name(-21), id, r->stateName());
        return fail(-21);
    }
    // A negative kind means that this part was not asked for. The same convention holds for the
    // node kind and for the two mode switches.
    const bool start_change = p.start_time_kind >= 0;
    const bool duration_change = p.duration_kind >= 0;
    // Every kind a request can carry gets an answer: one outside the
    // known ones is refused rather than left without a reply.
    if ((start_change && p.start_time_kind != RESERVATION_START_TIME &&
         p.start_time_kind != RESERVATION_ADD_START_TIME) ||
        (duration_change && p.duration_kind != RESERVATION_DURATION && p.duration_kind != RESERVATION_ADD_DURATION) ||
        (p.node_kind >= 0 && (p.node_kind < RESERVATION_BY_NODE || p.node_kind > RESERVATION_BY_JOBSTEP))) {
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_REQUEST_DATA_NOT_VALID: start_time_kind = %d, duration_kind = %d, node_kind = %d\n",
                 kCheck, p.start_time_kind, p.duration_kind, p.node_kind);
        return fail(-18);
    }
    // Once set-up has begun, nodes may be named for adding or deleting, or added by number, but
    // not chosen afresh. In the active state, for example, ADD_NUM_NODE with 2 passes while -2 is
    // refused with -21.
    if (!start_change) {
        if (state != RESERVATION_WAITING && p.node_kind > 0 && p.node_kind != RESERVATION_ADD_HOSTS &&
            p.node_kind != RESERVATION_DEL_HOSTS && !(p.node_kind == RESERVATION_ADD_NUM_NODE && p.num_nodes > 0)) {
            dprintfx(D_ALWAYS,
                     "RES: ChangeReservationInboundTransaction:checkRequest: %s: Reservation %s is in the %s state. "
                     "Can't change reserved nodes except to add/delete specified nodes or to add a number of nodes.\n",
                     reservation_rc_name(-21), id, r->stateName());
            return fail(-21);
        }
    } else if (state != RESERVATION_WAITING) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationInboundTransaction:checkRequest: %s: Reservation %s is in the %s state. Can't "
                 "change start_time.\n",
                 reservation_rc_name(-21), id, r->stateName());
        return fail(-21);
    }
    // The format has no newline at its end because ctime_text supplies it.
    dprintfx(D_ALWAYS, "%s: Found reservation %s: state=%s, owner=%s, start_time=%s", kCheck, id, r->stateName(),
             r->owner.c_str(), ctime_text(r->start_time).c_str());
    admin_ = requester_is_admin();
    who_ = userName();
    dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: requestor=%s, isWQadmin=%d, securityId=%s\n", who_.c_str(),
             admin_ ? 1 : 0, who_.c_str());
    if (!admin_ && who_ != r->owner) {
        dprintfx(D_ALWAYS, "%s: RESERVATION_NO_PERMISSION: %s has no permission to change reservation %s.\n", kCheck,
                 who_.c_str(), id);
        return fail(-19);
    }
    // Naming the present owner is not an error: the kind is set to -1 in the parameters, so the
    // later phases skip both the limits and the change of counts. A real change of owner needs an
    // administrator.
    if (p.owner_change > 0) {
        if (p.owner.empty()) {
            dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: new owner string is empty.\n", kCheck);
            return fail(-18);
        }
        if (p.owner == r->owner) {
            dprintfx(D_ALWAYS, "%s: new owner is the same as the original owner. Owner will not be changed.\n", kCheck);
            p.owner_change = -1;
        } else if (!admin_) {
            dprintfx(D_ALWAYS,
                     "%s: RESERVATION_NO_PERMISSION: %s has no permission to change owner of reservation %s. Only a WQ "
                     "admin is allowed to do that.\n",
                     kCheck, who_.c_str(), id);
            return fail(-19);
        }
    }
    // Unlike the owner, the group may be changed by the reservation's owner as well. Whether the
    // new group can take it is settled in checkLimits.
    if (p.group_change > 0) {
        if (p.group.empty()) {
            dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: new group owner string is empty.\n", kCheck);
            return fail(-18);
        }
        if (p.group == r->group) {
            dprintfx(D_ALWAYS,
                     "%s: new group owner is the same as the original group owner. Group owner will not be changed.\n",
                     kCheck);
            p.group_change = -1;
        }
    }
    if (p.shared >= 0 && state == RESERVATION_ACTIVE_SHARED) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationInboundTransaction:checkRequest: %s: Reservation %s is in the %s state. Can't "
                 "change shared mode.\n",
                 reservation_rc_name(-21), id, r->stateName());
        return fail(-21);
    }
    // Every list change needs at least one name, so a request cannot empty the list by sending an
    // empty one.
    if (p.users_kind >= 1 && p.users.size() == 0) {
        dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: user_list.size() = %d\n", kCheck, p.users.size());
        return fail(-18);
    }
    if (p.groups_kind >= 1 && p.groups.size() == 0) {
        dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: group_list.size() = %d\n", kCheck, p.groups.size());
        return fail(-18);
    }

    // The new window, each part in the time range before it is used.
    new_start_ = r->start_time;
    if (p.start_time_kind == RESERVATION_START_TIME) new_start_ = p.start_time;
    // The ADD kinds carry a signed amount. A duration of 3600 with -600 added becomes 3000. The
    // sums are 64-bit, so they cannot wrap before the range test below.
    if (p.start_time_kind == RESERVATION_ADD_START_TIME) new_start_ += p.start_time;
    new_duration_ = r->duration;
    if (p.duration_kind == RESERVATION_DURATION) new_duration_ = p.duration;
    if (p.duration_kind == RESERVATION_ADD_DURATION) new_duration_ += p.duration;
    // The end is tested as well as its parts: a start of 2147483000 and a duration of 1000 each
    // fit in an int, but their sum does not. The later casts back to int depend on this test.
    if (new_start_ < 1 || new_duration_ < 1 || new_start_ > INT_MAX || new_duration_ > INT_MAX ||
        new_start_ + new_duration_ > INT_MAX) {
        dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %lld\n", kCheck,
                 new_start_, new_duration_);
        return fail(-18);
    }
    // A request without a new time needs no window check, and without a node change either it
    // needs no machine selection. A new time alone keeps the selection on, because the present
    // nodes must be free in the new window.
    if (!start_change && !duration_change) {
        change_time_ = false;
        if (p.node_kind < 0) change_machines_ = false;
    }
    const long long setup = setup_seconds();
    // The window opens at the start less the set-up time. A new start takes the set-up time
    // configured now, while an unchanged one keeps the value stored in the reservation. A start of
    // 10000 with 900 seconds of set-up begins at 9100.
    begin_ = start_change ? new_start_ - setup : static_cast<long long>(r->start_time) - r->setup_time;
    end_ = new_start_ + new_duration_;
    dprintfx(D_ALWAYS, "%s: change_time_period=%d, change_machine_resources=%d, start_time = %lld, duration = %lld\n",
             kCheck, change_time_ ? 1 : 0, change_machines_ ? 1 : 0, new_start_, new_duration_);
    const long long now = Clock::now();
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    const long long minutes = c ? c->reservation_min_advance_time() : 0;
    // The setting is in minutes: 30 gives 1800 seconds. The test that follows refuses a negative
    // value or one that would carry the current time past the int range, but just for requests
    // that change the time.
    const long long advance = minutes * 60;
    if (change_time_ && (advance < 0 || now + advance > INT_MAX)) {
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %lld, current_time = %lld, "
                 "start_time = %lld\n",
                 kCheck, minutes, now, new_start_);
        return fail(-18);
    }
    // Set-up itself has to lie ahead, not just the start. This binds administrators too, since a
    // setup time in the past would leave no time to prepare the machines.
    if (start_change && begin_ < now) {
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: current_time = %lld, "
                 "begin_time = %lld\n",
                 kCheck, now, begin_);
        return fail(-2);
    }
    // Catches a shortened reservation that would already be over. With a start of 10000 and a
    // current time of 12000, a duration cut to 1500 ends at 11500 and gets -2.
    if (end_ < now) {
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_TOO_CLOSE: Reservation end_time can't be in the past: current_time = %lld, end_time "
                 "= %lld\n",
                 kCheck, now, end_);
        return fail(-2);
    }
    // The minimum notice applies when machines must be selected, and administrators are exempt. An
    // unchanged start is measured too, so with notice of 0 or more, the owner of a reservation
    // already started gets -2 for a new duration or new nodes, while list and mode changes pass.
    if (!admin_ && new_start_ < now + advance && change_machines_) {
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %lld, RESERVATION_SETUP_TIME = %lld, "
                 "current_time = %lld, start_time = %lld\n",
                 kCheck, advance, setup, now, new_start_);
        return fail(-2);
    }

    if (p.node_kind > 0) {
        // The names are copied under the read lock and the copy is used from here on, so the lock
        // is not held during the tests and the logging.
        r->readLock(kCheck);
        const Vector<String> reserved = r->reserved_nodes;
        r->unlock(kCheck);
        new_nodes_ = reserved.size();
        switch (p.node_kind) {
            case RESERVATION_BY_NODE:
                if (p.num_nodes <= 0) {
                    dprintfx(D_ALWAYS,
                             "%s: RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_NODE: number_of_nodes = %d\n",
                             kCheck, p.num_nodes);
                    return fail(-18);
                }
                new_nodes_ = p.num_nodes;
                break;
            // The count is signed. With five reserved nodes, -2 gives new_nodes_ 3 and to_delete_
            // 2, while -5 would leave none and is refused.
            case RESERVATION_ADD_NUM_NODE: {
                if (p.num_nodes == 0) {
                    dprintfx(D_ALWAYS, "%s: number of nodes to add/delete is 0. Reserved nodes will not be changed.\n",
                             kCheck);
                    // Zero nodes turns the node part off for the later phases. The machines then
                    // need a look only if the time changes as well.
                    p.node_kind = -1;
                    if (!change_time_) change_machines_ = false;
                }
                // Added in 64 bits, because a large count on top of the present nodes could pass
                // the int range.
                const long long n = static_cast<long long>(reserved.size()) + p.num_nodes;
                if (n <= 0 || n > INT_MAX) {
                    dprintfx(D_ALWAYS,
                             "%s: RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_ADD_NUM_NODE: number_of_nodes = %d, "
                             "number changed = %d\n",
                             kCheck, reserved.size(), p.num_nodes);
                    return fail(-18);
                }
                new_nodes_ = static_cast<int>(n);
                // Negating is within range here: the total above was positive, so the number to
                // delete is smaller than the number reserved.
                to_delete_ = p.num_nodes < 0 ? -p.num_nodes : 0;
                break;
            }
            // Only the presence of a step name is tested here. Whether the step exists, who owns
            // it and whether it is idle are settled in selectMachines, under the step's lock.
            case RESERVATION_BY_JOBSTEP:
                if (p.jobstep.empty()) {
                    dprintfx(D_ALWAYS,
                             "%s: RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_JOBSTEP: job_step.length() = %d\n",
                             kCheck, 0);
                    return fail(-18);
                }
                break;
            default: {  // the host lists: 6, 7 and 8
                if (p.node_list.size() == 0) {
                    dprintfx(D_ALWAYS, "%s: RESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d\n", kCheck,
                             0);
                    return fail(-18);
                }
                // At least one node has to remain, so a list as long as the reserved nodes is
                // refused before its names are looked at.
                if (p.node_kind == RESERVATION_DEL_HOSTS && p.node_list.size() >= reserved.size()) {
                    dprintfx(
                        D_ALWAYS,
                        "%s: RESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d, number of nodes to be "
                        "deleted is not less than the total number of reserved nodes(%d)\n",
                        kCheck, p.node_list.size(), reserved.size());
                    return fail(-18);
                }
                if (p.node_kind == RESERVATION_ADD_HOSTS) {
                    // One name that is already reserved refuses the whole list, so no host is
                    // counted twice in to_add_ and nothing is added in part.
                    for (int i = 0; i < p.node_list.size(); ++i)
                        if (listed(reserved, p.node_list[i])) {
                            dprintfx(D_ALWAYS,
                                     "%s: RESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't be a reserved "
                                     "node already.\n",
                                     kCheck);
                            return fail(-18);
                        }
                    selection_ = p.node_list;
                    for (int i = 0; i < reserved.size(); ++i) selection_.insert(reserved[i]);
                    to_add_ = p.node_list.size();
                } else if (p.node_kind == RESERVATION_DEL_HOSTS) {
                    selection_ = reserved;
                    // Takes the named hosts out of the copy one at a time, which leaves in
                    // selection_ the nodes that stay. selectMachines tests these against the new
                    // window when the time changes too.
                    for (int i = 0; i < p.node_list.size(); ++i) {
                        // Membership is tested against the full list rather than the shrinking
                        // copy, so a name given twice passes and its second round finds nothing
                        // more to take out.
                        if (!listed(reserved, p.node_list[i])) {
                            dprintfx(
                                D_ALWAYS,
                                "%s: RESERVATION_REQUEST_DATA_NOT_VALID: Node to be deleted(%s) must be a reserved "
                                "node of reservation %s already.\n",
                                kCheck, p.node_list[i].c_str(), id);
                            return fail(-18);
                        }
                        Vector<String> kept;
                        for (int k = 0; k < selection_.size(); ++k)
                            if (selection_[k] != p.node_list[i]) kept.insert(selection_[k]);
                        selection_ = kept;
                    }
                    to_delete_ = p.node_list.size();
                } else {
                    // A host list replaces the reserved nodes as a whole. Names already reserved
                    // are fine here, and the counts are worked out for the log.
                    selection_ = p.node_list;
                    int added = 0;
                    for (int i = 0; i < p.node_list.size(); ++i)
                        if (!listed(reserved, p.node_list[i])) {
                            dprintfx(D_RESERVATION,
                                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_BY_HOSTLIST: "
                                     "%s is not yet a reserved node of reservation %s.\n",
                                     p.node_list[i].c_str(), id);
                            ++added;
                        }
                    to_add_ = added;
                    // Reserved nodes missing from the list are the ones to go. With A, B and C
                    // reserved and B, C, D and E listed, two are added and 3 + 2 - 4 = 1 is
                    // deleted, namely A.
                    to_delete_ = reserved.size() + added - p.node_list.size();
                }
                to_select_ = selection_.size();
                dprintfx(D_ALWAYS, "%s: Change reservation %s: %d to be added; %d to be deleted; %d to be selected.\n",
                         kCheck, id, to_add_, to_delete_, to_select_);
                break;
            }
        }
    }
    const bool any = start_change || duration_change || p.node_kind > 0 || p.shared >= 0 || p.remove_on_idle >= 0 ||
                     p.users_kind > 0 || p.groups_kind > 0 || p.group_change > 0 || p.owner_change > 0;
    // An empty request is logged, not refused. It passes the other phases and still records the
    // requester as the last modifier.
    if (!any) dprintfx(D_ALWAYS, "%s: number_of_requested_changes == 0\n", kCheck);
    return fail(0);
}

// Tests the limits of the user and group that would own the reservation, and leaves their records
// in user_ and group_ for changeReservation. Limits are tested only for what the request changes,
// so a reservation already above a lowered limit can still have other parts changed.
int ChangeReservationInboundTransaction::checkLimits() {
    cm* d = cm::thecm;
    const WqChangeReservationParms& p = *parms_;
    cmReservation* r = res_;
    const bool owner_change = p.owner_change > 0, group_change = p.group_change > 0;
    const bool duration_change = p.duration_kind >= 0;
    // An unchanged owner is taken from the linked record when there is one and otherwise looked up
    // by name. The group follows the same way, and a missing record on either side gives -19.
    user_ = owner_change ? d->do_get_user(p.owner.c_str())
                         : (r->owner_rec ? r->owner_rec : d->do_get_user(r->owner.c_str()));
    group_ = group_change ? d->do_get_group(p.group.c_str())
                          : (r->group_rec ? r->group_rec : d->do_get_group(r->group.c_str()));
    if (!user_ || !group_) {
        dprintfx(D_ALWAYS, "%s: RESERVATION_NO_PERMISSION: no record for user %s or group %s\n", kLimits,
                 owner_change ? p.owner.c_str() : r->owner.c_str(), group_change ? p.group.c_str() : r->group.c_str());
        return fail(-19);
    }
    // The new owner's count does not yet include this reservation, so reaching the limit is enough
    // to refuse: with a limit of 2, a count of 1 passes and a count of 2 does not. A negative
    // limit skips this test and is dealt with at the end.
    if (owner_change && user_->max_reservations >= 0 && user_->cur_total_reservations >= user_->max_reservations) {
        dprintfx(
            D_ALWAYS,
            "%s: RESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n",
            kLimits, user_->name(), user_->max_reservations, user_->cur_total_reservations);
        return fail(-7);
    }
    // A new owner is held to the duration even when it stays the same, because new_duration_ then
    // carries the present one. If only the group changes, the user's limit is not looked at.
    if ((owner_change || duration_change) && user_->max_reservation_duration >= 0 &&
        user_->max_reservation_duration < new_duration_) {
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_TOO_LONG: The requested duration (%lld seconds) exceeds the max_reservation_duration "
                 "(%d seconds) allowed for user %s\n",
                 kLimits, new_duration_, user_->max_reservation_duration, user_->name());
        return fail(-20);
    }
    if (group_change && group_->max_reservations >= 0 && group_->cur_total_reservations >= group_->max_reservations) {
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, cur_total_reservations = "
                 "%d\n",
                 kLimits, group_->name(), group_->max_reservations, group_->cur_total_reservations);
        return fail(-6);
    }
    if ((group_change || duration_change) && group_->max_reservation_duration >= 0 &&
        group_->max_reservation_duration < new_duration_) {
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_TOO_LONG: The requested duration (%lld seconds) exceeds the max_reservation_duration "
                 "(%d seconds) allowed for group %s\n",
                 kLimits, new_duration_, group_->max_reservation_duration, group_->name());
        return fail(-20);
    }
    // A negative max_reservations is passed over in the tests above, but user and group cannot
    // both have one: at least one of them must have a setting of 0 or more to own a reservation.
    if ((owner_change || group_change) && user_->max_reservations < 0 && group_->max_reservations < 0) {
        dprintfx(D_ALWAYS,
                 "%s: RESERVATION_NO_PERMISSION: The new user/group combination can not own a reservation: UserRec %s, "
                 "max_reservations = %d; GroupRec %s, max_reservations = %d\n",
                 kLimits, user_->name(), user_->max_reservations, group_->name(), group_->max_reservations);
        return fail(-19);
    }
    return fail(0);
}

// Chooses machines without changing the reservation. Machines to hold go to selected_, extra ones
// to added_, and those to leave to remove_ or, when no machine bears the name, remove_names_.
// changeReservation reads these lists by the same conditions, so the two methods must be kept in
// step.
int ChangeReservationInboundTransaction::selectMachines() {
    cm* d = cm::thecm;
    const WqChangeReservationParms& p = *parms_;
    cmReservation* r = res_;
    const char* id = r->reservation_id.c_str();
    rc_ = 0;
    const int who = admin_ ? 3 : 4;
    // checkRequest has held the end to the int range, so the cast loses nothing.
    const int begin = static_cast<int>(begin_), end = static_cast<int>(end_);
    auto outcome = [&](const char* what) {
        dprintfx(D_ALWAYS, "%s: %s reservation %s: return code = %d(%s).\n", kSelect, what, id, rc_,
                 reservation_rc_name(rc_));
    };
    // With neither time nor nodes to change, the reservation keeps its machines and 0 lets the
    // remaining changes go ahead.
    if (!change_machines_) {
        outcome("Machine resources are not requested to be changed for");
        return rc_;
    }
    r->readLock(kSelect);
    const Vector<String> reserved = r->reserved_nodes;
    r->unlock(kSelect);
    const bool adds =
        p.node_kind == RESERVATION_ADD_HOSTS || (p.node_kind == RESERVATION_ADD_NUM_NODE && p.num_nodes > 0);
    // The present nodes must be usable in the new window, both when the time alone changes and
    // when nodes are added along with it. Deletions and fresh selections do their own window test
    // in the switch below.
    if (p.node_kind < 0 || (change_time_ && adds)) {
        dprintfx(D_ALWAYS, "%s: Check existing reserved nodes of reservation %s with time period change.\n", kSelect,
                 id);
        if (!d->selectMachinesForReservation(reserved, rc_, begin, end, r, who, 0, selected_)) selected_.clear();
        // An empty result has to carry a code, since do_command would take 0 as leave to change
        // the reservation. A more exact code set by the selection is kept.
        if (selected_.empty() && rc_ == 0) rc_ = -13;
        if (p.node_kind < 0) {
            outcome(rc_ == 0 ? "Okay to change time period of" : "Unable to change time period of");
            return rc_;
        }
        // When nodes are added too, selected_ now holds the old nodes and control goes on to the
        // switch, which puts the new ones in added_.
        if (rc_ != 0) {
            outcome("Unable to change time period of");
            return rc_;
        }
        dprintfx(D_ALWAYS,
                 "%s: Change time period of reservation %s and adding new nodes: Existing nodes are still good.\n",
                 kSelect, id);
    }
    switch (p.node_kind) {
        case RESERVATION_ADD_NUM_NODE:
            if (p.num_nodes > 0) {
                // The selection by number takes no window of its own, so the gathering with the
                // window has to come right before it. The number gathered is just logged, and an
                // empty added_ is what counts as failure.
                const int n = d->gatherMachinesAvailableForReservation(begin, end, nullptr, who);
                dprintfx(D_ALWAYS,
                         "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_ADD_NUM_NODE: "
                         "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
                         n, p.num_nodes);
                if (!d->selectMachinesForReservation(p.num_nodes, added_)) added_.clear();
                if (added_.empty()) rc_ = -13;
                outcome("RESERVATION_ADD_NUM_NODE: Add nodes to");
                return rc_;
            } else {
                int remain = to_delete_;
                dprintfx(D_ALWAYS,
                         "%s: RESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes of reservation %s\n",
                         kSelect, remain, id);
                // With a new time, the nodes that are not free in the new window drop out first,
                // and only the rest of the reduction is picked by hand. The result is a list of
                // nodes to keep rather than nodes to remove.
                if (change_time_) {
                    std::vector<cmMachine*> picked;
                    if (!d->selectMachinesForReservation(reserved, rc_, begin, end, r, who, remain, picked))
                        picked.clear();
                    if (picked.empty()) {
                        if (rc_ == 0) rc_ = -13;
                        dprintfx(D_ALWAYS,
                                 "%s: RESERVATION_ADD_NUM_NODE: Not enough existing nodes of reservation %s are "
                                 "available during the requested time period: return code = %d(%s).\n",
                                 kSelect, id, rc_, reservation_rc_name(rc_));
                        return rc_;
                    }
                    // A non-empty pick counts as success here, whatever code the call left behind,
                    // and rc_ is returned further down.
                    rc_ = 0;
                    // From six nodes, deleting two leaves new_nodes_ 4. If five are still free in
                    // the new window, one more has to go.
                    remain = static_cast<int>(picked.size()) - new_nodes_;
                    dprintfx(D_ALWAYS,
                             "%s: RESERVATION_ADD_NUM_NODE: %d reserved nodes of reservation %s are still available, "
                             "%d remain to be deleted.\n",
                             kSelect, static_cast<int>(picked.size()), id, remain);
                    // Goes from the back so that an erase does not shift the entries still to be
                    // visited. The loop stops at index 1, which keeps the first machine and keeps
                    // the unsigned index from wrapping.
                    for (size_t i = picked.size() - 1; i >= 1 && remain > 0; --i) {
                        if (runs_bound_steps(picked[i], r->reservation_id)) continue;
                        --remain;
                        dprintfx(D_ALWAYS,
                                 "%s: RESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d remain "
                                 "to be deleted.\n",
                                 kSelect, picked[i]->name().c_str(), remain);
                        picked.erase(picked.begin() + static_cast<long>(i));
                    }
                    selected_ = picked;
                } else {
                    dprintfx(D_ALWAYS,
                             "%s: RESERVATION_ADD_NUM_NODE: There are %d reserved nodes in reservation %s, %d need to "
                             "be deleted.\n",
                             kSelect, reserved.size(), id, remain);
                    // With the time unchanged, the nodes to go are picked from the end of the
                    // reserved list. They are only noted here, so running short further down
                    // leaves the reservation as it was.
                    for (int i = reserved.size() - 1; i >= 0 && remain > 0; --i) {
                        cmMachine* m = machine_named(reserved[i]);
                        // A name without a machine can have no bound steps running on it, so it
                        // may go at once. It is kept by name because there is no machine to pass
                        // to removeMachines.
                        if (!m) {
                            remove_names_.insert(reserved[i]);
                            --remain;
                            dprintfx(D_ALWAYS,
                                     "%s: RESERVATION_ADD_NUM_NODE: No cmMachine object: \"%s\" can be deleted, %d "
                                     "remain to be deleted.\n",
                                     kSelect, reserved[i].c_str(), remain);
                        } else if (!runs_bound_steps(m, r->reservation_id)) {
                            remove_.push_back(m);
                            --remain;
                            dprintfx(D_ALWAYS,
                                     "%s: RESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d "
                                     "remain to be deleted.\n",
                                     kSelect, reserved[i].c_str(), remain);
                        }
                    }
                }
                // The nodes left over run bound steps, and those are not taken away from under the
                // steps. The request fails as a whole, and the removals noted so far are not
                // applied.
                if (remain > 0) {
                    rc_ = -19;
                    dprintfx(D_ALWAYS,
                             "%s: RESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes for reservation %s: "
                             "Can't find enough nodes with no bound steps running: return code = %d(%s).\n",
                             kSelect, to_delete_, id, rc_, reservation_rc_name(rc_));
                } else {
                    dprintfx(D_ALWAYS,
                             "%s: RESERVATION_ADD_NUM_NODE: Ok to delete %d reserved nodes from reservation %s: "
                             "return code = %d(%s).\n",
                             kSelect, to_delete_, id, rc_, reservation_rc_name(rc_));
                }
                return rc_;
            }
        case RESERVATION_BY_JOBSTEP: {
            // The reference stays in step_: changeReservation binds the step once the machines are
            // in place, and the destructor releases it.
            step_ = find_step(p.jobstep);
            if (!step_) {
                rc_ = -15;
            } else {
                // The lock keeps the step as it is between the tests of owner and state and the
                // selection made for it. The branches inside set rc_ without returning, so the
                // unlock below is reached each time.
                Step::writeLock(step_, kSelect, __LINE__);
                if (!admin_ && step_owner(step_) != who_) {
                    rc_ = -19;
                } else if (!step_->isIdleLike()) {
                    rc_ = -16;
                } else {
                    // The reservation is passed here, where the additions pass null, because the
                    // new nodes replace the old ones and the old ones may be chosen again.
                    const int n = d->gatherMachinesAvailableForReservation(begin, end, r, who);
                    dprintfx(D_ALWAYS,
                             "RES: ChangeReservationInboundTransaction::selectMachines: "
                             "gatherMachinesAvailableForReservation returned %d\n",
                             n);
                    if (!d->selectMachinesForReservation(step_, selected_)) selected_.clear();
                    if (selected_.empty()) rc_ = -13;
                }
                Step::unlock(step_, kSelect, __LINE__);
            }
            dprintfx(D_ALWAYS,
                     "%s: Use step %s to select new reserved nodes for reservation %s: return code = %d(%s).\n",
                     kSelect, p.jobstep.c_str(), id, rc_, reservation_rc_name(rc_));
            return rc_;
        }
        // Chooses a whole new set of new_nodes_ machines rather than the difference from the
        // present number. changeReservation then swaps the sets.
        case RESERVATION_BY_NODE: {
            const int n = d->gatherMachinesAvailableForReservation(begin, end, r, who);
            dprintfx(D_ALWAYS,
                     "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_BY_NODE: "
                     "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
                     n, new_nodes_);
            if (!d->selectMachinesForReservation(new_nodes_, selected_)) selected_.clear();
            if (selected_.empty()) rc_ = -13;
            dprintfx(D_ALWAYS, "%s: Select %d new reserved nodes for reservation %s: return code = %d(%s).\n", kSelect,
                     new_nodes_, id, rc_, reservation_rc_name(rc_));
            return rc_;
        }
        case RESERVATION_BY_HOSTLIST:
            if (!d->selectMachinesForReservation(selection_, rc_, begin, end, r, who, 0, selected_)) selected_.clear();
            if (selected_.empty() && rc_ == 0) rc_ = -13;
            dprintfx(D_ALWAYS,
                     "%s: Select %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n",
                     kSelect, to_select_, id, rc_, reservation_rc_name(rc_));
            return rc_;
        case RESERVATION_ADD_HOSTS:
            // The new hosts must be free of every reservation, this one too.
            if (!d->selectMachinesForReservation(p.node_list, rc_, begin, end, nullptr, who, 0, added_)) added_.clear();
            if (added_.empty() && rc_ == 0) rc_ = -13;
            dprintfx(D_ALWAYS,
                     "%s: Add %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n",
                     kSelect, to_add_, id, rc_, reservation_rc_name(rc_));
            return rc_;
        // Deleting named hosts is all or nothing. With a new time the remaining nodes are tested
        // first, and then each host to go must be free of running bound steps.
        case RESERVATION_DEL_HOSTS:
            if (change_time_) {
                if (!d->selectMachinesForReservation(selection_, rc_, begin, end, r, who, 0, selected_))
                    selected_.clear();
                if (selected_.empty() && rc_ == 0) rc_ = -13;
                dprintfx(D_ALWAYS,
                         "%s: Delete %d specified hosts from reserved nodes for reservation %s: Check remaining nodes "
                         "with new time period: return code = %d(%s).\n",
                         kSelect, to_delete_, id, rc_, reservation_rc_name(rc_));
                if (rc_ != 0) return rc_;
            }
            // Runs after a window test as well, although changeReservation then replaces the
            // machines and does not use remove_, because a host with bound steps running must
            // still refuse the request.
            for (int i = 0; i < p.node_list.size(); ++i) {
                cmMachine* m = machine_named(p.node_list[i]);
                if (!m) {
                    remove_names_.insert(p.node_list[i]);
                    dprintfx(
                        D_ALWAYS,
                        "%s: Delete %d specified hosts from reserved nodes for reservation %s: %s has no cmMachine "
                        "object in the CM.\n",
                        kSelect, to_delete_, id, p.node_list[i].c_str());
                } else if (runs_bound_steps(m, r->reservation_id)) {
                    rc_ = -19;
                    dprintfx(
                        D_ALWAYS,
                        "%s: Delete %d specified hosts from reserved nodes for reservation %s: %s is running bound "
                        "steps: return code = %d(%s).\n",
                        kSelect, to_delete_, id, p.node_list[i].c_str(), rc_, reservation_rc_name(rc_));
                    return rc_;
                } else {
                    remove_.push_back(m);
                }
            }
            dprintfx(D_ALWAYS,
                     "%s: Delete %d specified hosts from reserved nodes for reservation %s: return code = %d(%s).\n",
                     kSelect, to_delete_, id, rc_, reservation_rc_name(rc_));
            return rc_;
        default:
            return rc_;
    }
}

// Applies what the earlier phases settled, and has no failure path of its own. The time changes
// come before the nodes, so that machines are added with the new window in place, and the answer
// goes out when the reservation is complete.
int ChangeReservationInboundTransaction::changeReservation() {
    static const char fn[] = "RES: ChangeReservationInboundTransaction::changeReservation";
    cm* d = cm::thecm;
    WqChangeReservationParms& p = *parms_;
    cmReservation* r = res_;
    const char* id = r->reservation_id.c_str();
    // An empty name tells the call to keep that side, so one call can move the counts of the
    // owner, the group or both.
    if (p.owner_change > 0 || p.group_change > 0)
        r->changeReservationOwnerGroup(p.owner_change > 0 ? p.owner : String(), user_,
                                       p.group_change > 0 ? p.group : String(), group_);
    if (p.start_time_kind >= 0) {
        // The start time decides the reservation's place in the setup queue, so it leaves before
        // the time changes and goes back afterwards.
        d->reservationsetupqueue.remove(r);
        r->removeAllMachines();
        r->writeLock("void Reservation::setReservationStartTime(int)");
        // removeAllMachines keeps the names, so the list is emptied separately. Otherwise the old
        // names would remain beside the machines added again.
        r->reserved_nodes.clear();
        r->start_time = static_cast<int>(new_start_);
        r->setup_time = setup_seconds();
        r->unlock("void Reservation::setReservationStartTime(int)");
        // With the time alone changed, the tested nodes go back in now. If the nodes change too,
        // the node step further down fills the emptied reservation.
        if (p.node_kind < 0) r->addMachines(selected_);
        d->reservationsetupqueue.insert(r);
    }
    if (p.duration_kind >= 0) {
        // The end queue holds active reservations. The result of the removal tells whether this
        // one was there, so that a reservation not yet active is not put in early.
        const int was = d->reservationendqueue.remove(r);
        r->writeLock("void Reservation::setReservationDuration(int)");
        r->duration = static_cast<int>(new_duration_);
        r->unlock("void Reservation::setReservationDuration(int)");
        if (was) d->reservationendqueue.insert(r);
        // The machines' views follow the new end.
        for (cmMachine* m : r->machines()) {
            m->lock(fn);
            m->resetReservationValues();
            m->unlock(fn);
        }
    }
    // An unknown list kind is logged and passed over, and the rest of the request still takes
    // effect.
    if (p.users_kind > 0 && !r->changeUsers(p.users_kind, p.users))
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: user list kind %d of reservation %s is not known; ignored.\n",
                 p.users_kind, id);
    if (p.groups_kind > 0 && !r->changeGroups(p.groups_kind, p.groups))
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: group list kind %d of reservation %s is not known; ignored.\n",
                 p.groups_kind, id);
    // A negative value leaves the mode bit alone, 0 clears it and a positive value sets it. Other
    // bits are kept, so the two switches work independently.
    auto set_mode = [&](int change, int bit, const char* name) {
        if (change < 0) return;
        dprintfx(D_ALWAYS,
                 "RES:ChangeReservationInboundTransaction::checkRequest: Turn %s %s mode of reservation %s.\n",
                 change == 0 ? "off" : "on", name, id);
        r->writeLock("void Reservation::setReservationMode(int)");
        if (change == 0)
            r->mode &= ~bit;
        else
            r->mode |= bit;
        r->unlock("void Reservation::setReservationMode(int)");
    };
    set_mode(p.shared, RESERVATION_SHARED, "shared");
    set_mode(p.remove_on_idle, RESERVATION_REMOVE_ON_IDLE, "remove on idle");
    // This has to match the test in selectMachines, which decides whether new machines are found
    // in added_ or in selected_.
    const bool adds =
        p.node_kind == RESERVATION_ADD_HOSTS || (p.node_kind == RESERVATION_ADD_NUM_NODE && p.num_nodes > 0);
    const bool deletes =
        p.node_kind == RESERVATION_DEL_HOSTS || (p.node_kind == RESERVATION_ADD_NUM_NODE && p.num_nodes < 0);
    if (adds) {
        // selected_ is empty here unless the time changed. After a new start it puts back the old
        // machines removed above. After a new duration alone they are still in, and adding them
        // again keeps one entry.
        r->addMachines(selected_);
        r->addMachines(added_);
    } else if (!change_time_ && deletes) {
        r->removeMachines(remove_);
        // Names without a machine are not reached by removeMachines and leave the reserved list
        // here.
        r->removeReservedNodes(remove_names_);
    } else if (p.node_kind > 0) {
        r->replaceMachines(selected_);
    }
    dprintfx(D_ALWAYS, "RES: reservation %s last modified by %s.\n", id, who_.c_str());
    r->modifiedBy(who_, static_cast<int>(Clock::now()));
    // Success is answered here, after the change has been made. do_command answers failures only,
    // so the requester does not get two replies.
    answer(*stream_, 0);
    d->send_reservation_data(r);
    d->negotiation_requested = 1;
    // The step that was used to choose the nodes is bound last, when the reservation already has
    // the machines selected for it.
    if (step_) d->bind_reservation_step(step_, r, "ChangeReservationCmd");
    dprintfx(D_RESERVATION, "%s\n", r->to_string().c_str());
    return fail(0);
}

// Receives the request without locks, then checks and applies it under them. The phases share
// their results through the transaction's fields, and rc_ decides whether a failure answer is
// still owed.
void ChangeReservationInboundTransaction::do_command() {
    static const char fn[] = "RES: ChangeReservationInboundTransaction::do_command";
    dprintfx(D_ALWAYS, "RES: Got ChangeReservationCmd from API\n");
    cm* d = cm::thecm;
    if (!d) return;
    if (!d->backfill_scheduling()) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc_name(-14), wq::scheduler_kind_name(d->configured_scheduler()));
        answer(*stream_, -14);
        return;
    }
    // Has to stay ahead of the locks: for a job step it can sleep for up to ten seconds, which
    // would hold up the users of the queues, and the step could not be queued meanwhile.
    if (receiveRequestfromAPI() != 0) {
        dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: receiveRequestfromAPI failed.\n");
        answer(*stream_, -5);
        return;
    }
    TracedLock::read(d->serverpath_lock, fn, "serverpath");
    // Held for writing from the first check to the last change, so the counts, states and machines
    // that were tested are still the same when the change is made.
    TracedLock::write(d->update_queues, fn, "Update Queues");
    // The order matters: checkLimits needs the reservation and duration from checkRequest, and
    // selectMachines needs its window. The first code other than 0 stops the chain before anything
    // in the reservation has changed.
    if (checkRequest() == 0 && checkLimits() == 0 && selectMachines() == 0) changeReservation();
    if (rc_ != 0) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = %d(%s).\n",
                 parms_->reservation_id.c_str(), rc_, reservation_rc_name(rc_));
        answer(*stream_, rc_);
    }
    TracedLock::release(d->serverpath_lock, fn, "serverpath");
    TracedLock::release(d->update_queues, fn, "Update Queues");
}
