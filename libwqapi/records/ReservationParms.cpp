// The change and bind records of the reservation commands.
#include "util/ReservationParms.h"

namespace {
// Turns an offset into a specification code, since enum values do not add without casts. The codes
// of one record must therefore be consecutive from its FIELD0.
WQ_Specification field(WQ_Specification first, int k) {
    return static_cast<WQ_Specification>(static_cast<int>(first) + k);
}
}  // namespace

// Pairs the record's type code with the function that makes an empty one; allocate must return the
// class whose code stands here.
AllocFcn<WqChangeReservationParms> WqChangeReservationParms::_allocFcn(WQ_TYPE_CHANGE_RESERVATION_PARMS,
                                                                       &WqChangeReservationParms::allocate);
AllocFcn<WqBindParms> WqBindParms::_allocFcn(WQ_TYPE_BIND_PARMS, &WqBindParms::allocate);

// The table is built on the first call and then shared by all records of this class, so nothing in
// it may depend on one object.
const FieldTable* WqChangeReservationParms::fields() const {
    static const FieldTable* table = [] {
        using P = WqChangeReservationParms;
        const WQ_Specification f = WQ_CHRESPARMS_FIELD0;
        // Starts from the fields of CmdParms, so the common command fields stay part of the record
        // and the lines below add only its own.
        auto* t = new FieldTable(CmdParms::fields_table());
        // Offsets run from 0 to 19 without a gap. They identify the fields, so a new field takes
        // the next free offset; renumbering would make existing codes mean other members.
        t->add<&P::reservation_id>(field(f, 0), "reservation_id");
        t->add<&P::spare>(field(f, 1), "spare");
        t->add<&P::hosts>(field(f, 2), "hosts");
        t->add<&P::users>(field(f, 3), "users");
        t->add<&P::groups>(field(f, 4), "groups");
        t->add<&P::start_value>(field(f, 5), "start_value");
        t->add<&P::duration_value>(field(f, 6), "duration_value");
        t->add<&P::nodes_value>(field(f, 7), "nodes_value");
        t->add<&P::jobstep>(field(f, 8), "jobstep");
        t->add<&P::new_group>(field(f, 9), "new_group");
        t->add<&P::new_owner>(field(f, 10), "new_owner");
        t->add<&P::start_kind>(field(f, 11), "start_kind");
        t->add<&P::duration_kind>(field(f, 12), "duration_kind");
        t->add<&P::node_kind>(field(f, 13), "node_kind");
        t->add<&P::shared>(field(f, 14), "shared");
        t->add<&P::remove_on_idle>(field(f, 15), "remove_on_idle");
        t->add<&P::users_kind>(field(f, 16), "users_kind");
        t->add<&P::groups_kind>(field(f, 17), "groups_kind");
        t->add<&P::group_change>(field(f, 18), "group_change");
        t->add<&P::owner_change>(field(f, 19), "owner_change");
        return t;
    }();
    return table;
}

// Works like the table above with its own base code: reservation_id is offset 2 here but offset 0
// in the change record, so the offsets of one record say nothing about the other.
const FieldTable* WqBindParms::fields() const {
    static const FieldTable* table = [] {
        using P = WqBindParms;
        auto* t = new FieldTable(CmdParms::fields_table());
        t->add<&P::jobs>(field(WQ_BINDPARMS_FIELD0, 0), "jobs");
        t->add<&P::steps>(field(WQ_BINDPARMS_FIELD0, 1), "steps");
        t->add<&P::reservation_id>(field(WQ_BINDPARMS_FIELD0, 2), "reservation_id");
        t->add<&P::unbind>(field(WQ_BINDPARMS_FIELD0, 3), "unbind");
        return t;
    }();
    return table;
}
