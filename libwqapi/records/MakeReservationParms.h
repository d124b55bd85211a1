// The reservation requests: MakeReservation (123), which a schedule daemon
// relays to the central manager once it has given the reservation its
// number; ChangeReservation (124) and JobBind (126), which a command sends
// to the central manager itself.
#pragma once

#include "records/CmdParms.h"

// The kind number of the record and its field numbers (45651..45665).
inline constexpr int WQ_TYPE_MAKE_RESERVATION_PARMS = 172;
inline constexpr WQ_Specification WQ_MKRESPARMS_FIELD0 = wq_model_specs::spec(45651);

// The kinds of node data.
enum ReservationNodeKind {
    RESERVATION_BY_NODE = 4,
    RESERVATION_ADD_NUM_NODE = 5,  // a negative number deletes
    RESERVATION_BY_HOSTLIST = 6,
    RESERVATION_ADD_HOSTS = 7,
    RESERVATION_DEL_HOSTS = 8,
    RESERVATION_BY_JOBSTEP = 9,
};

// The time kinds of a change.
enum ReservationTimeKind {
    RESERVATION_START_TIME = 0,
    RESERVATION_ADD_START_TIME = 1,
    RESERVATION_DURATION = 2,
    RESERVATION_ADD_DURATION = 3,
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

// How a change's user or group list applies (its kind; -1 no change).
enum ReservationListKind {
    RESERVATION_SET_LIST = 1,
    RESERVATION_ADD_TO_LIST = 2,
    RESERVATION_DEL_FROM_LIST = 3,
};

// ChangeReservation (124), a command to the central manager. Every kind
// and flag is -1 for "no change"; the values go with their kinds.
inline constexpr int WQ_TYPE_CHANGE_RESERVATION_PARMS = 173;
inline constexpr WQ_Specification WQ_CHRESPARMS_FIELD0 = wq_model_specs::spec(45701);  // 45701..45720

class WqChangeReservationParms : public CmdParms {
public:
    explicit WqChangeReservationParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_CHANGE_RESERVATION_PARMS; }
    const FieldTable* fields() const override;
    static AllocFcn<WqChangeReservationParms> _allocFcn;
    static WqChangeReservationParms* allocate() { return new WqChangeReservationParms; }

    String reservation_id;
    String spare;  // carried, not used
    Vector<String> node_list;
    Vector<String> users;
    Vector<String> groups;
    int start_time = 0;  // a time (kind 0) or seconds to add (kind 1)
    int duration = 0;    // seconds (kind 2) or seconds to add (kind 3)
    int num_nodes = 0;   // kinds 4 and 5
    String jobstep;      // kind 9
    String group;        // the new owning group
    String owner;        // the new owner
    int start_time_kind = -1;
    int duration_kind = -1;
    int node_kind = -1;
    int shared = -1;          // 0 off, 1 or more on
    int remove_on_idle = -1;  // 0 off, 1 or more on
    int users_kind = -1;      // above 0: change the user list
    int groups_kind = -1;     // above 0: change the group list
    int group_change = -1;    // above 0: change the owning group
    int owner_change = -1;    // above 0: change the owner
};

// JobBind (126), a command to the central manager: the steps of the jobs
// and the steps named, bound to the reservation or, with unbind set,
// unbound from whatever reservation they name.
inline constexpr int WQ_TYPE_BIND_PARMS = 174;
inline constexpr WQ_Specification WQ_BINDPARMS_FIELD0 = wq_model_specs::spec(45751);  // 45751..45754

class WqBindParms : public CmdParms {
public:
    explicit WqBindParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_BIND_PARMS; }
    const FieldTable* fields() const override;
    static AllocFcn<WqBindParms> _allocFcn;
    static WqBindParms* allocate() { return new WqBindParms; }

    Vector<String> jobs;
    Vector<String> steps;
    String reservation_id;
    int unbind = 0;
};
