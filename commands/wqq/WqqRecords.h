// The plain records wqq prints from: one _wqq_job per job a query returned,
// with a _wqq_step per step and the machines, nodes and tasks the listings
// show. They are copies; the library objects stay with the query.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "base/String.h"

class Job;
class Step;

struct _wqq_job;

// One adapter a task instance or a node's machine uses, with what its
// usage holds.
struct _wqq_adapter {
    String name;
    String protocol;
    int ipMode = 1;        // 1 IP, 0 user space
    int window = -1;       // -1 without a window
    int exclusive = 0;     // 1 not shared
    long long memory = 0;  // the window's adapter memory, bytes
};

// One adapter requirement of a step.
struct _wqq_adapter_req {
    String network;
    String protocol;
    int mode = 0;   // 1 user space, otherwise IP
    int usage = 0;  // 2 not shared, otherwise shared
    int level = 1;
    int instances = 1;
};

struct _wqq_mach {
    _wqq_mach(const String& n = String()) : name(n) {}
    String name;
    // The machine's state for the step (its status name), when built with
    // the step; the adapters the node's usage of it holds.
    String state;
    std::vector<_wqq_adapter> adapters;
};

struct _wqq_task_inst {
    int number = 0;
    String machine;  // empty: none
    std::vector<_wqq_adapter> adapters;
    std::vector<int> cpus;
};

struct _wqq_task {
    String name;
    int kind = 0;  // 1 the master task
    String executable;
    String arguments;
    String resources;
    // Each resource requirement: name and amount per task.
    std::vector<std::pair<String, unsigned long long>> requirements;
    int instanceCount = 0;
    std::vector<_wqq_task_inst> instances;
};

struct _wqq_node {
    String name;
    int minimum = 0;
    int maximum = 0;
    String requirements;
    String preferences;
    std::vector<_wqq_mach> machines;
    std::vector<_wqq_task> tasks;
    String resources;
    int initiators = 0;  // the node's tasks other than a master task
    // Resource requirements of the node as a whole (name, amount); the
    // library's nodes carry none yet, so a queried step has none.
    std::vector<std::pair<String, unsigned long long>> requirementsOfNode;
};

struct _wqq_limits {
    // hard, soft: CPU, data, core, file, resident set, stack, step CPU, wall clock
    long long hard[8] = {};
    long long soft[8] = {};
    int ckptHard = -1;
    int ckptSoft = -1;
};

// Step flag bits of the listings (derived from the library's step).
enum WqqStepFlag : unsigned {
    WQQ_USER_HOLD = 0x4,
    WQQ_SYSTEM_HOLD = 0x8,
    WQQ_CKPT_2 = 0x80,
    WQQ_CKPT_3 = 0x100,
    WQQ_CKPT_5 = 0x200,
    WQQ_SERIAL = 0x400,
    WQQ_PARALLEL = 0x800,
    WQQ_PVM3 = 0x1000,
    WQQ_NQS = 0x2000,
    WQQ_BATCH = 0x4000,
    WQQ_INTERACTIVE = 0x8000,
    WQQ_NODE_USAGE_0 = 0x10000,
    WQQ_NODE_USAGE_1 = 0x20000,
    WQQ_NODE_USAGE_2 = 0x40000,
    WQQ_NODE_USAGE_3 = 0x80000,
    WQQ_RESTART_NO = 0x100000,
    WQQ_RESTART_YES = 0x200000,
    WQQ_CHECKPOINTING = 0x400000,
    // Running, with its tasks stopped: its machine is suspended.
    WQQ_SUSPENDED = 0x800000,
    WQQ_NODE_USAGE_4 = 0x2000000,
    WQQ_MOVE_HOLD = 0x4000000,
};

// Why the central manager holds a step back.
enum WqqNegotiatorFlag : unsigned {
    WQQ_NEG_SCHEDD_DOWN = 0x1,
    WQQ_NEG_QUEUED_LIMIT = 0x2,
    WQQ_NEG_DEPENDENCY = 0x4,
    WQQ_NEG_CLASS_LIMIT = 0x8,
    WQQ_NEG_MAX_SCHEDULED = 0x10,
    WQQ_NEG_USER_LIMIT = 0x20,
    WQQ_NEG_GROUP_LIMIT = 0x40,
    WQQ_NEG_OTHER = 0x80,
    WQQ_NEG_PREEMPT_WAIT = 0x100,
};

// One resource-usage block: user and system time as seconds and
// microseconds, then the fourteen counters in the order maxrss, ixrss,
// idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv,
// nsignals, nvcsw, nivcsw.
struct _wqq_rusage {
    int userSeconds = 0;
    int userMicroseconds = 0;
    int systemSeconds = 0;
    int systemMicroseconds = 0;
    long long counters[14] = {};
};

// What a step used, for the -x listings: the running host (the step's
// first machine), its speed, and the usage of the starters and of the
// step's processes summed over the step's machines.
struct _wqq_usage {
    String runningHost;
    double machineSpeed = 1.0;
    _wqq_rusage starter;
    _wqq_rusage step;
};

struct _wqq_step {
    int jobNumber = 0;
    int stepNumber = 0;
    String scheddHost;  // the job identifier cut at its last dot
    String name;
    int type = 0;  // 0 serial, 1 parallel, 2 PVM3, 3 NQS
    int interactive = 0;
    long long dispatchTime = 0;
    long long completionDate = 0;
    int completionCode = 0;
    // the step's checkpoints (seconds since the epoch; 0 none)
    long long ckptStartTime = 0;
    long long goodCkptTime = 0;
    int ckptElapseTime = 0;
    long long failCkptTime = 0;
    int ckptAccumTime = 0;
    unsigned flags = 0;
    unsigned negotiatorFlags = 0;
    // Why the step did not run where it was sent (or cannot run at all), as
    // its schedule daemon and the central manager keep it; empty when none.
    String message;
    int state = 0;
    int userPriority = 0;
    int systemPriority = 0;
    int classSysprio = 0;
    int groupSysprio = 0;
    int userSysprio = 0;
    int qSysprio = 0;
    int prevQSysprio = 0;
    std::vector<_wqq_mach> machines;
    int nodeUsage = 0;
    String dependency;
    String taskGeometry;
    int bulkTransfer = 0;
    String account;
    String blocking;
    _wqq_limits limits;
    int checkpoint = 0;
    String jobClass;
    String comment;
    String environment;
    String errorFile;
    long long imageSize = 0;  // kilobytes
    long long execSize = 0;   // kilobytes, the executable's
    String initialDir;
    String shell;
    String group;
    String inputFile;
    String outputFile;
    int notification = 0;
    String notifyUser;
    int restart = 0;
    long long holdUntil = 0;
    int userSpaceWindows = 0;
    std::vector<_wqq_node> nodes;
    _wqq_job* job = nullptr;
    String ckptDir;
    String ckptFile;
    String ckptExecuteDir;
    String reservationId;
    String requestedReservationId;
    int execFactor = 1;
    int largePage = 0;
    int preemptable = 0;
    // The steps this one waits to see preempted before it starts.
    std::vector<String> preemptWaitList;
    int preemptWaitCount = 0;
    String preemptionOrigin;
    // What the step's task instances use of ConsumableCpus,
    // ConsumableVirtualMemory and ConsumableMemory (bytes): each task's
    // requirement times its instances, summed; and the adapter memory its
    // nodes' adapter usages hold (bytes).
    long long stepCpus = 0;
    long long stepVirtualMemory = 0;
    long long stepRealMemory = 0;
    long long stepAdapterMemory = 0;
    // Only when the step has accumulated usage and a first machine.
    std::optional<_wqq_usage> usage;
    // Each adapter requirement in the library's text form, and its parts.
    std::vector<String> adapterRequirements;
    std::vector<_wqq_adapter_req> adapterReqs;
    int restartSameNodes = 0;
    int restartFromCkpt = 0;
};

struct _wqq_job {
    int version = 10;
    // The job's multicluster record (empty for a job of this cluster only):
    // the cluster it is scheduled in, where it was submitted, the cluster
    // that sent it here, the clusters its user asked for, the schedule
    // daemons it passed and the outbound ones, joined with blanks, and who
    // submitted it.
    String schedulingCluster, submittingCluster, sendingCluster, requestedCluster;
    String scheddHistory, outboundSchedds, submittingUser;
    int number = 0;
    String name;
    String scheddHost;
    String submitHost;
    long long queueDate = 0;
    String owner;
    String unixGroup;
    std::vector<_wqq_step*> steps;
    Job* job = nullptr;
    int queueKey = -1;
    // "local_file,remote_file" each, as the job command file gave them.
    std::vector<String> clusterInputFiles;
    std::vector<String> clusterOutputFiles;
};

// Builds the job's records (every step, in the job's order); the caller
// frees them with Free_WQQ_JOB.
_wqq_job* Create_WQQ_JOB(Job* job);
_wqq_step* Create_WQQ_STEP(Step* step, _wqq_job* job);
// The usage block of a library usage record.
struct Rusage;
_wqq_rusage Create_WQQ_RUSAGE(const Rusage& usage);
void Free_WQQ_JOB(_wqq_job* job);
// Sets the step's user space windows: its adapter usages that hold a
// window (window 0 or more).
void Update_WQQ_STEP(_wqq_step* step);

// The step's status: form 1 the long name, any other the abbreviation.
// `active` is set for the states a step runs in, `idle` for the waiting
// ones. The text is a static copy of at most 63 characters.
const char* GetStepStatus(int state, unsigned flags, int form, int* active, int* idle, const String& origin);

// The identifier column: host without domain, ".", job.step, fitted into
// `width` characters (static text, overwritten by the next call).
const char* CreateIdString(const _wqq_step* step, int width, int hostMax, int numberMax);

// The host name up to its first dot.
String trim_domain(const String& host);
