// Refusals logged at a bounded rate per peer. A peer that keeps sending
// what is refused (bad openings, unknown codes, records past the bound,
// codes it may not send) would otherwise fill the log: the first kBurst
// refusals of a peer in an interval are logged, the rest counted, and the
// count is logged as one line with the peer's next logged refusal.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

class RefusalLog {
public:
    static constexpr int kBurst = 10;
    static constexpr int64_t kIntervalNs = 60LL * 1'000'000'000;
    static constexpr size_t kMaxPeers = 4096;

    struct Verdict {
        bool log = false;    // this refusal is logged
        int suppressed = 0;  // refusals not logged before it (log only)
        time_t since = 0;    // wall time of the first of them
    };
    // Notes one refusal from `peer` (an address, with the uid where known).
    Verdict note(const std::string& peer);
    // Forgets every peer (tests).
    void clear();

    // The process's log of refusals.
    static RefusalLog& shared();

private:
    struct Window {
        int64_t start_ns = 0;
        int logged = 0;
        int suppressed = 0;
        time_t first_suppressed = 0;
    };
    std::mutex lock_;  // innermost
    std::map<std::string, Window> peers_;
};

// Logs (D_ALWAYS) one refusal of `peer`'s through RefusalLog::shared(): the
// formatted line when the peer is under its rate, preceded by a line
// "(N more refused from <peer> since <time>)" for what was held back.
void log_refusal(const char* peer, const char* format, ...) __attribute__((format(printf, 2, 3)));
