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

#include "base/BitArray.h"
#include "base/ResourceAmount.h"
#include "base/String.h"
#include "records/CpuManager.h"
#include "state/CpuAccounting.h"

class AdapterReq;
class WqAdapter;
class WqAdapterUsage;
class WqMachine;

class cmMcmManager;

class cmMcm : public WqMcm {
public:
    cmMcm();
    cmMcm(int id, const BitArray& cpus, cmMcmManager* manager = nullptr);
    ~cmMcm() override;
    // The factory the central manager registers (WqMcm::registerAlloc).
    static WqMcm* allocMcm() { return new cmMcm; }

    ResourceAmount<int>& tasksRunning() { return tasks_running_; }
    const ResourceAmount<int>& tasksRunning() const { return tasks_running_; }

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

    ResourceAmount<int> tasks_running_;
};

class cmMcmManager : public McmManager {
public:
    // How many instances the adapters in `adapters` can serve for `req`
    // (at most `wanted`), with one adapter usage per instance appended to
    // `out` when `when` is 0.
    using AdapterCheck = std::function<int(const AdapterReq* req, int wanted, std::vector<WqAdapterUsage*>& out,
                                           const std::vector<WqAdapter*>& adapters, int when)>;

    // A manager of the machine whose CPUs `cpus` manages (none: the
    // machine's own CPU manager).
    cmMcmManager(WqMachine* machine = nullptr, cmCpuManager* cpus = nullptr);
    ~cmMcmManager() override;
    // The factory the central manager registers (McmManager::registerAlloc).
    static McmManager* allocMcmMgr() { return new cmMcmManager; }

    cmCpuManager* cpuManager() const;
    // The MCMs in list order; identifiers are their positions.
    std::vector<cmMcm*> mcms() const;
    // Appends an MCM of the next identifier.
    cmMcm* addMcm(const BitArray& cpus);
    cmMcm* getMCM(const int& id) const;
    // The MCMs' adapters are asked through the machine's affinity-adapter
    // check unless a test sets its own.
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
    int adapters_serve(const AdapterReq* req, int wanted, std::vector<WqAdapterUsage*>& out,
                       const std::vector<WqAdapter*>& adapters, int when) const;

    cmCpuManager* cpus_;
    AdapterCheck adapter_check_;
};
