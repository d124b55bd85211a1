// Records that only the query answers carry: a floating resource of the
// cluster (in the central manager's cluster record), a step's workload
// figures on one machine (the start daemon's statistics answer) and the
// time-slice matrix of the cluster's machines (the matrix query's answer).
#pragma once

#include "base/String.h"
#include "model/Context.h"
#include "model/WqRecordNumbers.h"

// A floating consumable resource as the central manager counts it now.
class WqFloatingResource : public Context {
public:
    WqFloatingResource() = default;
    WqFloatingResource(const String& name, long long total, long long available)
        : name_(name), total_(total), available_(available) {}
    int sub_type() const override { return WQ_TYPE_FLOATING_RESOURCE; }
    const FieldTable* fields() const override;
    static AllocFcn<WqFloatingResource> _allocFcn;
    static WqFloatingResource* allocate() { return new WqFloatingResource; }

    const String& name() const { return name_; }
    long long total() const { return total_; }
    long long available() const { return available_; }

private:
    String name_;
    long long total_ = 0;
    long long available_ = 0;
};

// One step's CPU and real-memory figures on one machine.
class WqRxgStat : public Context {
public:
    WqRxgStat() = default;
    int sub_type() const override { return WQ_TYPE_RXG_STAT; }
    const FieldTable* fields() const override;
    static AllocFcn<WqRxgStat> _allocFcn;
    static WqRxgStat* allocate() { return new WqRxgStat; }

    String step;
    long long cpu_total = 0;
    int cpu_snapshot = 0;
    int memory_snapshot = 0;
    long long memory_high_water = 0;
};

// One machine's row of the matrix: its CPUs, and per CPU and time slice
// the step that holds it ("" for none), CPU-major.
class WqGangNode : public Context {
public:
    WqGangNode() = default;
    int sub_type() const override { return WQ_TYPE_GANG_NODE; }
    const FieldTable* fields() const override;
    static AllocFcn<WqGangNode> _allocFcn;
    static WqGangNode* allocate() { return new WqGangNode; }

    String name;
    int cpus = 0;
    Vector<String> slots;
};

// The time-slice matrix: the cluster's number of time slices and the
// machines it holds. Without a time-slicing scheduler it holds none.
class WqGangMatrix : public Context {
public:
    WqGangMatrix() = default;
    int sub_type() const override { return WQ_TYPE_GANG_MATRIX; }
    const FieldTable* fields() const override;
    static AllocFcn<WqGangMatrix> _allocFcn;
    static WqGangMatrix* allocate() { return new WqGangMatrix; }

    int time_slices = 0;
    int expanded = 1;
    ContextVector<WqGangNode> nodes;
};
