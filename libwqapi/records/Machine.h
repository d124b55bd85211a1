// Machine records and the process-wide machine registry.
//
// Every machine a process knows of has one record, found by name through
// Machine::find_machine (no record is made) or Machine::get_machine (made
// on first use). A name matches its record by the full host name, by the
// short name (the text before the first dot) when that is unique, and by
// the machine's configured address: every configured machine may be given
// its own address (tests give each one of 127.0.0.0/8, so that several
// machines share one host and senders can still be told apart).
//
// Registered records live until the process ends (the registry holds a
// reference on each), so lists of machines inside steps and nodes hold
// plain pointers to them.
//
// Locks: Machine::MachineSync guards the registry; a factory installed in
// Machine::_allocFcn runs under it and must not take it. Lock order: the
// table of named locks (thread/LockRanks.h).
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "base/AttributedList.h"
#include "base/BitArray.h"
#include "log/Debug.h"
#include "model/Context.h"
#include "model/ModelFields.h"
#include "records/Adapter.h"
#include "thread/Semaphore.h"

class WqMachine;
class CpuManager;
class McmManager;

// Configuration stanzas named by machine records: a feature name (type 4)
// or a pool number (type 8) that some machine offers. A small registry of
// its own until the configuration reader keeps its stanzas.
class ConfigStanza : public ConfigContext {
public:
    ConfigStanza(const String& name, int type) : type_(type) { init(name); }
    ~ConfigStanza() override = default;
    void init_default() override {}
    int stanzaType() const { return type_; }

private:
    int type_;
};

class StanzaRegistry {
public:
    enum Type { FEATURE = 4, POOL = 8 };
    // The stanza of that name and type, made when new; the caller gets a
    // reference of its own and gives it back with rel_ref.
    static ConfigStanza* add_stanza(const String& name, int type);
    // Registers each name of a string array (or the one text of a string
    // element); returns how many names it saw.
    static int add_stringlist(Element* names, int type);
    // The same for an array of numbers, each named by its decimal text.
    static int add_intlist(Element* numbers, int type);
    // Whether a stanza of that name and type exists.
    static bool exists(const String& name, int type);
    // Calls of add_stanza so far (for tests: "registered nothing").
    static long registrations();
    static int count(int type);
};

// True for record kinds whose stanza mixes machine and adapter settings;
// none are configured yet.
inline bool stanza_is_hybrid(int) {
    return false;
}

// Association lists of machines: a step's machines with their Status, a
// node's machines with their NodeMachineUsage. On the wire an association
// is its attribute record, which names its machine; the decoder finds the
// machine in the registry (find_machine: names from a peer never create
// records, and an entry of an unknown machine is dropped with a log line;
// so no decoding while MachineSync is held). The stream's route filter is
// offered each machine, and an association whose machine it refuses is not
// sent. The list holds one reference on each attribute record (so that a
// fetched array of them cannot free one) and deletes them with itself: add
// entries through Step::addMachine and Node::addMachine.
template <class A>
struct FieldCodec<AttributedList<WqMachine, A>> {
    using List = AttributedList<WqMachine, A>;
    static constexpr int kKind = WQ_TYPE_ARRAY;
    static constexpr int kMember = WQ_TYPE_CONTEXT;
    static Element* fetch(List& l);
    static int store(List&, Element*) { return 0; }
    static int offered(List&, WqStream&) { return 1; }
    static int encode(List& l, WqStream& s);
    static int decode(List& l, WqStream& s, int kind);
};

class Machine : public WqConfig {
public:
    // Longest host name accepted (a DNS name is at most 253 characters).
    static constexpr int kMaxNameLength = 255;
    // Most records get_machine makes; past it, it makes none (and logs).
    static constexpr int kMaxMachines = 65536;

    // Guards the registry (see the top of this file).
    static Semaphore MachineSync;
    // Makes every machine record of this process; a daemon installs its own
    // subclass here at start-up.
    static AllocFcn<WqMachine> _allocFcn;
    // Whether the machine lists of decoded records may make the records of
    // names not known yet. Off: a peer's names never create records. The
    // accounting commands turn it on while they read history files, whose
    // steps name the machines they ran on.
    static std::atomic<bool> listNamesCreate;

    Machine();
    ~Machine() override;

    int type() const override { return WQ_TYPE_CONTEXT; }
    int sub_type() const override { return WQ_TYPE_MACHINE; }
    const char* type_name() const override { return "WqMachine"; }

    // A machine record travels and is addressed field by field like any
    // record (the configuration base answers nothing).
    int encode(WqStream& s) override { return Context::encode(s); }
    Element* fetch(WQ_Specification spec) override { return Context::fetch(spec); }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(WQ_Specification spec, Element* e) override { return Context::do_insert(spec, e); }
    // A record that has a name keeps it: a report that names another
    // machine is refused.
    int decode(WQ_Specification spec, WqStream& s) override;
    int verify_content() override;

    // Registry. find_machine holds MachineSync exclusively for the search
    // (traced as "MachineSync"); null for an unknown, empty or overlong
    // name.
    static WqMachine* find_machine(const char* name);
    // The record of that name, made and registered when there is none yet;
    // null only for an empty or overlong name, a full registry or when the
    // factory makes nothing.
    static WqMachine* get_machine(const char* name);
    // The search itself; the caller holds MachineSync.
    static WqMachine* do_find_machine(const char* name);
    // Every registered machine in name order; the caller holds MachineSync
    // (shared is enough).
    static void do_list(SimpleVector<WqMachine*>& out);
    static int machine_count();

    // The address this machine is reached at and known by ("" when it has
    // none of its own). It comes from the configuration and does not travel. Re-files the record under MachineSync; do
    // not call with MachineSync held.
    const String& address() const { return address_; }
    void set_address(const String& a);
    // The address to connect to: the configured one, else the first IPv4
    // address of the name; 0 when the name does not resolve.
    int get_host_entry(String& dotted) const;

    const String& name() const { return name_; }
    void init(const String& name) override;
    String getMyName() const override { return name_; }
    // The record's key for indexes: its name.
    virtual String key() const { return name_; }
    // 1 when e is a text naming this machine (see nameCompare).
    virtual int matches(Element* e) const;
    // 0 when `other` names this machine: the same name without regard to
    // case, or the same short name when one of the two has no domain.
    int nameCompare(const String& other) const;
    // The route filter of a transaction that carries this machine.
    virtual int enableRoute(Element*) { return 1; }

    // Protocol versions of the peer on this machine, read under its
    // "protocol lock" (shared); the transaction layer sets them.
    int getVersion();
    int getLastKnownVersion();
    int getSenderVersion();
    void setVersion(int v);
    void setLastKnownVersion(int v);
    void setSenderVersion(int v);

    // A machine counts these, unlike a plain record.
    void incr_ref() override { get_ref(nullptr); }
    void decr_ref() override { rel_ref(nullptr); }

protected:
    String name_;
    String address_;

private:
    Semaphore protocol_lock_;
    int last_known_version_ = 0;
    int version_ = 0;
    int sender_version_ = 0;
};

class WqMachine : public Machine {
public:
    // The default machine record (the configuration's "default" machine
    // stanza); null until the configuration supplies one. Not owned here.
    static WqMachine* default_values;

    WqMachine();
    ~WqMachine() override;

    const FieldTable* fields() const override;
    static WqMachine* allocate() { return new WqMachine; }

    // Stores the name and takes the configured values of default_values.
    void init(const String& name) override;
    void init_default() override;
    int default_is_initialized() override { return default_values != nullptr; }
    // 1 for a hybrid record kind; 0 without default values; else
    // re-initialises the record from its own name and returns 1.
    int reInit() override;

    // Setters the machine reports use. Integer setters return the record.
    void set_architecture(const String& v) { arch_ = v; }
    WqMachine* set_cpus(int v) { return set(cpus_, v); }
    WqMachine* set_custom_metric(int v) { return set(custom_metric_, v); }
    void set_disk(long long v) { disk_ = v; }
    void set_free_real_memory(long long v) { free_real_memory_ = v; }
    void set_large_page_size(long long v) { large_page_size_ = v; }
    void set_large_page_count(long long v) { large_page_count_ = v; }
    void set_large_page_free(long long v) { large_page_free_ = v; }
    void set_large_page_memory(long long v) { large_page_memory_ = v; }
    void set_total_real_memory(long long v) { total_real_memory_ = v; }
    void set_load_average(double v) { load_average_ = v; }
    void set_speed(double v) { speed_ = v; }
    WqMachine* set_master_node_exclusive(int v) { return set(master_node_exclusive_, v); }
    void set_opsys(const String& v) { opsys_ = v; }
    WqMachine* set_opsys_kind(int v) { return set(opsys_kind_, v); }
    void set_pages_freed(long long v) { pages_freed_ = v; }
    void set_pages_paged_in(long long v) { pages_in_ = v; }
    void set_pages_paged_out(long long v) { pages_out_ = v; }
    void set_pages_scanned(long long v) { pages_scanned_ = v; }
    void set_real_memory(long long v) { real_memory_ = v; }
    void set_subnet(const String& v) { subnet_ = v; }
    void set_swap(long long v) { swap_ = v; }
    // The central manager keeps reservations per machine.
    virtual Vector<String>* get_reservation_list() { return &reservations_; }
    WqMachine* set_startd_config_time(int v) { return set(startd_config_time_, v); }
    WqMachine* set_startd_usec_time(int v) { return set(startd_usec_time_, v); }
    WqMachine* set_startd_entered_state(int v) { return set(startd_entered_state_, v); }
    WqMachine* set_startd_running(int v) { return set(startd_running_, v); }
    void set_startd_state(const String& v) { startd_state_ = v; }
    void set_startd_wqversion(const String& v) { startd_version_ = v; }
    WqMachine* set_startd_ckpt_version(int v) { return set(startd_ckpt_version_, v); }
    WqMachine* set_keyboard_idle(int v) { return set(keyboard_idle_, v); }
    void set_tmp(long long v) { tmp_ = v; }
    // Negative and zero delays are stored as 0.0.
    void set_hierarchical_level_delay(double d) { hier_level_delay_ = d > 0.0 ? d : 0.0; }

    // Features: names that step requirements ask for; each is registered
    // as a configuration stanza of type 4.
    virtual void set_feature_list(Element* e);
    virtual void append_feature_list(Element* e);
    // 0 after appending a new name; the number of matches, appending and
    // registering nothing, when the name is already listed.
    virtual int append_feature(const String& name);
    // Pools: numbers, registered as type-8 stanzas named by their text.
    virtual void set_pool_list(Element* e);
    virtual void append_pool_list(Element* e);
    virtual int append_pool(int n);
    // Steps running here (identifiers); no stanzas, no duplicate check.
    virtual void set_step_list(Element* e);
    virtual void append_step_list(Element* e);
    virtual void append_step(const String& id);
    // Drops the adapters; the start daemon reports them again.
    virtual void initAdapters() { adapters_.clear(); }
    // Tidies a decoded adapter list: an entry without a name, and every
    // later entry of a name listed before, go (with a log line each).
    void scrubAdapterList();

    const String& architecture() const { return arch_; }
    int cpus() const { return cpus_; }
    int custom_metric() const { return custom_metric_; }
    long long disk() const { return disk_; }
    long long free_real_memory() const { return free_real_memory_; }
    long long large_page_size() const { return large_page_size_; }
    long long large_page_count() const { return large_page_count_; }
    long long large_page_free() const { return large_page_free_; }
    long long large_page_memory() const { return large_page_memory_; }
    long long total_real_memory() const { return total_real_memory_; }
    double load_average() const { return load_average_; }
    double speed() const { return speed_; }
    int master_node_exclusive() const { return master_node_exclusive_; }
    const String& opsys() const { return opsys_; }
    int opsys_kind() const { return opsys_kind_; }
    // The operating-system code of a platform whose start daemon suspends
    // a step by stopping its processes (every step of a machine that
    // reports another code is one that cannot be suspended).
    static constexpr int kSuspendingOpsys = 1;
    long long pages_freed() const { return pages_freed_; }
    long long pages_paged_in() const { return pages_in_; }
    long long pages_paged_out() const { return pages_out_; }
    long long pages_scanned() const { return pages_scanned_; }
    long long real_memory() const { return real_memory_; }
    const String& subnet() const { return subnet_; }
    long long swap() const { return swap_; }
    int startd_config_time() const { return startd_config_time_; }
    int startd_usec_time() const { return startd_usec_time_; }
    int startd_entered_state() const { return startd_entered_state_; }
    int startd_running() const { return startd_running_; }
    const String& startd_state() const { return startd_state_; }
    const String& startd_wqversion() const { return startd_version_; }
    int startd_ckpt_version() const { return startd_ckpt_version_; }
    int keyboard_idle() const { return keyboard_idle_; }
    long long tmp() const { return tmp_; }
    double hierarchical_level_delay() const { return hier_level_delay_; }
    const Vector<String>& feature_list() const { return features_; }
    const Vector<int>& pool_list() const { return pools_; }
    const Vector<String>& step_list() const { return steps_; }

    // Which daemons the configuration runs on this machine, and how many
    // starters it allows.
    int startd_runs_here() const { return startd_runs_here_; }
    int schedd_runs_here() const { return schedd_runs_here_; }
    int max_starters() const { return max_starters_; }
    void set_startd_runs_here(int v) { startd_runs_here_ = v; }
    void set_schedd_runs_here(int v) { schedd_runs_here_ = v; }
    void set_max_starters(int v) { max_starters_ = v; }

    // The schedule daemon's figures, as its own machine record reports them
    // (its drain state and its step counts); 7 is a schedule daemon down.
    enum ScheddFigure {
        SF_TOTAL = 0,
        SF_PENDING,
        SF_STARTING,
        SF_RUNNING,
        SF_IDLE,
        SF_UNEXPANDED,
        SF_HELD,
        SF_REMOVED,
        SF_REMOVE_PENDING,
        SF_COMPLETED,
        SF_COUNT
    };
    int schedd_state_code() const { return schedd_state_code_; }
    void set_schedd_state_code(int v) { schedd_state_code_ = v; }
    int schedd_figure(int which) const { return which >= 0 && which < SF_COUNT ? this->*kScheddFigures[which] : 0; }
    void set_schedd_figure(int which, int v) {
        if (which >= 0 && which < SF_COUNT) this->*kScheddFigures[which] = v;
    }
    // Copies the schedule daemon's figures of `from`.
    void take_schedd_figures(const WqMachine& from);
    // Takes what a start daemon's report of this machine says of it from
    // `from` (a scratch record the report was decoded into): the machine's
    // figures and state, its features, pools and adapters, its run classes
    // and START. The adapters move (`from` is left without them). Not
    // taken: the name, the steps and consumable resources the receiver
    // accounts itself, the schedule daemon's figures, and what the
    // receiver's own configuration gives.
    void take_startd_report(WqMachine& from);

    // Adapters and consumable resources.
    ContextVector<WqAdapter>& adapters() { return adapters_; }
    WqAdapter* get_adapter(const String& name) const;
    ContextVector<WqResource>& resources() { return resources_; }
    WqResource* get_resource(const String& name) const;  // name without case

    // The machine's CPU and MCM managers, made on first use by the
    // factories the daemon registered (CpuManager::registerAlloc,
    // McmManager::registerAlloc) and owned by the record. The CPU manager's
    // available set follows the machine's CPU count.
    CpuManager* cpuManager();
    McmManager* mcmManager();
    // Whether the machine's configuration has the "ConsumableCpus"
    // resource (one no longer configured keeps a total of 0 only for what
    // steps still hold): steps that ask for it get CPUs of their own.
    bool isConsumableCpusEnabled() const;
    // The MCM a device of this machine sits on (-1: none known).
    int getDeviceMcmId(const char* device);

    // Jobs whose steps on this machine move their data by RDMA (bulk
    // transfer), by job key, as the start daemon lists and unlists them.
    void setRdmaJob(int jobKey, bool uses);
    // How many of `jobKeys` (the jobs the start daemon holds now) are RDMA
    // jobs; the figure is kept and reported (rdma_jobs).
    int getRDMA(const std::vector<int>& jobKeys);
    int rdma_jobs() const { return rdma_jobs_; }
    // The central manager's fenced mark of the machine's schedule daemon,
    // as its machine query answers give it.
    int schedd_fenced() const { return schedd_fenced_; }
    void set_schedd_fenced(int v) { schedd_fenced_ = v; }

private:
    WqMachine* set(int& field, int v) {
        field = v;
        return this;
    }
    void take_defaults(const WqMachine& d);

    String arch_;
    int cpus_ = 0;
    int custom_metric_ = 0;
    long long disk_ = 0;
    long long free_real_memory_ = 0;
    long long large_page_size_ = 0;
    long long large_page_count_ = 0;
    long long large_page_free_ = 0;
    long long large_page_memory_ = 0;
    long long total_real_memory_ = 0;
    double load_average_ = 0.0;
    double speed_ = 1.0;
    int master_node_exclusive_ = 0;
    String opsys_;
    int opsys_kind_ = 0;
    long long pages_freed_ = 0;
    long long pages_in_ = 0;
    long long pages_out_ = 0;
    long long pages_scanned_ = 0;
    long long real_memory_ = 0;
    String subnet_;
    long long swap_ = 0;
    int startd_config_time_ = 0;
    int startd_usec_time_ = 0;
    int startd_entered_state_ = 0;
    int startd_running_ = 0;
    String startd_state_;
    String startd_version_;
    int startd_ckpt_version_ = 0;
    int keyboard_idle_ = 0;
    long long tmp_ = 0;
    double hier_level_delay_ = 0.0;
    Vector<String> features_;
    Vector<int> pools_;
    Vector<String> steps_;
    int startd_runs_here_ = 1;
    int schedd_runs_here_ = 1;
    int max_starters_ = -1;
    int schedd_state_code_ = 0;
    int sf_total_ = 0, sf_pending_ = 0, sf_starting_ = 0, sf_running_ = 0, sf_idle_ = 0, sf_unexpanded_ = 0,
        sf_held_ = 0, sf_removed_ = 0, sf_remove_pending_ = 0, sf_completed_ = 0;
    static constexpr int WqMachine::*kScheddFigures[SF_COUNT] = {
        &WqMachine::sf_total_,          &WqMachine::sf_pending_,    &WqMachine::sf_starting_, &WqMachine::sf_running_,
        &WqMachine::sf_idle_,           &WqMachine::sf_unexpanded_, &WqMachine::sf_held_,     &WqMachine::sf_removed_,
        &WqMachine::sf_remove_pending_, &WqMachine::sf_completed_};
    Vector<String> reservations_;
    ContextVector<WqAdapter> adapters_;
    ContextVector<WqResource> resources_;
    CpuManager* cpu_manager_ = nullptr;
    McmManager* mcm_manager_ = nullptr;
    std::vector<int> rdma_keys_;  // kept by the start daemon; not on the wire
    int rdma_jobs_ = 0;
    int schedd_fenced_ = 0;

public:
    // ---- what the central manager adds to a machine it answers a
    // machine query with: the start daemon's run classes and the machine's
    // configured expressions and modes, as the status command shows them.
    // The four class lists run in parallel, one entry per run class.
    static constexpr int kRunClassDrained = 0x2;  // the class takes no steps here
    const Vector<String>& run_class_names() const { return rc_names_; }
    const Vector<int>& run_class_max() const { return rc_max_; }
    const Vector<int>& run_class_in_use() const { return rc_in_use_; }
    const Vector<int>& run_class_flags() const { return rc_flags_; }
    void clear_run_classes();
    void add_run_class(const String& name, int max, int in_use, int flags);
    // START, SUSPEND, CONTINUE, VACATE, KILL (in that order) as text.
    enum MachineExpression { ME_START = 0, ME_SUSPEND, ME_CONTINUE, ME_VACATE, ME_KILL, ME_COUNT };
    const String& expression_text(int which) const;
    void set_expression_text(int which, const String& v);
    const String& machine_mode() const { return machine_mode_; }
    void set_machine_mode(const String& v) { machine_mode_ = v; }
    int prestarted_starters() const { return prestarted_starters_; }
    void set_prestarted_starters(int v) { prestarted_starters_ = v; }
    int reservation_permitted() const { return reservation_permitted_; }
    void set_reservation_permitted(int v) { reservation_permitted_ = v; }
    // Parallel to the class names too: the step identifiers each class runs
    // (one text per class, separated by blanks) and the starters it gives
    // back to the free slots under the backfill scheduler (its preempted
    // tasks, which hold a starter but no slot). Empty lists from a central
    // manager that sends none.
    const Vector<String>& run_class_steps() const { return rc_steps_; }
    const Vector<int>& run_class_give_back() const { return rc_give_back_; }
    void set_run_class_steps(int i, const String& ids, int give_back);
    // The identifiers of the reservations that hold the machine.
    const Vector<String>& reservation_ids() const { return reservations_; }
    void set_reservation_ids(const std::vector<String>& ids);
    // When the central manager took the record it answers with (0: never).
    int time_stamp() const { return time_stamp_; }
    void set_time_stamp(int t) { time_stamp_ = t; }
    // The kind of CPU sets the machine supports (RSetReq numbering, 3: none)
    // and its name ("RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS",
    // "RSET_USER_DEFINED", "RSET_NONE").
    static constexpr int kRSetNone = 3;
    int rset_support_type() const { return rset_support_type_; }
    void set_rset_support_type(int t) { rset_support_type_ = t; }
    static const char* rset_support_name(int t);
    // The CPUs steps hold on the machine now, as the central manager's CPU
    // manager counts them; the receiving record's CPU manager takes them.
    const Vector<int>& cpus_in_use() const { return cpus_in_use_; }
    void set_cpus_in_use(const BitArray& used);
    BitArray cpus_in_use_set() const;

private:
    Vector<String> rc_steps_;
    Vector<int> rc_give_back_;
    int time_stamp_ = 0;
    int rset_support_type_ = kRSetNone;
    Vector<int> cpus_in_use_;
    Vector<String> rc_names_;
    Vector<int> rc_max_, rc_in_use_, rc_flags_;
    String expr_start_, expr_suspend_, expr_continue_, expr_vacate_, expr_kill_;
    String machine_mode_;
    int prestarted_starters_ = 0;
    int reservation_permitted_ = 0;
};

// ---- association lists on the wire ---------------------------------------

template <class A>
Element* FieldCodec<AttributedList<WqMachine, A>>::fetch(List& l) {
    auto* a = new ArrayElement(WQ_TYPE_CONTEXT);
    UiLink* c = nullptr;
    while (l.next(c)) a->append(List::attribute(c));
    return a;
}

template <class A>
int FieldCodec<AttributedList<WqMachine, A>>::encode(List& l, WqStream& s) {
    SimpleVector<UiLink*> sent(l.count(), 5);
    UiLink* c = nullptr;
    while (WqMachine* m = l.next(c)) {
        if (!StreamRoute::enabled(s, m)) continue;
        // The attribute names its machine so the receiver can find it.
        List::attribute(c)->setMachineName(m->name());
        sent.insert(c);
    }
    if (!FieldIO::encode_record_array_header(s, sent.size(), 5)) return 0;
    for (int i = 0; i < sent.size(); ++i)
        if (!List::attribute(sent[i])->route(s)) return 0;
    return 1;
}

template <class A>
int FieldCodec<AttributedList<WqMachine, A>>::decode(List& l, WqStream& s, int kind) {
    int count = 0, step = 0;
    if (!FieldIO::decode_record_array_header(s, kind, count, step)) return 0;
    l.destroy();
    for (int i = 0; i < count; ++i) {
        int k = 0;
        if (!s.route(k)) return 0;
        if (k != WQ_TYPE_CONTEXT) return FieldIO::wrong_kind(k, WQ_TYPE_CONTEXT);
        A* attr = new A();
        Context* got = nullptr;
        if (!Context::decode_record(s, attr, got)) {
            delete attr;
            return 0;
        }
        if (got != attr) {
            // Another kind of record where an attribute belongs.
            delete attr;
            delete got;
            return FieldIO::wrong_kind(WQ_TYPE_CONTEXT, WQ_TYPE_CONTEXT);
        }
        // Only known machines: a peer's names never create records here.
        WqMachine* m = Machine::listNamesCreate.load() ? Machine::get_machine(attr->machineName().c_str())
                                                       : Machine::find_machine(attr->machineName().c_str());
        if (!m) {
            dprintfx(D_ALWAYS, "%s: Entry for unknown machine %s dropped\n", dprintf_command() ? dprintf_command() : "",
                     attr->machineName().c_str());
            delete attr;
            continue;
        }
        attr->get_ref("machine list");
        UiLink* cursor = nullptr;
        l.associations().insert_last(new typename List::AttributedAssociation{m, attr}, cursor);
    }
    return 1;
}
