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

#include <set>
#include <vector>

#include "MachineSampler.h"
#include "thread/Semaphore.h"
#include "util/Machine.h"
#include "util/String.h"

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
    // (this machine's) when they are written, else what uname says.
    void reset(MachineSampler& sampler, const SettingSource* settings = nullptr);
    // The state name from the run policy and the table's flags, stored,
    // and the time the state was entered.
    void initState(const StarterTable& table);
    // Every poll: memory (at the first poll and while Idle), free disk of
    // the execute directory and /tmp, idle time, load average.
    void evaluateLoad(MachineSampler& sampler, const String& executeDir);
    // Free memory, swap and paging figures from a new sample.
    void memoryRealVirtual(MachineSampler& sampler);
    // Before every report: versions, processors, state, starters running.
    void evaluateConfig(const StarterTable& table);
    // The master's class drain and resume: the named classes ("allclasses":
    // every class) take no new step until they are resumed.
    void drain_class(const std::vector<String>& classes);
    void resume_class(const std::vector<String>& classes);
    bool classDrained(const String& name);
    // Keyboard or mouse activity now (the keyboard daemon's report).
    void keyboardEvent(int now) { last_keyboard_event_ = now; }

    // Free space of the file system that holds `path`, less 512.
    static int64_t calcDisk(const char* path) { return MachineSampler::free_fs_blocks(path) - 512; }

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
    std::set<String> drained_classes_;
    bool all_classes_drained_ = false;
    int first_evaluation_ = 1;
    int last_keyboard_event_ = 0;
    int user_idle_ = 86400;
    int idle_computed_ = 0;
};
