// The query answers' own records (records/QueryRecords.h).
#include "records/QueryRecords.h"

// Links four plain record classes to the model. Each _allocFcn pairs a type number with the
// function that makes an empty instance, and each fields() returns a table that ties field numbers
// and labels to members. A table is built on the first call and then shared by all instances of
// its class, so it can hold nothing that belongs to one object.
AllocFcn<WqFloatingResource> WqFloatingResource::_allocFcn(WQ_TYPE_FLOATING_RESOURCE, &WqFloatingResource::allocate);
AllocFcn<WqRxgStat> WqRxgStat::_allocFcn(WQ_TYPE_RXG_STAT, &WqRxgStat::allocate);
AllocFcn<WqGangNode> WqGangNode::_allocFcn(WQ_TYPE_GANG_NODE, &WqGangNode::allocate);
AllocFcn<WqGangMatrix> WqGangMatrix::_allocFcn(WQ_TYPE_GANG_MATRIX, &WqGangMatrix::allocate);

const FieldTable* WqFloatingResource::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqFloatingResource::name_>(WQ_FLOATING_RESOURCE_NAME, "name");
        t->add<&WqFloatingResource::total_>(WQ_FLOATING_RESOURCE_TOTAL, "total");
        t->add<&WqFloatingResource::available_>(WQ_FLOATING_RESOURCE_AVAILABLE, "available");
        return t;
    }();
    return table;
}

const FieldTable* WqRxgStat::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqRxgStat::step>(51201, "step");
        t->add<&WqRxgStat::cpu_total>(51202, "cpu_total");
        t->add<&WqRxgStat::cpu_snapshot>(51203, "cpu_snapshot");
        t->add<&WqRxgStat::memory_snapshot>(51204, "memory_snapshot");
        t->add<&WqRxgStat::memory_high_water>(51205, "memory_high_water");
        return t;
    }();
    return table;
}

const FieldTable* WqGangNode::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqGangNode::name>(51101, "name");
        t->add<&WqGangNode::cpus>(51102, "cpus");
        // A flat list, CPU-major: with 4 slices per CPU, slice 2 of CPU 1 is entry 1 * 4 + 2 = 6.
        // The slice count is not in this record but in the matrix that holds the node.
        t->add<&WqGangNode::slots>(51103, "slots");
        return t;
    }();
    return table;
}

const FieldTable* WqGangMatrix::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqGangMatrix::time_slices>(51001, "time_slices");
        t->add<&WqGangMatrix::expanded>(51002, "expanded");
        t->add<&WqGangMatrix::nodes>(51003, "nodes");
        return t;
    }();
    return table;
}
