// The availability spaces of the backfill scheduler: filling them from the
// collection's starting steps, the running steps and the reservations;
// moving the index through them; the lower-bound search.
#include "scheduler/AvailabilitySpace.h"

#include <algorithm>
#include <climits>

#include "core/cm.h"
#include "log/Debug.h"
#include "records/Reservation.h"
#include "records/StepVars.h"
#include "scheduler/CycleSteps.h"
#include "scheduler/Hard.h"
#include "scheduler/JobStartPreempt.h"
#include "scheduler/Placement.h"
#include "scheduler/ResourceContainers.h"
#include "state/ClassRec.h"
#include "state/cmStep.h"
#include "thread/LockTrace.h"

namespace {

// Adds in 64 bits and cuts off at INT_MAX. A now of 1700000000 with a limit of 600000000 would
// give 2300000000 and returns 2147483647. A negative limit also counts as endless, and such a step
// sorts last.
long saturated_end(long now, long long limit) {
    const long long e = static_cast<long long>(now) + limit;
    return e > INT_MAX || limit < 0 ? INT_MAX : static_cast<long>(e);
}

const char* sid(cmStep* s) {
    return s->id().c_str();
}

}  // namespace

// Reading the iterator has a side effect: it moves the whole space to this position, releasing or
// taking back resources, and then tries a placement. It is no cheap look.
int ClusterAvailabilitySpaceIter::operator*() const {
    space_->setCurrentIndex(position_);
    return space_->solutionExistsAtCurrentIndex() ? 1 : 0;
}

ClusterAvailabilitySpace::ClusterAvailabilitySpace(cmStep* step, Hard* scheduler)
    : step_(step), scheduler_(scheduler) {}

ClusterAvailabilitySpace::~ClusterAvailabilitySpace() {
    clearContainers();
}

// The space owns its containers. Both retrieve methods call this first, so filling the space again
// does not leak the earlier set.
void ClusterAvailabilitySpace::clearContainers() {
    for (ResourceUpdatingContainer* c : containers_) delete c;
    containers_.clear();
}

void ClusterAvailabilitySpace::initialize() {
    retrieveResourceContainers();
}

// Index i stands for the state in which containers 0 to i have virtually given up their resources,
// and -1 for the present state with none released. Going from 1 to 4 releases 2, 3 and 4; going
// back to 1 takes the same three back.
void ClusterAvailabilitySpace::setCurrentIndex(int index) {
    dprintfx(D_NEGOTIATE, "BF PR: setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", index, current_index_);
    // A disabled space keeps its index where it is, so no resources are moved.
    if (index == current_index_ || disabled_) return;
    const int n = static_cast<int>(containers_.size());
    if (index > current_index_) {
        // The bound on n lets an index lie past the last container. With three containers, index 5
        // releases up to container 2, and the way back to 1 takes back container 2 alone.
        for (int i = current_index_ + 1; i <= index && i < n; ++i)
            containers_[static_cast<size_t>(i)]->increaseVirtualResources();
    } else {
        for (int i = index + 1; i <= current_index_ && i < n; ++i)
            if (i >= 0) containers_[static_cast<size_t>(i)]->decreaseVirtualResources();
    }
    // Must follow the loops, which need the old index to know what has already been released.
    current_index_ = index;
}

void ClusterAvailabilitySpace::reset() {
    // Takes back every virtual release, so that the next user of the resources sees them as they
    // really are.
    setCurrentIndex(-1);
}

std::unique_ptr<Accumulator> ClusterAvailabilitySpace::place() {
    // The caller owns the result. Null means that the step does not fit, and also that the space
    // has no scheduler.
    return scheduler_ ? scheduler_->schedule_step(step_, 0) : nullptr;
}

bool ClusterAvailabilitySpace::solutionExistsAtCurrentIndex() {
    if (disabled_) return false;
    // This index has already given a solution, so the costly placement is not repeated.
    if (current_index_ == lowest_solution_index_) return true;
    last_tested_index_ = current_index_;
    std::unique_ptr<Accumulator> acc = place();
    dprintfx(D_NEGOTIATE, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0, current_index_,
             count_ - 1, acc ? "T" : "F");
    if (!acc) return false;
    // A hit at a higher index still answers true but is not kept: solution_, its index and its
    // time always describe the lowest index solved so far.
    if (current_index_ < lowest_solution_index_) {
        lowest_solution_index_ = current_index_;
        const int n = static_cast<int>(containers_.size());
        // The step can start when the container at this index ends. An index without a container,
        // such as -1 where nothing had to be released, gives time 0.
        solution_time_ = current_index_ >= 0 && current_index_ < n
                             ? containers_[static_cast<size_t>(current_index_)]->getExpectedEndTime()
                             : 0;
        solution_ = std::move(acc);
    }
    return true;
}

// Binary search over lo to hi, both included, for the first index with a placement; hi + 1 means
// there is none. It relies on a step that fits at one index also fitting at all later ones.
int ClusterAvailabilitySpace::lowerBound(int lo, int hi) {
    int first = lo, len = hi - lo + 1;
    while (len > 0) {
        const int half = len / 2;
        const int mid = first + half;
        // With 0 to 4 and a fit from 2 on, it probes 2 (fits, two indexes left), then 1 (does not
        // fit), and returns 2. The space is left at the last probe, here 1, and not at the answer.
        if (!*ClusterAvailabilitySpaceIter(this, mid)) {
            first = mid + 1;
            len -= half + 1;
        } else {
            len = half;
        }
    }
    return first;
}

std::unique_ptr<Accumulator> ClusterAvailabilitySpace::takeSolution() {
    // Ownership passes to the caller. A second call gives null unless a lower index has been
    // solved in between.
    return std::move(solution_);
}

// ---- the top dog's space --------------------------------------------------------------

void ClusterAvailabilityTDSpace::setCurrentIndex(int index) {
    // Worked out before the base method runs, because that overwrites current_index_ and the
    // comparison would then always say nothing moved.
    const bool moved = index != current_index_ && !disabled_;
    ClusterAvailabilitySpace::setCurrentIndex(index);
    if (!moved) return;
    const int n = static_cast<int>(containers_.size());
    // Virtual time follows the index, so a placement is judged at the moment when this container's
    // resources come free. An index outside the containers leaves the time as it was.
    if (index >= 0 && index < n)
        ResourceAmountTime::setSystemTime(ResourceAmountTime::currentVirtualSpace,
                                          containers_[static_cast<size_t>(index)]->getExpectedEndTime());
}

void ClusterAvailabilityTDSpace::retrieveResourceContainers() {
    const char* fn = "virtual void ClusterAvailabilityTDSpace::retrieveResourceContainers()";
    clearContainers();
    const long now = static_cast<long>(ResourceAmountTime::systemTime(0));
    JobStartPreemptCollection* col = JobStartPreemptCollection::instance();
    // The step's lock is given up because the collection's has to be taken before it. It is held
    // again on return, so the caller must expect that the step may have changed meanwhile.
    Step::unlock(step_, fn, __LINE__);
    col->readLock(fn);
    Step::writeLock(step_, fn, __LINE__);
    for (auto& s : col->startingList) {
        if (!s || !s->step || s->step->state() == Step::REMOVE_PENDING) continue;
        // A starting step's end is estimated as now plus its hard wall clock limit, the latest it
        // may run. The steps from the index below bring their own expected_end.
        auto* c = new ResourceUpdatingStartingCMStepContainer(
            s.get(), saturated_end(now, s->step->stepVars().wallClockLimit.hard()));
        c->preemptMethod = PreemptResourcesTracker::TERMINATE;
        containers_.push_back(c);
    }
    col->unlock(fn);
    // Dropped a second time for the same reason: the step index is locked before the step.
    Step::unlock(step_, fn, __LINE__);
    cm* d = cm::thecm;
    if (d) {
        TracedLock::write(d->global_steppath.lock(), fn, "global_steppath");
        Step::writeLock(step_, fn, __LINE__);
        cycle_steps::for_each_step(*d, [this](cmStep* s) {
            const int st = s->state();
            // Only steps in these states are taken as giving resources back at their end; others
            // would add a release that never comes.
            if (st != Step::PENDING && st != Step::STARTING && st != Step::RUNNING && st != Step::REMOVE_PENDING &&
                st != Step::RESUME_PENDING)
                return;
            // Its resources have already been handed back by a preemption, and counting them again
            // would promise them twice.
            if (s->released_by_preempt) return;
            auto* c = new ResourceUpdatingCMStepContainer;
            c->step = s;
            c->expectedEndTime = s->expected_end;
            c->preemptMethod = PreemptResourcesTracker::TERMINATE;
            containers_.push_back(c);
        });
        TracedLock::release(d->global_steppath.lock(), fn, "global_steppath");
        for (Reservation* r : d->reservations.all()) {
            auto* c = new ResourceUpdatingCMReservationContainer;
            c->reservation = r;
            // A reservation is one more thing that ends and frees its machines, so it takes its
            // place among the steps by end time.
            c->expectedEndTime = r->end_time();
            containers_.push_back(c);
            r->rel_ref(fn);
        }
    } else {
        // Without a daemon there is no index to walk, but the step must still be returned locked
        // as on the other path.
        Step::writeLock(step_, fn, __LINE__);
    }
    sortAndGroup();
}

void ClusterAvailabilityTDSpace::sortAndGroup() {
    // Taken before grouping, so the log can show the number of single containers beside the number
    // of distinct end times.
    total_containers_ = static_cast<int>(containers_.size());
    if (containers_.empty()) {
        // With nothing to release there is nothing to search, and the disabled space answers every
        // probe with false.
        disabled_ = 1;
        count_ = 0;
        total_containers_ = 0;
        return;
    }
    disabled_ = 0;
    // Puts equal end times next to each other, which the grouping needs because it compares only
    // with the last entry. The stable sort keeps the order of collection among equals.
    std::stable_sort(containers_.begin(), containers_.end(), ResourceUpdatingContainerEndTimeLessThan());
    std::vector<ResourceUpdatingContainer*> grouped;
    for (ResourceUpdatingContainer* c : containers_) {
        // Ends of 100, 200, 200, 200 and 300 become three entries. The second 200 wraps the first
        // in a list and the third joins that list, so one step of the index always moves to a
        // later time.
        if (!grouped.empty() && grouped.back()->getExpectedEndTime() == c->getExpectedEndTime()) {
            auto* list = dynamic_cast<ResourceUpdatingContainerList*>(grouped.back());
            if (!list) {
                list = new ResourceUpdatingContainerList;
                list->expectedEndTime = c->getExpectedEndTime();
                list->members.push_back(grouped.back());
                grouped.back() = list;
            }
            list->members.push_back(c);
            continue;
        }
        grouped.push_back(c);
    }
    // Each old pointer now sits either directly in the new vector or inside one of its lists, so
    // nothing is deleted here.
    containers_ = std::move(grouped);
    count_ = static_cast<int>(containers_.size());
    printResourceContainers();
}

void ClusterAvailabilityTDSpace::printResourceContainers() const {
    if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
    for (ResourceUpdatingContainer* c : containers_) c->dprintfMe();
    dprintfx(D_NEGOTIATE, "BF PR: total running steps = %d; total unique end times = %d\n", total_containers_, count_);
}

// ---- the preemption space ----------------------------------------------------------------

namespace {

// The PREEMPT_CLASS entry of the step's class for the candidate: its kind
// (0 ALL) and method (0 suspend); false when none names it.
bool rule_for(cmStep* step, cmStep* other, int& kind, int& method) {
    // kind is filled in by this call. A step that no rule covers ends here, before class_rec and
    // its rule are touched.
    if (!step->getPreemptRuleForStep(other, kind)) return false;
    method = 0;
    const PreemptClassRec& rule = *step->class_rec->preempt_class_rule;
    for (int i = 0; i < rule.size(); ++i) {
        // The first matching entry decides. An "allclasses" entry standing before the one for the
        // other step's own class therefore sets the method, and with no match it stays 0, suspend.
        if (rule.preempt_class_rec[i] != other->class_rec && rule.preempt_class_name[i] != "allclasses") continue;
        method = rule.preemption_method[i];
        break;
    }
    return true;
}

bool preemptable(cmStep* s) {
    // The cast drops the fraction, so any execFactor from 99 up to but not including 100 rules the
    // step out.
    return s->preemptable != 0 && static_cast<int>(s->execFactor) != 99;
}

}  // namespace

void ClusterAvailabilityPreemptSpace::retrieveResourceContainers() {
    const char* fn = "virtual void ClusterAvailabilityPreemptSpace::retrieveResourceContainers()";
    clearContainers();
    const long now = static_cast<long>(ResourceAmountTime::systemTime(0));
    dprintfx(D_NEGOTIATE, "BF PR: computing P_s for %s:\n", sid(step_));
    JobStartPreemptCollection* col = JobStartPreemptCollection::instance();
    cm* d = cm::thecm;
    // The collection's lock ranks before the step index's.
    Step::unlock(step_, fn, __LINE__);
    // Three locks are taken in a fixed order: collection, step index, step. Unlike the top dog's
    // space, this one holds all of them together, so both sources are seen in one state.
    col->readLock(fn);
    if (d) TracedLock::write(d->global_steppath.lock(), fn, "global_steppath");
    Step::writeLock(step_, fn, __LINE__);
    for (auto& s : col->startingList) {
        cmStep* c = s ? s->step : nullptr;
        // The step cannot make room for itself. The same test guards the walk over the index
        // below.
        if (!c || c == step_) continue;
        if (c->state() == Step::REMOVE_PENDING) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip remove-pending step %s\n", sid(c));
            continue;
        }
        if (!preemptable(c)) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", sid(c));
            continue;
        }
        if (c->has_reservation_request()) {
            dprintfx(D_FULLDEBUG | D_RESERVATION,
                     "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n", sid(c));
            continue;
        }
        int kind = 1, method = 0;
        if (!rule_for(step_, c, kind, method)) continue;
        containers_.push_back(new ResourceUpdatingStartingCMStepContainer(
            s.get(), saturated_end(now, c->stepVars().wallClockLimit.hard())));
        // The letter shows the kind of rule: A for 0, which is ALL, and E for anything else.
        dprintfx(D_NEGOTIATE, "BF PR:   - %s(s) is in %s rule for current step\n", sid(c), kind ? "E" : "A");
    }
    if (d) {
        // The walk keeps its place in p, and the write lock on the index, held until the loop is
        // over, keeps the tree from changing under it.
        BT_Path::Stack p(0, 5);
        for (void* e = d->global_steppath.cursor().locate_first(p); e; e = d->global_steppath.cursor().locate_next(p)) {
            auto* c = static_cast<cmStep*>(e);
            if (c == step_) continue;
            if (c->mplId < 0 || c->released_by_preempt) {
                dprintfx(D_FULLDEBUG,
                         "BF PR: retrieveResourceContainers() skip %s step %s mplID=%d resourcesPreempted=%s\n",
                         c->stateName(), sid(c), c->mplId, c->released_by_preempt ? "T" : "F");
                continue;
            }
            if (!preemptable(c)) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", sid(c));
                continue;
            }
            if (c->has_reservation_request()) {
                dprintfx(D_FULLDEBUG | D_RESERVATION,
                         "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n", sid(c));
                continue;
            }
            bool leaving = false;
            const int st = c->state();
            // A step still coming up may already be chosen as a victim. If it is on the
            // to-be-preempted list, its resources are promised elsewhere and it is left out.
            if (st == Step::STARTING || st == Step::RESUME_PENDING) {
                if (col->findToBePreemptedStep(c) != col->toBePreemptedList.end()) continue;
            } else if (st == Step::PENDING || st == Step::RUNNING) {
            } else if (st == Step::COMPLETE_PENDING || st == Step::REJECT_PENDING || st == Step::REMOVE_PENDING ||
                       st == Step::VACATE_PENDING) {
                // A step on its way out counts only when no preemption is waiting for it;
                // otherwise what it frees already belongs to that preemption.
                if (col->findPreemptPendingStep(c) != col->preemptPendingSet.end()) {
                    dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", sid(c));
                    continue;
                }
                leaving = true;
            } else {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip %s step %s\n", c->stateName(), sid(c));
                continue;
            }
            int kind = 1, method = 0;
            if (!rule_for(step_, c, kind, method)) continue;
            // Suspending needs a step that can be suspended. This holds for a leaving step too:
            // with method 0 it is skipped here before leaving is looked at.
            if (method == 0 && !c->suspendable) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n", sid(c));
                continue;
            }
            auto* rc = new ResourceUpdatingCMStepContainer;
            rc->step = c;
            rc->expectedEndTime = c->expected_end;
            // A step that is already leaving cannot be suspended any more, so it is counted as
            // terminated even under a rule that says suspend.
            rc->preemptMethod =
                leaving || method != 0 ? PreemptResourcesTracker::TERMINATE : PreemptResourcesTracker::SUSPEND;
            containers_.push_back(rc);
            dprintfx(D_NEGOTIATE, "BF PR:   - %s(r,%s) in %s rule, using %s\n", sid(c), c->stateName(),
                     kind ? "E" : "A", PreemptResourcesTracker::toString(rc->preemptMethod));
        }
    }
    // Released in the reverse order of taking. The lock on step_ stays held for the caller.
    if (d) TracedLock::release(d->global_steppath.lock(), fn, "global_steppath");
    col->unlock(fn);
    // There is no sorting or grouping here: the index counts single steps in the order found,
    // starting ones first, and equal end times stay separate entries.
    count_ = static_cast<int>(containers_.size());
    disabled_ = count_ == 0 ? 1 : 0;
    dprintfx(D_NEGOTIATE, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = %d\n", count_);
}

void ClusterAvailabilityPreemptSpace::printResourceContainers() const {
    if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
    for (ResourceUpdatingContainer* c : containers_) c->dprintfMe();
}
