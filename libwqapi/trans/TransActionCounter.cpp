// Per-machine transaction counters, kept beside the machine records.
#include "trans/TransActionCounter.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "log/Debug.h"

namespace {

// Indexed by count kind, so the order must follow countType: text and display print kLabels[i]
// beside counts_[i], and a swapped pair would put a count under the wrong name.
const char* const kLabels[TransActionCounter::kCountTypes] = {
    "Total Connections",      "Failed Connections",     "Total In Transactions",
    "Failed In Transactions", "Total Out Transactions", "Failed Out Transactions",
};

struct CounterTable {
    std::mutex m;
    std::unordered_map<const Machine*, std::unique_ptr<TransActionCounter>> counters;
};

// Never destroyed: sender and listener threads may count while the process
// ends.
CounterTable& table() {
    static CounterTable* t = new CounterTable;
    return *t;
}

// countType is a plain enum, so a cast can bring in a value outside it; testing both ends keeps
// incrData and getData inside counts_.
bool valid(TransActionCounter::countType k) {
    return k >= 0 && k < TransActionCounter::kCountTypes;
}

}  // namespace

void TransActionCounter::incrData(countType kind) {
    if (valid(kind)) counts_[kind].fetch_add(1, std::memory_order_relaxed);
}

int TransActionCounter::getData(countType kind) const {
    return valid(kind) ? counts_[kind].load(std::memory_order_relaxed) : 0;
}

void TransActionCounter::reset() {
    for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
}

String TransActionCounter::text() const {
    String out;
    for (int i = 0; i < kCountTypes; ++i) out += String::format("%s = %d.\n", kLabels[i], getData(countType(i)));
    return out;
}

void TransActionCounter::display(unsigned long long flags) const {
    for (int i = 0; i < kCountTypes; ++i) dprintfx(flags, "%s = %d.\n", kLabels[i], getData(countType(i)));
}

TransActionCounter* TransActionCounter::of(const Machine* m) {
    // A pointer that is negative when read as a signed integer gets null like a null one, so no
    // table entry is made for it; callers must test the result.
    if (!m || reinterpret_cast<intptr_t>(m) < 0) return nullptr;
    CounterTable& t = table();
    std::lock_guard<std::mutex> g(t.m);
    // A new machine's empty slot is filled under the same lock, so two threads asking first for
    // one machine share one counter.
    auto& slot = t.counters[m];
    if (!slot) slot = std::make_unique<TransActionCounter>();
    return slot.get();
}

void TransActionCounter::accumData(const TransActionCounter& other) {
    for (int k = 0; k < kCountTypes; ++k)
        counts_[k].fetch_add(other.counts_[k].load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Adds to what out already holds, without a reset. A table counter passed as out is skipped, or
// its own count of 3 would become 6.
void TransActionCounter::accumAll(TransActionCounter& out) {
    CounterTable& t = table();
    std::lock_guard<std::mutex> g(t.m);
    for (const auto& entry : t.counters)
        if (entry.second.get() != &out) out.accumData(*entry.second);
}
