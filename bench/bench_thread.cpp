// Locks and timer queues: Semaphore p/v and pr/v alone and with four
// threads on one lock, and the TimeDelayQueue's enqueue and processing.
#include <benchmark/benchmark.h>

#include <vector>

#include "thread/Semaphore.h"
#include "thread/TimeDelayQueue.h"

namespace {

void BM_SemaphorePV(benchmark::State& state) {
    static Semaphore* sem = new Semaphore(1, 0);
    for (auto _ : state) {
        sem->p();
        sem->v();
    }
}
BENCHMARK(BM_SemaphorePV);
BENCHMARK(BM_SemaphorePV)->Threads(4)->UseRealTime();

void BM_SemaphorePrV(benchmark::State& state) {
    static Semaphore* sem = new Semaphore(1, 0);
    for (auto _ : state) {
        sem->pr();
        sem->v();
    }
}
BENCHMARK(BM_SemaphorePrV);
BENCHMARK(BM_SemaphorePrV)->Threads(4)->UseRealTime();

struct Item {
    int id;
    time_t due;
};

int byDueThenId(void* a, void* b) {
    auto* x = static_cast<Item*>(a);
    auto* y = static_cast<Item*>(b);
    if (x->due != y->due) return x->due < y->due ? -1 : 1;
    return (x->id > y->id) - (x->id < y->id);
}

class BenchQueue : public TimeDelayQueue {
public:
    BenchQueue() : TimeDelayQueue(byDueThenId) {}
    ~BenchQueue() override { stop(); }
    void set_timestamp(Context*) override {}
    time_t get_timestamp(Context* c) override { return reinterpret_cast<Item*>(c)->due; }
    int process(Context* c) override { return dequeue(c); }
};

std::vector<Item> makeItems(int n, time_t base) {
    std::vector<Item> items(n);
    for (int i = 0; i < n; ++i) items[i] = {i, base + (i * 7919) % n};
    return items;
}

// One enqueue and one dequeue into a queue holding range(0) elements.
void BM_TimeDelayQueueEnqueue(benchmark::State& state) {
    BenchQueue q;
    int n = static_cast<int>(state.range(0));
    std::vector<Item> items = makeItems(n + 1, TimeDelayQueue::now() + 3600);
    for (int i = 0; i < n; ++i) q.enqueue(reinterpret_cast<Context*>(&items[i]));
    Context* extra = reinterpret_cast<Context*>(&items[n]);
    for (auto _ : state) {
        q.enqueue(extra);
        q.dequeue(extra);
    }
}
BENCHMARK(BM_TimeDelayQueueEnqueue)->Arg(100)->Arg(10000);

// One interval that processes (and so dequeues) range(0) due elements.
void BM_TimeDelayQueueProcess(benchmark::State& state) {
    BenchQueue q;
    int n = static_cast<int>(state.range(0));
    std::vector<Item> items = makeItems(n, TimeDelayQueue::now() - 3600);
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& it : items) q.enqueue(reinterpret_cast<Context*>(&it));
        state.ResumeTiming();
        q.timerLock().p();  // the timer's thread holds it around the action
        q.IntervalAction();
        q.timerLock().v();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TimeDelayQueueProcess)->Arg(100)->Arg(10000);

}  // namespace
