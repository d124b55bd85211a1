// JobBind (126) at the central manager (ReservationCommands.h): the steps
// a command names are bound to a reservation, or unbound, each step told
// to its schedule daemon. The answer goes before any step changes; a step
// the requester may not change, or that cannot be bound, is logged and
// left as it is.
#include <vector>

#include "config/SchedulerKind.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/MakeReservationParms.h"
#include "reservations/Reservation.h"
#include "reservations/ReservationCommands.h"
#include "state/cmStep.h"
#include "thread/LockTrace.h"
#include "trans/BodiesReservation.h"
#include "trans/BodiesSchedd.h"
#include "xdr/WqStream.h"

namespace {

// Turns the stream round to encode and sends the code as an acknowledgement. A failed send is
// logged and nothing more, so the caller carries on as if the requester had heard.
void answer(WqStream& s, int code) {
    s.encode();
    wq::AckBody a(code);
    if (!wq::encode_body(s, a)) dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot send the answer %d.\n", code);
}

}  // namespace

// do_command only sets negotiation_requested. The negotiator thread is woken here, after the locks
// are released, and it is woken on refused requests too.
JobBindInboundTransaction::~JobBindInboundTransaction() {
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// Checks the request and, for a bind, the reservation, then collects the steps, answers, and
// changes them one by one under "Update Queues". Each early return sends its own code first,
// except when there is no central manager.
void JobBindInboundTransaction::do_command() {
    static const char fn[] = "RES: JobBindInboundTransaction::do_command";
    dprintfx(D_FULLDEBUG | D_RESERVATION, "RES: Got JobBindCmd from API\n");
    cm* d = cm::thecm;
    if (!d) return;
    if (!d->backfill_scheduling()) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc_name(-14), wq::scheduler_kind_name(d->configured_scheduler()));
        answer(*stream_, -14);
        return;
    }
    stream_->decode();
    wq::JobBindRequestBody body;
    wq::BodyFree freed(body);
    // p is null both when decoding fails and when the record is of another type. Either way the
    // answer is -5, the same as for a requester who is refused.
    auto* p = wq::decode_body(*stream_, body) ? dynamic_cast<WqBindParms*>(body.parms) : nullptr;
    if (!p || !initialize_for_usercommand(p)) {
        dprintfx(D_ALWAYS, "RES: %s: Error found processing JobBindCmd command.\n", reservation_rc_name(-5));
        answer(*stream_, -5);
        return;
    }
    job_list = p->jobs;
    step_list = p->steps;
    const String who = userName();
    const bool admin = requester_is_admin();
    const bool unbind = p->unbind != 0;
    const String id = p->reservation_id;
    dprintfx(D_RESERVATION, "RES: JobBindCmd: requestor=%s, isWQadmin=%d, securityId=%s\n", who.c_str(), admin ? 1 : 0,
             who.c_str());
    // An unbind has no reservation to check and goes straight on to the step lists. The
    // reservation id it may carry decides nothing later.
    if (unbind) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Unbind Request\n");
    } else {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Bind Request to Reservation %s\n", id.c_str());
        if (id.empty()) {
            answer(*stream_, -17);
            return;
        }
        // A read lock is enough for looking at the reservation. It is dropped before the lists are
        // scanned, and the write lock is taken for the changes further down.
        TracedLock::read(d->update_queues, fn, "Update Queues");
        auto* r = static_cast<cmReservation*>(d->reservations.find(id));
        int rc = 0;
        if (!r) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Reservation %s does not exist.\n", reservation_rc_name(-17),
                     id.c_str());
            rc = -17;
        } else if (r->state == RESERVATION_CANCEL || r->state == RESERVATION_COMPLETE) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: reservation %s is in the %s state.\n", reservation_rc_name(-21),
                     id.c_str(), r->stateName());
            rc = -21;
        } else if (!admin && !r->canUse(who, String())) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: %s has no permission to bind steps to reservation %s.\n",
                     reservation_rc_name(-19), who.c_str(), id.c_str());
            rc = -19;
        }
        // The table's find gave a counted reference, which goes back under the same label whether
        // or not the reservation passed the tests.
        if (r) r->rel_ref("ReservationTable");
        TracedLock::release(d->update_queues, fn, "Update Queues");
        if (rc != 0) {
            answer(*stream_, rc);
            return;
        }
    }

    Vector<cmStep*> set;
    // Jobs and single steps go into one set, so a request may name both. The 0 answer below means
    // that at least one step was found, not that each was changed.
    if (job_list.size()) scan_cmdjoblist(&set);
    if (step_list.size()) scan_cmdsteplist(&set);
    dprintfx(D_RESERVATION, "RES: JobBindCmd: step_list contains %d step(s).\n", set.size());
    if (set.size() == 0) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: step_list is empty.\n", reservation_rc_name(-18));
        answer(*stream_, -18);
        return;
    }
    answer(*stream_, 0);

    // Held over the whole loop, with each step's own lock taken inside it, so the queues and the
    // steps change together.
    TracedLock::write(d->update_queues, fn, "Update Queues");
    for (int i = 0; i < set.size(); ++i) {
        cmStep* s = set[i];
        Step::writeLock(s, fn, __LINE__);
        dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s\n", s->id().c_str());
        const bool bound_here = !s->reservationId.empty() && String(s->reservationId.c_str()) == id;
        // Permission is tested first, so a step of another owner is skipped before its state or
        // binding matters. One skipped step does not stop the rest.
        if (!admin && step_owner(s) != who) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: %s has no permission to bind or unbind step %s.\n", who.c_str(),
                     s->id().c_str());
        } else if (unbind) {
            // A step that has merely asked for a reservation counts as bound here, so an unbind
            // clears the request as well as a real binding.
            if (!s->reservationId.empty() || !s->requested_reservation_id().empty()) {
                d->rebind_step(s, String(), true, true);
                d->negotiation_requested = 1;
            } else {
                dprintfx(D_ALWAYS,
                         "RES: JobBindCmd: step %s is not bound to any reservation. Unbind request is ignored.\n",
                         s->id().c_str());
            }
        } else if (!s->isIdleLike()) {
            dprintfx(D_ALWAYS,
                     "RES: JobBindCmd: step %s(STATE:%s) is not in an idle-like state. Bind request is ignored.\n",
                     s->id().c_str(), s->stateName());
        } else if (bound_here) {
            dprintfx(D_ALWAYS,
                     "RES: JobBindCmd: step %s is already bound to reservation %s. Bind request is ignored.\n",
                     s->id().c_str(), id.c_str());
        } else {
            // A step bound to a different reservation also gets here, since only a binding to this
            // one is refused above. Such a step moves over without a separate unbind.
            d->rebind_step(s, id, true, false);
            dprintfx(D_QUEUE | D_RESERVATION, "RES: Queues after JobBindInboundTransaction::do_command:\n");
            d->show_queues(s);
            d->negotiation_requested = 1;
        }
        Step::unlock(s, fn, __LINE__);
    }
    TracedLock::release(d->update_queues, fn, "Update Queues");
    // The scans left a counted reference on each step in the set. They are given back once both
    // the step locks and the queue lock are free.
    release_refs(&set);
}
