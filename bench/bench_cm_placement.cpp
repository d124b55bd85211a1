// Placing one step of 64 nodes (one task each) with the scheduler's
// placement core, records built in process, over a server path of 1,000
// and of 10,000 machines. Every other machine in machine-priority order is
// busy, so the node strategy tests about 128 machines before the step has
// its 64. Two figures per size: building the step's vector map (every
// machine: class, mode, starters, REQUIREMENTS), and one placement over
// the map (the limits on the step, then the machine and resource tests of
// each candidate until every node has a machine). Nothing is committed, so
// each iteration places the same step on the same cluster.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_in_process_config.h"
#include "core/cm.h"
#include "records/Credential.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

namespace {

constexpr int kMost = 10000;
constexpr int kNodes = 64;

constexpr const char* kAdmin =
    "node1: type = machine\n\tcentral_manager = true\n"
    "\tmax_jobs_scheduled = -1\n"
    "batch: type = class\n";

struct Cluster {
    cm* d = nullptr;
    std::vector<cmMachine*> machines;
    cmStep* step = nullptr;
    int on_path = 0;

    // The first n machines on the server path, the others off it.
    void use(int n) {
        if (n == on_path) return;
        for (int i = 0; i < kMost; ++i) {
            const bool want = i < n, has = i < on_path;
            if (want && !has) {
                d->serverpath.do_enqueue(machines[static_cast<size_t>(i)], machines[static_cast<size_t>(i)]);
                // As a machine that becomes usable is stamped, so that the
                // step's kept map looks at it.
                Scheduler::core().inform_changes(machines[static_cast<size_t>(i)]);
            }
            if (!want && has) d->serverpath.do_dequeue(machines[static_cast<size_t>(i)]);
        }
        on_path = n;
    }
};

// Built once and kept (the process ends after the benchmarks).
Cluster& cluster() {
    static Cluster* c = [] {
        auto* k = new Cluster;
        k->d = new cm;
        cm* d = k->d;
        ClassRec* cls = benchcfg::read_into(d, "cmplace-bench", kAdmin, "batch");
        cls->maxjobs = -1;
        cls->max_total_tasks = -1;
        cls->num_node_avail.setReal(kMost);
        cls->num_init_avail.setReal(kMost);
        auto* schedd = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
        schedd->max_jobs_scheduled = -1;
        for (int i = 0; i < kMost; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "m%05d", i);
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
            // Priorities fall with i, so the first n are the top of the path.
            m->machprio_key = static_cast<float>(kMost - i);
            m->set_max_starters(2);
            m->set_swap(1 << 20);
            m->set_disk(1 << 20);
            m->set_architecture("x86_64");
            m->set_opsys("Linux");
            m->get_runclass(cls)->max = 2;
            if (i % 2 == 0) m->tasks_running.setReal(2);  // busy
            k->machines.push_back(m);
        }
        auto* job = new cmJob;
        job->get_ref("bench");
        job->setScheddHost("node1");
        job->setNumber(1);
        job->setQueueTime(1700000000);
        job->setCredential(new Credential("u01", 1000, "staff", 1000));
        auto* s = new cmStep;
        s->setNumber(0);
        s->stepVars().group = "staff";
        s->stepVars().jobClass = "batch";
        s->stepVars().wallClockLimit.set(3600, 3600);
        for (int n = 0; n < kNodes; ++n) {
            auto* node = new Node;
            node->setRequirements("(Arch == \"x86_64\") && (OpSys == \"Linux\")");
            auto* t = new Task;
            t->setNumTasks(1);
            node->addTask(t);
            s->addNode(node);
        }
        job->addStep(s);
        if (!s->initialize()) std::abort();
        s->user_rec->max_running = -1;
        s->user_rec->max_total_tasks = -1;
        k->step = s;
        d->update_queues.v();
        d->serverpath_lock.v();
        return k;
    }();
    return *c;
}

void BM_VectorMap(benchmark::State& state) {
    Cluster& c = cluster();
    c.use(static_cast<int>(state.range(0)));
    int set = 0;
    for (auto _ : state) {
        // Built whole each time, as for a new or modified step (a kept map
        // only looks again at the machines changed since).
        c.step->extra().recreate_step_vector = 1;
        std::unique_ptr<Backfill> map = Scheduler::core().create_vector_map(c.step);
        set = map->node_map(0)->count();
    }
    state.counters["machines_in_map"] = set;
}
BENCHMARK(BM_VectorMap)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Place64Nodes(benchmark::State& state) {
    Cluster& c = cluster();
    c.use(static_cast<int>(state.range(0)));
    std::unique_ptr<Backfill> map = Scheduler::core().create_vector_map(c.step);
    int placed = 0;
    for (auto _ : state) {
        std::unique_ptr<Accumulator> acc = Scheduler::core().schedule_step(c.step, map.get());
        placed = acc ? static_cast<int>(acc->machines().size()) : 0;
    }
    if (placed != kNodes) state.SkipWithError("the step was not placed");
    state.counters["machines_placed"] = placed;
}
BENCHMARK(BM_Place64Nodes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
