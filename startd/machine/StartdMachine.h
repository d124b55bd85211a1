// The start daemon's record of its own machine: the figures it reports to
// the central manager (load, memory, swap, paging, disk, processors,
// state), the state name derived from the run policy and the starter
// table, and the per-poll and per-report evaluations.
//
// The daemon installs createStartdMachine as the machine allocator, so its
// own machine's record (and every other record it makes) is a
// StartdMachine. The machine lock ("Machine") guards the figures and the
// sampler behind them; the report reads the record under it, shared.
#pragma once

#include <bitset>
#include <memory>
#include <set>
#include <vector>

#include "base/String.h"
#include "machine/MachineSampler.h"
#include "records/Machine.h"
#include "records/RunPolicy.h"
#include "thread/Semaphore.h"

class ExprMacros;
class SettingSource;
class StarterTable;

class StartdMachine : public WqMachine {
public:
    StartdMachine();
    ~StartdMachine() override;
    static WqMachine* createStartdMachine() { return new StartdMachine; }
    // The release text the record reports as its version (and -v prints).
    static const char* releaseText() { return "1.0.0"; }

    // The run policy's state name: "None" without starters allowed, "Idle"
    // with none in use, "Running" below the maximum, "Busy" at it.
    static String stateName(int maxStarters, int inUse);
    // The most starters at once: MAX_STARTERS, or the processors online
    // when it is negative.
    int maxStarters() const;

    // At each configuration read: memory totals, subnet, free figures, and
    // the architecture and operating system: ARCH and OPSYS of `settings`
    // (this machine's) when they are written, else what uname says; the
    // two idle devices KEYBOARD_DEVICE and MOUSE_DEVICE.
    void reset(MachineSampler& sampler, const SettingSource* settings = nullptr);
    // The devices whose last access counts as use of the machine.
    const String& idleDevice(int which) const { return idle_devices_[which == 0 ? 0 : 1]; }
    // The state name from the run policy and the table's flags, stored,
    // and the time the state was entered.
    void initState(const StarterTable& table);
    // Every poll: memory (at the first poll and while Idle), free disk of
    // the execute directory and /tmp, idle time, load average.
    // With `settings`, START is then evaluated against the machine alone
    // (not at the first poll): true when it changed or cannot be evaluated,
    // so that the central manager hears of it at once.
    bool evaluateLoad(MachineSampler& sampler, const String& executeDir, const SettingSource* settings = nullptr,
                      std::shared_ptr<const ExprMacros> macros = nullptr);
    // Free memory, swap and paging figures from a new sample.
    void memoryRealVirtual(MachineSampler& sampler);
    // Before every report: versions, processors, state, starters running.
    // `customMetric` (when not negative) is what the custom metric program
    // gave, run before the lock is taken; `jobKeys` the keys of the jobs
    // the table holds that are not preempted, for the RDMA figure.
    void evaluateConfig(const StarterTable& table, int customMetric = -1, const std::vector<int>& jobKeys = {});
    // A listed step of a job that moves its data by RDMA (bulk transfer)
    // counts in that figure until it leaves the table.
    void rdmaJob(int jobKey, bool listed);
    // Runs the custom metric program (its command line split into an
    // argument vector, never a shell) and waits for it, at most
    // kCustomMetricWait: its exit status, or 1 when it cannot be split or
    // spawned, is ended by a signal or overruns the wait.
    static int forkCustomMetric(const String& command);
    static constexpr int kCustomMetricWaitMs = 60000;
    // Idle time of the terminal "/dev/<device>" at `now`: now less its last
    // access, 0 when that is in the future; a device that cannot be read
    // counts as idle since the epoch.
    static int ttyIdleTime(const String& device, int now);
    // The login records read for terminal idle time (tests point it at a
    // file of their own).
    void setLoginFile(const String& path) { login_file_ = path; }
    // The master's class drain and resume: the named classes ("allclasses":
    // every class) take no new step until they are resumed.
    void drain_class(const std::vector<String>& classes);
    void resume_class(const std::vector<String>& classes);
    bool classDrained(const String& name);

    // ---- the run policy ----------------------------------------------------
    // Built from this machine's settings at start-up and at each
    // reconfiguration: MAX_STARTERS (the processors online when negative),
    // PRESTARTED_STARTERS, START and CLASS; without CLASS every class of the
    // administration file and the default class, each with MAX_STARTERS.
    static WqRunpolicy policyFromSettings(const SettingSource* settings, int maxStarters,
                                          const std::vector<String>& adminClasses);
    // The fresh policy replaces the one in force, whose drains, counts and
    // steps it takes over (a class the configuration dropped lives on while
    // steps of it run); the configuration time is renewed, so the central
    // manager recounts the classes.
    void merge_runpolicy(WqRunpolicy fresh);
    // A listed step holds `count` starters of its class (made, marked not
    // configured, when the policy lacks it) until it leaves the table.
    void classStepAdded(const String& className, const String& stepId, int count);
    void classStepRemoved(const String& className, const String& stepId, int count);
    // What the admission reads of a class.
    struct ClassView {
        bool known = false;  // the configuration gives the class to this machine
        bool drained = false;
        int max = 0;
        int inUse = 0;
    };
    ClassView classView(const String& className);
    // A copy of the policy in force.
    WqRunpolicy runPolicy();
    // The configuration time the record reports (seconds, microseconds),
    // renewed whenever the classes or their limits change.
    void renewConfigTime();
    // Keyboard or mouse activity now (the keyboard daemon's report).
    void keyboardEvent(int now) { last_keyboard_event_ = now; }

    // Free space of the file system that holds `path`, less 512.
    static int64_t calcDisk(const char* path) { return MachineSampler::free_fs_blocks(path) - 512; }

    // ---- change marks -----------------------------------------------------
    // One mark per attribute the start daemon reports (codes 25001 to
    // 25160). Marks are added, never taken back: they tell which attributes
    // this daemon has ever set. What changed since the last report is kept
    // beside them; a change of the run policy, the state or the
    // configuration time makes the next poll report at once.
    static constexpr int kFirstMarkedCode = 25001;
    static constexpr int kMarks = 160;
    void setChangebit(int code);
    // The attributes every report carries (the constructor marks them).
    void setChangebits();
    void resetChangebits();
    bool changebit(int code) const;
    int changebitCount() const { return static_cast<int>(marks_.count()); }
    // Logs the marked attributes by name.
    void displayChangebits() const;
    // Whether a change since the last report asks for a report now.
    bool urgentChanges();
    static const std::vector<int>& fullSet();

    // The machine lock with its trace lines.
    void writeLock(const char* fn);
    void readLock(const char* fn);
    void unlock(const char* fn);

private:
    void set_memory_figures(MachineSampler& sampler);
    void store_state(const StarterTable& table, const char* fn);
    int userIdleTime(int now);

    void change_classes(const std::vector<String>& classes, bool drain);

    Semaphore machine_lock_{1, 0, "Machine"};
    WqRunpolicy policy_;
    std::bitset<kMarks> marks_;
    std::bitset<kMarks> pending_;  // changed since the last report
    int config_sec_ = 0;
    int config_usec_ = 0;
    std::set<String> drained_classes_;
    bool all_classes_drained_ = false;
    int first_evaluation_ = 1;
    int last_keyboard_event_ = 0;
    int user_idle_ = 86400;
    int previous_start_ = 1;
    String login_file_ = "/var/run/utmp";
    bool login_file_missing_logged_ = false;
    int idle_computed_ = 0;
    String idle_devices_[2];
};
