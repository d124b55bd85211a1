// The reservation commands the central manager serves.
//
// QueryReservations (127), from any user: a QueryParms whose flags select
// every reservation (QUERY_ALL), those of the identifiers listed (QUERY_ID,
// whatever the other flags), or those whose owner, group or machines are
// on the lists the flags QUERY_USER, QUERY_GROUP and QUERY_HOST name.
// Answer: the number selected in a record of its own, then each selected
// reservation in element form in one record, in identifier order
// (trans/BodiesReservation.h). The index is read under "Update Queues"
// (shared); the answer is written after it is released, each reservation
// held by a counted reference.
//
// RemoveReservation (125), from any user: a WqRemoveReservationParms names
// the reservations by identifier ("all", or none with owner, group or
// machine lists, selects among every reservation). Each selected one not
// already CANCEL or COMPLETE is cancelled when the requester owns it or is
// an administrator: out of the setup, start and end queues and the active
// list, state CANCEL, onto the remove queue (which frees its machines and
// steps and later orders its schedule daemon to drop it). The answer, once
// that is done: 0; -19 when a reservation was refused for want of the
// right; -17 when a named one does not exist; -14 under a scheduler
// without reservations.
//
// MakeReservation (123), from a schedule daemon: a WqMakeReservationParms
// with the number the schedule daemon gave the reservation. Checked (the
// identifier not yet known, times and mode valid, the end within the time
// range, far enough ahead), the cluster's, owner's and group's limits
// enforced, the machines chosen (by count or by host list) and the
// reservation filed WAITING; the schedule daemon is sent it (124). The
// answer: one integer, 0 when made or already made. By job step (kind 9)
// the machines are those the scheduler's placement would give the step,
// and the step (or, for a step submitted to be bound to the reservation
// being made, every such step of its job) is bound to it.
//
// ChangeReservation (124), from any user: a WqChangeReservationParms. The
// owner (or an administrator) changes the start time, the duration, the
// machines (by number, host list, added or deleted hosts or numbers, or
// from a job step), the users and groups, the modes, and (an
// administrator only) the owner; the limits of the new owner and group
// hold. Nothing changes unless every check passes; the schedule daemon is
// sent the changed reservation (124). The answer: one integer.
//
// JobBind (126), from any user: a WqBindParms. The idle steps of the
// listed jobs and steps that the requester owns (or any, for an
// administrator) are bound to a reservation the requester may use, or
// unbound; each step's schedule daemon is told (126). The answer, given
// before any step is changed: 0 when some step was selected.
#pragma once

#include <vector>

#include "core/UserCommands.h"

class cmMachine;
class UserRec;
class GroupRec;
class WqMakeReservationParms;
class WqChangeReservationParms;
class cmReservation;
class cmStep;

// The name of a reservation answer code ("RESERVATION_OK" ...).
const char* reservation_rc_name(int rc);

class QueryReservationsInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

class RemoveReservationInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    ~RemoveReservationInboundTransaction() override;
    void do_command() override;
};

class MakeReservationInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    ~MakeReservationInboundTransaction() override;
    void do_command() override;

    // 0 when the request was read, -1 when not.
    int receiveRequestfromSchedd();
    // Each returns the code it leaves (0: go on).
    int checkRequest();
    int checkLimits();
    int selectMachines();
    int makeReservation();

private:
    int setup_time() const;

    WqMakeReservationParms* parms_ = nullptr;
    String id_;
    int rc_ = 0;
    bool duplicate_ = false;
    std::vector<cmMachine*> machines_;
    UserRec* user_ = nullptr;
    GroupRec* group_ = nullptr;
    cmStep* step_ = nullptr;  // kind 9, with a counted reference
};

class ChangeReservationInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    ~ChangeReservationInboundTransaction() override;
    void do_command() override;

    // 0 when the request was read, -1 when not.
    int receiveRequestfromAPI();
    // Each returns the code it leaves (0: go on).
    int checkRequest();
    int checkLimits();
    int selectMachines();
    int changeReservation();

private:
    int fail(int code);

    WqChangeReservationParms* parms_ = nullptr;
    int rc_ = 0;
    String who_;
    bool admin_ = false;
    long long new_start_ = 0;
    long long new_duration_ = 0;
    long long begin_ = 0;
    long long end_ = 0;
    int new_nodes_ = 0;
    int to_add_ = 0;
    int to_delete_ = 0;
    int to_select_ = 0;
    bool change_time_ = true;
    bool change_machines_ = true;
    Vector<String> selection_;
    std::vector<cmMachine*> selected_;
    std::vector<cmMachine*> added_;
    std::vector<cmMachine*> remove_;
    Vector<String> remove_names_;
    UserRec* user_ = nullptr;
    GroupRec* group_ = nullptr;
    cmStep* step_ = nullptr;        // kind 9, with a counted reference
    cmReservation* res_ = nullptr;  // with a counted reference
};

class JobBindInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    ~JobBindInboundTransaction() override;
    void do_command() override;
};
