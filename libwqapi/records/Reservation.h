// An advance reservation: machines set aside for a time window, owned by
// the schedule daemon that stores it. State codes 0 WAITING, 1 SETUP, 2
// ACTIVE, 3 ACTIVE_SHARED, 4 CANCEL, 5 COMPLETE; mode bits 0x1 SHARED and
// 0x2 REMOVE_ON_IDLE.
#pragma once

#include "model/Context.h"
#include "model/ModelFields.h"
#include "thread/Semaphore.h"

enum ReservationState {
    RESERVATION_WAITING = 0,
    RESERVATION_SETUP = 1,
    RESERVATION_ACTIVE = 2,
    RESERVATION_ACTIVE_SHARED = 3,
    RESERVATION_CANCEL = 4,
    RESERVATION_COMPLETE = 5,
};
enum ReservationMode : int {
    RESERVATION_SHARED = 0x1,
    RESERVATION_REMOVE_ON_IDLE = 0x2,
};
// "WAITING" ... "COMPLETE"; "UNKNOWN" for another code.
const char* reservation_state(int code);

class Reservation : public Context {
public:
    Reservation() : lock_(1, 0, "Reservation") {}
    ~Reservation() override = default;
    int sub_type() const override { return WQ_TYPE_RESERVATION; }
    const FieldTable* fields() const override;
    static AllocFcn<Reservation> _allocFcn;
    static Reservation* allocate() { return new Reservation; }

    String reservation_id;
    Vector<String> reserved_nodes;
    Vector<String> bound_steps;
    String schedd_host;
    String owner;
    String group;
    Vector<String> users;
    Vector<String> groups;
    int start_time = 0;
    int setup_time = 0;
    int duration = 0;
    int mode = 0;
    int state = RESERVATION_WAITING;
    int update_count = 0;
    int actual_start_time = 0;
    int actual_end_time = 0;
    int creation_time = 0;
    String modified_by;
    int modify_time = 0;

    int end_time() const { return start_time + duration; }
    bool isShared() const { return (mode & RESERVATION_SHARED) != 0; }
    bool removeOnIdle() const { return (mode & RESERVATION_REMOVE_ON_IDLE) != 0; }
    const char* stateName() const { return reservation_state(state); }

    // The reservation lock, traced at D_LOCKING with "RES: " lines.
    void writeLock(const char* function);
    void readLock(const char* function);
    void unlock(const char* function);
    int lockValue() const;
    // References traced at D_REFCOUNT with the identifier.
    int get_ref(const char* label = nullptr) override;
    int rel_ref(const char* label = nullptr) override;
    // Mail about a failed set-up goes to the administrators of the central
    // manager; the base record sends none.
    virtual void setupErrorMail(Vector<String>&) {}

private:
    Semaphore lock_;
};
