// The records the reservation commands send the central manager through
// the library: ChangeReservation (124) and JobBind (126). Each answer is
// one integer (0 accepted, else a reservation code, reservation_rc).
#pragma once

#include "util/CmdParms.h"

inline constexpr int WQ_TYPE_CHANGE_RESERVATION_PARMS = 173;
inline constexpr int WQ_TYPE_BIND_PARMS = 174;
// Field numbers 45701..45720 and 45751..45754.
inline constexpr WQ_Specification WQ_CHRESPARMS_FIELD0 = wq_model_specs::spec(45701);
inline constexpr WQ_Specification WQ_BINDPARMS_FIELD0 = wq_model_specs::spec(45751);

// What a change request asks for. Every kind and flag is -1 for "no
// change". Times and durations are seconds.
class WqChangeReservationParms : public CmdParms {
public:
    // Start-time kinds.
    enum { START_SET = 0, START_MOVE = 1 };
    // Duration kinds.
    enum { DURATION_SET = 2, DURATION_ADD = 3 };
    // Node kinds: 4 a number of nodes, 5 add (or with a negative number
    // take away) nodes, 6 a host list, 7 add hosts, 8 remove hosts, 9 the
    // machines of a job step.
    enum { NODES_SET = 4, NODES_ADD = 5, HOSTS_SET = 6, HOSTS_ADD = 7, HOSTS_REMOVE = 8, NODES_OF_STEP = 9 };
    // User- and group-list kinds: replace, add, remove.
    enum { USERS_SET = 11, USERS_ADD = 12, USERS_REMOVE = 13, GROUPS_SET = 14, GROUPS_ADD = 15, GROUPS_REMOVE = 16 };

    explicit WqChangeReservationParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override { return WQ_TYPE_CHANGE_RESERVATION_PARMS; }
    const FieldTable* fields() const override;
    static AllocFcn<WqChangeReservationParms> _allocFcn;
    static WqChangeReservationParms* allocate() { return new WqChangeReservationParms; }

    String reservation_id;
    String spare;  // carried, not used
    Vector<String> hosts;
    Vector<String> users;
    Vector<String> groups;
    int start_value = 0;
    int duration_value = 0;
    int nodes_value = 0;
    String jobstep;
    String new_group;
    String new_owner;
    int start_kind = -1;
    int duration_kind = -1;
    int node_kind = -1;
    int shared = -1;          // 0 off, 1 on
    int remove_on_idle = -1;  // 0 off, 1 on
    int users_kind = -1;
    int groups_kind = -1;
    int group_change = -1;  // above 0: new_group is the owning group
    int owner_change = -1;  // above 0: new_owner is the owner
};

// A bind (unbind 0) of the listed jobs' steps and steps to a reservation,
// or an unbind (1) from whatever reservation they name.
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
