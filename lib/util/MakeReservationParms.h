// MakeReservation (123): the request a schedule daemon relays to the
// central manager once it has given the reservation its number.
#pragma once

#include "util/CmdParms.h"

// The kind number of the record and its field numbers (45651..45665).
inline constexpr int WQ_TYPE_MAKE_RESERVATION_PARMS = 172;
inline constexpr WQ_Specification WQ_MKRESPARMS_FIELD0 = wq_model_specs::spec(45651);

// The kinds of node data.
enum ReservationNodeKind {
    RESERVATION_BY_NODE = 4,
    RESERVATION_BY_HOSTLIST = 6,
    RESERVATION_BY_JOBSTEP = 9,
};

// The mode bits.
enum ReservationModeBits {
    RESERVATION_MODE_SHARED = 1,
    RESERVATION_MODE_REMOVE_ON_IDLE = 2,
};

class WqMakeReservationParms : public CmdParms {
public:
    explicit WqMakeReservationParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_MAKE_RESERVATION_PARMS; }
    const FieldTable* fields() const override;
    static AllocFcn<WqMakeReservationParms> _allocFcn;
    static WqMakeReservationParms* allocate() { return new WqMakeReservationParms; }

    int start_time = 0;
    int duration = 0;
    int data_type = 0;
    int num_nodes = 0;
    Vector<String> hostlist;
    String jobstep;
    int mode = 0;
    Vector<String> users;
    Vector<String> groups;
    String group;
    String owner;
    int is_admin = 0;  // set by the schedule daemon
    String schedd_host;
    String submit_host;
    int reservation_number = 0;
};
