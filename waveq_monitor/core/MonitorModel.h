// The monitor's own records of what it shows, the X-free core under the
// Motif windows: one row of the job list (one job step), one row of the
// machine list, and who the user running the monitor is.
#pragma once

#include <string>
#include <vector>

namespace xwq {

// Step states the rows treat specially.
inline constexpr int kStepIdle = 0;
inline constexpr int kStepRunning = 3;
inline constexpr int kStepHold = 17;
// Hold bits of JobRow::holdFlags.
inline constexpr int kSystemHold = 0x08;
inline constexpr int kUserHold = 0x10;

struct JobRow {
    std::string scheddHost;  // host of the schedule daemon that owns the job
    int job = 0;
    int step = 0;
    std::string owner;
    std::string jobName;
    std::string stepName;
    std::string jobClass;
    std::string group;
    long long submitTime = 0;
    int state = kStepIdle;
    int holdFlags = 0;
    int priority = 0;
    bool checkpointing = false;
    std::string firstMachine;  // empty unless the step holds machines
};

// A class a start daemon runs, and whether it is drained there.
struct RunClass {
    std::string name;
    bool drained = false;
};

struct MachineRow {
    std::string name;
    int cpus = 0;
    std::string scheddState;
    int scheddRunning = 0;
    int scheddQueued = 0;
    std::string startdState;
    int startdRunning = 0;
    double loadAverage = 0;
    int keyboardIdle = 0;
    std::string arch;
    std::string opsys;
    std::vector<RunClass> runClasses;
};

// The rights of the user running the monitor.
struct UserRights {
    std::string login;
    bool admin = false;  // a cluster administrator
    std::vector<std::string> adminClasses;
    std::vector<std::string> adminGroups;
};

// host.job.step and host.job, the identifiers of the command lines.
std::string stepId(const JobRow& r);
std::string jobId(const JobRow& r);

}  // namespace xwq
