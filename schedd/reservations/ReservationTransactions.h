// The schedule daemon's side of advance reservations. The central manager
// owns every reservation and decides about it; this daemon relays its
// users' requests for new ones and keeps a copy of each of its own in the
// reservation tree and the spool's reservation queue.
//
// MakeReservationInboundTransaction (123, from a command): the request is
// given this daemon's next reservation number, its host, the connection's
// user and whether that user is an administrator, and relayed to the
// central manager (MakeReservationOutboundTransaction, 123). The command's
// listener thread waits until the central manager answered or the relay
// was given up. Answer: the return code in one record (0 made, -9 no
// reservation number, -8 the central manager never answered, else the
// central manager's code), then the number and the host in a second.
//
// ChangeReservationInboundTransaction (124), RemoveReservationInbound-
// Transaction (125), JobBindInboundTransaction (126): the central
// manager's new or changed reservation (stored), a removed one (dropped,
// and written to the reservation history when reservation accounting is
// on) and a step's new reservation (written to the job queue). The command
// table takes them only from the central manager that runs now.
//
// SendAllReservationsInboundTransaction (131) and ReservationSync-
// OutboundTransaction (132): after a restart of either side the central
// manager asks for this daemon's reservations; they are sent and the
// central manager's own copies of them replace or join the stored ones.
#pragma once

#include <memory>

#include "base/String.h"
#include "trans/TransAction.h"

class WqMakeReservationParms;
class Reservation;

// Where the command's thread waits for the relay's code.
struct ReservationRelayWait;

class MakeReservationInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class MakeReservationOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 2;
    // Takes a reference on the request; the wait gets the result when the
    // transaction is done with (-8 when no answer was read).
    MakeReservationOutboundTransaction(WqMakeReservationParms* request, std::shared_ptr<ReservationRelayWait> wait);
    ~MakeReservationOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;

private:
    String id() const;

    WqMakeReservationParms* request_;
    std::shared_ptr<ReservationRelayWait> wait_;
    int retries_ = 0;
    int result_ = -8;
};

class ChangeReservationInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class RemoveReservationInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobBindInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class ReservationSyncOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;
    // The most reservations one answer of the central manager may carry.
    static constexpr int kMaxReceived = 1 << 16;
    ReservationSyncOutboundTransaction();
    ~ReservationSyncOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;

private:
    int retries_ = 0;
};

// The waiting side of a relay: blocks until the relay's code is posted.
int wait_for_reservation_relay(ReservationRelayWait& w);
