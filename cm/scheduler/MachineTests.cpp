// The placement core's machine, resource and policy tests: whether a
// machine may take a step at all, whether it has room now for one instance
// of a node, and whether the step's user, group, class and schedule daemon
// still have room beside the higher steps whose machines are held. Each
// answers 0 or -1 and logs why; a refusal may also add a reason to the
// step's not-run text. Nothing else changes.
#include <strings.h>
#include <climits>
#include <cstdarg>

#include "config/ExprContexts.h"
#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/CpuManager.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/FitTests.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

namespace {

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
    // Most reasons speak of a machine the step named: a step that names
    // none is not told about each machine that was looked at.
    if (host_list_only && step->host_list_count() < 1) return;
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
    if (const long long need = step->disk_needed(); machine->disk() < need) {
        dprintfx(D_NEGOTIATE, "\tdisk space %lld does not meet required value %lld\n", machine->disk(), need);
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
    // 9. Reservations: another's that holds the machine, or the step's own
    // that has started and does not.
    if (machine->reservationBlocks(step)) return -1;
    return 0;
}

int Scheduler::check_resources(cmStep* step, Node* node, Machine_Allocation* alloc) {
    cmMachine* machine = alloc->machine;
    const char* id = step->id().c_str();
    const char* name = machine->name().c_str();
    const char* program = dprintf_command();
    dprintfx(D_NEGOTIATE, "Checking resources on machine %s for step %s\n", name, id);
    // 1. Not shared; 2. exclusive use.
    if (not_shared(step) && VirtualWindow::value(machine->steps_running) > 0) {
        dprintfx(D_NEGOTIATE, "Machine %s is running steps, job %s asks for not shared nodes\n", name, id);
        add_reason(step, true, "%s: 7858-862 Machine %s is running steps, Step %s asks for not shared nodes.\n",
                   program, name, id);
        return -1;
    }
    if (VirtualWindow::value(machine->exclusive_use) != 0) {
        dprintfx(D_NEGOTIATE, "Machine %s is busy; it is being used exclusively\n", name);
        add_reason(step, true,
                   "%s: 7858-863 Machine %s is busy running steps and is being used exclusively when Step %s is being "
                   "considered.\n",
                   program, name, id);
        return -1;
    }
    // 3. Starters, now and at the top step's start.
    const int n = node->initiatorCount(0);
    const int tasks = VirtualWindow::value(machine->tasks_running);
    int at_top = 0;
    const int starters = machine->max_starters() >= 0 ? machine->max_starters() : INT_MAX;
    if (starters - n < tasks ||
        (at_top_space(machine->tasks_running, &at_top) && machine->top_dog_start_class_limit - n < at_top)) {
        dprintfx(D_NEGOTIATE,
                 "Machine %s is busy: steps_running(r, v)=(%d, %d) tasks_running(r, v)=(%d, %d) max_starters=%d\n",
                 name, machine->steps_running.getReal(), VirtualWindow::value(machine->steps_running),
                 machine->tasks_running.getReal(), tasks, machine->max_starters());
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
    const int count = VirtualWindow::value(run->count);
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
    // 7. The cap on steps per machine (set under a workload manager; the
    // gang scheduler time-slices instead). The reason needs no host list.
    const int allowed = cm::thecm ? cm::thecm->settings().max_steps_running_per_machine : INT_MAX;
    if (type_ != GANG && allowed != INT_MAX && VirtualWindow::value(machine->steps_running) >= allowed) {
        dprintfx(D_NEGOTIATE,
                 "RXG(check_resources): Machine %s has %d real steps running. Scheduling a new step %s would exceed "
                 "the number of allowed steps %d.\n",
                 name, machine->steps_running.getReal(), id, allowed);
        add_reason(step, false,
                   "%s: 7858-877 Machine %s has %d steps running. Scheduling a new step %s would exceed the number of "
                   "allowed steps %d.\n",
                   program, name, machine->steps_running.getReal(), id, allowed);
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
        r && u > 0 && r->max_running >= 0 && VirtualWindow::value(r->steps_running) + u >= r->max_running) {
        dprintfx(D_NEGOTIATE,
                 "\tUser %s running %d real steps, %d virtual steps with maximum of %d when top job is being "
                 "considered\n",
                 r->name(), r->steps_running.getReal(), VirtualWindow::value(r->steps_running), r->max_running);
        add_reason(step, false,
                   "%s: 7858-856 User %s running %d steps with maximum of %d when Step %s is being considered.\n",
                   program, r->name(), r->steps_running.getReal(), r->max_running, id);
        return -1;
    }
    if (GroupRec* r = step->group_rec;
        r && g > 0 && r->max_running >= 0 && VirtualWindow::value(r->steps_running) + g >= r->max_running) {
        dprintfx(D_NEGOTIATE,
                 "\tGroup %s running %d real steps, %d virtual steps with maximum of %d when top job is being "
                 "considered\n",
                 r->name(), r->steps_running.getReal(), VirtualWindow::value(r->steps_running), r->max_running);
        add_reason(step, false,
                   "%s: 7858-857 Group %s running %d steps with maximum of %d when Step %s is being considered.\n",
                   program, r->name(), r->steps_running.getReal(), r->max_running, id);
        return -1;
    }
    if (ClassRec* r = step->class_rec;
        r && c > 0 && r->maxjobs >= 0 && VirtualWindow::value(r->steps_running) + c >= r->maxjobs) {
        dprintfx(D_NEGOTIATE,
                 "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d) max=%d when top job is being considered\n",
                 r->name(), r->steps_running.getReal(), VirtualWindow::value(r->steps_running), r->maxjobs);
        add_reason(step, false,
                   "%s: 7858-858 Class %s is busy: steps_running=%d,  max=%d when Step %s is being considered.\n",
                   program, r->name(), r->steps_running.getReal(), r->maxjobs, id);
        return -1;
    }
    if (cmMachine* m = step->schedd_machine; m && sd > 0 && m->max_jobs_scheduled >= 0 &&
                                             VirtualWindow::value(m->steps_scheduled) + sd >= m->max_jobs_scheduled) {
        dprintfx(D_NEGOTIATE,
                 "\tSchedd on machine %s running %d real steps, %d virtual steps with maximum when top job is being "
                 "considered\n",
                 m->name().c_str(), m->steps_scheduled.getReal(), VirtualWindow::value(m->steps_scheduled));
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

namespace {

// Whether `wanted` passes the limit (a negative limit disables the test);
// in 64 bits, so a counter near the largest int does not wrap.
bool over(long long limit, long long wanted) {
    return limit >= 0 && limit < wanted;
}

bool overbooked(const char* what) {
    dprintfx(D_NEGOTIATE, "BF PR: test_schedule_with_requirements() - %s\n", what);
    return false;
}

// What `node`'s instances ask of resource `name`, per instance: each task's
// amount times its tasks.
long long asked_per_instance(Node* node, const String& name) {
    long long per = 0;
    for (int i = 0; i < node->tasks().size(); ++i) {
        Task* t = node->tasks()[i];
        if (!t) continue;
        const long long tasks = t->numTasks() > 0 ? t->numTasks() : 1;
        for (int k = 0; k < t->resourceReqs().size(); ++k) {
            WqResourceReq* r = t->resourceReqs()[k];
            if (!r || !r->scheduled() || strcasecmp(r->name().c_str(), name.c_str()) != 0) continue;
            const unsigned long long each = r->amount();
            const long long a =
                each > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(each);
            per = a > (LLONG_MAX - per) / tasks ? LLONG_MAX : per + a * tasks;
        }
    }
    return per;
}

long long times(long long a, long long n) {
    if (a <= 0 || n <= 0) return 0;
    return a > LLONG_MAX / n ? LLONG_MAX : a * n;
}

// Whether the resource has `need` left over the interfering spaces once
// a preemption's requirement is counted (negative: what it gives back).
bool resource_has_room(const WqResource* r, long long need) {
    const VirtualWindow w = VirtualWindow::current();
    const long long used = r->usedBetween(w.cur, w.last);
    const long long free = r->total() > used ? r->total() - used : 0;
    return free - r->requirement() - need >= 0;
}

// The machine's run-class record of the step's class, kept in the machine
// for the next step of the same class.
RunClassRec* run_class_of(cmMachine* m, ClassRec* cls) {
    if (!cls) return nullptr;
    RunClassRec* r = m->current_run_class;
    if (r && r->class_rec && strcmpx(r->class_rec->name(), cls->name()) == 0) return r;
    r = m->find_runclass(cls->name());
    if (r) m->current_run_class = r;
    return r;
}

// Each adapter usage needs its adapter on the machine and, for a window
// the step no longer holds there, a free window over the interfering
// spaces beside the windows a preemption would take (its requirement).
bool adapters_serve(cmStep* s, cmMachine* m, NodeMachineUsage* usage) {
    if (!usage) return true;
    const VirtualWindow w = VirtualWindow::current();
    for (int i = 0; i < usage->adapters().size(); ++i) {
        WqAdapterUsage* u = usage->adapters()[i];
        if (!u) continue;
        WqAdapter* a = nullptr;
        for (int k = 0; k < m->adapters().size() && !a; ++k)
            if (m->adapters()[k] && m->adapters()[k]->adapterName() == u->adapter_name) a = m->adapters()[k];
        if (!a) return false;
        if (u->window < 0 || a->windowsHeldBy(s->id()) > 0) continue;
        const long long wanted = 1LL + a->windowRequirement();
        for (int k = w.cur; k <= w.last; ++k)
            if (a->freeWindowsIn(k) < wanted) return false;
    }
    return true;
}

// The CPUs the step was given on the machine and no longer holds must be
// free over the interfering spaces and not wanted by a preemption.
bool cpus_free(cmStep* s, cmMachine* m) {
    CpuManager* mgr = m->cpuManager();
    if (!mgr) return true;
    const VirtualWindow w = VirtualWindow::current();
    for (const cmStep::CpuCharge& c : s->cpu_charges()) {
        if (c.machine != m || !c.usage || c.cpus) continue;
        const BitArray busy = mgr->usedCpusBArray().getVirtual(w.cur, w.last) | mgr->usedCpusBArray().getRequirement();
        if ((busy & c.usage->cpuBArray()).count() > 0) return false;
    }
    return true;
}

}  // namespace

bool Scheduler::test_schedule_with_requirements(cmStep* step, int method) {
    constexpr int kSuspend = 0;
    // 1. The start classes say nothing of their own.
    if (checkStartClass(step, true) != 0) return false;
    // 2.-5. The running-step limits.
    if (cmMachine* m = step->schedd_machine;
        m && over(m->max_jobs_scheduled, static_cast<long long>(VirtualWindow::value(m->steps_scheduled)) +
                                             m->steps_scheduled.getRequirement() + 1))
        return overbooked("cmMachine::steps_scheduled overbooked");
    if (UserRec* u = step->user_rec;
        u && over(u->max_running, static_cast<long long>(VirtualWindow::value(u->steps_running)) +
                                      u->steps_running.getRequirement() + 1))
        return overbooked("UserRec::steps_running overbooked");
    if (GroupRec* g = step->group_rec;
        g && over(g->max_running, static_cast<long long>(VirtualWindow::value(g->steps_running)) +
                                      g->steps_running.getRequirement() + 1))
        return overbooked("GroupRec::steps_running overbooked");
    ClassRec* cls = step->class_rec;
    if (cls && over(cls->maxjobs, static_cast<long long>(VirtualWindow::value(cls->steps_running)) +
                                      cls->steps_running.getRequirement() + 1))
        return overbooked("ClassRec::steps_running overbooked");
    // 6. The step's tasks at their most.
    long long tasks = 0;
    for (int i = 0; i < step->nodeCount(); ++i)
        if (Node* n = step->nodes()[i]) tasks += static_cast<long long>(n->maxInstances()) * n->initiatorCount(0);
    // 7.-9. The total-task limits.
    if (UserRec* u = step->user_rec; u && over(u->max_total_tasks, VirtualWindow::value(u->cur_total_tasks) + tasks +
                                                                       u->cur_total_tasks.getRequirement()))
        return overbooked("UserRec::cur_total_steps overbooked");
    if (GroupRec* g = step->group_rec; g && over(g->max_total_tasks, VirtualWindow::value(g->cur_total_tasks) + tasks +
                                                                         g->cur_total_tasks.getRequirement()))
        return overbooked("GroupRec::cur_total_steps overbooked");
    if (cls && over(cls->max_total_tasks,
                    VirtualWindow::value(cls->cur_total_tasks) + tasks + cls->cur_total_tasks.getRequirement()))
        return overbooked("ClassRec::cur_total_steps overbooked");
    // 10. The class's free initiators.
    if (cls) {
        const int avail = VirtualWindow::value(cls->num_init_avail);
        if (avail >= 0 && avail < tasks + cls->num_init_avail.getRequirement())
            return overbooked("ClassRec::num_init_avail overbooked");
    }
    // 11. Every machine the step's nodes were given. The per-machine step
    // limit is the largest int unless the cluster runs under a workload
    // manager, so it is asked of every machine.
    const long long per_machine = cm::thecm ? cm::thecm->settings().max_steps_running_per_machine : INT_MAX;
    const int usage_kind = step->stepVars().nodeUsage;
    const bool exclusive = usage_kind == Step::NOT_SHARED || usage_kind == Step::SLICE_NOT_SHARED;
    // Where preemption leaves adapter windows held (preempt support type
    // 3), the adapters play no part here.
    RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
    const bool windows_stay = cluster && cluster->preempt_support_type() == 3;
    const char* refusal = nullptr;
    step->for_each_machine_usage([&](Node* node, WqMachine* wm, NodeMachineUsage* usage, int t) {
        auto* m = dynamic_cast<cmMachine*>(wm);
        if (!m) return true;
        if (over(per_machine, static_cast<long long>(VirtualWindow::value(m->steps_running)) +
                                  m->steps_running.getRequirement() + 1)) {
            refusal = "machine::steps_running overbooked";
            return false;
        }
        if (m->exclusive_use.getRequirement() > 0 ||
            (exclusive && VirtualWindow::value(m->steps_running) + m->steps_running.getRequirement() > 0) ||
            VirtualWindow::value(m->exclusive_use) > 0) {
            refusal = "machine::exclusive overbooked";
            return false;
        }
        if (over(m->max_starters(), static_cast<long long>(VirtualWindow::value(m->tasks_running)) + t +
                                        m->tasks_running.getRequirement())) {
            refusal = "machine::tasks_running overbooked";
            return false;
        }
        if (RunClassRec* run = run_class_of(m, cls);
            run && over(run->max,
                        static_cast<long long>(VirtualWindow::value(run->count)) + t + run->count.getRequirement())) {
            refusal = "mach->rcr::count overbooked";
            return false;
        }
        if (m->overlapWithReservation(step, 0)) {
            refusal = "overlap with reservation.";
            return false;
        }
        if (!windows_stay && !adapters_serve(step, m, usage)) {
            refusal = "mach->adapters overbooked";
            return false;
        }
        if (!cpus_free(step, m)) {
            refusal = "mach->cpus overbooked";
            return false;
        }
        const int instances = usage ? usage->instances() : 1;
        for (int k = 0; k < m->resources().size(); ++k) {
            WqResource* r = m->resources()[k];
            if (!r || (method == kSuspend && !r->selected(WqResource::PREEMPTABLE))) continue;
            if (!resource_has_room(r, times(asked_per_instance(node, r->name()), instances))) {
                refusal = "mach->wqres overbooked";
                return false;
            }
        }
        return true;
    });
    if (refusal) return overbooked(refusal);
    // 12. The cluster's floating resources, for every node at its most.
    for (WqResource* r : cluster_resources()) {
        if (!r || (method == kSuspend && !r->selected(WqResource::PREEMPTABLE))) continue;
        long long need = 0;
        for (int i = 0; i < step->nodeCount(); ++i)
            if (Node* n = step->nodes()[i]) {
                const long long add = times(asked_per_instance(n, r->name()), n->maxInstances());
                need = add > LLONG_MAX - need ? LLONG_MAX : need + add;
            }
        if (!resource_has_room(r, need)) return overbooked("wqres overbooked");
    }
    dprintfx(D_NEGOTIATE, "BF PR: test_schedule_with_requirements(%s) - There is solution.\n", step->id().c_str());
    return true;
}
