// Expression contexts over the data model's records: the names a machine, a
// step and a job answer when START, MACHPRIO, SYSPRIO, REQUIREMENTS,
// PREFERENCES or DEPENDENCY are evaluated. Names are matched without case.
//
//   machine  Machine (its name), Arch, OpSys, Memory, TotalMemory,
//            FreeRealMemory, VirtualMemory (swap), LargePageMemory, Disk,
//            LoadAvg, Cpus, Speed, CustomMetric, KeyboardIdle, Subnet,
//            WQ_Version, Feature (list of texts), Pool (list of integers);
//            values as the record holds them. A text the machine has not
//            reported yet (an empty Arch) is not known: it cannot be decided.
//   step     Class, Group, Owner and User (the job's owner), StepName,
//            QDate (the job's queue time less a base the caller gives),
//            UserPrio, UserSysprio, GroupSysprio, ClassSysprio, and the
//            counts UserQueuedJobs, UserRunningJobs, UserTotalJobs,
//            GroupQueuedJobs, GroupRunningJobs, GroupTotalJobs once the
//            caller has set them (they live outside the step record)
//   job      every finished named step of the job under its name: its
//            return code (an exit status; CC_REMOVED for a removed or
//            canceled step, CC_NOTRUN for one not run); "machine." and the
//            step name: the first machine it ran on ("" when none). A step
//            that has not finished is not known, so a dependency on it
//            cannot be decided yet.
//
// The contexts read the records without locks: the caller holds what
// guards them (the "Configuration" lock shared for machine records, the
// step's and job's owners' locks).
#pragma once

#include <optional>

#include "config/Expr.h"

class WqMachine;
class Step;
class Job;

class MachineExprContext : public ExprContext {
public:
    explicit MachineExprContext(WqMachine* machine) : machine_(machine) {}
    bool lookup(const char* name, ExprValue& out) const override;
    WqMachine* machine() const { return machine_; }

private:
    WqMachine* machine_;
};

class StepExprContext : public ExprContext {
public:
    // QDate is the job's queue time less `qdateBase` (the central manager
    // passes its start time).
    explicit StepExprContext(Step* step, long long qdateBase = 0) : step_(step), qdate_base_(qdateBase) {}
    bool lookup(const char* name, ExprValue& out) const override;
    Step* step() const { return step_; }

    // The user, group and class priorities from their stanzas (or each
    // kind's "default") of the current configuration, instead of the step's
    // own UserSysprio, GroupSysprio and ClassSysprio.
    void usePrioritiesFromConfig();
    void setUserCounts(int queued, int running, int total) { user_ = Counts{queued, running, total}; }
    void setGroupCounts(int queued, int running, int total) { group_ = Counts{queued, running, total}; }

private:
    struct Counts {
        int queued, running, total;
    };
    struct Priorities {
        int user, group, cls;
    };
    Step* step_;
    long long qdate_base_;
    std::optional<Counts> user_;
    std::optional<Counts> group_;
    std::optional<Priorities> prios_;
};

class JobExprContext : public ExprContext {
public:
    explicit JobExprContext(Job* job) : job_(job) {}
    bool lookup(const char* name, ExprValue& out) const override;
    Job* job() const { return job_; }
    // An attribute that answers before the steps do.
    void set(const char* name, ExprValue value) { extra_.set(name, std::move(value)); }

    // The return code a finished step publishes; false while it has not
    // finished.
    static bool return_code(const Step& step, int& rc);

private:
    Job* job_;
    ExprMapContext extra_;
};

// The evaluate_* calls of config/Expr.h over the records themselves: the
// machine, then the step, then the job answer names (null ones are
// skipped). Pass (const ExprContext*)nullptr to the generic forms when every
// context is null, as a bare nullptr names both forms.
int evaluate_bool(const Expr* expr, int* result, WqMachine* machine, Step* step = nullptr, Job* job = nullptr);
int evaluate_int(const Expr* expr, int* result, WqMachine* machine, Step* step = nullptr, Job* job = nullptr);
int evaluate_float(const Expr* expr, float* result, WqMachine* machine, Step* step = nullptr, Job* job = nullptr);
