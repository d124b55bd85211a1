// The central manager's reservation: the library record plus what the
// central manager keeps about it: the reserved machines it knows (by
// machine index, with a bit each), the bound steps waiting and running,
// and the owner's user and group records whose reservation counts it
// holds one of.
//
// Lock order: "Update Queues" (held by every caller that changes the
// indexes or the counts), then the reservation's own lock; a machine lock
// is never taken while the reservation lock is held (the machine's side
// runs after it is released).
//
// The four reservation timer queues move a reservation through its life:
// setup (WAITING until its setup time), start (SETUP until its start),
// end (ACTIVE until start + duration) and remove (CANCEL or COMPLETE,
// until the end plus the remove-completed interval). Each process() acts
// only when the reservation was still in that queue and is still in the
// state the queue stands for, so a stale entry never moves a cancelled or
// changed reservation on.
#pragma once

#include <string>
#include <vector>

#include "base/BitArray.h"
#include "base/SimpleVector.h"
#include "base/String.h"
#include "queues/TimerQueues.h"
#include "records/Reservation.h"

class cmMachine;
class cmStep;
class UserRec;
class GroupRec;

// What prepareForReservationUse finds: 0 available, 1 not a machine of
// the central manager, 2 start daemon not running, 3 non-preemptable
// steps running, 4 flushing, 5 draining or drained, 6 suspended.
enum RESAvailability {
    RES_AVAILABLE = 0,
    RES_NOT_IN_CM = 1,
    RES_STARTD_DOWN = 2,
    RES_NONPREEMPTABLE = 3,
    RES_STARTD_FLUSH = 4,
    RES_STARTD_DRAIN = 5,
    RES_STARTD_SUSPEND = 6,
};

class cmReservation : public Reservation {
public:
    cmReservation();
    // A copy of a reservation a schedule daemon sent (its fields only).
    explicit cmReservation(const Reservation& r);
    ~cmReservation() override;

    // The reservations of the cluster; changed under "Update Queues".
    static int cur_total_reservations;

    // Links the schedule daemon's machine and the owner's records (the
    // names' records when a pointer is null) and counts the reservation
    // for the cluster, the user and the group. "Update Queues" held.
    void initializeCM(UserRec* user, GroupRec* group);
    // Moves the counts to a new owner or group (an empty name keeps it).
    void changeReservationOwnerGroup(const String& owner, UserRec* user, const String& group, GroupRec* grec);

    // The reserved machines. Adding a known machine twice keeps one
    // entry and only resets the machine's reservation values.
    void addMachine(cmMachine* m);
    int addMachines(const std::vector<cmMachine*>& ms);
    // Names no machine bears stay in reserved_nodes as given.
    int addMachines(const Vector<String>& names);
    void removeMachine(cmMachine* m, int keep_name);
    int removeMachines(const std::vector<cmMachine*>& ms);
    void replaceMachines(const std::vector<cmMachine*>& ms);
    // Every known machine out, the names kept.
    void removeAllMachines();
    // The known reserved machines in index order (no references).
    std::vector<cmMachine*> machines();
    bool holds(const cmMachine* m);
    int machine_count();

    // The bound steps' trees (each holds a counted reference).
    void enqueue_step(cmStep* s);
    void dequeue_step(cmStep* s);
    int waiting_count();
    int running_count();
    // The waiting steps, each with a counted reference the caller gives
    // back with rel_ref(label).
    std::vector<cmStep*> waiting_steps(const char* label);
    bool is_bound(const String& step_id);
    // Binds s (its reservation id becomes this one's) and tells its
    // schedule daemon.
    void bind_step(cmStep* s);
    // Out of bound_steps only; the trees are the step queues' business.
    void unbind_step(cmStep* s);
    // Every bound step unbound and told to its schedule daemon; waiting
    // steps are queued again without the reservation. "Update Queues" held.
    void unbind_all_steps();

    // Names out of reserved_nodes (names no machine of the central
    // manager bears; known machines leave through removeMachine).
    void removeReservedNodes(const Vector<String>& names);
    // The user and group lists changed by kind (RESERVATION_SET_LIST,
    // RESERVATION_ADD_TO_LIST, RESERVATION_DEL_FROM_LIST); false for
    // another kind, nothing changed.
    bool changeUsers(int kind, const Vector<String>& list);
    bool changeGroups(int kind, const Vector<String>& list);
    // The requester as the last modifier, the modification time now and
    // the update count raised.
    void modifiedBy(const String& who, int now);

    // The state change with its effects (machines reset, counts given back).
    void setReservationStatus(int code);

    // Whether user `name` (in group `group`) may use it: the owner, a
    // listed user or a member of a listed group.
    bool canUse(const String& name, const String& group) const;

    // The library text plus the central manager's trees.
    String to_string();

    // Mail to the administrators and the owner about unusable machines
    // at set-up (availabilities by position of reserved_nodes).
    void setupErrorMail(const std::vector<int>& availability);
    void modeResetMail(int old_mode);

    cmMachine* schedd_machine = nullptr;
    UserRec* owner_rec = nullptr;
    GroupRec* group_rec = nullptr;

private:
    void copy_from(const Reservation& r);
    // At set-up, with PREEMPT_FOR_RESERVATIONS on: the preemptable steps
    // bound to no reservation on the reserved machines are preempted by
    // the cluster's DEFAULT_PREEMPT_METHOD ("Update Queues" held).
    void preempt_unbound_steps();
    // The reservation lock is held by the caller.
    bool counted_ = false;
    std::vector<cmMachine*> resnodes_;  // by machine index
    BitArray bitmap_;
    std::vector<cmStep*> waiting_;  // reswaitpath
    std::vector<cmStep*> running_;  // resrunningstepspath
};

// ---- the timer queues --------------------------------------------------------------------

class ReservationTimerQueue : public TimeDelayQueue {
public:
    ReservationTimerQueue(Compare compare, const char* name) : TimeDelayQueue(compare), name_(name) {}
    int insert(cmReservation* r) { return enqueue(r); }
    int remove(cmReservation* r) { return dequeue(r); }
    const char* name() const { return name_; }

protected:
    // The frame of every process(): "Update Queues", a reference, the
    // dequeue; work() runs only when the reservation was queued and is in
    // `expected` (or one of `expected` and `also`).
    int run(Context* e, const char* fn, int expected, int also, void (*work)(cmReservation*));

private:
    const char* name_;
};

class ReservationSetupQueue : public ReservationTimerQueue {
public:
    ReservationSetupQueue();
    ~ReservationSetupQueue() override { stop(); }
    void set_timestamp(Context*) override {}
    time_t get_timestamp(Context* e) override;
    int process(Context* e) override;
};

class ReservationStartQueue : public ReservationTimerQueue {
public:
    ReservationStartQueue();
    ~ReservationStartQueue() override { stop(); }
    void set_timestamp(Context*) override {}
    time_t get_timestamp(Context* e) override;
    int process(Context* e) override;
};

class ReservationEndQueue : public ReservationTimerQueue {
public:
    ReservationEndQueue();
    ~ReservationEndQueue() override { stop(); }
    void set_timestamp(Context*) override {}
    time_t get_timestamp(Context* e) override;
    int process(Context* e) override;
};

class ReservationRemoveQueue : public ReservationTimerQueue {
public:
    ReservationRemoveQueue();
    ~ReservationRemoveQueue() override { stop(); }
    // The end is recorded, the reservation filed, and its machines and
    // steps let go. "Update Queues" held.
    int insert(cmReservation* r);
    void set_timestamp(Context*) override {}
    time_t get_timestamp(Context* e) override;
    int process(Context* e) override;
};

// Orders of the queues and indexes: start time (end time), then identifier.
int reservation_start_time_compare(void* a, void* b);
int reservation_end_time_compare(void* a, void* b);
