#include "scheduler/CycleSteps.h"

#include <algorithm>

#include "base/String.h"
#include "thread/LockTrace.h"

namespace cycle_steps {
namespace {

const char kRef[] = "cycle_steps";

// The cycle's thread's own: on any other thread (a report handled while
// no cycle runs) there is no index and the walk is the full one.
thread_local bool g_active = false;
thread_local std::vector<cmStep*> g_steps;

bool id_less(cmStep* a, cmStep* b) {
    return strcmpx(a->id().c_str(), b->id().c_str()) < 0;
}

// What a top-dog search or a reset of space 1 can find on a step: a state
// that holds machines, counted uses, or a place on the start collection.
bool holds_something(cmStep* s) {
    switch (s->state()) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::REMOVE_PENDING:
        case Step::RESUME_PENDING:
            return true;
        default:
            return !s->counted_uses.empty() || s->starting != 0;
    }
}

}  // namespace

Scope::Scope(cmQueues& queues) {
    static const char fn[] = "cycle_steps::Scope::Scope(cmQueues&)";
    g_steps.clear();
    TracedLock::read(queues.global_steppath.lock(), fn, "global_steppath");
    BT_Path::Stack p(0, 5);
    for (void* e = queues.global_steppath.cursor().locate_first(p); e;
         e = queues.global_steppath.cursor().locate_next(p)) {
        auto* s = static_cast<cmStep*>(e);
        if (!holds_something(s)) continue;
        s->get_ref(kRef);
        g_steps.push_back(s);
    }
    TracedLock::release(queues.global_steppath.lock(), fn, "global_steppath");
    g_active = true;
}

Scope::~Scope() {
    g_active = false;
    std::vector<cmStep*> held;
    held.swap(g_steps);
    for (cmStep* s : held) s->rel_ref(kRef);
}

void add(cmStep* step) {
    if (!g_active || !step) return;
    auto at = std::lower_bound(g_steps.begin(), g_steps.end(), step, id_less);
    if (at != g_steps.end() && *at == step) return;
    step->get_ref(kRef);
    g_steps.insert(at, step);
}

const std::vector<cmStep*>* steps() {
    return g_active ? &g_steps : nullptr;
}

}  // namespace cycle_steps
