// Sorted index costs at the central manager's scale: 100k elements.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "thread/BTreeManager.h"

namespace {

// Times filling, searching, emptying and walking a BTreeManager of 100,000 elements. The tree
// works on pointers to elements held in vectors outside it, so those vectors must outlive it and
// must not move. Most benchmarks share one shuffled set, whose reference counts carry over from
// one to the next; the counts are plain integers, fit for one thread.
struct Step {
    int key;
    int refs = 0;
    void get_ref() { ++refs; }
    void rel_ref() { --refs; }
};

int cmp_step(void* key, void* elem) {
    int a = *static_cast<int*>(key), b = static_cast<Step*>(elem)->key;
    // Yields -1, 0 or 1 without subtracting the keys, which could overflow: 3 against 4 gives 0 -
    // 1 = -1.
    return (a > b) - (a < b);
}

constexpr int kElements = 100000;

std::vector<Step>& steps() {
    static std::vector<Step> s = [] {
        std::vector<Step> v(kElements);
        for (int i = 0; i < kElements; ++i) v[static_cast<size_t>(i)].key = i * 2;
        // Shuffling moves the elements, so it comes before their addresses reach a tree. The fixed
        // seed repeats the same order in each run.
        std::shuffle(v.begin(), v.end(), std::mt19937(7));
        return v;
    }();
    return s;
}

void BM_EnqueueRandomOrder(benchmark::State& state) {
    auto& s = steps();
    for (auto _ : state) {
        BTreeManager<Step, int> m(cmp_step);
        for (Step& st : s) m.do_enqueue(&st, &st.key);
        benchmark::DoNotOptimize(m.count());
    }  // includes the destructor's walk that releases the references
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_EnqueueRandomOrder)->Unit(benchmark::kMillisecond);

void BM_EnqueueAscending(benchmark::State& state) {
    std::vector<Step> s(kElements);
    for (int i = 0; i < kElements; ++i) s[static_cast<size_t>(i)].key = i;
    for (auto _ : state) {
        BTreeManager<Step, int> m(cmp_step);
        for (Step& st : s) m.do_enqueue(&st, &st.key);
        benchmark::DoNotOptimize(m.count());
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_EnqueueAscending)->Unit(benchmark::kMillisecond);

void BM_FindLocked(benchmark::State& state) {
    auto& s = steps();
    BTreeManager<Step, int> m(cmp_step);
    for (Step& st : s) m.enqueue(&st, &st.key);
    std::vector<int> keys(kElements);
    // Stored keys are the even numbers below 200,000. The even modulus keeps parity, so even i
    // hits and odd i misses: i = 1 asks for 7919 (absent), i = 26 for 205,894 - 200,000 = 5,894
    // (present).
    for (int i = 0; i < kElements; ++i) keys[static_cast<size_t>(i)] = (i * 7919) % (2 * kElements);  // half miss
    for (auto _ : state) {
        int hits = 0;
        for (int k : keys)
            if (Step* f = m.find(&k)) {
                // Gives back the reference that came with the found element, or the shared counts
                // would grow with each hit.
                f->rel_ref();
                ++hits;
            }
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_FindLocked)->Unit(benchmark::kMillisecond);

void BM_DequeueAll(benchmark::State& state) {
    auto& s = steps();
    for (auto _ : state) {
        // The timed loop empties the tree, so each iteration needs a full one, filled off the
        // clock.
        state.PauseTiming();
        auto m = std::make_unique<BTreeManager<Step, int>>(cmp_step);
        for (Step& st : s) m->do_enqueue(&st, &st.key);
        state.ResumeTiming();
        for (Step& st : s) m->do_dequeue(&st.key);
        benchmark::DoNotOptimize(m->count());
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_DequeueAll)->Unit(benchmark::kMillisecond);

void BM_WalkInOrder(benchmark::State& state) {
    auto& s = steps();
    BTreeManager<Step, int> m(cmp_step);
    for (Step& st : s) m.do_enqueue(&st, &st.key);
    BTreeManager<Step, int>::Path path(0, 5);
    for (auto _ : state) {
        // The keys add up to 9,999,900,000, too much for a 32-bit int.
        long sum = 0;
        for (void* e = m.cursor().locate_first(path); e; e = m.cursor().locate_next(path))
            sum += static_cast<Step*>(e)->key;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_WalkInOrder)->Unit(benchmark::kMillisecond);

}  // namespace
