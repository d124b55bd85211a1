// The job-start preemption collection of the backfill scheduler. A step the
// scheduler can start only once other steps are preempted is not started at
// once: it waits here (a starting container) with the victims it preempts
// itself (its direct victims) and those already being preempted for other
// steps that it must wait for too (its indirect victims). The collection
// sends the victims' orders, keeps the starting step's resources beyond what
// its direct victims free (its "extra") taken in the virtual spaces so that
// later decisions see them as used, and starts the step once every victim is
// reported preempted. Victims that are still starting or resuming when they
// are chosen wait on the to-be-preempted list until their start is reported.
//
// Lock order: "Update Queues", the collection's lock, the reported or
// dispatched step, the starting step, its victims' steps, the machines.
// The `exempt` arguments name a step the caller holds already, so that it is
// not locked twice.
#pragma once

#include <atomic>

#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/String.h"
#include "scheduler/PreemptTracker.h"
#include "thread/Semaphore.h"

class cmStep;
class Scheduler;
class StartingCMStepContainer;
class PreemptPendingCMStepContainer;

// Victim containers are ordered by their step's identity: at most one per step.
struct lt_pp_container_p {
    using is_transparent = void;
    bool operator()(const std::unique_ptr<PreemptPendingCMStepContainer>& a,
                    const std::unique_ptr<PreemptPendingCMStepContainer>& b) const;
    bool operator()(const std::unique_ptr<PreemptPendingCMStepContainer>& a, const cmStep* b) const;
    bool operator()(const cmStep* a, const std::unique_ptr<PreemptPendingCMStepContainer>& b) const;
};

using StartingList = std::list<std::unique_ptr<StartingCMStepContainer>>;
using PreemptPendingSet = std::set<std::unique_ptr<PreemptPendingCMStepContainer>, lt_pp_container_p>;
// Positions stay valid until their element is erased.
using StartingPos = StartingList::iterator;
using PreemptPendingPos = PreemptPendingSet::iterator;

// A step chosen to start that waits for its victims.
class StartingCMStepContainer {
public:
    StartingCMStepContainer(cmStep* step, int preemptMethod, time_t creationTime);
    StartingCMStepContainer(const StartingCMStepContainer&) = delete;
    StartingCMStepContainer& operator=(const StartingCMStepContainer&) = delete;

    // Every direct (indirect) victim is preempted; true for none.
    bool isIndependentDirectly() const;
    bool isIndependentIndirectly() const;
    bool isIndependent() const;

    // The write lock of the step, and of each direct victim's step, unless
    // it is `exempt`.
    void lock_step(cmStep* exempt);
    void unlock_step(cmStep* exempt);
    void lock_p_steps(cmStep* exempt);
    void unlock_p_steps(cmStep* exempt);

    // Drops the direct victims that are preempted (their containers are
    // erased from `set` and deleted, their indirect preemptors unlinked).
    void removePreemptSuccessDirectDependencies(PreemptPendingSet& set);
    // Unlinks this container (at `self`) from every victim.
    void removeAllDependencies(PreemptPendingSet& set, StartingPos self);
    void removeIndirectDependency(PreemptPendingPos victim);
    int buildPreemptWaitList(std::vector<String>& names) const;
    void print() const;

    cmStep* step;
    std::list<PreemptPendingPos> directDeps;
    std::list<PreemptPendingPos> indirectDeps;
    // SUSPEND (0) for a Preempted step that resumes, TERMINATE (1) otherwise:
    // a step to be resumed takes back only what its suspension gave up.
    int preemptMethod;
    time_t creationTime;
    // Each extra taken and not yet given back, the latest last.
    std::vector<ExtraTaken> extraTaken;
};

// A victim.
class PreemptPendingCMStepContainer {
public:
    explicit PreemptPendingCMStepContainer(cmStep* step);
    virtual ~PreemptPendingCMStepContainer();
    PreemptPendingCMStepContainer(const PreemptPendingCMStepContainer&) = delete;
    PreemptPendingCMStepContainer& operator=(const PreemptPendingCMStepContainer&) = delete;

    // TERMINATE (1) when a rule other than suspend applies, else SUSPEND (0).
    virtual int getPreemptMethod() const;
    // Reported preempted, or in a state that has let go of its machines.
    virtual bool isPreempted() const;
    // Running or Pending.
    virtual bool isPreemptable() const;

    // Sends the victim's order (by preemptRule) under the victim's lock; a
    // victim still starting or resuming goes on the to-be-preempted list.
    // `requester` null: the direct preemptor's step names the preemption.
    void preempt(const String* requester);
    void lock_step();
    void unlock_step();
    void removeDirectDependency();
    void removeIndirectDependency(StartingPos starting);
    void removeIndirectPreemptorDependencies(PreemptPendingPos self);
    void print() const;

    cmStep* step;
    std::optional<StartingPos> directPreemptor;
    std::list<StartingPos> indirectPreemptors;
    bool preempted = false;
    int preemptRule = 0;
    bool onToBePreemptedList = false;
};

class JobStartPreemptCollection {
public:
    // The central manager's one collection, made on first use.
    static JobStartPreemptCollection* instance();
    // Atomic: a job query on a listener thread may be the first to ask.
    static std::atomic<JobStartPreemptCollection*> me;
    // Drops the collection (tests; the daemon keeps it for its life).
    static void reset();

    JobStartPreemptCollection();
    ~JobStartPreemptCollection();
    JobStartPreemptCollection(const JobStartPreemptCollection&) = delete;
    JobStartPreemptCollection& operator=(const JobStartPreemptCollection&) = delete;

    // ---- containers (the caller holds `lock` for writing) ----------------------
    PreemptPendingPos getPreemptPendingCMStepContainer(cmStep* step);
    PreemptPendingPos findPreemptPendingStep(cmStep* step);
    PreemptPendingPos findPreemptPendingStep(PreemptPendingCMStepContainer* c);
    StartingPos findStartingStep(cmStep* step);
    StartingPos findStartingStep(StartingCMStepContainer* c);
    std::vector<PreemptPendingCMStepContainer*>::iterator findToBePreemptedStep(cmStep* step);
    std::vector<PreemptPendingCMStepContainer*>::iterator findToBePreemptedStep(PreemptPendingCMStepContainer* c);
    StartingPos insertStartingCMStepContainer(std::unique_ptr<StartingCMStepContainer> c);
    // The caller (the backfill scheduler) also holds the step's write lock.
    void addStartingCMStep(cmStep* step, const std::vector<cmStep*>& directVictims,
                           const std::vector<cmStep*>& indirectVictims);
    void addStartingCMStep(cmStep* step);
    void addToBePreemptedStep(PreemptPendingCMStepContainer* c);
    void removeToBePreemptedStep(PreemptPendingCMStepContainer* c);
    void removeStartingCMStep(StartingCMStepContainer* c);
    void removeStartingCMStep(StartingCMStepContainer* c, StartingPos pos);
    // Under `lock` for reading: the identifiers of the step's direct victims;
    // 0 (names untouched) when the step is not starting.
    int buildPreemptWaitList(cmStep* step, std::vector<String>& names);
    void print();

    // ---- the cycle (each takes `lock` itself) ----------------------------------
    void removePreemptSuccessCMSteps();
    void startStartableCMSteps();
    void removeStuckStartingCMSteps();
    // Steps of the above; the caller holds `lock`.
    void removeStuckStartingCMStep(StartingPos pos);
    void startStartableCMStep(StartingPos pos, cmStep* exempt);
    void pullOutStartableCMStep(StartingCMStepContainer* c, cmStep* exempt);
    void dispatchStartableCMStep(StartingPos pos);

    // The start or resume order; the caller holds the step's write lock.
    void dispatchStartCMStepTransaction(cmStep* step);
    void dispatchStartCMStepTransactionWithLocking(cmStep* step);

    // A waiting starting step chosen as a victim itself; the caller holds `lock`.
    void preemptStartingCMStep(StartingCMStepContainer* c);

    // ---- reports (the caller holds "Update Queues") -------------------------------
    // The caller holds `lock` (write) and the step's write lock.
    void preemptSuccessEventHandler(cmStep* step);
    // Removed, vacated, rejected or completed; the result goes at once to
    // postTerminateSuccessEventHandler, with `lock` held around both.
    std::optional<StartingPos> terminateSuccessEventHandler(cmStep* step);
    void postTerminateSuccessEventHandler(cmStep* step, std::optional<StartingPos> pos);
    // Started or resumed; takes `lock` itself.
    void startSuccessEventHandler(cmStep* step);

    // Waiting for more than this many seconds, a starting step is dropped.
    static constexpr int kMaxStartingSeconds = 1800;

    // A victim container about to go: no other starting step or the
    // to-be-preempted list keeps it (`except` is the one dropping it).
    void forgetVictim(PreemptPendingPos v, StartingCMStepContainer* except);

    // Taking `lock` with its trace lines.
    void writeLock(const char* fn);
    void readLock(const char* fn);
    void unlock(const char* fn);

    Semaphore lock{1, 0, "JobStartPreemptCollection"};
    StartingList startingList;
    PreemptPendingSet preemptPendingSet;
    std::vector<PreemptPendingCMStepContainer*> toBePreemptedList;
    Scheduler* scheduler = nullptr;

private:
    // Unlinks a starting container from its victims' indirect preemptor lists.
    void unlinkFromIndirectPreemptors(StartingPos pos);
    // The step's report found it starting: its extra back, the container
    // gone, its virtual assignment undone unless a preemption released it.
    void dropReportedStartingStep(cmStep* step, StartingPos pos);
    // The victim V (reported) unlinked from its indirect preemptors, each
    // started once it no longer waits for anything.
    void advanceIndirectPreemptors(PreemptPendingPos v, cmStep* exempt);
};
