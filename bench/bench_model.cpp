// Encoding and decoding a three-step job (two nodes of two tasks per step,
// three machines with statuses and usages) in memory, as a schedule daemon
// sends it to the central manager.
#include <benchmark/benchmark.h>

#include "records/Job.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// Builds 3 steps of 2 nodes with 2 tasks each, 12 Task records in all. The job is returned with
// one reference held under "bench", which the caller must give back with rel_ref.
Job* make_job() {
    WqMachine* machines[3];
    for (int i = 0; i < 3; ++i) machines[i] = Machine::get_machine(String::format("bench%d.example.com", i).c_str());
    auto* job = new Job;
    job->setNumber(1);
    job->setScheddHost("sched.example.com");
    job->setName("bench");
    job->setCredential(new Credential("alice", 1001, "staff", 50));
    for (int s = 0; s < 3; ++s) {
        auto* step = new Step;
        step->setNumber(s);
        step->setMode(Step::PARALLEL);
        step->stepVars().jobClass = "small";
        step->stepVars().outputFile = "/tmp/out";
        step->stepVars().wallClockLimit.set(3600, 3000);
        for (int n = 0; n < 2; ++n) {
            auto* node = new Node;
            node->setInstances(1, 2);
            for (int t = 0; t < 2; ++t) {
                auto* task = new Task;
                // Task 0 is the master with 1 task and task 1 the parallel one with 4, so each
                // node asks for 5 tasks.
                task->setParallelType(t ? Task::PARALLEL : Task::MASTER);
                task->setNumTasks(t ? 4 : 1);
                task->taskVars().executable = "/bin/prog";
                task->addResourceReq("ConsumableCpus", 1);
                task->addInstance(machines[t]->name(), t);
                node->addTask(task);
            }
            node->addMachine(machines[n]);
            step->addNode(node);
        }
        // Nodes and task instances use only the first two machines; the third enters the record
        // through this list alone.
        for (WqMachine* m : machines) step->addMachine(m)->state(Status::RUNNING);
        job->addStep(step);
    }
    job->get_ref("bench");
    return job;
}

// The record is ended before the buffer is taken, so that the buffer holds all of it. The buffer
// then belongs to this function, which copies it by explicit length, as binary data may contain
// zero bytes, and deletes it.
std::string encode(Job* job) {
    WqStream s(new MemoryDesc());
    job->route(s);
    s.endofrecord(true);
    datum d;
    s.take_buffer(d);
    std::string out(d.bytes, d.size);
    delete[] d.bytes;
    return out;
}

void BM_EncodeJob(benchmark::State& state) {
    Job* job = make_job();
    size_t bytes = 0;
    for (auto _ : state) {
        // The time includes setting up the stream and copying the result, not just routing the
        // job.
        std::string b = encode(job);
        bytes += b.size();
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    job->rel_ref("bench");
}
BENCHMARK(BM_EncodeJob);

void BM_DecodeJob(benchmark::State& state) {
    Job* job = make_job();
    std::string b = encode(job);
    for (auto _ : state) {
        datum d;
        d.size = static_cast<unsigned>(b.size());
        // The datum points into b without copying, so b has to outlive the stream; the same bytes
        // are decoded in every pass.
        d.bytes = b.data();
        WqStream s(d);
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) state.SkipWithError("decode failed");
        // Taking and dropping a reference frees the decoded job within the pass, so its
        // destruction is timed too.
        static_cast<Context*>(e)->get_ref("bench");
        static_cast<Context*>(e)->rel_ref("bench");
    }
    state.SetBytesProcessed(static_cast<int64_t>(b.size() * state.iterations()));
    state.counters["record_bytes"] = static_cast<double>(b.size());
    job->rel_ref("bench");
}
BENCHMARK(BM_DecodeJob);

}  // namespace
