// Configuration records: the cluster record and the stanza records built
// from one snapshot, the install step that makes them current and fills
// the machine registry, and the lookups daemons use.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "config/SemaphoreConfig.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "records/Machine.h"
#include "thread/LockTrace.h"

namespace {

// dprintf_command() may return null. The messages below print this result with %s, so a null
// becomes an empty text here.
const char* program() {
    const char* p = dprintf_command();
    return p ? p : "";
}

// ---- reading a field from its setting ------------------------------------------

void read_setting(const SettingSource& s, const char* keyword, int& out) {
    out = s.getNumber(keyword);
}

// The type of the record's field picks the overload, and so the getter. WQ_READ_FIELD therefore
// needs no type switch, but a field of a new type needs its own overload here.
void read_setting(const SettingSource& s, const char* keyword, double& out) {
    out = s.getFloat(keyword);
}

void read_setting(const SettingSource& s, const char* keyword, String& out) {
    out = s.getString(keyword);
}

Vector<String> as_vector(const std::vector<String>& words) {
    Vector<String> v(static_cast<int>(words.size()), 5);
    for (const String& w : words) v.insert(w);
    return v;
}

// The settings hand out lists as std::vector while the records and elements hold Vector, so list
// fields pass through as_vector first.
void read_setting(const SettingSource& s, const char* keyword, Vector<String>& out) {
    out = as_vector(s.getList(keyword));
}

// Both macros paste an underscore to the accessor name from the field list, so accessor priority
// means member priority_. This one needs a SettingSource named s in scope. Because the same list
// drives reading and publishing, one entry in it does both and the two cannot drift apart.
#define WQ_READ_FIELD(spec, T, keyword, accessor) read_setting(s, #keyword, accessor##_);
// Needs a FieldTable pointer named t in scope, which is why each fields() below calls its local
// variable t. The keyword becomes the field's name, the one fetch(name) checks first.
#define WQ_ADD_FIELD(Class, spec, T, keyword, accessor) t->add<&Class::accessor##_>(spec, #keyword);

// A setting as an element: a number, a text, an array of texts for a list;
// a null element for a known keyword without value or default; nullptr for a
// keyword that is neither in the table nor written.
Element* setting_element(const SettingSource& s, const char* keyword) {
    if (!keyword || !*keyword) return nullptr;
    const SettingDef* d = find_setting(keyword, s.scopes());
    // A written setting counts even when the table does not know the keyword. Such a keyword has
    // no type, so the switch below treats it as text.
    bool written = s.has(keyword);
    if (!d && !written) return nullptr;
    if (!written && d && !d->dflt) return Element::allocate_null();
    switch (d ? d->type : SettingType::String) {
        case SettingType::Int: {
            long long v = s.getInt64(keyword);
            // A value that fits 32 bits stays a plain int element, and only a larger one becomes a
            // 64-bit element: 2147483647 gives an int, 2147483648 an int64. Callers must be ready
            // for either kind from the same keyword.
            if (v >= INT32_MIN && v <= INT32_MAX) return Element::allocate_int(static_cast<int>(v));
            return Element::allocate_int64(v);
        }
        case SettingType::Float:
            return Element::allocate_float(s.getFloat(keyword));
        case SettingType::Bool:
            return Element::allocate_int(s.getBool(keyword) ? 1 : 0);
        case SettingType::Choice:
            // A choice is handed out as its index, not as its word; choice_word() turns such an
            // index back into text.
            return Element::allocate_int(s.getChoice(keyword));
        case SettingType::List:
            return Element::allocate_array(as_vector(s.getList(keyword)));
        default:
            return Element::allocate_string(s.getString(keyword));
    }
}

// Only the settings table: what a stanza record without its stanza reads.
class TableDefaults : public SettingSource {
public:
    explicit TableDefaults(unsigned scopes) : scopes_(scopes) {}
    // Finding nothing for any keyword is the point of this class: no value is ever written here,
    // so readers are left with the table's defaults for the given scopes.
    const ConfigValue* lookup(const char*) const override { return nullptr; }
    unsigned scopes() const override { return scopes_; }

private:
    unsigned scopes_;
};

const SettingSource& table_defaults(StanzaType type) {
    // One shared instance for each scope, made on the first call. The references stay valid after
    // the call, so WqStanzaConfig::settings() can return them for a record that has no stanza.
    static const TableDefaults classes(kScopeClass), users(kScopeUser), groups(kScopeGroup), adapters(kScopeAdapter),
        clusters(kScopeCluster), none(0);
    switch (type) {
        case StanzaType::Class:
            return classes;
        case StanzaType::User:
            return users;
        case StanzaType::Group:
            return groups;
        case StanzaType::Adapter:
            return adapters;
        case StanzaType::Cluster:
            return clusters;
        default:
            // Machine, feature and pool records end here with scope 0, because no stanza scope is
            // set up for them in this function.
            return none;
    }
}

// The table keeps all the choice words of a keyword in one text, which is split again at each
// call. With three words, index 2 gives the third word and index 3 an empty String, as do a
// negative index and a keyword without choices.
String choice_word(const char* keyword, int index) {
    const SettingDef* d = find_setting(keyword, kScopeConfig);
    if (!d || !d->choices || index < 0) return String();
    std::vector<String> words = split_list_value(String(d->choices));
    return index < static_cast<int>(words.size()) ? words[static_cast<size_t>(index)] : String();
}

// A family member's written text: "PREEMPT_CLASS[small]".
std::optional<String> family_text(const ConfigSnapshot* snap, const char* family, const char* member) {
    // A missing snapshot or member name gives no value at all, so a key such as "PREEMPT_CLASS[]"
    // is never looked up.
    if (!snap || !member || !*member) return std::nullopt;
    String key = String(family) + "[" + member + "]";
    return snap->cluster().value(key.c_str());
}

}  // namespace

// ---- WqCluster ----------------------------------------------------------------------

AllocFcn<WqCluster> WqCluster::_allocFcn(WQ_TYPE_CLUSTER, &WqCluster::allocate);

WqCluster::WqCluster() = default;

// The record owns both parsed expressions. Either may be null here, since load() leaves a null
// behind when a text cannot be parsed.
WqCluster::~WqCluster() {
    free_expr(machprio_);
    free_expr(sysprio_);
}

const FieldTable* WqCluster::fields() const {
    // Built on the first call and then shared by all cluster records. C++ runs the initialiser of
    // a function's static once even with several threads, and the table is never freed, so the
    // pointer stays good until the process ends.
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqCluster::scheduler_type_name_>(WQ_CLUSTER_SCHEDULER_TYPE_NAME, "scheduler_type_name");
        t->add<&WqCluster::cluster_name_>(2812, "cluster_name");
        t->add<&WqCluster::central_managers_>(2813, "central_managers");
        t->add<&WqCluster::machines_>(2814, "machines");
        t->add<&WqCluster::admin_file_>(2815, "admin_file");
        t->add<&WqCluster::config_file_>(2816, "config_file");
        t->add<&WqCluster::machprio_text_>(2821, "MACHPRIO");
        t->add<&WqCluster::sysprio_text_>(2822, "SYSPRIO");
        t->add<&WqCluster::floating_resources_>(WQ_CLUSTER_FLOATING_RESOURCES, "floating_resources");
#define WQ_ADD_CLUSTER_FIELD(spec, T, keyword, accessor) WQ_ADD_FIELD(WqCluster, spec, T, keyword, accessor)
        WQ_CLUSTER_SETTING_FIELDS(WQ_ADD_CLUSTER_FIELD)
#undef WQ_ADD_CLUSTER_FIELD
        return t;
    }();
    return table;
}

Element* WqCluster::fetch(WQ_Specification spec) {
    if (spec == WQ_CLUSTER_FLOATING_RESOURCE_FIRST || spec == WQ_CLUSTER_FLOATING_RESOURCE_NEXT) {
        // The configuration's shared record has none and is left untouched;
        // a record with some is a query answer of one caller.
        if (floating_resources_.size() == 0) return nullptr;
        // FIRST and NEXT share one cursor in the record, so two walks over the same record would
        // disturb each other. With two resources, FIRST gives index 0, NEXT gives index 1, and a
        // further NEXT reaches 2 and returns null.
        floating_cursor_ = spec == WQ_CLUSTER_FLOATING_RESOURCE_FIRST ? 0 : floating_cursor_ + 1;
        if (floating_cursor_ >= floating_resources_.size()) {
            // Parking the cursor at the size keeps repeated NEXT calls at the end: each steps one
            // past it, is set back here and returns null again.
            floating_cursor_ = floating_resources_.size();
            return nullptr;
        }
        return floating_resources_[floating_cursor_];
    }
    return Context::fetch(spec);
}

void WqCluster::load(std::shared_ptr<const ConfigSnapshot> snap) {
    // The parameter is empty after this move, so everything below must use snapshot_. Holding the
    // snapshot also lets later lookups by name read the same settings the fields came from.
    snapshot_ = std::move(snap);
    // A record may be loaded again, so the old expressions go first. The pointers are then
    // cleared, so that the early return below cannot leave them dangling for the destructor to
    // free a second time.
    free_expr(machprio_);
    free_expr(sysprio_);
    machprio_ = sysprio_ = nullptr;
    macros_.reset();
    // Without a snapshot only the expressions and macros are cleared; the plain fields keep the
    // values they had.
    if (!snapshot_) return;
    const SettingSource& s = snapshot_->cluster();
    WQ_CLUSTER_SETTING_FIELDS(WQ_READ_FIELD)
    scheduler_type_name_ = choice_word("SCHEDULER_TYPE", scheduler_type_);

    central_managers_ = as_vector(snapshot_->centralManagers());
    machines_ = as_vector(snapshot_->machineNames());
    admin_file_ = snapshot_->adminPath();
    config_file_ = snapshot_->configPath();
    cluster_name_ = String();
    for (const Stanza* st : snapshot_->stanzas(StanzaType::Cluster))
        if (st->getBool(wq::setting::LOCAL)) {
            // The first cluster stanza marked LOCAL names this cluster. If none is marked the name
            // stays empty, and getMCluster() then returns no record.
            cluster_name_ = st->name();
            break;
        }
    WqConfig::init(cluster_name_);

    // Expression keywords (and keywords the table does not know, which is
    // how a site names its own terms) become macros of the expressions.
    auto macros = std::make_shared<ExprMacros>();
    for (const ConfigValue* v : snapshot_->configFile().values()) {
        // Empty values define nothing, and members of a keyword family such as
        // "START_CLASS[small]" are left out because of the bracket in their keyword.
        if (v->value.empty() || v->keyword.find('[') >= 0) continue;
        const SettingDef* d = find_setting(v->keyword.c_str(), kScopeConfig | kScopeMachine);
        // Known keywords of other types are ordinary settings and must not turn into macros. The
        // lookup covers the machine scope too, so a machine keyword written in the configuration
        // file is recognised as known and not taken for a site's own term.
        if (d && d->type != SettingType::Expression) continue;
        macros->define(v->keyword.c_str(), v->value.c_str());
    }
    // The macros have to be complete before the two scan() calls below, which resolve names in the
    // expressions through them.
    macros_ = macros;

    // A missing setting and an empty one are treated alike: both take the built-in expression. The
    // text kept in the field is the one that gets parsed, so a query for MACHPRIO shows the
    // expression in force, default or not.
    std::optional<String> mp = s.value(wq::setting::MACHPRIO), sp = s.value(wq::setting::SYSPRIO);
    machprio_text_ = mp && !mp->empty() ? *mp : String(kDefaultMachprio);
    sysprio_text_ = sp && !sp->empty() ? *sp : String(kDefaultSysprio);
    String why;
    // scan() is given an assignment, not a bare expression, so the keyword is put in front of the
    // text. A text that cannot be parsed is only logged: the load goes on and the expression stays
    // null, which users of it must expect.
    machprio_ = scan((String("MACHPRIO = ") + machprio_text_).c_str(), &why, macros_);
    if (!machprio_)
        dprintfx(D_ALWAYS, "%s: The MACHPRIO expression \"%s\" cannot be parsed: %s\n", program(),
                 machprio_text_.c_str(), why.c_str());
    sysprio_ = scan((String("SYSPRIO = ") + sysprio_text_).c_str(), &why, macros_);
    if (!sysprio_)
        dprintfx(D_ALWAYS, "%s: The SYSPRIO expression \"%s\" cannot be parsed: %s\n", program(), sysprio_text_.c_str(),
                 why.c_str());
}

Element* WqCluster::fetch(const char* name) {
    if (!name) return nullptr;
    // Record fields win over settings of the same name. This matters for MACHPRIO and SYSPRIO,
    // whose fields hold the effective text, while the setting itself may be unwritten.
    if (fields()->find(name)) return Context::fetch(name);
    return snapshot_ ? setting_element(snapshot_->cluster(), name) : nullptr;
}

bool WqCluster::configured(const char* keyword) const {
    return snapshot_ && snapshot_->cluster().has(keyword);
}

// Before load() has been given a snapshot, the getters answer with an empty text, 0 or false, so a
// caller cannot tell that state from a setting with such a value; configured() is false then too.
String WqCluster::getString(const char* keyword) const {
    return snapshot_ ? snapshot_->cluster().getString(keyword) : String();
}

int WqCluster::getInt(const char* keyword) const {
    return snapshot_ ? snapshot_->cluster().getInt(keyword) : 0;
}

bool WqCluster::getBool(const char* keyword) const {
    return snapshot_ && snapshot_->cluster().getBool(keyword);
}

// No value means that the keyword was not written for this class. build_stanza_records() turns
// that into an empty text when it fills the class record.
std::optional<String> WqCluster::preempt_class_text(const char* className) const {
    return family_text(snapshot_.get(), "PREEMPT_CLASS", className);
}

std::optional<String> WqCluster::start_class_text(const char* className) const {
    return family_text(snapshot_.get(), "START_CLASS", className);
}

// The stanza is looked up by name in the current generation of records, not in this record's own
// snapshot.
RecordRef<WqClusterStanza> WqCluster::getMCluster() const {
    if (cluster_name_.empty()) return {};
    RecordRef<WqConfig> r = WqConfigRecords::find_stanza(cluster_name_.c_str(), StanzaType::Cluster);
    auto* c = dynamic_cast<WqClusterStanza*>(r.get());
    if (!c) return {};
    // The order passes one counted reference from r to the result: release() lets go without
    // dropping it and adopt() takes it over without adding one. On the failed cast above, r still
    // owns the reference and gives it back as it goes out of scope.
    r.release();
    return RecordRef<WqClusterStanza>::adopt(c);
}

// ---- stanza records -----------------------------------------------------------

WqStanzaConfig::WqStanzaConfig(StanzaType type) : type_(type) {}

WqStanzaConfig::~WqStanzaConfig() = default;

// The stanza's own view is used when there is one, else the bare table defaults for the type.
// Reading always goes through this method, so a record without a stanza needs no special case
// elsewhere.
const SettingSource& WqStanzaConfig::settings() const {
    return stanza_ ? static_cast<const SettingSource&>(*stanza_) : table_defaults(type_);
}

void WqStanzaConfig::load(std::shared_ptr<const ConfigSnapshot> snapshot, const Stanza* stanza, const String& name) {
    // The stanza belongs to the snapshot, so the record holds the snapshot for as long as it keeps
    // the pointer. For the same reason a stanza passed without a snapshot is ignored.
    snapshot_ = std::move(snapshot);
    stanza_ = snapshot_ ? stanza : nullptr;
    // The name and the stanza must be set before loadFields(): the fields are read through
    // settings(), and a pool record derives its number from name_.
    name_ = name;
    WqConfig::init(name);
    loadFields(settings());
}

// A field of the record comes first, then any setting the stanza can see. An unknown, unwritten
// keyword gives nullptr, while a known one without value or default gives a null element.
Element* WqStanzaConfig::fetch(const char* name) {
    if (!name) return nullptr;
    const FieldTable* t = fields();
    if (t && t->find(name)) return Context::fetch(name);
    return setting_element(settings(), name);
}

AllocFcn<WqClassStanza> WqClassStanza::_allocFcn(WQ_TYPE_CLASS, &WqClassStanza::allocate);
AllocFcn<WqClusterStanza> WqClusterStanza::_allocFcn(WQ_TYPE_MCLUSTER, &WqClusterStanza::allocate);

const FieldTable* WqClassStanza::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqClassStanza::name_>(3700, "name");
#define WQ_ADD_CLASS_FIELD(spec, T, keyword, accessor) WQ_ADD_FIELD(WqClassStanza, spec, T, keyword, accessor)
        WQ_CLASS_STANZA_FIELDS(WQ_ADD_CLASS_FIELD)
#undef WQ_ADD_CLASS_FIELD
        t->add<&WqClassStanza::preempt_class_>(3740, "PREEMPT_CLASS");
        // This field and PREEMPT_CLASS stand outside the field list because their texts are not in
        // the class stanza. They are keywords of the cluster settings, such as
        // "START_CLASS[small]".
        t->add<&WqClassStanza::start_class_>(3741, "START_CLASS");
        return t;
    }();
    return table;
}

// Reads only what the class stanza itself supplies. The preempt and start rules follow in a
// separate setClassRules() call from build_stanza_records().
void WqClassStanza::loadFields(const SettingSource& s) {
    WQ_CLASS_STANZA_FIELDS(WQ_READ_FIELD)
}

const FieldTable* WqUserStanza::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqUserStanza::name_>(47001, "name");
#define WQ_ADD_USER_FIELD(spec, T, keyword, accessor) WQ_ADD_FIELD(WqUserStanza, spec, T, keyword, accessor)
        WQ_USER_STANZA_FIELDS(WQ_ADD_USER_FIELD)
#undef WQ_ADD_USER_FIELD
        return t;
    }();
    return table;
}

void WqUserStanza::loadFields(const SettingSource& s) {
    WQ_USER_STANZA_FIELDS(WQ_READ_FIELD)
}

const FieldTable* WqGroupStanza::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqGroupStanza::name_>(47101, "name");
#define WQ_ADD_GROUP_FIELD(spec, T, keyword, accessor) WQ_ADD_FIELD(WqGroupStanza, spec, T, keyword, accessor)
        WQ_GROUP_STANZA_FIELDS(WQ_ADD_GROUP_FIELD)
#undef WQ_ADD_GROUP_FIELD
        return t;
    }();
    return table;
}

void WqGroupStanza::loadFields(const SettingSource& s) {
    WQ_GROUP_STANZA_FIELDS(WQ_READ_FIELD)
}

const FieldTable* WqAdapterStanza::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqAdapterStanza::name_>(47201, "name");
#define WQ_ADD_ADAPTER_FIELD(spec, T, keyword, accessor) WQ_ADD_FIELD(WqAdapterStanza, spec, T, keyword, accessor)
        WQ_ADAPTER_STANZA_FIELDS(WQ_ADD_ADAPTER_FIELD)
#undef WQ_ADD_ADAPTER_FIELD
        return t;
    }();
    return table;
}

void WqAdapterStanza::loadFields(const SettingSource& s) {
    WQ_ADAPTER_STANZA_FIELDS(WQ_READ_FIELD)
}

const FieldTable* WqClusterStanza::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqClusterStanza::name_>(3900, "name");
#define WQ_ADD_MCLUSTER_FIELD(spec, T, keyword, accessor) WQ_ADD_FIELD(WqClusterStanza, spec, T, keyword, accessor)
        WQ_CLUSTER_STANZA_FIELDS(WQ_ADD_MCLUSTER_FIELD)
#undef WQ_ADD_MCLUSTER_FIELD
        return t;
    }();
    return table;
}

void WqClusterStanza::loadFields(const SettingSource& s) {
    WQ_CLUSTER_STANZA_FIELDS(WQ_READ_FIELD)
}

// Publishes nothing but the name. These records are built from the names that machines offer, so
// there is no stanza to take further fields from.
const FieldTable* WqFeatureStanza::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqFeatureStanza::name_>(47301, "name");
        return t;
    }();
    return table;
}

const FieldTable* WqPoolStanza::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqPoolStanza::name_>(47351, "name");
        t->add<&WqPoolStanza::number_>(47352, "number");
        return t;
    }();
    return table;
}

// The number comes from the record's name, not from a setting: "12" gives 12. The default record,
// a name that is no number and one beyond 32 bits such as "3000000000" all give -1.
void WqPoolStanza::loadFields(const SettingSource&) {
    long long n = 0;
    String why;
    number_ =
        (!isDefault() && parse_int_value(name_, n, why) && n >= INT32_MIN && n <= INT32_MAX) ? static_cast<int>(n) : -1;
}

// ---- the records of one generation -------------------------------------------------

namespace {

// Everything one install built. Immutable once published; it holds one
// reference on each record and gives them back when the last reader of the
// set lets go.
struct RecordSet {
    int generation = 0;
    // Must live as long as the set, since the keys of byStanza point into it.
    std::shared_ptr<const ConfigSnapshot> snapshot;
    WqCluster* cluster = nullptr;
    // Keyed by the address of the stanza, so a lookup has to get its stanza from this same
    // snapshot. Default records are not in here; they are found through `defaults`.
    std::map<const Stanza*, WqStanzaConfig*> byStanza;
    std::map<int, std::vector<WqStanzaConfig*>> byKind;  // "default" first, then file order
    std::map<int, WqStanzaConfig*> defaults;
    std::map<String, WqStanzaConfig*> features;  // exact names
    std::map<String, WqStanzaConfig*> pools;
    WqMachine* defaultMachine = nullptr;
    // Marks which registry machines this generation configures. No reference is taken on them,
    // unlike the records above.
    std::set<const WqMachine*> machines;
    // The cluster record and the stanza records, when install left them for
    // their first use (complete()).
    mutable std::once_flag rest;

    RecordSet() = default;
    RecordSet(const RecordSet&) = delete;
    RecordSet& operator=(const RecordSet&) = delete;
    ~RecordSet() {
        // Null when the set was left for its first use and nobody asked for it before the next one
        // replaced it.
        if (cluster) cluster->rel_ref("configuration records");
        // byKind holds every record that went through keep(), and holds it once, so the references
        // are given back from this map alone. `defaults`, byStanza, features and pools are only
        // indexes to the same records; releasing through them as well would drop a reference
        // twice.
        for (auto& [kind, list] : byKind)
            for (WqStanzaConfig* r : list) r->rel_ref("configuration records");
        if (defaultMachine) defaultMachine->rel_ref("configuration records");
    }

    // Takes the set's reference, stamps the generation and files the record by kind. Feature and
    // pool records come with a null stanza, so build_offered_records() must index them by name
    // itself.
    void keep(WqStanzaConfig* r, const Stanza* st) {
        r->get_ref("configuration records");
        r->set_generation(generation);
        int kind = static_cast<int>(r->stanzaType());
        byKind[kind].push_back(r);
        if (r->isDefault())
            defaults[kind] = r;
        else if (st)
            byStanza[st] = r;
    }
};

// The current set. Never destroyed: the records (and the default machine
// values the registry points at) outlive static destructors.
struct Current {
    std::mutex mutex;  // guards `set` (the pointer, not the set)
    std::shared_ptr<const RecordSet> set;
};

// Set by a command that wants the cluster and stanza records built only
// when it first asks for one (WqConfigRecords::buildOnDemand).
std::atomic<bool> g_on_demand{false};

Current& current() {
    static Current* c = new Current;
    return *c;
}

// The lock covers only the copy of the pointer. That copy keeps the whole set and its records
// alive for the caller, even if install() puts a new set in place meanwhile.
std::shared_ptr<const RecordSet> current_records() {
    Current& c = current();
    std::lock_guard<std::mutex> g(c.mutex);
    return c.set;
}

// Class and cluster records go through their allocation hook first, so a program can supply its
// own derived record; a null from the hook falls back to the plain type. The callers use the
// result unchecked, so a type added to kFileKinds needs a case here as well.
WqStanzaConfig* make_stanza_record(StanzaType type) {
    switch (type) {
        case StanzaType::Class: {
            WqClassStanza* c = WqClassStanza::_allocFcn();
            return c ? c : new WqClassStanza;
        }
        case StanzaType::User:
            return new WqUserStanza;
        case StanzaType::Group:
            return new WqGroupStanza;
        case StanzaType::Adapter:
            return new WqAdapterStanza;
        case StanzaType::Cluster: {
            WqClusterStanza* c = WqClusterStanza::_allocFcn();
            return c ? c : new WqClusterStanza;
        }
        case StanzaType::Feature:
            return new WqFeatureStanza;
        case StanzaType::Pool:
            return new WqPoolStanza;
        default:
            return nullptr;
    }
}

// The kinds built straight from stanzas by build_stanza_records(). Machine values, features and
// pools are handled by install_machines() instead.
constexpr StanzaType kFileKinds[] = {StanzaType::Class, StanzaType::User, StanzaType::Group, StanzaType::Adapter,
                                     StanzaType::Cluster};

// The cluster record must already be loaded, because the class rules are read through its
// snapshot.
void build_stanza_records(RecordSet& set, const WqCluster& cluster) {
    const std::shared_ptr<const ConfigSnapshot>& snap = set.snapshot;
    for (StanzaType type : kFileKinds) {
        const Stanza& def = snap->find_stanza_or_default("default", type);
        // The default goes in front so that byKind, and with it stanzas(), lists it first. A file
        // with three classes therefore gives four class records.
        std::vector<const Stanza*> list{&def};
        for (const Stanza* st : snap->stanzas(type)) list.push_back(st);
        for (const Stanza* st : list) {
            WqStanzaConfig* r = make_stanza_record(type);
            r->load(snap, st, st->name());
            // The cast succeeds for class records only, including derived ones that came from the
            // allocation hook.
            if (auto* c = dynamic_cast<WqClassStanza*>(r))
                c->setClassRules(cluster.preempt_class_text(st->name().c_str()).value_or(String()),
                                 cluster.start_class_text(st->name().c_str()).value_or(String()));
            set.keep(r, st);
        }
    }
}

// The cluster record and the stanza records of a set, once.
void build_rest(RecordSet& set) {
    // Several threads may ask for the same set at once: one builds, the others wait here until it
    // has finished. Nothing called inside may come back to complete() for this set, as a nested
    // call_once on the same flag would never get through.
    std::call_once(set.rest, [&] {
        WqCluster* cluster = WqCluster::_allocFcn();
        if (!cluster) cluster = new WqCluster;
        cluster->get_ref("configuration records");
        cluster->load(set.snapshot);
        cluster->set_generation(set.generation);
        set.cluster = cluster;
        build_stanza_records(set, *cluster);
    });
}

// A published set with its cluster and stanza records, built here when
// install left them for their first use. The set was made mutable and is
// changed only inside the once call, before any reader of these members.
const RecordSet& complete(const RecordSet& set) {
    build_rest(const_cast<RecordSet&>(set));
    return set;
}

// A feature or pool record of each name a configured machine offers.
void build_offered_records(RecordSet& set, StanzaType type, const std::vector<String>& names) {
    std::map<String, WqStanzaConfig*>& index = type == StanzaType::Feature ? set.features : set.pools;
    WqStanzaConfig* d = make_stanza_record(type);
    // With a null stanza, settings() falls back to the table defaults, so these records rest on
    // their name alone.
    d->load(set.snapshot, nullptr, String("default"));
    set.keep(d, nullptr);
    for (const String& n : names) {
        // Several machines usually offer the same feature or pool. The names "small", "big",
        // "small" give two records besides the default one, which was made above and must not be
        // made again.
        if (n == "default" || index.count(n)) continue;
        WqStanzaConfig* r = make_stanza_record(type);
        r->load(set.snapshot, nullptr, n);
        set.keep(r, nullptr);
        index[n] = r;
    }
}

// The numbers of a pool list; words that are not numbers are left out.
Vector<int> pool_numbers(const Stanza& st, const String& machine) {
    Vector<int> out;
    for (const String& w : st.getList(wq::setting::POOL_LIST)) {
        long long n = 0;
        String why;
        // parse_int_value() works in 64 bits while the pool list holds int, so 3000000000 is
        // refused here instead of being cut down to a wrong number.
        if (parse_int_value(w, n, why) && n >= INT32_MIN && n <= INT32_MAX) {
            out.insert(static_cast<int>(n));
            continue;
        }
        dprintfx(D_ALWAYS, "%s: Pool \"%s\" of machine %s is not a number; it is left out.\n", program(), w.c_str(),
                 machine.c_str());
    }
    return out;
}

// The configured values of a machine stanza (with its default stanza and
// the configuration file behind it).
void apply_machine_stanza(WqMachine& m, const Stanza& st) {
    m.set_speed(st.getFloat(wq::setting::SPEED));
    m.set_master_node_exclusive(st.getBool(wq::setting::MASTER_NODE_EXCLUSIVE) ? 1 : 0);
    m.set_max_starters(st.getInt(wq::setting::MAX_STARTERS));
    m.set_startd_runs_here(st.getBool(wq::setting::STARTD_RUNS_HERE) ? 1 : 0);
    m.set_schedd_runs_here(st.getBool(wq::setting::SCHEDD_RUNS_HERE) ? 1 : 0);
    Element* features = Element::allocate_array(as_vector(st.getList(wq::setting::FEATURE)));
    m.set_feature_list(features);
    // The element is only a carrier for the call above and is freed right after it, so the setter
    // must not hold on to the pointer.
    features->deallocate();
    Element* pools = Element::allocate_array(pool_numbers(st, m.name()));
    m.set_pool_list(pools);
    pools->deallocate();
}

WqMachine* make_default_machine(const Stanza& def) {
    WqMachine* d = Machine::_allocFcn();
    if (!d) d = new WqMachine;
    // This is the reference that the RecordSet destructor gives back. The record gets its name
    // before its values, and those come from the default stanza alone.
    d->get_ref("configuration records");
    d->init(String("default"));
    apply_machine_stanza(*d, def);
    return d;
}

void install_machines(RecordSet& set, const RecordSet* previous) {
    const std::shared_ptr<const ConfigSnapshot>& snap = set.snapshot;
    set.defaultMachine = make_default_machine(snap->find_stanza_or_default("default", StanzaType::Machine));
    // Stamped before the pointer is made public below, so nobody can see the new default values
    // under an old generation.
    set.defaultMachine->set_generation(set.generation);
    // New records take the new defaults when the registry makes them.
    WQ_WRITE_LOCK(Machine::MachineSync, "MachineSync");
    // The registry only borrows this pointer. The previous default machine belongs to the previous
    // set, which install() holds until it returns, so the old record outlives the switch.
    WqMachine::default_values = set.defaultMachine;
    WQ_UNLOCK(Machine::MachineSync, "MachineSync");

    std::vector<String> features, pools;
    for (const String& name : snap->machineNames()) {
        const Stanza* st = snap->find_stanza(name.c_str(), StanzaType::Machine);
        // A name that has no machine stanza in the snapshot gets no record and does not count as
        // configured.
        if (!st) continue;
        // A new record takes the default values as the registry makes it; a
        // known one gets every value the defaults give from its stanza
        // below (the stanza reads through the default stanza), so it is not
        // re-initialised: that would rewrite its name while registry
        // searches read it without this lock.
        WqMachine* m = Machine::get_machine(name.c_str());
        if (!m) {
            dprintfx(D_ALWAYS, "%s: No machine record could be made for the configured machine %s.\n", program(),
                     name.c_str());
            continue;
        }
        apply_machine_stanza(*m, *st);
        const ConfigValue* a = st->own("address");
        // A stanza without an address gives an empty text, and the comparison below then clears
        // whatever address the registry still held from an earlier generation.
        String address = a ? a->value : String();
        address.strip();
        if (m->address() != address) m->set_address(address);
        m->set_generation(set.generation);
        // The set must be complete before the loop at the end compares it with the previous
        // generation, or a machine still configured would lose its address.
        set.machines.insert(m);
        // The names are read back from the machine after its stanza was applied, so the feature
        // and pool records match what the machine now offers.
        const Vector<String>& f = m->feature_list();
        for (int i = 0; i < f.size(); ++i) features.push_back(f[i]);
        const Vector<int>& p = m->pool_list();
        // Pool records are indexed by text, so the number 12 becomes the name "12", which
        // WqPoolStanza::loadFields() parses back into 12.
        for (int i = 0; i < p.size(); ++i) pools.push_back(String(p[i]));
    }
    // A machine that left the configuration gives up its address, so the
    // address can only name a configured machine.
    if (previous)
        for (const WqMachine* old : previous->machines)
            if (!set.machines.count(old) && !old->address().empty()) const_cast<WqMachine*>(old)->set_address(String());

    // Runs after the loop because the names have to be gathered from all the machines first.
    build_offered_records(set, StanzaType::Feature, features);
    build_offered_records(set, StanzaType::Pool, pools);
}

// Narrows a record reference without touching its count, by the same release and adopt steps as
// getMCluster(). If the record is of another type, r drops its reference on return and the result
// is empty.
template <class T>
RecordRef<T> typed(RecordRef<WqConfig> r) {
    T* t = dynamic_cast<T*>(r.get());
    if (!t) return {};
    r.release();
    return RecordRef<T>::adopt(t);
}

// Callers may pass any int as a type. A number without a type name is refused before it is used as
// a StanzaType.
bool valid_kind(int type) {
    return stanza_type_name(static_cast<StanzaType>(type)) != nullptr;
}

}  // namespace

// ---- WqConfigRecords ---------------------------------------------------------------

int WqConfigRecords::install(std::shared_ptr<const ConfigSnapshot> snap) {
    // With no snapshot nothing changes, and 0 is returned, which generation() also uses for
    // "nothing installed". Otherwise the new set is built aside and swapped in at the end; the
    // machine registry, however, is updated in place before that swap.
    if (!snap) return 0;
    // Held to the end of the function: install_machines() needs its machine list, and its default
    // machine must outlive the change of the registry's pointer.
    std::shared_ptr<const RecordSet> previous = current_records();
    auto set = std::make_shared<RecordSet>();
    // The number is only reserved here; the global count is raised once the set is in place.
    set->generation = WqConfig::global_config_count.load() + 1;
    set->snapshot = snap;

    // The generation's line counts the stanza records: they are built now
    // when it is printed.
    const bool now = !g_on_demand.load() || dprintf_flag_is_set(D_STANZAS);
    if (now) build_rest(*set);
    // Machines are never left for first use: find_machine() and is_configured() read set->machines
    // without calling complete().
    install_machines(*set, previous.get());

    {
        Current& c = current();
        std::lock_guard<std::mutex> g(c.mutex);
        c.set = set;
        // Stored after the pointer and under the same mutex, so whoever sees the new count and
        // then asks for the current records gets this set or a later one.
        WqConfig::global_config_count.store(set->generation);
    }
    if (now)
        dprintfx(D_STANZAS, "%s: Configuration generation %d: %d machines, %zu classes, %zu users, %zu groups.\n",
                 program(), set->generation, static_cast<int>(set->machines.size()),
                 set->byKind[static_cast<int>(StanzaType::Class)].size() - 1,
                 set->byKind[static_cast<int>(StanzaType::User)].size() - 1,
                 set->byKind[static_cast<int>(StanzaType::Group)].size() - 1);
    return set->generation;
}

// Takes effect at the next install(). A set that is already current stays as it was built.
void WqConfigRecords::buildOnDemand(bool on) {
    g_on_demand.store(on);
}

// One lock spans both the reading and the install, so two rereads cannot interleave and install
// their snapshots in the wrong order.
bool WqConfigRecords::reread(const ReadOptions& options, ConfigErrors& errors) {
    SemaphoreConfig& lock = SemaphoreConfig::global();
    WQ_WRITE_LOCK(lock, SemaphoreConfig::name());
    bool ok = ConfigStore::global().reread(options, errors);
    // When the reading fails nothing is installed, and daemons go on with the records of the last
    // good generation. There must be no return between the lock and the unlock below.
    if (ok) install(ConfigStore::global().current());
    WQ_UNLOCK(lock, SemaphoreConfig::name());
    return ok;
}

// Reports the set that is in place, not the global count, and 0 before the first install.
int WqConfigRecords::generation() {
    std::shared_ptr<const RecordSet> set = current_records();
    return set ? set->generation : 0;
}

std::shared_ptr<const ConfigSnapshot> WqConfigRecords::snapshot() {
    std::shared_ptr<const RecordSet> set = current_records();
    return set ? set->snapshot : nullptr;
}

RecordRef<WqCluster> WqConfigRecords::cluster() {
    std::shared_ptr<const RecordSet> set = current_records();
    // share() takes the caller's own reference while the local `set` still keeps the record alive,
    // so the result stays valid after a later install has dropped this generation.
    return set ? RecordRef<WqCluster>::share(complete(*set).cluster) : RecordRef<WqCluster>();
}

WqMachine* WqConfigRecords::find_machine(const char* name) {
    if (!name || !*name) return nullptr;
    std::shared_ptr<const RecordSet> set = current_records();
    if (!set) return nullptr;
    WqMachine* m = nullptr;
    // The configuration is asked first, and the registry is then searched by the stanza's name,
    // which may be spelled differently from what the caller passed.
    if (const Stanza* st = set->snapshot->find_stanza(name, StanzaType::Machine))
        m = Machine::find_machine(st->name().c_str());
    else
        m = Machine::find_machine(name);  // an address, or a name the registry resolves
    // The registry can know machines that are not configured, or no longer are, so a hit counts
    // only if this generation lists it. The pointer is returned without a reference of its own.
    return m && set->machines.count(m) ? m : nullptr;
}

bool WqConfigRecords::is_configured(const WqMachine* m) {
    std::shared_ptr<const RecordSet> set = current_records();
    return m && set && set->machines.count(m);
}

RecordRef<WqConfig> WqConfigRecords::find_stanza(const char* name, StanzaType type) {
    if (!name) return {};
    std::shared_ptr<const RecordSet> set = current_records();
    if (!set) return {};
    // Needed before the maps below are read, because the first use may still have to add records
    // to `defaults` and byStanza. Those maps must not change under a reader.
    complete(*set);
    int kind = static_cast<int>(type);
    // Defaults are answered ahead of the switch because they are in neither the name indexes nor
    // byStanza.
    if (strcmpx(name, "default") == 0) {
        if (type == StanzaType::Machine) return RecordRef<WqConfig>::share(set->defaultMachine);
        auto d = set->defaults.find(kind);
        return d == set->defaults.end() ? RecordRef<WqConfig>() : RecordRef<WqConfig>::share(d->second);
    }
    switch (type) {
        case StanzaType::Machine:
            return RecordRef<WqConfig>::share(find_machine(name));
        case StanzaType::Feature:
        case StanzaType::Pool: {
            const auto& index = type == StanzaType::Feature ? set->features : set->pools;
            auto it = index.find(String(name));
            return it == index.end() ? RecordRef<WqConfig>() : RecordRef<WqConfig>::share(it->second);
        }
        default: {
            // The stanza comes from the set's own snapshot, so its address is the very key under
            // which keep() filed the record. A stanza taken from another snapshot would never
            // match.
            const Stanza* st = set->snapshot->find_stanza(name, type);
            auto it = st ? set->byStanza.find(st) : set->byStanza.end();
            return it == set->byStanza.end() ? RecordRef<WqConfig>() : RecordRef<WqConfig>::share(it->second);
        }
    }
}

RecordRef<WqConfig> WqConfigRecords::find_stanza(const char* name, int type) {
    return valid_kind(type) ? find_stanza(name, static_cast<StanzaType>(type)) : RecordRef<WqConfig>();
}

// A null or unknown name ends at the default record of the type. The result is still empty when
// nothing is installed or the type has no default.
RecordRef<WqConfig> WqConfigRecords::find_stanza_or_default(const char* name, StanzaType type) {
    RecordRef<WqConfig> r = find_stanza(name, type);
    return r ? std::move(r) : find_stanza("default", type);
}

std::vector<RecordRef<WqConfig>> WqConfigRecords::stanzas(StanzaType type) {
    std::vector<RecordRef<WqConfig>> out;
    std::shared_ptr<const RecordSet> set = current_records();
    if (!set) return out;
    if (type == StanzaType::Machine) {
        out.push_back(RecordRef<WqConfig>::share(set->defaultMachine));
        // Configured names without a usable registry record are skipped, so the list can be
        // shorter than machineNames(). complete() is not needed on this path, as install() has
        // built everything it reads.
        for (const String& n : set->snapshot->machineNames())
            if (WqMachine* m = find_machine(n.c_str())) out.push_back(RecordRef<WqConfig>::share(m));
        return out;
    }
    complete(*set);
    auto it = set->byKind.find(static_cast<int>(type));
    if (it == set->byKind.end()) return out;
    for (WqStanzaConfig* r : it->second) out.push_back(RecordRef<WqConfig>::share(r));
    return out;
}

// An unknown class gives the default class record, so a result does not prove that the class is
// configured; its name tells the two apart.
RecordRef<WqClassStanza> WqConfigRecords::find_class(const char* name) {
    return typed<WqClassStanza>(find_stanza_or_default(name, StanzaType::Class));
}

RecordRef<WqUserStanza> WqConfigRecords::find_user(const char* name) {
    return typed<WqUserStanza>(find_stanza_or_default(name, StanzaType::User));
}

RecordRef<WqGroupStanza> WqConfigRecords::find_group(const char* name) {
    return typed<WqGroupStanza>(find_stanza_or_default(name, StanzaType::Group));
}

// A null or unknown name takes the priority of the default stanza, not 0: if the default user
// record has priority 20, an unlisted user gets 20. The value 0 stands in only when no record is
// found at all, for instance before the first install.
void WqConfigRecords::priorities(const char* user, const char* group, const char* cls, int& userPrio, int& groupPrio,
                                 int& classPrio) {
    RecordRef<WqUserStanza> u = find_user(user ? user : "");
    RecordRef<WqGroupStanza> g = find_group(group ? group : "");
    RecordRef<WqClassStanza> c = find_class(cls ? cls : "");
    userPrio = u ? u->priority() : 0;
    groupPrio = g ? g->priority() : 0;
    classPrio = c ? c->priority() : 0;
}
