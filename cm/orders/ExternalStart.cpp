// Start (84) from the external scheduler's program: receives a StartParms
// record (the step, one machine name per task, and in the extended form
// the adapter usages of every task: devices list1, protocols list2,
// subsystems list3, windows numberList, adapter memory wideNumbers),
// checks the requester (an administrator), the step (queued, Idle) and
// each named machine, verifies the request's shape and adapters, charges
// the machines through the placement core's commit and starts the step;
// answers one integer (0 or a negative ext_start::Code).
#include "orders/ExternalStart.h"

#include <algorithm>
#include <memory>

#include "core/Preempt.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/CmdParms.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "scheduler/FitTests.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/LockTrace.h"
#include "trans/BodiesUserCommand.h"
#include "xdr/WqStream.h"

using namespace ext_start;

namespace {

// Carries a start request from the stream to a started step and answers with one code. do_command
// decodes the record and hands it to run, which settles who asks and which step is meant, then
// takes the queue lock and the step's write lock. For an idle step, check_mach turns each named
// machine into an entry of `chosen`, and start_step_ext verifies, charges and starts from that
// list. A preempted step goes through check_mach and reassign_step on its own machines instead.
// Machine locks are taken last and one at a time, inside the other two.
const char* const kFn = "StartCommand::do_command";

// A negative max_starters stands for no limit of its own, so the CPU count is used. Zero is kept
// as a real limit: check_mach then finds 0 in use >= 0 and refuses the machine.
int starters_of(cmMachine* m) {
    return m->max_starters() >= 0 ? m->max_starters() : m->cpus();
}

std::vector<std::string> strings(const Vector<String>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].c_str());
    return out;
}

// An adapter of the machine by its exact name.
WqAdapter* adapter_named(cmMachine* m, const String& name) {
    // Null slots are skipped and the first match wins. Both callers hold the machine's lock while
    // they search and use the result.
    for (int i = 0; i < m->adapters().size(); ++i) {
        WqAdapter* a = m->adapters()[i];
        if (a && a->adapterName() == name) return a;
    }
    return nullptr;
}

}  // namespace

void StartCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got Start command\n");
    StartParms* req = decode_parms<StartParms>();
    dprintfx(D_FULLDEBUG, "After route of StartParms\n");
    // A null record is passed on as well: run answers it with BAD_REQUEST, so the requester gets a
    // reply on that path too. By the time run returns it has released its locks, so the reply is
    // written with none of them held.
    const int answer = run(req);
    stream_->encode();
    reply(answer);
    release_parms(req);
}

// The order of the tests decides the code when several would fail: a user who is no administrator
// and names an unknown step gets NOT_ADMINISTRATOR (-7), not NO_STEP (-5).
int StartCommand::run(StartParms* req) {
    cm* d = cm::thecm;
    if (!req || !d || !initialize_for_usercommand(req)) {
        dprintfx(D_ALWAYS, "Error found processing Start command\n");
        return BAD_REQUEST;
    }
    if (d->settings().external_scheduler != 1) {
        dprintfx(D_ALWAYS, "Internal scheduler on, can't start job.\n");
        return INTERNAL_SCHEDULER;
    }
    if (!requester_is_admin()) {
        dprintfx(D_ALWAYS, "%s not an adminstrator, job start command rejected.\n", userName().c_str());
        return NOT_ADMINISTRATOR;
    }
    const String id = req->name;
    dprintfx(D_FULLDEBUG, "Received Start Command for step %s\n", id.c_str());
    cmStep* s = nullptr;
    if (!id.empty()) {
        TracedLock::read(d->global_steppath.lock(), kFn, "global_steppath");
        s = d->global_steppath.do_find(&id);
        TracedLock::release(d->global_steppath.lock(), kFn, "global_steppath");
    }
    if (!s) {
        dprintfx(D_ALWAYS, "Step %s not found by Start command.\n", id.c_str());
        return NO_STEP;
    }

    // From here on a failure is kept in rc instead of returned, because each path must reach the
    // two unlocks and the rel_ref at the end. An early return would leave the queues locked.
    int rc = OK;
    TracedLock::write(d->update_queues, kFn, "Update Queues");
    WQ_STEP_WRITE_LOCK(s);
    // Tested only now that both locks are held, so the state cannot change between this test and
    // the start.
    if (!(s->cm_flags & QUEUED_STEP) || (s->state() != Step::IDLE && s->state() != Step::PREEMPTED)) {
        dprintfx(D_ALWAYS, "Step %s is not in a valid state to be started.\n", id.c_str());
        rc = BAD_STATE;
    } else if (s->state() == Step::PREEMPTED) {
        // Restarted where it was: its own machines are checked, not the
        // request's.
        std::vector<cmMachine*> chosen;
        // `chosen` is filled here only because check_mach wants a list: reassign_step takes the
        // machines from the step itself. The callback passes over a machine that is not a
        // cmMachine and gives false once one is refused.
        s->for_each_machine_usage([&](Node*, WqMachine* wm, NodeMachineUsage*, int) {
            auto* m = dynamic_cast<cmMachine*>(wm);
            if (!m) return true;
            m->lock(kFn);
            rc = check_mach(s, m, &chosen);
            m->unlock(kFn);
            return rc == OK;
        });
        if (rc == OK) rc = reassign_step(s);
        if (rc == OK) d->queue_schedd_order(s, new ResumeJobOutboundTransaction(s));
    } else {
        std::vector<cmMachine*> chosen;
        // The list has one name per task, so a machine with two tasks is looked up twice and
        // appended twice. That keeps chosen[t] the machine of task t, which start_step_ext relies
        // on to match adapter entries to machines.
        for (int i = 0; i < req->list0.size() && rc == OK; ++i) {
            auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(req->list0[i].c_str()));
            if (!m) {
                dprintfx(D_ALWAYS, "Cannot find machine %s.\n", req->list0[i].c_str());
                rc = NO_MACHINE;
                break;
            }
            m->lock(kFn);
            rc = check_mach(s, m, &chosen);
            m->unlock(kFn);
        }
        // An empty list leaves the loop with rc still OK, so it needs a refusal of its own.
        if (rc == OK && req->list0.size() == 0) {
            dprintfx(D_ALWAYS, "The Start command for step %s names no machine.\n", id.c_str());
            rc = BAD_SHAPE;
        }
        if (rc == OK) {
            // The lists have not been compared yet, so the length of list1 drives the loop and
            // each other list is tested before it is read. A missing entry is logged as an empty
            // string, -1 or 0.
            for (int k = 0; k < req->list1.size(); ++k)
                dprintfx(D_FULLDEBUG, "Device = %s, Protocol = %s, Subsystem = %s, window = %d, Memory = %llu\n",
                         req->list1[k].c_str(), k < req->list2.size() ? req->list2[k].c_str() : "",
                         k < req->list3.size() ? req->list3[k].c_str() : "",
                         k < req->numberList.size() ? req->numberList[k] : -1,
                         k < req->wideNumbers.size() ? static_cast<unsigned long long>(req->wideNumbers[k]) : 0ULL);
            rc = start_step_ext(s, chosen, *req);
        }
    }
    WQ_STEP_UNLOCK(s);
    TracedLock::release(d->update_queues, kFn, "Update Queues");
    s->rel_ref("UserCommand");
    return rc;
}

// Only reads the machine's counts, and appends to `chosen` as the very last step, so a refusal
// leaves the list as it was.
int StartCommand::check_mach(cmStep* step, cmMachine* m, std::vector<cmMachine*>* chosen) {
    const char* name = m->name().c_str();
    if (!m->has(MACH_ON_SERVERPATH)) {
        dprintfx(D_ALWAYS, "Machine %s not available.\n", name);
        return NO_MACHINE;
    }
    // The attached class record gives the name when there is one; otherwise the class in the
    // step's variables does.
    const char* cls = step->class_rec ? step->class_rec->name() : step->stepVars().jobClass.c_str();
    RunClassRec* run = m->find_runclass(cls);
    if (!run) {
        dprintfx(D_ALWAYS, "Run class %s not found on machine %s.\n", cls, name);
        return NO_INITIATOR;
    }
    // With max 4, a count of 3 passes and a count of 4 is refused.
    if (run->count.getReal() >= run->max) {
        dprintfx(D_ALWAYS, "count %d max_count %d.\n", run->count.getReal(), run->max);
        dprintfx(D_ALWAYS, "Initiator for class %s not available on machine %s.\n", cls, name);
        return NO_INITIATOR;
    }
    dprintfx(D_FULLDEBUG, "machine:%s class: %s starter_inuse=%d\n", name, cls, run->count.getReal());
    const ScanContext sc(m);
    for (int i = 0; i < step->nodes().size(); ++i) {
        // Only a positive result passes, and one failing node of the step is enough to refuse the
        // machine.
        if (Scheduler::requirements_hold(step, m, step->nodes()[i], 0, sc) <= 0) {
            dprintfx(D_ALWAYS, "Requirements not met on machine %s.\n", name);
            return NOT_MET;
        }
    }
    // The machine's total is summed over the classes of its run policy, apart from the limit of
    // the step's own class. With 2 and 3 starters in use in two classes and a limit of 5, the
    // machine is busy even if the step's class has room. A policy entry without a run class record
    // adds nothing.
    int in_use = 0;
    for (const cmMachine::RunClassPolicy& p : m->run_policy.classes)
        if (RunClassRec* r = m->find_runclass(p.name.c_str())) in_use += r->count.getReal();
    if (in_use >= starters_of(m)) {
        dprintfx(D_ALWAYS, "Machine %s busy: total_starters_inuse=%d max_starters=%d\n", name, in_use, starters_of(m));
        return NO_MACHINE;
    }
    chosen->push_back(m);
    return OK;
}

// Works in two phases: everything that can refuse comes first and charges nothing, and the commit
// after it has no refusal path. A new check belongs before the commit loop, or a refusal would
// leave earlier machines charged.
int StartCommand::start_step_ext(cmStep* step, const std::vector<cmMachine*>& chosen, StartParms& req) {
    const char* id = step->id().c_str();
    dprintfx(D_FULLDEBUG, "StartCommand::start_step_ext: %s\n", id);
    if (step->nodes().size() == 0) return OK;
    std::vector<NodeShape> shape;
    for (int i = 0; i < step->nodes().size(); ++i) {
        Node* n = step->nodes()[i];
        // At least one task per instance, because the loops below advance through `chosen` by this
        // number; with 0 they would stay on the same machine.
        shape.push_back({n->minInstances(), n->maxInstances(), std::max(1, n->initiatorCount(0))});
    }
    std::vector<std::string> names;
    for (cmMachine* m : chosen) names.emplace_back(m->name().c_str());
    const std::vector<std::string> devices = strings(req.list1);
    std::string why;
    // An OK here is what lets the code below index list2, list3, numberList and wideNumbers with a
    // position in list1: the five lists are then of one length, divisible by the number of
    // machines, or all empty. It also rules out an empty `chosen` before the division by its size.
    int rc = verify_shape(shape, step->stepVars().blocking, step->stepVars().blockingFactor, names, devices,
                          strings(req.list2), strings(req.list3), static_cast<size_t>(req.numberList.size()),
                          static_cast<size_t>(req.wideNumbers.size()), &why);
    if (!why.empty()) dprintfx(rc == OK ? D_FULLDEBUG : D_ALWAYS, "%s\n", why.c_str());
    if (rc != OK) return rc;

    // Every device on the machine of the task that names it, and a
    // user-space usage only on an adapter with switch windows: checked
    // before anything is charged, so a refusal leaves nothing behind.
    const size_t u = devices.size() / chosen.size();
    // Task t owns the u entries from t * u on. With 2 tasks and 4 devices u is 2, so task 0 has
    // entries 0 and 1 and task 1 has 2 and 3. Without adapter lists u is 0 and the loop is
    // skipped.
    for (size_t t = 0; t < chosen.size() && u > 0; ++t) {
        cmMachine* m = chosen[t];
        m->lock(kFn);
        // Ends through rc rather than a return, so that the machine is unlocked before the refusal
        // is answered.
        for (size_t k = t * u; k < (t + 1) * u && rc == OK; ++k) {
            WqAdapter* a = adapter_named(m, req.list1[static_cast<int>(k)]);
            if (!a) {
                dprintfx(D_ALWAYS, "Adapter %s could not be found for machine %s\n", devices[k].c_str(),
                         m->name().c_str());
                rc = NO_ADAPTER;
            } else if (req.list3[static_cast<int>(k)] == "US" && a->windows() <= 0) {
                dprintfx(D_ALWAYS, "Non-switch adapter requested\n");
                rc = BAD_SUBSYSTEM;
            }
        }
        m->unlock(kFn);
        if (rc != OK) return rc;
    }
    // The scheduler's adapter test on every machine of every node.
    Scheduler& core = Scheduler::core();
    if (step->adapterReqs().size() > 0) {
        size_t idx = 0;
        for (int i = 0; i < step->nodes().size() && rc == OK; ++i) {
            Node* node = step->nodes()[i];
            const size_t n = static_cast<size_t>(shape[static_cast<size_t>(i)].tasks);
            // Visits one machine per node instance, not per task. With 2 tasks per instance and
            // machines A, A, B, B, idx takes the values 0 and 2.
            for (int inst = 0; inst < node->maxInstances() && idx < chosen.size() && rc == OK; ++inst, idx += n) {
                cmMachine* m = chosen[idx];
                m->lock(kFn);
                if (core.check_adapter_usage(step, m, node, 0, step->mplId) == 0) rc = NOT_MET;
                m->unlock(kFn);
            }
        }
        step->mplId = 0;
        if (rc != OK) {
            dprintfx(D_ALWAYS, "StartCommand::verifyUsage: Adapter check returns API_REQ_NOT_MET \n");
            return rc;
        }
    }

    // The commit: one node instance per run of its tasks, each machine
    // charged under its own lock through the core's commit, whose counted
    // uses the step's end gives back.
    size_t idx = 0, next = 0;
    for (int i = 0; i < step->nodes().size(); ++i) {
        Node* node = step->nodes()[i];
        const size_t n = static_cast<size_t>(shape[static_cast<size_t>(i)].tasks);
        // Must step exactly as the adapter test above does, so that the machines charged are the
        // ones tested.
        for (int inst = 0; inst < node->maxInstances() && idx < chosen.size(); ++inst, idx += n) {
            cmMachine* m = chosen[idx];
            // A new accumulator for each instance, with one run list per node and only list i
            // filled, so each commit covers a single machine of a single node.
            Accumulator acc(step->nodes().size());
            auto* a = new Machine_Allocation;
            a->machine = m;
            a->num_tasks = 1;
            acc.run_list[static_cast<size_t>(i)].push_back(a);
            m->lock(kFn);
            dprintfx(D_NEGOTIATE | D_FULLDEBUG, "mach_list[%zu] = %s added to node\n", idx, m->name().c_str());
            // Comes before usageOf, since the adapter entries are attached to the node's usage of
            // this machine.
            core.assign_step(step, &acc, 0, 0);
            // The adapter usages the request names for this instance's tasks.
            if (NodeMachineUsage* usage = u > 0 ? node->usageOf(m) : nullptr) {
                // k counts within this instance while `next` runs on through the whole request.
                // With u = 2 and n = 2 the first instance takes entries 0 to 3, numbered 0, 1, 0,
                // 1 by k % u, and the second goes on at entry 4.
                for (size_t k = 0; k < u * n && next < devices.size(); ++k, ++next) {
                    const int at = static_cast<int>(next);
                    WqAdapter* ad = adapter_named(m, req.list1[at]);
                    auto* au = new WqAdapterUsage;
                    au->adapter_name = req.list1[at];
                    au->instance = static_cast<int>(k % u);
                    au->protocol = req.list2[at];
                    au->ip_mode = req.list3[at] == "US" ? 0 : 1;
                    au->exclusive = 0;
                    // The machine was unlocked after the earlier check, so the adapter is looked
                    // up again and a null still gets an empty address.
                    au->interface_address = ad ? ad->interfaceAddress() : String();
                    // Window and memory are taken from the request only for a user-space usage; an
                    // IP usage keeps the values it was constructed with.
                    if (au->ip_mode == 0) {
                        au->window = req.numberList[at];
                        au->window_memory = req.wideNumbers[at];
                    }
                    usage->addAdapter(au);
                    dprintfx(D_FULLDEBUG, "%s: %s: Device = %s, Protocol = %s, Subsystem = %s, Window = %d\n", kFn,
                             m->name().c_str(), au->adapter_name.c_str(), au->protocol.c_str(), req.list3[at].c_str(),
                             au->window);
                }
            }
            m->unlock(kFn);
        }
    }
    if (!chosen.empty()) step->first_run_machine = chosen[0];
    // Runs after the last machine lock is released, with the step's write lock and the queue lock
    // still held by the caller.
    cm::thecm->start_step(step);
    dprintfx(D_FULLDEBUG, "Started step %s\n", id);
    return OK;
}
