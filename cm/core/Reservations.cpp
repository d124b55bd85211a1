// The central manager's reservations and their resynchronisation with the
// schedule daemons (Reservations.h), and the builders of the reservation
// orders (Orders.h).
#include "core/Reservations.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "core/Orders.h"
#include "core/Resync.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "model/EncodedElement.h"
#include "model/WqRecordNumbers.h"
#include "net/TransactionCodes.h"
#include "proc/Mailer.h"
#include "records/Machine.h"
#include "records/Reservation.h"
#include "reservations/Reservation.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "trans/BodiesCmOrders.h"
#include "trans/BodiesSchedd.h"
#include "xdr/WqStream.h"

namespace {

const char kTableRef[] = "ReservationTable";
const char kSyncRef[] = "ReservationSyncInboundTransaction";

const char* name_of(const Machine* m) {
    return m ? m->name().c_str() : "(unknown)";
}

bool active(const Reservation* r) {
    return r->state == RESERVATION_ACTIVE || r->state == RESERVATION_ACTIVE_SHARED;
}

bool share_a_machine(const Reservation* a, const Reservation* b) {
    for (int i = 0; i < a->reserved_nodes.size(); ++i)
        for (int j = 0; j < b->reserved_nodes.size(); ++j)
            if (a->reserved_nodes[i] == b->reserved_nodes[j]) return true;
    return false;
}

bool overlap(const Reservation* a, const Reservation* b) {
    return a->start_time <= b->end_time() && a->end_time() >= b->start_time;
}

void raise_update_count(Reservation* r) {
    r->writeLock("void Reservation::incrementReservationUpdateCount()");
    ++r->update_count;
    r->unlock("void Reservation::incrementReservationUpdateCount()");
}

// The schedule daemon's machine record of a reservation, or null.
cmMachine* schedd_of(const Reservation* r) {
    if (r->schedd_host.empty()) return nullptr;
    return dynamic_cast<cmMachine*>(Machine::find_machine(r->schedd_host.c_str()));
}

void queue_reservation_order(cmMachine* m, OutboundTransAction* t, const char* what, const String& id) {
    cm* d = cm::thecm;
    if (!d || !m) {
        dprintfx(D_ALWAYS, "RES: No schedd to send %s for reservation %s to; it is not sent.\n", what, id.c_str());
        wq::drop_unsent(t, what);
        return;
    }
    d->queue_to_daemon(m, wq::Program::Schedd, t, what);
}

}  // namespace

// ---- the table -------------------------------------------------------------------------

ReservationTable::~ReservationTable() {
    for (auto& [id, r] : by_id_) r->rel_ref(kTableRef);
}

Reservation* ReservationTable::find(const String& id) {
    auto it = by_id_.find(id.c_str());
    if (it == by_id_.end()) return nullptr;
    it->second->get_ref(kTableRef);
    return it->second;
}

bool ReservationTable::insert(Reservation* r) {
    if (!by_id_.emplace(r->reservation_id.c_str(), r).second) return false;
    r->get_ref(kTableRef);
    return true;
}

bool ReservationTable::erase(const String& id) {
    auto it = by_id_.find(id.c_str());
    if (it == by_id_.end()) return false;
    Reservation* r = it->second;
    by_id_.erase(it);
    r->rel_ref(kTableRef);
    return true;
}

std::vector<Reservation*> ReservationTable::all() {
    std::vector<Reservation*> out;
    for (auto& [id, r] : by_id_) {
        r->get_ref(kTableRef);
        out.push_back(r);
    }
    return out;
}

void cm::reservation_dropped(const String& id) {
    static const char fn[] = "void cm::reservation_dropped(const String&)";
    TracedLock::write(update_queues, fn, "Update Queues");
    Reservation* r = reservations.find(id);
    int refs = 0;
    if (r) {
        // Whatever still holds it lets go: the timer queues, the
        // machines, the bound steps and the counts.
        auto* c = static_cast<cmReservation*>(r);
        unqueue_reservation(c);
        reservationremovequeue.remove(c);
        if (c->state != RESERVATION_CANCEL && c->state != RESERVATION_COMPLETE)
            c->setReservationStatus(RESERVATION_CANCEL);
        c->unbind_all_steps();
        c->removeAllMachines();
        reservations.erase(id);
        refs = r->rel_ref(fn);
    }
    TracedLock::release(update_queues, fn, "Update Queues");
    if (r)
        dprintfx(D_QUEUE | D_RESERVATION,
                 "RES: %s: Reservation %s has been removed from global_reservation_path. ref_count=%d\n",
                 "RemoveReservationOutboundTransaction::do_command", id.c_str(), refs);
    else
        dprintfx(D_RESERVATION, "RES: Reservation %s dropped by its schedule daemon was not filed here.\n", id.c_str());
}

// ---- the builders of the reservation orders ------------------------------------------------

void cm::send_job_bind_info(cmStep* s) {
    const String step = s->id();
    const String reservation = s->reservationId.c_str();
    queue_reservation_order(s->schedd_machine, new JobBindOutboundTransaction(step, reservation),
                            "JobBindOutboundTransaction", reservation);
}

void cm::send_reservation_data(Reservation* r) {
    queue_reservation_order(schedd_of(r), new ChangeReservationOutboundTransaction(r),
                            "ChangeReservationOutboundTransaction", r->reservation_id);
}

void cm::send_reservation_remove_order(Reservation* r) {
    queue_reservation_order(schedd_of(r), new RemoveReservationOutboundTransaction(r),
                            "RemoveReservationOutboundTransaction", r->reservation_id);
}

void cm::queue_send_all_reservations(cmMachine* m) {
    queue_to_daemon(m, wq::Program::Schedd, new SendAllReservationsOutboundTransaction(m),
                    "SendAllReservationsOutboundTransaction");
}

// ---- SendAllReservations (131) ---------------------------------------------------------------

SendAllReservationsOutboundTransaction::SendAllReservationsOutboundTransaction(cmMachine* m)
    : OutboundTransAction(wq::TC_SendAllReservationsCmd, WQ_STREAM_SOCKET), machine_(m) {
    setSendingKind(3);
    setReceivingKind(2);
}

void SendAllReservationsOutboundTransaction::do_command() {
    static const char fn[] = "virtual void SendAllReservationsOutboundTransaction::do_command()";
    dprintfx(D_NEGOTIATE | D_RESERVATION, "RES:%s: Requesting reservations from schedd on %s.\n", fn,
             name_of(machine_));
    empty_request(*this, "RES:", fn, name_of(machine_));
}

int SendAllReservationsOutboundTransaction::reInit(int) {
    if (++retries_ <= kRetryLimit && machine_->check_schedd()) return REINIT_RESEND;
    dprintfx(D_ALWAYS, "RES: SendAllReservations to %s given up after %d sends.\n", name_of(machine_), retries_);
    return REINIT_GIVE_UP;
}

// ---- ReservationSync (132) -------------------------------------------------------------------

namespace {
void reservation_remove_mail(Reservation* r, const char* why);
}  // namespace

ReservationSyncInboundTransaction::~ReservationSyncInboundTransaction() {
    release_list();
    // The mail program runs with no lock held and no peer waiting.
    for (auto& [r, why] : mails_) {
        reservation_remove_mail(r, why);
        r->rel_ref(kTableRef);
    }
}

void ReservationSyncInboundTransaction::release_list() {
    for (Reservation* r : list_) r->rel_ref(kSyncRef);
    list_.clear();
}

void ReservationSyncInboundTransaction::do_command() {
    const char* from = name_of(machine());
    WqStream* s = stream();
    dprintfx(D_NEGOTIATE | D_RESERVATION, "RES_SYNC: Receiving reservations from schedd on %s.\n", from);
    // A schedule daemon's word about its own reservations.
    auto* sender = dynamic_cast<cmMachine*>(machine());
    if (!s || !cm::thecm || !sender || !sender->schedd_runs_here()) {
        dprintfx(D_ALWAYS, "RES_SYNC: Reservations from %s refused: not a schedule daemon of this cluster.\n", from);
        status_ = 0;
        return;
    }
    status_ = 1;
    int received = 0;
    for (;;) {
        wq::ReservationSyncItem item;
        if (!wq::decode_body(*s, item) || !item.item) {
            status_ = 0;
            dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n", from);
            break;
        }
        // Taken from the body: each kind below gives it up its own way.
        Element* e = item.item;
        item.item = nullptr;
        if (auto* r = dynamic_cast<Reservation*>(e)) {
            r->get_ref(kSyncRef);
            dprintfx(D_RESERVATION, "RES_SYNC: Received reservation %s from schedd.\n", r->reservation_id.c_str());
            if (r->schedd_host != sender->name()) {
                dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s names schedd %s, not %s: it is dropped.\n",
                         r->reservation_id.c_str(), r->schedd_host.c_str(), from);
                r->rel_ref(kSyncRef);
                continue;
            }
            list_.push_back(r);
            ++received;
            continue;
        }
        if (e->type() == WQ_TYPE_INTEGER) {
            e->deallocate();
            dprintfx(D_RESERVATION, "RES_SYNC: Received end of reservations from schedd.\n");
            break;
        }
        dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from schedd.\n", e->sub_type(),
                 e->type_name());
        status_ = 0;
        if (auto* c = dynamic_cast<Context*>(e)) {
            c->get_ref(kSyncRef);
            c->rel_ref(kSyncRef);
        } else {
            e->deallocate();
        }
        break;
    }
    if (!status_) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n", from);
        release_list();
        return;
    }
    process_reservations();
    if (!s->skiprecord()) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error receiving endofrecord from schedd on %s.\n", from);
        status_ = 0;
        return;
    }
    s->encode();
    int sent = 0;
    for (Reservation* r : list_) {
        if (status_) {
            // Copied under the reservation's lock, written without it.
            EncodedElement copy;
            r->readLock("ReservationSyncInboundTransaction::do_command");
            dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s to schedd.\n", r->reservation_id.c_str());
            ++sent;
            const bool copied = copy.encode(*s, r);
            r->unlock("ReservationSyncInboundTransaction::do_command");
            status_ = copied && copy.write(*s) ? 1 : 0;
        }
    }
    release_list();
    if (!status_) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to schedd on %s.\n", from);
        return;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
    wq::ReservationSyncItem end;
    end.item = Element::allocate_int(wq::ReservationSyncItem::kEndOfAnswer);
    const char* failed = nullptr;
    status_ = wq::encode_body(*s, end, &failed);
    end.item->deallocate();
    if (!status_) {
        if (failed && std::strcmp(failed, wq::kEndOfRecordItem) == 0)
            dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", from);
        else
            dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to schedd on %s.\n", from);
        return;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Receiving acknowldegement from schedd.\n");
    wq::AckBody ack;
    if (!wq::decode_body(*s, ack))
        dprintfx(D_ALWAYS, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n", from);
    dprintfx(D_NEGOTIATE | D_RESERVATION, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n", received,
             from, sent);
}

namespace {

// The removal mail to a reservation's owner, through the configured mail
// program; written from a copy taken under the reservation's read lock, so
// that no lock is held while the program runs.
void reservation_remove_mail(Reservation* r, const char* why) {
    static const char fn[] = "void reservation_remove_mail(Reservation*, const char*)";
    r->readLock(fn);
    const String id = r->reservation_id, owner = r->owner, schedd = r->schedd_host;
    const int start = r->start_time, minutes = r->duration / 60, machines = r->reserved_nodes.size();
    r->unlock(fn);
    if (owner.empty()) {
        dprintfx(D_ALWAYS, "RES: Reservation %s has no owner to mail about its removal.\n", id.c_str());
        return;
    }
    char when[64] = "";
    const time_t t = start;
    struct tm tmv;
    if (localtime_r(&t, &tmv)) std::strftime(when, sizeof when, "%c", &tmv);
    LocalMailer mail;
    mail.initialize(owner, String(), String::format("Reservation %s has been removed", id.c_str()));
    mail.append_line("The reservation %s of %s, made on %s for %d machines from %s for %d minutes, has been removed:",
                     id.c_str(), owner.c_str(), schedd.c_str(), machines, when, minutes);
    mail.append_line("%s", why);
    const int rc = mail.send();
    dprintfx(D_ALWAYS, "RES: Removal mail for reservation %s %s %s.\n", id.c_str(),
             rc == 0 ? "sent to" : "could not be sent to", owner.c_str());
}

const char* const kActiveConflict = "it overlaps on a machine with a reservation that is active already.";
const char* const kOlderConflict = "it overlaps on a machine with a reservation that was made earlier.";
const char* const kReceivedConflict =
    "its schedule daemon holds a reservation made earlier, or active, that overlaps it on a machine.";

}  // namespace

void ReservationSyncInboundTransaction::process_reservations() {
    static const char fn[] = "void ReservationSyncInboundTransaction::process_reservations()";
    cm* d = cm::thecm;
    const int now = static_cast<int>(Clock::now());
    std::vector<Reservation*> reply, cancel, removed;
    std::set<std::string> received_ids;
    const String sender = machine() ? machine()->name() : String();
    auto in_cancel = [&cancel](const Reservation* x) {
        return std::any_of(cancel.begin(), cancel.end(),
                           [x](const Reservation* c) { return c->reservation_id == x->reservation_id; });
    };

    TracedLock::write(d->update_queues, fn, "Update Queues");
    for (Reservation* r : list_) {
        received_ids.insert(r->reservation_id.c_str());
        if (Reservation* known = d->reservations.find(r->reservation_id)) {
            // The daemon's copy is older: it gets this one.
            if (r->update_count < known->update_count)
                reply.push_back(known);
            else
                known->rel_ref(kTableRef);
            continue;
        }
        dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s has start time %d, end time %d.\n",
                 r->reservation_id.c_str(), r->start_time, r->end_time());
        bool kept = r->state != RESERVATION_CANCEL && r->state != RESERVATION_COMPLETE && r->end_time() > now;
        const char* mail = nullptr;
        std::vector<Reservation*> conflicts;
        if (kept) {
            for (Reservation* x : d->reservations.all()) {
                if (!kept || in_cancel(x) || !overlap(r, x) || !share_a_machine(r, x)) {
                    x->rel_ref(kTableRef);
                    continue;
                }
                dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n",
                         r->reservation_id.c_str(), x->reservation_id.c_str());
                if (active(x)) {
                    dprintfx(D_ALWAYS,
                             "RES_SYNC: Existing reservation %s is already active; discarding newly received "
                             "reservation.\n",
                             x->reservation_id.c_str());
                    kept = false;
                    mail = kActiveConflict;
                    x->rel_ref(kTableRef);
                } else if (active(r) || r->creation_time < x->creation_time) {
                    dprintfx(D_ALWAYS,
                             "RES_SYNC: Removing existing reservation %s due to a conflict with reservation %s "
                             "received from Schedd.\n",
                             x->reservation_id.c_str(), r->reservation_id.c_str());
                    conflicts.push_back(x);
                } else {
                    dprintfx(D_ALWAYS,
                             "RES_SYNC: Existing reservation %s created earlier than newly received reservation; "
                             "discarding newly received reservation.\n",
                             x->reservation_id.c_str());
                    kept = false;
                    mail = kOlderConflict;
                    x->rel_ref(kTableRef);
                }
            }
        }
        if (kept) {
            // The central manager's own object, with its machines, counts
            // and timer queue, stands for the received record from now on.
            auto* c = new cmReservation(*r);
            c->get_ref(kTableRef);
            c->addMachines(r->reserved_nodes);
            c->initializeCM(nullptr, nullptr);
            raise_update_count(c);
            d->enqueue_reservation(c, true);
            reply.push_back(c);
            dprintfx(D_RESERVATION, "RES_SYNC: Adding reservation %s of schedd %s on %d machines.\n",
                     c->reservation_id.c_str(), c->schedd_host.c_str(), c->reserved_nodes.size());
            cancel.insert(cancel.end(), conflicts.begin(), conflicts.end());
            continue;
        }
        for (Reservation* x : conflicts) x->rel_ref(kTableRef);
        raise_update_count(r);
        r->writeLock("void Reservation::setActualReservationEndTime(long int)");
        r->actual_end_time = now;
        r->unlock("void Reservation::setActualReservationEndTime(long int)");
        r->get_ref(kTableRef);
        removed.push_back(r);
        if (mail) {
            r->get_ref(kTableRef);
            mails_.emplace_back(r, mail);
        }
    }
    // This daemon's reservations that it did not send.
    for (Reservation* x : d->reservations.all()) {
        if (x->schedd_host == sender && !received_ids.count(x->reservation_id.c_str()) &&
            std::find(reply.begin(), reply.end(), x) == reply.end()) {
            dprintfx(D_ALWAYS,
                     "RES_SYNC: Updating Schedd on %s with reservation %s, which was not received from schedd.\n",
                     sender.c_str(), x->reservation_id.c_str());
            reply.push_back(x);
        } else {
            x->rel_ref(kTableRef);
        }
    }
    for (Reservation* x : cancel) {
        auto* c = static_cast<cmReservation*>(x);
        d->unqueue_reservation(c);
        c->setReservationStatus(RESERVATION_CANCEL);
        x->writeLock(fn);
        ++x->update_count;
        x->unlock(fn);
        c->unbind_all_steps();
        c->removeAllMachines();
        dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s is cancelled.\n", x->reservation_id.c_str());
        x->get_ref(kTableRef);
        mails_.emplace_back(x, kReceivedConflict);
        removed.push_back(x);
    }
    TracedLock::release(d->update_queues, fn, "Update Queues");

    // Queued once "Update Queues" is given up; each order holds its own
    // reference.
    for (Reservation* x : removed) {
        d->send_reservation_remove_order(x);
        x->rel_ref(kTableRef);
    }
    release_list();
    for (Reservation* x : reply) {
        x->get_ref(kSyncRef);
        x->rel_ref(kTableRef);
        list_.push_back(x);
    }
}
