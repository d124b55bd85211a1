// Durable job stores and step updates of the job queue store. Every write
// is on disk when it returns; with sixteen writers the store gathers the
// writes that wait at the same moment into one commit. The store lives in
// a temporary directory under $TMPDIR (or /tmp), so the figures are those
// of that file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "records/Credential.h"
#include "records/Job.h"
#include "store/JobQueue.h"

namespace {

// One store for the whole run, removed at exit.
struct BenchStore {
    BenchStore() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/wqbench.XXXXXX";
        char* p = mkdtemp(tmpl.data());
        dir = p ? p : "/tmp";
        queue = new JobQueue((dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    }
    ~BenchStore() {
        delete queue;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    JobQueue* queue;
};

JobQueue& store() {
    static BenchStore s;
    return *s.queue;
}

std::atomic<int> g_next{1};

// A job of two steps with the fields a submitted job carries.
Job* make_job() {
    auto* job = Job::_allocFcn();
    int n = g_next.fetch_add(1);
    job->setNumber(n);
    job->setName("bench");
    job->setScheddHost("sched.bench");
    job->setSubmitHost("submit.bench");
    job->setQueueKey(n);
    job->setCredential(new Credential("alice", 1001, "staff", 50));
    job->environments().insert("PATH=/bin:/usr/bin HOME=/home/alice");
    for (int s = 0; s < 2; ++s) {
        Step* step = Step::_allocFcn();
        step->setNumber(s);
        step->setName("step");
        step->stepVars().jobClass = "small";
        step->stepVars().outputFile = "/home/alice/out";
        job->addStep(step);
    }
    job->get_ref("bench");
    return job;
}

void BM_DurableJobStore(benchmark::State& state) {
    JobQueue& q = store();
    for (auto _ : state) {
        Job* job = make_job();
        if (q.store(*job) != 0) state.SkipWithError("store failed");
        job->rel_ref("bench");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DurableStepUpdate(benchmark::State& state) {
    JobQueue& q = store();
    Job* job = make_job();
    q.store(*job);
    int i = 0;
    for (auto _ : state) {
        Step* s = job->step(i++ % 2);
        s->prio = i;
        if (q.update(*s) != 0) state.SkipWithError("update failed");
    }
    q.terminate(*job);
    job->rel_ref("bench");
    state.SetItemsProcessed(state.iterations());
}

// The same without a flush of its own: what committing a write costs
// beside the device (the reports of a step's way to Running).
void BM_UnflushedStepUpdate(benchmark::State& state) {
    JobQueue& q = store();
    Job* job = make_job();
    q.store(*job);
    int i = 0;
    for (auto _ : state) {
        Step* s = job->step(i++ % 2);
        s->prio = i;
        if (q.update(*s, JobQueue::Flush::Later) != 0) state.SkipWithError("update failed");
    }
    q.terminate(*job);
    job->rel_ref("bench");
    state.SetItemsProcessed(state.iterations());
}

// A submitted job's road in the store: stored, its steps updated as they
// start and end, and removed.
void BM_DurableJobLife(benchmark::State& state) {
    JobQueue& q = store();
    for (auto _ : state) {
        Job* job = make_job();
        q.store(*job);
        for (int s = 0; s < 2; ++s) {
            job->step(s)->setState(Step::RUNNING);
            q.update(*job->step(s));
            job->step(s)->setState(Step::COMPLETED);
            q.update(*job->step(s));
        }
        q.terminate(*job);
        job->rel_ref("bench");
    }
    state.SetItemsProcessed(state.iterations() * 6);
}

}  // namespace

BENCHMARK(BM_DurableJobStore)->UseRealTime();
BENCHMARK(BM_DurableJobStore)->Threads(16)->UseRealTime();
BENCHMARK(BM_DurableStepUpdate)->UseRealTime();
BENCHMARK(BM_DurableStepUpdate)->Threads(16)->UseRealTime();
BENCHMARK(BM_UnflushedStepUpdate);
BENCHMARK(BM_DurableJobLife)->Threads(16)->UseRealTime();
