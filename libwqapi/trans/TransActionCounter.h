// Per-machine counts of connections and transactions. The command driver
// counts inbound transactions on the sending machine's counter, the machine
// queues count connections and outbound transactions on the target
// machine's. Each machine's counter lives in a side table for the life of
// the process, like the machine records themselves.
#pragma once

#include <atomic>

#include "base/String.h"

class Machine;

class TransActionCounter {
public:
    enum countType {
        CONNECTIONS = 0,
        FAILED_CONNECTIONS = 1,
        IN_TRANSACTIONS = 2,
        FAILED_IN_TRANSACTIONS = 3,
        OUT_TRANSACTIONS = 4,
        FAILED_OUT_TRANSACTIONS = 5,
    };
    static constexpr int kCountTypes = 6;

    TransActionCounter() = default;
    TransActionCounter(const TransActionCounter&) = delete;
    TransActionCounter& operator=(const TransActionCounter&) = delete;

    // Adds one to a count; kinds outside 0..5 are ignored.
    void incrData(countType kind);
    // The count of a kind (0 for kinds outside 0..5).
    int getData(countType kind) const;
    void reset();

    // The six lines "Total Connections = %d.\n" .. "Failed Out Transactions
    // = %d.\n", in count-kind order.
    String text() const;
    // Logs the six lines under `flags`.
    void display(unsigned long long flags) const;

    // The counter of machine `m` (made on first use); null for a null
    // machine. The counter lives as long as the process.
    static TransActionCounter* of(const Machine* m);

    // Adds every count of `other` to this counter's (the start daemon's
    // performance data).
    void accumData(const TransActionCounter& other);
    // The counts summed over the counters of every machine.
    static void accumAll(TransActionCounter& out);

private:
    std::atomic<int> counts_[kCountTypes]{};
};
