// Availability spaces of the backfill scheduler: an ordered list of
// resource-updating containers whose first i+1 members can be applied to
// the current virtual space, so that a lower-bound search over i finds the
// earliest point at which a step fits.
//
// ClusterAvailabilityTDSpace: index i is the i-th distinct expected end
// time of the running and starting steps and reservations; used to find
// when the top dog can start. ClusterAvailabilityPreemptSpace: index i
// means that the first i+1 candidate victims of the step are preempted;
// used to find the fewest victims.
//
// A space is made for one search on the negotiation thread, filled once,
// searched and dropped. Dropping it deletes its containers but does not
// take back what they applied: the caller sets the index back to -1 (or
// keeps the changes on purpose).
#pragma once

#include <memory>
#include <vector>

class Accumulator;
class Hard;
class ResourceUpdatingContainer;
class cmStep;

class ClusterAvailabilitySpace;

// The iterator of the lower-bound searches: dereferencing it moves the
// space to its position and answers whether the step fits there.
class ClusterAvailabilitySpaceIter {
public:
    ClusterAvailabilitySpaceIter(ClusterAvailabilitySpace* space, int position) : space_(space), position_(position) {}
    int operator*() const;
    int position() const { return position_; }

private:
    ClusterAvailabilitySpace* space_;
    int position_;
};

class ClusterAvailabilitySpace {
public:
    ClusterAvailabilitySpace(cmStep* step, Hard* scheduler);
    virtual ~ClusterAvailabilitySpace();
    ClusterAvailabilitySpace(const ClusterAvailabilitySpace&) = delete;
    ClusterAvailabilitySpace& operator=(const ClusterAvailabilitySpace&) = delete;

    // Fills the space (the caller holds the step's write lock).
    virtual void initialize();
    // Applies containers current+1..index, or takes back index+1..current.
    virtual void setCurrentIndex(int index);
    void setCurrentIndex(const ClusterAvailabilitySpaceIter& it) { setCurrentIndex(it.position()); }
    virtual void reset();
    // Whether the step fits at the current index; remembers the placement
    // of the lowest index at which it did.
    virtual bool solutionExistsAtCurrentIndex();
    virtual void retrieveResourceContainers() = 0;

    // Lowest index in lo..hi at which the step fits (hi+1 when none does);
    // leaves the space at the last index tried.
    int lowerBound(int lo, int hi);

    int count() const { return count_; }
    bool disabled() const { return disabled_ != 0; }
    int currentIndex() const { return current_index_; }
    int lastTestedIndex() const { return last_tested_index_; }
    int lowestSolutionIndex() const { return lowest_solution_index_; }
    long solutionTime() const { return solution_time_; }
    Accumulator* solution() const { return solution_.get(); }
    std::unique_ptr<Accumulator> takeSolution();
    std::vector<ResourceUpdatingContainer*>& containers() { return containers_; }
    cmStep* step() const { return step_; }

    static constexpr int kNoSolution = 100000000;

protected:
    // The placement of the step at the current index, or null: the
    // scheduler's schedule_step; a test's space may answer on its own.
    virtual std::unique_ptr<Accumulator> place();
    void clearContainers();

    std::vector<ResourceUpdatingContainer*> containers_;
    int disabled_ = 0;
    cmStep* step_;
    int current_index_ = -1;
    int last_tested_index_ = -1;
    int lowest_solution_index_ = kNoSolution;
    long solution_time_ = 0;
    std::unique_ptr<Accumulator> solution_;
    Hard* scheduler_;
    int count_ = 0;
};

class ClusterAvailabilityTDSpace : public ClusterAvailabilitySpace {
public:
    using ClusterAvailabilitySpace::ClusterAvailabilitySpace;
    using ClusterAvailabilitySpace::setCurrentIndex;
    // Then the current virtual space stands for the index's end time.
    void setCurrentIndex(int index) override;
    void retrieveResourceContainers() override;
    void printResourceContainers() const;
    int totalContainers() const { return total_containers_; }

    // Sorts and groups `containers_` (equal end times into one list).
    void sortAndGroup();

protected:
    int total_containers_ = 0;
};

class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
public:
    using ClusterAvailabilitySpace::ClusterAvailabilitySpace;
    void retrieveResourceContainers() override;
    void printResourceContainers() const;
};
