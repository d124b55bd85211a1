// The order in which the preemption search takes a step's candidate
// victims, so that a short prefix of them makes room. One sorter per global
// limit the preempting step is up against (its user's or group's running
// steps, its schedule daemon's scheduled steps, its user's or group's total
// tasks, a floating resource), plus one for the PREEMPT_CLASS entry kind
// and one for machine counts; each ranks the candidates by how well they
// relieve its limit, and the rankings are merged by picking sorters at
// random so that no single limit dominates.
//
// The random source is the heuristic's own, seeded with the time at each
// sort; nothing else draws from it.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

class ResourceUpdatingContainer;
class WqResource;
class cmStep;

struct StepPosition {
    ResourceUpdatingContainer* container = nullptr;
    cmStep* step = nullptr;
    bool starting = false;  // a step of the collection's starting list
    int index = 0;          // in the initial container order
    bool taken = false;     // placed in the merged order
};

// a before b: fewer preemptions, then the earlier last preemption, then
// the smaller step identifier.
bool greater_than_heuristic_2(cmStep* a, cmStep* b);
// a before b for a need: a candidate that covers the need comes before one
// that does not; among those that cover it the smaller surplus first; among
// those that do not the larger partial relief first. Strict.
template <class T>
bool greater_than_heuristic(T need, T a, T b) {
    if (a < need) return a > b;
    if (b < need) return true;
    return a < b;
}

class StepSorter {
public:
    StepSorter(cmStep* step, const std::vector<StepPosition*>& positions) : step_(step), list_(positions) {}
    virtual ~StepSorter() = default;
    virtual void sort() = 0;
    virtual int size() const { return static_cast<int>(list_.size()); }
    std::vector<StepPosition*>::iterator begin() { return list_.begin(); }
    std::vector<StepPosition*>::iterator end() { return list_.end(); }
    const std::vector<StepPosition*>& list() const { return list_; }

protected:
    cmStep* step_;
    std::vector<StepPosition*> list_;
};

class StepSorterImpl : public StepSorter {
public:
    using StepSorter::StepSorter;
    void sort() override;
    virtual bool operator()(StepPosition* a, StepPosition* b) = 0;
    // Clears the values; with `inits` each becomes the candidate's tasks.
    void compute_step_inits(bool inits);

    int need = 0;
    std::vector<int> values;

protected:
    int value(const StepPosition* p) const { return values[p->index]; }
};

class Global_initiators_Sorter : public StepSorterImpl {
public:
    using StepSorterImpl::StepSorterImpl;
    bool operator()(StepPosition* a, StepPosition* b) override;
};

// Positions whose predicate holds first.
class Global_partition_Sorter : public Global_initiators_Sorter {
public:
    Global_partition_Sorter(cmStep* step, const std::vector<StepPosition*>& positions);
    void sort() override;
    using Global_initiators_Sorter::operator();
    virtual bool operator()(StepPosition* p) = 0;
};

class UserRec_stepsRunning_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* p) override;
};

class GroupRec_stepsRunning_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* p) override;
};

class Machine_stepsScheduled_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* p) override;
};

class ALL_ENOUGH_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* p) override;
};

class UserRec_tasksRunning_Sorter : public Global_initiators_Sorter {
public:
    UserRec_tasksRunning_Sorter(cmStep* step, const std::vector<StepPosition*>& positions, int need);
    bool operator()(StepPosition* a, StepPosition* b) override;
};

class GroupRec_tasksRunning_Sorter : public Global_initiators_Sorter {
public:
    GroupRec_tasksRunning_Sorter(cmStep* step, const std::vector<StepPosition*>& positions, int need);
    bool operator()(StepPosition* a, StepPosition* b) override;
};

class NumberNodes_Sorter : public Global_initiators_Sorter {
public:
    NumberNodes_Sorter(cmStep* step, const std::vector<StepPosition*>& positions);
};

class WqResource_floating_Sorter : public StepSorterImpl {
public:
    WqResource_floating_Sorter(cmStep* step, const std::vector<StepPosition*>& positions, WqResource* resource,
                               uint64_t need);
    bool operator()(StepPosition* a, StepPosition* b) override;

    WqResource* resource;
    uint64_t need64;
    std::vector<uint64_t> amounts;
};

class JobSortHeuristic {
public:
    JobSortHeuristic(cmStep* step, std::vector<ResourceUpdatingContainer*>* containers);
    ~JobSortHeuristic();
    JobSortHeuristic(const JobSortHeuristic&) = delete;
    JobSortHeuristic& operator=(const JobSortHeuristic&) = delete;

    // Rewrites the container vector in the merged order.
    void sort();

    const std::vector<StepSorter*>& sorters() const { return sorters_; }
    // The seed the last sort used (for a test that replays it).
    unsigned long lastSeed() const { return last_seed_; }
    // A test's fixed seed instead of the time (0: the time).
    void setSeedForTest(unsigned long seed) { test_seed_ = seed; }

    // The tasks a step asks for: per node its most instances times its
    // initiators.
    static int step_tasks(cmStep* step);

private:
    cmStep* step_;
    std::vector<StepPosition*> positions_;
    std::vector<StepSorter*> sorters_;
    std::vector<ResourceUpdatingContainer*>* containers_;
    std::mt19937_64 random_;
    unsigned long last_seed_ = 0;
    unsigned long test_seed_ = 0;
};
