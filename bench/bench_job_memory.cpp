// Memory of decoded jobs: 10,000 one-step jobs, each parsed from a job
// command file as the submit command builds it and encoded as it sends it
// (a Job with its credential, step list, one Step, StepVars, Node, Task and
// TaskVars), are decoded from their wire form and held, as a daemon holds
// its queue. A counting allocator gives the heap bytes and allocations per
// job (bytes and blocks held, allocations made while decoding); the sizes
// of the records themselves are reported beside them.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "jcf/JobCommandFile.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// Live heap bytes (as the allocator rounds them), live blocks, and
// allocations made.
std::atomic<long long> g_live{0};
std::atomic<long long> g_blocks{0};
std::atomic<long long> g_allocs{0};

void* counted_alloc(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    g_live.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    g_blocks.fetch_add(1, std::memory_order_relaxed);
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void counted_free(void* p) {
    if (!p) return;
    g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    g_blocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(size_t n) {
    return counted_alloc(n);
}
void* operator new[](size_t n) {
    return counted_alloc(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, size_t) noexcept {
    counted_free(p);
}

namespace {

constexpr int kJobs = 10000;

const char kCommandFile[] =
    "#!/bin/sh\n"
    "# @ job_name = bench\n"
    "# @ executable = /bin/true\n"
    "# @ arguments = 1 2 3\n"
    "# @ output = /tmp/bench.$(jobid).out\n"
    "# @ error = /tmp/bench.$(jobid).err\n"
    "# @ class = small\n"
    "# @ queue\n";

// The wire form of job `number`, as the submit command sends it to the
// schedule daemon.
std::string wire_job(int number) {
    Credential owner("alice", 1001, "staff", 50);
    JcfOptions o;
    o.owner = &owner;
    o.submitHost = "submit.example.com";
    o.scheddHost = "sched.example.com";
    o.jobNumber = number;
    o.submitCwd = "/home/alice";
    static const char* const env[] = {"HOME=/home/alice", "PATH=/usr/bin:/bin", nullptr};
    o.environment = env;
    o.now = 1700000000;
    o.checkFiles = false;
    Job* job = nullptr;
    JcfErrors errors;
    if (jcf_parse_text(kCommandFile, "bench.cmd", o, &job, errors) != 0 || !job) return std::string();
    job->setNumber(number);
    job->setScheddHost("sched.example.com");
    job->setQueueKey(number);
    job->setSubmitHost("submit.example.com");
    WqStream s(new MemoryDesc());
    {
        // The submit command's word: receiver the schedule daemon (2), the
        // job-arrival transaction.
        StreamRoute stamp(s, (2u << 24) | 7u);
        Element* e = job;
        s.route(e);
    }
    s.endofrecord(true);
    datum d;
    s.take_buffer(d);
    std::string out(d.bytes, d.size);
    delete[] d.bytes;
    job->rel_ref("bench");
    return out;
}

Job* decode(const std::string& b) {
    datum d;
    d.size = static_cast<unsigned>(b.size());
    d.bytes = const_cast<char*>(b.data());
    WqStream s(d);
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return nullptr;
    auto* job = dynamic_cast<Job*>(e);
    if (job) job->get_ref("bench");
    return job;
}

void BM_HoldDecodedJobs(benchmark::State& state) {
    std::vector<std::string> wire;
    wire.reserve(kJobs);
    for (int i = 0; i < kJobs; ++i) wire.push_back(wire_job(i + 1));
    if (wire[0].empty()) {
        state.SkipWithError("the job command file was refused");
        return;
    }
    std::vector<Job*> held;
    held.reserve(kJobs);
    long long bytes = 0, blocks = 0, allocs = 0;
    for (auto _ : state) {
        long long live0 = g_live.load(), blocks0 = g_blocks.load(), allocs0 = g_allocs.load();
        for (const std::string& b : wire) held.push_back(decode(b));
        bytes = g_live.load() - live0;
        blocks = g_blocks.load() - blocks0;
        allocs = g_allocs.load() - allocs0;
        state.PauseTiming();
        for (Job* j : held)
            if (j) j->rel_ref("bench");
        held.clear();
        state.ResumeTiming();
    }
    Job* one = decode(wire[0]);
    state.counters["bytes_per_job"] = static_cast<double>(bytes) / kJobs;
    state.counters["blocks_per_job"] = static_cast<double>(blocks) / kJobs;
    state.counters["allocs_per_job"] = static_cast<double>(allocs) / kJobs;
    state.counters["wire_bytes"] = static_cast<double>(wire[0].size());
    state.counters["steps"] = one ? one->stepCount() : 0;
    state.counters["sizeof_Job"] = sizeof(Job);
    state.counters["sizeof_Step"] = sizeof(Step);
    state.counters["sizeof_StepList"] = sizeof(StepList);
    state.counters["sizeof_StepVars"] = sizeof(StepVars);
    state.counters["sizeof_WqLimit"] = sizeof(WqLimit);
    state.counters["sizeof_Node"] = sizeof(Node);
    state.counters["sizeof_Task"] = sizeof(Task);
    state.counters["sizeof_TaskVars"] = sizeof(TaskVars);
    state.counters["sizeof_Credential"] = sizeof(Credential);
    if (one) one->rel_ref("bench");
}
BENCHMARK(BM_HoldDecodedJobs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
