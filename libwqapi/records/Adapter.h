// Network adapters and consumable resources: the small part of the adapter
// and resource model that machines, tasks and machine usages carry. The
// placement code (adapter windows, switch tables, resource accounting over
// virtual spaces) builds on these records.
#pragma once

#include <climits>
#include <utility>
#include <vector>

#include "base/ResourceAmount.h"
#include "model/Context.h"
#include "model/ModelFields.h"

class AdapterReq;
class WqAdapterUsage;

// A network adapter of a machine.
class WqAdapter : public Context {
public:
    WqAdapter() = default;
    ~WqAdapter() override = default;
    int sub_type() const override { return WQ_TYPE_ADAPTER; }
    const FieldTable* fields() const override;
    static AllocFcn<WqAdapter> _allocFcn;
    static WqAdapter* allocate() { return new WqAdapter; }

    const String& adapterName() const { return name_; }
    const String& interfaceAddress() const { return interface_address_; }
    const String& interfaceName() const { return interface_name_; }
    const String& networkType() const { return network_type_; }
    // The address of the adapter's multilink (striped) interface; empty
    // for an adapter that is not part of one.
    const String& multilinkAddress() const { return multilink_address_; }
    void setMultilinkAddress(const String& v) { multilink_address_ = v; }
    // The adapter's own text for the adapter listing:
    // "name(network type,interface name,interface address,multilink address)".
    virtual String displayText() const;
    int windows() const { return windows_; }
    void setAdapterName(const String& v) { name_ = v; }
    void setInterfaceAddress(const String& v) { interface_address_ = v; }
    void setInterfaceName(const String& v) { interface_name_ = v; }
    void setNetworkType(const String& v) { network_type_ = v; }
    void setWindows(int n) { windows_ = n; }

    // The windows each step holds, by step identifier: the charging
    // daemon's own count, not part of the record on the wire. holdWindows
    // adds to what the step holds (refused, 0, for fewer than 1 window or
    // an empty identifier); releaseWindows gives back all the step holds,
    // once, and says how many; freeWindows is what no step holds.
    int holdWindows(int n, const String& step);
    int releaseWindows(const String& step);
    int windowsHeld() const;
    int windowsHeldBy(const String& step) const;
    int freeWindows() const {
        const int held = windowsHeld();
        return windows_ > held ? windows_ - held : 0;
    }
    // The holdings of `from` (an older copy of this adapter's record) move here.
    void takeHoldings(WqAdapter& from);

    // The windows over the virtual spaces of the scheduler's timeline.
    // holdWindowsUntil holds like holdWindows for the plan up to space
    // `last` (the last interfering one): the spaces after it see the
    // windows free again. releaseWindows takes back exactly what each hold
    // wrote there. windowsHeldIn(k) is what steps hold in space k.
    int holdWindowsUntil(int n, const String& step, int last);
    int windowsHeldIn(int k) const;
    int freeWindowsIn(int k) const {
        const int held = windowsHeldIn(k);
        return windows_ > held ? windows_ - held : 0;
    }
    // The per-space changes of the held windows (the real amount is 0).
    const ResourceAmount<int>& windowPlan() const { return plan_; }
    // The backfill tracker's scratch count of windows one step would give
    // back or take, and its move of held windows in space k of the plan.
    int windowRequirement() const { return requirement_; }
    void setWindowRequirement(int n) { requirement_ = n; }
    void changeWindowPlan(int k, int delta) {
        if (k >= 0 && k < ResourceAmountTime::numberVirtualSpaces) plan_.addChange(k, delta);
    }
    // Spaces k on of the plan as space k-1: their changes are dropped, and
    // so are the holdings' records of them (a later release takes back
    // only what still stands).
    void resetWindowPlanFrom(int k);

    // Preemption marks, the daemon's scratch of one preemptive placement:
    // the windows a step it would preempt holds here count as free for its
    // adapter test (service mode 4) at that MPL. markPreempt marks the
    // step once per MPL; clearPreempt drops the marks at the MPL (-1: all);
    // windowsMarkedPreempt is what the marked steps hold at the MPL.
    void markPreempt(const String& step, int mpl);
    void clearPreempt(int mpl);
    int windowsMarkedPreempt(int mpl) const;

    // Whether the adapter serves a requirement: of its name or its network type.
    bool servesRequirement(const AdapterReq& r) const;

    // Which windows an answer counts as free: those no step holds now, or
    // those free in every virtual space from the current one to `last`.
    enum ResourceSpace { REAL_SPACE = 0, VIRTUAL_SPACE = 1 };
    // How many task instances this adapter (a switch adapter of one MCM)
    // can serve for `req`, at most `wanted`: none for a requirement it does
    // not serve; an IP requirement needs no window, so every instance; a
    // user-space one needs the requirement's instances of windows per task.
    // `when` 1 is the ideal answer (every configured window counts as
    // free); with `when` 0 one usage per instance served is appended to
    // `out` (owned by the caller). The adapter itself does not change.
    int check_affinity_usage(const AdapterReq* req, int wanted, std::vector<WqAdapterUsage*>& out, int when, int space,
                             int last = -1) const;

private:
    struct Holding {
        String step;
        int windows = 0;
        // (space written, windows) for each hold that reached the plan.
        std::vector<std::pair<int, int>> written;
    };
    String name_;
    String interface_address_;
    String interface_name_;
    String network_type_;
    String multilink_address_;
    int windows_ = 0;
    std::vector<Holding> holdings_;
    std::vector<std::pair<String, int>> preempt_marks_;  // (step, MPL)
    ResourceAmount<int> plan_;
    int requirement_ = 0;
};

// What a step asks of the network: a network type, a protocol and how the
// adapter is shared.
class AdapterReq : public Context {
public:
    enum Sharing { SHARED = 0, STEP_SHARED = 1, NOT_SHARED = 2 };
    enum Subsystem { IP = 0, US = 1 };
    enum CommLevel { LOW = 0, AVERAGE = 1, HIGH = 2 };

    AdapterReq() = default;
    AdapterReq(const String& name, const String& comm, int sharing, int subsystem, int level, int instances);
    ~AdapterReq() override = default;
    int sub_type() const override { return WQ_TYPE_ADAPTER_REQ; }
    const char* type_name() const override { return "AdapterReq"; }
    const FieldTable* fields() const override;
    static AllocFcn<AdapterReq> _allocFcn;
    static AdapterReq* allocate() { return new AdapterReq; }

    const String& name() const { return name_; }
    const String& comm() const { return comm_; }
    int sharing() const { return sharing_; }
    int subsystem() const { return subsystem_; }
    int commLevel() const { return comm_level_; }
    int instances() const { return instances_; }
    bool isUS() const { return subsystem_ == US; }
    bool isIP() const { return subsystem_ == IP; }
    static const char* sharingName(int v);
    static const char* subsystemName(int v);
    static const char* commLevelName(int v);
    // "(name,comm,sharing,subsystem,level,instances=n)", e.g.
    // "(sxa0,MPI,not_shared,US,HIGH,instances=2)".
    String format() const;

private:
    String name_;
    String comm_;
    int sharing_ = SHARED;
    int subsystem_ = IP;
    int comm_level_ = AVERAGE;
    int instances_ = 1;
};

// One adapter a task instance uses on a machine.
class WqAdapterUsage : public Context {
public:
    WqAdapterUsage() = default;
    ~WqAdapterUsage() override = default;
    int sub_type() const override { return WQ_TYPE_ADAPTER_USAGE; }
    const FieldTable* fields() const override;
    static AllocFcn<WqAdapterUsage> _allocFcn;
    static WqAdapterUsage* allocate() { return new WqAdapterUsage; }

    String adapter_name;
    int instance = 0;
    String protocol;
    int ip_mode = 1;
    int exclusive = 0;
    String interface_address;
    int window = -1;

    // (wqq) The adapter memory the usage holds for its window, in bytes;
    // 0 for an IP-mode usage, which holds none. Travels only when not 0.
    long long window_memory = 0;
};

// A consumable resource of a machine ("ConsumableCpus", "ConsumableMemory"
// or a site's own): its configured total and what running steps use.
class WqResource : public Context {
public:
    WqResource() = default;
    WqResource(const String& name, long long total) : name_(name), total_(total) {}
    ~WqResource() override = default;
    int sub_type() const override { return WQ_TYPE_RESOURCE; }
    const FieldTable* fields() const override;
    static AllocFcn<WqResource> _allocFcn;
    static WqResource* allocate() { return new WqResource; }

    const String& name() const { return name_; }
    long long total() const { return total_; }
    long long used() const { return used_; }
    long long available() const { return total_ > used_ ? total_ - used_ : 0; }
    void setTotal(long long t) { total_ = t; }
    // Whether the total is the start daemon's figure (a resource configured
    // as ALL), and whether the system made the resource rather than the
    // configuration.
    bool fromStartd() const { return from_startd_ != 0; }
    void setFromStartd(bool v) { from_startd_ = v ? 1 : 0; }
    bool generated() const { return generated_ != 0; }
    void setGenerated(bool v) { generated_ = v ? 1 : 0; }
    // The resource's text in the status listings: its name, "*" when the
    // name is not one of `names` (the cluster's SCHEDULE_BY_RESOURCES), "+"
    // when the total is the start daemon's, "<" when it was made by the
    // system, then "(available,total)". Returns which marks it wrote:
    // kNotScheduled, kFromStartd, kGenerated.
    enum DisplayFlag { kNotScheduled = 1, kFromStartd = 2, kGenerated = 4 };
    int display(String& text, const std::vector<String>& names) const;
    // Refuses (0) a use past the total or a release below zero.
    int use(long long amount);
    int release(long long amount);

    // What each step holds of the resource, by step identifier. consume
    // records a step's use even past the total (a step found running is
    // running, whatever it overdraws; available() stays at 0 then) and adds
    // to what that step holds already; refused (0) for an amount below 1
    // or an empty identifier. releaseStep gives back everything the step
    // holds, once: the amount given back, 0 for a step that holds nothing.
    // used() is the sum of the holdings and of use().
    int consume(long long amount, const String& step);
    long long releaseStep(const String& step);
    long long usage(const String& step) const;
    int usageCount() const { return static_cast<int>(usages_.size()); }

    // Whether a preempted step gives the resource back: a suspended step
    // keeps what it does not give up (memory it still occupies, say).
    // Every resource is preemptable unless configured otherwise.
    bool preemptable() const { return preemptable_; }
    void setPreemptable(bool p) { preemptable_ = p; }
    // Which resources a release takes: every one, or only the preemptable.
    enum Selection { ALL = 0, PREEMPTABLE = 2 };
    bool selected(int selection) const { return selection != PREEMPTABLE || preemptable_; }

    // The use over the virtual spaces of the scheduler's timeline.
    // consumeUntil consumes like consume for the plan up to space `last`
    // (the last interfering one): the spaces after it see the amount free
    // again. releaseStep takes back exactly what each consume wrote there,
    // so a step charged and given back leaves every space as it was.
    int consumeUntil(long long amount, const String& step, int last);
    // The use in space k (the real use for k below 0), what is left of the
    // total there (0 when overdrawn), and the largest use in from..to.
    long long usedIn(int k) const { return used_ + plan_.value(k); }
    long long availableIn(int k) const {
        const long long u = usedIn(k);
        return total_ > u ? total_ - u : 0;
    }
    long long usedBetween(int from, int to) const;
    // The per-space changes of the use (the real amount is 0).
    const ResourceAmount<long long>& plan() const { return plan_; }
    // The backfill tracker's scratch amount one step would give back or
    // take, and its move of the use in space k of the plan.
    long long requirement() const { return requirement_; }
    void setRequirement(long long v) { requirement_ = v; }
    void changePlan(int k, long long delta) {
        if (k >= 0 && k < ResourceAmountTime::numberVirtualSpaces) plan_.addChange(k, delta);
    }
    // Spaces k on of the plan as space k-1 (as resetWindowPlanFrom).
    void resetPlanFrom(int k);

private:
    struct Usage {
        String step;
        long long amount = 0;
        // (space written, amount) for each consume that reached the plan.
        std::vector<std::pair<int, long long>> written;
    };
    int record(long long amount, const String& step, int written);
    String name_;
    long long total_ = 0;
    long long used_ = 0;
    int from_startd_ = 0;
    int generated_ = 0;
    // Kept by the daemon that charges; not part of the record on the wire.
    std::vector<Usage> usages_;
    ResourceAmount<long long> plan_;
    bool preemptable_ = true;
    long long requirement_ = 0;
};

// A task's need of a consumable resource, per task. The MPL id selects the
// multiprogramming slot the scheduler is looking at.
class WqResourceReq : public Context {
public:
    WqResourceReq() = default;
    WqResourceReq(const String& name, unsigned long long amount)
        : name_(name), amount_(static_cast<long long>(amount)) {}
    ~WqResourceReq() override = default;
    int sub_type() const override { return WQ_TYPE_RESOURCE_REQ; }
    const FieldTable* fields() const override;
    static AllocFcn<WqResourceReq> _allocFcn;
    static WqResourceReq* allocate() { return new WqResourceReq; }

    const String& name() const { return name_; }
    unsigned long long amount() const { return static_cast<unsigned long long>(amount_); }
    void setAmount(unsigned long long a) { amount_ = static_cast<long long>(a); }
    int mplId() const { return mpl_id_; }
    void set_mpl_id(int id) { mpl_id_ = id; }
    // Whether the cluster schedules by this resource (set from the
    // configuration's SCHEDULE_BY_RESOURCES).
    int scheduled() const { return scheduled_; }
    void setScheduled(int s) { scheduled_ = s; }

private:
    String name_;
    long long amount_ = 0;
    int mpl_id_ = 0;
    int scheduled_ = 1;
};

inline bool WqAdapter::servesRequirement(const AdapterReq& r) const {
    return r.name() == name_ || r.name() == network_type_;
}

inline int WqAdapter::check_affinity_usage(const AdapterReq* req, int wanted, std::vector<WqAdapterUsage*>& out,
                                           int when, int space, int last) const {
    if (!req || wanted <= 0 || !servesRequirement(*req)) return 0;
    int served = wanted;
    int first_window = 0;
    const int per = req->instances() > 0 ? req->instances() : 1;
    if (req->isUS()) {
        int free = windows_ > 0 ? windows_ : 0;
        if (when != 1) {
            if (space == VIRTUAL_SPACE) {
                const int cur = ResourceAmountTime::currentVirtualSpace;
                const int to = last < cur ? cur : last;
                for (int k = cur; k <= to; ++k) free = freeWindowsIn(k) < free ? freeWindowsIn(k) : free;
                first_window = windowsHeldIn(cur);
            } else {
                free = freeWindows();
                first_window = windowsHeld();
            }
        }
        const int tasks = free / per;
        served = tasks < wanted ? tasks : wanted;
    }
    if (when != 0) return served;
    for (int i = 0; i < served; ++i) {
        auto* u = new WqAdapterUsage;
        u->adapter_name = name_;
        u->instance = i;
        u->protocol = req->comm();
        u->ip_mode = req->isIP() ? 1 : 0;
        u->exclusive = req->sharing() == AdapterReq::NOT_SHARED ? 1 : 0;
        u->interface_address = interface_address_;
        // The first of the windows the instance would take, past those held.
        const long long w = req->isUS() ? static_cast<long long>(first_window) + static_cast<long long>(i) * per : -1;
        u->window = w > INT_MAX ? INT_MAX : static_cast<int>(w);
        out.push_back(u);
    }
    return served;
}
