// Step and task variables, limits, tasks and their instances, nodes and
// their machine usages.
#include "records/Node.h"

#include <iterator>
#include <utility>
#include <vector>

#include "records/StepVars.h"
#include "records/Task.h"

// ---- limits ------------------------------------------------------------------

namespace {

// One row for each limit kind that has a label. The rows are plain C strings, so the table is a
// compile-time constant; limit_label turns them into String objects.
struct LimitLabel {
    int kind;
    const char* name;
    const char* units;
};

// Rows are found by their kind and not by position, so their order is free and the WqLimit values
// need not be contiguous. A kind without a row here gets the name "unknown" and empty units.
constexpr LimitLabel kLimitLabels[] = {
    {WqLimit::CPU, "cpu", "seconds"},
    {WqLimit::FILE_SIZE, "file", "bytes"},
    {WqLimit::DATA, "data", "bytes"},
    {WqLimit::STACK, "stack", "bytes"},
    {WqLimit::CORE, "core", "bytes"},
    {WqLimit::RSS, "rss", "bytes"},
    {WqLimit::JOB_CPU, "job_cpu", "seconds"},
    {WqLimit::WALL_CLOCK, "wall_clock", "seconds"},
    {WqLimit::CKPT_TIME, "ckpt_time", "seconds"},
};

// The labels as texts made once for the process: a limit keeps only its
// kind.
const String& limit_label(int kind, bool units) {
    // Built on the first call and never changed afterwards, so the references handed out below
    // stay good after the call returns. The texts keep the row order of kLimitLabels, with one
    // extra entry at the end for unknown kinds; the lookup depends on both.
    static const std::vector<std::pair<String, String>> texts = [] {
        std::vector<std::pair<String, String>> t;
        for (const LimitLabel& l : kLimitLabels) t.emplace_back(String(l.name), String(l.units));
        t.emplace_back(String("unknown"), String());
        return t;
    }();
    // The search runs over the constant table, and its index is then used in texts. With nine
    // rows, a known kind stops at 0 to 8, while an unknown one runs out at 9, which is exactly the
    // extra "unknown" entry. No separate not-found branch is needed as long as that entry stays
    // last.
    size_t i = 0;
    while (i < std::size(kLimitLabels) && kLimitLabels[i].kind != kind) ++i;
    // Both branches yield a String that lives in the static vector, so no temporary is returned by
    // reference.
    return units ? texts[i].second : texts[i].first;
}

}  // namespace

// Looks the text up by kind at each call, so the name follows the kind and cannot go stale. The
// reference is to text shared by all limits of that kind.
const String& WqLimit::name() const {
    return limit_label(kind_, false);
}

// For a kind without a row this is an empty text, not "unknown" as for the name.
const String& WqLimit::units() const {
    return limit_label(kind_, true);
}

// ---- step variables ------------------------------------------------------------

AllocFcn<StepVars> StepVars::_allocFcn(WQ_TYPE_STEP_VARS, &StepVars::allocate);

StepVars::StepVars() = default;

// Maps each field number to a member and a text label. The table refers to members and not to an
// object, so one table serves all StepVars; what depends on the object, such as the two offered
// tests, receives it as an argument.
const FieldTable* StepVars::fields() const {
    // The lambda runs once, on the first call, and the table is kept for the life of the process.
    // The other fields() methods here work the same way.
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&StepVars::account>(WQ_STEPVARS_ACCOUNT, "account");
        t->add<&StepVars::checkpoint>(WQ_STEPVARS_CHECKPOINT, "checkpoint");
        t->add<&StepVars::ckptDir>(WQ_STEPVARS_CKPT_DIR, "ckpt_dir");
        // This value sits in the Checkpoint part and not directly in StepVars, so the entry names
        // the way to the part, ckpt and editCkpt, as well as the member inside it. The interval
        // and subdirectory entries further down do likewise.
        t->add_part<&StepVars::ckpt, &StepVars::editCkpt, &StepVars::Checkpoint::ckptExecuteDir>(
            WQ_STEPVARS_CKPT_EXECUTE_DIR, "ckpt_execute_dir");
        t->add_part<&StepVars::ckpt, &StepVars::editCkpt, &StepVars::Checkpoint::ckptExecDirSrc>(
            WQ_STEPVARS_CKPT_EXEC_DIR_SRC, "ckpt_exec_dir_src");
        t->add<&StepVars::ckptFile>(WQ_STEPVARS_CKPT_FILE, "ckpt_file");
        // A label need not match its member: jobClass goes by "class", and stepCpuLimit below by
        // "job_cpu_limit". Renaming a member therefore leaves the label as it is.
        t->add<&StepVars::jobClass>(WQ_STEPVARS_CLASS, "class");
        t->add<&StepVars::comment>(WQ_STEPVARS_COMMENT, "comment");
        t->add<&StepVars::envIndex>(WQ_STEPVARS_ENV_INDEX, "env_index");
        t->add<&StepVars::envFlags>(WQ_STEPVARS_ENV_FLAGS, "env_flags");
        t->add<&StepVars::env>(WQ_STEPVARS_ENV, "env");
        t->add<&StepVars::errorFile>(WQ_STEPVARS_ERROR_FILE, "error");
        t->add<&StepVars::disk>(WQ_STEPVARS_DISK, "disk");
        t->add<&StepVars::imageSize>(WQ_STEPVARS_IMAGE_SIZE, "image_size");
        t->add<&StepVars::largePage>(WQ_STEPVARS_LARGE_PAGE, "large_page");
        t->add<&StepVars::initialDir>(WQ_STEPVARS_INITIAL_DIR, "initialdir");
        t->add<&StepVars::shell>(WQ_STEPVARS_SHELL, "shell");
        t->add<&StepVars::environment>(WQ_STEPVARS_ENVIRONMENT, "environment");
        t->add<&StepVars::rset>(WQ_STEPVARS_RSET, "rset");
        // Travels only when given, so that a step without the options is
        // the record it always was.
        t->add<&StepVars::mcmAffinityOptions>(WQ_STEPVARS_MCM_AFFINITY_OPTIONS, "mcm_affinity_options").offered =
            [](Context& c, WqStream&) -> int { return !static_cast<StepVars&>(c).mcmAffinityOptions.empty(); };
        t->add<&StepVars::group>(WQ_STEPVARS_GROUP, "group");
        t->add<&StepVars::hold>(WQ_STEPVARS_HOLD, "hold");
        t->add<&StepVars::inputFile>(WQ_STEPVARS_INPUT_FILE, "input");
        t->add<&StepVars::notification>(WQ_STEPVARS_NOTIFICATION, "notification");
        t->add<&StepVars::notifyUser>(WQ_STEPVARS_NOTIFY_USER, "notify_user");
        t->add<&StepVars::outputFile>(WQ_STEPVARS_OUTPUT_FILE, "output");
        t->add<&StepVars::startDate>(WQ_STEPVARS_START_DATE, "startdate");
        t->add<&StepVars::userPriority>(WQ_STEPVARS_USER_PRIORITY, "user_priority");
        t->add<&StepVars::machineOrder>(WQ_STEPVARS_MACHINE_ORDER, "machine_order");
        t->add<&StepVars::smt>(WQ_STEPVARS_SMT, "smt");
        t->add<&StepVars::bulkXfer>(WQ_STEPVARS_BULK_XFER, "bulkxfer");
        t->add<&StepVars::blockingFactor>(WQ_STEPVARS_BLOCKING_FACTOR, "blocking_factor");
        t->add<&StepVars::blocking>(WQ_STEPVARS_BLOCKING, "blocking");
        t->add<&StepVars::nodeUsage>(WQ_STEPVARS_NODE_USAGE, "node_usage");
        t->add_part<&StepVars::ckpt, &StepVars::editCkpt, &StepVars::Checkpoint::ckptInterval>(
            WQ_STEPVARS_CKPT_INTERVAL, "ckpt_interval");
        t->add_part<&StepVars::ckpt, &StepVars::editCkpt, &StepVars::Checkpoint::ckptSubdir>(WQ_STEPVARS_CKPT_SUBDIR,
                                                                                             "ckpt_subdir");
        t->add<&StepVars::stepFlags>(WQ_STEPVARS_STEP_FLAGS, "step_flags");
        t->add<&StepVars::coreLimit>(WQ_STEPVARS_CORE_LIMIT, "core_limit");
        t->add<&StepVars::cpuLimit>(WQ_STEPVARS_CPU_LIMIT, "cpu_limit");
        t->add<&StepVars::dataLimit>(WQ_STEPVARS_DATA_LIMIT, "data_limit");
        t->add<&StepVars::fileLimit>(WQ_STEPVARS_FILE_LIMIT, "file_limit");
        t->add<&StepVars::rssLimit>(WQ_STEPVARS_RSS_LIMIT, "rss_limit");
        t->add<&StepVars::stackLimit>(WQ_STEPVARS_STACK_LIMIT, "stack_limit");
        t->add<&StepVars::ckptTimeLimit>(WQ_STEPVARS_CKPT_TIME_LIMIT, "ckpt_time_limit");
        t->add<&StepVars::stepCpuLimit>(WQ_STEPVARS_STEP_CPU_LIMIT, "job_cpu_limit");
        t->add<&StepVars::wallClockLimit>(WQ_STEPVARS_WALL_CLOCK_LIMIT, "wall_clock_limit");
        // The orig limits have field numbers of their own, so they are carried beside the current
        // limits and do not replace them.
        t->add<&StepVars::origWallClockLimit>(WQ_STEPVARS_ORIG_WALL_CLOCK_LIMIT, "orig_wall_clock_limit");
        t->add<&StepVars::origCoreLimit>(WQ_STEPVARS_ORIG_CORE_LIMIT, "orig_core_limit");
        t->add<&StepVars::origCpuLimit>(WQ_STEPVARS_ORIG_CPU_LIMIT, "orig_cpu_limit");
        t->add<&StepVars::origDataLimit>(WQ_STEPVARS_ORIG_DATA_LIMIT, "orig_data_limit");
        t->add<&StepVars::origFileLimit>(WQ_STEPVARS_ORIG_FILE_LIMIT, "orig_file_limit");
        t->add<&StepVars::origRssLimit>(WQ_STEPVARS_ORIG_RSS_LIMIT, "orig_rss_limit");
        t->add<&StepVars::origStackLimit>(WQ_STEPVARS_ORIG_STACK_LIMIT, "orig_stack_limit");
        t->add<&StepVars::defaultWallClockLimit>(WQ_STEPVARS_DEFAULT_WALL_CLOCK_LIMIT, "default_wall_clock_limit");
        t->add<&StepVars::userStepData>(WQ_STEPVARS_USER_STEP_DATA, "user_step_data");
        // Travels only for a moved step, so that every other step is the
        // record it always was.
        t->add<&StepVars::flagsBeforeMove>(WQ_STEPVARS_FLAGS_BEFORE_MOVE, "flags_before_move").offered =
            [](Context& c, WqStream&) -> int { return static_cast<StepVars&>(c).flagsBeforeMove != 0; };
        return t;
    }();
    return table;
}

// The value is the position in the list, so the order of the names is part of their meaning: 0
// gives USER_INITIATED and 3 gives CHECKPOINT_YES.
const char* StepVars::checkpointName(int v) {
    static const char* const names[] = {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO",
                                        "CHECKPOINT_YES", "CHECKPOINT_REF",   "CHECKPOINT_INTERVAL"};
    // The bound is written out by hand and must change with the list. Both ends are tested, so -1
    // and 6 give "UNKNOWN" and do not index outside the array.
    return v >= 0 && v < 6 ? names[v] : "UNKNOWN";
}

// Works by position as checkpointName does: 3 gives NOTIFY_NEVER. The result is a string literal,
// which the caller must not free.
const char* StepVars::notificationName(int v) {
    static const char* const names[] = {"NOTIFY_ALWAYS", "NOTIFY_ERROR",    "NOTIFY_START",
                                        "NOTIFY_NEVER",  "NOTIFY_COMPLETE", "NOTIFY_REF"};
    return v >= 0 && v < 6 ? names[v] : "UNKNOWN";
}

// This list has five names, one fewer than the two above, so its valid range is 0 to 4.
const char* StepVars::holdName(int v) {
    static const char* const names[] = {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"};
    return v >= 0 && v < 5 ? names[v] : "UNKNOWN";
}

// ---- task variables --------------------------------------------------------------

AllocFcn<TaskVars> TaskVars::_allocFcn(WQ_TYPE_TASK_VARS, &TaskVars::allocate);

const FieldTable* TaskVars::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&TaskVars::executable>(WQ_TASKVARS_EXECUTABLE, "executable");
        t->add<&TaskVars::execArgs>(WQ_TASKVARS_EXEC_ARGS, "arguments");
        t->add<&TaskVars::taskExecutable>(WQ_TASKVARS_TASK_EXECUTABLE, "task_executable");
        t->add<&TaskVars::taskExecArgs>(WQ_TASKVARS_TASK_EXEC_ARGS, "task_arguments");
        t->add<&TaskVars::execSize>(WQ_TASKVARS_EXEC_SIZE, "exec_size");
        return t;
    }();
    return table;
}

namespace {
// Gives what follows the last slash: for "/usr/bin/ls" the slash is at 8 and the result is "ls". A
// path without a slash comes back whole, and one that ends in a slash gives an empty text.
String base_of(const String& path) {
    int slash = path.rfind('/');
    return slash < 0 ? path : path.substr(slash + 1);
}
// The counterpart of base_of, without the slash itself: "/usr/bin/ls" gives "/usr/bin". A bare
// name such as "ls" gives an empty text, not ".".
String dir_of(const String& path) {
    int slash = path.rfind('/');
    return slash < 0 ? String() : path.substr(0, slash);
}
}  // namespace

// Worked out from executable at each call, so it follows a later change of that field and needs no
// field in the table.
String TaskVars::execBase() const {
    return base_of(executable);
}
String TaskVars::execPath() const {
    return dir_of(executable);
}
String TaskVars::taskExecBase() const {
    return base_of(taskExecutable);
}
String TaskVars::taskExecPath() const {
    return dir_of(taskExecutable);
}

// ---- task instances and tasks ---------------------------------------------------------

AllocFcn<TaskInstance> TaskInstance::_allocFcn(WQ_TYPE_TASK_INSTANCE, &TaskInstance::allocate);
AllocFcn<Task> Task::_allocFcn(WQ_TYPE_TASK, &Task::allocate);

const FieldTable* TaskInstance::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&TaskInstance::index_>(WQ_TASKINST_INDEX, "index");
        t->add<&TaskInstance::task_id_>(WQ_TASKINST_TASK_ID, "task_id");
        t->add<&TaskInstance::machine_name_>(WQ_TASKINST_MACHINE_NAME, "machine");
        t->add<&TaskInstance::pid_>(WQ_TASKINST_PID, "pid");
        t->add<&TaskInstance::state_>(WQ_TASKINST_STATE, "state");
        t->add<&TaskInstance::cpus_>(WQ_TASKINST_CPUS, "cpus");
        return t;
    }();
    return table;
}

// state_ is the position in the list, from 0 for PENDING to 4 for KILLED; other values, negative
// ones included, give "UNKNOWN".
const char* TaskInstance::stateName() const {
    static const char* const names[] = {"PENDING", "STARTING", "RUNNING", "EXITED", "KILLED"};
    return state_ >= 0 && state_ < 5 ? names[state_] : "UNKNOWN";
}

// A new task starts with its own empty variables, so task_vars_ is set from the start.
Task::Task() {
    task_vars_.reset(new TaskVars);
}

const FieldTable* Task::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&Task::index_>(WQ_TASK_INDEX, "index");
        t->add<&Task::parallel_type_>(WQ_TASK_PARALLEL_TYPE, "parallel_type");
        t->add<&Task::num_tasks_>(WQ_TASK_NUM_TASKS, "num_tasks");
        t->add<&Task::task_vars_>(WQ_TASK_VARS, "task_vars");
        t->add<&Task::resource_reqs_>(WQ_TASK_RESOURCE_REQS, "resources");
        t->add<&Task::instances_>(WQ_TASK_INSTANCES, "instances");
        return t;
    }();
    return table;
}

// Returns a reference, so there must be an object behind it: if the pointer is empty, a fresh
// TaskVars is put in place first. A call can therefore change the task, which is why the method is
// not const.
TaskVars& Task::taskVars() {
    if (!task_vars_) task_vars_.reset(new TaskVars);
    return *task_vars_.get();
}

// A linear search that ignores case, so "Memory" and "memory" are the same resource. Returns the
// list's own entry, not a copy, or null when there is none.
WqResourceReq* Task::getResourceReq(const String& name) const {
    for (int i = 0; i < resource_reqs_.size(); ++i)
        if (stricmp(resource_reqs_[i]->name().c_str(), name.c_str()) == 0) return resource_reqs_[i];
    return nullptr;
}

// Keeps one requirement for each name, ignoring case. The amount replaces the old one and is not
// added to it: asking for 2 and then 5 leaves 5. The name keeps the spelling it was first given.
WqResourceReq* Task::addResourceReq(const String& name, unsigned long long amount) {
    if (WqResourceReq* r = getResourceReq(name)) {
        r->setAmount(amount);
        return r;
    }
    // Tested only after the lookup, so a full list still accepts a new amount for a name it holds.
    // A new name is refused with null, which callers must be ready for.
    if (resource_reqs_.size() >= kMaxEntries) return nullptr;
    auto* r = new WqResourceReq(name, amount);
    resource_reqs_.insert(r);
    return r;
}

// Adds an instance at each call without looking for an earlier one, so the same machine or task id
// may occur several times. Returns null when the list is full.
TaskInstance* Task::addInstance(const String& machine, int task_id) {
    if (instances_.size() >= kMaxEntries) return nullptr;
    auto* ti = new TaskInstance;
    // Taken before the insert, so the size is the position the new entry is about to have: 0 for
    // the first, 1 for the second.
    ti->setIndex(instances_.size());
    ti->setTaskId(task_id);
    ti->setMachineName(machine);
    instances_.insert(ti);
    return ti;
}

// ---- nodes -----------------------------------------------------------------------------

AllocFcn<NodeMachineUsage> NodeMachineUsage::_allocFcn(WQ_TYPE_NODE_MACHINE_USAGE, &NodeMachineUsage::allocate);
AllocFcn<Node> Node::_allocFcn(WQ_TYPE_NODE, &Node::allocate);

const FieldTable* NodeMachineUsage::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        // Names the machine the receiver files the usage under.
        t->add<&NodeMachineUsage::machine_name_>(WQ_MACHUSAGE_MACHINE_NAME, "machine").as_key();
        t->add<&NodeMachineUsage::instances_>(WQ_MACHUSAGE_INSTANCES, "instances");
        t->add<&NodeMachineUsage::adapters_>(WQ_MACHUSAGE_ADAPTERS, "adapters");
        return t;
    }();
    return table;
}

const FieldTable* Node::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&Node::name_>(WQ_NODE_NAME, "name");
        t->add<&Node::index_>(WQ_NODE_INDEX, "index");
        t->add<&Node::min_instances_>(WQ_NODE_MIN_INSTANCES, "min_instances");
        t->add<&Node::max_instances_>(WQ_NODE_MAX_INSTANCES, "max_instances");
        t->add<&Node::requirements_>(WQ_NODE_REQUIREMENTS, "requirements");
        t->add<&Node::preferences_>(WQ_NODE_PREFERENCES, "preferences");
        t->add<&Node::tasks_>(WQ_NODE_TASKS, "tasks");
        t->add<&Node::machines_>(WQ_NODE_MACHINES, "machines");
        return t;
    }();
    return table;
}

// Adds up the task counts of the node's tasks, 0 if it has none. With a master task of 1 and
// another task of 4, the result is 5 when with_master is set and 4 when it is not.
int Node::initiatorCount(int with_master) const {
    int n = 0;
    for (int i = 0; i < tasks_.size(); ++i) {
        Task* t = tasks_[i];
        if (t->isMaster() && !with_master) continue;
        n += t->numTasks();
    }
    return n;
}

// Records one more use of a machine by this node. A machine has one entry with a count, so adding
// the same one three times leaves one link whose usage has 3 instances. Returns the link of that
// entry, or null for a null machine.
UiLink* Node::addMachine(WqMachine* m) {
    if (!m) return nullptr;
    UiLink* link = nullptr;
    // On a match, find also sets link, which is then used to reach the usage stored with the
    // machine.
    if (machines_.find(m, link)) {
        NodeMachineUsage* u = MachineUsageList::attribute(link);
        u->setInstances(u->instances() + 1);
        return link;
    }
    // The list makes the usage itself and sets link to the new entry, so what follows only fills
    // the usage in.
    NodeMachineUsage* u = machines_.insert_last(m, link);
    u->get_ref("Node::addMachine");  // the list's own, given up when it deletes the usage
    u->setInstances(1);
    // The usage carries the machine's name as its key field, so the name must be set here for a
    // receiver to match the usage to its machine.
    u->setMachineName(m->name());
    return link;
}
