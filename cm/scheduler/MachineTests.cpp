// The placement core's machine, resource and policy tests: whether a
// machine may take a step at all, whether it has room now for one instance
// of a node, and whether the step's user, group, class and schedule daemon
// still have room beside the higher steps whose machines are held. Each
// answers 0 or -1 and logs why; a refusal may also add a reason to the
// step's not-run text. Nothing else changes.
#include <climits>
#include <cstdarg>

#include "ClassRec.h"
#include "UserRec.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "config/WqConfigRecords.h"
#include "scheduler/FitTests.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "util/Adapter.h"
#include "util/CpuManager.h"
#include "util/Debug.h"
#include "util/ExprContexts.h"
#include "util/Node.h"
#include "util/Step.h"
#include "util/StepVars.h"

namespace {

int virt(const ResourceAmount<int>& a) {
    const VirtualWindow w = VirtualWindow::current();
    return a.getVirtual(w.cur, w.last);
}

// The counter at the last interfering space, when the current one is now
// and a later one interferes (the top step's space); else no second test.
bool at_top_space(const ResourceAmount<int>& a, int* value) {
    const VirtualWindow w = VirtualWindow::current();
    if (w.cur != 0 || w.last <= 0) return false;
    *value = a.getVirtual(w.last, w.last);
    return true;
}

bool serves(const WqAdapter* a, const AdapterReq* r) {
    return r->name() == a->adapterName() || r->name() == a->networkType();
}

bool not_shared(cmStep* s) {
    const int usage = s->stepVars().nodeUsage;
    return usage == Step::NOT_SHARED ||
           (usage == Step::SLICE_NOT_SHARED && cm::thecm && cm::thecm->scheduler_kind() != Scheduler::GANG);
}

// Affinity asked only as a preference: a preferring memory or adapter
// option and no requiring one.
bool affinity_preferred(cmStep* s) {
    if (s->mcm_memory == McmReq::MEM_REQ || s->mcm_adapter == McmReq::FLP_REQ) return false;
    return s->mcm_memory == McmReq::MEM_PREF || s->mcm_adapter == McmReq::FLP_PREF;
}

}  // namespace

void Scheduler::add_reason(cmStep* step, bool host_list_only, const char* fmt, ...) {
    if (!step || !step->hasFlag(IMMEDIATE)) return;
    // The model keeps no host list of a step yet: a reason that needs one
    // has nothing to say.
    if (host_list_only) return;
    va_list ap;
    va_start(ap, fmt);
    step->not_run_text += String::vformat(fmt, ap);
    va_end(ap);
}

int Scheduler::check_machine(cmStep* step, cmMachine* machine) {
    const char* id = step->id().c_str();
    const char* name = machine->name().c_str();
    // 1., 2. Gone from the server path; held by an unpreemptable step.
    if (machine->has(MACH_SERVERPATH_CHANGE)) {
        dprintfx(D_NEGOTIATE, "Machine %s is no longer available.\n", name);
        return -1;
    }
    if (machine->unpreemptable_step > 0) {
        dprintfx(D_NEGOTIATE, "Machine %s is running an unpreemptable step, so is not available.\n", name);
        return -1;
    }
    // 3. An adapter for every adapter requirement.
    ContextVector<AdapterReq>& reqs = step->adapterReqs();
    ContextVector<WqAdapter>& adapters = machine->adapters();
    for (int k = 0; k < reqs.size(); ++k) {
        bool found = false;
        for (int i = 0; i < adapters.size() && !found; ++i) found = serves(adapters[i], reqs[k]);
        if (!found) {
            dprintfx(
                D_ALWAYS,
                "%s: Internal Error -- machine %s does not satisfy adapter requirement for %s, machine will not be "
                "used\n",
                "int Scheduler::check_machine(cmStep*, cmMachine*)", name, reqs[k]->name().c_str());
            return -1;
        }
    }
    // 4. Virtual memory; 5. disk.
    const ScanContext sc(machine);
    if (!memory_fits(step, machine, sc.free_paging)) return -1;
    if (machine->disk() < step->disk_needed) {
        dprintfx(D_NEGOTIATE, "\tdisk space %lld does not meet required value %lld\n", machine->disk(),
                 step->disk_needed);
        return -1;
    }
    // 6. START, with the step first.
    {
        const StepExprContext sctx(step, cmModel::current().start_time());
        const MachineExprContext mctx(machine);
        int value = 0;
        if (!sc.start->expr || evaluate_bool(sc.start->expr, &value, &sctx, &mctx) < 0 || !value) {
            dprintfx(D_NEGOTIATE, "\tStart expression could not be evaluated or evaluated to FALSE\n");
            return -1;
        }
    }
    // 7. The start-class rules.
    if (checkStartClass(step, machine, false) != 0) return -1;
    // 8. A recent rejection.
    if (rejected_by(step, machine)) {
        dprintfx(D_NEGOTIATE, "\tStep %s was recently rejected by machine %s\n", id, name);
        dprintfx(D_NEGOTIATE, "Machine %s has been rejected before and will not be used.\n", name);
        return -1;
    }
    return 0;
}

int Scheduler::check_resources(cmStep* step, Node* node, Machine_Allocation* alloc) {
    cmMachine* machine = alloc->machine;
    const char* id = step->id().c_str();
    const char* name = machine->name().c_str();
    const char* program = dprintf_command();
    dprintfx(D_NEGOTIATE, "Checking resources on machine %s for step %s\n", name, id);
    // 1. Not shared; 2. exclusive use.
    if (not_shared(step) && virt(machine->steps_running) > 0) {
        dprintfx(D_NEGOTIATE, "Machine %s is running steps, job %s asks for not shared nodes\n", name, id);
        add_reason(step, true, "%s: 7858-862 Machine %s is running steps, Step %s asks for not shared nodes.\n",
                   program, name, id);
        return -1;
    }
    if (virt(machine->exclusive_use) != 0) {
        dprintfx(D_NEGOTIATE, "Machine %s is busy; it is being used exclusively\n", name);
        add_reason(step, true,
                   "%s: 7858-863 Machine %s is busy running steps and is being used exclusively when Step %s is being "
                   "considered.\n",
                   program, name, id);
        return -1;
    }
    // 3. Starters, now and at the top step's start.
    const int n = node->initiatorCount(0);
    const int tasks = virt(machine->tasks_running);
    int at_top = 0;
    const int starters = machine->max_starters() >= 0 ? machine->max_starters() : INT_MAX;
    if (starters - n < tasks ||
        (at_top_space(machine->tasks_running, &at_top) && machine->top_dog_start_class_limit - n < at_top)) {
        dprintfx(D_NEGOTIATE,
                 "Machine %s is busy: steps_running(r, v)=(%d, %d) tasks_running(r, v)=(%d, %d) max_starters=%d\n",
                 name, machine->steps_running.getReal(), virt(machine->steps_running), machine->tasks_running.getReal(),
                 tasks, machine->max_starters());
        add_reason(step, true,
                   "%s: 7858-864 Machine %s is running %d tasks with max_starters of %d when Step %s is being "
                   "considered.\n",
                   program, name, tasks, machine->max_starters(), id);
        return -1;
    }
    // 4. The run class of the step's class.
    ClassRec* cls = step->class_rec;
    RunClassRec* run = cls ? machine->find_runclass(cls->name()) : nullptr;
    if (!run) {
        dprintfx(D_NEGOTIATE, "Machine %s no longer has the runclass to run the job step %s\n", name, id);
        add_reason(step, true,
                   "%s: 7858-865 Machine %s in hostlist no longer supports the class required to run step %s.\n",
                   program, name, id);
        return -1;
    }
    const int count = virt(run->count);
    dprintfx(D_NEGOTIATE, "Checking class %s max=%d count(r, v)=(%d, %d) steps waiting=%d\n", cls->name(), run->max,
             run->count.getReal(), count, cls->class_queue.count());
    if (run->max - n < count || (at_top_space(run->count, &at_top) && run->top_dog_start_limit - n < at_top)) {
        dprintfx(D_NEGOTIATE, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n", cls->name(),
                 run->count.getReal(), count, run->max);
        add_reason(step, true,
                   "%s: 7858-855 Class %s with %d initiators defined and %d currently in use is too busy to run Step "
                   "%s requiring %d initiators.\n",
                   program, cls->name(), run->max, count, id, n);
        return -1;
    }
    // 5. CPU sets, unless neither the machine nor the step has any; a step
    // that only prefers affinity goes on without them.
    if ((machine->rsetSupport() != RSetReq::NONE || step->rset_request(*node).type != RSetReq::NONE) &&
        check_rset_usage(step, node, alloc, 0) == 0) {
        if (!affinity_preferred(step)) {
            dprintfx(D_NEGOTIATE, "AFNT : RSET check fails on machine %s for step %s\n", name, id);
            return -1;
        }
        dprintfx(D_NEGOTIATE,
                 "AFNT : RSET check fails on %s for %s, still returining success since affinity is requested as "
                 "preference\n",
                 name, id);
    }
    // 6. Adapters.
    if (step->adapterReqs().size() > 0 && alloc->adapter_usages.empty() &&
        check_adapter_usage(step, machine, node, 0, 2) == 0) {
        dprintfx(D_NEGOTIATE, "Machine %s does not have free adapter to run the job step %s\n", name, id);
        add_reason(step, true, "%s: 7858-867 Machine %s does not have free adapter to run the Step %s.\n", program,
                   name, id);
        return -1;
    }
    // 8. Consumable resources.
    if (!resources_resolve(step, machine, node)) return -1;
    return 0;
}

int Scheduler::check_rset_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when) {
    cmMachine* machine = alloc->machine;
    // A blocked or packed step may take as few as one task here; any other
    // node needs all of its instances on the machine.
    const bool blocked = step->stepVars().blocking != 0;
    const int least = blocked ? 1 : node->initiatorCount(0);
    const int wanted = blocked ? node->maxInstances() : node->initiatorCount(0);
    const RSetReq req = step->rset_request(*node);
    std::vector<RSetUsage*> sets;
    int pref = 0;
    const int rc = machine->checkRSetUsage(req, least, wanted, sets, when, pref);
    if (when == 0 && !sets.empty()) {
        const bool with_adapters =
            req.mcm.adapter_affinity != McmReq::FLP_NONE && req.mcm.adapter_affinity != McmReq::UNSET;
        std::vector<CpuUsage*> cpus;
        std::vector<WqAdapterUsage*> adapters;
        for (RSetUsage* u : sets) {
            if (u->cpu) cpus.push_back(u->cpu);
            if (u->adapter && with_adapters)
                adapters.push_back(u->adapter);
            else
                delete u->adapter;
            // The holder goes; what it held is the allocation's now.
            u->cpu = nullptr;
            u->adapter = nullptr;
            delete u;
        }
        if (static_cast<int>(adapters.size()) <= least) {
            for (WqAdapterUsage* a : adapters) delete a;
            adapters.clear();
        }
        alloc->addUsages(cpus, adapters, rc, pref);
        if (affinity_preferred(step) && pref < -1)
            dprintfx(D_NEGOTIATE, "AFNT:#Scheduler# check_rset_usages pref_level %d \n", pref);
    } else {
        for (RSetUsage* u : sets) delete u;
    }
    dprintfx(D_NEGOTIATE, "AFNT:#Scheduler# check_rset_usages %s rc_rset_ins %d \n", rc < least ? "FAILS" : "PASSES",
             rc);
    return rc;
}

int Scheduler::check_policy(cmStep* step, const std::vector<Backfill*>& held) {
    if (held.empty()) return 0;
    int sd = 0, g = 0, u = 0, c = 0;
    for (const Backfill* b : held) {
        if (b->schedd == step->schedd_machine) ++sd;
        if (b->group == step->group_rec) ++g;
        if (b->user == step->user_rec) ++u;
        if (b->class_rec == step->class_rec) ++c;
    }
    const char* id = step->id().c_str();
    const char* program = dprintf_command();
    if (UserRec* r = step->user_rec;
        r && u > 0 && r->max_running >= 0 && virt(r->steps_running) + u >= r->max_running) {
        dprintfx(D_NEGOTIATE,
                 "\tUser %s running %d real steps, %d virtual steps with maximum of %d when top job is being "
                 "considered\n",
                 r->name(), r->steps_running.getReal(), virt(r->steps_running), r->max_running);
        add_reason(step, false,
                   "%s: 7858-856 User %s running %d steps with maximum of %d when Step %s is being considered.\n",
                   program, r->name(), r->steps_running.getReal(), r->max_running, id);
        return -1;
    }
    if (GroupRec* r = step->group_rec;
        r && g > 0 && r->max_running >= 0 && virt(r->steps_running) + g >= r->max_running) {
        dprintfx(D_NEGOTIATE,
                 "\tGroup %s running %d real steps, %d virtual steps with maximum of %d when top job is being "
                 "considered\n",
                 r->name(), r->steps_running.getReal(), virt(r->steps_running), r->max_running);
        add_reason(step, false,
                   "%s: 7858-857 Group %s running %d steps with maximum of %d when Step %s is being considered.\n",
                   program, r->name(), r->steps_running.getReal(), r->max_running, id);
        return -1;
    }
    if (ClassRec* r = step->class_rec; r && c > 0 && r->maxjobs >= 0 && virt(r->steps_running) + c >= r->maxjobs) {
        dprintfx(D_NEGOTIATE,
                 "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d) max=%d when top job is being considered\n",
                 r->name(), r->steps_running.getReal(), virt(r->steps_running), r->maxjobs);
        add_reason(step, false,
                   "%s: 7858-858 Class %s is busy: steps_running=%d,  max=%d when Step %s is being considered.\n",
                   program, r->name(), r->steps_running.getReal(), r->maxjobs, id);
        return -1;
    }
    if (cmMachine* m = step->schedd_machine;
        m && sd > 0 && m->max_jobs_scheduled >= 0 && virt(m->steps_scheduled) + sd >= m->max_jobs_scheduled) {
        dprintfx(D_NEGOTIATE,
                 "\tSchedd on machine %s running %d real steps, %d virtual steps with maximum when top job is being "
                 "considered\n",
                 m->name().c_str(), m->steps_scheduled.getReal(), virt(m->steps_scheduled));
        add_reason(step, false,
                   "%s: 7858-859 Schedd machine %s is running %d steps with maximum of %d when Step %s is being "
                   "considered.\n",
                   program, m->name().c_str(), m->steps_scheduled.getReal(), m->max_jobs_scheduled, id);
        add_reason(step, false,
                   "%s: 7858-868 Step %s cannot be scheduled at this time because it requires resources already "
                   "reserved for a higher priority step.\n",
                   program, id);
        return -1;
    }
    return 0;
}
