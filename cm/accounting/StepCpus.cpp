// CPUs of their own for the tasks of steps that ask for ConsumableCpus on
// machines whose configuration has that resource, and the tasks counted on
// the MCMs those CPUs lie on for steps that ask for MCM affinity. A step
// takes them when it is placed on a machine or counted in after a restart
// of this daemon, and gives them back once when it leaves the machine (its
// end, cancellation, vacate or preemption). Each task's CPU set is kept
// with the step's charges, so what comes back is exactly what was taken.
#include <strings.h>

#include <climits>
#include <memory>
#include <vector>

#include "base/SimpleVector.h"
#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "state/CpuAccounting.h"
#include "state/McmAccounting.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

namespace {

// The CPUs one task of the record asks for; 0 when it asks for none.
int cpus_asked(Task& t) {
    for (int k = 0; k < t.resourceReqs().size(); ++k) {
        WqResourceReq* r = t.resourceReqs()[k];
        if (!r || strcasecmp(r->name().c_str(), "ConsumableCpus") != 0) continue;
        return r->amount() > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(r->amount());
    }
    return 0;
}

bool wants_affinity(cmStep& s) {
    return strcasecmp(s.stepVars().rset.c_str(), "rset_mcm_affinity") == 0;
}

// Tags the usage with the first MCM that holds one of its CPUs.
void tag_mcm(const cmMcmManager& mcms, CpuUsage& u) {
    for (cmMcm* m : mcms.mcms()) {
        BitArray common = m->cpus();
        common &= u.cpuBArray();
        if (common.empty()) continue;
        const int id = m->mcmId();
        u.addMcmIds(&id, &id + 1);
        return;
    }
}

}  // namespace

void cmStep::charge_cpus(Node& node, cmMachine& m, int instances) {
    const char* fn = "void cmStep::charge_cpus(Node&, cmMachine&, int)";
    if (instances <= 0 || !m.isConsumableCpusEnabled()) return;
    auto* cpu = dynamic_cast<cmCpuManager*>(m.cpuManager());
    auto* mcm = dynamic_cast<cmMcmManager*>(m.mcmManager());
    if (!cpu) return;
    const bool affinity = wants_affinity(*this) && mcm && mcm->mcmCount() > 0;
    for (int i = 0; i < node.tasks().size(); ++i) {
        Task* t = node.tasks()[i];
        const int per = t ? cpus_asked(*t) : 0;
        if (per <= 0) continue;
        const long long want = static_cast<long long>(t->numTasks() > 0 ? t->numTasks() : 1) * instances;
        const int tasks = want > INT_MAX ? INT_MAX : static_cast<int>(want);
        std::vector<CpuUsage*> got;
        cpu->check_usage(per, 1, tasks, got, nullptr, 0);
        if (static_cast<int>(got.size()) < tasks)
            dprintfx(D_ALWAYS,
                     "%s: step %s gets CPUs of their own for %d of its %d tasks of %d CPUs on machine %s; CPUs %s "
                     "are in use\n",
                     fn, id().c_str(), static_cast<int>(got.size()), tasks, per, m.name().c_str(),
                     String(cpu->usedCpusBArray().getReal()).c_str());
        for (CpuUsage* u : got) {
            if (affinity) tag_mcm(*mcm, *u);
            const bool on_mcm = affinity && !u->mcmIds().empty();
            cpu->decreaseRealResources(u);
            if (on_mcm) mcm->decreaseRealResources(u);
            extra().cpu_charges.push_back({&m, std::shared_ptr<CpuUsage>(u), true, on_mcm});
        }
        if (!got.empty())
            dprintfx(D_NEGOTIATE | D_RESOURCE, "CONS %s: step %s holds CPUs %son %s; CPUs %s in use\n", fn,
                     id().c_str(), cntr_ptr_string(got).c_str(), m.name().c_str(),
                     String(cpu->usedCpusBArray().getReal()).c_str());
    }
}

const std::vector<cmStep::CpuCharge>& cmStep::cpu_charges() const {
    static const std::vector<CpuCharge> none;
    const Extra* x = extra_if_any();
    return x ? x->cpu_charges : none;
}

void cmStep::give_back_cpus(cmMachine& m) {
    const char* fn = "void cmStep::give_back_cpus(cmMachine&)";
    auto* cpu = dynamic_cast<cmCpuManager*>(m.cpuManager());
    auto* mcm = dynamic_cast<cmMcmManager*>(m.mcmManager());
    Extra* x = extra_if_any();
    if (!x) return;
    std::vector<CpuUsage*> back;
    std::vector<CpuCharge> kept;
    for (CpuCharge& c : x->cpu_charges) {
        if (c.machine != &m) {
            kept.push_back(std::move(c));
            continue;
        }
        if (c.cpus && cpu) cpu->increaseRealResources(c.usage.get());
        if (c.mcm && mcm) mcm->increaseRealResources(c.usage.get());
        back.push_back(c.usage.get());
    }
    if (back.empty()) return;
    dprintfx(D_NEGOTIATE | D_RESOURCE, "CONS %s: step %s gave back CPUs %son %s; CPUs %s in use\n", fn, id().c_str(),
             cntr_ptr_string(back).c_str(), m.name().c_str(),
             cpu ? String(cpu->usedCpusBArray().getReal()).c_str() : "");
    // The usages go with the charges that held them.
    x->cpu_charges = std::move(kept);
}

RSetReq cmStep::rset_request(Node& node) {
    RSetReq r;
    const char* rset = stepVars().rset.c_str();
    if (wants_affinity(*this))
        r.type = RSetReq::MCM_AFFINITY;
    else if (strcasecmp(rset, "rset_consumable_cpus") == 0)
        r.type = RSetReq::CONSUMABLE_CPUS;
    else if (rset[0] != '\0')
        r.type = RSetReq::USER_DEFINED;
    for (int i = 0; i < node.tasks().size() && r.mcm.cpus == 0; ++i)
        if (Task* t = node.tasks()[i]) r.mcm.cpus = cpus_asked(*t);
    if (r.type == RSetReq::MCM_AFFINITY) {
        r.mcm.memory = mcm_memory;
        r.mcm.adapter_affinity = mcm_adapter;
        r.mcm.allocation = mcm_allocation;
        if (adapterReqs().size() > 0) r.mcm.adapter = adapterReqs()[0];
    }
    return r;
}

int cmMachine::rsetSupport() {
    if (rset_support >= 0) return rset_support;
    if (mcmManager() && mcmManager()->mcmCount() > 0) return RSetReq::MCM_AFFINITY;
    if (isConsumableCpusEnabled()) return RSetReq::CONSUMABLE_CPUS;
    return RSetReq::NONE;
}

int cmMachine::checkRSetUsage(const RSetReq& req, int least, int wanted, std::vector<RSetUsage*>& out, int when,
                              int& spread) {
    const char* machine = name().c_str();
    dprintfx(D_NEGOTIATE, "AFNT:#Machine# checking RSET resources on %s\n", machine);
    const int support = rsetSupport();
    if (req.type != support && req.type != RSetReq::NONE) {
        dprintfx(D_NEGOTIATE,
                 "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type does not match with "
                 "this machine's rset support type\n");
        return 0;
    }
    auto* cpu = dynamic_cast<cmCpuManager*>(cpuManager());
    auto* mcm = dynamic_cast<cmMcmManager*>(mcmManager());
    // The CPU sets of the request's CPUs, one record per instance.
    auto cpu_sets = [&]() {
        if (!cpu) return wanted;
        std::vector<CpuUsage*> got;
        const int n = cpu->check_usage(req.cpuReq(), least, wanted, got, nullptr, when);
        for (CpuUsage* u : got) {
            auto* r = new RSetUsage;
            r->cpu = u;
            out.push_back(r);
        }
        return n;
    };
    int rc = 0;
    spread = 0;
    switch (req.type) {
        case RSetReq::MCM_AFFINITY:
            rc = mcm ? mcm->check_usage(req.mcm, least, wanted, out, nullptr, when, spread) : 0;
            break;
        case RSetReq::CONSUMABLE_CPUS:
            rc = cpu_sets();
            break;
        case RSetReq::USER_DEFINED:
            rc = INT_MAX;
            break;
        case RSetReq::NONE:
            rc = support == RSetReq::USER_DEFINED || support == RSetReq::NONE ? INT_MAX : cpu_sets();
            break;
        default:
            rc = 0;
            break;
    }
    dprintfx(D_NEGOTIATE, "AFNT:#Machine# finished checking RSET resources on %s, rc_usage=%d \n", machine, rc);
    return rc;
}
