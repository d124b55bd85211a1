// TEMPORARY: the per-cycle set-up the backfill cycle needs until the
// preemption search and its set-up (HardPreempt.cpp) land; this file goes
// when they do. Only the class counters and the machines' top-dog limits
// are set up; no step is ever preempted from here.
#include <algorithm>
#include <climits>
#include <vector>

#include "ClassRec.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "scheduler/Hard.h"
#include "util/Debug.h"

// Zeroes the class counters first, then rebuilds them by adding up the machines one at a time.
// With no central manager the outputs are still set: 0 machines and num_domains_.
void Hard::initializeResources(int& machinesWithFreeInitiators, int& numDomains) {
    const char* fn = "void Hard::initializeResources(int&, int&)";
    cm* d = cm::thecm;
    machinesWithFreeInitiators = 0;
    numDomains = num_domains_;
    if (!d) return;
    TracedLock::write(d->classpath.lock(), fn, "classpath");
    d->classpath.do_scan(
        [](ClassRec* c, void*, void*) {
            for (ResourceAmount<int>* a : {&c->num_node_avail, &c->num_init_avail}) {
                a->setReal(0);
                a->clearChanges();
            }
        },
        nullptr, nullptr);
    TracedLock::release(d->classpath.lock(), fn, "classpath");

    BT_Path::Stack p(0, 5);
    for (void* e = d->serverpath.cursor().locate_first(p); e; e = d->serverpath.cursor().locate_next(p)) {
        auto* m = static_cast<cmMachine*>(e);
        m->lock(fn);
        dprintfx(D_NEGOTIATE, "Machine %s with index number %d\n", m->name().c_str(), m->index);
        m->resetTopDogStartClassConstraints();
        // A negative max_starters means no limit was given, so the number of cpus stands in for
        // it.
        const int starters = m->max_starters() >= 0 ? m->max_starters() : m->cpus();
        const int free_now = starters - m->tasks_running.getReal();
        const int free_zero = starters - m->tasks_running.value(0);
        // A machine with no real starter free adds nothing to its classes, not even a change at
        // index 0.
        if (free_now > 0) {
            ++machinesWithFreeInitiators;
            m->for_each_runclass([&](RunClassRec* r) {
                ClassRec* c = r->class_rec;
                if (!c) return;
                const int class_now = r->max - r->count.getReal();
                const int class_zero = r->max - r->count.value(0);
                if (class_now > 0) {
                    c->num_node_avail.setReal(c->num_node_avail.getReal() + 1);
                    // The node is counted by its real room and taken back at index 0 if either the
                    // machine or the class has none left there.
                    if (free_zero <= 0 || class_zero <= 0) c->num_node_avail.addChange(0, -1);
                }
                // The tighter of class room and machine room counts, never below 0. With class_now
                // 3, free_now 2, class_zero 1 and free_zero 2, real is 2 and zero is 1, so 2 is
                // added to the real amount and -1 as the change.
                const int real = std::max(0, std::min(class_now, free_now));
                const int zero = std::max(0, std::min(class_zero, free_zero));
                c->num_init_avail.setReal(c->num_init_avail.getReal() + real);
                c->num_init_avail.addChange(0, zero - real);
            });
        }
        printResourceInventoryForMachine(m);
        m->unlock(fn);
    }
    printResourceInventoryForCluster();
    dprintfx(D_NEGOTIATE, "\t\t# of machines which have free initiators: %d \n", machinesWithFreeInitiators);
    dprintfx(D_NEGOTIATE, "Resource inventory completed\n");
    dprintfx(D_NEGOTIATE, "num_domains is %d, NumberOfBits %d\n", numDomains, number_of_bits_);
}

// Computes nothing; the empty body satisfies the callers.
void Hard::computeStepPreemptDependencies() {}

// Reports failure for every step and leaves the second argument untouched, so a caller's top dog
// is unchanged.
bool Hard::schedule_step_using_preemption(cmStep* step, cmStep*&) {
    dprintfx(D_NEGOTIATE, "BF PR: schedule_step_using_preemption(%s)\n", step->id().c_str());
    return false;
}
