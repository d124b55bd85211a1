// Work for many keys on a few threads, each key's in its order (SerialLanes.h).
#include "core/SerialLanes.h"

#include <algorithm>

#include "log/Debug.h"

SerialLanes::~SerialLanes() {
    stop();
}

void SerialLanes::start(int threads) {
    std::lock_guard<RankedMutex> g(lock_);
    if (started_) return;
    started_ = true;
    stopping_ = false;
    const int n = std::max(threads, 1);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
    dprintfx(D_ALWAYS, "%s: %d threads.\n", name_, n);
}

bool SerialLanes::running() const {
    std::lock_guard<RankedMutex> g(lock_);
    return started_;
}

void SerialLanes::stop() {
    std::vector<std::thread> ending;
    {
        std::lock_guard<RankedMutex> g(lock_);
        if (!started_ || stopping_) return;
        stopping_ = true;
        ending.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& t : ending) t.join();
    // A post that came after the last thread looked is run here.
    std::deque<Piece> left;
    Counts c;
    {
        std::lock_guard<RankedMutex> g(lock_);
        for (auto& [key, pieces] : keys_)
            for (Piece& p : pieces) left.push_back(std::move(p));
        keys_.clear();
        ready_.clear();
        queued_ = 0;
        started_ = false;
        stopping_ = false;
        c = counts_;
    }
    for (Piece& p : left) p.work();
    const double mean = c.posted > 0 ? static_cast<double>(c.waitUs) / static_cast<double>(c.posted) / 1000.0 : 0.0;
    dprintfx(D_ALWAYS,
             "%s: stopped after %lld pieces on %zu threads (%lld on the callers' threads); wait mean %.2f ms, "
             "longest %.2f ms; deepest queue %zu.\n",
             name_, c.posted, ending.size(), c.inline_, mean, static_cast<double>(c.longestWaitUs) / 1000.0, c.deepest);
}

void SerialLanes::post(const std::string& key, std::function<void()> work) {
    bool queued = false, wake = false;
    {
        std::lock_guard<RankedMutex> g(lock_);
        if (started_) {
            auto& pieces = keys_[key];
            const bool idle = pieces.empty();
            pieces.push_back(Piece{std::move(work), Clock::now()});
            ++counts_.posted;
            counts_.deepest = std::max(counts_.deepest, ++queued_);
            if (idle) ready_.push_back(key);
            queued = true;
            wake = idle;
        } else {
            ++counts_.inline_;
        }
    }
    // A thread is woken once the lock is free: woken under it, it would
    // wait for this thread's unlock before it could look.
    if (wake) wake_.notify_one();
    if (!queued) work();
}

int SerialLanes::queuedBehind(const std::string& key) const {
    std::lock_guard<RankedMutex> g(lock_);
    auto it = keys_.find(key);
    return it == keys_.end() || it->second.empty() ? 0 : static_cast<int>(it->second.size()) - 1;
}

SerialLanes::Counts SerialLanes::counts() const {
    std::lock_guard<RankedMutex> g(lock_);
    return counts_;
}

void SerialLanes::loop() {
    std::unique_lock<RankedMutex> g(lock_);
    for (;;) {
        wake_.wait(g, [this] { return !ready_.empty() || stopping_; });
        if (ready_.empty()) return;  // stopping, and nothing left to run
        std::string key = std::move(ready_.front());
        ready_.pop_front();
        auto it = keys_.find(key);
        if (it == keys_.end() || it->second.empty()) continue;
        // The piece stays at its key's front while it runs, so the key's
        // next one waits for it.
        std::function<void()> work = std::move(it->second.front().work);
        const long long waited =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - it->second.front().posted).count();
        counts_.waitUs += waited;
        counts_.longestWaitUs = std::max(counts_.longestWaitUs, waited);
        g.unlock();
        work();
        work = nullptr;  // what the piece held goes before the lock is taken
        g.lock();
        --queued_;
        it = keys_.find(key);
        it->second.pop_front();
        if (it->second.empty())
            keys_.erase(it);
        else
            ready_.push_back(std::move(key));
    }
}
