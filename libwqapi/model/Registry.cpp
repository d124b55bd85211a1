// The process-wide tables of the record model: kind names, field names,
// the factory table and the route state that streams carry per thread.
#include <mutex>
#include <utility>
#include <vector>

#include "model/Element.h"
#include "model/WqRecordNumbers.h"

namespace {

struct KindName {
    int kind;
    const char* name;
};

// One name per number; where two classes share a number the name covers
// both.
constexpr KindName kKindNames[] = {
    {WQ_TYPE_MACHINE, "WqMachine"},
    {WQ_TYPE_CANCEL_PARMS, "WqCancelParms"},
    {WQ_TYPE_CONTEXT, "Context"},
    {WQ_TYPE_CREDENTIAL, "Credential"},
    {WQ_TYPE_HOLD_PARMS, "WqHoldParms"},
    {WQ_TYPE_INTEGER, "Integer"},
    {WQ_TYPE_JOB, "Job"},
    {WQ_TYPE_NODE, "Node"},
    {WQ_TYPE_PRIO_PARMS, "WqPrioParms"},
    {WQ_TYPE_QUERY_PARMS, "QueryParms"},
    {WQ_TYPE_STEP, "Step"},
    {WQ_TYPE_FIRST_MACHINE_DATA, "FirstMachineData"},
    {WQ_TYPE_STRING, "String"},
    {WQ_TYPE_TASK, "Task"},
    {WQ_TYPE_ANY_SWITCH_ADAPTER, "SwitchAdapterKind"},
    {WQ_TYPE_ADAPTER, "WqAdapter"},
    {WQ_TYPE_CKPT_PARMS, "CkptParms"},
    {WQ_TYPE_CKPT_UPDATE_DATA, "CkptUpdateData"},
    {WQ_TYPE_MODIFY_PARMS, "WqModifyParms"},
    {WQ_TYPE_ADAPTER_MANAGER, "AdapterManager"},
    {WQ_TYPE_SWITCH_ADAPTER, "SwitchAdapter"},
    {WQ_TYPE_AGGREGATE_ADAPTER, "AggregateAdapter"},
    {WQ_TYPE_RESERVATION, "Reservation"},
    {WQ_TYPE_CPU_MANAGER, "CpuManager/McmManager"},
    {WQ_TYPE_MCM, "WqMcm"},
    {WQ_TYPE_CLUSTER, "WqCluster"},
    {WQ_TYPE_MCLUSTER, "WqMCluster"},
    {WQ_TYPE_STATUS, "Status"},
    {WQ_TYPE_STEP_VARS, "StepVars"},
    {WQ_TYPE_TASK_VARS, "TaskVars"},
    {WQ_TYPE_CLUSTER_INFO, "ClusterInfo"},
    {WQ_TYPE_REMOTE_CMD_PARMS, "RemoteCmdParms"},
    {WQ_TYPE_RETURN_DATA, "ReturnData"},
    {WQ_TYPE_PERF_DATA, "PerfData"},
    {WQ_TYPE_START_PARMS, "StartParms"},
    {WQ_TYPE_PREEMPT_PARMS, "WqPreemptParms"},
    {WQ_TYPE_CLASS, "WqClass"},
    {WQ_TYPE_RESOURCE, "WqResource"},
    {WQ_TYPE_FLOATING_RESOURCE, "WqFloatingResource"},
    {WQ_TYPE_RXG_STAT, "WqRxgStat"},
    {WQ_TYPE_GANG_MATRIX, "WqGangMatrix"},
    {WQ_TYPE_GANG_NODE, "WqGangNode"},
    {WQ_TYPE_GANG_SCHEDULING_MATRIX, "GangSchedulingMatrix"},
    {WQ_TYPE_NODE_SCHEDULE, "NodeSchedule"},
    {WQ_TYPE_GANG_MATRIX_CANCELLATION, "GangSchedulingMatrixCancellation"},
    {WQ_TYPE_RESOURCE_REQ, "ResourceReq"},
    {WQ_TYPE_TASK_INSTANCE, "TaskInstance"},
    {WQ_TYPE_ADAPTER_USAGE, "AdapterUsage"},
    {WQ_TYPE_CONTEXT_LIST, "ContextList"},
    {WQ_TYPE_QCLASS_RETURN_DATA, "QclassReturnData"},
    {WQ_TYPE_RUN_POLICY, "WqRunpolicy"},
    {WQ_TYPE_RUN_CLASS, "WqRunclass"},
    {WQ_TYPE_CPU_USAGE, "CpuUsage"},
    {WQ_TYPE_LIMIT, "WqLimit"},
    {WQ_TYPE_FAVORJOB_PARMS, "WqFavorjobParms"},
    {WQ_TYPE_FAVORUSER_PARMS, "WqFavoruserParms"},
    {WQ_TYPE_REMOVE_RESERVATION_PARMS, "WqRemoveReservationParms"},
    {WQ_TYPE_RUN_SCHEDULER_PARMS, "WqRunSchedulerParms"},
    {WQ_TYPE_INT64, "Int64"},
    {WQ_TYPE_FLOAT, "Float"},
    {WQ_TYPE_ARRAY, "Array"},
    {WQ_TYPE_NULL, "Null"},
    {WQ_TYPE_UNDEFINED, "Undefined"},
};

struct SpecName {
    int spec;
    const char* name;
};

#define WQ_SPEC_NAME(x) \
    { x, #x }
constexpr SpecName kSpecNames[] = {
    WQ_SPEC_NAME(WQ_SPEC_END),
    WQ_SPEC_NAME(WQ_CLUSTER_FLOATING_RESOURCE_FIRST),
    WQ_SPEC_NAME(WQ_CLUSTER_FLOATING_RESOURCE_NEXT),
    WQ_SPEC_NAME(WQ_CLUSTER_SCHEDULER_TYPE_NAME),
    WQ_SPEC_NAME(WQ_CLUSTER_SYSPRIO_THRESHOLD),
    WQ_SPEC_NAME(WQ_FLOATING_RESOURCE_NAME),
    WQ_SPEC_NAME(WQ_FLOATING_RESOURCE_TOTAL),
    WQ_SPEC_NAME(WQ_FLOATING_RESOURCE_AVAILABLE),
    WQ_SPEC_NAME(WQ_RESOURCE_REQ_NAME),
    WQ_SPEC_NAME(WQ_RESOURCE_REQ_AMOUNT),
    WQ_SPEC_NAME(WQ_RESERVATION_ID),
    WQ_SPEC_NAME(WQ_RESERVATION_START_TIME),
    WQ_SPEC_NAME(WQ_RESERVATION_DURATION),
    WQ_SPEC_NAME(WQ_RESERVATION_MACHINES),
    WQ_SPEC_NAME(WQ_RESERVATION_BOUND_STEPS),
    WQ_SPEC_NAME(WQ_RESERVATION_SHARED),
    WQ_SPEC_NAME(WQ_RESERVATION_REMOVE_ON_IDLE),
    WQ_SPEC_NAME(WQ_RESERVATION_STATE),
    WQ_SPEC_NAME(WQ_RESERVATION_OWNER),
    WQ_SPEC_NAME(WQ_RESERVATION_GROUP),
    WQ_SPEC_NAME(WQ_RESERVATION_CREATION_TIME),
    WQ_SPEC_NAME(WQ_RESERVATION_MODIFIED_BY),
    WQ_SPEC_NAME(WQ_RESERVATION_MODIFY_TIME),
    WQ_SPEC_NAME(WQ_RESERVATION_USERS),
    WQ_SPEC_NAME(WQ_RESERVATION_GROUPS),
    WQ_SPEC_NAME(WQ_CONTEXT_LIST_ELEMENTS),
    WQ_SPEC_NAME(WQ_CONTEXT_LIST_MODE),
    WQ_SPEC_NAME(WQ_CONTEXT_LIST_OWNER),
    WQ_SPEC_NAME(WQ_CONTEXT_LIST_LOCATE),
    WQ_SPEC_NAME(WQ_JOB_CLUSTER_FILE_FLAGS),
    WQ_SPEC_NAME(WQ_MACHINE_STARTER_TABLE),
};
#undef WQ_SPEC_NAME

// Names that record classes give their fields, beyond the enumeration, in
// the order they were given: the first name given to a number is its name.
// Every field of every table a process builds passes here once (a command
// that runs once per job builds some 170), and a name is asked for only in
// diagnostics: a flat list costs an append, where a hashed map costs a
// node allocation each.
std::mutex& specNamesLock() {
    static std::mutex m;
    return m;
}
std::vector<std::pair<int, const char*>>& specNames() {
    static auto* names = [] {
        auto* v = new std::vector<std::pair<int, const char*>>;
        v->reserve(512);
        return v;
    }();
    return *names;
}

// The factory table: constant-initialised, so entries built during static
// initialisation of any translation unit find it ready.
std::atomic<const ElementFactory*> g_factories[WQ_TYPE_BOUND];

// The route state stamped on streams, innermost first, per thread.
thread_local StreamRoute* t_routes = nullptr;

}  // namespace

const char* type_to_string(int type) {
    for (const KindName& k : kKindNames)
        if (k.kind == type) return k.name;
    return "Unknown";
}

String specification_name(int spec) {
    for (const SpecName& s : kSpecNames)
        if (s.spec == spec) return String(s.name);
    {
        std::lock_guard<std::mutex> g(specNamesLock());
        for (const auto& [number, name] : specNames())
            if (number == spec) return String(name);
    }
    return String::format("SPECIFICATION_%d", spec);
}

void specification_register_name(int spec, const char* name) {
    if (!name) return;
    std::lock_guard<std::mutex> g(specNamesLock());
    specNames().emplace_back(spec, name);
}

// ---- factories ------------------------------------------------------------

ElementFactory::ElementFactory(int kind) : kind_(kind), registered_(false) {
    if (kind <= 0 || kind >= WQ_TYPE_BOUND) return;
    const ElementFactory* none = nullptr;
    registered_ = g_factories[kind].compare_exchange_strong(none, this);
}

ElementFactory::~ElementFactory() {
    if (!registered_) return;
    const ElementFactory* self = this;
    g_factories[kind_].compare_exchange_strong(self, nullptr);
}

const ElementFactory* ElementFactory::find(int kind) {
    if (kind <= 0 || kind >= WQ_TYPE_BOUND) return nullptr;
    return g_factories[kind].load();
}

// ---- route state ----------------------------------------------------------

StreamRoute::StreamRoute(WqStream& s, unsigned flag, Filter filter)
    : stream_(&s), saved_flag_(s.route_flag()), set_flag_(true), filter_(std::move(filter)), outer_(t_routes) {
    s.set_route_flag(flag);
    t_routes = this;
}

StreamRoute::StreamRoute(WqStream& s, Filter filter)
    : stream_(&s), saved_flag_(0), set_flag_(false), filter_(std::move(filter)), outer_(t_routes) {
    t_routes = this;
}

StreamRoute::~StreamRoute() {
    // Scopes end in the reverse order of their making on one thread.
    t_routes = outer_;
    if (set_flag_) stream_->set_route_flag(saved_flag_);
}

int StreamRoute::enabled(WqStream& s, Element* e) {
    // An inner scope that only changes the word keeps the outer filter.
    for (StreamRoute* r = t_routes; r; r = r->outer_)
        if (r->stream_ == &s && r->filter_) return r->filter_(e) ? 1 : 0;
    return 1;
}
