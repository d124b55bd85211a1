/*
 * Keeps the cluster-wide pool of consumable resources and decides which resources a preempted step
 * gives back. configure() replaces the preemptable words, merges the new amounts into the pool and
 * marks its entries again; release() walks the pool and collects what one step holds. Entries are
 * retired with a total of 0 and not erased, so a pointer from get() stays usable across a
 * reconfiguration.
 */
#include "state/FloatingResources.h"

#include "log/Debug.h"

void FloatingResources::configure(const String& text, const std::vector<String>& preemptable) {
    all_preemptable_ = false;
    preemptable_.clear();
    for (const String& w : preemptable) {
        if (stricmp(w.c_str(), "ALL") == 0) all_preemptable_ = true;
        preemptable_.push_back(w);
    }
    const auto configured = parse_consumable_resources(text.c_str(), "the cluster");
    for (const auto& r : pool_) {
        bool kept = false;
        for (const auto& [n, amount] : configured) kept = kept || stricmp(n.c_str(), r->name().c_str()) == 0;
        // Testing the total as well keeps a resource that was retired earlier from being logged
        // again at each reconfiguration.
        if (!kept && r->total() != 0) {
            dprintfx(D_ALWAYS, "The floating consumable resource %s is no longer configured; %lld stay held.\n",
                     r->name().c_str(), r->used());
            r->setTotal(0);
        }
    }
    for (const auto& [n, amount] : configured) {
        // If two pairs carry the same name, the second finds the entry the first one made, and its
        // amount wins.
        if (WqResource* r = get(n)) {
            r->setTotal(amount);
            continue;
        }
        pool_.push_back(std::make_unique<WqResource>(n, amount));
    }
    // Comes last, since new entries need their first mark and old ones may be affected by changed
    // words.
    for (const auto& r : pool_) r->setPreemptable(is_preemptable(r->name()));
}

bool FloatingResources::is_preemptable(const String& name) const {
    if (all_preemptable_) return true;
    for (const String& w : preemptable_)
        if (stricmp(w.c_str(), name.c_str()) == 0) return true;
    return false;
}

void FloatingResources::mark(ContextVector<WqResource>& list) const {
    for (int i = 0; i < list.size(); ++i)
        if (WqResource* r = list[i]) r->setPreemptable(is_preemptable(r->name()));
}

WqResource* FloatingResources::get(const String& name) const {
    for (const auto& r : pool_)
        if (stricmp(r->name().c_str(), name.c_str()) == 0) return r.get();
    return nullptr;
}

long long FloatingResources::release(const String& step, int selection) {
    long long all = 0;
    for (const auto& r : pool_) {
        if (!r->selected(selection)) continue;
        const long long amount = r->releaseStep(step);
        if (!amount) continue;
        all += amount;
        dprintfx(D_NEGOTIATE | D_RESOURCE, "CONS step %s gave back %lld of floating %s; %lld of %lld left\n",
                 step.c_str(), amount, r->name().c_str(), r->available(), r->total());
    }
    return all;
}
