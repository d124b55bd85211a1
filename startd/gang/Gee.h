// The gang executor of one machine: it keeps the gang scheduling matrices
// that name this machine, makes the newest current at once, drops older
// ones once a newer one is committed, and at every time-slice boundary
// stops the local gang steps that hold no CPU in the new slice and resumes
// those that do.
//
// The start daemon holds a place for it (Startd::newGangSchedulingMatrix
// and cancelGangSchedulingMatrix) but makes none: no start path hands a
// step to an executor, and the daemon refuses matrices with a log line.
//
// Threads: the context-switch thread (wakes at each slice boundary and
// whenever the current matrix changes or a step arrives) and the commit
// thread (wakes when the oldest kept matrix may be dropped). Lock order:
// "Gee Step List" (held while steps are stopped and resumed; a step's own
// locks after it), then "Gee Matrix List", then "Time Slice Timer"; the
// switch never holds the matrix list while it works on the steps.
#pragma once

#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/String.h"
#include "log/RefCount.h"
#include "thread/RankedMutex.h"

class GangSchedulingMatrix;

// What the executor needs of a gang step on this machine.
class GeeStep {
public:
    virtual ~GeeStep() = default;
    virtual const String& id() const = 0;
    // 0 done; 1 (the adapters) or 2 (the processes' state) when it cannot
    // be done, and the step is then to be vacated; any other value: the
    // step stays as it was and is tried again at the next switch.
    virtual int stop() = 0;
    virtual int resume() = 0;
    virtual void vacate() = 0;
};

// A gang step whose processes form one process group.
class GeeProcessStep : public GeeStep {
public:
    GeeProcessStep(const String& id, pid_t pgid) : id_(id), pgid_(pgid) {}
    const String& id() const override { return id_; }
    int stop() override;
    int resume() override;
    // Ends the processes (SIGTERM to the group).
    void vacate() override;

private:
    String id_;
    pid_t pgid_;
};

class Gee {
public:
    // The process's executor for machine `machine`, made when there is
    // none; a counted reference is taken for the caller.
    static Gee* get(const String& machine);

    int get_ref(const char* label = nullptr);
    // At 0 the executor is deleted (its threads joined first).
    int rel_ref(const char* label = nullptr);
    int display_ref() const { return refs_.value(); }

    // A step handed to the executor; a switch is asked for.
    void newStep(const std::shared_ptr<GeeStep>& step);
    // A step that already runs (after a restart): recorded, no switch.
    void activeStep(const std::shared_ptr<GeeStep>& step);
    // Files a received matrix; the list takes over the caller's reference.
    // A matrix that does not name this machine is dropped.
    void newGangSchedulingMatrix(GangSchedulingMatrix* matrix);
    // Withdraws the matrix of that identifier time while it is not committed.
    void cancelGangSchedulingMatrix(long long id_time);

    // For tests and the log: the identifier times of the kept matrices,
    // newest first; whether a step is in the running list.
    std::vector<long long> matrixTimes();
    bool isRunning(const String& step);
    bool timerArmed();
    int switches();

    Gee(const Gee&) = delete;
    Gee& operator=(const Gee&) = delete;

private:
    explicit Gee(const String& machine);
    ~Gee();

    void changeCurrentMatrix(GangSchedulingMatrix* from, GangSchedulingMatrix* to);
    void postSwitch();
    void scheduleContextSwitch();
    void suspendContextSwitch();
    void armCommit(long long seconds);
    void switchContext();
    void commitMatrix();
    void doSwitch(const std::vector<String>& should_run);
    std::shared_ptr<GeeStep> locate(const String& id);

    static long long nowUs();

    const String machine_;
    RefCount refs_{0};

    // "Gee Step List": the steps handed over and those running now.
    RankedMutex step_list_{"Gee Step List"};
    std::vector<std::shared_ptr<GeeStep>> started_;
    std::vector<std::shared_ptr<GeeStep>> running_;

    // "Gee Matrix List": the kept matrices, newest (current) first, one
    // counted reference on each.
    RankedSharedMutex matrix_list_{"Gee Matrix List"};
    std::vector<GangSchedulingMatrix*> matrices_;

    // "Time Slice Timer": the two timers and the two events.
    RankedMutex timer_{"Time Slice Timer"};
    std::condition_variable_any switch_cv_;
    std::condition_variable_any commit_cv_;
    bool alive_ = true;
    bool switch_posted_ = false;
    long long slice_deadline_us_ = 0;  // 0: not armed
    bool commit_posted_ = false;
    long long commit_deadline_us_ = 0;  // 0: not armed
    int switches_ = 0;

    std::thread switch_thread_;
    std::thread commit_thread_;
};
