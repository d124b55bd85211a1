// The start daemon's machine record: its evaluations and its state name.
#include "machine/StartdMachine.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "config/SettingKeys.h"
#include "config/SettingSource.h"
#include "log/Debug.h"
#include "machine/Admission.h"
#include "proc/Process.h"
#include "proc/UserCred.h"
#include "starters/StarterTable.h"
#include "thread/Clock.h"

StartdMachine::StartdMachine() {
    setChangebits();
    pending_.reset();
}
StartdMachine::~StartdMachine() = default;

String StartdMachine::stateName(int maxStarters, int inUse) {
    if (maxStarters == 0) return "None";
    if (inUse <= 0) return "Idle";
    if (inUse < maxStarters) return "Running";
    return "Busy";
}

int StartdMachine::maxStarters() const {
    const int configured = max_starters();
    if (configured >= 0) return configured;
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    return cpus > 0 ? static_cast<int>(cpus) : 1;
}

// ---- change marks ------------------------------------------------------------

const std::vector<int>& StartdMachine::fullSet() {
    static const std::vector<int> codes = {25003, 25006, 25010, 25012, 25014, 25016, 25029, 25031, 25033, 25034,
                                           25035, 25037, 25041, 25054, 25056, 25059, 25083, 25086, 25088, 25089,
                                           25090, 25091, 25098, 25099, 25116, 25117, 25118, 25119, 25120, 25132,
                                           25134, 25135, 25136, 25137, 25138, 25149, 25150, 25157, 25159};
    return codes;
}

void StartdMachine::setChangebit(int code) {
    const int bit = code - kFirstMarkedCode;
    if (bit < 0 || bit >= kMarks) return;
    marks_.set(static_cast<size_t>(bit));
    pending_.set(static_cast<size_t>(bit));
}

void StartdMachine::setChangebits() {
    for (int code : fullSet()) setChangebit(code);
}

void StartdMachine::resetChangebits() {
    marks_.reset();
    pending_.reset();
}

bool StartdMachine::changebit(int code) const {
    const int bit = code - kFirstMarkedCode;
    return bit >= 0 && bit < kMarks && marks_.test(static_cast<size_t>(bit));
}

void StartdMachine::displayChangebits() const {
    String line = "StartdMachine: Changed members: ";
    for (int i = 0; i < kMarks; ++i)
        if (marks_.test(static_cast<size_t>(i))) line += specification_name(kFirstMarkedCode + i) + " ";
    dprintfx(D_FULLDEBUG, "%s\n", line.c_str());
}

bool StartdMachine::urgentChanges() {
    const char* fn = "bool StartdMachine::urgentChanges()";
    readLock(fn);
    bool urgent = false;
    for (int code : {static_cast<int>(WQ_MACHINE_STARTER_TABLE), static_cast<int>(WQ_MACHINE_STARTD_STATE),
                     static_cast<int>(WQ_MACHINE_STARTD_CONFIG_TIME)})
        urgent = urgent || pending_.test(static_cast<size_t>(code - kFirstMarkedCode));
    unlock(fn);
    return urgent;
}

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

void StartdMachine::change_classes(const std::vector<String>& classes, bool drain) {
    if (classes.empty()) return;
    const char* fn = drain ? "void StartdMachine::drain_class()" : "void StartdMachine::resume_class()";
    writeLock(fn);
    auto mark = [drain](WqRunclass& c) {
        if (drain)
            c.flags |= WqRunclass::DRAINED;
        else
            c.flags &= ~WqRunclass::DRAINED;
    };
    if (classes.front() == "allclasses") {
        all_classes_drained_ = drain;
        if (!drain) drained_classes_.clear();
        for (WqRunclass& c : policy_.classes) mark(c);
    } else {
        for (const String& c : classes) {
            if (drain)
                drained_classes_.insert(c);
            else
                drained_classes_.erase(c);
            if (WqRunclass* rc = policy_.get_runclass(c)) mark(*rc);
        }
    }
    dprintfx(D_STARTD, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", fn, policy_.max_starters,
             policy_.starters_inuse);
    unlock(fn);
    // The central manager recounts the classes of a new configuration.
    renewConfigTime();
    for (const String& c : classes)
        dprintfx(D_ALWAYS, "Startd: Class %s %s.\n", c.c_str(), drain ? "is drained" : "takes job steps again");
}

bool StartdMachine::classDrained(const String& name) {
    const char* fn = "bool StartdMachine::classDrained()";
    readLock(fn);
    const WqRunclass* c = policy_.get_runclass(name);
    const bool drained = all_classes_drained_ || drained_classes_.count(name) > 0 || (c && c->drained());
    unlock(fn);
    return drained;
}

// ---- the run policy ------------------------------------------------------------

WqRunpolicy StartdMachine::policyFromSettings(const SettingSource* settings, int maxStarters,
                                              const std::vector<String>& adminClasses) {
    WqRunpolicy p;
    p.max_starters = maxStarters;
    std::vector<String> words;
    if (settings) {
        p.start_expression = settings->getString(wq::setting::START);
        int pre = settings->getInt(wq::setting::PRESTARTED_STARTERS);
        if (pre < 0) {
            dprintfx(D_ALWAYS, "Prestarted_starters value can't be negative( %d). The default(1) is used.\n", pre);
            pre = 1;
        }
        if (maxStarters < pre) {
            dprintfx(D_ALWAYS,
                     "Prestarted_starters value( %d) can't be more the Max_starters( %d). Prestarted_starters are set "
                     "to Max_starters( %d).\n",
                     pre, maxStarters, maxStarters);
            pre = maxStarters;
        }
        p.prestarted_starters = pre;
        words = settings->getList(wq::setting::CLASS);
    }
    if (words.empty()) {
        for (const String& n : adminClasses) p.append_runclass(WqRunclass(n, maxStarters));
        if (!p.get_runclass("No_Class")) p.append_runclass(WqRunclass("No_Class", maxStarters));
        return p;
    }
    std::vector<String> bad;
    p.classes = WqRunpolicy::parse_classes(words, &bad);
    for (const String& w : bad)
        dprintfx(D_ALWAYS, "CLASS: \"%s\" is not a class name with a count; skipped.\n", w.c_str());
    return p;
}

void StartdMachine::merge_runpolicy(WqRunpolicy fresh) {
    const char* fn = "void Startd::merge_runpolicy()";
    writeLock(fn);
    fresh.previous = std::make_unique<WqRunpolicy>(std::move(policy_));
    fresh.merge_previous();
    policy_ = std::move(fresh);
    setChangebit(WQ_MACHINE_STARTER_TABLE);
    for (const WqRunclass& c : policy_.classes)
        dprintfx(D_STARTD, "%s: class %s, %d starters, %d in use%s%s.\n", fn, c.name.c_str(), c.max_starters,
                 c.starters_inuse, c.drained() ? ", drained" : "", c.configured() ? "" : ", not configured");
    unlock(fn);
    renewConfigTime();
}

void StartdMachine::classStepAdded(const String& className, const String& stepId, int count) {
    const char* fn = "int StarterTable::addEntry(StartdStep*)";
    writeLock(fn);
    policy_.starters_inuse += count;
    dprintfx(D_STARTD, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", fn, policy_.max_starters,
             policy_.starters_inuse);
    if (!className.empty()) {
        WqRunclass* c = policy_.get_runclass(className);
        if (!c) {
            WqRunclass made(className, 0);
            made.flags = WqRunclass::NOT_CONFIGURED;
            policy_.append_runclass(std::move(made));
            c = policy_.get_runclass(className);
        }
        c->incr_starter_inuse(count, stepId);
    }
    setChangebit(WQ_MACHINE_STARTER_TABLE);
    unlock(fn);
}

void StartdMachine::classStepRemoved(const String& className, const String& stepId, int count) {
    const char* fn = "void StarterTable::removeEntry(StartdStep*)";
    writeLock(fn);
    policy_.starters_inuse -= count;
    dprintfx(D_STARTD, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", fn, policy_.max_starters,
             policy_.starters_inuse);
    if (WqRunclass* c = className.empty() ? nullptr : policy_.get_runclass(className)) {
        c->decr_starter_inuse(count, stepId);
        if (!c->configured() && c->starters_inuse <= 0) policy_.remove_runclass(className);
    }
    setChangebit(WQ_MACHINE_STARTER_TABLE);
    unlock(fn);
}

StartdMachine::ClassView StartdMachine::classView(const String& className) {
    const char* fn = "StartdMachine::classView()";
    readLock(fn);
    ClassView v;
    if (const WqRunclass* c = policy_.get_runclass(className)) {
        v.known = c->configured();
        v.drained = c->drained();
        v.max = c->max_starters;
        v.inUse = c->starters_inuse;
    }
    unlock(fn);
    return v;
}

WqRunpolicy StartdMachine::runPolicy() {
    const char* fn = "StartdMachine::runPolicy()";
    readLock(fn);
    WqRunpolicy copy;
    copy.max_starters = policy_.max_starters;
    copy.starters_inuse = policy_.starters_inuse;
    copy.prestarted_starters = policy_.prestarted_starters;
    copy.start_expression = policy_.start_expression;
    copy.classes = policy_.classes;
    unlock(fn);
    return copy;
}

void StartdMachine::renewConfigTime() {
    const char* fn = "void StartdMachine::renewConfigTime()";
    const struct timeval now = Clock::time_of_day();
    writeLock(fn);
    int sec = static_cast<int>(now.tv_sec);
    int usec = static_cast<int>(now.tv_usec);
    // Two changes within one microsecond still differ.
    if (sec == config_sec_ && usec <= config_usec_) usec = config_usec_ + 1;
    config_sec_ = sec;
    config_usec_ = usec;
    setChangebit(WQ_MACHINE_STARTD_CONFIG_TIME);
    setChangebit(WQ_MACHINE_STARTD_USEC_TIME);
    unlock(fn);
}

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

void StartdMachine::reset(MachineSampler& sampler, const SettingSource* settings) {
    const char* fn = "void StartdMachine::reset()";
    String arch;
    String opsys;
    MachineSampler::uname_platform(arch, opsys);
    String devices[2];
    if (settings) {
        const std::optional<String> a = settings->value(wq::setting::ARCH);
        const std::optional<String> o = settings->value(wq::setting::OPSYS);
        if (a && !a->empty()) arch = *a;
        if (o && !o->empty()) opsys = *o;
        devices[0] = settings->getString(wq::setting::KEYBOARD_DEVICE);
        devices[1] = settings->getString(wq::setting::MOUSE_DEVICE);
    }
    writeLock(fn);
    idle_devices_[0] = devices[0];
    idle_devices_[1] = devices[1];
    set_architecture(arch);
    set_opsys(opsys);
    // This start daemon suspends a step by stopping its processes.
    set_opsys_kind(kSuspendingOpsys);
    dprintfx(D_STARTD, "StartdMachine: %s is %s, %s.\n", name().c_str(), arch.c_str(), opsys.c_str());
    sampler.read_proc_fs();
    int64_t real = kb_to_mb(static_cast<int64_t>(sampler.calc_total_regular_real_mem()));
    set_real_memory(real > 0 ? real : 16);
    // The subnet: the machine's address without its last component.
    const String& a = address();
    const int dot = a.empty() ? -1 : a.rfind('.');
    if (dot < 0)
        dprintfx(D_FULLDEBUG, "StartdMachine: No address for %s; the subnet is left alone.\n", name().c_str());
    else
        set_subnet(a.substr(0, dot));
    if (custom_metric() == 0) set_custom_metric(1);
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

void StartdMachine::store_state(const StarterTable& table, const char* fn) {
    String state = table.getGlobalStateInfo(stateName(maxStarters(), table.startersInUse()));
    if (state != startd_state()) {
        set_startd_entered_state(static_cast<int>(Clock::now()));
        setChangebit(WQ_MACHINE_STARTD_STATE);
        setChangebit(WQ_MACHINE_STARTD_ENTERED_STATE);
    }
    set_startd_state(state);
    dprintfx(D_STARTD, "%s: set state to %s\n", fn, state.c_str());
}

void StartdMachine::initState(const StarterTable& table) {
    const char* fn = "StartdMachine";
    writeLock("void StartdMachine::initState()");
    store_state(table, fn);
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

int StartdMachine::ttyIdleTime(const String& device, int now) {
    // A terminal line names a device under /dev, never a way out of it.
    if (device.empty() || device.find("..") >= 0) return now;
    const String path = String("/dev/") + device;
    struct stat st;
    long long accessed = 0;
    if (::stat(path.c_str(), &st) != 0)
        dprintfx(D_STARTD, "Error on stat(%s,0x%x), errno = %d\n", path.c_str(), 0, errno);
    else
        accessed = static_cast<long long>(st.st_atime);
    const long long idle = now - accessed;
    if (idle < 0) return 0;
    return idle > INT_MAX ? INT_MAX : static_cast<int>(idle);
}

int StartdMachine::userIdleTime(int now) {
    long long idle = INT_MAX;
    // The terminals of the logged-in users: their last access.
    const int fd = ::open(login_file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno != ENOENT) {
        dprintfx(D_ALWAYS, "fopen failure of %s\n", login_file_.c_str());
        dprintfx(D_ALWAYS, "Cannot calculate user idle time\n");
        return INT_MAX;
    }
    if (fd < 0) {
        // No login records on this machine: nobody is logged in on a terminal.
        if (!login_file_missing_logged_)
            dprintfx(D_ALWAYS, "%s does not exist; no terminal counts for the user idle time.\n", login_file_.c_str());
        login_file_missing_logged_ = true;
    } else {
        struct utmp rec;
        while (::read(fd, &rec, sizeof rec) == static_cast<ssize_t>(sizeof rec)) {
            if (rec.ut_type != USER_PROCESS) continue;
            const String line(std::string(rec.ut_line, ::strnlen(rec.ut_line, sizeof rec.ut_line)).c_str());
            const int t = ttyIdleTime(line, now);
            if (t < idle) idle = t;
        }
        ::close(fd);
    }
    // The configured input devices: their last access is use too.
    for (const String& device : idle_devices_) {
        if (device.empty()) continue;
        const int t = ttyIdleTime(device, now);
        dprintfx(D_STARTD, "/dev/%s idle %d seconds\n", device.c_str(), t);
        if (t < idle) idle = t;
    }
    if (last_keyboard_event_ > 0 && now - last_keyboard_event_ < idle) idle = now - last_keyboard_event_;
    const long long grown = static_cast<long long>(user_idle_) + (now - idle_computed_);
    if (grown < idle) idle = grown;
    if (idle < 0) idle = 0;
    user_idle_ = static_cast<int>(idle);
    idle_computed_ = now;
    dprintfx(D_STARTD, "User Idle Time is %d seconds\n", user_idle_);
    return user_idle_;
}

int StartdMachine::forkCustomMetric(const String& command) {
    const char* fn = "int StartdMachine::forkCustomMetric(char*)";
    std::vector<String> words;
    if (!splitCommandLine(command.c_str(), words) || words.empty()) return 1;
    dprintfx(D_STARTD, "%s:Forking Custom Metric Process Command =%s\n", fn, command.c_str());
    SpawnOptions opts;
    opts.path = words[0];
    opts.argv = words;
    opts.processGroup = 1;
    opts.noHooks = true;
    Process p;
    if (p.spawn(opts) != 0) {
        dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n", fn, command.c_str());
        return 1;
    }
    dprintfx(D_STARTD, "%s:%s started, pid = %d\n", fn, words[0].c_str(), static_cast<int>(p.pid()));
    int status = 0;
    if (p.wait_for(kCustomMetricWaitMs, &status) != 1) {
        // The report does not wait for ever: the program is ended.
        dprintfx(D_ALWAYS, "%s:%s did not end within %d seconds; it is killed.\n", fn, words[0].c_str(),
                 kCustomMetricWaitMs / 1000);
        ::kill(-p.pid(), SIGKILL);
        p.wait();
        return 1;
    }
    if (!WIFEXITED(status)) return 1;
    dprintfx(D_STARTD, "%s:Setting Custom Metric Value to %d \n", fn, WEXITSTATUS(status));
    return WEXITSTATUS(status);
}

bool StartdMachine::evaluateLoad(MachineSampler& sampler, const String& executeDir, const SettingSource* settings,
                                 std::shared_ptr<const ExprMacros> macros) {
    const char* fn = "void StartdMachine::evaluateLoad()";
    bool report = false;
    writeLock(fn);
    if (first_evaluation_ || startd_state() == "Idle") {
        sampler.read_proc_fs();
        set_memory_figures(sampler);
    }
    if (!executeDir.empty()) set_disk(calcDisk(executeDir.c_str()));
    set_tmp(calcDisk("/tmp"));
    set_keyboard_idle(userIdleTime(static_cast<int>(Clock::now())));
    set_load_average(sampler.calc_load_avg());
    if (!first_evaluation_ && settings) {
        const int now = startd::start_match(settings, std::move(macros), this, nullptr);
        if (now < 0) {
            dprintfx(D_STARTD, "Can't evaluate START expression, forcing an update\n");
            report = true;
        } else if (now != previous_start_) {
            dprintfx(D_STARTD, "START expression evaluation changes from %s to %s\n",
                     previous_start_ ? "TRUE" : "FALSE", now ? "TRUE" : "FALSE");
            previous_start_ = now;
            report = true;
        }
    }
    first_evaluation_ = 0;
    unlock(fn);
    return report;
}

void StartdMachine::rdmaJob(int jobKey, bool listed) {
    const char* fn = "void StartdMachine::rdmaJob()";
    writeLock(fn);
    setRdmaJob(jobKey, listed);
    unlock(fn);
}

void StartdMachine::evaluateConfig(const StarterTable& table, int customMetric, const std::vector<int>& jobKeys) {
    const char* fn = "void StartdMachine::evaluateConfig()";
    writeLock(fn);
    set_startd_wqversion(releaseText());
    set_startd_ckpt_version(2);
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    set_cpus(cpus > 0 ? static_cast<int>(cpus) : 1);
    store_state(table, fn);
    set_startd_running(table.startersInUse());
    if (customMetric >= 0 && customMetric != custom_metric()) {
        set_custom_metric(customMetric);
        setChangebit(WQ_MACHINE_CUSTOM_METRIC);
    }
    set_startd_config_time(config_sec_);
    set_startd_usec_time(config_usec_);
    policy_.put_into(*this);
    dprintfx(D_STARTD, "%s: Checking for RDMA resource. %d known jobs\n", fn, static_cast<int>(jobKeys.size()));
    const int rdma_before = rdma_jobs();
    if (getRDMA(jobKeys) != rdma_before) setChangebit(WQ_MACHINE_RDMA_JOBS);
    // What changed before now goes with this report.
    pending_.reset();
    unlock(fn);
}
