// A machine's CPUs and MCMs (CpuManager.h): the factories a daemon
// registers, and the plain managers' bookkeeping.
#include "util/CpuManager.h"

#include <atomic>

#include "util/Adapter.h"
#include "util/Machine.h"

namespace {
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
    CpuManager* m = f ? f() : nullptr;
    return m ? m : new CpuManager;
}

void CpuManager::setMachine(WqMachine* m) {
    machine_ = m;
    avail_from_ = -1;
    avail_.resize(0);
    refreshAvailable();
}

void CpuManager::refreshAvailable() {
    const int n = machine_ ? machine_->cpus() : 0;
    if (n == avail_from_) return;
    avail_from_ = n;
    avail_.resize(n > 0 ? n : 0);
    avail_.clear_all();
    if (n > 0) avail_.set_range(0, n - 1);
}

bool CpuManager::isConsumableCpusEnabled() const {
    return machine_ && machine_->isConsumableCpusEnabled();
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
    m->setMcmId(static_cast<int>(mcms_.size()));
    m->setManager(this);
    mcms_.push_back(m);
    return m;
}

WqMcm* McmManager::getMCM(const int& id) const {
    for (WqMcm* m : mcms_)
        if (m->mcmId() == id) return m;
    return nullptr;
}

int McmManager::getDeviceMcmId(const char*) {
    return -1;
}
