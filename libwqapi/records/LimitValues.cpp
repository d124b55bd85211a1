// The process's table of the limit values records hold (see
// records/StepVars.h). Values live in blocks that are never moved or freed, so
// at() reads without a lock; holds, releases and the look-up of a value
// take the table's mutex, which only limits other than none ever reach.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "log/Debug.h"
#include "records/StepVars.h"

namespace {

struct ValueKey {
    int kind;
    long long hard;
    long long soft;
    int word1;
    int word2;
    bool operator==(const ValueKey&) const = default;
};

struct ValueHash {
    size_t operator()(const ValueKey& k) const {
        size_t h = std::hash<long long>()(k.hard);
        h = h * 1000003u ^ std::hash<long long>()(k.soft);
        h = h * 1000003u ^ static_cast<size_t>(static_cast<unsigned>(k.kind));
        h = h * 1000003u ^ static_cast<size_t>(static_cast<unsigned>(k.word1));
        h = h * 1000003u ^ static_cast<size_t>(static_cast<unsigned>(k.word2));
        return h;
    }
};

ValueKey key_of(const ProcessLimit& l) {
    return {l.kind(), l.hard(), l.soft(), l.word1, l.word2};
}

// Blocks of 256 values; the table of blocks is zeroed memory the allocator
// maps, so a process touches only the part of it that it fills.
constexpr unsigned kBlockBits = 8;
constexpr std::uint32_t kBlockSize = 1u << kBlockBits;
constexpr std::uint32_t kBlocks = 1u << 16;

struct Slot {
    ProcessLimit value;
    std::uint32_t holds = 0;
};

class Table {
public:
    Table() {
        if (!blocks_) WQEXCEPT("no memory for the table of limit values");
    }
    std::uint32_t hold(const ProcessLimit& l) {
        std::lock_guard<std::mutex> g(m_);
        const ValueKey k = key_of(l);
        auto it = index_.find(k);
        if (it != index_.end()) {
            ++slot(it->second).holds;
            return it->second;
        }
        const std::uint32_t i = fresh();
        Slot& s = slot(i);
        s.value = l;
        s.holds = 1;
        index_.emplace(k, i);
        return i;
    }
    void hold(std::uint32_t i) {
        std::lock_guard<std::mutex> g(m_);
        ++slot(i).holds;
    }
    void release(std::uint32_t i) {
        std::lock_guard<std::mutex> g(m_);
        Slot& s = slot(i);
        if (--s.holds > 0) return;
        index_.erase(key_of(s.value));
        free_.push_back(i);
    }
    const ProcessLimit& at(std::uint32_t i) const { return slot(i).value; }
    int distinct() {
        std::lock_guard<std::mutex> g(m_);
        return static_cast<int>(index_.size());
    }

private:
    Slot& slot(std::uint32_t i) const {
        return std::atomic_ref<Slot*>(blocks_[i >> kBlockBits]).load(std::memory_order_acquire)[i & (kBlockSize - 1)];
    }
    // Under m_: a free index, from the freed ones or a new block's.
    std::uint32_t fresh() {
        if (!free_.empty()) {
            const std::uint32_t i = free_.back();
            free_.pop_back();
            return i;
        }
        if (next_ % kBlockSize == 0 || next_ == 1) {
            if (next_ / kBlockSize >= kBlocks) WQEXCEPT("more than %u distinct limit values", kBlocks * kBlockSize);
            std::atomic_ref<Slot*>(blocks_[next_ / kBlockSize]).store(new Slot[kBlockSize], std::memory_order_release);
        }
        return next_++;
    }

    std::mutex m_;
    std::unordered_map<ValueKey, std::uint32_t, ValueHash> index_;
    std::vector<std::uint32_t> free_;
    // Index 0 is none and never handed out.
    std::uint32_t next_ = 1;
    Slot** blocks_ = static_cast<Slot**>(std::calloc(kBlocks, sizeof(Slot*)));
};

Table& table() {
    // Made once and never destroyed: records of static lifetime may let go
    // of their limits after every other static has gone.
    static Table* t = new Table;
    return *t;
}

}  // namespace

namespace limit_values {

std::uint32_t hold(const ProcessLimit& l) {
    return table().hold(l);
}
void hold(std::uint32_t index) {
    if (index) table().hold(index);
}
void release(std::uint32_t index) {
    if (index) table().release(index);
}
const ProcessLimit& at(std::uint32_t index) {
    return table().at(index);
}
int distinct() {
    return table().distinct();
}

}  // namespace limit_values
