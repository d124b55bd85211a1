// The events of the backfill timeline: each container stands for one step
// (or reservation) that gives its resources back at an expected end time.
// Applying a container (increaseVirtualResources) gives the step's
// resources back in the virtual spaces from the current one to the last
// interfering one, as if it had ended there; taking it back
// (decreaseVirtualResources) is the exact reverse. A container whose
// `enabled` flag is clear changes nothing either way.
//
// A step that ends no later than the time of the last interfering space
// changes only the current space: it is gone before that moment anyway.
//
// Containers live for one pass of the negotiation thread, under the
// central manager's "Update Queues" lock; the tracker takes the step's and
// its machines' locks while it moves the counters.
#pragma once

#include <list>

#include "PreemptTracker.h"
#include "base/String.h"

class Reservation;
class StartingCMStepContainer;
class cmStep;

class ResourceUpdatingContainer {
public:
    enum Type { LIST = 0, STEP = 1, STARTING_STEP = 2, RESERVATION = 3 };

    virtual ~ResourceUpdatingContainer() = default;
    virtual long getExpectedEndTime() const = 0;
    virtual void increaseVirtualResources() = 0;
    virtual void decreaseVirtualResources() = 0;
    virtual String name() const = 0;
    virtual int type() const = 0;
    virtual void dprintfMe() const = 0;

    bool enabled = true;
};

// Containers of one common end time, applied in insertion order; owns them.
class ResourceUpdatingContainerList : public ResourceUpdatingContainer {
public:
    ResourceUpdatingContainerList() = default;
    ~ResourceUpdatingContainerList() override;
    ResourceUpdatingContainerList(const ResourceUpdatingContainerList&) = delete;
    ResourceUpdatingContainerList& operator=(const ResourceUpdatingContainerList&) = delete;

    long getExpectedEndTime() const override { return expectedEndTime; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    String name() const override { return String("ResourceUpdatingContainerList"); }
    int type() const override { return LIST; }
    void dprintfMe() const override;

    std::list<ResourceUpdatingContainer*> members;
    long expectedEndTime = 0;
};

// A running (or pending, starting, leaving) step; not owned.
class ResourceUpdatingCMStepContainer : public ResourceUpdatingContainer {
public:
    long getExpectedEndTime() const override { return expectedEndTime; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    String name() const override;
    int type() const override { return STEP; }
    void dprintfMe() const override;

    cmStep* step = nullptr;
    long expectedEndTime = 0;
    PreemptResourcesTracker::_backfill_preempt_method preemptMethod = PreemptResourcesTracker::TERMINATE;
};

// A step that waits for its victims before it starts: what it holds is its
// "extra" (what it needs beyond what its own victims free).
class ResourceUpdatingStartingCMStepContainer : public ResourceUpdatingContainer {
public:
    // Copies the starting container's preempt method; the creator may
    // overwrite it.
    ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* container, long endTime);

    long getExpectedEndTime() const override { return expectedEndTime; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    String name() const override;
    int type() const override { return STARTING_STEP; }
    void dprintfMe() const override;

    StartingCMStepContainer* startingContainer = nullptr;
    long expectedEndTime = 0;
    PreemptResourcesTracker::_backfill_preempt_method preemptMethod = PreemptResourcesTracker::TERMINATE;
};

// An advance reservation's end: a point of the timeline that moves nothing
// (its machines are guarded by the reservation tests).
class ResourceUpdatingCMReservationContainer : public ResourceUpdatingContainer {
public:
    long getExpectedEndTime() const override { return expectedEndTime; }
    void increaseVirtualResources() override {}
    void decreaseVirtualResources() override {}
    String name() const override;
    int type() const override { return RESERVATION; }
    void dprintfMe() const override;

    Reservation* reservation = nullptr;
    long expectedEndTime = 0;
};

// Ascending expected end time.
struct ResourceUpdatingContainerEndTimeLessThan {
    bool operator()(const ResourceUpdatingContainer* a, const ResourceUpdatingContainer* b) const {
        return a->getExpectedEndTime() < b->getExpectedEndTime();
    }
};
