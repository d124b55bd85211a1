// CPU accounting (CpuAccounting.h).
#include "state/CpuAccounting.h"

#include <algorithm>

#include "log/Debug.h"
#include "records/Machine.h"
#include "state/ClassRec.h"

cmCpuManager::cmCpuManager(WqMachine* machine) {
    setMachine(machine);
}

cmCpuManager::~cmCpuManager() = default;

String cmCpuManager::machineName() const {
    // A manager can be made without a machine, as allocCpuMgr does; the empty name keeps the trace
    // lines working then.
    return machine() ? machine()->name() : String();
}

BitArray cmCpuManager::usedOverWindow() const {
    const VirtualWindow w = VirtualWindow::current();
    // A window of one space is read directly; a longer one is combined by getVirtual from cur to
    // last.
    return w.cur == w.last ? usedCpusBArray().value(w.cur) : usedCpusBArray().getVirtual(w.cur, w.last);
}

int cmCpuManager::check_usage(const int& cpus, const int& least, const int& wanted, std::vector<CpuUsage*>& out,
                              BitArray* mask, const int& when) const {
    const String name = machineName();
    // A copy, narrowed by the mask and then, for consumable CPUs, by what is in use; the machine's
    // own set is not changed.
    BitArray candidate = availCpusBArray();
    dprintfx(D_NEGOTIATE, "AFNT: #CpuManager# checking cpu resources on %s, available cpus %s mask cpus %s\n",
             name.c_str(), String(availCpusBArray()).c_str(), mask ? String(*mask).c_str() : "");
    if (mask) candidate &= *mask;
    const int space = ResourceAmountTime::currentVirtualSpace;
    int result = 0;
    if (when == 1) {
        // The test for 0 avoids a division by zero. With 8 candidate CPUs, cpus 3 and wanted 4,
        // two tasks fit.
        result = cpus == 0 ? wanted : std::min(wanted, candidate.count() / cpus);
    } else if (when == 0 && isConsumableCpusEnabled() && cpus != 0) {
        const BitArray used = usedOverWindow();
        candidate -= used;
        const int per = candidate.count() / cpus;
        dprintfx(D_FULLDEBUG, "AFNT::#CpuManager# used cpus %s net cpus %s\n", String(used).c_str(),
                 String(candidate).c_str());
        result = std::min(wanted, per);
        // Usages are made only in space 0 and only when enough tasks fit, so a refusal in this
        // branch allocates nothing.
        if (space == 0 && result >= least) {
            // Tasks take the free CPUs in ascending groups of `cpus`; an
            // incomplete last group is not handed out.
            const int end = std::max(availCpusBArray().size(), availCpusBArray().last() + 1);
            BitArray group;
            int in_group = 0, made = 0;
            for (int c = 0; c < end && made < wanted; ++c) {
                // With CPUs 1, 2, 4, 5 and 7 free, cpus 2 and wanted 3, the groups are {1, 2} and
                // {4, 5}. CPU 7 stays in the unfinished group, which agrees with 5 / 2 = 2 in
                // result.
                if (!candidate.test(c)) continue;
                group.set(c);
                if (++in_group < cpus) continue;
                auto* u = new CpuUsage(group);
                out.push_back(u);
                ++made;
                dprintfx(D_FULLDEBUG, "AFNT::#CpuManager# created CPU usage %s\n", String(*u).c_str());
                // The same object gathers the next task's CPUs, so without this the next usage
                // would include these as well.
                group.clear_all();
                in_group = 0;
            }
        }
    } else if (when == 0) {
        // Without consumable CPUs, or with cpus 0, tasks get no CPUs of their own: each usage
        // holds the same whole candidate set, and CPUs in use are not taken out.
        result = wanted;
        if (space == 0)
            for (int i = 0; i < wanted; ++i) out.push_back(new CpuUsage(candidate));
    }
    // Fewer than least counts as nothing: with least 3 and room for 2 the answer is 0.
    if (result < least) result = 0;
    dprintfx(D_NEGOTIATE, "AFNT::#CpuManager# finished checking CPU resources on %s, RC=%d \n", name.c_str(), result);
    return result;
}

bool cmCpuManager::test_schedule_with_requirements(CpuUsage* u) {
    BitArray common = usedOverWindow();
    // With CPUs {1, 2} in use and {0, 1} pending, a usage of {1} leaves {1} and fails, while {2}
    // passes because it is not pending.
    common &= usedCpusBArray().getRequirement();
    common &= u->cpuBArray();
    dprintfx(D_FULLDEBUG, "AFNT #cmCpuManager# %s:  used_common_cpus = %s \n",
             "Boolean cmCpuManager::test_schedule_with_requirements(CpuUsage*)", String(common).c_str());
    return common.empty();
}

void cmCpuManager::trace(const char* signature) const {
    dprintfx(D_FULLDEBUG, "AFNT #cmCpuManager# %s:  _used_cpus_ba( virtual= %s all = %s ) \n", signature,
             String(usedOverWindow()).c_str(), String(usedCpusBArray()).c_str());
}

// Called before the real set changes: a space not recorded yet carries
// the real set's value.
void cmCpuManager::change_spaces(int from, int to, const BitArray& cpus, int sign) {
    // A space after `to` that is not recorded yet would carry the changed
    // value: it keeps the one it has now.
    const int n = ResourceAmountTime::numberVirtualSpaces;
    // With to 2, five spaces and three recorded, space 3 is written with its present value before
    // the loop. When the window reaches the final space there is nothing to preserve.
    if (to + 1 < n && usedCpusBArray().spaces() <= to + 1)
        usedCpusBArray().setSpace(to + 1, usedCpusBArray().value(to + 1));
    for (int k = from; k <= to; ++k) {
        // These are sets, not counts: adding a CPU already present changes nothing, and one
        // removal takes it out.
        BitArray v = usedCpusBArray().value(k);
        if (sign > 0)
            v |= cpus;
        else
            v -= cpus;
        usedCpusBArray().setSpace(k, v);
    }
}

void cmCpuManager::initializeVirtualResources(int i) {
    usedCpusBArray().resetVirtual(i);
    trace("virtual void cmCpuManager::initializeVirtualResources(int)");
}

void cmCpuManager::initializeRequirementsOnResources() {
    usedCpusBArray().setRequirement(BitArray());
    trace("virtual void cmCpuManager::initializeRequirementsOnResources()");
}

void cmCpuManager::increaseRequirementsOnResources(CpuUsage* u) {
    BitArray r = usedCpusBArray().getRequirement();
    r |= u->cpuBArray();
    usedCpusBArray().setRequirement(r);
    trace("virtual void cmCpuManager::increaseRequirementsOnResources(CpuUsage*)");
}

void cmCpuManager::decreaseRequirementsOnResources(CpuUsage* u) {
    BitArray r = usedCpusBArray().getRequirement();
    // Removes the CPUs even if another gathered usage named them too.
    r -= u->cpuBArray();
    usedCpusBArray().setRequirement(r);
    trace("virtual void cmCpuManager::decreaseRequirementsOnResources(CpuUsage*)");
}

namespace {
// The requirement when it orders at or above an empty set, else nothing.
BitArray requirement_of(const ResourceAmountEnh<BitArray>& used) {
    return used.getRequirement() >= BitArray() ? used.getRequirement() : BitArray();
}
}  // namespace

void cmCpuManager::increaseVirtualResourcesByRequirements() {
    const VirtualWindow w = VirtualWindow::current();
    // With a nonzero selector the set holds CPUs in use, so giving resources back removes the
    // requirement from it. The requirement itself stays pending.
    change_spaces(w.cur, w.last, requirement_of(usedCpusBArray()), usedCpusBArray().extreme() ? -1 : +1);
    trace("virtual void cmCpuManager::increaseVirtualResourcesByRequirements()");
}

void cmCpuManager::decreaseVirtualResourcesByRequirements() {
    // The window is read afresh, so this reaches the same spaces as an earlier increase only if
    // the current and last interfering spaces have not moved.
    const VirtualWindow w = VirtualWindow::current();
    change_spaces(w.cur, w.last, requirement_of(usedCpusBArray()), usedCpusBArray().extreme() ? +1 : -1);
    trace("virtual void cmCpuManager::decreaseVirtualResourcesByRequirements()");
}

void cmCpuManager::decreaseRealResources(CpuUsage* u) {
    // Must come before setReal: change_spaces records the space after the window with its present
    // value, which would otherwise already contain the new CPUs.
    change_spaces(0, VirtualWindow::current().last, u->cpuBArray(), +1);
    BitArray real = usedCpusBArray().getReal();
    real |= u->cpuBArray();
    usedCpusBArray().setReal(real);
    trace("virtual void cmCpuManager::decreaseRealResources(CpuUsage*)");
}

void cmCpuManager::increaseRealResources(CpuUsage* u) {
    // The same order holds when a task ends. With real {0, 1}, a usage of {1}, last 0 and space 1
    // not recorded, space 1 is first fixed at {0, 1}; then space 0 and the real set lose CPU 1.
    change_spaces(0, VirtualWindow::current().last, u->cpuBArray(), -1);
    BitArray real = usedCpusBArray().getReal();
    real -= u->cpuBArray();
    usedCpusBArray().setReal(real);
    trace("virtual void cmCpuManager::increaseRealResources(CpuUsage*)");
}
