// Whole processors for steps that ask for them: on a machine whose
// configuration has the consumable resource "ConsumableCpus", each task of
// such a step gets a set of CPU numbers no other running task uses.
//
// cmCpuManager is the per-machine manager: the CPUs the machine offers,
// the CPUs in use now (real) and in each virtual space of the backfill
// timeline, and the CPUs of the requirement being gathered for a step. It
// answers how many tasks of a given CPU count fit (within a mask such as
// one MCM's CPUs, when one is given) and hands out one CpuUsage per task.
// The virtual-space window is the scheduler's (VirtualWindow, ClassRec.h),
// read here and never written. No operation takes a lock: the callers
// serialise access to the machine.
#pragma once

#include <vector>

#include "base/BitArray.h"
#include "base/ResourceAmount.h"
#include "base/String.h"
#include "records/CpuManager.h"

class WqMachine;

class cmCpuManager : public CpuManager {
public:
    // The machine's CPUs 0 .. cpus() - 1 are available; none when there is
    // no machine.
    explicit cmCpuManager(WqMachine* machine = nullptr);
    ~cmCpuManager() override;
    // The factory the central manager registers (CpuManager::registerAlloc).
    static CpuManager* allocCpuMgr() { return new cmCpuManager; }

    // How many tasks of `cpus` CPUs each fit (at most `wanted`; 0 when fewer
    // than `least`), within `mask` when given. `when` 0 counts the CPUs free
    // over the interfering spaces and, in space 0, appends one usage per
    // task to `out` (owned by the caller); `when` 1 is the ideal check,
    // which ignores what is in use and creates nothing.
    int check_usage(const int& cpus, const int& least, const int& wanted, std::vector<CpuUsage*>& out, BitArray* mask,
                    const int& when) const;
    // True when none of the usage's CPUs is both in the pending requirement
    // and in use over the interfering spaces.
    bool test_schedule_with_requirements(CpuUsage* u);

    void initializeVirtualResources(int i);
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* u);
    void decreaseRequirementsOnResources(CpuUsage* u);
    // Apply, withdraw the pending requirement over the interfering spaces.
    void increaseVirtualResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    // A task starts (decrease: its CPUs are in use) or ends (increase) now:
    // the real set and spaces 0 .. last interfering change.
    void decreaseRealResources(CpuUsage* u);
    void increaseRealResources(CpuUsage* u);

    // The used CPUs over the interfering spaces.
    BitArray usedOverWindow() const;

private:
    String machineName() const;
    // The trace line every counting operation ends with.
    void trace(const char* signature) const;
    // Adds (sign > 0) or removes the CPUs in spaces from..to.
    void change_spaces(int from, int to, const BitArray& cpus, int sign);
};
