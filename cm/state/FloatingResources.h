// The cluster's floating consumable resources: a pool that belongs to no
// machine (site licences, say), configured by FLOATING_RESOURCES in the
// same "Name(amount)" words as a machine's resources. A step's requirement
// of a resource its machine does not have is charged here, held by step
// identifier like a machine's resource, and given back once at its end.
//
// Which resources a preempted step gives back (machine and floating alike)
// is PREEMPTABLE_RESOURCES: resource names, or ALL.
//
// Guarded by "Update Queues" (every charge, release, look-up and
// reconfiguration runs under it).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/String.h"
#include "records/Adapter.h"

class FloatingResources {
public:
    // The resources from `text`; `preemptable` the words of
    // PREEMPTABLE_RESOURCES. A resource known already keeps what steps
    // hold of it; one no longer configured keeps its holdings with a total
    // of 0, so its holders give it back and no new step gets it.
    void configure(const String& text, const std::vector<String>& preemptable);
    // Marks every resource of `list` preemptable or not by the configured words.
    void mark(ContextVector<WqResource>& list) const;
    bool is_preemptable(const String& name) const;

    WqResource* get(const String& name) const;  // name without case
    int count() const { return static_cast<int>(pool_.size()); }
    WqResource* at(int i) const { return pool_[static_cast<size_t>(i)].get(); }

    // Every resource gives back what the step holds (`selection` a
    // WqResource::Selection); the amount given back in all.
    long long release(const String& step, int selection);

private:
    std::vector<std::unique_ptr<WqResource>> pool_;
    bool all_preemptable_ = true;
    std::vector<String> preemptable_;
};

// "Name(amount [unit])" words (memory in megabytes unless a unit b, kb, mb,
// gb or tb follows); a word that does not read is logged with `owner`
// ("machine node2", "the cluster") and left out, the others still count.
// With `reported`, ConsumableCpus(ALL) and ConsumableMemory(ALL) read as
// kReportedAmount: the machine's processors or real memory, as its start
// daemon reports them.
inline constexpr long long kReportedAmount = -1;
std::vector<std::pair<String, long long>> parse_consumable_resources(const std::string& text, const String& owner,
                                                                     bool reported = false);
