// wqq -s: why a waiting step has not started. The analysis works on plain
// copies of what the queries answered (the cluster's machines, the steps
// active on them, the waiting step) and only reads them; the gathering
// (WqqAnalysisGather.cpp) fills the picture from the daemons' answers.
#pragma once

#include <functional>
#include <vector>

#include "WqqRecords.h"
#include "base/String.h"

class WqMachine;

// Initiators of one class on one machine.
struct WqqMachClass {
    String name;
    int available = 0;
    int configured = 0;
    int drained = 0;
};

// A count of running task instances by class, user or group.
struct WqqActiveRecord {
    String name;
    int count = 0;
};

struct WqqMachActiveStep {
    String name;
    int count = 0;
    const _wqq_step* step = nullptr;
};

// A consumable resource of a machine or of the cluster's floating pool.
struct WqqConsRes {
    String name;
    long double total = 0;
    long double available = 0;
};

// A consumable requirement per task.
struct WqqRequiredRes {
    String name;
    long double amount = 0;
};

// An advance reservation as the central manager reported it.
struct WqqReservation {
    String id;
    int state = 0;  // 0 waiting, 1 setting up, 2 active, 3 active and shared
    long long start = 0;
    long long duration = 0;
    String owner;
    std::vector<String> users, groups;
    bool canUse(const String& user, const String& group) const;
};

// A network adapter of a machine as the analysis judges it.
struct WqqAdapterInfo {
    String name, network;
    // 66 a plain adapter, 67 a switch adapter, 95 an aggregate of switch
    // adapters (`members`); `leftOut` keeps an adapter out of the fabrics.
    int kind = 66;
    bool leftOut = false;
    int fabric = -1;
    std::vector<int> linksUp;  // per link: 1 when up
    int totalWindows = 0, availableWindows = 0;
    int exclusive = 0;  // in use not shared
    int ready = 1;
    String multilink;               // the adapters it bundles; empty for most
    unsigned long long memory = 0;  // available adapter memory, bytes
    // The older adapter generation's window memory figures (bytes): the
    // lower and upper bound of one window's memory, the adapter's total
    // memory and the memory each task instance takes.
    long long windowMemoryLow = 0, windowMemoryHigh = 0, totalMemory = 0, memoryPerInstance = 0;
    std::vector<WqqAdapterInfo> members;
};

class WqAdapter;
// The analysis's view of a machine's adapter record.
WqqAdapterInfo WqqAdapterFromRecord(const WqAdapter& a);

// A switch adapter filed under its fabric.
struct WqqMachSwAdapter {
    String name, network;
    int exclusive = 0;
    int available = 0, total = 0;
    unsigned long long memory = 0;
    int ready = 1;
    long long windowMemoryLow = 0, windowMemoryHigh = 0, totalMemory = 0, memoryPerInstance = 0;
};

// The sums of a step's switch requirements: user-space windows per task
// (0-2 shared by level other/1/2, 3-5 not shared, 6-8 shared striped, 9-11
// not shared striped), 12/13 an IP switch or multilink requirement and its
// not-shared flag, 14/15 the same striped, 16 adapter memory per task.
struct WqqReqSwAdapterInfo {
    int f[17] = {};
};
// What one pseudo-assignment asks of a machine's switch adapters: windows
// per task (0-2 shared, 3-5 not shared), 6 their sum, 7 an IP switch
// requirement, 8 that it is not shared, 9 adapter memory per task.
struct WqqReqSwAdapter {
    int f[10] = {};
};

// One machine of the central manager's answer.
struct WqqMachInfo {
    int index = 0;
    String name;
    String state;  // the start daemon's state text
    int startdAvailable = 1;
    int runningSteps = 0;
    int maxStarters = -1;  // negative: no limit
    bool hasConfig = true;
    String machineMode;  // "batch", "interactive", "general"
    // Free space of the execute directory and virtual memory (KB), free
    // real memory (MB), free large pages and their size (bytes).
    long long disk = 0, virtualMemory = 0, freeRealMemory = 0, largePageFree = 0, largePageSize = 0;
    // The run classes as the central manager reports them, in the
    // configuration's order; `classes` is derived from them.
    struct RunClass {
        String name;
        int configured = 0;
        int drained = 0;
    };
    std::vector<RunClass> runClasses;
    std::vector<WqqMachClass> classes;
    std::vector<WqqMachActiveStep> activeSteps;
    // Its plain adapters (name and network type), its multilink adapters,
    // and every adapter as reported (switch and aggregate ones included).
    std::vector<std::pair<String, String>> adapters;
    std::vector<std::pair<String, String>> multilinkAdapters;
    std::vector<WqqAdapterInfo> adapterObjs;
    // Derived by buildAdapterPicture: the switch adapters per fabric and
    // the fabrics the machine is connected to (live) and wired to (static).
    std::vector<std::vector<WqqMachSwAdapter>> fabricAdapters;
    std::vector<int> liveConnectivity, staticConnectivity;
    // The reservations that hold it, in its order.
    std::vector<String> reservations;
    // Its resources on the SCHEDULE_BY_RESOURCES list.
    std::vector<WqqConsRes> resources;
    std::vector<WqqActiveRecord> classCounts, userCounts, groupCounts;
    bool failed = false;
    // The machine holds its steps to their consumable resources (and so
    // runs at most 64 of them).
    bool consumablesEnforced = false;
    WqMachine* machine = nullptr;  // the answer's object, for the expression hooks
};

struct WqqActiveJobStep {
    String name;
    const _wqq_step* step = nullptr;
};

// Stanza types of the limits.
enum WqqStanzaType { WQQ_STANZA_CLASS = 2, WQQ_STANZA_GROUP = 5, WQQ_STANZA_USER = 9 };
enum WqqLimitKind { WQQ_MAXJOBS = 0, WQQ_MAX_TOTAL_TASKS = 1 };

struct WqqCluster {
    bool gang = false, backfill = false, api = false;
    int sysprioThreshold = 0;
    std::vector<WqqMachInfo> all;
    // The analysed machines: every machine, or the known -h hosts in
    // command-line order, each once (indices into `all`).
    std::vector<int> hostlist;
    bool hostGiven = false;
    int hostArgCount = 0;  // the -h words as given, known or not
    std::vector<WqqActiveJobStep> active;
    // SCHEDULE_BY_RESOURCES and the cluster's floating resources on it.
    std::vector<String> scheduleBy;
    std::vector<WqqConsRes> floating;
    // Over the host list, per resource: the largest total and available
    // amounts, and their sums (TotalHostListConsumableResources).
    std::vector<WqqConsRes> hostMax, hostTotal;
    std::vector<WqqReservation> reservations;
    bool reservationCanBeExceeded = false;
    // The cluster holds steps to their consumable resources.
    bool consumablesEnforced = false;
    // Image sizes are held against paging space plus free real memory.
    bool freePagingPlusRealMemory = false;
    // Switch fabrics the machines are connected to: none in a cluster whose
    // adapters are plain network adapters.
    int fabricCount = 0;
    bool hasAggregateAdapter = false;
    std::vector<int> staticConnectivity;
    // Names a switch or a multilink requirement may use besides the four
    // every cluster has (from the machines' adapters, by buildAdapterPicture).
    std::vector<String> switchReqNames, multilinkReqNames;
    // Per fabric, the host-list machines connected to it (indices into `all`).
    std::vector<std::vector<int>> fabricHostlist;
    // The step under analysis asks user space on sxa0 or fl_single in a
    // cluster without aggregate adapters.
    bool stepUsSxa0OrFlSingle = false;
    long long now = 0;

    // The stanza's limit (or the "default" stanza's): 0 with *value set,
    // -1 when neither stanza exists.
    std::function<int(int type, const String& name, int kind, int* value)> limit;
    // Evaluates an expression text on a machine for the step: 0 with
    // *result set; -2 when the text does not parse; another negative value
    // for an evaluation error.
    std::function<int(const String& text, const WqqMachInfo& m, const _wqq_step& s, int* result)> eval;
    // The class's START_CLASS pairs (class name, limit); false when the
    // class has none.
    std::function<bool(const String& cls, std::vector<std::pair<String, int>>& pairs)> startClass;
    // The class's PREEMPT_CLASS names, each with 0 (ALL) or 1 (ENOUGH);
    // false when the class has none.
    std::function<bool(const String& cls, std::vector<std::pair<String, int>>& names)> preemptClass;

    // Sets the scheduler flags from SCHEDULER_TYPE: 0 gang, 1 backfill,
    // 2 external.
    void setScheduler(int type);
    WqqMachInfo* find(const String& name);
    // Counts the active steps' task instances on their machines, then the
    // initiators every machine has and has free.
    void addActiveSteps();
    void computeInitiators();
    // The host list from the -h words (null: every machine); the unknown
    // ones are returned.
    std::vector<String> setHostList(const std::vector<String>* hosts);
    // The aggregate flag, the fabrics and each machine's per-fabric switch
    // adapters, from the machines' adapters; then the host list per fabric.
    void buildAdapterPicture();
    void buildFabricHostlists();
    bool scheduledBy(const String& name) const;
    bool isFloating(const String& name) const;
    void totalHostListResources();
};

// The per-task requirements of the step's representative task that take
// part (on SCHEDULE_BY_RESOURCES, amount not 0), split into floating and
// machine resources.
void CreateTaskConsResRequirements(const WqqCluster& c, const _wqq_step* s, std::vector<WqqRequiredRes>& floating,
                                   std::vector<WqqRequiredRes>& machine);
// The node-level requirements of the step's first node that take part.
void CreateNodeConsResRequirements(const WqqCluster& c, const _wqq_step* s, std::vector<WqqRequiredRes>& node);
int GlobalNodeResRequirementCheck(WqqCluster& c, _wqq_step* s, const std::vector<WqqRequiredRes>& node);
// 1 when the machine lacks one of the node requirements (`text` names it
// with its amount), 0 when it meets all, -1 for a requirement without a
// name or amount.
int MachineNodeResRequirementCheck(const WqqMachInfo& m, const std::vector<WqqRequiredRes>& node, String& text);
int FloatingResRequirementCheck(WqqCluster& c, _wqq_step* s, const std::vector<WqqRequiredRes>& req, int minimum);
int BasicMachineResRequirementCheck(WqqCluster& c, _wqq_step* s, const std::vector<WqqRequiredRes>& req, int minimum);

// Adapter requirements: the names a requirement may use, and the checks.
bool IsASwitchRequirement(const WqqCluster& c, const String& name);
bool IsANonSwitchRequirement(const WqqCluster& c, const String& name);
bool IsAMultilinkRequirement(const WqqCluster& c, const String& name);
bool IsAStripedRequirement(const String& name);
bool StepHasSwitchRequirement(const WqqCluster& c, const _wqq_step* s);
bool StepHasMultilinkRequirement(const WqqCluster& c, const _wqq_step* s);
bool StepHas_sxa0_or_fl_single_Requirement(const _wqq_step* s);
bool StepHasStripedAdapterReq(const WqqReqSwAdapterInfo& info);
int ComputeSwitchRequirements(const WqqCluster& c, const _wqq_step* s, WqqReqSwAdapterInfo& info);
void ComputeNonStripedAdapterRequirements(const WqqReqSwAdapterInfo& info, WqqReqSwAdapter& req);
void ComputeStripedAdapterRequirements(const WqqReqSwAdapterInfo& info, WqqReqSwAdapter& req);
int MachineIsConnectedToFabric(const WqqCluster& c, const WqqMachInfo& m, int fabric);
int MachineCanMeetNonUserSpaceSwitchRequirement(const WqqCluster& c, const WqqMachInfo& m, const WqqReqSwAdapter* req,
                                                int fabric);
// Tasks the machine's adapter windows (memory) on the fabric hold.
int TaskCountUserSpaceWindows(const WqqCluster& c, const WqqMachInfo& m, const WqqReqSwAdapter* req, int fabric);
int TaskCountUserSpaceMemory(const WqqCluster& c, const WqqMachInfo& m, const WqqReqSwAdapter* req, int fabric);
int AdapterRequirementCheck3(WqqCluster& c, _wqq_step* s);
// The memory count of the older adapter generation, which sizes a window's
// memory from the step's task count: tasks the fabric's adapters hold.
int TaskCountUserSpaceMemoryLegacy(const WqqCluster& c, const WqqMachInfo& m, const WqqReqSwAdapter* req,
                                   const _wqq_step* s, int fabric);
// The step's task instances other than master tasks, over its nodes.
long long ComputeMaxTasks(const _wqq_step* s);
// Memory per task of each window kind (other, level 1, level 2) from the
// last ready adapter's figures and the step's task count; false when
// there is no such adapter or no task.
bool ComputeAdapterMemoryRequirements(const std::vector<WqqMachSwAdapter>& adapters, long long tasks,
                                      long long perLevel[3]);
int AdapterRequirementCheck1(WqqCluster& c, _wqq_step* s);
int AdapterRequirementCheck2(WqqCluster& c, _wqq_step* s);
int NetworkTypeNamesOK(const WqqCluster& c, const WqqMachInfo& m, const _wqq_step* s);

// The reservation checks: the step's own reservation, then the machines'.
int BasicReservationCheck(WqqCluster& c, _wqq_step* s);
int BasicReservationCheck2(WqqCluster& c, _wqq_step* s);
// One machine's reservation tests: 1 passes, 0 fails with `text` set.
int MachinesReservationTest1(const WqqCluster& c, const WqqMachInfo& m, const _wqq_step* s, String& text);
int MachinesReservationTest2(const WqqCluster& c, const WqqMachInfo& m, const _wqq_step* s, String& text);
int MachinesReservationTest3(const WqqCluster& c, const WqqMachInfo& m, const _wqq_step* s, String& text);

// Checks: 1 found the reason and printed it, 0 passed, -1 cannot evaluate.
int NegotiatorFlagCheck(WqqCluster& c, _wqq_step* s);
int ClassGroupUserCheck(WqqCluster& c, _wqq_step* s);
int MaxTotalTasksChecks(WqqCluster& c, _wqq_step* s);
int StartExprCheck(WqqCluster& c, _wqq_step* s);
int SerialStepRequirementCheck(WqqCluster& c, _wqq_step* s);
int MachineAvailabilityCheck(WqqCluster& c, _wqq_step* s);
int ExecDirectoryCheck(WqqCluster& c, _wqq_step* s);
// Every analysed machine enforcing consumable resources already runs the
// most steps it may.
int CheckMachineForRXGLimit(WqqCluster& c, _wqq_step* s);
// The machine enforces consumable resources and runs more than 63 steps.
bool MachineAtRXGLimit(const WqqCluster& c, const WqqMachInfo& m);
// A running not-shared step keeps the class off the machine: 1 / 0, -1
// for no machine. Under the gang scheduler only a step the class may not
// preempt counts.
int MachineHasNotSharedRunningTask(const WqqCluster& c, const String& cls, const WqqMachInfo* m);
// A not-shared step of the class would still find a step running there
// after its preemptions: 1 / 0, -1 for no machine.
int MachineHasActiveStepsAfterPreemption(const WqqCluster& c, const String& cls, const WqqMachInfo* m);
// Prints the class's PREEMPT_CLASS and START_CLASS under the gang scheduler.
void Print_WQQDS_PreemptClassStartClass(const WqqCluster& c, const _wqq_step* s);
int StartClassCheck(WqqCluster& c, _wqq_step* s);
// 1 when the machine's counts keep the class's START_CLASS true, 0 when
// not, -1 without a gang or backfill scheduler or for no machine.
int EvalStartClassExpr(const WqqCluster& c, const String& cls, const WqqMachInfo* m);
int ImageSizeCheck(WqqCluster& c, _wqq_step* s);
// 1 when the machine offers the step's image size, 0 when not, -1 for no step.
int ImageSizeRequirementIsOK(const WqqCluster& c, const WqqMachInfo* m, const _wqq_step* s);
int MinRequiredInitiators(const _wqq_step* s);
int ActiveJobStepsOfClass(const WqqCluster& c, const String& name);
int ActiveJobStepsOfUser(const WqqCluster& c, const String& name);
int ActiveJobStepsOfGroup(const WqqCluster& c, const String& name);
// A requirement that names a machine ("Machine == machine.x") rewritten to
// true so that the rest can be tested on every machine; none when the text
// holds no such clause.
bool ModifyMachineRequirement(const String& text, String& out);
// The node's initiator count (its tasks other than a master).
int NodeInitiators(const _wqq_node& n);

// The pseudo-assignment of a step without blocking over the candidates
// (indices into `all`) on one fabric: 1 placed, 0 not, -1 for no step.
int PseudoAssignNonBlockingStep(WqqCluster& c, _wqq_step* s, int fabric, const std::vector<WqqRequiredRes>& nodeReq,
                                const std::vector<WqqRequiredRes>& machineReq, const std::vector<int>& candidates,
                                const WqqReqSwAdapter* adapterReq);

// Reports.
void Print_WQQDS_SimpleBanner(const _wqq_step* s);
void Print_WQQDS_Banner(const WqqCluster& c, const _wqq_step* s, bool sufficient);
void Print_WQQDS_BasicSuccessReport(const WqqCluster& c, const _wqq_step* s);
// After a report that found no reason: the step's latest message, when a
// daemon left one (the reason the checks cannot see).
void ShowLatestStepMessage(const _wqq_step* s);
void Print_WQQDS_NonBlockingFailReport(const WqqCluster& c, const _wqq_step* s);
void Print_WQQDS_NonBlockingFabricZeroFailReport(const WqqCluster& c, const _wqq_step* s);
void Print_WQQDS_StripedNonBlockingFailReport(const WqqCluster& c, const _wqq_step* s, int fabric);
void Show_No_Connection_To_Fabric(const WqqCluster& c, const _wqq_step* s, int fabric);
// Pieces of the failure reports: the fabrics shown (fabric 0 only for
// the fabric-zero reports), a fabric's title, the striped preface.
std::vector<int> WqqShownFabrics(const WqqCluster& c, const _wqq_step* s, bool zeroOnly);
void Print_WQQDS_FabricTitle(const WqqCluster& c, const _wqq_step* s, int fabric);
void Print_WQQDS_StripedPreface(const WqqCluster& c, int fabric);
void ShowNonWaitingDiag(const _wqq_step* s);
void ShowErrorDiag(const _wqq_step* s);
void ShowDeferredDiag(const _wqq_step* s, long long now);

// The message lists of the step under analysis.
struct WqqAnalysisLines {
    std::vector<String> other, basicFail;
    // A step placed in blocks: machines that hold whole blocks, some tasks,
    // or none (with the reason).
    std::vector<String> block, someTask, noTask;
    std::vector<std::vector<String>> unable, assignable;  // per node
};
// The lines of one fabric (of those Set_WQQDS_MessageBuffers made).
WqqAnalysisLines& wqq_analysis_lines(int fabric = 0);
// Fresh empty lists for every fabric (at least one) and node of the step.
void Set_WQQDS_MessageBuffers(const WqqCluster& c, const _wqq_step* s);

// A step placed in blocks: every machine judged once, then the blocks dealt
// out over the host list.
struct WqqMachBlocking {
    String jobClass;
    int capacity = 0;
    int eligible = 0;
    int reason = 0;  // 0 when eligible, else the first failed test
};
std::vector<WqqMachBlocking>& wqq_blocking_records();  // by machine index
int CreateBlockingRecords(WqqCluster& c, const _wqq_step* s);
// 1 placed, 0 not, -1 cannot evaluate.
// Over the candidates (indices into `all`; the host list when none is
// given) on one fabric.
int PseudoAssignBlockingStep(WqqCluster& c, _wqq_step* s, int fabric, const std::vector<WqqRequiredRes>& machineReq,
                             const std::vector<WqqRequiredRes>& nodeReq = {},
                             const std::vector<int>* candidates = nullptr, const WqqReqSwAdapter* adapterReq = nullptr);
void Print_WQQDS_BlockingFailReport(const WqqCluster& c, const _wqq_step* s);
void Print_WQQDS_BlockingFabricZeroFailReport(const WqqCluster& c, const _wqq_step* s);
void Print_WQQDS_StripedBlockingFailReport(const WqqCluster& c, const _wqq_step* s, int fabric);

// The whole analysis of one step (its long listing first when `listing`).
void AnalyseStep(WqqCluster& c, _wqq_step* s, long long now, bool listing = true);

// wqq -s over the selected jobs and steps: gathers the cluster and
// analyses each step. Ends the process on the fatal query errors.
void Process_WQQDS_Query(const std::vector<String>& jobs, const std::vector<String>& steps,
                         const std::vector<String>* hosts);
