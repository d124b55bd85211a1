// The configuration as records: what daemons read once the configuration
// and administration files are parsed.
//
//   WqCluster          the cluster-wide settings of the configuration file
//                      (central managers, ports, directories, scheduler,
//                      intervals, administrators, ...), WqConfigRecords::cluster()
//   WqClassStanza      one per class stanza; likewise WqUserStanza,
//   WqUserStanza       WqGroupStanza, WqAdapterStanza and WqClusterStanza,
//   ...                and WqFeatureStanza / WqPoolStanza for the features
//                      and pools the machine stanzas name
//   WqMachine          every machine stanza fills the machine registry
//                      (Machine::get_machine); the "default" machine stanza
//                      becomes WqMachine::default_values
//
// Every record is a WqConfig built in one generation: an install raises
// WqConfig::global_config_count, so the records of older generations report
// isCurrent() false. A holder of an older record keeps reading it safely: a
// record owns its values and keeps the snapshot it was read from alive.
// Configured machines are carried over into each new generation; a machine
// that left the configuration keeps its older generation.
//
// Lookups (find_stanza, cluster) take no lock and hand out a counted
// reference (RecordRef). install and reread run with the "Configuration"
// lock held for writing; daemons read machine records, which an install
// changes in place, with that lock held shared. MachineSync is taken inside
// install by the registry calls; lock order: thread/LockRanks.h.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "config/Expr.h"
#include "model/Context.h"
#include "records/QueryRecords.h"

class WqMachine;
class WqClusterStanza;

// One counted reference on a record, given back when the holder ends.
template <class T>
class RecordRef {
public:
    RecordRef() = default;
    // Takes over a reference the caller holds already.
    static RecordRef adopt(T* p) {
        RecordRef r;
        r.p_ = p;
        return r;
    }
    // Takes a reference of its own.
    static RecordRef share(T* p) {
        if (p) p->get_ref("RecordRef");
        return adopt(p);
    }
    RecordRef(RecordRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    // From a reference on a record of a derived class.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    RecordRef(RecordRef<U>&& o) noexcept : p_(o.release()) {}  // NOLINT: implicit like a pointer
    RecordRef& operator=(RecordRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    RecordRef(const RecordRef& o) : p_(o.p_) {
        if (p_) p_->get_ref("RecordRef");
    }
    RecordRef& operator=(const RecordRef& o) {
        if (this != &o) *this = share(o.p_);
        return *this;
    }
    ~RecordRef() { reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference to the caller, who gives it back with rel_ref.
    T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() {
        T* p = release();
        if (p) p->rel_ref("RecordRef");
    }

private:
    T* p_ = nullptr;
};

// A record's fields: (number, member type, keyword, accessor). The keyword
// is the setting the field is read from (its type and default come from
// the settings table); the field answers fetch by its number and by that
// keyword. Numbers never change meaning once given.
//
// Cluster record (2800-2899).
#define WQ_CLUSTER_SETTING_FIELDS(X)                                            \
    X(2811, int, SYSPRIO_THRESHOLD_TO_IGNORE_STEP, sysprio_threshold)           \
    X(2820, int, SCHEDULER_TYPE, scheduler_type)                                \
    X(2823, int, NEGOTIATOR_CYCLE_DELAY, cycle_delay)                           \
    X(2824, int, NEGOTIATOR_INTERVAL, negotiator_interval)                      \
    X(2825, int, NEGOTIATOR_RESCAN_QUEUE, rescan_queue_interval)                \
    X(2826, int, NEGOTIATOR_PARALLEL_HOLD, parallel_hold_interval)              \
    X(2827, int, NEGOTIATOR_REMOVE_COMPLETED, remove_completed_interval)        \
    X(2828, int, NEGOTIATOR_REJECT_DEFER, reject_defer_interval)                \
    X(2829, double, NEGOTIATOR_LOADAVG_INCREMENT, loadavg_increment)            \
    X(2830, int, MACHINE_UPDATE_INTERVAL, machine_update_interval)              \
    X(2831, int, NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL, recalculate_sysprio)  \
    X(2832, int, NEGOTIATOR_CYCLE_TIME_LIMIT, cycle_time_limit)                 \
    X(2833, int, GANG_MATRIX_NODE_SUBSET_SIZE, gang_node_subset_size)           \
    X(2834, int, GANG_MATRIX_BROADCAST_CYCLE, gang_broadcast_cycle)             \
    X(2835, int, GANG_MATRIX_REORG_CYCLE, gang_reorg_cycle)                     \
    X(2836, int, GANG_MATRIX_TIME_SLICES, gang_time_slices)                     \
    X(2837, int, RXG_WORKLOAD_MANAGER, rxg_workload_manager)                    \
    X(2838, int, RECHECK_MACHINES_ON_RECONFIG, recheck_machines_on_reconfig)    \
    X(2839, int, PREEMPTION_SUPPORT, preempt_support_type)                      \
    X(2840, int, DEFAULT_PREEMPT_METHOD, default_preempt_method)                \
    X(2841, int, PREEMPT_FOR_RESERVATIONS, preempt_for_reservations)            \
    X(2842, int, MAX_RESERVATIONS, max_reservations)                            \
    X(2843, int, RESERVATION_MIN_ADVANCE_TIME, reservation_min_advance_time)    \
    X(2844, int, RESERVATION_SETUP_TIME, reservation_setup_time)                \
    X(2845, int, RESERVATION_PRIORITY, reservation_priority)                    \
    X(2846, int, RESERVATION_CAN_BE_EXCEEDED, reservation_can_be_exceeded)      \
    X(2847, Vector<String>, WAVEQ_ADMIN, admins)                                \
    X(2848, int, MACHINE_AUTHENTICATE, machine_authenticate)                    \
    X(2849, String, SEC_ENABLEMENT, sec_enablement)                             \
    X(2850, int, NEGOTIATOR_STREAM_PORT, negotiator_stream_port)                \
    X(2851, int, NEGOTIATOR_COLLECTOR_PORT, negotiator_collector_port)          \
    X(2852, int, SCHEDD_STREAM_PORT, schedd_stream_port)                        \
    X(2853, int, SCHEDD_STATUS_PORT, schedd_status_port)                        \
    X(2854, int, STARTD_STREAM_PORT, startd_stream_port)                        \
    X(2855, int, STARTD_DGRAM_PORT, startd_dgram_port)                          \
    X(2856, int, MASTER_STREAM_PORT, master_stream_port)                        \
    X(2857, int, MASTER_DGRAM_PORT, master_dgram_port)                          \
    X(2858, String, RELEASEDIR, release_dir)                                    \
    X(2859, String, BIN, bin_dir)                                               \
    X(2860, String, LIB, lib_dir)                                               \
    X(2861, String, LOG, log_dir)                                               \
    X(2862, String, SPOOL, spool_dir)                                           \
    X(2863, String, EXECUTE, execute_dir)                                       \
    X(2864, String, COMM, comm_dir)                                             \
    X(2865, String, HISTORY, history_file)                                      \
    X(2866, String, RESERVATION_HISTORY, reservation_history_file)              \
    X(2867, String, HISTORY_PERMISSION, history_permission)                     \
    X(2868, String, GLOBAL_HISTORY, global_history_dir)                         \
    X(2869, int, SCHEDD_INTERVAL, schedd_interval)                              \
    X(2870, int, CKPT_CLEANUP_INTERVAL, ckpt_cleanup_interval)                  \
    X(2871, int, MAX_JOB_REJECT, max_job_reject)                                \
    X(2872, int, ACTION_ON_MAX_REJECT, action_on_max_reject)                    \
    X(2873, Vector<String>, ACCT, acct)                                         \
    X(2874, String, MAIL, mail_program)                                         \
    X(2875, String, ACTION_ON_SWITCH_TABLE_ERROR, action_on_switch_table_error) \
    X(2876, int, CENTRAL_MANAGER_HEARTBEAT_INTERVAL, cm_heartbeat_interval)     \
    X(2877, int, CENTRAL_MANAGER_TIMEOUT, cm_timeout)                           \
    X(2878, int, PUBLISH_OBITUARIES, publish_obituaries)                        \
    X(2879, int, OBITUARY_LOG_LENGTH, obituary_log_length)                      \
    X(2880, int, FS_INTERVAL, fs_interval)                                      \
    X(2881, String, SAVELOGS, savelogs_dir)

// Class stanza (3700-3799; the class listing reads the same numbers).
#define WQ_CLASS_STANZA_FIELDS(X)                                  \
    X(3701, int, priority, priority)                               \
    X(3702, Vector<String>, exclude_users, exclude_users)          \
    X(3703, Vector<String>, include_users, include_users)          \
    X(3704, Vector<String>, exclude_groups, exclude_groups)        \
    X(3705, Vector<String>, include_groups, include_groups)        \
    X(3706, Vector<String>, admin, admins)                         \
    X(3710, int, max_processors, max_processors)                   \
    X(3711, int, maxjobs, maxjobs)                                 \
    X(3714, String, class_comment, comment)                        \
    X(3734, int, nice, nice)                                       \
    X(3739, int, max_total_tasks, max_total_tasks)                 \
    X(3743, int, max_node, max_node)                               \
    X(3744, int, master_node_requirement, master_node_requirement) \
    X(3745, String, wall_clock_limit, wall_clock_limit)            \
    X(3746, String, def_wall_clock_limit, def_wall_clock_limit)    \
    X(3747, String, ckpt_time_limit, ckpt_time_limit)              \
    X(3748, String, cpu_limit, cpu_limit)                          \
    X(3749, String, job_cpu_limit, job_cpu_limit)                  \
    X(3750, String, core_limit, core_limit)                        \
    X(3751, String, data_limit, data_limit)                        \
    X(3752, String, file_limit, file_limit)                        \
    X(3753, String, stack_limit, stack_limit)                      \
    X(3754, String, rss_limit, rss_limit)

// User stanza (47000-47099).
#define WQ_USER_STANZA_FIELDS(X)                                      \
    X(47002, int, priority, priority)                                 \
    X(47003, int, maxjobs, maxjobs)                                   \
    X(47004, int, max_total_tasks, max_total_tasks)                   \
    X(47005, int, maxqueued, maxqueued)                               \
    X(47006, int, maxidle, maxidle)                                   \
    X(47007, int, max_node, max_node)                                 \
    X(47008, int, max_processors, max_processors)                     \
    X(47009, int, max_reservations, max_reservations)                 \
    X(47010, int, max_reservation_duration, max_reservation_duration) \
    X(47011, Vector<String>, default_class, classes)                  \
    X(47012, String, default_group, default_group)                    \
    X(47013, Vector<String>, account, accounts)

// Group stanza (47100-47199).
#define WQ_GROUP_STANZA_FIELDS(X)                                     \
    X(47102, int, priority, priority)                                 \
    X(47103, int, maxjobs, maxjobs)                                   \
    X(47104, int, max_total_tasks, max_total_tasks)                   \
    X(47105, int, maxqueued, maxqueued)                               \
    X(47106, int, maxidle, maxidle)                                   \
    X(47107, int, max_node, max_node)                                 \
    X(47108, int, max_processors, max_processors)                     \
    X(47109, int, max_reservations, max_reservations)                 \
    X(47110, int, max_reservation_duration, max_reservation_duration) \
    X(47111, Vector<String>, include_users, include_users)            \
    X(47112, Vector<String>, exclude_users, exclude_users)            \
    X(47113, Vector<String>, admin, admins)

// Adapter stanza (47200-47299).
#define WQ_ADAPTER_STANZA_FIELDS(X)                          \
    X(47202, String, adapter_name, adapter_name)             \
    X(47203, String, network_type, network_type)             \
    X(47204, String, interface_address, interface_address)   \
    X(47205, String, interface_name, interface_name)         \
    X(47206, String, multilink_address, multilink_address)   \
    X(47207, Vector<String>, multilink_list, multilink_list) \
    X(47208, int, logical_id, logical_id)                    \
    X(47209, String, adapter_type, adapter_type)             \
    X(47210, String, sxa_type, sxa_type)                     \
    X(47211, String, device_driver_name, device_driver_name) \
    X(47212, int, network_id, network_id)                    \
    X(47213, int, switch_node_number, switch_node_number)

// Cluster stanza (3900-3999; the multicluster listing reads the same numbers).
#define WQ_CLUSTER_STANZA_FIELDS(X)                               \
    X(3901, int, inbound_schedd_port, inbound_schedd_port)        \
    X(3902, int, local, local)                                    \
    X(3903, Vector<String>, inbound_hosts, inbound_hosts)         \
    X(3904, Vector<String>, outbound_hosts, outbound_hosts)       \
    X(3905, Vector<String>, include_users, include_users)         \
    X(3906, Vector<String>, exclude_users, exclude_users)         \
    X(3907, Vector<String>, include_classes, include_classes)     \
    X(3908, Vector<String>, exclude_classes, exclude_classes)     \
    X(3909, String, ssl_library_path, ssl_library_path)           \
    X(3911, int, secure_schedd_port, secure_schedd_port)          \
    X(3912, String, multicluster_security, multicluster_security) \
    X(3913, String, ssl_cipher_list, ssl_cipher_list)

#define WQ_CONFIG_RECORD_ACCESSOR(spec, T, keyword, accessor) \
    const T& accessor() const {                               \
        return accessor##_;                                   \
    }
#define WQ_CONFIG_RECORD_MEMBER(spec, T, keyword, accessor) T accessor##_{};

// Record kinds of the stanza records that WqRecordNumbers.h does not number.
inline constexpr int WQ_TYPE_USER_STANZA = 310;
inline constexpr int WQ_TYPE_GROUP_STANZA = 311;
inline constexpr int WQ_TYPE_ADAPTER_STANZA = 312;
inline constexpr int WQ_TYPE_FEATURE_STANZA = 313;
inline constexpr int WQ_TYPE_POOL_STANZA = 314;

// ---- the cluster record ------------------------------------------------------

class WqCluster : public WqConfig {
public:
    // MACHPRIO and SYSPRIO when the configuration file has none.
    static constexpr const char* kDefaultMachprio = "0 - (LoadAvg)";
    static constexpr const char* kDefaultSysprio = "0";

    WqCluster();
    ~WqCluster() override;
    WqCluster(const WqCluster&) = delete;
    WqCluster& operator=(const WqCluster&) = delete;

    int sub_type() const override { return WQ_TYPE_CLUSTER; }
    const FieldTable* fields() const override;
    int encode(WqStream& s) override { return Context::encode(s); }
    // 2800 gives the first floating resource (the record itself) and 2801
    // the next one after the last given; null past the end.
    Element* fetch(WQ_Specification spec) override;
    // A field by its keyword, else any setting of the configuration file
    // (its written value or the table default) by keyword: a number, a
    // text, or an array of texts for a list. Null for an unknown keyword.
    Element* fetch(const char* name) override;
    int do_insert(WQ_Specification spec, Element* e) override { return Context::do_insert(spec, e); }
    void init_default() override {}
    int default_is_initialized() override { return 1; }
    static AllocFcn<WqCluster> _allocFcn;
    static WqCluster* allocate() { return new WqCluster; }

    // Reads every field from a snapshot and keeps the snapshot alive.
    void load(std::shared_ptr<const ConfigSnapshot> snapshot);
    // The snapshot read (null for a record that arrived from a peer).
    const ConfigSnapshot* snapshot() const { return snapshot_.get(); }

    WQ_CLUSTER_SETTING_FIELDS(WQ_CONFIG_RECORD_ACCESSOR)
    // The scheduler's word: GANG, BACKFILL, API or HOLD_AND_DEFER.
    const String& scheduler_type_name() const { return scheduler_type_name_; }
    // The local cluster's name (its cluster stanza with local = true), or "".
    const String& cluster_name() const { return cluster_name_; }
    // Primary central manager first, then the alternates.
    const Vector<String>& central_managers() const { return central_managers_; }
    // The configured machines in file order.
    const Vector<String>& machines() const { return machines_; }
    const String& admin_file() const { return admin_file_; }
    const String& config_file() const { return config_file_; }
    // The expression texts, defaults filled in.
    const String& machprio_text() const { return machprio_text_; }
    const String& sysprio_text() const { return sysprio_text_; }

    // True when the configuration file writes the keyword (a default does not count).
    bool configured(const char* keyword) const;
    template <SettingType T>
    bool configured(SettingKey<T> k) const {
        return configured(k.keyword);
    }
    // Any configuration-file setting as text (written value or table default).
    String getString(const char* keyword) const;
    int getInt(const char* keyword) const;
    bool getBool(const char* keyword) const;
    template <SettingType T>
    String getString(SettingKey<T> k) const {
        return getString(k.keyword);
    }
    int getInt(SettingKey<SettingType::Int> k) const { return getInt(k.keyword); }
    bool getBool(SettingKey<SettingType::Bool> k) const { return getBool(k.keyword); }
    // The written PREEMPT_CLASS[name] and START_CLASS[name] texts.
    std::optional<String> preempt_class_text(const char* className) const;
    std::optional<String> start_class_text(const char* className) const;

    // MACHPRIO and SYSPRIO parsed ("MACHPRIO = ..."), resolving the
    // configuration's expression keywords; null only when a text does not
    // parse. Owned by the record; many threads may evaluate them at once.
    const Expr* machprio() const { return machprio_; }
    const Expr* sysprio() const { return sysprio_; }
    // Expression keywords of the configuration file for scan().
    std::shared_ptr<const ExprMacros> macros() const { return macros_; }

    // The local cluster stanza's record (counted), or none.
    RecordRef<WqClusterStanza> getMCluster() const;

    // The cluster's floating resources as the central manager counts them;
    // only its answer to the cluster query carries any.
    ContextVector<WqFloatingResource>& floating_resources() { return floating_resources_; }

private:
    ContextVector<WqFloatingResource> floating_resources_;
    int floating_cursor_ = 0;
    std::shared_ptr<const ConfigSnapshot> snapshot_;
    String scheduler_type_name_;
    String cluster_name_;
    Vector<String> central_managers_;
    Vector<String> machines_;
    String admin_file_;
    String config_file_;
    String machprio_text_;
    String sysprio_text_;
    WQ_CLUSTER_SETTING_FIELDS(WQ_CONFIG_RECORD_MEMBER)
    Expr* machprio_ = nullptr;
    Expr* sysprio_ = nullptr;
    std::shared_ptr<const ExprMacros> macros_;
};

// ---- stanza records --------------------------------------------------------------

// What every stanza record shares: its name and kind, the stanza it was read
// from and keyword reads with the stanza's fallbacks (the kind's "default"
// stanza, then the settings table).
class WqStanzaConfig : public WqConfig {
public:
    explicit WqStanzaConfig(StanzaType type);
    ~WqStanzaConfig() override;
    WqStanzaConfig(const WqStanzaConfig&) = delete;
    WqStanzaConfig& operator=(const WqStanzaConfig&) = delete;

    int encode(WqStream& s) override { return Context::encode(s); }
    Element* fetch(WQ_Specification spec) override { return Context::fetch(spec); }
    // A field by its keyword, else any keyword of the stanza (written here,
    // in the kind's "default" stanza, or the table default).
    Element* fetch(const char* name) override;
    int do_insert(WQ_Specification spec, Element* e) override { return Context::do_insert(spec, e); }
    void init_default() override {}
    int default_is_initialized() override { return 1; }
    String getMyName() const override { return name_; }

    StanzaType stanzaType() const { return type_; }
    const String& name() const { return name_; }
    bool isDefault() const { return name_ == "default"; }
    // The stanza read (null for a record from a peer or without one).
    const Stanza* stanza() const { return stanza_; }

    // Keyword reads through the stanza; without one, the table defaults.
    const SettingSource& settings() const;
    bool has(const char* keyword) const { return settings().has(keyword); }
    int getInt(const char* keyword) const { return settings().getInt(keyword); }
    long long getInt64(const char* keyword) const { return settings().getInt64(keyword); }
    double getFloat(const char* keyword) const { return settings().getFloat(keyword); }
    bool getBool(const char* keyword) const { return settings().getBool(keyword); }
    String getString(const char* keyword) const { return settings().getString(keyword); }
    std::vector<String> getList(const char* keyword) const { return settings().getList(keyword); }
    template <SettingType T>
    bool has(SettingKey<T> k) const {
        return has(k.keyword);
    }
    int getInt(SettingKey<SettingType::Int> k) const { return getInt(k.keyword); }
    long long getInt64(SettingKey<SettingType::Int> k) const { return getInt64(k.keyword); }
    double getFloat(SettingKey<SettingType::Float> k) const { return getFloat(k.keyword); }
    bool getBool(SettingKey<SettingType::Bool> k) const { return getBool(k.keyword); }
    template <SettingType T>
    String getString(SettingKey<T> k) const {
        return getString(k.keyword);
    }
    std::vector<String> getList(SettingKey<SettingType::List> k) const { return getList(k.keyword); }

    // Reads the record from `stanza` (null: a record named `name` with the
    // table defaults); `snapshot` owns the stanza and is kept alive.
    void load(std::shared_ptr<const ConfigSnapshot> snapshot, const Stanza* stanza, const String& name);

protected:
    // The kind's own fields from the settings.
    virtual void loadFields(const SettingSource& s) = 0;

    String name_;

private:
    StanzaType type_;
    std::shared_ptr<const ConfigSnapshot> snapshot_;
    const Stanza* stanza_ = nullptr;
};

class WqClassStanza : public WqStanzaConfig {
public:
    WqClassStanza() : WqStanzaConfig(StanzaType::Class) {}
    int sub_type() const override { return WQ_TYPE_CLASS; }
    const char* type_name() const override { return "WqClassStanza"; }
    const FieldTable* fields() const override;
    static AllocFcn<WqClassStanza> _allocFcn;
    static WqClassStanza* allocate() { return new WqClassStanza; }

    WQ_CLASS_STANZA_FIELDS(WQ_CONFIG_RECORD_ACCESSOR)
    // The cluster's PREEMPT_CLASS[class] and START_CLASS[class] texts ("" for none).
    const String& preempt_class() const { return preempt_class_; }
    const String& start_class() const { return start_class_; }
    void setClassRules(const String& preempt, const String& start) {
        preempt_class_ = preempt;
        start_class_ = start;
    }

protected:
    void loadFields(const SettingSource& s) override;

private:
    WQ_CLASS_STANZA_FIELDS(WQ_CONFIG_RECORD_MEMBER)
    String preempt_class_;
    String start_class_;
};

class WqUserStanza : public WqStanzaConfig {
public:
    WqUserStanza() : WqStanzaConfig(StanzaType::User) {}
    int sub_type() const override { return WQ_TYPE_USER_STANZA; }
    const char* type_name() const override { return "WqUserStanza"; }
    const FieldTable* fields() const override;
    WQ_USER_STANZA_FIELDS(WQ_CONFIG_RECORD_ACCESSOR)
    // The first class of default_class ("" when the list is empty).
    String defaultClass() const { return classes_.size() > 0 ? classes_[0] : String(); }

protected:
    void loadFields(const SettingSource& s) override;

private:
    WQ_USER_STANZA_FIELDS(WQ_CONFIG_RECORD_MEMBER)
};

class WqGroupStanza : public WqStanzaConfig {
public:
    WqGroupStanza() : WqStanzaConfig(StanzaType::Group) {}
    int sub_type() const override { return WQ_TYPE_GROUP_STANZA; }
    const char* type_name() const override { return "WqGroupStanza"; }
    const FieldTable* fields() const override;
    WQ_GROUP_STANZA_FIELDS(WQ_CONFIG_RECORD_ACCESSOR)

protected:
    void loadFields(const SettingSource& s) override;

private:
    WQ_GROUP_STANZA_FIELDS(WQ_CONFIG_RECORD_MEMBER)
};

class WqAdapterStanza : public WqStanzaConfig {
public:
    WqAdapterStanza() : WqStanzaConfig(StanzaType::Adapter) {}
    int sub_type() const override { return WQ_TYPE_ADAPTER_STANZA; }
    const char* type_name() const override { return "WqAdapterStanza"; }
    const FieldTable* fields() const override;
    WQ_ADAPTER_STANZA_FIELDS(WQ_CONFIG_RECORD_ACCESSOR)

protected:
    void loadFields(const SettingSource& s) override;

private:
    WQ_ADAPTER_STANZA_FIELDS(WQ_CONFIG_RECORD_MEMBER)
};

// Another cluster (or this one, local = true) for work between clusters.
class WqClusterStanza : public WqStanzaConfig {
public:
    WqClusterStanza() : WqStanzaConfig(StanzaType::Cluster) {}
    int sub_type() const override { return WQ_TYPE_MCLUSTER; }
    const char* type_name() const override { return "WqClusterStanza"; }
    const FieldTable* fields() const override;
    static AllocFcn<WqClusterStanza> _allocFcn;
    static WqClusterStanza* allocate() { return new WqClusterStanza; }
    WQ_CLUSTER_STANZA_FIELDS(WQ_CONFIG_RECORD_ACCESSOR)

protected:
    void loadFields(const SettingSource& s) override;

private:
    WQ_CLUSTER_STANZA_FIELDS(WQ_CONFIG_RECORD_MEMBER)
};

// A feature (type 4) or pool (type 8) that a configured machine offers; the
// administration file has no such stanzas, each kind has its "default".
class WqFeatureStanza : public WqStanzaConfig {
public:
    WqFeatureStanza() : WqStanzaConfig(StanzaType::Feature) {}
    int sub_type() const override { return WQ_TYPE_FEATURE_STANZA; }
    const char* type_name() const override { return "WqFeatureStanza"; }
    const FieldTable* fields() const override;

protected:
    void loadFields(const SettingSource&) override {}
};

class WqPoolStanza : public WqStanzaConfig {
public:
    WqPoolStanza() : WqStanzaConfig(StanzaType::Pool) {}
    int sub_type() const override { return WQ_TYPE_POOL_STANZA; }
    const char* type_name() const override { return "WqPoolStanza"; }
    const FieldTable* fields() const override;
    // The pool number (-1 for "default").
    int number() const { return number_; }

protected:
    void loadFields(const SettingSource&) override;

private:
    int number_ = -1;
};

// ---- the process's configuration records --------------------------------------

class WqConfigRecords {
public:
    // Builds the records of `snapshot` and makes them the process's current
    // ones: the cluster record, a record per stanza (the "default" of each
    // kind included), the default machine values, and every machine stanza
    // in the registry with its address, features, pools and settings. The
    // generation (WqConfig::global_config_count) rises by one. The caller
    // holds the "Configuration" lock for writing. Returns the new
    // generation; 0 (nothing changed) for a null snapshot.
    static int install(std::shared_ptr<const ConfigSnapshot> snapshot);
    // Rereads ConfigStore::global() and installs the new snapshot, holding
    // the "Configuration" lock for writing for both. False, with the errors
    // and nothing changed, when the files are bad.
    static bool reread(const ReadOptions& options, ConfigErrors& errors);
    // With `on`, later installs build the cluster record and the stanza
    // records when they are first asked for (cluster, find_stanza, stanzas
    // and the lookups through them), not at once: for a command that reads
    // the configuration for its machine and seldom needs the rest. The
    // records are the same either way. Off (at once) unless asked.
    static void buildOnDemand(bool on);

    // The generation of the current records (0 before the first install).
    static int generation();
    // The snapshot of the current records (null before the first install).
    static std::shared_ptr<const ConfigSnapshot> snapshot();

    // The cluster record (counted); none before the first install.
    static RecordRef<WqCluster> cluster();
    // The record of the stanza of that name and kind (counted), or none
    // when the administration file has none. Class, user and group names
    // keep their case; machines are found by name, alias, full or short name
    // (the registry's record); "default" names the kind's default record.
    static RecordRef<WqConfig> find_stanza(const char* name, StanzaType type);
    static RecordRef<WqConfig> find_stanza(const char* name, int type);
    // The same, else the kind's "default" record (none only before the
    // first install or for a number that is no kind).
    static RecordRef<WqConfig> find_stanza_or_default(const char* name, StanzaType type);
    // The records of a kind in file order, "default" first.
    static std::vector<RecordRef<WqConfig>> stanzas(StanzaType type);

    // Typed lookups with the "default" fallback.
    static RecordRef<WqClassStanza> find_class(const char* name);
    static RecordRef<WqUserStanza> find_user(const char* name);
    static RecordRef<WqGroupStanza> find_group(const char* name);

    // A configured machine by any of its names (name, alias, full or short
    // name, address); null when the current configuration has no such
    // machine. The registry keeps the record.
    static WqMachine* find_machine(const char* name);
    // Whether the machine belongs to the current configuration.
    static bool is_configured(const WqMachine* m);

    // The user, group and class priorities for SYSPRIO: each from its
    // stanza or the kind's "default" (0 before the first install).
    static void priorities(const char* user, const char* group, const char* cls, int& userPrio, int& groupPrio,
                           int& classPrio);
};
