// The central manager's step queues with 10,000 idle one-step jobs: filing
// on arrival (admission, then filing by state) and a requeue of every step
// through Hold and back to Idle. Reports steps per second and the heap each
// filed step costs (the step, its job and its queue entries).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_in_process_config.h"
#include "queues/StepQueues.h"
#include "records/Credential.h"
#include "state/ClassRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

namespace {

constexpr int kSteps = 10000;

// A cluster of one machine without user or group limits.
void configure() {
    static bool done = false;
    if (done) return;
    done = true;
    Machine::_allocFcn = &cmMachine::allocate;
    benchcfg::read_config("cmqueues-bench",
                          "node1: type = machine\n\tcentral_manager = true\n"
                          "small: type = class\n");
}

struct Cluster {
    cmQueues queues;
    std::vector<Job*> jobs;
    std::vector<cmStep*> steps;

    Cluster() { cmModel::install(&queues); }
    ~Cluster() {
        for (cmStep* s : steps) {
            queues.dequeue_step(s);
            s->change_state(Step::REMOVED);
            queues.enqueue_step(s);
            queues.dequeue_step(s);
            s->change_state(Step::TERMINATED);
            queues.enqueue_step(s);
        }
        for (Job* j : jobs) {
            queues.jobpath_lock().p();
            queues.do_remove_job(j->id());
            queues.jobpath_lock().v();
            while (j->stepCount() > 0) j->steps().removeStep(j->step(0));
            j->rel_ref("bench");
        }
    }
    void arrive(int n) {
        auto* job = new cmJob;
        job->get_ref("bench");
        job->setScheddHost("node1");
        job->setNumber(n);
        job->setQueueTime(1700000000 + n);
        job->setCredential(new Credential(n % 2 ? "alice" : "bob", 1000, "staff", 1000));
        auto* s = new cmStep;
        s->setNumber(0);
        s->stepVars().group = "staff";
        s->stepVars().jobClass = "small";
        job->addStep(s);
        if (!s->initialize()) std::abort();
        const String id = s->id();
        queues.global_steppath.do_enqueue(s, &id);
        s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
        queues.add_to_user(s);
        queues.enqueue_step(s);
        jobs.push_back(job);
        steps.push_back(s);
    }
};

void BM_FileSteps(benchmark::State& state) {
    configure();
    double bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Cluster warm;  // the records every step shares
            warm.arrive(0);
        }
        const size_t before = mallinfo2().uordblks;
        auto* c = new Cluster;
        state.ResumeTiming();
        for (int i = 1; i <= kSteps; ++i) c->arrive(i);
        state.PauseTiming();
        bytes = static_cast<double>(mallinfo2().uordblks - before) / kSteps;
        delete c;
        state.ResumeTiming();
    }
    state.counters["steps_per_s"] =
        benchmark::Counter(static_cast<double>(kSteps) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["bytes_per_step"] = bytes;
}
BENCHMARK(BM_FileSteps)->Unit(benchmark::kMillisecond);

void BM_RequeueSteps(benchmark::State& state) {
    configure();
    Cluster c;
    for (int i = 1; i <= kSteps; ++i) c.arrive(i);
    for (auto _ : state) {
        for (cmStep* s : c.steps) {
            // Idle -> Hold: the step leaves its class and user queues.
            s->setFlag(USER_HOLD);
            c.queues.dequeue_step(s);
            c.queues.enqueue_step(s);
            // Hold -> Idle: admitted and filed again.
            s->clearFlag(USER_HOLD);
            c.queues.dequeue_step(s);
            s->user_class_rec->class_not_queued_queue.remove(s);
            s->group_class_rec->class_not_queued_queue.remove(s);
            c.queues.add_to_user(s);
            c.queues.enqueue_step(s);
        }
    }
    state.counters["requeues_per_s"] =
        benchmark::Counter(2.0 * kSteps * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RequeueSteps)->Unit(benchmark::kMillisecond);

}  // namespace
