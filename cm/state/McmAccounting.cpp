// MCM accounting (McmAccounting.h).
#include "state/McmAccounting.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/Machine.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"

namespace {

// Each identifier followed by one blank.
String ids_text(const std::vector<int>& ids) {
    String s;
    for (int id : ids) {
        s += id;
        s += ' ';
    }
    return s;
}

template <class T>
String usages_text(const std::vector<T*>& v) {
    String s;
    for (T* u : v) {
        s += String(*u);
        s += ' ';
    }
    return s;
}

String adapter_text(const WqAdapterUsage* a) {
    return String::format("%s:%d", a->adapter_name.c_str(), a->window);
}

// Tells whether adapters limit the result at all; where this is false the adapter counts are
// neither collected nor compared.
bool counts_adapters(const McmReq& r) {
    return r.adapter_affinity != McmReq::FLP_NONE && r.adapter_affinity != McmReq::UNSET;
}

// One preference is enough here, but check_createMultiMcmsUsages() still refuses as long as the
// other part of the request is strict.
bool spans_allowed(const McmReq& r) {
    return r.memory == McmReq::MEM_PREF || r.adapter_affinity == McmReq::FLP_PREF;
}

// The affinity adapters of one MCM asked in list order, each for every
// instance wanted, until they serve that many together (the first one is
// always asked): the instances they serve, with their usages in `out`.
int affinity_adapters_serve(const AdapterReq* req, int wanted, std::vector<WqAdapterUsage*>& out,
                            const std::vector<WqAdapter*>& adapters, int when) {
    const int last = VirtualWindow::current().last;
    // Summed in a wider type and capped on return, so large answers cannot overflow. The result
    // may exceed wanted: if 4 are wanted and two adapters answer 3 and 4, it is 7.
    long long sum = 0;
    for (WqAdapter* a : adapters) {
        if (!a) continue;
        sum += a->check_affinity_usage(req, wanted, out, when, WqAdapter::VIRTUAL_SPACE, last);
        if (sum >= wanted) break;
    }
    return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

}  // namespace

// ---- cmMcm ---------------------------------------------------------------------------

cmMcm::cmMcm() = default;

cmMcm::cmMcm(int id, const BitArray& cpus, cmMcmManager* manager) {
    mcm_id_ = id;
    setCpus(cpus);
    setManager(manager);
}

cmMcm::~cmMcm() = default;

// Less loaded MCMs sort first, and equal loads are ordered by identifier, which makes the order of
// choice repeatable.
bool cmMcm::operator<(const cmMcm& o) const {
    if (tasks_running_.getReal() != o.tasks_running_.getReal())
        return tasks_running_.getReal() < o.tasks_running_.getReal();
    return mcm_id_ < o.mcm_id_;
}

void cmMcm::trace(const char* signature) const {
    const VirtualWindow w = VirtualWindow::current();
    dprintfx(D_FULLDEBUG, "AFNT #cmMcm# %s: ptr %d _mcm_id %d _tasks_running( virtual= %s all = %s ) \n", signature,
             static_cast<int>(reinterpret_cast<intptr_t>(this)), mcm_id_,
             String(tasks_running_.getVirtual(w.cur, w.last)).c_str(), String(tasks_running_).c_str());
}

void cmMcm::change_at(int k, int delta) {
    // Callers pass last + 1 to end a change after the window. When the window reaches the final
    // virtual space there is no such entry, and the change is dropped.
    if (k < ResourceAmountTime::numberVirtualSpaces) tasks_running_.addChange(k, delta);
}

void cmMcm::initializeVirtualResources(int i) {
    // A negative index starts at 0. The real count and the requirement are left alone; only the
    // changes from i onward are reset.
    for (int k = std::max(i, 0); k < ResourceAmountTime::numberVirtualSpaces; ++k) tasks_running_.setChange(k, 0);
    trace("virtual void cmMcm::initializeVirtualResources(int)");
}

void cmMcm::initializeRequirementsOnResources() {
    tasks_running_.setRequirement(0);
    trace("virtual void cmMcm::initializeRequirementsOnResources()");
}

void cmMcm::increaseRequirementsOnResources(CpuUsage*) {
    tasks_running_.setRequirement(tasks_running_.getRequirement() + 1);
    trace("virtual void cmMcm::increaseRequirementsOnResources(CpuUsage*)");
}

void cmMcm::decreaseRequirementsOnResources(CpuUsage*) {
    tasks_running_.setRequirement(tasks_running_.getRequirement() - 1);
    trace("virtual void cmMcm::decreaseRequirementsOnResources(CpuUsage*)");
}

// Books the collected requirement for the current window: a change at its first space and the
// opposite one just after its last. With a requirement of 2, a window from 1 to 3 and extreme()
// true, that is +2 at 1 and -2 at 4. A negative requirement counts as 0.
void cmMcm::increaseVirtualResourcesByRequirements() {
    const VirtualWindow w = VirtualWindow::current();
    const int b = std::max(tasks_running_.getRequirement(), 0);
    const int sign = tasks_running_.extreme() ? 1 : -1;
    change_at(w.cur, sign * b);
    change_at(w.last + 1, -sign * b);
    trace("virtual void cmMcm::increaseVirtualResourcesByRequirements()");
}

void cmMcm::decreaseVirtualResourcesByRequirements() {
    const VirtualWindow w = VirtualWindow::current();
    const int b = std::max(tasks_running_.getRequirement(), 0);
    // The sign is the reverse of that in increaseVirtualResourcesByRequirements(), so with the
    // same requirement and window the two calls cancel out.
    const int sign = tasks_running_.extreme() ? -1 : 1;
    change_at(w.cur, sign * b);
    change_at(w.last + 1, -sign * b);
    trace("virtual void cmMcm::decreaseVirtualResourcesByRequirements()");
}

// The amount counts running tasks, not free room, so taking resources raises it by one. The change
// after the window takes the task out again for later virtual spaces. increaseRealResources()
// undoes both steps.
void cmMcm::decreaseRealResources(CpuUsage*) {
    tasks_running_.setReal(tasks_running_.getReal() + 1);
    change_at(VirtualWindow::current().last + 1, -1);
    trace("virtual void cmMcm::decreaseRealResources(CpuUsage*)");
}

void cmMcm::increaseRealResources(CpuUsage*) {
    tasks_running_.setReal(tasks_running_.getReal() - 1);
    change_at(VirtualWindow::current().last + 1, 1);
    trace("virtual void cmMcm::increaseRealResources(CpuUsage*)");
}

// The text depends on the cluster's scheduling: the number of running tasks if CPUs are scheduled
// as a consumable resource, otherwise the CPUs of this MCM that are in use.
cmMcm::operator String() const {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    bool by_cpus = false;
    if (c) {
        const String list = c->getString(wq::setting::SCHEDULE_BY_RESOURCES);
        for (const char* p = list.c_str(); *p;) {
            while (*p == ' ' || *p == '\t' || *p == ',') ++p;
            const char* e = p;
            while (*e && *e != ' ' && *e != '\t' && *e != ',') ++e;
            // The length is compared too, so that a longer word that merely begins with
            // ConsumableCpus does not match.
            if (e - p == 14 && strncasecmp(p, "ConsumableCpus", 14) == 0) by_cpus = true;
            p = e;
        }
    }
    if (by_cpus) return String("Tasks Running = ") + String(tasks_running_.getReal());
    const auto* mgr = dynamic_cast<const cmMcmManager*>(manager());
    BitArray used = mgr && mgr->cpuManager() ? mgr->cpuManager()->usedCpusBArray().getReal() : BitArray();
    // The manager's array covers the whole machine; the mask leaves this MCM's CPUs. Without a CPU
    // manager the array starts out empty.
    used &= cpus();
    return String(used);
}

// ---- cmMcmManager ------------------------------------------------------------------

// The working state of one placement check; nothing survives the call.
struct cmMcmManager::Work {
    // The four vectors of single and adapter results are filled by position in mcms() but read by
    // MCM identifier, so the two must agree. Each count goes down as its usages are handed out.
    // The usages belong to this object until collectMcmUsages() moves them into the result;
    // deleteSingleMcmUsages() frees the rest.
    std::vector<int> single_count;
    std::vector<std::vector<CpuUsage*>> single_cpu;
    std::vector<int> adapter_count;
    std::vector<std::vector<WqAdapterUsage*>> adapter_usages;
    std::vector<CpuUsage*> multi;
    BitArray handed;
    bool consumable = false;
};

cmMcmManager::cmMcmManager(WqMachine* machine, cmCpuManager* cpus) : cpus_(cpus) {
    setMachine(machine);
}

// ---- the machine's affinity adapters --------------------------------------------------

int cmMachine::checkAffinityAdapterUsage(const AdapterReq* req, int wanted, std::vector<WqAdapterUsage*>& out,
                                         const std::vector<WqAdapter*>& adapters, int when) const {
    return affinity_adapters_serve(req, wanted, out, adapters, when);
}

int cmMcmManager::adapters_serve(const AdapterReq* req, int wanted, std::vector<WqAdapterUsage*>& out,
                                 const std::vector<WqAdapter*>& adapters, int when) const {
    // An installed check takes precedence over the machine's own, and the plain function serves
    // when the machine is not a cmMachine.
    if (adapter_check_) return adapter_check_(req, wanted, out, adapters, when);
    if (const auto* m = dynamic_cast<const cmMachine*>(machine()))
        return m->checkAffinityAdapterUsage(req, wanted, out, adapters, when);
    return affinity_adapters_serve(req, wanted, out, adapters, when);
}

cmMcmManager::~cmMcmManager() = default;

cmCpuManager* cmMcmManager::cpuManager() const {
    // The manager given to the constructor wins over the machine's. The result is null without a
    // machine or when its manager is of another type, and check_usage() then hosts nothing.
    if (cpus_) return cpus_;
    return machine() ? dynamic_cast<cmCpuManager*>(machine()->cpuManager()) : nullptr;
}

std::vector<cmMcm*> cmMcmManager::mcms() const {
    std::vector<cmMcm*> v;
    for (WqMcm* m : mcmList())
        if (auto* c = dynamic_cast<cmMcm*>(m)) v.push_back(c);
    return v;
}

cmMcm* cmMcmManager::addMcm(const BitArray& cpus) {
    auto* m = new cmMcm;
    m->setCpus(cpus);
    McmManager::addMcm(m);
    return m;
}

cmMcm* cmMcmManager::getMCM(const int& id) const {
    return dynamic_cast<cmMcm*>(McmManager::getMCM(id));
}

void cmMcmManager::mcmsCpuArray(const int* first, const int* last, BitArray& out) const {
    cmCpuManager* cpus = cpuManager();
    // The result is as wide as the machine's CPU array, so it can be combined with other masks of
    // that array. Identifiers that name no MCM add nothing.
    out.resize(cpus ? cpus->availCpusBArray().size() : 0);
    out.clear_all();
    for (const int* p = first; p != last; ++p)
        if (cmMcm* m = getMCM(*p)) out |= m->cpus();
}

void cmMcmManager::mcmsAdpList(const int* first, const int* last, std::vector<WqAdapter*>& out) const {
    out.clear();
    for (const int* p = first; p != last; ++p)
        if (cmMcm* m = getMCM(*p)) out.insert(out.end(), m->adapters().begin(), m->adapters().end());
}

// Asks each MCM alone for up to the wanted number of instances, once per check. The rounds of
// check_usage() draw on these results instead of asking again, which is why collected usages have
// to leave the lists.
void cmMcmManager::createSingleMcmUsages(Work& w, const McmReq& req, int wanted, int when) {
    const std::vector<cmMcm*> list = mcms();
    cmCpuManager* cpus = cpuManager();
    const size_t n = list.size();
    w.single_count.assign(n, 0);
    w.single_cpu.assign(n, {});
    w.adapter_count.assign(n, 0);
    w.adapter_usages.assign(n, {});
    for (size_t i = 0; i < n; ++i) {
        const int id = list[i]->mcmId();
        BitArray set;
        mcmsCpuArray(&id, &id + 1, set);
        w.single_count[i] = cpus->check_usage(req.cpuReq(), 1, wanted, w.single_cpu[i], &set, when);
        // The identifier stored in the usage is what later leads the counting methods to this MCM,
        // through mcm_of().
        for (CpuUsage* u : w.single_cpu[i]) u->addMcmIds(&id, &id + 1);
        dprintfx(D_FULLDEBUG, "AFNT :#McmManager# created single MCM CU %s \n", usages_text(w.single_cpu[i]).c_str());
        if (!counts_adapters(req)) continue;
        std::vector<WqAdapter*> adapters = list[i]->adapters();
        w.adapter_count[i] = adapters_serve(req.adpReq(), wanted, w.adapter_usages[i], adapters, when);
    }
}

int cmMcmManager::checkSingleMcmUsages(Work& w, const std::vector<int>& sel, const McmReq& work) const {
    int cpu = 0, adp = 0;
    for (int id : sel) {
        if (id < 0 || id >= static_cast<int>(w.single_count.size())) continue;
        cpu += w.single_count[id];
        adp += w.adapter_count[id];
    }
    if (!counts_adapters(work)) return cpu;
    // An instance needs both a CPU usage and an adapter usage, so the scarcer one decides: 5 and 3
    // give 3.
    return adp <= cpu ? adp : cpu;
}

int cmMcmManager::check_createMultiMcmsUsages(Work& w, const std::vector<int>& sel, const McmReq& req,
                                              const McmReq& work, int wanted, int when) {
    // Both parts of the working request must have been relaxed before CPUs may be put together
    // from several MCMs. A strict part gives 0 even if the other is only a preference.
    if (work.memory == McmReq::MEM_REQ || work.adapter_affinity == McmReq::FLP_REQ || !spans_allowed(work)) return 0;
    BitArray mask;
    mcmsCpuArray(sel.data(), sel.data() + sel.size(), mask);
    // CPUs already given to earlier instances are taken out, or a later round could hand out the
    // same ones again. The set stays empty unless CPUs are consumable.
    mask -= w.handed;
    for (CpuUsage* u : w.multi) delete u;
    w.multi.clear();
    const int r = cpuManager()->check_usage(req.cpuReq(), 1, wanted, w.multi, &mask, when);
    // The usage names each MCM of the selection, though mcm_of() counts it against the first one
    // only.
    for (CpuUsage* u : w.multi) u->addMcmIds(sel.begin(), sel.end());
    return r;
}

// Turns up to k instances of the selection into result records, in two passes: first usages from
// single MCMs, then those spanning MCMs to fill what is missing. CPU and adapter usages are
// gathered in separate lists and paired by position.
void cmMcmManager::collectMcmUsages(Work& w, std::vector<RSetUsage*>& out, const std::vector<int>& sel,
                                    const McmReq& work, int k) {
    const bool adapters = counts_adapters(work);
    int cpu = 0, adp = 0;
    for (int id : sel) {
        if (id < 0 || id >= static_cast<int>(w.single_count.size())) continue;
        cpu += w.single_count[id];
        adp += w.adapter_count[id];
    }
    // The first pass stops at the number that has both parts. With k 4, 3 CPU usages and 2 adapter
    // usages it takes 2 of each, and the second pass tries to fill the remaining 2.
    const int m = std::min({k, cpu, adapters ? adp : k});
    dprintfx(D_FULLDEBUG, "AFNT :#McmManager# net_mcm_ins %d \n", m);
    std::vector<CpuUsage*> cus;
    std::vector<WqAdapterUsage*> aus;
    auto take_adapters = [&](int id, int limit, const char* line) {
        auto& v = w.adapter_usages[id];
        while (static_cast<int>(aus.size()) < limit && !v.empty()) {
            aus.push_back(v.front());
            v.erase(v.begin());
            --w.adapter_count[id];
            dprintfx(D_FULLDEBUG, line, adapter_text(aus.back()).c_str());
        }
    };
    for (int id : sel) {
        if (id < 0 || id >= static_cast<int>(w.single_cpu.size())) continue;
        auto& v = w.single_cpu[id];
        while (static_cast<int>(cus.size()) < m && !v.empty()) {
            cus.push_back(v.front());
            v.erase(v.begin());
            --w.single_count[id];
            dprintfx(D_FULLDEBUG, "AFNT :#McmManager# collected single MCM CU %s \n", String(*cus.back()).c_str());
        }
        if (adapters) take_adapters(id, m, "AFNT :#McmManager# collected single MCM AU %s \n");
    }
    for (CpuUsage* u : w.multi) {
        // Each spanning usage is either moved to the result or deleted here, so clearing the
        // vector afterwards loses nothing.
        if (static_cast<int>(cus.size()) < k) {
            cus.push_back(u);
            dprintfx(D_FULLDEBUG, "AFNT :#McmManager# collected multi MCM CU %s \n", String(*u).c_str());
        } else {
            delete u;
        }
    }
    w.multi.clear();
    if (adapters)
        for (int id : sel)
            if (id >= 0 && id < static_cast<int>(w.adapter_usages.size()))
                take_adapters(id, k, "AFNT :#McmManager# collected multi MCM AU %s \n");
    // Exactly k records are added even if a list is shorter; a record past the end of a list is
    // left without that part.
    for (int i = 0; i < k; ++i) {
        auto* r = new RSetUsage;
        if (i < static_cast<int>(cus.size())) {
            r->cpu = cus[i];
            if (w.consumable) w.handed |= r->cpu->cpuBArray();
            dprintfx(D_FULLDEBUG, "AFNT :#McmManager# CU %s \n", String(*r->cpu).c_str());
        }
        if (adapters && i < static_cast<int>(aus.size())) {
            r->adapter = aus[i];
            dprintfx(D_FULLDEBUG, "AFNT :#McmManager# AU %s \n", adapter_text(r->adapter).c_str());
        }
        out.push_back(r);
    }
}

void cmMcmManager::deleteSingleMcmUsages(Work& w) {
    for (auto& v : w.single_cpu)
        for (CpuUsage* u : v) delete u;
    for (auto& v : w.adapter_usages)
        for (WqAdapterUsage* u : v) delete u;
    for (CpuUsage* u : w.multi) delete u;
    w.single_cpu.clear();
    w.adapter_usages.clear();
    w.multi.clear();
}

// Steps through the MCMs in the given order, least loaded first on the first pass. It returns 0
// for a selection of several MCMs and after the last one.
int cmMcmManager::getNextSingleMcmCombination(const std::vector<int>& order, std::vector<int>& sel) {
    if (sel.size() != 1) return 0;
    auto it = std::find(order.begin(), order.end(), sel[0]);
    if (it == order.end() || it + 1 == order.end()) return 0;
    sel[0] = *(it + 1);
    return 1;
}

// Moves the last k members of the selection to the next combination in ascending order. The range
// must be sorted, because the current member is found by binary search.
int cmMcmManager::next_combination(const std::vector<int>& range, size_t range_from, std::vector<int>& sel, size_t from,
                                   int k) {
    if (k <= 0 || from >= sel.size()) return 0;
    const size_t p = static_cast<size_t>(
        std::lower_bound(range.begin() + static_cast<std::ptrdiff_t>(range_from), range.end(), sel[from]) -
        range.begin());
    // Fewer than k elements follow position p, so this member cannot move up: in a range of 4 with
    // k 2, position 2 is the end.
    if (p + static_cast<size_t>(k) >= range.size()) return 0;
    if (k == 1) {
        sel[from] = range[p + 1];
        return 1;
    }
    if (next_combination(range, p + 1, sel, from + 1, k - 1)) return 1;
    // The members to the right are exhausted, so this one moves up and they follow directly behind
    // it. In the range 0 1 2 3 the selection 0 3 becomes 1 2.
    for (int i = 0; i < k; ++i) sel[from + static_cast<size_t>(i)] = range[p + 1 + static_cast<size_t>(i)];
    return 1;
}

int cmMcmManager::getNextMultiMcmCombination(std::vector<int>& order, std::vector<int>& sel) {
    // The caller's order is sorted by identifier from here on, so the order by load is gone for
    // later rounds of the same check.
    std::sort(order.begin(), order.end());
    std::sort(sel.begin(), sel.end());
    const int k = static_cast<int>(sel.size());
    if (next_combination(order, 0, sel, 0, k)) return 1;
    // When all selections of one size are used up, the next size starts with the lowest
    // identifiers: of 0 1 2, the selection 1 2 is followed by 0 1 2. After the full set the method
    // returns 0.
    if (k < static_cast<int>(order.size())) {
        sel.assign(order.begin(), order.begin() + k + 1);
        return 1;
    }
    return 0;
}

// Tries selections of MCMs until the wanted instances are met, starting with the least loaded
// single MCM and the strictest form of the request. When the selections run out the request is
// relaxed by one step and the search starts over, keeping what was already found. The result may
// exceed wanted, and it is 0 if fewer than least were found.
int cmMcmManager::check_usage(const McmReq& req, const int& least, const int& wanted, std::vector<RSetUsage*>& out,
                              const cmMcm*, const int& when, int& spread) {
    const std::vector<cmMcm*> list = mcms();
    cmCpuManager* cpus = cpuManager();
    const int n = static_cast<int>(list.size());
    const String name = machine() ? machine()->name() : String();
    // A machine without MCMs hosts nothing by affinity.
    if (n == 0 || !cpus) {
        dprintfx(D_NEGOTIATE, "AFNT:#McmManager# finished checking mcm resources on %s, total_resq_met %d \n",
                 name.c_str(), 0);
        return 0;
    }
    // The most one MCM gives per turn under DISTRIBUTE. With 10 wanted on 4 MCMs it is 2, so one
    // pass gives 8 and the second adds the last 2; the minimum of 1 lets small requests proceed.
    const int share = std::max(wanted / n, 1);
    Work w;
    w.consumable = req.cpuReq() != 0 && cpus->isConsumableCpusEnabled();
    // With when at 1, only a strict memory or adapter requirement on consumable CPUs is really
    // checked. Any other request is answered as fully met, with nothing added to the result list.
    if (when == 1 && ((req.memory != McmReq::MEM_REQ && req.adapter_affinity != McmReq::FLP_REQ) || !w.consumable))
        return wanted;
    // Result records are made only in this case; otherwise the method just counts, and the usages
    // it built are freed at the end.
    const bool collect = when == 0 && ResourceAmountTime::currentVirtualSpace == 0;
    w.handed.resize(cpus->availCpusBArray().size());
    w.handed.clear_all();
    createSingleMcmUsages(w, req, wanted, when);

    std::vector<cmMcm*> sorted = list;
    // Sorted by load through cmMcm::operator<: with 3, 1 and 1 tasks on MCMs 0, 1 and 2, the order
    // is 1 2 0.
    std::stable_sort(sorted.begin(), sorted.end(), [](const cmMcm* a, const cmMcm* b) { return *a < *b; });
    std::vector<int> order;
    for (cmMcm* m : sorted) order.push_back(m->mcmId());
    std::vector<int> sel{order[0]};

    // The working request starts at the strictest form the request allows.
    McmReq work = req;
    // Preferences are first tried as requirements. What the caller really asked for stays in req,
    // which decides below how far the working copy may be relaxed.
    if (req.adapter_affinity != McmReq::FLP_NONE && req.adapter_affinity != McmReq::UNSET)
        work.adapter_affinity = McmReq::FLP_REQ;
    if (!((req.memory == McmReq::MEM_NONE && req.adapter_affinity == McmReq::FLP_NONE) ||
          (req.memory == McmReq::UNSET && req.adapter_affinity == McmReq::UNSET)))
        work.memory = McmReq::MEM_REQ;

    const size_t first_out = out.size();
    bool more = true, met = false;
    int total = 0, failures = 0;
    while (more && !met) {
        dprintfx(D_FULLDEBUG, "AFNT:#cmMcmManager#  selected mcms %s in this round\n", ids_text(sel).c_str());
        int g = checkSingleMcmUsages(w, sel, work);
        dprintfx(D_FULLDEBUG, "checkSingleMcmUsages net_ins=%d \n", g);
        if (spans_allowed(work) && total + g < wanted && sel.size() > 1) {
            g += check_createMultiMcmsUsages(w, sel, req, work, wanted, when);
            dprintfx(D_FULLDEBUG, "checkMultiMcmUsages net_ins=%d \n", g);
        }
        if (g <= 0) {
            ++failures;
        } else {
            if (collect) {
                if (req.allocation == McmReq::DISTRIBUTE && sel.size() == 1) {
                    g = std::min(g, share);
                    dprintfx(D_FULLDEBUG, "AFNT:#cmMcmManager# net_ins %d due to DISTRIBUTE \n", g);
                }
                // The selection may offer more than is still missing, so the number of records is
                // limited to the remainder.
                collectMcmUsages(w, out, sel, work, std::min(wanted - total, g));
            }
            total += g;
            --failures;
        }
        if (total >= wanted) {
            met = true;
        } else {
            more = false;
            if (sel.size() == 1 && getNextSingleMcmCombination(order, sel)) {
                // A further pass over the single MCMs is worthwhile only if one of them gave
                // something in the last. If all n failed, failures equals n and the passes end; a
                // single success brings it to n - 2 or less.
                more = true;
            } else if (req.allocation == McmReq::DISTRIBUTE && failures < n && sel.size() == 1) {
                sel[0] = order[0];
                failures = 0;
                more = true;
            } else if (spans_allowed(work) && order.size() > 1 && getNextMultiMcmCombination(order, sel)) {
                more = true;
            }
        }
        if (!more && !met) {
            bool relaxed = true;
            // Relaxes one part at a time: adapters to preferred, then memory to preferred, then
            // adapters to none. A request that prefers both is thus tried in four forms. No step
            // tightens anything, so the loop comes to an end.
            if (req.adapter_affinity == McmReq::FLP_PREF && work.adapter_affinity == McmReq::FLP_REQ)
                work.adapter_affinity = McmReq::FLP_PREF;
            else if (req.memory == McmReq::MEM_PREF && work.memory == McmReq::MEM_REQ)
                work.memory = McmReq::MEM_PREF;
            else if (req.adapter_affinity == McmReq::FLP_PREF && work.adapter_affinity == McmReq::FLP_PREF)
                work.adapter_affinity = McmReq::FLP_NONE;
            else
                relaxed = false;
            if (relaxed) {
                more = true;
                sel[0] = order[0];
                failures = 0;
            }
        }
        dprintfx(D_FULLDEBUG, "AFNT:#cmMcmManager# mcms_reqs_met %d more_mcms %d total_reqs_met %d \n", met ? 1 : 0,
                 more ? 1 : 0, total);
    }
    deleteSingleMcmUsages(w);
    if (!met && total < least) {
        // Only the records added by this call are removed; those the caller already had in the
        // list stay.
        for (size_t i = first_out; i < out.size(); ++i) delete out[i];
        out.resize(first_out);
        total = 0;
    }
    // One MCM gives -1 and three give -3, so a larger value means a tighter placement.
    spread = -static_cast<int>(sel.size());
    dprintfx(D_NEGOTIATE, "AFNT:#McmManager# finished checking mcm resources on %s, total_resq_met %d \n", name.c_str(),
             total);
    return total;
}

// ---- counting over every MCM, or the usage's first MCM ------------------------------

void cmMcmManager::initializeVirtualResources(int i) {
    for (cmMcm* m : mcms()) m->initializeVirtualResources(i);
}

void cmMcmManager::initializeRequirementsOnResources() {
    for (cmMcm* m : mcms()) m->initializeRequirementsOnResources();
}

void cmMcmManager::increaseVirtualResourcesByRequirements() {
    for (cmMcm* m : mcms()) m->increaseVirtualResourcesByRequirements();
}

void cmMcmManager::decreaseVirtualResourcesByRequirements() {
    for (cmMcm* m : mcms()) m->decreaseVirtualResourcesByRequirements();
}

// Requirements and real counts go to the first MCM a usage names. Taking and giving back therefore
// meet at the same MCM as long as the usage keeps its identifiers. A null usage, or one without
// identifiers, is not counted.
cmMcm* cmMcmManager::mcm_of(CpuUsage* u) const {
    return u && !u->mcmIds().empty() ? getMCM(u->mcmIds().front()) : nullptr;
}

void cmMcmManager::increaseRequirementsOnResources(CpuUsage* u) {
    if (cmMcm* m = mcm_of(u)) m->increaseRequirementsOnResources(u);
}

void cmMcmManager::decreaseRequirementsOnResources(CpuUsage* u) {
    if (cmMcm* m = mcm_of(u)) m->decreaseRequirementsOnResources(u);
}

void cmMcmManager::decreaseRealResources(CpuUsage* u) {
    if (cmMcm* m = mcm_of(u)) m->decreaseRealResources(u);
}

void cmMcmManager::increaseRealResources(CpuUsage* u) {
    if (cmMcm* m = mcm_of(u)) m->increaseRealResources(u);
}
