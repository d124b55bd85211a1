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
inline constexpr int kFavoured = 0x04;  // dispatched before other idle steps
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
    // Running with its tasks stopped: its machine is suspended.
    bool suspended = false;
    std::string firstMachine;  // empty unless the step holds machines
    long long dispatchTime = 0;
    long long startTime = 0;
    long long completionTime = 0;
    long long holdUntil = 0;
    int completionCode = 0;
    int dispatchOrder = 0;  // the larger is dispatched first
    long long imageSizeBytes = 0;
    std::string stepType;  // "Serial" or "Parallel"
    int hostCount = 0;
    int windowCount = -1;  // -1: shown blank
    std::string account;
    std::string unixGroup;
    std::string ckptFile;
    int checkpointable = 0;  // the step's checkpoint setting
    int ckptHardLimit = 0;   // seconds
    int ckptSoftLimit = 0;
    std::string reservationId;
    std::string requestedCluster;
    std::string submittingUser;
    std::string schedulingCluster;
    std::string submittingCluster;
    std::string scheddHosts;      // short names, each followed by one blank
    std::string outboundSchedds;  // the same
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
    int maxValue = -1;     // the Max column; -1: the machine has none
    int windowCount = -1;  // -1: shown blank
    long long freeDisk = 0;
    long long memory = 0;
    long long swap = 0;
    int customMetric = 0;
    std::string localCluster;
    bool madeUp = false;  // configured but did not report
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
