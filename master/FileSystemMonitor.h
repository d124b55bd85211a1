// The file-system monitor: for every file system that holds a directory the
// master's daemons write to (log, saved logs, spool, execute, history,
// reservation history) one monitor of free bytes and one of free inodes,
// each with three thresholds (Terminate, Suspend, Notify). A threshold
// runs its low action once when the value falls below its low bound, and
// its high action once when it later rises above its high bound.
//
// The measurement goes through a seam (FileSystemMonitor::setStatfs), so
// that tests can feed values without filling a disk; the actions go
// through ThreshholdActions, which the master implements.
#pragma once

#include <cstdint>
#include <vector>

#include "base/String.h"
#include "thread/IntervalTimer.h"

class SettingSource;

// What the thresholds ask of the master.
class ThreshholdActions {
public:
    virtual ~ThreshholdActions() = default;
    virtual void mail_to_admin(const String& subject, const String& text, int lines) = 0;
    // 1 the schedule daemon, 2 the start daemon.
    virtual void sendDrainCommand(int kind) = 0;
    virtual void sendResumeCommand(int kind) = 0;
    // Returns whether the master's own logging was on before.
    virtual int enableLogs(int on) = 0;
    virtual void enableSavelogs(int on) = 0;
    virtual void enableAccounting(int on) = 0;
    virtual void enableReservationAccounting(int on) = 0;
    virtual void sigShutdown() = 0;
};

// A file system's status as the monitors read it.
struct FsStatus {
    long long blockSize = 0;
    unsigned long long freeBlocks = 0;
    unsigned long long freeInodes = 0;
    unsigned fsid[2] = {0, 0};
    long type = 0;
};

class Threshhold {
public:
    Threshhold(const String& name, const String& unit, long long low, long long high, ThreshholdActions& master)
        : name_(name), unit_(unit), low_(low), high_(high), master_(master), last_(low + 1) {}
    virtual ~Threshhold() = default;
    virtual void setLogs(int) {}
    virtual void setSavelogs(int) {}
    virtual void setSchedd(int) {}
    virtual void setStartd(int) {}
    virtual void setHistory(int) {}
    virtual void setReservationHistory(int) {}
    virtual void lowAction(const String&) {}
    virtual void highAction(const String&) {}

    void check(long long value, const String& description);
    int state() const { return state_; }

protected:
    void tellAdministrator(const String& subject, const String& text) { master_.mail_to_admin(subject, text, 0); }
    // "<D>\n<N> has fallen below ... of <B>\nit is currently at <V>".
    String text(const String& d, const char* middle, long long bound) const;

    String name_;
    String unit_;
    long long value_ = 0;
    long long low_;
    long long high_;
    ThreshholdActions& master_;
    long long last_;
    int state_ = 1;  // 1 clear, 0 low
};

class NotifyThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void lowAction(const String& d) override;
    void highAction(const String& d) override;
};

class SuspendThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void setLogs(int v) override { set(0, v); }
    void setSavelogs(int v) override { set(1, v); }
    void setSchedd(int v) override { set(2, v); }
    void setStartd(int v) override { set(3, v); }
    void setHistory(int v) override { set(4, v); }
    void setReservationHistory(int v) override { set(5, v); }
    void lowAction(const String& d) override;
    void highAction(const String& d) override;
    unsigned switches() const { return switches_; }

private:
    void set(int bit, int v) { switches_ = (switches_ & ~(1u << bit)) | ((v & 1u) << bit); }
    void act(const String& d, bool low);
    unsigned switches_ = 0;
};

class TerminateThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void lowAction(const String& d) override;
};

class FileSystemMonitor {
public:
    enum Kind { SIZE, INODES };
    // The status call: statfs by default; a test installs its own (null
    // puts statfs back). Returns 0, or an errno.
    using StatfsFn = int (*)(const char* path, FsStatus& out);
    static void setStatfs(StatfsFn fn);
    static int statfs(const char* path, FsStatus& out);

    FileSystemMonitor(Kind kind, const String& dir);
    ~FileSystemMonitor();
    // The monitor of `kind` in `list` for the file system holding `dir`
    // (with `dir` added), or a new one appended to it; null when the file
    // system cannot be read or (inodes) does not limit its inodes. `made`
    // tells which.
    static FileSystemMonitor* create(Kind kind, const String& dir, std::vector<FileSystemMonitor*>& list, bool& made);

    void addDir(const String& dir);
    void addThreshhold(Threshhold* t) { thresholds_.push_back(t); }
    int refresh();
    void check();
    void setLogs(int v);
    void setSavelogs(int v);
    void setSchedd(int v);
    void setStartd(int v);
    void setHistory(int v);
    void setReservationHistory(int v);

    Kind kind() const { return kind_; }
    const std::vector<String>& dirs() const { return dirs_; }
    const std::vector<Threshhold*>& thresholds() const { return thresholds_; }
    const String& description() const { return description_; }

private:
    Kind kind_;
    std::vector<String> dirs_;
    std::vector<Threshhold*> thresholds_;
    String description_;
    FsStatus status_;
};

// Checks one set of monitors once at construction and then every period.
class FileSystemIntervalTimer : public IntervalTimer {
public:
    FileSystemIntervalTimer(std::vector<FileSystemMonitor*> monitors, int minutes);
    ~FileSystemIntervalTimer() override;
    void IntervalAction() override { work(); }
    void work();
    const std::vector<FileSystemMonitor*>& monitors() const { return monitors_; }

private:
    std::vector<FileSystemMonitor*> monitors_;
};

// The directories to watch and the bounds, as the master reads them.
struct FsMonitorSettings {
    int minutes = 0;
    long long size[3][2] = {};   // terminate, suspend, notify: low, high
    long long inode[3][2] = {};  // the same for inodes
    String log, savelogs, spool, execute, history, reservationHistory;
};

// The directories of this machine the monitors watch: the log directory
// always; saved logs while log saving is on and SAVELOGS names them; the
// spool and the execute directory while the schedule daemon, respectively
// the start daemon, runs here; the history directories while the schedule
// daemon runs here and its accounting (jobs, reservations) is on.
struct FsMonitorSwitches {
    bool savelogs = true;
    bool accounting = false;
    bool reservationAccounting = false;
};
void fs_monitor_directories(const SettingSource& cluster, const SettingSource& machine, const FsMonitorSwitches& on,
                            FsMonitorSettings& f);

// Builds the monitor set for `s` (the first check runs at once); null when
// the interval is below 1.
FileSystemIntervalTimer* build_fs_monitors(const FsMonitorSettings& s, ThreshholdActions& master);
