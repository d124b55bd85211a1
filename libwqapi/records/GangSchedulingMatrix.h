// The time-slice matrices of gang scheduling: which step holds which CPU of
// a machine in each time slice, for one disjoint set of machines.
//
// A matrix has one row (NodeSchedule) per machine. Each row holds, per CPU
// and per time slice (one slice per multiprogramming level, MPL), the
// identifier of the step that owns the CPU then, "" for an idle CPU. The
// slices take turns: slice k is in force from start_time + k * slice_seconds
// for slice_seconds, then the cycle begins again with slice 0.
//
// A matrix is named by its identifier time; a newer matrix of the same set
// carries a higher ordering number or a later identifier time. It becomes
// committed at commit_time: from then on it can no longer be cancelled and
// older matrices are dropped by the machines that hold it.
//
// What a peer sends is its word: a decoded matrix is used only once
// wellFormed() has accepted its shape (rows, slices and CPUs bounded, every
// row's slot vector the size its counts say).
#pragma once

#include <vector>

#include "base/String.h"
#include "model/Context.h"
#include "model/WqRecordNumbers.h"
#include "xdr/Vector.h"

// One CPU's slot at one MPL, as a lookup hands it out (the caller owns it).
class TimeSlice {
public:
    enum Kind { IDLE = 0, STEP = 82 };
    int kind = IDLE;
    String step;  // the step that holds the slot, "" when idle
    int cpu = 0;
    int mpl = 0;
};

// One machine's row of a matrix.
class NodeSchedule : public Context {
public:
    // Bounds a decoded row must keep.
    static constexpr int kMaxCpus = 4096;
    static constexpr int kMaxSlices = 256;

    NodeSchedule() = default;
    NodeSchedule(const String& name, int cpus, int slices);
    int sub_type() const override { return WQ_TYPE_NODE_SCHEDULE; }
    const FieldTable* fields() const override;
    static AllocFcn<NodeSchedule> _allocFcn;
    static NodeSchedule* allocate() { return new NodeSchedule; }

    const String& name() const { return name_; }
    int cpuCount() const { return cpus_; }
    // Time slices per CPU (the same for every CPU of the row).
    int timeSliceCount(int cpu) const { return (cpu >= 0 && cpu < cpus_) ? slices_ : 0; }
    // 0 when set, -1 when cpu or mpl lies outside the row.
    int setSlice(int cpu, int mpl, const String& step);
    // The step at (cpu, mpl), "" when idle or outside the row.
    const String& sliceStep(int cpu, int mpl) const;
    bool wellFormed() const;

private:
    String name_;
    int cpus_ = 0;
    int slices_ = 0;
    Vector<String> slots_;  // CPU-major: slots_[cpu * slices_ + mpl]
};

class GangSchedulingMatrix : public Context {
public:
    static constexpr int kMaxNodes = 65536;

    GangSchedulingMatrix() = default;
    // `time_slices` slices per cycle, identified by `created` (seconds of
    // the epoch); slices begin at `created` and last `slice_seconds`.
    GangSchedulingMatrix(int time_slices, long long created, int slice_seconds = 60);
    int sub_type() const override { return WQ_TYPE_GANG_SCHEDULING_MATRIX; }
    const FieldTable* fields() const override;
    static AllocFcn<GangSchedulingMatrix> _allocFcn;
    static GangSchedulingMatrix* allocate() { return new GangSchedulingMatrix; }

    // ---- identity and timing ------------------------------------------------
    long long idTime() const { return id_time_; }
    void setIdTime(long long t) { id_time_ = t; }
    int ordering() const { return ordering_; }
    void setOrdering(int n) { ordering_ = n; }
    int attempt() const { return attempt_; }
    void setAttempt(int a) { attempt_ = a; }
    int timeSlices() const { return time_slices_; }
    int sliceSeconds() const { return slice_seconds_; }
    long long startTime() const { return start_time_; }
    void setStartTime(long long t) { start_time_ = t; }
    long long commitTime() const { return commit_time_; }
    void setCommitTime(long long t) { commit_time_ = t; }
    // Seconds until the matrix is committed; 0 or less once it is.
    long long timeUntilCommit(long long now) const { return commit_time_ - now; }
    // The slice (MPL row) in force at `now`; 0 before the start.
    int currentSlice(long long now) const;
    // Seconds left in the slice in force at `now` (at least 1).
    long long tsTimeLeft(long long now) const;
    // The same two in microseconds of the epoch, for an executor that
    // switches at the slice boundaries themselves.
    int currentSliceAtUs(long long now_us) const;
    long long usUntilNextSlice(long long now_us) const;

    // ---- rows ---------------------------------------------------------------
    // Adds (or replaces) the row of machine `name`; the matrix takes its
    // own reference on the row.
    void addNode(const String& name, NodeSchedule* row);
    // 0 when removed, -1 when the matrix has no such row.
    int removeNode(const String& name);
    void getNodeList(std::vector<String>& names) const;
    int nodeCount() const { return nodes_.size(); }
    NodeSchedule* node(const String& name) const;
    NodeSchedule* nodeAt(int i) const { return nodes_[i]; }
    // -1 when the matrix has no row for `name`.
    int cpuCount(const String& name) const;
    int getTimeSliceCount(const String& name, int cpu) const;
    // 0 and a new slice (the caller deletes it), non-zero when the matrix
    // has no such slot.
    int getTimeSlice(const String& name, int mpl, TimeSlice*& slice, int cpu) const;
    // The steps that hold a CPU of `name` in the slice in force at `now`.
    std::vector<String> stepsRunningNow(const String& name, long long now) const;

    // The shape checks of a decoded matrix: counts in bounds, every row
    // well formed, no machine twice.
    bool wellFormed() const;
    // A readable form for the debug log: one line per machine and CPU.
    String text() const;

private:
    long long id_time_ = 0;
    int ordering_ = 0;
    int attempt_ = 0;
    int time_slices_ = 0;
    int slice_seconds_ = 60;
    long long start_time_ = 0;
    long long commit_time_ = 0;
    ContextVector<NodeSchedule> nodes_;
};

// The withdrawal of a matrix that is not yet committed, by identifier time.
class GangSchedulingMatrixCancellation : public Context {
public:
    GangSchedulingMatrixCancellation() = default;
    explicit GangSchedulingMatrixCancellation(long long id_time) : id_time_(id_time) {}
    int sub_type() const override { return WQ_TYPE_GANG_MATRIX_CANCELLATION; }
    const FieldTable* fields() const override;
    static AllocFcn<GangSchedulingMatrixCancellation> _allocFcn;
    static GangSchedulingMatrixCancellation* allocate() { return new GangSchedulingMatrixCancellation; }

    long long idTime() const { return id_time_; }

private:
    long long id_time_ = 0;
};
