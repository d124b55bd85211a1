// The start daemon's machine record: its evaluations and its state name.
#include "StartdMachine.h"

#include <unistd.h>

#include <climits>
#include <optional>

#include "StarterTable.h"
#include "config/SettingSource.h"
#include "thread/Clock.h"
#include "util/Debug.h"

StartdMachine::StartdMachine() = default;
StartdMachine::~StartdMachine() = default;

// The order of the tests matters: a machine with no starters is "None" whatever runs. With a
// maximum of 4, 0 in use gives "Idle", 3 gives "Running" and 4 or more "Busy".
String StartdMachine::stateName(int maxStarters, int inUse) {
    if (maxStarters == 0) return "None";
    if (inUse <= 0) return "Idle";
    if (inUse < maxStarters) return "Running";
    return "Busy";
}

// A negative setting means one starter for each processor online, or 1 if the system cannot tell.
// A configured 0 is kept, and stateName turns it into "None".
int StartdMachine::maxStarters() const {
    const int configured = max_starters();
    if (configured >= 0) return configured;
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    return cpus > 0 ? static_cast<int>(cpus) : 1;
}

// Holds the machine exclusively until unlock. The value in the first message is read before the
// wait, so it may have changed by the time the lock is held.
void StartdMachine::writeLock(const char* fn) {
    dprintfx(D_LOCKING, "%s: Attempting to lock Machine %s for write, value = %d\n", fn, name().c_str(),
             machine_lock_.value());
    machine_lock_.p();
    dprintfx(D_LOCKING, "%s : Got Machine write lock, value = %d\n", fn, machine_lock_.value());
}

void StartdMachine::readLock(const char* fn) {
    dprintfx(D_LOCKING, "%s: Attempting to lock Machine %s for read, value = %d\n", fn, name().c_str(),
             machine_lock_.value());
    machine_lock_.pr();
    dprintfx(D_LOCKING, "%s : Got Machine read lock, value = %d\n", fn, machine_lock_.value());
}

// Releases either kind of lock; fn should be the name given when locking, so that the log lines
// pair up.
void StartdMachine::unlock(const char* fn) {
    dprintfx(D_LOCKING, "%s: Releasing lock on Machine %s , value = %d\n", fn, name().c_str(), machine_lock_.value());
    machine_lock_.v();
}

void StartdMachine::drain_class(const std::vector<String>& classes) {
    dprintfx(D_ALWAYS, "Got DRAIN_CLASS command.\n");
    change_classes(classes, true);
}

void StartdMachine::resume_class(const std::vector<String>& classes) {
    dprintfx(D_ALWAYS, "Got RESUMECLASS command.\n");
    change_classes(classes, false);
}

// Both class orders end here. Two things are kept under the lock: a flag for all classes and a set
// of single names; classDrained says yes if either applies. An empty list changes nothing.
void StartdMachine::change_classes(const std::vector<String>& classes, bool drain) {
    if (classes.empty()) return;
    const char* fn = drain ? "void StartdMachine::drain_class()" : "void StartdMachine::resume_class()";
    writeLock(fn);
    // The word counts only as the first entry, and the entries after it then change nothing.
    if (classes.front() == "allclasses") {
        all_classes_drained_ = drain;
        // Lifting the general drain also forgets the classes drained one by one; setting it leaves
        // them in the set.
        if (!drain) drained_classes_.clear();
    } else {
        for (const String& c : classes)
            if (drain)
                drained_classes_.insert(c);
            else
                drained_classes_.erase(c);
    }
    unlock(fn);
    for (const String& c : classes)
        dprintfx(D_ALWAYS, "Startd: Class %s %s.\n", c.c_str(), drain ? "is drained" : "takes job steps again");
}

bool StartdMachine::classDrained(const String& name) {
    const char* fn = "bool StartdMachine::classDrained()";
    readLock(fn);
    const bool drained = all_classes_drained_ || drained_classes_.count(name) > 0;
    unlock(fn);
    return drained;
}

// The caller holds the write lock and has just had the sampler read the proc file system, as
// reset, memoryRealVirtual and evaluateLoad do.
void StartdMachine::set_memory_figures(MachineSampler& sampler) {
    set_swap(sampler.calc_free_virt_mem());
    set_pages_paged_in(static_cast<long long>(sampler.calc_pages_paged_in()));
    set_pages_paged_out(static_cast<long long>(sampler.calc_pages_paged_out()));
    set_pages_freed(MachineSampler::calc_pages_freed());
    set_pages_scanned(MachineSampler::calc_pages_scanned());
    const int64_t free_mb = kb_to_mb(sampler.calc_free_real_mem());
    set_free_real_memory(free_mb > 0 ? free_mb : 0);
    set_large_page_free(MachineSampler::calc_large_page_figure());
}

// Fills the record with the facts of this host. The platform comes from uname unless a non-empty
// setting replaces it; settings may be null. Both are worked out before the write lock is taken,
// to hold it for less time.
void StartdMachine::reset(MachineSampler& sampler, const SettingSource* settings) {
    const char* fn = "void StartdMachine::reset()";
    String arch;
    String opsys;
    MachineSampler::uname_platform(arch, opsys);
    if (settings) {
        const std::optional<String> a = settings->value(wq::setting::ARCH);
        const std::optional<String> o = settings->value(wq::setting::OPSYS);
        if (a && !a->empty()) arch = *a;
        if (o && !o->empty()) opsys = *o;
    }
    writeLock(fn);
    set_architecture(arch);
    set_opsys(opsys);
    dprintfx(D_STARTD, "StartdMachine: %s is %s, %s.\n", name().c_str(), arch.c_str(), opsys.c_str());
    sampler.read_proc_fs();
    int64_t real = kb_to_mb(static_cast<int64_t>(sampler.calc_total_regular_real_mem()));
    // A size that comes out as zero or less is recorded as 16, so the record does not show a
    // machine without memory.
    set_real_memory(real > 0 ? real : 16);
    // The subnet: the machine's address without its last component.
    const String& a = address();
    const int dot = a.empty() ? -1 : a.rfind('.');
    if (dot < 0)
        dprintfx(D_FULLDEBUG, "StartdMachine: No address for %s; the subnet is left alone.\n", name().c_str());
    else
        set_subnet(a.substr(0, dot));
    if (custom_metric() == 0) set_custom_metric(1);
    // Idle time starts at a full day, 86400 seconds, counted from now; userIdleTime lets it grow
    // from this pair until a keyboard event cuts it down.
    user_idle_ = 86400;
    idle_computed_ = static_cast<int>(Clock::now());
    set_memory_figures(sampler);
    set_large_page_size(MachineSampler::calc_large_page_figure());
    set_large_page_count(MachineSampler::calc_large_page_figure());
    set_large_page_memory(MachineSampler::calc_large_page_figure());
    const int64_t total = sampler.calc_total_config_real_mem();
    set_total_real_memory(total < 1 ? 16 : total);
    unlock(fn);
}

// Called with the write lock held; it takes none itself. The state text is the plain name as the
// starter table's getGlobalStateInfo returns it.
void StartdMachine::store_state(const StarterTable& table, const char* fn) {
    String state = table.getGlobalStateInfo(stateName(maxStarters(), table.startersInUse()));
    // The comparison must come before the new state is stored, or the entry time would not move.
    // An unchanged state keeps its old time.
    if (state != startd_state()) set_startd_entered_state(static_cast<int>(Clock::now()));
    set_startd_state(state);
    dprintfx(D_STARTD, "%s: set state to %s\n", fn, state.c_str());
}

void StartdMachine::initState(const StarterTable& table) {
    const char* fn = "StartdMachine";
    writeLock("void StartdMachine::initState()");
    store_state(table, fn);
    // At start the entry time is set even if the state text did not change.
    set_startd_entered_state(static_cast<int>(Clock::now()));
    unlock("void StartdMachine::initState()");
}

void StartdMachine::memoryRealVirtual(MachineSampler& sampler) {
    const char* fn = "void StartdMachine::memoryRealVirtual()";
    writeLock(fn);
    sampler.read_proc_fs();
    set_memory_figures(sampler);
    unlock(fn);
}

// Takes the smaller of the time since the last keyboard event and the previous result plus the
// time passed since. With 100 seconds computed at 1000 and an event at 1050, a call at 1060 weighs
// 160 against 10 and returns 10. It changes the stored pair, so evaluateLoad calls it under the
// write lock.
int StartdMachine::userIdleTime(int now) {
    // Terminal lines are not consulted yet: the keyboard daemon's reports
    // and the clock bound the idle time.
    long long idle = INT_MAX;
    if (last_keyboard_event_ > 0 && now - last_keyboard_event_ < idle) idle = now - last_keyboard_event_;
    // Added as long long, since the sum may pass the range of int; the bound of INT_MAX above
    // makes the later cast fit.
    const long long grown = static_cast<long long>(user_idle_) + (now - idle_computed_);
    if (grown < idle) idle = grown;
    // A clock set back can make the difference negative; the idle time then starts again from
    // zero.
    if (idle < 0) idle = 0;
    user_idle_ = static_cast<int>(idle);
    idle_computed_ = now;
    dprintfx(D_STARTD, "User Idle Time is %d seconds\n", user_idle_);
    return user_idle_;
}

void StartdMachine::evaluateLoad(MachineSampler& sampler, const String& executeDir) {
    const char* fn = "void StartdMachine::evaluateLoad()";
    writeLock(fn);
    // Memory is sampled on the first evaluation and while the stored state is "Idle"; otherwise
    // this method leaves the earlier figures in place. The state is the one store_state last
    // wrote.
    if (first_evaluation_ || startd_state() == "Idle") {
        sampler.read_proc_fs();
        set_memory_figures(sampler);
    }
    if (!executeDir.empty()) set_disk(calcDisk(executeDir.c_str()));
    set_tmp(calcDisk("/tmp"));
    set_keyboard_idle(userIdleTime(static_cast<int>(Clock::now())));
    set_load_average(sampler.calc_load_avg());
    first_evaluation_ = 0;
    unlock(fn);
}

// Refreshes version, processor count and state together under one write lock, so a reader that
// takes the read lock does not see them half changed.
void StartdMachine::evaluateConfig(const StarterTable& table) {
    const char* fn = "void StartdMachine::evaluateConfig()";
    writeLock(fn);
    set_startd_wqversion(releaseText());
    set_startd_ckpt_version(2);
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    set_cpus(cpus > 0 ? static_cast<int>(cpus) : 1);
    store_state(table, fn);
    set_startd_running(table.startersInUse());
    unlock(fn);
}
