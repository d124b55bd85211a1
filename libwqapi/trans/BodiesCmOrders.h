// The bodies of the central manager's orders about one step or job to its
// schedule daemon (remove, priority, flags, the drop of a duplicate remote
// job) and of the resynchronisation: the request for every job (SendAllJobs
// 25), whose answer is the daemon's job list, and the end of it
// (EnableNegotiatorQueue 118); those two carry no body (EmptyBody), nor
// does a start daemon's RequestMatrixCmd (108). The wire form of each is
// listed in docs/protocol.md.
#pragma once

#include "base/String.h"
#include "trans/TransBody.h"

class Element;

namespace wq {

// The bodies of the reservation orders (JobBind 126, ChangeReservation
// 124, RemoveReservation 125) are here too.

// JobRemove (6): the step to remove and the user who asked for it.
// Answered with an Ack: 1 accepted.
struct JobRemoveBody : TransBody {
    String step;
    String user;
    const char* name() const override;
    bool route(BodyRoute& r) override {
        return r.item("step", step, kMaxBodyNameLength) && r.item("user", user, kMaxBodyNameLength);
    }
};

// JobPrio (5): the step and its new user priority. Answered with an Ack
// as JobFlags is: 1 stored (or not the daemon's to change); kNotStored or
// AckBody::kAckSpoolFull when the daemon keeps the priority it had.
struct JobPrioBody : TransBody {
    static constexpr int kNotStored = 0;
    String step;
    int priority = 0;
    const char* name() const override;
    bool route(BodyRoute& r) override {
        return r.item("step", step, kMaxBodyNameLength) && r.item("priority", priority);
    }
};

// JobFlags (4): the step and its flag word, cut to the bits a schedule
// daemon keeps (kMask). Answered with an Ack: 1 when the flags are stored
// (or the step is not the daemon's to change); kNotStored, or
// AckBody::kAckSpoolFull when its spool is out of space, when the daemon
// could not store them and keeps the flags it had.
struct JobFlagsBody : TransBody {
    static constexpr int kMask = 0x1FFFFFF;
    static constexpr int kNotStored = 0;
    String step;
    int flags = 0;
    const char* name() const override;
    bool route(BodyRoute& r) override { return r.item("step", step, kMaxBodyNameLength) && r.item("flags", flags); }
};

// JobNotRun (65), central manager → the step's schedule daemon, listed
// as "JobNotRunOrder" (the code's other body is the schedule daemon's step
// report): the step that can never run and the message that says why.
// Answered with an Ack: 1 accepted.
struct JobNotRunOrderBody : TransBody {
    String step;
    String message;
    const char* name() const override { return "JobNotRunOrder"; }
    bool route(BodyRoute& r) override {
        return r.item("step", step, kMaxBodyNameLength) && r.item("message", message, kMaxBodyNameLength);
    }
};

// RemoveDuplicateRemoteJobCmd (148): the job whose local copy duplicates a
// job of another cluster. Answered with an Ack: 1 accepted.
struct RemoveDuplicateRemoteJobBody : TransBody {
    String job;
    const char* name() const override;
    bool route(BodyRoute& r) override { return r.item("job", job, kMaxBodyNameLength); }
};

// JobBind (126): the step and the reservation it is bound to ("" when it
// is bound to none). Answered with one int, not examined.
struct JobBindBody : TransBody {
    String step;
    String reservation;
    const char* name() const override;
    bool route(BodyRoute& r) override {
        return r.item("step", step, kMaxBodyNameLength) && r.item("reservation", reservation, kMaxBodyNameLength);
    }
};

// ChangeReservation (124), central manager → the reservation's schedule
// daemon: the whole reservation, a Reservation record in element form.
// Answered with one int, not examined.
struct ChangeReservationBody : TransBody {
    Element* reservation = nullptr;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// RemoveReservation (125), central manager → the reservation's schedule
// daemon: the reservation identifier and its actual end time. Answered
// with one int: 0 when the daemon has dropped the reservation.
struct RemoveReservationBody : TransBody {
    String reservation;
    int end_time = 0;
    const char* name() const override;
    bool route(BodyRoute& r) override {
        return r.item("reservation", reservation, kMaxBodyNameLength) && r.item("end_time", end_time);
    }
};

// ReservationSync (132), a schedule daemon → its central manager after a
// reset: a list in one record, each `item` a Reservation element (100),
// then an integer element that ends it. The central manager answers on the
// same connection with the reservations the daemon must take over, in the
// same form with the end element -1, and the daemon with one int. A
// reader walks the items until the end element.
struct ReservationSyncItem : TransBody {
    static constexpr int kEndOfAnswer = -1;
    // A reservation, or the end element; a decode fills it and the body
    // owns it.
    Element* item = nullptr;
    const char* name() const override;
    bool route(BodyRoute& r) override { return r.item("item", item, 0); }
    // Whether the item is the end element (an integer element).
    bool at_end() const;
};

// The answer to SendAllJobs (25), after the request: one record per job
// the schedule daemon holds, each a Job record (30) in element form (route
// flag 0x23000019), then a record with the end-of-list marker alone, an
// integer element of value 29. A record per job keeps each within the
// record bound (MAX_RECORD_SIZE) however many jobs there are; the reader
// skips to the next record after each job.
struct SendAllJobsAnswer : TransBody {
    static constexpr int kEndOfList = 29;
    // The most jobs a reader takes from one answer.
    static constexpr int kMaxJobs = 1000000;
    // A job, or the end marker; a decode fills it and the body owns it.
    Element* item = nullptr;
    const char* name() const override { return "SendAllJobsAnswer"; }
    bool route(BodyRoute& r) override { return r.item("item", item, 0); }
    // Whether the item is the end marker.
    bool at_end() const;
};

}  // namespace wq
