// A machine's CPUs and MCMs (CpuManager.h): the factories a daemon
// registers, and the plain managers' bookkeeping.
#include "records/CpuManager.h"

#include <atomic>
#include <string>

#include "records/Adapter.h"
#include "records/Machine.h"

namespace {
// Atomic, so registering a factory and allocating from another thread do not race; null selects
// the plain class.
std::atomic<CpuManager::Fcn> cpu_manager_fcn{nullptr};
std::atomic<McmManager::Fcn> mcm_manager_fcn{nullptr};
std::atomic<WqMcm::Fcn> mcm_fcn{nullptr};
}  // namespace

RSetUsage::~RSetUsage() {
    delete cpu;
    delete adapter;
}

// ---- CpuManager --------------------------------------------------------------------

CpuManager::CpuManager() = default;
CpuManager::~CpuManager() = default;

void CpuManager::registerAlloc(Fcn f) {
    cpu_manager_fcn.store(f);
}

CpuManager* CpuManager::allocate() {
    Fcn f = cpu_manager_fcn.load();
    // A registered factory may itself answer null; the plain manager then stands in, so the result
    // is never null.
    CpuManager* m = f ? f() : nullptr;
    return m ? m : new CpuManager;
}

void CpuManager::setMachine(WqMachine* m) {
    machine_ = m;
    // No real CPU count is -1, so the refresh below rebuilds the set even when the new machine has
    // as many CPUs as the old one.
    avail_from_ = -1;
    avail_.resize(0);
    refreshAvailable();
}

void CpuManager::refreshAvailable() {
    const int n = machine_ ? machine_->cpus() : 0;
    // Same count, nothing to do: callers may repeat this cheaply. Going from 4 CPUs to 2 leaves
    // just bits 0 and 1 set; no machine or a count of 0 leaves the set empty.
    if (n == avail_from_) return;
    avail_from_ = n;
    avail_.resize(n > 0 ? n : 0);
    avail_.clear_all();
    if (n > 0) avail_.set_range(0, n - 1);
}

bool CpuManager::isConsumableCpusEnabled() const {
    return machine_ && machine_->isConsumableCpusEnabled();
}

CpuManager::operator String() const {
    // The CPUs steps may hold: those offered, no more than the machine's
    // ConsumableCpus; the free ones are those no running task holds.
    int total = avail_.count();
    // The resource can only lower the total, and a negative amount counts as 0. With 8 CPUs
    // offered, ConsumableCpus 6 and 3 held, the text is "(3,6)".
    if (const WqResource* r = machine_ ? machine_->get_resource("ConsumableCpus") : nullptr)
        if (r->total() < total) total = static_cast<int>(r->total() < 0 ? 0 : r->total());
    BitArray held = used_.getReal();
    // Drops held CPUs that are no longer offered, since a refresh leaves used_ alone.
    held &= avail_;
    // Held CPUs can outnumber the capped total: 7 held against a total of 6 gives 0 free, not -1.
    const int free = total > held.count() ? total - held.count() : 0;
    return String::format("(%d,%d)", free, total);
}

// ---- WqMcm -------------------------------------------------------------------------

WqMcm::WqMcm() = default;
WqMcm::~WqMcm() = default;

void WqMcm::registerAlloc(Fcn f) {
    mcm_fcn.store(f);
}

WqMcm* WqMcm::allocate() {
    Fcn f = mcm_fcn.load();
    WqMcm* m = f ? f() : nullptr;
    return m ? m : new WqMcm;
}

WqMachine* WqMcm::machine() const {
    return manager_ ? manager_->machine() : nullptr;
}

void WqMcm::appendDescription(String& text) const {
    std::string names;
    for (const WqAdapter* a : adapters_)
        if (a) names += (names.empty() ? "" : " ") + std::string(a->adapterName().c_str());
    text += String::format("MCM%d:\n\tCPUs: %s\n\tAdapters: %s\n", mcm_id_, String(cpus_).c_str(), names.c_str());
}

// ---- McmManager --------------------------------------------------------------------

McmManager::McmManager() = default;

McmManager::~McmManager() {
    for (WqMcm* m : mcms_) delete m;
}

void McmManager::registerAlloc(Fcn f) {
    mcm_manager_fcn.store(f);
}

McmManager* McmManager::allocate() {
    Fcn f = mcm_manager_fcn.load();
    McmManager* m = f ? f() : nullptr;
    return m ? m : new McmManager;
}

WqMcm* McmManager::addMcm(const BitArray& cpus) {
    WqMcm* m = WqMcm::allocate();
    m->setCpus(cpus);
    return addMcm(m);
}

WqMcm* McmManager::addMcm(WqMcm* m) {
    // The size before the push is the next identifier, so the third MCM gets 2; any identifier `m`
    // had is overwritten.
    m->setMcmId(static_cast<int>(mcms_.size()));
    m->setManager(this);
    mcms_.push_back(m);
    return m;
}

WqMcm* McmManager::getMCM(const int& id) const {
    // Compares stored identifiers rather than indexing, so an out-of-range `id` simply finds
    // nothing.
    for (WqMcm* m : mcms_)
        if (m->mcmId() == id) return m;
    return nullptr;
}

int McmManager::getDeviceMcmId(const char*) {
    return -1;
}
