// What the central manager's records need of the daemon object: its start
// time and microsecond stamps, the record indexes (classes, users, groups,
// jobs, the machine table) with their locks, and a handful of services the
// daemon provides (requeueing a step, the inactive-job queue, job keys,
// orders queued to a schedule daemon, the scheduler's machine hook).
//
// The daemon object derives from cmModel and installs itself with
// cmModel::install; until the daemon exists the services do nothing, so the
// records can be built and tested on their own. Every index here is used
// under "Update Queues" (held by the callers), except the class index and
// the job index, which also have locks of their own ("classpath" and the
// jobpath lock) for the receiving thread's get-or-create.
#pragma once

#include <memory>

#include "base/SimpleVector.h"
#include "base/String.h"
#include "state/FloatingResources.h"
#include "thread/BTreeManager.h"
#include "thread/LockTrace.h"
#include "thread/Semaphore.h"

class ClassRec;
class UserRec;
class GroupRec;
class cmJob;
class cmStep;
class cmMachine;
class ExprContext;
class Expr;

// The class index "classpath": get-or-create by name. A record is entered
// before its rules are read, so a rule that names its own class or a class
// that names it back resolves to the record being made.
class ClassIndex {
public:
    ClassIndex();
    ~ClassIndex();
    Semaphore& lock() { return tree_.lock(); }
    // The caller holds lock() for writing.
    ClassRec* do_get(const char* name);
    // The caller holds lock(); null when there is no record.
    ClassRec* do_find(const char* name);
    // fn(record, a, b) for every record in name order; the caller holds lock().
    void do_scan(void (*fn)(ClassRec*, void*, void*), void* a, void* b) { tree_.do_scan(fn, a, b); }
    int count() const { return tree_.count(); }
    // ClassRec::reconfig for every record (the caller holds lock() for
    // writing). A reread rule may name a class that has no record yet, and
    // making one during a walk of the index moves the walk on to the new
    // record, past the classes between: the records are listed first, and
    // one made on the way is read from the new configuration already.
    void do_reconfig();

private:
    BTreeManager<ClassRec, char> tree_;
};

class cmModel {
public:
    cmModel();
    virtual ~cmModel();
    cmModel(const cmModel&) = delete;
    cmModel& operator=(const cmModel&) = delete;

    // The model in use (the daemon object); the records reach it here.
    static cmModel& current();
    static void install(cmModel* m);

    // Seconds of the epoch when the central manager started.
    long long start_time() const { return start_time_; }
    void set_start_time(long long t) { start_time_ = t; }
    // (seconds now - start time) * 1000000 + microseconds now.
    double stamp_now() const;

    // ---- indexes --------------------------------------------------------
    ClassIndex classpath;
    // "Update Queues": guards every step queue, record tree and counter.
    Semaphore update_queues;
    // Find-or-create of user and group records (the caller holds
    // "Update Queues"). Records are never removed.
    UserRec* do_get_user(const char* name);
    GroupRec* do_get_group(const char* name);
    UserRec* find_user(const char* name);
    GroupRec* find_group(const char* name);
    int user_count() const { return users_.count(); }
    int group_count() const { return groups_.count(); }
    BTreeManager<UserRec, char>& users() { return users_; }
    BTreeManager<GroupRec, char>& groups() { return groups_; }

    // The job index "jobpath", ordered by job identifier (the index holds a
    // reference on each job). get_job finds or makes the job of a step's
    // identifier and hands the caller one reference.
    Semaphore& jobpath_lock() { return jobpath_.lock(); }
    cmJob* do_get_job(const String& id, cmStep* step);
    cmJob* do_find_job(const String& id);
    // 1 when the job was in the index and is taken out.
    int do_remove_job(const String& id);
    int job_count() const { return jobpath_.count(); }

    // The machine table: each machine at its machine number.
    Semaphore machine_number_lock;
    int next_machine_number() const { return machine_number_; }
    // Stores m at the next number and returns it (under machine_number_lock).
    int add_to_machine_table(cmMachine* m);
    cmMachine* machine_at(int index);
    void remove_from_machine_table(cmMachine* m);

    // ---- services of the daemon object ------------------------------------
    // The step queues: take a step out of the queues of its state and file
    // it by its (new) state. The caller holds "Update Queues" and the step's
    // write lock.
    virtual void dequeue_step(cmStep*) {}
    virtual void enqueue_step(cmStep*) {}
    // A step's move to `state` (kSameState: filed again in its state), as
    // one: out of its queues, the state change, filed by the new state
    // (cmQueues::move_step).
    static constexpr int kSameState = -1;
    virtual void move_step_to(cmStep* s, int state);
    // The inactive-job queue: 1 when entered, 0 when the job is there
    // already; taking out a job that is not there does nothing.
    virtual int enqueue_inactive(cmJob*) { return 1; }
    virtual void dequeue_inactive(cmJob*) {}
    // Admission of a step held back at its user's or group's queued or
    // idle limit; true when the step was admitted (and counted).
    virtual bool addmax_step(cmStep*) { return false; }
    // Job keys.
    virtual int createJobKey() { return -1; }
    virtual void returnJobKey(cmStep*) {}
    // A key a received step already holds.
    virtual void recordJobKey(cmStep*) {}
    // Orders to a machine's schedule daemon, queued on its queue.
    virtual void queue_send_all_jobs(cmMachine*) {}
    virtual void queue_send_all_reservations(cmMachine*) {}
    // The configured scheduler's per-machine hook; false when there is no
    // scheduler yet.
    virtual bool scheduler_add_machine(int, cmMachine&) { return false; }
    // The machine's place in the server path after a change of its start
    // daemon.
    virtual void update_serverpath(cmMachine*) {}
    // Files a step in the wall-clock queues by its end times.
    virtual void manage_wallclockqueue(cmStep*) {}
    // The user and group queues listed at D_QUEUE.
    virtual void show_queues_usergroup() {}
    // Whether the gang scheduler is configured.
    virtual bool gang_scheduling() const { return false; }
    // A machine's first initiators were set (its lock held by the caller):
    // the gang scheduler, when there is one, puts it into a disjoint set.
    // The machine's lock may be let go and taken again meanwhile.
    virtual void gang_machine_initiators(cmMachine&, const char*) {}
    // A reservation of that identifier is filed. "Update Queues" held.
    virtual bool reservation_exists(const String&) { return false; }
    // Whether that reservation has started (ACTIVE or ACTIVE_SHARED): its
    // bound steps then run on its machines only. "Update Queues" held.
    virtual bool reservation_active(const String&) { return false; }

    // A step is being freed: it leaves every timer queue.
    virtual void step_freed(cmStep*) {}

    // The cluster's floating consumable resources (under "Update Queues").
    FloatingResources floating;

private:
    long long start_time_;
    BTreeManager<UserRec, char> users_;
    BTreeManager<GroupRec, char> groups_;
    BTreeManager<cmJob, String> jobpath_;
    int machine_number_ = 0;
    SimpleVector<cmMachine*> machine_table_;
};
