// The central manager's reservations: its own list of the cluster's
// advance reservations, kept in step with the schedule daemons that own
// them.
//
// ReservationTable: each reservation by identifier, holding one counted
// reference; guarded by "Update Queues". A reservation leaves it only when
// its schedule daemon answered RemoveReservation (125) with 0
// (cm::reservation_dropped).
//
// Resynchronisation, after cmMachine::schedd_reset:
//   SendAllReservationsOutboundTransaction (131)  an empty request; one int
//       answer. The daemon's reservations come back as a transaction of
//       their own, ReservationSync (132). A daemon that takes the request
//       but never answers keeps no reservations: after three resends the
//       request is given up, logged.
//   ReservationSyncInboundTransaction (132)  the daemon's reservations
//       (each a Reservation element, then an integer element), merged with
//       the table under "Update Queues": a known reservation whose copy at
//       the daemon is older goes back to it; an unknown one is filed unless
//       it has ended, or it conflicts (same machine, overlapping time) with
//       a filed one that is active or older, in which case the daemon is
//       told to remove it (125); a filed one that loses a conflict is
//       cancelled and its removal ordered; the owner of a reservation that
//       lost a conflict is mailed. The reservations of this daemon
//       it did not send go back to it too. The answer: the reservations to
//       send back, an integer element -1, the end of the record; then one
//       int from the daemon. Only a schedule daemon's machine is heard, and
//       a reservation that names another daemon as its owner is dropped.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/String.h"
#include "trans/TransAction.h"

class Reservation;
class cmMachine;

class ReservationTable {
public:
    ReservationTable() = default;
    ~ReservationTable();
    ReservationTable(const ReservationTable&) = delete;
    ReservationTable& operator=(const ReservationTable&) = delete;

    // The reservation with a new reference (the caller gives it back), or
    // null.
    Reservation* find(const String& id);
    // Files r with a reference of the table's; false when one of its
    // identifier is filed already.
    bool insert(Reservation* r);
    // Takes the reservation out and gives back the table's reference;
    // false when none of that identifier is filed.
    bool erase(const String& id);
    // Every filed reservation, each with a new reference.
    std::vector<Reservation*> all();
    int count() const { return static_cast<int>(by_id_.size()); }

private:
    std::map<std::string, Reservation*> by_id_;
};

class SendAllReservationsOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    explicit SendAllReservationsOutboundTransaction(cmMachine* m);
    void do_command() override;
    int reInit(int failures) override;

private:
    cmMachine* machine_;
    int retries_ = 0;
};

class ReservationSyncInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    ~ReservationSyncInboundTransaction() override;
    void do_command() override;
    // Merges the received reservations with the table; the list then
    // holds the reservations to send back.
    void process_reservations();

private:
    std::vector<Reservation*> list_;
    void release_list();
    // Reservations whose owners are mailed about their removal, and why:
    // once the exchange is over, so that the mail program delays no answer.
    std::vector<std::pair<Reservation*, const char*>> mails_;
};
