// One default negotiation cycle of the central manager over 10,000 idle
// steps and 1,000 machines, records built in process. Twenty users may run
// 25 steps each, so the first cycle places 500 steps (one per machine, in
// machine-priority order) and the other 500 machines walk the whole class
// queue without finding a step. The second cycle, with nothing changed,
// finds the placed machines busy and the others' scans complete (their
// stamps), and walks no step at all.
//
// The daemon's assignment is replaced by what it changes for the next
// machine: the machine and its class initiator are taken, the user runs one
// more step and the step leaves its class queue.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "ClassRec.h"
#include "UserRec.h"
#include "bench_in_process_config.h"
#include "cm.h"
#include "cmJob.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "util/Credential.h"
#include "util/Node.h"

namespace {

constexpr int kSteps = 10000;
constexpr int kMachines = 1000;
constexpr int kUsers = 20;
constexpr int kUserLimit = 25;

class BenchDaemon : public cm {
public:
    int placed = 0;
    int cycle_assign(cmMachine* m, cmStep* s, Vector<cmMachine*>*) override {
        m->set(MACH_ASSIGNED);
        m->steps_running.setReal(m->steps_running.getReal() + 1);
        RunClassRec* r = m->find_runclass(s->class_rec->name());
        r->count.setReal(r->count.getReal() + 1);
        s->user_rec->steps_running.setReal(s->user_rec->steps_running.getReal() + 1);
        s->class_rec->class_queue.remove(s);
        ++placed;
        return 0;
    }
};

constexpr const char* kAdmin =
    "node1: type = machine\n\tcentral_manager = true\n"
    "\tmax_jobs_scheduled = -1\n"
    "batch: type = class\n";

// Built once and kept (the process ends after the benchmark).
BenchDaemon* build() {
    // The daemon first: its factories make the configured machines its own.
    auto* d = new BenchDaemon;
    ClassRec* cls = benchcfg::read_into(d, "cmcycle-bench", kAdmin, "batch");
    auto* schedd = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
    schedd->max_jobs_scheduled = -1;
    for (int i = 0; i < kMachines; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "m%04d", i);
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        m->machprio_key = static_cast<float>(i % 97);
        m->set_max_starters(1);
        m->set_architecture("x86_64");
        m->set_opsys("Linux");
        m->get_runclass(cls)->max = 1;
        d->serverpath.do_enqueue(m, m);
    }
    for (int n = 1; n <= kSteps; ++n) {
        auto* job = new cmJob;
        job->get_ref("bench");
        job->setScheddHost("node1");
        job->setNumber(n);
        job->setQueueTime(1700000000 + n);
        char user[16];
        std::snprintf(user, sizeof user, "u%02d", n % kUsers);
        job->setCredential(new Credential(user, 1000, "staff", 1000));
        auto* s = new cmStep;
        s->setNumber(0);
        s->stepVars().group = "staff";
        s->stepVars().jobClass = "batch";
        auto* node = new Node;
        node->setRequirements("(Arch == \"x86_64\") && (OpSys == \"Linux\")");
        s->addNode(node);
        job->addStep(s);
        if (!s->initialize()) std::abort();
        s->user_rec->max_running = kUserLimit;
        const String id = s->id();
        d->global_steppath.do_enqueue(s, &id);
        s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
        d->add_to_user(s);
        d->enqueue_step(s);
    }
    d->update_queues.v();
    d->serverpath_lock.v();
    return d;
}

double seconds_of(BenchDaemon* d) {
    const auto t0 = std::chrono::steady_clock::now();
    d->do_negotiations();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DefaultCycle(benchmark::State& state) {
    double first = 0, second = 0;
    int placed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BenchDaemon* d = build();
        state.ResumeTiming();
        first = seconds_of(d);
        state.PauseTiming();
        placed = d->placed;
        second = seconds_of(d);
        state.ResumeTiming();
    }
    state.counters["first_cycle_s"] = first;
    state.counters["second_cycle_s"] = second;
    state.counters["steps_placed"] = placed;
}
BENCHMARK(BM_DefaultCycle)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
