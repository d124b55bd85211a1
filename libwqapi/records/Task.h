// Tasks of a node: what runs (TaskVars), how many per node instance, the
// consumable resources each needs, and the instances that run.
#pragma once

#include "model/Context.h"
#include "model/ModelFields.h"
#include "records/Adapter.h"
#include "records/StepVars.h"

// One running (or to be run) instance of a task on a machine.
class TaskInstance : public Context {
public:
    enum State { PENDING = 0, STARTING = 1, RUNNING = 2, EXITED = 3, KILLED = 4 };

    TaskInstance() = default;
    ~TaskInstance() override = default;
    int sub_type() const override { return WQ_TYPE_TASK_INSTANCE; }
    const FieldTable* fields() const override;
    static AllocFcn<TaskInstance> _allocFcn;
    static TaskInstance* allocate() { return new TaskInstance; }

    int index() const { return index_; }
    int taskId() const { return task_id_; }
    const String& machineName() const { return machine_name_; }
    int pid() const { return pid_; }
    int state() const { return state_; }
    const Vector<int>& cpus() const { return cpus_; }
    void setIndex(int i) { index_ = i; }
    void setTaskId(int id) { task_id_ = id; }
    void setMachineName(const String& n) { machine_name_ = n; }
    void setPid(int p) { pid_ = p; }
    void setState(int s) { state_ = s; }
    void setCpus(const Vector<int>& c) { cpus_ = c; }
    const char* stateName() const;

private:
    int index_ = 0;
    int task_id_ = -1;
    String machine_name_;
    int pid_ = -1;
    int state_ = PENDING;
    Vector<int> cpus_;
};

class Task : public Context {
public:
    enum ParallelType { UNSPECIFIED = 0, MASTER = 1, PARALLEL = 2 };
    // Most resource requirements or instances one task keeps.
    static constexpr int kMaxEntries = 1 << 16;

    Task();
    ~Task() override = default;
    int sub_type() const override { return WQ_TYPE_TASK; }
    const FieldTable* fields() const override;
    static AllocFcn<Task> _allocFcn;
    static Task* allocate() { return new Task; }

    int index() const { return index_; }
    void setIndex(int i) { index_ = i; }
    int parallelType() const { return parallel_type_; }
    void setParallelType(int t) { parallel_type_ = t; }
    bool isMaster() const { return parallel_type_ == MASTER; }
    // Tasks per node instance.
    int numTasks() const { return num_tasks_; }
    void setNumTasks(int n) { num_tasks_ = n; }
    TaskVars& taskVars();
    void setTaskVars(TaskVars* v) { task_vars_.reset(v); }

    ContextVector<WqResourceReq>& resourceReqs() { return resource_reqs_; }
    // The requirement of that name (without regard to case); null if none.
    WqResourceReq* getResourceReq(const String& name) const;
    // Adds a requirement, or sets the amount of the one of that name.
    WqResourceReq* addResourceReq(const String& name, unsigned long long amount);

    ContextVector<TaskInstance>& instances() { return instances_; }
    TaskInstance* addInstance(const String& machine, int task_id);

private:
    int index_ = 0;
    int parallel_type_ = UNSPECIFIED;
    int num_tasks_ = 1;
    ContextRef<TaskVars> task_vars_;
    ContextVector<WqResourceReq> resource_reqs_;
    ContextVector<TaskInstance> instances_;
};
