// Machine records: the registry (by full name, short name and address),
// the protocol versions, the configured stanzas they name and the field
// table of the machine record.
#include "records/Machine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "log/Debug.h"
#include "records/CpuManager.h"
#include "thread/LockTrace.h"

namespace {

// The result is passed to %s in the log calls below, where a null pointer must not arrive.
const char* program() {
    const char* p = dprintf_command();
    return p ? p : "";
}

// Works on a copy, so the record's own name keeps its spelling while the registry's keys are all
// lower case.
String lower(const char* s) {
    String t(s);
    t.toLower();
    return t;
}

// The text before the first dot; the whole text when it has none.
String short_name(const String& n) {
    // "n1.east" gives "n1", and "n1" gives "n1".
    int dot = n.find('.');
    return dot < 0 ? n : n.substr(0, dot);
}

// Accepts 1 to kMaxNameLength characters. The loop stops at the terminator and looks at no more
// than kMaxNameLength + 1 characters, so an overlong text is turned down without measuring all of
// it.
bool usable_name(const char* name) {
    if (!name || !*name) return false;
    for (int i = 0; i <= Machine::kMaxNameLength; ++i)
        if (name[i] == '\0') return true;
    return false;
}

// The registry. Everything in it is guarded by Machine::MachineSync.
struct Registry {
    std::map<String, WqMachine*> by_name;                // lower-case full name
    // A list, because machines of different domains can share a short name; lookup decides whether
    // the choice is clear.
    std::map<String, std::vector<WqMachine*>> by_short;  // lower-case short name
    // The address is filed as written, without the lower-casing that the names get.
    std::map<String, WqMachine*> by_address;             // configured address
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: records outlive static destructors
    return *r;
}

// Files a record under its names and, when it has one, its address. The record must have its name
// already, the caller must hold MachineSync, and the name must not be filed yet, since by_short
// gets a new entry on each call.
void file_record(WqMachine* m) {
    Registry& r = registry();
    String full = lower(m->name().c_str());
    r.by_name[full] = m;
    r.by_short[short_name(full)].push_back(m);
    if (!m->address().empty()) r.by_address[m->address()] = m;
}

// Tries the full name, then the address, then the short name, and returns null when nothing fits
// or the short name is ambiguous. The caller holds MachineSync. With "n1.east" and "n1.west"
// filed, "n1" has two candidates and finds nothing; with only "n1" filed, "n1.east" finds it.
WqMachine* lookup(const char* name) {
    Registry& r = registry();
    String n = lower(name);
    auto it = r.by_name.find(n);
    if (it != r.by_name.end()) return it->second;
    auto ad = r.by_address.find(String(name));
    if (ad != r.by_address.end()) return ad->second;
    // A short name matches the one machine that has it; a full name
    // matches a machine configured by its short name.
    auto sh = r.by_short.find(short_name(n));
    if (sh == r.by_short.end()) return nullptr;
    WqMachine* only = nullptr;
    int candidates = 0;
    bool query_short = n.find('.') < 0;
    for (WqMachine* m : sh->second) {
        bool record_short = m->name().find('.') < 0;
        // When both names carry a domain they differ, as the exact look-up has already failed, so
        // "n1.east" must not answer for "n1.west".
        if (!query_short && !record_short) continue;  // two different domains
        only = m;
        ++candidates;
    }
    // With several candidates null is returned rather than an arbitrary one of them.
    return candidates == 1 ? only : nullptr;
}

// ---- configuration stanzas ----------------------------------------------------

std::mutex g_stanza_mutex;
// Made on first use and never destroyed, so it can be used during static construction and
// destruction. The type is part of the key: a feature and a pool may have the same name and remain
// two stanzas. Guarded by g_stanza_mutex.
std::map<std::pair<int, String>, ConfigStanza*>& stanzas() {
    static auto* m = new std::map<std::pair<int, String>, ConfigStanza*>;
    return *m;
}
// Counts the calls of add_stanza, repeated names included, while count() gives the distinct
// stanzas. Guarded by g_stanza_mutex.
long g_registrations = 0;

}  // namespace

// Finds or makes the stanza and returns it with one reference for the caller, who must release it.
// A new stanza gets two, the registry's and the caller's; a known one gets only the caller's.
ConfigStanza* StanzaRegistry::add_stanza(const String& name, int type) {
    std::lock_guard<std::mutex> g(g_stanza_mutex);
    ++g_registrations;
    auto key = std::make_pair(type, name);
    auto it = stanzas().find(key);
    ConfigStanza* s = nullptr;
    if (it == stanzas().end()) {
        s = new ConfigStanza(name, type);
        s->get_ref("StanzaRegistry");  // the registry's own
        stanzas()[key] = s;
    } else {
        s = it->second;
    }
    // Taken while the mutex is still held, so the stanza is already referenced for the caller when
    // other threads can get at the table again.
    s->get_ref("StanzaRegistry::add_stanza");
    return s;
}

// Registers one text or a list of texts. The result is the number of texts given, repeats
// included, and 0 for a null element or one that is neither.
int StanzaRegistry::add_stringlist(Element* names, int type) {
    if (!names) return 0;
    Vector<String> v;
    if (names->type() == WQ_TYPE_STRING) {
        String t;
        names->to_string(t);
        v.insert(t);
    } else if (!names->to_vector(v)) {
        return 0;
    }
    // The caller's reference is given back at once; the registry's own keeps the stanza.
    for (int i = 0; i < v.size(); ++i) add_stanza(static_cast<const Vector<String>&>(v)[i], type)->rel_ref(nullptr);
    return v.size();
}

// The counterpart of add_stringlist for numbers: each is filed under its decimal text, so 7
// becomes the stanza "7".
int StanzaRegistry::add_intlist(Element* numbers, int type) {
    if (!numbers) return 0;
    Vector<int> v;
    if (numbers->type() == WQ_TYPE_INTEGER) {
        int n = 0;
        numbers->to_int(n);
        v.insert(n);
    } else if (!numbers->to_vector(v)) {
        return 0;
    }
    for (int i = 0; i < v.size(); ++i)
        add_stanza(String(static_cast<const Vector<int>&>(v)[i]), type)->rel_ref(nullptr);
    return v.size();
}

bool StanzaRegistry::exists(const String& name, int type) {
    std::lock_guard<std::mutex> g(g_stanza_mutex);
    return stanzas().count(std::make_pair(type, name)) != 0;
}

long StanzaRegistry::registrations() {
    std::lock_guard<std::mutex> g(g_stanza_mutex);
    return g_registrations;
}

// The key sorts by type first, but the whole table is walked, so the cost grows with the stanzas
// of all types.
int StanzaRegistry::count(int type) {
    std::lock_guard<std::mutex> g(g_stanza_mutex);
    int n = 0;
    for (auto& e : stanzas())
        if (e.first.first == type) ++n;
    return n;
}

// ---- Machine ---------------------------------------------------------------

Semaphore Machine::MachineSync(1, 0, "MachineSync");
std::atomic<bool> Machine::listNamesCreate{false};
AllocFcn<WqMachine> Machine::_allocFcn(WQ_TYPE_MACHINE, &WqMachine::allocate);
// Null until a defaults record is installed; init_default and reInit both allow for that.
WqMachine* WqMachine::default_values = nullptr;

Machine::Machine() : protocol_lock_(1, 0, "protocol lock") {}

Machine::~Machine() = default;

// Returns 0 to refuse the record and 1 to accept it. The bound is the one usable_name applies, so
// a name of exactly kMaxNameLength characters passes both.
int Machine::verify_content() {
    if (name_.length() > kMaxNameLength) {
        dprintfx(D_ALWAYS, "%s: A machine record with a name of %d characters was refused\n", program(),
                 name_.length());
        return 0;
    }
    return 1;
}

void Machine::init(const String& name) {
    WqConfig::init(name);
    name_ = name;
}

// For callers that hold MachineSync already, since it takes no lock itself; find_machine is the
// form that does.
WqMachine* Machine::do_find_machine(const char* name) {
    if (!usable_name(name)) return nullptr;
    return lookup(name);
}

// Looks only and makes no record; null means unknown, ambiguous or not a usable name. The pointer
// comes without a reference of the caller's own.
WqMachine* Machine::find_machine(const char* name) {
    WQ_WRITE_LOCK(MachineSync, "MachineSync");
    WqMachine* m = do_find_machine(name);
    WQ_UNLOCK(MachineSync, "MachineSync");
    return m;
}

// Finds the machine or makes its record. Null comes back for an unusable name, a full registry or
// a failed allocation. An ambiguous short name also counts as not found, so it gets a record of
// its own, which the exact look-up finds from then on.
WqMachine* Machine::get_machine(const char* name) {
    if (!usable_name(name)) return nullptr;
    // Held from the look-up through the filing; if it were let go between them, two threads could
    // each make a record for the same new name.
    WQ_WRITE_LOCK(MachineSync, "MachineSync");
    WqMachine* m = lookup(name);
    if (!m) {
        // The limit stops new records only: machines already filed are still found above.
        if (static_cast<int>(registry().by_name.size()) >= kMaxMachines) {
            dprintfx(D_ALWAYS, "%s: No record made for machine %s: %d machines are known already\n", program(), name,
                     kMaxMachines);
        } else if ((m = _allocFcn()) != nullptr) {
            // init comes before file_record, which reads the name to build the keys. The reference
            // taken between them is the registry's, so the record is held before it can be found.
            m->init(String(name));
            m->get_ref("Machine registry");
            file_record(m);
        }
    }
    WQ_UNLOCK(MachineSync, "MachineSync");
    return m;
}

// Takes no lock, so the caller holds MachineSync. The machines come out in the order of their
// lower-case full names.
void Machine::do_list(SimpleVector<WqMachine*>& out) {
    for (auto& e : registry().by_name) out.insert(e.second);
}

int Machine::machine_count() {
    WQ_READ_LOCK(MachineSync, "MachineSync");
    int n = static_cast<int>(registry().by_name.size());
    WQ_UNLOCK(MachineSync, "MachineSync");
    return n;
}

// Changes the address and keeps by_address in step with it. Both happen under MachineSync, so a
// look-up never sees the one without the other.
void Machine::set_address(const String& a) {
    WQ_WRITE_LOCK(MachineSync, "MachineSync");
    Registry& r = registry();
    auto self = r.by_name.find(lower(name_.c_str()));
    // A record can bear a filed machine's name without being the filed one, such as a decoded
    // copy. Such a record changes its own address and leaves the index alone.
    bool filed = self != r.by_name.end() && self->second == this;
    if (filed && !address_.empty()) {
        auto it = r.by_address.find(address_);
        // The entry is erased only if it still points here; another machine may have taken the
        // same address since, and its entry must stay.
        if (it != r.by_address.end() && it->second == this) r.by_address.erase(it);
    }
    address_ = a;
    // The last machine to claim an address owns its entry. The cast holds because a filed record
    // was entered as a WqMachine.
    if (filed && !a.empty()) r.by_address[a] = static_cast<WqMachine*>(this);
    WQ_UNLOCK(MachineSync, "MachineSync");
}

// Gives the IPv4 address as dotted text, returning 1, or 0 with `dotted` unchanged. A configured
// address wins and spares the resolver, whose call can block for as long as name service takes.
int Machine::get_host_entry(String& dotted) const {
    if (!address_.empty()) {
        dotted = address_;
        return 1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name_.c_str(), nullptr, &hints, &res) != 0 || !res) return 0;
    char buf[INET_ADDRSTRLEN] = {};
    // Only the first result is used; the AF_INET hint makes the cast to sockaddr_in valid.
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    int ok = inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr;
    freeaddrinfo(res);
    if (ok) dotted = buf;
    return ok;
}

// Answers 0 for the same machine and 1 for another, so it cannot serve as a sort order. Case is
// ignored, and a domain counts only when both names have one: "N1.east" equals "n1", but not
// "n1.west".
int Machine::nameCompare(const String& other) const {
    if (stricmp(name_.c_str(), other.c_str()) == 0) return 0;
    bool mine_short = name_.find('.') < 0, other_short = other.find('.') < 0;
    if (mine_short == other_short) return 1;
    return stricmp(short_name(name_).c_str(), short_name(other).c_str()) == 0 ? 0 : 1;
}

// Turns nameCompare's 0 into 1 for a match; a null element or one that is not a string matches
// nothing.
int Machine::matches(Element* e) const {
    if (!e || e->type() != WQ_TYPE_STRING) return 0;
    String t;
    e->to_string(t);
    return nameCompare(t) == 0 ? 1 : 0;
}

// The three versions share protocol_lock_, which is separate from MachineSync, so reading a
// version does not wait for the registry.
int Machine::getVersion() {
    WQ_READ_LOCK(protocol_lock_, "protocol lock");
    int v = version_;
    WQ_UNLOCK(protocol_lock_, "protocol lock");
    return v;
}

int Machine::getLastKnownVersion() {
    WQ_READ_LOCK(protocol_lock_, "protocol lock");
    int v = last_known_version_;
    WQ_UNLOCK(protocol_lock_, "protocol lock");
    return v;
}

int Machine::getSenderVersion() {
    WQ_READ_LOCK(protocol_lock_, "protocol lock");
    int v = sender_version_;
    WQ_UNLOCK(protocol_lock_, "protocol lock");
    return v;
}

// After setVersion(9) and setVersion(0), getVersion answers 0 and getLastKnownVersion still 9.
// Both values change under one lock.
void Machine::setVersion(int v) {
    WQ_WRITE_LOCK(protocol_lock_, "protocol lock");
    version_ = v;
    // The last known version is the last nonzero one: it survives a lost
    // connection.
    if (v) last_known_version_ = v;
    WQ_UNLOCK(protocol_lock_, "protocol lock");
}

// Stores any value, 0 included, so unlike setVersion it can clear the last known version.
void Machine::setLastKnownVersion(int v) {
    WQ_WRITE_LOCK(protocol_lock_, "protocol lock");
    last_known_version_ = v;
    WQ_UNLOCK(protocol_lock_, "protocol lock");
}

void Machine::setSenderVersion(int v) {
    WQ_WRITE_LOCK(protocol_lock_, "protocol lock");
    sender_version_ = v;
    WQ_UNLOCK(protocol_lock_, "protocol lock");
}

// ---- WqMachine ---------------------------------------------------------------

WqMachine::WqMachine() = default;

// The record owns both managers, and a manager that was never asked for is null, which delete
// accepts.
WqMachine::~WqMachine() {
    delete mcm_manager_;
    delete cpu_manager_;
}

// Made on first use and kept until the record goes. The available CPUs are refreshed on every
// call, so each caller starts from current figures, and a call is more than a plain getter.
CpuManager* WqMachine::cpuManager() {
    if (!cpu_manager_) {
        cpu_manager_ = CpuManager::allocate();
        cpu_manager_->setMachine(this);
    }
    cpu_manager_->refreshAvailable();
    return cpu_manager_;
}

// Made on first use like the CPU manager, but with no refresh on later calls.
McmManager* WqMachine::mcmManager() {
    if (!mcm_manager_) {
        mcm_manager_ = McmManager::allocate();
        mcm_manager_->setMachine(this);
    }
    return mcm_manager_;
}

// True only when the machine has the resource with a total above 0; one listed with a total of 0
// counts as not enabled.
bool WqMachine::isConsumableCpusEnabled() const {
    const WqResource* r = get_resource("ConsumableCpus");
    return r && r->total() > 0;
}

int WqMachine::getDeviceMcmId(const char* device) {
    return mcmManager()->getDeviceMcmId(device);
}

// The table is built once and shared by all machine records. It links each specification number to
// a member and a name; an `offered` function, where one is set, decides for each record whether
// the field is sent.
const FieldTable* WqMachine::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqMachine::name_>(WQ_MACHINE_NAME, "name");
        t->add<&WqMachine::arch_>(WQ_MACHINE_ARCH, "architecture");
        t->add<&WqMachine::cpus_>(WQ_MACHINE_CPUS, "cpus");
        t->add<&WqMachine::custom_metric_>(WQ_MACHINE_CUSTOM_METRIC, "custom_metric");
        t->add<&WqMachine::disk_>(WQ_MACHINE_DISK, "disk");
        t->add<&WqMachine::free_real_memory_>(WQ_MACHINE_FREE_REAL_MEMORY, "free_real_memory");
        t->add<&WqMachine::large_page_size_>(WQ_MACHINE_LARGE_PAGE_SIZE, "large_page_size");
        t->add<&WqMachine::large_page_count_>(WQ_MACHINE_LARGE_PAGE_COUNT, "large_page_count");
        t->add<&WqMachine::large_page_free_>(WQ_MACHINE_LARGE_PAGE_FREE, "large_page_free");
        t->add<&WqMachine::large_page_memory_>(WQ_MACHINE_LARGE_PAGE_MEMORY, "large_page_memory");
        t->add<&WqMachine::total_real_memory_>(WQ_MACHINE_TOTAL_REAL_MEMORY, "total_real_memory");
        t->add<&WqMachine::load_average_>(WQ_MACHINE_LOAD_AVERAGE, "load_average");
        t->add<&WqMachine::speed_>(WQ_MACHINE_SPEED, "speed");
        t->add<&WqMachine::master_node_exclusive_>(WQ_MACHINE_MASTER_NODE_EXCLUSIVE, "master_node_exclusive");
        t->add<&WqMachine::opsys_>(WQ_MACHINE_OPSYS, "opsys");
        t->add<&WqMachine::opsys_kind_>(WQ_MACHINE_OPSYS_KIND, "opsys_kind");
        t->add<&WqMachine::pages_freed_>(WQ_MACHINE_PAGES_FREED, "pages_freed");
        t->add<&WqMachine::pages_in_>(WQ_MACHINE_PAGES_IN, "pages_paged_in");
        t->add<&WqMachine::pages_out_>(WQ_MACHINE_PAGES_OUT, "pages_paged_out");
        t->add<&WqMachine::pages_scanned_>(WQ_MACHINE_PAGES_SCANNED, "pages_scanned");
        t->add<&WqMachine::real_memory_>(WQ_MACHINE_REAL_MEMORY, "real_memory");
        t->add<&WqMachine::subnet_>(WQ_MACHINE_SUBNET, "subnet");
        t->add<&WqMachine::swap_>(WQ_MACHINE_SWAP, "swap");
        t->add<&WqMachine::startd_config_time_>(WQ_MACHINE_STARTD_CONFIG_TIME, "startd_config_time");
        t->add<&WqMachine::startd_usec_time_>(WQ_MACHINE_STARTD_USEC_TIME, "startd_usec_time");
        // Travels only when not 0: a machine without RDMA jobs sends what it always sent.
        t->add<&WqMachine::rdma_jobs_>(WQ_MACHINE_RDMA_JOBS, "rdma_jobs").offered = [](Context& c, WqStream&) -> int {
            return static_cast<WqMachine&>(c).rdma_jobs_ != 0;
        };
        t->add<&WqMachine::startd_entered_state_>(WQ_MACHINE_STARTD_ENTERED_STATE, "startd_entered_state");
        t->add<&WqMachine::startd_running_>(WQ_MACHINE_STARTD_RUNNING, "startd_running");
        t->add<&WqMachine::startd_state_>(WQ_MACHINE_STARTD_STATE, "startd_state");
        t->add<&WqMachine::startd_version_>(WQ_MACHINE_STARTD_VERSION, "startd_version");
        t->add<&WqMachine::startd_ckpt_version_>(WQ_MACHINE_STARTD_CKPT_VERSION, "startd_ckpt_version");
        t->add<&WqMachine::keyboard_idle_>(WQ_MACHINE_KEYBOARD_IDLE, "keyboard_idle");
        t->add<&WqMachine::tmp_>(WQ_MACHINE_TMP, "tmp");
        t->add<&WqMachine::hier_level_delay_>(WQ_MACHINE_HIER_LEVEL_DELAY, "hierarchical_level_delay");
        t->add<&WqMachine::features_>(WQ_MACHINE_FEATURES, "features");
        t->add<&WqMachine::pools_>(WQ_MACHINE_POOLS, "pools");
        t->add<&WqMachine::steps_>(WQ_MACHINE_STEPS, "steps");
        t->add<&WqMachine::adapters_>(WQ_MACHINE_ADAPTERS, "adapters");
        t->add<&WqMachine::resources_>(WQ_MACHINE_RESOURCES, "resources");
        t->add<&WqMachine::startd_runs_here_>(WQ_MACHINE_STARTD_RUNS_HERE, "startd_runs_here");
        t->add<&WqMachine::schedd_runs_here_>(WQ_MACHINE_SCHEDD_RUNS_HERE, "schedd_runs_here");
        t->add<&WqMachine::max_starters_>(WQ_MACHINE_MAX_STARTERS, "max_starters");
        t->add<&WqMachine::schedd_state_code_>(WQ_MACHINE_SCHEDD_STATE, "schedd_state");
        // The ten figures take consecutive numbers from the base, 0 to 9, so an offset must not be
        // used twice.
        t->add<&WqMachine::sf_total_>(WQ_MACHINE_SCHEDD_FIGURES + 0, "total_jobs");
        t->add<&WqMachine::sf_pending_>(WQ_MACHINE_SCHEDD_FIGURES + 1, "pending");
        t->add<&WqMachine::sf_starting_>(WQ_MACHINE_SCHEDD_FIGURES + 2, "starting");
        t->add<&WqMachine::sf_running_>(WQ_MACHINE_SCHEDD_FIGURES + 3, "schedd_running");
        t->add<&WqMachine::sf_idle_>(WQ_MACHINE_SCHEDD_FIGURES + 4, "idle");
        t->add<&WqMachine::sf_unexpanded_>(WQ_MACHINE_SCHEDD_FIGURES + 5, "unexpanded");
        t->add<&WqMachine::sf_held_>(WQ_MACHINE_SCHEDD_FIGURES + 6, "held");
        t->add<&WqMachine::sf_removed_>(WQ_MACHINE_SCHEDD_FIGURES + 7, "removed");
        t->add<&WqMachine::sf_remove_pending_>(WQ_MACHINE_SCHEDD_FIGURES + 8, "remove_pending");
        t->add<&WqMachine::sf_completed_>(WQ_MACHINE_SCHEDD_FIGURES + 9, "completed");
        t->add<&WqMachine::rc_names_>(WQ_MACHINE_RUN_CLASS_NAMES, "run_class_names");
        t->add<&WqMachine::rc_max_>(WQ_MACHINE_RUN_CLASS_MAX, "run_class_max");
        t->add<&WqMachine::rc_in_use_>(WQ_MACHINE_RUN_CLASS_IN_USE, "run_class_in_use");
        t->add<&WqMachine::rc_flags_>(WQ_MACHINE_RUN_CLASS_FLAGS, "run_class_flags");
        t->add<&WqMachine::expr_start_>(WQ_MACHINE_EXPR_START, "start_expression");
        t->add<&WqMachine::expr_suspend_>(WQ_MACHINE_EXPR_SUSPEND, "suspend_expression");
        t->add<&WqMachine::expr_continue_>(WQ_MACHINE_EXPR_CONTINUE, "continue_expression");
        t->add<&WqMachine::expr_vacate_>(WQ_MACHINE_EXPR_VACATE, "vacate_expression");
        t->add<&WqMachine::expr_kill_>(WQ_MACHINE_EXPR_KILL, "kill_expression");
        t->add<&WqMachine::machine_mode_>(WQ_MACHINE_MACHINE_MODE, "machine_mode");
        t->add<&WqMachine::prestarted_starters_>(WQ_MACHINE_PRESTARTED_STARTERS, "prestarted_starters");
        t->add<&WqMachine::reservation_permitted_>(WQ_MACHINE_RESERVATION_PERMITTED, "reservation_permitted");
        // Travels only when set: an unfenced machine's record is as it was.
        t->add<&WqMachine::schedd_fenced_>(WQ_MACHINE_SCHEDD_FENCED, "schedd_fenced").offered =
            [](Context& c, WqStream&) -> int { return static_cast<WqMachine&>(c).schedd_fenced_ != 0; };
        // The query answer's further parts, each only when set, so that a
        // record without them is written as before.
        t->add<&WqMachine::rc_steps_>(WQ_MACHINE_RUN_CLASS_STEPS, "run_class_steps").offered =
            [](Context& c, WqStream&) -> int { return static_cast<WqMachine&>(c).rc_steps_.size() != 0; };
        t->add<&WqMachine::rc_give_back_>(WQ_MACHINE_RUN_CLASS_GIVE_BACK, "run_class_give_back").offered =
            [](Context& c, WqStream&) -> int { return static_cast<WqMachine&>(c).rc_give_back_.size() != 0; };
        t->add<&WqMachine::reservations_>(WQ_MACHINE_RESERVATIONS, "reservations").offered =
            [](Context& c, WqStream&) -> int { return static_cast<WqMachine&>(c).reservations_.size() != 0; };
        t->add<&WqMachine::time_stamp_>(WQ_MACHINE_TIME_STAMP, "time_stamp").offered =
            [](Context& c, WqStream&) -> int { return static_cast<WqMachine&>(c).time_stamp_ != 0; };
        // Here the unset value is kRSetNone rather than 0 or an empty list, so the test is against
        // that.
        t->add<&WqMachine::rset_support_type_>(WQ_MACHINE_RSET_SUPPORT, "rset_support_type").offered =
            [](Context& c, WqStream&) -> int { return static_cast<WqMachine&>(c).rset_support_type_ != kRSetNone; };
        t->add<&WqMachine::cpus_in_use_>(WQ_MACHINE_CPUS_IN_USE, "cpus_in_use").offered =
            [](Context& c, WqStream&) -> int { return static_cast<WqMachine&>(c).cpus_in_use_.size() != 0; };
        return t;
    }();
    return table;
}

// The six lists run in parallel, entry i of each belonging to class i, so they are emptied
// together. Leaving one filled would give its old entries to the next classes added.
void WqMachine::clear_run_classes() {
    rc_names_.clear();
    rc_max_.clear();
    rc_in_use_.clear();
    rc_flags_.clear();
    rc_steps_.clear();
    rc_give_back_.clear();
}

// Class i must have been added before; any other index is ignored. The two lists are padded up to
// i first, as add_run_class does not extend them: with both empty, i = 2 inserts three blanks into
// each and then fills the last.
void WqMachine::set_run_class_steps(int i, const String& ids, int give_back) {
    if (i < 0 || i >= rc_names_.size()) return;
    while (rc_steps_.size() <= i) rc_steps_.insert(String());
    while (rc_give_back_.size() <= i) rc_give_back_.insert(0);
    rc_steps_[i] = ids;
    rc_give_back_[i] = give_back;
}

void WqMachine::set_reservation_ids(const std::vector<String>& ids) {
    reservations_.clear();
    for (const String& id : ids) reservations_.insert(id);
}

// The value is the index into the names, with kRSetNone as the highest one accepted, so a new kind
// needs its text at the matching place. Any value out of range reads as RSET_NONE.
const char* WqMachine::rset_support_name(int t) {
    static const char* const names[] = {"RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED", "RSET_NONE"};
    return t >= 0 && t <= kRSetNone ? names[t] : "RSET_NONE";
}

// Stores the set as a list of CPU numbers, the form in which it travels: bits 0 and 3 become the
// list 0, 3. cpus_in_use_set turns it back.
void WqMachine::set_cpus_in_use(const BitArray& used) {
    cpus_in_use_.clear();
    for (int c = used.next(); c >= 0; c = used.next(c)) cpus_in_use_.insert(c);
}

BitArray WqMachine::cpus_in_use_set() const {
    BitArray b;
    for (int i = 0; i < cpus_in_use_.size(); ++i) {
        const int c = cpus_in_use_[i];
        // The list may have come from a peer, so a number outside the bit array's range is passed
        // over before it can set the size.
        if (c < 0 || c >= BitArray::kMaxBits) continue;
        // Grown only as far as needed, so order and repeats do not matter: the list 3, -1, 1 grows
        // the set to 4 bits, skips -1 and sets bit 1 within them.
        if (c >= b.size()) b.resize(c + 1);
        b.set(c);
    }
    return b;
}

// Extends four of the six lists by one entry each, which keeps them the same length. The step and
// give-back lists may stay shorter until set_run_class_steps pads them, so their readers must
// check the size.
void WqMachine::add_run_class(const String& name, int max, int in_use, int flags) {
    rc_names_.insert(name);
    rc_max_.insert(max);
    rc_in_use_.insert(in_use);
    rc_flags_.insert(flags);
}

const String& WqMachine::expression_text(int which) const {
    // Static because a reference to it is returned when `which` is out of range.
    static const String none;
    // The position in this array is the expression's number, so its order must agree with the ME_
    // constants and with the same array in set_expression_text.
    const String* all[ME_COUNT] = {&expr_start_, &expr_suspend_, &expr_continue_, &expr_vacate_, &expr_kill_};
    return which >= 0 && which < ME_COUNT ? *all[which] : none;
}

void WqMachine::set_expression_text(int which, const String& v) {
    String* all[ME_COUNT] = {&expr_start_, &expr_suspend_, &expr_continue_, &expr_vacate_, &expr_kill_};
    if (which >= 0 && which < ME_COUNT) *all[which] = v;
}

// Keeps each key at most once: repeating a call changes nothing, and removing an unknown key does
// no harm.
void WqMachine::setRdmaJob(int jobKey, bool uses) {
    auto at = std::find(rdma_keys_.begin(), rdma_keys_.end(), jobKey);
    if (uses && at == rdma_keys_.end()) rdma_keys_.push_back(jobKey);
    if (!uses && at != rdma_keys_.end()) rdma_keys_.erase(at);
}

// Counts the noted RDMA jobs that are among jobKeys and stores the count in rdma_jobs_, the field
// that is sent. Noted keys 4, 7, 9 against 7, 9, 12 give 2. The figure is as fresh as the last
// call, as setRdmaJob does not update it.
int WqMachine::getRDMA(const std::vector<int>& jobKeys) {
    int n = 0;
    for (int k : rdma_keys_)
        if (std::find(jobKeys.begin(), jobKeys.end(), k) != jobKeys.end()) ++n;
    rdma_jobs_ = n;
    return n;
}

// Copies the schedule daemon's part alone, so that the figures of the startd part stay as they
// are.
void WqMachine::take_schedd_figures(const WqMachine& from) {
    schedd_state_code_ = from.schedd_state_code_;
    for (int i = 0; i < SF_COUNT; ++i) set_schedd_figure(i, from.schedd_figure(i));
}

// Copies what the startd reports into this record. The name, the address and the schedd figures
// are not touched, so the record stays filed as it was.
void WqMachine::take_startd_report(WqMachine& from) {
    arch_ = from.arch_;
    cpus_ = from.cpus_;
    custom_metric_ = from.custom_metric_;
    disk_ = from.disk_;
    free_real_memory_ = from.free_real_memory_;
    large_page_size_ = from.large_page_size_;
    large_page_count_ = from.large_page_count_;
    large_page_free_ = from.large_page_free_;
    large_page_memory_ = from.large_page_memory_;
    total_real_memory_ = from.total_real_memory_;
    load_average_ = from.load_average_;
    speed_ = from.speed_;
    opsys_ = from.opsys_;
    opsys_kind_ = from.opsys_kind_;
    pages_freed_ = from.pages_freed_;
    pages_in_ = from.pages_in_;
    pages_out_ = from.pages_out_;
    pages_scanned_ = from.pages_scanned_;
    real_memory_ = from.real_memory_;
    subnet_ = from.subnet_;
    swap_ = from.swap_;
    startd_config_time_ = from.startd_config_time_;
    startd_usec_time_ = from.startd_usec_time_;
    rdma_jobs_ = from.rdma_jobs_;
    startd_entered_state_ = from.startd_entered_state_;
    startd_running_ = from.startd_running_;
    startd_state_ = from.startd_state_;
    startd_version_ = from.startd_version_;
    startd_ckpt_version_ = from.startd_ckpt_version_;
    keyboard_idle_ = from.keyboard_idle_;
    tmp_ = from.tmp_;
    features_ = from.features_;
    pools_ = from.pools_;
    max_starters_ = from.max_starters_;
    // Swapped, not copied: `from` is left with this record's former adapters, which is why it is
    // not const.
    adapters_.swap(from.adapters_);
    rc_names_ = from.rc_names_;
    rc_max_ = from.rc_max_;
    rc_in_use_ = from.rc_in_use_;
    rc_flags_ = from.rc_flags_;
    expr_start_ = from.expr_start_;
}

// Replaces the configured values with those of the defaults record. The feature and pool lists are
// replaced as well, not added to, so this has to run before a machine's own settings are applied.
void WqMachine::take_defaults(const WqMachine& d) {
    speed_ = d.speed_;
    max_starters_ = d.max_starters_;
    master_node_exclusive_ = d.master_node_exclusive_;
    hier_level_delay_ = d.hier_level_delay_;
    startd_runs_here_ = d.startd_runs_here_;
    schedd_runs_here_ = d.schedd_runs_here_;
    features_ = d.features_;
    pools_ = d.pools_;
}

// The name is set first, then the defaults are laid over the fresh record; get_machine files it
// only after both.
void WqMachine::init(const String& name) {
    Machine::init(name);
    init_default();
}

void WqMachine::init_default() {
    WqMachine* d = default_values;
    // The defaults record may itself pass through init and has nothing to take from itself.
    if (d && d != this) take_defaults(*d);
}

// Puts the machine back to the defaults. A hybrid stanza is left unchanged and counts as success;
// without a defaults record nothing changes and the answer is 0. Otherwise what take_defaults
// covers is overwritten, features and pools included.
int WqMachine::reInit() {
    if (stanza_is_hybrid(sub_type())) return 1;
    if (!default_values) return 0;
    init(name_);
    return 1;
}

namespace {
// The texts of an element: a string array, or one string.
void names_of(Element* e, Vector<String>& out) {
    // Adds to `out` without clearing it, and a null element adds nothing, so append_step_list
    // needs no null check of its own.
    if (!e) return;
    if (e->type() == WQ_TYPE_STRING) {
        String t;
        e->to_string(t);
        out.insert(t);
        return;
    }
    e->to_vector(out);
}

// The same for numbers: one integer or a list, added behind what `out` holds.
void numbers_of(Element* e, Vector<int>& out) {
    if (!e) return;
    if (e->type() == WQ_TYPE_INTEGER) {
        int n = 0;
        e->to_int(n);
        out.insert(n);
        return;
    }
    e->to_vector(out);
}

template <class T>
void append_all(Vector<T>& to, const Vector<T>& from) {
    // The size is read anew on each pass, so `to` and `from` must be two different vectors;
    // otherwise the loop would chase its own growth.
    for (int i = 0; i < from.size(); ++i) to.insert(from[i]);
}
}  // namespace

void WqMachine::set_feature_list(Element* e) {
    // Cleared before the element is looked at, so a null element leaves the machine with no
    // features.
    features_.clear();
    append_feature_list(e);
}

// Registers the names as feature stanzas, then adds them to the machine's list. Repeats are kept,
// in contrast to append_feature.
void WqMachine::append_feature_list(Element* e) {
    if (!e) return;
    StanzaRegistry::add_stringlist(e, StanzaRegistry::FEATURE);
    Vector<String> v;
    names_of(e, v);
    append_all(features_, static_cast<const Vector<String>&>(v));
}

// Returns 0 when the feature was added, else the number of entries already equal to it, which can
// exceed 1 because the list form does not drop repeats.
int WqMachine::append_feature(const String& name) {
    int matches = 0;
    const Vector<String>& f = features_;
    for (int i = 0; i < f.size(); ++i)
        if (strcmpx(f[i].c_str(), name.c_str()) == 0) ++matches;
    if (matches) return matches;
    features_.insert(name);
    // The registry keeps the stanza, so the reference that add_stanza took for this caller is
    // released straight away.
    StanzaRegistry::add_stanza(name, StanzaRegistry::FEATURE)->rel_ref(nullptr);
    return 0;
}

void WqMachine::set_pool_list(Element* e) {
    // As with the features, a null element empties the list.
    pools_.clear();
    append_pool_list(e);
}

void WqMachine::append_pool_list(Element* e) {
    if (!e) return;
    StanzaRegistry::add_intlist(e, StanzaRegistry::POOL);
    Vector<int> v;
    numbers_of(e, v);
    append_all(pools_, static_cast<const Vector<int>&>(v));
}

// Answers like append_feature: 0 when added, otherwise how often the pool is listed already. The
// stanza is filed under the number's decimal text.
int WqMachine::append_pool(int n) {
    int matches = 0;
    const Vector<int>& p = pools_;
    for (int i = 0; i < p.size(); ++i)
        if (p[i] == n) ++matches;
    if (matches) return matches;
    pools_.insert(n);
    StanzaRegistry::add_stanza(String(n), StanzaRegistry::POOL)->rel_ref(nullptr);
    return 0;
}

void WqMachine::set_step_list(Element* e) {
    steps_.clear();
    append_step_list(e);
}

// Step identifiers are not configuration, so no stanza is registered for them.
void WqMachine::append_step_list(Element* e) {
    Vector<String> v;
    names_of(e, v);
    append_all(steps_, static_cast<const Vector<String>&>(v));
}

void WqMachine::append_step(const String& id) {
    steps_.insert(id);
}

// Drops null, nameless and repeated adapters and keeps the first of each name in its old order: a,
// "", b, a becomes a, b. Nulls go without a log line.
void WqMachine::scrubAdapterList() {
    ContextVector<WqAdapter> kept;
    for (int i = 0; i < adapters_.size(); ++i) {
        WqAdapter* a = adapters_[i];
        if (!a) continue;
        bool twice = false;
        // Compared with the adapters kept so far, so the first of a name stays and later ones go.
        for (int k = 0; k < kept.size(); ++k) twice = twice || kept[k]->adapterName() == a->adapterName();
        if (a->adapterName().empty() || twice) {
            dprintfx(D_ALWAYS, "%s: Adapter \"%s\" of machine %s is %s; it is left out.\n", program(),
                     a->adapterName().c_str(), name_.c_str(), twice ? "listed twice" : "without a name");
            continue;
        }
        kept.insert(a);
    }
    // Equal sizes mean that nothing was dropped, and the list is left as it is.
    if (kept.size() != adapters_.size()) adapters_.swap(kept);
}

// Compares the exact spelling, whereas get_resource ignores case.
WqAdapter* WqMachine::get_adapter(const String& name) const {
    for (int i = 0; i < adapters_.size(); ++i)
        if (adapters_[i]->adapterName() == name) return adapters_[i];
    return nullptr;
}

// Returns the first resource of that name, or null when the machine has none.
WqResource* WqMachine::get_resource(const String& name) const {
    for (int i = 0; i < resources_.size(); ++i)
        if (stricmp(resources_[i]->name().c_str(), name.c_str()) == 0) return resources_[i];
    return nullptr;
}

// Guards the name of a record that already has one; other fields, and the first name of an empty
// record, take the usual path. A 0 refuses the record.
int Machine::decode(WQ_Specification spec, WqStream& s) {
    if (spec != WQ_MACHINE_NAME || name_.empty()) return Context::decode(spec, s);
    // Read aside: the name the registry files the record by is read by
    // other threads, and keeps its spelling.
    const String& keep = name_;
    int kind = 0;
    String got;
    // The name is read off the stream even though it will not be stored, so that the next field is
    // read from its proper place.
    if (!s.route(kind) || !FieldIO::decode_string(s, kind, got)) return 0;
    // A different spelling in upper or lower case is the same machine: for a record named "N1", an
    // arriving "n1" is accepted and "N1" stays.
    if (stricmp(got.c_str(), keep.c_str()) == 0) return 1;
    dprintfx(D_ALWAYS, "%s: A record for machine %s arrived for machine %s and was refused\n", program(), got.c_str(),
             keep.c_str());
    return 0;
}
