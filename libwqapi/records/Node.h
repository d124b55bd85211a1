// Nodes of a step: a node requirement (how many machine instances, which
// machines qualify), its tasks, and the machines it was given with the
// usage of each.
#pragma once

#include "base/AttributedList.h"
#include "model/Context.h"
#include "model/ModelFields.h"
#include "records/Machine.h"
#include "records/Task.h"

// How a node uses one of its machines: how many node instances run there
// and which adapters they use.
class NodeMachineUsage : public Context {
public:
    NodeMachineUsage() = default;
    ~NodeMachineUsage() override = default;
    int sub_type() const override { return WQ_TYPE_NODE_MACHINE_USAGE; }
    const char* type_name() const override { return "NodeMachineUsage"; }
    const FieldTable* fields() const override;
    static AllocFcn<NodeMachineUsage> _allocFcn;
    static NodeMachineUsage* allocate() { return new NodeMachineUsage; }

    int instances() const { return instances_; }
    void setInstances(int n) { instances_ = n; }
    ContextVector<WqAdapterUsage>& adapters() { return adapters_; }
    void addAdapter(WqAdapterUsage* u) { adapters_.insert(u); }
    // Drops every adapter usage.
    void removeAdapter() { adapters_.clear(); }

    const String& machineName() const { return machine_name_; }
    void setMachineName(const String& n) { machine_name_ = n; }

private:
    int instances_ = 0;
    ContextVector<WqAdapterUsage> adapters_;
    String machine_name_;
};

using MachineUsageList = AttributedList<WqMachine, NodeMachineUsage>;

class Node : public Context {
public:
    Node() = default;
    ~Node() override = default;
    int sub_type() const override { return WQ_TYPE_NODE; }
    const FieldTable* fields() const override;
    static AllocFcn<Node> _allocFcn;
    static Node* allocate() { return new Node; }

    const String& name() const { return name_; }
    void setName(const String& n) { name_ = n; }
    int index() const { return index_; }
    void setIndex(int i) { index_ = i; }
    int minInstances() const { return min_instances_; }
    int maxInstances() const { return max_instances_; }
    void setInstances(int min, int max) {
        min_instances_ = min;
        max_instances_ = max;
    }
    const String& requirements() const { return requirements_; }
    const String& preferences() const { return preferences_; }
    void setRequirements(const String& r) { requirements_ = r; }
    void setPreferences(const String& p) { preferences_ = p; }

    ContextVector<Task>& tasks() { return tasks_; }
    void addTask(Task* t) { tasks_.insert(t); }
    // Tasks per node instance: the tasks of every task record, the master
    // task left out unless `with_master` is nonzero.
    int initiatorCount(int with_master = 0) const;
    int taskCount() const { return tasks_.size(); }

    // The machines given to the node. addMachine adds one node instance on
    // m (a new usage with count 1, or one more on the existing usage) and
    // returns the usage's link.
    MachineUsageList& machines() { return machines_; }
    UiLink* addMachine(WqMachine* m);
    NodeMachineUsage* usageOf(WqMachine* m) { return machines_.attribute_of(m); }
    // Takes m off the node; false when it was not there.
    bool removeMachine(WqMachine* m) { return machines_.remove(m); }
    int machineCount() const { return machines_.count(); }

private:
    LazyString name_;
    int index_ = 0;
    int min_instances_ = 1;
    int max_instances_ = 1;
    SharedString requirements_;
    LazyString preferences_;
    ContextVector<Task> tasks_;
    MachineUsageList machines_;
};
