// The status of a step on one machine: its machine status code (what the
// start daemon and the starter report: 0 no status, 1 start order
// accepted, 2 ready, 3 some tasks started, 4 all tasks started, 5
// suspended, 11 completed, 12 rejected, 13 removed, 15 vacated, 16 removed
// by the system, 18 preempted ...), the previous code, the exit status, the
// messages the machine attached and the resource usage of the step and of
// its starter.
#pragma once

#include <sys/resource.h>

#include <memory>

#include "base/UiList.h"
#include "model/Context.h"
#include "model/ModelFields.h"

// Resource usage as getrusage gives it, and a trailing word of our own.
struct Rusage {
    struct rusage usage {};
    int word = 0;

    Rusage() = default;
    Rusage(const Rusage&) = default;
    Rusage& operator=(const Rusage&) = default;
    bool operator==(const Rusage& o) const;
    // Adds another usage into this one (times, counts; maxima keep the larger).
    void accumulate(const Rusage& o);
};

template <>
struct FieldCodec<Rusage> {
    static constexpr int kKind = WQ_TYPE_ARRAY;
    static constexpr int kMember = WQ_TYPE_INT64;
    static Element* fetch(Rusage& r);
    static int store(Rusage& r, Element* e);
    static int offered(Rusage&, WqStream&) { return 1; }
    static int encode(Rusage& r, WqStream& s);
    static int decode(Rusage& r, WqStream& s, int kind);
};

// A usage that is usually all zero (a step that never ran): one pointer
// until some usage is set. It reads as a const Rusage& wherever one is read;
// edit() gives the usage to change in place.
class LazyRusage {
public:
    LazyRusage() = default;
    LazyRusage(const LazyRusage& o) { *this = o.get(); }
    LazyRusage& operator=(const LazyRusage& o) {
        if (this != &o) *this = o.get();
        return *this;
    }
    // An all-zero usage keeps (or makes) the record empty.
    LazyRusage& operator=(const Rusage& r);

    operator const Rusage&() const { return get(); }  // NOLINT: reads as a Rusage
    const Rusage& get() const { return p_ ? *p_ : none(); }
    Rusage& edit();
    bool operator==(const LazyRusage& o) const { return get() == o.get(); }
    bool operator==(const Rusage& o) const { return get() == o; }

private:
    static const Rusage& none();
    std::unique_ptr<Rusage> p_;
};

template <>
struct FieldCodec<LazyRusage> {
    static constexpr int kKind = WQ_TYPE_ARRAY;
    static constexpr int kMember = WQ_TYPE_INT64;
    static Element* fetch(LazyRusage& r) {
        Rusage t = r.get();
        return FieldCodec<Rusage>::fetch(t);
    }
    static int store(LazyRusage& r, Element* e) {
        Rusage t;
        if (!FieldCodec<Rusage>::store(t, e)) return 0;
        r = t;
        return 1;
    }
    static int offered(LazyRusage&, WqStream&) { return 1; }
    static int encode(LazyRusage& r, WqStream& s) {
        Rusage t = r.get();
        return FieldCodec<Rusage>::encode(t, s);
    }
    static int decode(LazyRusage& r, WqStream& s, int kind) {
        Rusage t;
        if (!FieldCodec<Rusage>::decode(t, s, kind)) return 0;
        r = t;
        return 1;
    }
};

class Status : public Context {
public:
    enum state_code {
        NO_STATUS = 0,
        START_ACCEPTED = 1,
        READY = 2,
        SOME_RUNNING = 3,
        RUNNING = 4,
        SUSPENDED = 5,
        REMOVE_SENT = 8,
        VACATE_SENT = 10,
        COMPLETED = 11,
        REJECTED = 12,
        REMOVED = 13,
        TERMINATED = 14,
        VACATED = 15,
        SYSTEM_REMOVED = 16,
        PREEMPTED = 18,
    };

    Status();
    ~Status() override;
    Status(const Status&) = delete;
    // Copies the values (not the reference count).
    Status& operator=(const Status& o);

    int sub_type() const override { return WQ_TYPE_STATUS; }
    const FieldTable* fields() const override;
    static AllocFcn<Status> _allocFcn;
    static Status* allocate() { return new Status; }

    int state() const { return state_; }
    int prevState() const { return prev_state_; }
    // Sets the code, keeping the old one as the previous code. Returns 0
    // (a status bound to a status file saves it there and returns 2 when it
    // cannot: that binding is the start daemon's).
    virtual int state(int code);
    const char* stateName() const { return stateName(state_); }
    static const char* stateName(int code);
    // True once the machine reached an end: completed, rejected, removed,
    // vacated, removed by the system, preempted or terminated.
    bool isTerminated() const;
    // A running or ready step can be preempted; one that is ending cannot.
    bool isPreemptable() const;

    int exitStatus() const { return exit_status_; }
    void exitStatus(int v) { exit_status_ = v; }
    int startTime() const { return start_time_; }
    void startTime(int t) { start_time_ = t; }
    int mark() const { return mark_; }
    void mark(int m) { mark_ = m; }

    // Appends a message; the level is kept when it is above the current
    // one (1 information, 2 error).
    void setMessage(const String& text, int level);
    int messageLevel() const { return message_level_; }
    const Vector<String>& messages() const { return messages_; }
    void clearMessages();

    const Rusage& rusage() const { return rusage_; }
    const Rusage& starterRusage() const { return starter_rusage_; }
    void setRusage(const Rusage& r) { rusage_ = r; }
    void setStarterRusage(const Rusage& r) { starter_rusage_ = r; }
    void accumRusage(const Rusage& r) { rusage_.accumulate(r); }

    // The dispatch usage attached by the schedule daemon or the start
    // daemon (their own record); the status does not own it.
    void* dispatchUsage() const { return dispatch_usage_; }
    void dispatchUsage(void* u) { dispatch_usage_ = u; }

    // Takes over what another machine reported (state, exit status, times,
    // messages and usage).
    void update(const Status& o);

    const String& machineName() const { return machine_name_; }
    void setMachineName(const String& n) { machine_name_ = n; }

private:
    int state_ = 1;
    int prev_state_ = 1;
    int exit_status_ = 0;
    int start_time_ = 0;
    int message_level_ = 0;
    int mark_ = 0;
    void* dispatch_usage_ = nullptr;
    Vector<String> messages_;
    Rusage rusage_;
    Rusage starter_rusage_;
    int last_word_ = 0;
    String machine_name_;  // which machine of the step's list this is
};
