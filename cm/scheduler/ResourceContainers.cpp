// The containers of the backfill timeline: applying one gives its step's
// resources back in the virtual spaces (or takes them again) through the
// preemption tracker, which takes the step's and its machines' locks.
#include "scheduler/ResourceContainers.h"

#include "log/Debug.h"
#include "records/Reservation.h"
#include "scheduler/JobStartPreempt.h"
#include "state/ClassRec.h"
#include "state/cmStep.h"

namespace {

// A step that has ended by the time of the last interfering space changes
// only the current space; the window is restored afterwards.
template <class F>
void within_window(long endTime, F apply) {
    // last_interfering is a shared static, so its old value is saved here and put back after
    // apply(). Otherwise, the next container would inherit this one's narrowed window.
    const int saved = VirtualWindow::last_interfering;
    const VirtualWindow w = VirtualWindow::current();
    // An end exactly at the last space's time counts as already gone. With spaces 0 to 3 and space
    // 3 at time 5000, a step ending at 5000 changes space 0 only, while one ending at 5001 changes
    // 0 to 3.
    if (w.cur != w.last && endTime <= ResourceAmountTime::systemTime(w.last)) VirtualWindow::last_interfering = w.cur;
    apply();
    VirtualWindow::last_interfering = saved;
}

}  // namespace

// The list deletes its members, so each must come from new and belong to one list only.
ResourceUpdatingContainerList::~ResourceUpdatingContainerList() {
    for (ResourceUpdatingContainer* c : members) delete c;
    members.clear();
}

// The list's own flag stops the whole group, and each member still checks its own flag. The list
// sets no window, because every step member narrows it by its own end time.
void ResourceUpdatingContainerList::increaseVirtualResources() {
    if (!enabled) return;
    for (ResourceUpdatingContainer* c : members) c->increaseVirtualResources();
}

// Members are taken in insertion order here too, not in reverse. The flags are read afresh on each
// call, so they must not change between an increase and its matching decrease, or the counters
// move one way only.
void ResourceUpdatingContainerList::decreaseVirtualResources() {
    if (!enabled) return;
    for (ResourceUpdatingContainer* c : members) c->decreaseVirtualResources();
}

void ResourceUpdatingContainerList::dprintfMe() const {
    for (ResourceUpdatingContainer* c : members) c->dprintfMe();
}

void ResourceUpdatingCMStepContainer::increaseVirtualResources() {
    if (!enabled || !step) return;
    within_window(expectedEndTime,
                  [this] { PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(step, preemptMethod); });
}

// This undoes the increase only if expectedEndTime, preemptMethod and the virtual window are the
// same as they were then, since together they choose which spaces and counters move.
void ResourceUpdatingCMStepContainer::decreaseVirtualResources() {
    if (!enabled || !step) return;
    within_window(expectedEndTime,
                  [this] { PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(step, preemptMethod); });
}

String ResourceUpdatingCMStepContainer::name() const {
    return step ? step->id() : String("");
}

void ResourceUpdatingCMStepContainer::dprintfMe() const {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (r) is at %d\n", name().c_str(), static_cast<int>(expectedEndTime));
}

// A null container is accepted: the method falls back to TERMINATE, and the increase and decrease
// then do nothing.
ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* container,
                                                                                 long endTime)
    : startingContainer(container),
      expectedEndTime(endTime),
      preemptMethod(container ? static_cast<PreemptResourcesTracker::_backfill_preempt_method>(container->preemptMethod)
                              : PreemptResourcesTracker::TERMINATE) {}

void ResourceUpdatingStartingCMStepContainer::increaseVirtualResources() {
    if (!enabled || !startingContainer) return;
    within_window(expectedEndTime, [this] {
        // The Extra variant is given the starting container rather than its step, so only what the
        // step needs beyond its victims' share is moved.
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(startingContainer, preemptMethod, nullptr);
    });
}

void ResourceUpdatingStartingCMStepContainer::decreaseVirtualResources() {
    if (!enabled || !startingContainer) return;
    within_window(expectedEndTime, [this] {
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(startingContainer, preemptMethod, nullptr);
    });
}

// Both the container and its step may be null, and either gives an empty name, so the debug line
// can be written for an unfilled container.
String ResourceUpdatingStartingCMStepContainer::name() const {
    return startingContainer && startingContainer->step ? startingContainer->step->id() : String("");
}

void ResourceUpdatingStartingCMStepContainer::dprintfMe() const {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (s) is at %d\n", name().c_str(), static_cast<int>(expectedEndTime));
}

String ResourceUpdatingCMReservationContainer::name() const {
    return reservation ? reservation->reservation_id : String("");
}

void ResourceUpdatingCMReservationContainer::dprintfMe() const {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s is at %d\n", name().c_str(), static_cast<int>(expectedEndTime));
}
