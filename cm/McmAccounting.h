// Memory and adapter affinity: machines whose processors are grouped in
// multi-chip modules (MCMs), each with its own memory and switch adapters.
// A step that asks for MCM affinity ("rset_mcm_affinity", refined by
// "mcm_affinity_options") wants every task's CPUs, and when it says so its
// adapter, within one MCM; where it only prefers that, the rule is relaxed
// step by step.
//
// cmMcm is one MCM: its identifier, CPUs and adapters, and the tasks
// running on it now and per virtual space. cmMcmManager holds a machine's
// MCMs (identifiers 0 .. n-1 in list order) and decides how many task
// instances they can host, handing out one RSetUsage (the task's CPUs and
// adapter) per instance. The CPUs of each MCM are asked of the machine's
// CPU manager. Nothing here takes a lock: the callers serialise access to
// the machine; the virtual-space window is the scheduler's.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "CpuAccounting.h"
#include "util/BitArray.h"
#include "util/ResourceAmount.h"
#include "util/String.h"

class AdapterReq;
class WqAdapter;
class WqAdapterUsage;
class WqMachine;

// The MCM part of a step's resource-set request: CPUs per task, the
// adapter the tasks need and the three option codes of
// "mcm_affinity_options".
struct McmReq {
    // Memory affinity.
    enum { MEM_REQ = 0, MEM_PREF = 1, MEM_NONE = 2 };
    // Adapter affinity.
    enum { FLP_REQ = 3, FLP_PREF = 4, FLP_NONE = 5 };
    // No option of the group was written.
    enum { UNSET = 8 };
    // Task allocation ("mcm_accumulate" is any other value).
    enum { DISTRIBUTE = 7, ACCUMULATE = 6 };

    int cpus = 0;
    const AdapterReq* adapter = nullptr;
    int memory = UNSET;
    int adapter_affinity = UNSET;
    int allocation = ACCUMULATE;

    int cpuReq() const { return cpus; }
    const AdapterReq* adpReq() const { return adapter; }
};

// One task instance's placement: its CPUs and its adapter usage (either
// may be none). The record owns both.
struct RSetUsage {
    CpuUsage* cpu = nullptr;
    WqAdapterUsage* adapter = nullptr;
    RSetUsage() = default;
    ~RSetUsage();
    RSetUsage(const RSetUsage&) = delete;
    RSetUsage& operator=(const RSetUsage&) = delete;
};

class cmMcmManager;

class cmMcm {
public:
    cmMcm(int id, const BitArray& cpus, cmMcmManager* manager = nullptr);
    virtual ~cmMcm();
    static cmMcm* allocMcm() { return new cmMcm(0, BitArray()); }

    int mcmId() const { return id_; }
    const BitArray& cpus() const { return cpus_; }
    // The MCM's switch adapters (the machine's; not owned).
    std::vector<WqAdapter*>& adapters() { return adapters_; }
    const std::vector<WqAdapter*>& adapters() const { return adapters_; }
    ResourceAmount<int>& tasksRunning() { return tasks_running_; }
    const ResourceAmount<int>& tasksRunning() const { return tasks_running_; }
    void setManager(cmMcmManager* m) { manager_ = m; }

    // The order the single-MCM passes follow: fewer running tasks first,
    // then the lower identifier.
    bool operator<(const cmMcm& o) const;

    void initializeVirtualResources(int i);
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* u);
    void decreaseRequirementsOnResources(CpuUsage* u);
    void increaseVirtualResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void decreaseRealResources(CpuUsage* u);
    void increaseRealResources(CpuUsage* u);

    // "Tasks Running = n" when the cluster schedules by ConsumableCpus,
    // else the MCM's CPUs that are in use now.
    explicit operator String() const;

private:
    void trace(const char* signature) const;
    // Adds delta to the change at space k when k is a space of the timeline.
    void change_at(int k, int delta);

    int id_;
    BitArray cpus_;
    std::vector<WqAdapter*> adapters_;
    ResourceAmount<int> tasks_running_;
    cmMcmManager* manager_;
};

class cmMcmManager {
public:
    // How many instances the adapters in `adapters` can serve for `req`
    // (at most `wanted`), with one adapter usage per instance appended to
    // `out` when `when` is 0.
    using AdapterCheck = std::function<int(const AdapterReq* req, int wanted, std::vector<WqAdapterUsage*>& out,
                                           const std::vector<WqAdapter*>& adapters, int when)>;

    cmMcmManager(WqMachine* machine, cmCpuManager* cpus);
    virtual ~cmMcmManager();

    WqMachine* machine() const { return machine_; }
    cmCpuManager* cpuManager() const { return cpus_; }
    // The MCMs in list order; identifiers are their positions.
    std::vector<std::unique_ptr<cmMcm>>& mcms() { return mcms_; }
    // Appends an MCM of the next identifier.
    cmMcm* addMcm(const BitArray& cpus);
    cmMcm* getMCM(const int& id) const;
    void setAdapterCheck(AdapterCheck fn) { adapter_check_ = std::move(fn); }

    // The union of the listed MCMs' CPUs, sized like the machine's
    // available CPUs; identifiers without an MCM add nothing.
    void mcmsCpuArray(const int* first, const int* last, BitArray& out) const;
    void mcmsAdpList(const int* first, const int* last, std::vector<WqAdapter*>& out) const;

    // The instances the MCMs can host for `req`: 0 when fewer than `least`
    // and the request was not met; it may exceed `wanted`. With `when` 0
    // in virtual space 0 each instance handed out is appended to `out`
    // (owned by the caller). `spread` is minus the number of MCMs of the
    // last selection tried. The cmMcm pointer is not used.
    int check_usage(const McmReq& req, const int& least, const int& wanted, std::vector<RSetUsage*>& out,
                    const cmMcm* unused, const int& when, int& spread);

    void initializeVirtualResources(int i);
    void initializeRequirementsOnResources();
    void increaseVirtualResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    // On the MCM of the usage's first MCM identifier (none: nothing).
    void increaseRequirementsOnResources(CpuUsage* u);
    void decreaseRequirementsOnResources(CpuUsage* u);
    void decreaseRealResources(CpuUsage* u);
    void increaseRealResources(CpuUsage* u);

    // The next k-combination of the sorted distinct values in `range` after
    // sel[from..from+k) (sorted), in lexicographic order: 1 when there is
    // one, 0 when sel held the last. Public for the tests.
    static int next_combination(const std::vector<int>& range, size_t range_from, std::vector<int>& sel, size_t from,
                                int k);

private:
    struct Work;
    void createSingleMcmUsages(Work& w, const McmReq& req, int wanted, int when);
    int checkSingleMcmUsages(Work& w, const std::vector<int>& sel, const McmReq& work) const;
    int check_createMultiMcmsUsages(Work& w, const std::vector<int>& sel, const McmReq& req, const McmReq& work,
                                    int wanted, int when);
    void collectMcmUsages(Work& w, std::vector<RSetUsage*>& out, const std::vector<int>& sel, const McmReq& work,
                          int k);
    void deleteSingleMcmUsages(Work& w);
    static int getNextSingleMcmCombination(const std::vector<int>& order, std::vector<int>& sel);
    static int getNextMultiMcmCombination(std::vector<int>& order, std::vector<int>& sel);
    cmMcm* mcm_of(CpuUsage* u) const;

    WqMachine* machine_;
    cmCpuManager* cpus_;
    std::vector<std::unique_ptr<cmMcm>> mcms_;
    AdapterCheck adapter_check_;
};
