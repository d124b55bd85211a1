// The backfill scheduler's preemption search and its per-cycle set-up: the
// classes' free machines and initiators, which system-preempted steps a
// step behind them could preempt again, and, for a step that fits nowhere
// now, the fewest running or starting steps whose preemption lets it
// start. Nothing is preempted here: the victims go to the job-start
// preemption collection with the step, which preempts them and starts the
// step once they are gone.
#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "core/cm.h"
#include "log/Debug.h"
#include "scheduler/AvailabilitySpace.h"
#include "scheduler/Hard.h"
#include "scheduler/HardInternal.h"
#include "scheduler/JobSort.h"
#include "scheduler/JobStartPreempt.h"
#include "scheduler/Placement.h"
#include "scheduler/PreemptTracker.h"
#include "scheduler/ResourceContainers.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/LockTrace.h"

namespace {

const char* sid(cmStep* s) {
    return s->id().c_str();
}

// The collection's lock comes before a step's: the step is released and
// taken again around it.
template <class F>
void under_collection(JobStartPreemptCollection* col, cmStep* step, const char* fn, F body) {
    // The caller must hold the step's write lock and not the collection's. The step is unguarded
    // by its own lock between these two calls, so what was read from it earlier may have changed
    // by the time the body runs. The body runs under both locks, and the step's is still held on
    // return.
    Step::unlock(step, fn, __LINE__);
    col->writeLock(fn);
    Step::writeLock(step, fn, __LINE__);
    body();
    col->unlock(fn);
}

}  // namespace

// Adds up, machine by machine, how many nodes and initiators each class has free, once for the
// real counts and once for virtual space 0, whose difference is kept as a change on the real
// amount. It also zeroes the class marks that computeStepPreemptDependencies fills, so it has to
// run first.
void Hard::initializeResources(int& machinesWithFreeInitiators, int& numDomains) {
    const char* fn = "void Hard::initializeResources(int&, int&)";
    cm* d = cm::thecm;
    machinesWithFreeInitiators = 0;
    numDomains = num_domains_;
    if (!d) return;
    TracedLock::write(d->classpath.lock(), fn, "classpath");
    d->classpath.do_scan(
        [](ClassRec* c, void*, void*) {
            // The machine walk below adds to these amounts, so without the reset the totals of the
            // last cycle would be counted again.
            for (ResourceAmount<int>* a : {&c->num_node_avail, &c->num_init_avail}) {
                a->setReal(0);
                a->clearChanges();
            }
            // Zero stands for a class that no system-preempted step can preempt; real positions
            // start at 1, so a zero mark is never beyond a step's own position.
            c->dependency_mark = 0;  // the class's preempt position
        },
        nullptr, nullptr);
    TracedLock::release(d->classpath.lock(), fn, "classpath");

    BT_Path::Stack p(0, 5);
    for (void* e = d->serverpath.cursor().locate_first(p); e; e = d->serverpath.cursor().locate_next(p)) {
        auto* m = static_cast<cmMachine*>(e);
        m->lock(fn);
        dprintfx(D_NEGOTIATE, "Machine %s with index number %d\n", m->name().c_str(), m->index);
        m->resetTopDogStartClassConstraints();
        // A negative max_starters falls back to the cpu count. Zero is kept as it is and leaves
        // the machine without free initiators.
        const int starters = m->max_starters() >= 0 ? m->max_starters() : m->cpus();
        const int free_now = starters - m->tasks_running.getReal();
        const int free_zero = starters - m->tasks_running.value(0);
        // A machine with no real free initiator adds nothing to any class, even when its space 0
        // count differs.
        if (free_now > 0) {
            ++machinesWithFreeInitiators;
            m->for_each_runclass([&](RunClassRec* r) {
                ClassRec* c = r->class_rec;
                if (!c) return;
                const int class_now = r->max - r->count.getReal();
                const int class_zero = r->max - r->count.value(0);
                if (class_now > 0) {
                    c->num_node_avail.setReal(c->num_node_avail.getReal() + 1);
                    // The node is counted as really free and taken off again in space 0. With 4
                    // starters, 3 tasks really running and 4 in space 0, free_now is 1 and
                    // free_zero is 0: the class gains one node, with a change of -1 in space 0.
                    if (free_zero <= 0 || class_zero <= 0) c->num_node_avail.addChange(0, -1);
                }
                // The class limit and the machine limit both bind, so the smaller counts; the
                // floor of 0 keeps a class or machine over its limit from lowering the totals of
                // others. A class with room for 2 on a machine with 1 free initiator adds 1.
                const int real = std::max(0, std::min(class_now, free_now));
                const int zero = std::max(0, std::min(class_zero, free_zero));
                c->num_init_avail.setReal(c->num_init_avail.getReal() + real);
                c->num_init_avail.addChange(0, zero - real);
            });
        }
        printResourceInventoryForMachine(m);
        m->unlock(fn);
    }
    // The tree walk reads this member: at zero, once there is a top dog, it skips steps whose
    // class has no preempt rule.
    machines_free_initiators_ = machinesWithFreeInitiators;
    printResourceInventoryForCluster();
    dprintfx(D_NEGOTIATE, "\t\t# of machines which have free initiators: %d \n", machinesWithFreeInitiators);
    dprintfx(D_NEGOTIATE, "Resource inventory completed\n");
    dprintfx(D_NEGOTIATE, "num_domains is %d, NumberOfBits %d\n", numDomains, number_of_bits_);
}

// Works in two passes, because a step's answer depends on steps behind it: the first leaves on
// each class the position of the last step whose rule names it, the second compares each step with
// its class's mark. If step 1 is of class x and step 2's rule names x, x is marked 2 and step 1
// gets 1, while step 2 gets 0 unless a later step can preempt it.
void Hard::computeStepPreemptDependencies() {
    const char* fn = "void Hard::computeStepPreemptDependencies()";
    cm* d = cm::thecm;
    if (!d) return;
    // The system-preempted tree is guarded by "Update Queues", which the cycle holds.
    std::vector<cmStep*> steps;
    d->systempreemptedpath.for_each([&steps](cmStep* s) { steps.push_back(s); });
    int all_position = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        const int position = static_cast<int>(i) + 1;
        Step::writeLock(s, fn, __LINE__);
        if (s->class_rec && s->class_rec->preempt_class_rule) {
            const PreemptClassRec& rule = *s->class_rec->preempt_class_rule;
            for (int k = 0; k < rule.size(); ++k) {
                if (rule.preempt_class_name[k] == "allclasses") {
                    // Positions only grow along the loop, so a plain assignment keeps the last
                    // one.
                    all_position = position;
                } else if (ClassRec* c = rule.preempt_class_rec[k]) {
                    c->dependency_mark = position;
                } else {
                    dprintfx(D_ALWAYS, "BF PR: computeStepPreemptDependencies() ERROR %s *pclass==NULL for %s!\n",
                             sid(s), rule.preempt_class_name[k].c_str());
                }
            }
        }
        Step::unlock(s, fn, __LINE__);
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        const int position = static_cast<int>(i) + 1;
        Step::writeLock(s, fn, __LINE__);
        const int class_position = s->class_rec ? s->class_rec->dependency_mark : 0;
        // The comparison is strict, so a step whose rule names its own class does not count as its
        // own preemptor.
        s->preempt_dependency = (position < class_position || position < all_position) ? 1 : 0;
        Step::unlock(s, fn, __LINE__);
    }
}

// First tries to start the step by ignoring the top dog alone. Failing that, it applies the
// preemption of all candidates, searches for the shortest sorted run of them that is enough, then
// spares each victim in that run that proves unneeded. The caller holds the step's write lock and
// has already failed to place it without preemption.
bool Hard::schedule_step_using_preemption(cmStep* step, cmStep*& topDog) {
    const char* fn = "bool Hard::schedule_step_using_preemption(cmStep*, cmStep*&)";
    using PRT = PreemptResourcesTracker;
    hard_detail::collection_ready(*this);
    JobStartPreemptCollection* col = JobStartPreemptCollection::instance();
    dprintfx(D_NEGOTIATE, "BF PR: schedule_step_using_preemption(%s)\n", sid(step));
    if (step->has_reservation_request()) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. %s is bound to reservation; preemption disabled for it.\n", sid(step));
        return false;
    }
    if (!step->class_rec || !step->class_rec->preempt_class_rule || step->class_rec->preempt_class_rule->size() == 0) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. %s has no preempt rules defined.\n", sid(step));
        return false;
    }
    const bool preempted = step->state() == Step::PREEMPTED;
    const bool idle = step->state() == Step::IDLE;
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Will preemption help?\n");
    // The window was computed for this step by the caller and is narrowed below; each return from
    // here on puts it back.
    const int saved_last = VirtualWindow::last_interfering;
    auto restore = [saved_last] { VirtualWindow::last_interfering = saved_last; };

    // Giving up the top dog's reservation in time may be enough.
    if (topDog && topDog != step && VirtualWindow::current().last > 0 && step->canPreemptStep(topDog)) {
        // With the last space at 0 the placement is tested against the present only, ignoring what
        // space 1 holds for the top dog. If the window already ended at 0, the top dog was no
        // obstacle and this try is not made.
        VirtualWindow::last_interfering = 0;
        std::unique_ptr<Accumulator> placement = schedule_step(step, 0);
        if (placement) {
            dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Preemption helps!!!!\n");
            dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. TopDog %s preempted by %s. Recomputing TopDog start time\n",
                     sid(topDog), sid(step));
            // Put back before the hand-over, so that the step is assigned under its own window and
            // not the one narrowed for the test.
            restore();
            hard_detail::collection_add(*this, step, placement.get(), idle);
            placement.reset();
            // The step's lock is let go before the top dog's is taken, so this code does not hold
            // both, and is taken again because the caller releases it. The new start time is
            // computed after the hand-over, so that it takes the step's placement into account.
            Step::unlock(step, fn, __LINE__);
            Step::writeLock(topDog, fn, __LINE__);
            const bool ok = compute_top_dog_start_time(topDog);
            Step::unlock(topDog, fn, __LINE__);
            Step::writeLock(step, fn, __LINE__);
            if (!ok) {
                dprintfx(D_ALWAYS,
                         "BF PR: ERROR: After preempting only TopDog %s, could not recompute its future start time!!\n",
                         sid(topDog));
                // The caller's pointer is cleared, which lets a later step become the top dog.
                topDog = nullptr;
            }
            return true;
        }
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. With just TopDog preempted, not enough resources.\n");
    }

    ClusterAvailabilityPreemptSpace space(step, this);
    space.initialize();
    const int n = space.count();
    if (n == 0) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. There is nothing to be preempted.\n");
        restore();
        return false;
    }
    JobSortHeuristic heuristic(step, &space.containers());
    // An index stands for the candidates from 0 up to it, and -1 for none. Trying the full set
    // first settles the hopeless case before any sorting or searching.
    space.setCurrentIndex(n - 1);
    if (!space.solutionExistsAtCurrentIndex()) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
        space.setCurrentIndex(-1);
        restore();
        return false;
    }
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Preemption helps!!!!\n");
    // Every candidate is applied: reordering them changes no space.
    heuristic.sort();
    // The full set, index n - 1, is known to work, so only shorter runs are searched. With 4
    // candidates the search covers 0 to 2, and a result of 1 means that candidates 0 and 1 are
    // enough. A single candidate leaves nothing to search.
    const int index = n > 1 ? space.lowerBound(0, n - 2) : 0;
    if (!space.solution() || index >= n) {
        dprintfx(D_ALWAYS, "BF PR: ERROR: Computational inconsistency at schedule_step_using_preemption(%s)\n",
                 sid(step));
        space.setCurrentIndex(-1);
        restore();
        return false;
    }
    // Read before the index is moved: the search may have ended on another index than the one
    // chosen, and virtual_assign_step is told when the two differ.
    const int last_tried = space.lastTestedIndex();
    space.setCurrentIndex(index);
    std::unique_ptr<Accumulator> placement = space.takeSolution();
    if (idle) virtual_assign_step(step, placement.get(), last_tried != index);

    std::vector<ResourceUpdatingContainer*>& cs = space.containers();
    for (int i = index + 1; i < n; ++i) cs[static_cast<size_t>(i)]->enabled = false;
    int remaining = index + 1;
    std::vector<cmStep*> direct;
    for (int i = 0; i <= index; ++i) {
        ResourceUpdatingContainer* c = cs[static_cast<size_t>(i)];
        if (auto* rc = dynamic_cast<ResourceUpdatingCMStepContainer*>(c)) {
            cmStep* victim = rc->step;
            int kind = 1;
            // When no rule is found for the victim it is treated as one of a named entry, so it
            // may still be spared.
            if (!step->getPreemptRuleForStep(victim, kind)) kind = 1;
            // A victim of an ALL entry that shares a machine with the step
            // always goes; the last one left always goes.
            if ((kind != 0 || !step->sharesMachinesWithStep(victim)) && remaining > 1) {
                // The requirements are built afresh for each victim and then raised by that
                // victim's share, so the test asks whether the step still fits if this one stays.
                // Shares of victims tried earlier do not pile up here.
                PRT::initializeRequirementsOnResources(step, PRT::SUSPEND);
                PRT::increaseRequirementsOnResourcesBy(victim, rc->preemptMethod);
                dprintfx(D_NEGOTIATE, "BF PR: req=%s, cur=%s\n", sid(victim), sid(step));
                if (test_schedule_with_requirements(step, preempted ? PRT::SUSPEND : PRT::TERMINATE)) {
                    // A spared victim takes its resources back at once, so the next test already
                    // counts them as used. With three victims, sparing the first two brings
                    // remaining from 3 to 1, and the third is then preempted without a test.
                    c->decreaseVirtualResources();
                    c->enabled = false;
                    --remaining;
                    continue;
                }
            }
            direct.push_back(victim);
        } else if (auto* sc = dynamic_cast<ResourceUpdatingStartingCMStepContainer*>(c)) {
            StartingCMStepContainer* starting = sc->startingContainer;
            cmStep* victim = starting ? starting->step : nullptr;
            if (!victim) continue;
            // Its extra stays given back: the step loses its place, and
            // with it what it held while it waited.
            c->enabled = false;
            under_collection(col, step, fn, [&] {
                col->preemptStartingCMStep(starting);
                // Only an idle victim has a placement to undo; a preempted one keeps its own
                // machines.
                if (victim->state() == Step::IDLE) virtual_unassign_step(victim);
            });
        }
    }
    // Taken back at the window they were applied with; then the window is
    // the cycle's again.
    space.setCurrentIndex(-1);
    restore();
    // Only running victims are listed, since the starting ones have already lost their place
    // above. The list can therefore be empty.
    under_collection(col, step, fn, [&] { col->addStartingCMStep(step, direct, {}); });
    return true;
}
