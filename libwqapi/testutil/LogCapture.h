// Test helpers shared by the library's tests: a printer that records every
// line logged while it lives (it is the default printer meanwhile, with the
// given categories enabled), and a bounded poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/Debug.h"

class LogCapture {
public:
    explicit LogCapture(uint64_t flags = D_ALWAYS);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Lines containing `text`.
    int count(const std::string& text) const;
    // Index of the first line containing `text`, -1 when none.
    int index_of(const std::string& text) const;
    // Waits up to timeout_ms for a line containing `text`.
    bool wait_for(const std::string& text, int timeout_ms = 2000) const;
    void clear();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Polls `cond` until it holds or `timeout_ms` pass; returns its last value.
template <class F>
bool eventually(F cond, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
