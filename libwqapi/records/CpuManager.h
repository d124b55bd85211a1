// Whole processors and multi-chip modules (MCMs) of a machine, as every
// program sees them: the CPUs a machine offers and those in use (now and
// per virtual space of the backfill timeline), one task's CPU usage, the
// machine's MCMs with their CPUs and adapters, and the MCM part of a step's
// resource-set request. A daemon installs its own subclasses of the two
// managers and of the MCM with registerAlloc; every machine record then
// gets the daemon's kind (WqMachine::cpuManager, WqMachine::mcmManager).
// None of these takes a lock: the owner of the machine record guards them.
#pragma once

#include <vector>

#include "base/BitArray.h"
#include "base/ResourceAmount.h"
#include "base/String.h"
#include "model/Context.h"
#include "model/WqRecordNumbers.h"

class AdapterReq;
class WqAdapter;
class WqAdapterUsage;
class WqMachine;
class McmManager;

// One task's CPUs, and the MCMs they lie on.
class CpuUsage {
public:
    explicit CpuUsage(const BitArray& cpus) : cpus_(cpus) {}
    const BitArray& cpuBArray() const { return cpus_; }
    const std::vector<int>& mcmIds() const { return mcm_ids_; }
    template <class It>
    void addMcmIds(It first, It last) {
        mcm_ids_.insert(mcm_ids_.end(), first, last);
    }
    // The CPU set's text ("<0-1>").
    explicit operator String() const { return String(cpus_); }

private:
    BitArray cpus_;
    std::vector<int> mcm_ids_;
};

// A machine's CPUs: those it offers and those in use.
class CpuManager : public Context {
public:
    using Fcn = CpuManager* (*)();

    CpuManager();
    ~CpuManager() override;
    int sub_type() const override { return WQ_TYPE_CPU_MANAGER; }
    const char* type_name() const override { return "CpuManager"; }

    // The factory every later allocate uses (null: the plain manager).
    static void registerAlloc(Fcn f);
    static CpuManager* allocate();

    WqMachine* machine() const { return machine_; }
    // Attaches the manager to its machine: the machine's CPUs 0 .. cpus()-1
    // are available.
    void setMachine(WqMachine* m);
    // The available set again when the machine's CPU count changed since
    // it was taken (a start daemon reports its CPUs after the record is
    // made); the CPUs in use stay as they are.
    void refreshAvailable();

    BitArray& availCpusBArray() { return avail_; }
    const BitArray& availCpusBArray() const { return avail_; }
    ResourceAmountEnh<BitArray>& usedCpusBArray() { return used_; }
    const ResourceAmountEnh<BitArray>& usedCpusBArray() const { return used_; }
    // Whether the machine's configuration has the "ConsumableCpus" resource.
    bool isConsumableCpusEnabled() const;
    // The manager's text in the status listings: "(free,total)", where the
    // total is the CPUs the machine offers, no more than its ConsumableCpus,
    // and the free ones are those of them no running task holds.
    explicit operator String() const;

private:
    WqMachine* machine_ = nullptr;
    int avail_from_ = -1;  // the machine's CPU count the available set was taken from
    BitArray avail_;
    ResourceAmountEnh<BitArray> used_;
};

// One MCM: its identifier, CPUs and switch adapters.
class WqMcm : public Context {
public:
    using Fcn = WqMcm* (*)();

    WqMcm();
    ~WqMcm() override;
    int sub_type() const override { return WQ_TYPE_MCM; }
    const char* type_name() const override { return "WqMcm"; }

    static void registerAlloc(Fcn f);
    static WqMcm* allocate();

    int mcmId() const { return mcm_id_; }
    void setMcmId(int id) { mcm_id_ = id; }
    const BitArray& cpus() const { return cpus_; }
    void setCpus(const BitArray& c) { cpus_ = c; }
    // The MCM's switch adapters (the machine's records; not owned).
    std::vector<WqAdapter*>& adapters() { return adapters_; }
    const std::vector<WqAdapter*>& adapters() const { return adapters_; }
    McmManager* manager() const { return manager_; }
    void setManager(McmManager* m) { manager_ = m; }
    WqMachine* machine() const;
    // Appends the MCM's description to `text`: "MCM<id>:", then lines of
    // its CPUs and of its adapters' names, each after a tab.
    void appendDescription(String& text) const;

    // The library's MCM order: by identifier.
    bool operator<(const WqMcm& o) const { return mcm_id_ < o.mcm_id_; }

protected:
    int mcm_id_ = 0;

private:
    BitArray cpus_;
    std::vector<WqAdapter*> adapters_;
    McmManager* manager_ = nullptr;
};

// A machine's MCMs, identifiers 0 .. n-1 in list order. Owns them.
class McmManager : public Context {
public:
    using Fcn = McmManager* (*)();

    McmManager();
    ~McmManager() override;
    McmManager(const McmManager&) = delete;
    McmManager& operator=(const McmManager&) = delete;
    int sub_type() const override { return WQ_TYPE_MCM_MANAGER; }
    const char* type_name() const override { return "McmManager"; }

    static void registerAlloc(Fcn f);
    static McmManager* allocate();

    WqMachine* machine() const { return machine_; }
    void setMachine(WqMachine* m) { machine_ = m; }
    const std::vector<WqMcm*>& mcmList() const { return mcms_; }
    int mcmCount() const { return static_cast<int>(mcms_.size()); }
    // Appends an MCM (made by the registered factory) of the next
    // identifier with these CPUs.
    WqMcm* addMcm(const BitArray& cpus);
    // Takes `m` as the MCM of the next identifier.
    WqMcm* addMcm(WqMcm* m);
    // The MCM of that identifier; null when there is none.
    WqMcm* getMCM(const int& id) const;
    // The MCM a device (an adapter) sits on; -1: none is known.
    virtual int getDeviceMcmId(const char* device);

private:
    WqMachine* machine_ = nullptr;
    std::vector<WqMcm*> mcms_;
};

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

// A step's resource-set request: the kind of CPU set its tasks need and,
// for MCM affinity, the MCM part. A machine's resource-set support code
// uses the same numbering.
struct RSetReq {
    enum { MCM_AFFINITY = 0, CONSUMABLE_CPUS = 1, USER_DEFINED = 2, NONE = 3 };

    int type = NONE;
    McmReq mcm;

    int cpuReq() const { return mcm.cpus; }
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
