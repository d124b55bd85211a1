// User and group records: one per user and per group the central manager
// meets, with the limits of the user's (group's) stanza, or of the
// "default" stanza, and the live counts the queues, the admission limits
// and the schedulers compare against them, plus a per-class record for
// each class in which the user or group has steps. Records live until the
// process ends. They have no lock of their own: every reader and writer
// holds "Update Queues".
#pragma once

#include "base/ResourceAmount.h"
#include "base/String.h"
#include "thread/BTreeManager.h"

#include <memory>
#include <optional>

class AuxClassRec;
class cmStep;
class ClassRec;
class ExprContext;
class ExprValue;

// What UserRec and GroupRec share: the layout is the same, only the
// stanza kind, the order of the per-class queues and the messages differ.
class UserGroupRec {
public:
    virtual ~UserGroupRec();
    UserGroupRec(const UserGroupRec&) = delete;
    UserGroupRec& operator=(const UserGroupRec&) = delete;

    const char* name() const { return name_.c_str(); }

    // Steps in states 1, 2, 3, 7, 22; tasks of running steps.
    ResourceAmount<int> steps_running;
    ResourceAmount<int> cur_total_tasks;
    int running = 0;  // steps in states 3 and 7 only
    int max_running = -1;
    int queued = 0;  // admitted steps (QUEUED_STEP)
    int max_queued = -1;
    int max_idle = -1;
    int total_steps = 0;
    int flags = 0;
    int max_total_tasks = -1;
    int max_reservations = -1;
    int max_reservation_duration = -1;
    int cur_total_reservations = 0;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;

    // Queued steps that are neither preempted nor running.
    int idle_count() const { return queued - sys_preempted_steps_queued - user_preempted_steps_queued - running; }
    // At the queued or the idle limit (a limit below 0 is none).
    bool at_queue_limit() const {
        return (max_queued >= 0 && queued >= max_queued) || (max_idle >= 0 && idle_count() >= max_idle);
    }
    int class_count() const { return classes_.count(); }
    // fn(record) for every per-class record in class-name order.
    template <class F>
    void for_each_class(F fn) {
        BT_Path::Stack p(0, 5);
        for (void* e = classes_.cursor().locate_first(p); e; e = classes_.cursor().locate_next(p))
            fn(static_cast<AuxClassRec*>(e));
    }

protected:
    explicit UserGroupRec(const char* name);
    // Admits held-back steps (MAX_QUEUED_STEP) in priority order while the
    // record has room; `kind` names it in the messages, `limit_mark` is its
    // at-limit bit, `other` gives the step's record of the other kind.
    void check_maxqueued(const char* kind, int limit_mark, UserGroupRec* (*other)(cmStep*));
    // The per-class record of cls, made on first use with that order.
    AuxClassRec* get_class(ClassRec* cls, int (*order)(void*, void*), const char* fatal);

    String name_;

private:
    BTreeManager<AuxClassRec, char> classes_;
};

class UserRec : public UserGroupRec {
public:
    // Bits of flags.
    enum { FAVOURED = 0x1, AT_QUEUE_LIMIT = 0x2 };
    explicit UserRec(const char* name);
    // The limits of the user's stanza (or "default") again, after a reread.
    void reread_limits();
    AuxClassRec* get_uclass(ClassRec* cls);
    void check_maxqueued_user();
    bool favoured() const { return (flags & FAVOURED) != 0; }
};

class GroupRec : public UserGroupRec {
public:
    enum { AT_QUEUE_LIMIT = 0x1 };
    explicit GroupRec(const char* name);
    void reread_limits();
    AuxClassRec* get_gclass(ClassRec* cls);
    void check_maxqueued_group();
};

// Tree order of the record trees: the key name against the record's name.
int user_name_compare(void* key, void* rec);
int group_name_compare(void* key, void* rec);

// The elements of a list-valued expression, one at a time as text.
class ExtractSet {
public:
    ExtractSet();
    ~ExtractSet();
    ExtractSet(const ExtractSet&) = delete;
    ExtractSet& operator=(const ExtractSet&) = delete;
    // 0 when the text evaluates to a list in ctx; -1 otherwise.
    int find_set(const char* text, const ExprContext* ctx);
    // The next element as a new text (the caller frees it with delete[]),
    // or null at the end or at an element that is no text or number.
    char* find_next();

private:
    std::unique_ptr<ExprValue> list_;
    int index_ = -1;
};
