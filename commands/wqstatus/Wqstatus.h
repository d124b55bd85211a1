// wqstatus: the plain records made from each machine the central manager
// reports, the listings that print them and the cluster summary.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "base/String.h"

class WqMachine;
class WqCluster;
class ConfigSnapshot;

struct MACH_STATUS_SHORT {
    String name;
    int scheddAvail = 0;
    int startdAvail = 0;
    String scheddState;
    int jobsInQueue = 0;
    int jobsDispatched = 0;
    String startdState;
    int running = 0;
    double loadAvg = 0;
    int keyboardIdle = 0;
    String arch;
    String opsys;
    long long freeVirtualMemory = 0;  // kilobytes
    long long memory = 0;             // megabytes
    long long freeDisk = 0;           // kilobytes
    int maxStarters = -1;
    int cpus = 0;
    int customMetric = 0;
    String resources;
    String clusterName;
    String mcm;
};

// The long listing's values that the short record does not hold.
struct MACH_STATUS_LONG {
    MACH_STATUS_SHORT s;
    String sysprio, machprio;
    long long disk = 0, tmp = 0, totalMemory = 0, freeRealMemory = 0;
    long long largePageSize = 0, largePageCount = 0, largePageFree = 0;
    long long pagesFreed = 0, pagesScanned = 0, pagesIn = 0, pagesOut = 0;
    String pool, feature, adapter, runningSteps, reservations;
    String rsetSupportType, mcmLong;
    long long timeStamp = 0;
    int prestarted = 0;
    long long configTime = 0, enteredState = 0;
    double speed = 0;
    String subnet;
    int masterPriority = 0;
    int figures[10] = {};
    String configuredClasses, availableClasses, drainingClasses, drainedClasses;
    String expressions[5];  // START, SUSPEND, CONTINUE, VACATE, KILL
    String machineMode;
    int reservationPermitted = 0;
};

// One run class of a machine as the class texts of the long listing read it.
struct RunClassFigures {
    String name;
    int max = 0;
    int inUse = 0;
    int drained = 0;
    int giveBack = 0;
};
struct ClassTexts {
    String configured, available, draining, drained;
};
// The class texts of one machine: `capacity` is its maximum starters
// (negative: unlimited), `startdRuns` whether it runs a start daemon.
ClassTexts MachineClassTexts(const std::vector<RunClassFigures>& classes, int capacity, bool startdRuns,
                             const String& startdState);

// The adapter listing's record: the machine and its adapters' texts.
struct ADAPTER_STATUS_LONG {
    String name;
    String adapters;
};
void CreateAdapterStatusLong(WqMachine* m, ADAPTER_STATUS_LONG* r);
// A null record prints the separator line.
void DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG* r);
// The texts joined (with blanks between them when `separate`), leaving out
// the first text that no longer fits in 8190 characters and all after it.
String VectorStringToChar3(const std::vector<std::string>& texts, bool separate);

// The names consumable resources are marked against (SCHEDULE_BY_RESOURCES
// of the cluster's configuration; none without one), and what the resource
// texts built so far marked: a name not in the list, a total the start
// daemon reported, a resource the system made. Set, never cleared.
extern std::vector<String> schedule_by_resources_list;
extern int schedule_by_resources_flag1, resources_from_startd, resource_generated;
void GetScheduleByResourcesList(const ConfigSnapshot* config);

// Fill a new record (every field is set).
void CreateMachStatusShort(WqMachine* m, MACH_STATUS_SHORT* r, const String& clusterName);
void CreateMachStatusLong(WqMachine* m, MACH_STATUS_LONG* r, const String& clusterName, const WqCluster* cluster);
// Architecture, then operating system, then name.
bool Name_Comp(const MACH_STATUS_SHORT* a, const MACH_STATUS_SHORT* b);
const char* ShortenState(const String& state);

// Listings (a null record prints the header).
extern int ShortFormat_wide;
extern int F_FORMAT_virt_mem_64, F_FORMAT_real_mem_64, F_FORMAT_exe_disk_64, F_FORMAT_load_avg_large;
void Set_ShortFormat_Flags(const std::vector<MACH_STATUS_SHORT*>& records);
void Set_F_FORMAT_Flags(const std::vector<MACH_STATUS_SHORT*>& records);
void DisplayShortFormat(const MACH_STATUS_SHORT* r);
int CheckStatusFormat(const char* name, const int* chosen, int count, int* code);
void DisplayUser_F_Format(const int* codes, int count, const MACH_STATUS_SHORT* r);
void DisplayUser_R_Format(const int* codes, int count, const MACH_STATUS_SHORT* r);
void DisplayLongFormat(const MACH_STATUS_LONG* r);
void DisplayMachineResourceFormat(const std::vector<MACH_STATUS_SHORT*>& records);
void DisplayMachineMCMFormat(const std::vector<MACH_STATUS_SHORT*>& records);

// The summary after the standard and custom listings.
struct MachSummary {
    struct Entry {
        String name;
        int scheddAvail = 0, startdAvail = 0, submitOnly = 0, jobs = 0, running = 0, present = 0;
    };
    struct Arch {
        String key;
        int machines = 0, jobs = 0, running = 0;
    };
    std::vector<Entry> entries;
    std::vector<Arch> archs;
    std::vector<String> notListed;
    // The first entry of each name, for the entries indexed so far: a
    // cluster of thousands of machines is not searched whole per machine.
    std::unordered_map<std::string, size_t> byName;
    size_t indexed = 0;
};
// The machines of the cluster's machine list; the local configuration says
// which are submit-only (none during a pass for another cluster).
void CreateMachStatusSummary(const WqCluster* cluster, const ConfigSnapshot* config, MachSummary& sum, bool remote);
void UpdateMachStatusSummary(const MACH_STATUS_SHORT& r, MachSummary& sum);
int AppendToArchOpsysSummary(const MACH_STATUS_SHORT& r, MachSummary& sum);
void DisplaySummary(const MachSummary& sum, const String& centralManager, const String& activeCm,
                    const String& schedulerName, bool negotiatorDisabled, const String& clusterName);

// -F: the cluster's floating resources as the central manager's cluster
// record carries them; names not in `scheduleBy` (SCHEDULE_BY_RESOURCES)
// are marked. -1 after a failed read (7831-300 printed), else 0.
int ProcessClusterResourceInfo(WqCluster* cluster, const std::vector<String>& scheduleBy);

// -C: the cluster stanzas as the schedule daemons of `hosts` (none: the
// local outbound ones, or the named cluster's inbound ones) hold them.
void ProcessClusterInfo(char** hosts, const String& localCluster);
