// The bodies of the reservation commands.
//
// The answer of QueryReservations (127), central manager → a command: two
// records. The first holds the number of reservations selected; the
// second holds each of them in element form (a Reservation record), in
// the order of the central manager's reservation index. The request is a
// QueryParms (QueryRequestBody) whose flags select all, by user, group or
// host list, or by identifier (QUERY_ID, the reservations list).
#pragma once

#include "net/TransactionCodes.h"
#include "trans/BodiesUserCommand.h"
#include "trans/TransBody.h"

namespace wq {

// The route flag word of the answer: sender 3, receiver 8, code 127.
inline constexpr unsigned kQueryReservationsRouteFlag = 0x3800007Fu;

// The most reservations one answer carries: a decoder refuses more.
inline constexpr int kMaxQueriedReservations = 1 << 16;

struct ReservationCountBody : TransBody {
    int count = 0;
    const char* name() const override { return "QueryReservationsCount"; }
    bool route(BodyRoute& r) override;
};

// One reservation of the second record: the sender writes `count` of
// them into one record, the reader decodes that many from it. A decode
// leaves the element with the reference the decode made (free_body gives
// it up unless the caller takes it and nulls the entry).
struct ReservationItemBody : TransBody {
    Element* reservation = nullptr;
    const char* name() const override { return "QueryReservationsItem"; }
    bool route(BodyRoute& r) override;
};

// RemoveReservation (125) from a command to the central manager: a
// WqRemoveReservationParms (the order of the same code from the central
// manager to a schedule daemon is RemoveReservationBody).
struct RemoveReservationRequestBody : UserCommandBody {
    RemoveReservationRequestBody() : UserCommandBody(TC_RemoveReservation) {}
    const char* name() const override { return "RemoveReservationRequest"; }
};

// MakeReservation (123), schedule daemon → central manager: a
// WqMakeReservationParms; the answer is one integer (AckBody).
struct MakeReservationRequestBody : UserCommandBody {
    MakeReservationRequestBody() : UserCommandBody(TC_MakeReservation) {}
    const char* name() const override { return "MakeReservationRequest"; }
};

// The second record of the schedule daemon's answer to MakeReservation
// (123) from a command, after the return code (AckBody): the reservation
// number it gave the request and its own host name, which make the
// identifier host.number.r.
struct ReservationNumberBody : TransBody {
    int number = 0;
    String host;
    const char* name() const override { return "MakeReservationNumber"; }
    bool route(BodyRoute& r) override { return r.item("number", number) && r.item("host", host, kMaxBodyNameLength); }
};

// ChangeReservation (124), a command → central manager: a
// WqChangeReservationParms; the answer is one integer (AckBody). (The
// order of the same code from the central manager to a schedule daemon,
// the whole reservation, is ChangeReservationBody.)
struct ChangeReservationRequestBody : UserCommandBody {
    ChangeReservationRequestBody() : UserCommandBody(TC_ChangeReservation) {}
    const char* name() const override { return "ChangeReservationRequest"; }
};

// JobBind (126), a command → central manager: a WqBindParms; the answer
// is one integer (AckBody). (The central manager's order to a schedule
// daemon is JobBindBody.)
struct JobBindRequestBody : UserCommandBody {
    JobBindRequestBody() : UserCommandBody(TC_JobBind) {}
    const char* name() const override { return "JobBindRequest"; }
};

}  // namespace wq
