// Assigning machines to steps and starting them: the completion of a step
// of several machines, the move to Pending with its job key and wall-clock
// end times, the start order to its schedule daemon, and the load-average
// raise of the machines that received work.
#include <climits>
#include <ctime>

#include "core/cm.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "log/StepEvent.h"
#include "orders/JobStartCommand.h"
#include "records/Node.h"
#include "records/Task.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

namespace {

const char* sid(cmStep* s) {
    return s->id().c_str();
}

// `by` more in a counter: the real amount, and the spaces after the last
// interfering one keep their value. The space written (-1 none), for the
// exact give-back.
int raise_counter(ResourceAmount<int>& a, int by = 1) {
    return a.raiseUntil(by, VirtualWindow::current().last);
}

void append_run_machines(cmStep* s, Vector<cmMachine*>* list) {
    for (int i = 0; i < s->run_mach_count; ++i) list->insert(s->run_mach()[i]);
}

// now + limit, at most INT_MAX (a limit near INT_MAX must not wrap into the past).
int end_time(int now, int limit) {
    const long long end = static_cast<long long>(now) + limit;
    return end > INT_MAX ? INT_MAX : static_cast<int>(end);
}

int narrow(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool queue_trace_on() {
    return dprintf_flag_is_set(D_QUEUE);
}

// A parallel step's task instances, named as its schedule daemon names
// them when it takes the start order (node by node, machine by machine,
// node instance by node instance, numbered from 0; the master task on the
// step's first machine), so that the listings show where each runs.
void name_task_instances(cmStep* s) {
    ContextVector<Node>& nodes = s->nodes();
    for (int n = 0; n < nodes.size(); ++n)
        for (int t = 0; t < nodes[n]->tasks().size(); ++t) nodes[n]->tasks()[t]->instances().clear();
    int id = 0;
    for (int n = 0; n < nodes.size(); ++n) {
        Node* node = nodes[n];
        UiLink* c = nullptr;
        for (WqMachine* m = node->machines().next(c); m; m = node->machines().next(c)) {
            const NodeMachineUsage* u = MachineUsageList::attribute(c);
            for (int k = 0, kn = u && u->instances() > 1 ? u->instances() : 1; k < kn; ++k)
                for (int t = 0; t < node->tasks().size(); ++t) {
                    Task* task = node->tasks()[t];
                    if (task->isMaster()) continue;
                    for (int j = 0; j < task->numTasks(); ++j) task->addInstance(m->name(), id++);
                }
        }
    }
    if (s->run_mach_count < 1) return;
    for (int n = 0; n < nodes.size(); ++n)
        for (int t = 0; t < nodes[n]->tasks().size(); ++t)
            if (nodes[n]->tasks()[t]->isMaster()) {
                nodes[n]->tasks()[t]->addInstance(s->run_mach()[0]->name(), -1);
                return;
            }
}

}  // namespace

int cm::assign_step(cmMachine* m, cmStep* s, Vector<cmMachine*>* list) {
    Node* node = s->nodes().size() > 0 ? s->nodes()[0] : nullptr;
    if (!node) WQEXCEPT("Step %s has no node to assign machine %s to.", sid(s), m->name().c_str());
    if (s->run_mach_count >= s->run_mach_capacity())
        WQEXCEPT("Step %s has no room for machine %s.", sid(s), m->name().c_str());
    UiLink* link = node->addMachine(m);
    NodeMachineUsage* usage = link ? MachineUsageList::attribute(link) : nullptr;
    m->set(MACH_ASSIGNED);

    if (s->run_mach_count == 0) s->first_run_machine = m;
    s->run_mach()[s->run_mach_count++] = m;
    dprintfx(D_FULLDEBUG | D_NEGOTIATE, "Machine %s assigned to step %s as processor %d.\n", m->name().c_str(), sid(s),
             s->run_mach_count);
    wq::log_step_event(wq::StepEvent::Placed, sid(s), ("machine=" + m->name()).c_str());

    // The step takes its class's initiators for its tasks on the machine,
    // as many of the machine's tasks and one of its starters, until its end
    // gives back the same (decrement_count: the node's initiators times its
    // instances there, one starter per machine). Without the starter a
    // machine of one starter took a step of every class; with a count of
    // one per machine the counts of a step of several tasks drifted below
    // zero at its end.
    RunClassRec* rc = m->find_runclass(s->stepVars().jobClass.c_str());
    if (!rc) WQEXCEPT("Server run class record not found for step %s", sid(s));
    const int tasks = node->initiatorCount(0);
    const int space = raise_counter(rc->count, tasks);
    raise_counter(m->tasks_running, tasks);
    const int steps = !usage || usage->instances() == 1 ? 1 : 0;
    if (steps) raise_counter(m->steps_running);
    const bool exclusive = s->sharing == Step::NOT_SHARED || s->sharing == Step::SLICE_NOT_SHARED;
    s->counted_uses.push_back({m, String(s->stepVars().jobClass.c_str()), tasks, steps, 0, exclusive, space});
    s->charge_resources(*node, *m, 1);
    s->charge_cpus(*node, *m, 1);

    const int n = s->run_mach_count;
    const int min = node->minInstances(), max = node->maxInstances();
    if (max == 1) {
        list->insert(m);
        return 1;
    }
    if (n == max && min == max) {
        if (!dequeue_assigned(s)) WQEXCEPT("Step %s not in assigned servers queue.", sid(s));
        append_run_machines(s, list);
        return 1;
    }
    if (n == max) {
        if (!dequeue_minimum(s)) WQEXCEPT("Step %s not in minimum servers queue.", sid(s));
        list->insert(m);
        return 1;
    }
    if (n == min) {
        if (min != 1 && !dequeue_assigned(s)) WQEXCEPT("Step %s not in assigned servers queue.", sid(s));
        if (!enqueue_minimum(s)) WQEXCEPT("Step %s already in minimum servers queue.", sid(s));
        append_run_machines(s, list);
        return 0;
    }
    if (n == 1) {
        if (!enqueue_assigned(s))
            dprintfx(D_ALWAYS, "ERROR %s %d: Step %s already in assigned servers queue.\n", __FILE__, __LINE__, sid(s));
        return 0;
    }
    if (n > min) list->insert(m);
    return 0;
}

void cm::start_step(cmStep* s) {
    if (!job_key_free()) {
        // Nothing changes hands: the step keeps waiting, without machines.
        dprintfx(D_ALWAYS, "Step %s is not started: all %d job keys are in use; it stays Idle.\n", sid(s), kMaxJobKey);
        refile_step(s);
        return;
    }
    if (queue_trace_on()) {
        dprintfx(D_QUEUE, "Starting step %s\n", sid(s));
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues before starting step\n");
        show_queues(s);
        dprintfx(D_QUEUE, "\n");
    }
    // Filed Pending, a step with a limit waits on the wall-clock queues.
    move_step(s, Step::PENDING, NoStepWork{}, [&] {
        int now = static_cast<int>(Clock::now());
        s->dispatched(now);
        dprintfx(D_NEGOTIATE, "step %s dispatch time is %d\n", sid(s), now);
        s->soft_limit_passed = 0;

        const int hard = narrow(s->stepVars().wallClockLimit.hard());
        dprintfx(D_NEGOTIATE, "Step %s hard limit is %d\n", sid(s), hard);
        if (hard != -1) {
            s->hard_end = s->expected_end = end_time(now, hard);
            dprintfx(D_NEGOTIATE, "step %s end time is %d\n", sid(s), s->hard_end);
        }
        now = static_cast<int>(Clock::now());
        const int soft = narrow(s->stepVars().wallClockLimit.soft());
        dprintfx(D_NEGOTIATE, "Step %s soft limit is %d\n", sid(s), soft);
        if (soft != -1) {
            s->soft_end = end_time(now, soft);
            dprintfx(D_NEGOTIATE, "step %s soft limit end time is %d\n", sid(s), s->soft_end);
        }

        // The machines first: filing the step makes it resident on them, which
        // is how a machine that goes down finds the steps to report.
        // The list is this start's alone: a step placed again after a reject
        // or vacate keeps no machine of an earlier start (its start order
        // would go to them too).
        s->machineList().destroy();
        for (int i = 0; i < s->run_mach_count; ++i) s->addMachine(s->run_mach()[i]);
        if (s->isParallel()) name_task_instances(s);
    });

    if (queue_trace_on()) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues after starting step\n");
        show_queues(s);
        dprintfx(D_QUEUE, "\n");
    }
    s->updateOldestWQVersion();

    if (!queue_job_start(s)) return_to_idle(s, "cannot be queued to its schedule daemon");
}

void cm::adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* counts) {
    const char* fn = "void cm::adjust_loadavg_machs(Vector<cmMachine*>*, Vector<int>*)";
    const bool trace = dprintf_flag_is_set(D_MACHINE);
    if (trace) {
        dprintfx(D_MACHINE, "\n");
        dprintfx(D_MACHINE, "Server list order before update\n");
        serverpath.do_scan(nullptr, nullptr, nullptr);
    }
    for (int i = 0; i < machines->size(); ++i) {
        cmMachine* m = (*machines)[i];
        m->lock(fn);
        if (!m->has(MACH_ON_SERVERPATH) || !serverpath.do_dequeue(m))
            WQEXCEPT("Machine %s not found in server list.", m->name().c_str());
        m->clear(MACH_ON_SERVERPATH);
        adjust_machine_loadavg(m, counts && i < counts->size() ? (*counts)[i] : 1);
        if (m->has(MACH_SERVERPATH_CHANGE)) {
            // The server-path update decided the machine leaves it.
            m->clear(MACH_SERVERPATH_CHANGE);
        } else {
            if (!serverpath.do_enqueue(m, nullptr)) WQEXCEPT("Machine %s already on server list.", m->name().c_str());
            m->set(MACH_ON_SERVERPATH);
        }
        m->unlock(fn);
    }
    if (trace) {
        dprintfx(D_MACHINE, "Server list order after update\n");
        serverpath.do_scan(nullptr, nullptr, nullptr);
        dprintfx(D_MACHINE, "\n");
    }
}

void cm::check_machine_assigned(Context* step, void* list, void* machine) {
    if (!step || !list || !machine)
        WQEXCEPT("Invalid entry to check_machine_assigned (%p %p %p).", static_cast<void*>(step), list, machine);
    auto* s = static_cast<cmStep*>(step);
    auto* found = static_cast<Vector<cmStep*>*>(list);
    const char* fn = "static void cm::check_machine_assigned(Context*, void*, void*)";
    Step::readLock(s, fn, __LINE__);
    for (int i = 0; i < s->run_mach_count; ++i) {
        if (s->run_mach()[i] != machine) continue;
        s->get_ref(fn);
        found->insert(s);
    }
    Step::unlock(s, fn, __LINE__);
}

void cm::release_assigned(cmMachine* m) {
    const char* fn = "void cm::release_assigned(cmMachine*)";
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "cm::release_assigned");
    update_queues.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "cm::release_assigned");
    Vector<cmStep*> found;
    scan_assigned(&cm::check_machine_assigned, &found, m);
    for (int i = 0; i < found.size(); ++i) {
        cmStep* s = found[i];
        Step::writeLock(s, fn, __LINE__);
        refile_step(s);
        s->step_stamp = stamp_now();
        if (s->class_rec) s->class_rec->flags |= ClassRec::RESCAN;
        dprintfx(D_NEGOTIATE, "Step %s gives back its machines: machine %s left the server path.\n", sid(s),
                 m->name().c_str());
        Step::unlock(s, fn, __LINE__);
        s->rel_ref("static void cm::check_machine_assigned(Context*, void*, void*)");
    }
    update_queues.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "cm::release_assigned");
}

// The queue's own lock ranks after a step's: the steps are listed first
// and visited after. The caller holds "Update Queues", under which the
// queue alone takes steps off, so each listed step is still there.
void cm::scan_assigned(void (*fn)(Context*, void*, void*), void* a, void* b) {
    std::vector<Context*> listed;
    assigned_queue.scan([](Context* c, void* v, void*) { static_cast<std::vector<Context*>*>(v)->push_back(c); },
                        &listed, nullptr);
    for (Context* c : listed) fn(c, a, b);
}

void cm::adjust_machine_loadavg(cmMachine* m, int count) {
    m->adjust_loadavg(count);
}
