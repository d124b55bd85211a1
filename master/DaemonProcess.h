// One daemon the master supervises on its machine: its settings from the
// configuration, the child that runs it and the thread that starts it,
// waits for its end and restarts it within the restart limit.
//
// A record lives in a slot of the master's daemon table (shared with its
// run thread). Its own lock guards keep-running, the restart count and the
// child, so that a stop either prevents the next start or finds the child
// running and signals it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/String.h"
#include "thread/RankedMutex.h"

class Master;
class Process;

class DaemonProcess : public std::enable_shared_from_this<DaemonProcess> {
public:
    // Why the run thread ended: told to stop, the start failed, restarted
    // more often than the limit allows.
    enum DaemonTermRC { STOPPED = 0, SPAWN_FAILED = 1, RESTARTS_EXCEEDED = 2 };

    // A record of the slot's kind; null for an index outside the table.
    static std::shared_ptr<DaemonProcess> allocateDaemonProcess(int slot);
    ~DaemonProcess();

    int slot() const { return slot_; }
    const String& name() const { return name_; }
    const String& program() const { return program_; }
    const String& logFile() const { return log_file_; }

    // Reads the kind's settings of this machine (program, log, core
    // directory) and the master's (comm directory, restart limit).
    void configParms();
    // 1 when the daemon can run, -1 (logged) when not.
    int validate();
    // Starts the run thread; false when no thread could be started.
    bool startDaemonThread();
    // SIGHUP to a running child.
    void reconfigDaemon();
    // Stops supervising: keep-running cleared, SIGTERM to a running child.
    void terminateDaemon();
    // Waits for the child's end up to `ms` milliseconds; true when it ended
    // (or never ran).
    bool waitEnded(int ms);
    // SIGKILL to the child's process group.
    void killDaemon();
    // After terminateDaemon: waits up to `graceMs` for the end, then kills
    // the daemon and waits for that; logs that it stopped.
    void awaitStop(int graceMs);
    void decrementRestartCount();
    pid_t pid();
    int restartCount();

    // A daemon that exits by itself within this many seconds of its start
    // is started again only after a delay: 1 second after the first such end, doubling
    // with each one after it, at most kMaxRestartDelaySeconds.
    static constexpr int kQuickEndSeconds = 10;
    static constexpr int kMaxRestartDelaySeconds = 300;
    static int restart_delay_seconds(int quickEnds);

    // The argument vector of the next start (the program's name first).
    std::vector<String> commandLine() const;
    // The same for a daemon of `slot` named `name`: "-f", the start
    // daemon's "-d" when drained, "-c comm", and "-C core" when there is a
    // core directory (before -c for the start daemon, after it otherwise).
    static std::vector<String> commandLine(int slot, const String& name, const String& comm, const String& core,
                                           int drain);
    // The fixed environment every daemon gets.
    static std::vector<String> environment();

private:
    explicit DaemonProcess(int slot);
    static void threadBody(void* arg);
    int runDaemon();
    int spawn();
    // Marks the record ended and wakes waitEnded.
    void markEnded();

    int slot_;
    String name_;
    String program_;
    String log_file_;
    String core_dir_;
    String comm_dir_;
    int restart_limit_ = 12;
    int drain_ = 0;
    // The starter's program, validated with the start daemon.
    String starter_program_;
    String starter_log_;

    RankedMutex lock_{"master daemon"};
    std::condition_variable_any ended_cv_;
    bool keep_running_ = true;
    int restart_count_ = 0;
    // Ends in a row that came within kQuickEndSeconds of their start.
    int quick_ends_ = 0;
    bool ended_ = true;
    // Set once the run thread's first start was tried.
    bool first_start_ = false;
    std::unique_ptr<Process> child_;
};
