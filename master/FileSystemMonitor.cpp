// The file-system monitors, their thresholds and actions, and the timer
// that checks them (FileSystemMonitor.h).
#include "FileSystemMonitor.h"

#include <sys/statfs.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Master.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "log/Debug.h"
#include "thread/Thread.h"

namespace {

// Compared with the type that statfs reports; create makes no inode monitor where they match.
constexpr long kReiserMagic = 0x52654973;

// Gives 0 or an error number. EIO stands in for an errno of 0, so that a failure cannot look like
// success. `out` is filled only when the call succeeded.
int system_statfs(const char* path, FsStatus& out) {
    struct statfs st;
    if (::statfs(path, &st) != 0) return errno ? errno : EIO;
    out.blockSize = static_cast<long long>(st.f_bsize);
    // f_bfree also counts the blocks kept back for root, so the value can be higher than what an
    // ordinary user may still fill.
    out.freeBlocks = static_cast<unsigned long long>(st.f_bfree);
    out.freeInodes = static_cast<unsigned long long>(st.f_ffree);
    // The members of f_fsid have no portable names, so the identifier is copied as bytes. create
    // compares it to tell file systems apart.
    std::memcpy(out.fsid, &st.f_fsid, sizeof out.fsid);
    out.type = static_cast<long>(st.f_type);
    return 0;
}

// The function behind FileSystemMonitor::statfs. It is atomic because setStatfs may exchange it
// while a timer thread is checking.
std::atomic<FileSystemMonitor::StatfsFn> g_statfs{&system_statfs};

// The number is printed in full, without conversion: 1048576 with unit B gives "1048576 B", and
// without a unit just "1048576".
String scaled(long long v, const String& unit) {
    return String::format("%lld%s%s", v, unit.empty() ? "" : " ", unit.c_str());
}

}  // namespace

// ---- thresholds ---------------------------------------------------------------------

void Threshhold::check(long long v, const String& description) {
    // Acts on a crossing, not on a level, so a value that stays low is reported once. With bounds
    // 100 and 200, the readings 250, 90, 150, 210 give a low action at 90, nothing at 150 and a
    // high action at 210. The gap between the bounds keeps a value that wavers around one of them
    // from causing a stream of actions.
    value_ = v;
    if (state_ == 1) {
        // A low bound of -1 is off, since a free amount of 0 or more cannot fall below it. A high
        // bound of -1 fails the other test once a reading was taken, as last_ is then not below 0.
        if (last_ >= low_ && v < low_) {
            lowAction(description);
            state_ = 0;
        }
    } else if (last_ <= high_ && v > high_) {
        highAction(description);
        state_ = 1;
    }
    // Must come after the tests, which compare the previous reading with the new one. value_ is
    // set before them instead, because the actions print it through text().
    last_ = v;
}

String Threshhold::text(const String& d, const char* middle, long long bound) const {
    return d + "\n" + name_ + middle + scaled(bound, unit_) + "\nit is currently at " + scaled(value_, unit_);
}

// Notify thresholds only log and tell the administrator; they change nothing in the master.
void NotifyThreshhold::lowAction(const String& d) {
    String t = text(d, " has fallen below the specified lower Notify threshhold of ", low_);
    dprintfx(D_ALWAYS, "%s\n", t.c_str());
    tellAdministrator(name_ + " Low", t);
}

void NotifyThreshhold::highAction(const String& d) {
    String t = text(d, " has recovered and is now above specified upper Notify threshhold of ", high_);
    dprintfx(D_ALWAYS, "%s\n", t.c_str());
    tellAdministrator("Filesystem Space recovered", t);
}

void SuspendThreshhold::act(const String& d, bool low) {
    // One routine serves both directions. The bits of switches_ say which directories lie on this
    // file system, and the columns of kLines follow the bit order, so a new switch needs its line
    // at the same place.
    String t = low ? text(d, " has fallen below the specified lower Suspend threshhold of ", low_)
                   : text(d, " has risen above the upper Suspend threshhold of ", high_);
    static const char* const kLines[2][6] = {
        {"\nWaveqor logs are being resumed", "\nWaveqor savelogs are being resumed", "\nSchedd is being resumed",
         "\nStartd is being resumed", "\nAccounting is being turned on", "\nReservation accounting is being turned on"},
        {"\nWaveqor logs are being stopped", "\nWaveqor savelogs are being stopped", "\nSchedd is being drained",
         "\nStartd is being drained", "\nAccounting is being turned off",
         "\nReservation accounting is being turned off"}};
    for (int bit = 0; bit < 6; ++bit) {
        if (!(switches_ & (1u << bit))) continue;
        t += kLines[low ? 1 : 0][bit];
        // Bits 2 and 3 stand for the two daemons, passed to the master as kinds 1 and 2. Their
        // commands are sent here in the loop, while the logs and accounting are switched after the
        // report.
        if (bit == 2 || bit == 3) {
            if (low)
                master_.sendDrainCommand(bit == 2 ? 1 : 2);
            else
                master_.sendResumeCommand(bit == 2 ? 1 : 2);
        }
    }
    dprintfx(D_ALWAYS, "%s\n", t.c_str());
    tellAdministrator(low ? "Waveqor suspended" : "Waveqor resumed", t);
    // On a suspension the logs go off only now, after the reason was logged; switched earlier,
    // that line would be lost.
    const int on = low ? 0 : 1;
    if (switches_ & 1u) master_.enableLogs(on);
    if (switches_ & 2u) master_.enableSavelogs(on);
    if (switches_ & 16u) master_.enableAccounting(on);
    if (switches_ & 32u) master_.enableReservationAccounting(on);
}

void SuspendThreshhold::lowAction(const String& d) {
    act(d, true);
}

void SuspendThreshhold::highAction(const String& d) {
    act(d, false);
}

void TerminateThreshhold::lowAction(const String& d) {
    // The shutdown comes last, after the log line and the message to the administrator, so that
    // both go out while the master is still working.
    String t = "Waveqor is being terminated because " +
               text(d, " has fallen below the specified lower Terminate threshhold of ", low_);
    // The reason always reaches the log, even while a suspension has
    // logging off.
    int was = master_.enableLogs(1);
    dprintfx(D_ALWAYS, "%s\n", t.c_str());
    // enableLogs gives back the former setting, so a suspension that was in force stays in force.
    master_.enableLogs(was);
    tellAdministrator("Waveqor terminated", t);
    master_.sigShutdown();
}

// ---- monitors -------------------------------------------------------------------------

void FileSystemMonitor::setStatfs(StatfsFn fn) {
    // A null function brings back the system call.
    g_statfs.store(fn ? fn : &system_statfs);
}

int FileSystemMonitor::statfs(const char* path, FsStatus& out) {
    return g_statfs.load()(path, out);
}

// Fills status_ right away, because create compares the identifiers of listed monitors before
// their first check.
FileSystemMonitor::FileSystemMonitor(Kind kind, const String& dir) : kind_(kind) {
    dirs_.push_back(dir);
    statfs(dir.c_str(), status_);
}

FileSystemMonitor::~FileSystemMonitor() {
    // The monitor owns its thresholds; each must come from new and belong to one monitor.
    for (Threshhold* t : thresholds_) delete t;
}

FileSystemMonitor* FileSystemMonitor::create(Kind kind, const String& dir, std::vector<FileSystemMonitor*>& list,
                                             bool& made) {
    // There are three outcomes: null with `made` false when nothing can be watched, a listed
    // monitor with `made` false, or a new one with `made` true, which still needs its thresholds
    // from the caller.
    made = false;
    FsStatus st;
    if (int err = statfs(dir.c_str(), st); err != 0) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n",
                 "static FileSystemMonitor* FileSystemMonitor::create()",
                 kind == SIZE ? "FileSystemSizeMonitor" : "FileSystemInodeMonitor", dir.c_str(), strerror(err));
        return nullptr;
    }
    if (kind == INODES && st.type == kReiserMagic) {
        dprintfx(D_ALWAYS,
                 "Inode monitoring will not be performed on %s because it is a Reiser Filesystem which does not "
                 "limit the number of inodes.\n",
                 dir.c_str());
        return nullptr;
    }
    // One monitor per file system and list: if the log and spool directories share a file system,
    // the second call adds its directory to the first monitor. The caller keeps one list per kind,
    // as the kind is not compared here.
    for (FileSystemMonitor* m : list)
        if (m->status_.fsid[0] == st.fsid[0] && m->status_.fsid[1] == st.fsid[1]) {
            m->addDir(dir);
            return m;
        }
    auto* m = new FileSystemMonitor(kind, dir);
    list.push_back(m);
    made = true;
    return m;
}

void FileSystemMonitor::addDir(const String& dir) {
    // Two settings may name the same directory; it then appears once in the description.
    for (const String& d : dirs_)
        if (d == dir) return;
    dirs_.push_back(dir);
}

int FileSystemMonitor::refresh() {
    // The first directory stands for all, since create joins only directories of the same file
    // system.
    return statfs(dirs_.front().c_str(), status_) == 0 ? 1 : 0;
}

void FileSystemMonitor::check() {
    // A failed reading skips the thresholds altogether, so an unreadable file system neither
    // suspends nor terminates anything, and the next check compares with the last good reading.
    if (!refresh()) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
                 "virtual void FileSystemMonitor::check()", dirs_.front().c_str(), strerror(errno));
        return;
    }
    // Built once, at the first check. Directories added later would be missing from the text, so
    // build_fs_monitors adds them all before it makes the timer.
    if (description_.empty()) {
        description_ = String::format("Filesystem ID = %x %x\nDirectory(ies) =", status_.fsid[0], status_.fsid[1]);
        for (size_t i = 0; i < dirs_.size(); ++i) description_ += (i ? ", " : "") + dirs_[i];
    }
    // The size is counted in bytes to match the bounds: 1000 free blocks of 4096 bytes give
    // 4096000. The product is formed in 64 bits.
    long long value =
        kind_ == SIZE ? static_cast<long long>(status_.freeBlocks * static_cast<unsigned long long>(status_.blockSize))
                      : static_cast<long long>(status_.freeInodes);
    dprintfx(D_FULLDEBUG, "%s: FileSystemMonitor for %s is %lld%s\n", "virtual void FileSystemMonitor::check()",
             description_.c_str(), value, kind_ == SIZE ? " bytes" : "");
    for (Threshhold* t : thresholds_) t->check(value, description_);
}

// Each setter passes its switch to the thresholds present at the time. A threshold added
// afterwards would miss it, so thresholds must be added first.
#define WQ_FS_SETTER(NAME)                             \
    void FileSystemMonitor::NAME(int v) {              \
        for (Threshhold * t : thresholds_) t->NAME(v); \
    }
WQ_FS_SETTER(setLogs)
WQ_FS_SETTER(setSavelogs)
WQ_FS_SETTER(setSchedd)
WQ_FS_SETTER(setStartd)
WQ_FS_SETTER(setHistory)
WQ_FS_SETTER(setReservationHistory)
#undef WQ_FS_SETTER

// ---- the timer ------------------------------------------------------------------------

FileSystemIntervalTimer::FileSystemIntervalTimer(std::vector<FileSystemMonitor*> monitors, int minutes)
    : monitors_(std::move(monitors)) {
    // The first check runs at once in the creating thread, so a file system that is already short
    // is looked at without waiting for an interval. Minutes become milliseconds: 5 gives 300000.
    work();
    update_interval(minutes * 60000);
}

FileSystemIntervalTimer::~FileSystemIntervalTimer() {
    // The timer must be stopped before the monitors are deleted, or a check could still be using
    // them.
    stop();
    for (FileSystemMonitor* m : monitors_) delete m;
}

void FileSystemIntervalTimer::work() {
    // statfs may block for long, for example on a network file system that does not answer, so
    // control is given up during the checks. It is taken back only if this thread held it before.
    int had = Thread::loseControl();
    for (FileSystemMonitor* m : monitors_) m->check();
    if (had) Thread::gainControl();
}

FileSystemIntervalTimer* build_fs_monitors(const FsMonitorSettings& s, ThreshholdActions& master) {
    // With an interval below one minute there is no timer, and the caller gets null. Otherwise the
    // caller owns the timer, the timer owns the monitors, and `master` must outlive both because
    // the thresholds call it.
    if (s.minutes < 1) {
        dprintfx(D_FULLDEBUG, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n",
                 "void Master::start_fs_monitor()", s.minutes);
        return nullptr;
    }
    struct Dir {
        const String* dir;
        const char* what;
        void (FileSystemMonitor::*setter)(int);
    };
    // Ties each directory to the function that suffers when it fills up: a short spool drains the
    // schedule daemon, a short execute directory the start daemon.
    const Dir dirs[] = {
        {&s.log, "log", &FileSystemMonitor::setLogs},
        {&s.savelogs, "savelogs", &FileSystemMonitor::setSavelogs},
        {&s.spool, "spool", &FileSystemMonitor::setSchedd},
        {&s.execute, "execute", &FileSystemMonitor::setStartd},
        {&s.history, "history", &FileSystemMonitor::setHistory},
        {&s.reservationHistory, "reservation history", &FileSystemMonitor::setReservationHistory},
    };
    std::vector<FileSystemMonitor*> sizes, inodes;
    for (const Dir& d : dirs) {
        if (d.dir->empty()) {
            dprintfx(D_FULLDEBUG, "%s directory is not watched here -- will not monitor\n", d.what);
            continue;
        }
        dprintfx(D_FULLDEBUG, "Initializing file system monitor for %s directory: %s\n", d.what, d.dir->c_str());
        for (FileSystemMonitor::Kind kind : {FileSystemMonitor::SIZE, FileSystemMonitor::INODES}) {
            auto& list = kind == FileSystemMonitor::SIZE ? sizes : inodes;
            bool made = false;
            FileSystemMonitor* m = FileSystemMonitor::create(kind, *d.dir, list, made);
            // Drops just this kind for this directory; where inodes are not monitored, the size
            // still is.
            if (!m) continue;
            if (made) {
                // The first index is 0 for terminate, 1 for suspend and 2 for notify, the second 0
                // for the low bound and 1 for the high one. start_fs_monitor fills the settings in
                // the same order.
                const auto& b = kind == FileSystemMonitor::SIZE ? s.size : s.inode;
                String name = kind == FileSystemMonitor::SIZE ? "File System Size" : "Available Inodes";
                String unit = kind == FileSystemMonitor::SIZE ? "B" : "";
                m->addThreshhold(new TerminateThreshhold(name, unit, b[0][0], b[0][1], master));
                m->addThreshhold(new SuspendThreshhold(name, unit, b[1][0], b[1][1], master));
                m->addThreshhold(new NotifyThreshhold(name, unit, b[2][0], b[2][1], master));
            }
            (m->*d.setter)(1);
            dprintfx(D_FULLDEBUG, "%s %s object for %s files\n", made ? "Create" : "Found existing",
                     kind == FileSystemMonitor::SIZE ? "filesystem" : "inode", d.what);
        }
    }
    sizes.insert(sizes.end(), inodes.begin(), inodes.end());
    return new FileSystemIntervalTimer(std::move(sizes), s.minutes);
}

// ---- the master's side ------------------------------------------------------------------

namespace {

// Passes the actions of the thresholds on to the master. It looks up theMaster at each call
// instead of keeping a pointer, and without a master the actions do nothing.
class MasterActions : public ThreshholdActions {
public:
    void mail_to_admin(const String& subject, const String& text, int lines) override {
        if (Master* m = Master::theMaster) m->mail_to_admin(subject, text, lines);
    }
    void sendDrainCommand(int kind) override {
        if (Master* m = Master::theMaster) m->sendDrainCommand(kind);
    }
    void sendResumeCommand(int kind) override {
        if (Master* m = Master::theMaster) m->sendResumeCommand(kind);
    }
    // Without a master the answer is 1, as if logging had been on.
    int enableLogs(int on) override { return Master::theMaster ? Master::theMaster->enableLogs(on) : 1; }
    void enableSavelogs(int on) override {
        if (Master* m = Master::theMaster) m->enableSavelogs(on);
    }
    void enableAccounting(int on) override {
        if (Master* m = Master::theMaster) m->enableAccounting(on);
    }
    void enableReservationAccounting(int on) override {
        if (Master* m = Master::theMaster) m->enableReservationAccounting(on);
    }
    void sigShutdown() override {
        if (Master* m = Master::theMaster) m->sigShutdown();
    }
};

MasterActions g_actions;

// A pair of bounds from a list setting ("low high", each with an optional
// K, M or G); -1 (or missing) leaves that bound off.
void bounds(const SettingSource& c, const char* keyword, long long out[2]) {
    // "10M 2G" gives 10485760 and 2147483648. Only the first character after the digits is looked
    // at, so "5MB" reads as 5M. An entry that does not start with a number gives 0, which is not
    // the same as a missing one.
    std::vector<String> v = c.getList(keyword);
    for (int i = 0; i < 2; ++i) {
        long long n = -1;
        if (i < static_cast<int>(v.size())) {
            char* end = nullptr;
            n = std::strtoll(v[i].c_str(), &end, 10);
            if (end && (*end == 'K' || *end == 'k')) n <<= 10;
            if (end && (*end == 'M' || *end == 'm')) n <<= 20;
            if (end && (*end == 'G' || *end == 'g')) n <<= 30;
        }
        out[i] = n;
    }
}

String directory_of(const String& path) {
    // The slash stays: "/var/acct/history" gives "/var/acct/", and "/history" gives "/" rather
    // than an empty string. A bare "history" gives ".". An empty path stays empty, which means not
    // watched.
    if (path.empty()) return String();
    std::string p(path.c_str());
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? String(".") : String(p.substr(0, slash + 1).c_str());
}

}  // namespace

void fs_monitor_directories(const SettingSource& c, const SettingSource& s, const FsMonitorSwitches& on,
                            FsMonitorSettings& f) {
    // An empty directory tells build_fs_monitors to leave it out. The spool and both histories
    // need a schedule daemon on this machine, the histories also their kind of accounting, and the
    // execute directory a start daemon.
    f.log = s.getString(wq::setting::LOG);
    f.savelogs = on.savelogs ? c.getString(wq::setting::SAVELOGS) : String();
    const bool schedd = s.getBool(wq::setting::SCHEDD_RUNS_HERE);
    f.spool = schedd ? s.getString(wq::setting::SPOOL) : String();
    f.execute = s.getBool(wq::setting::STARTD_RUNS_HERE) ? s.getString(wq::setting::EXECUTE) : String();
    f.history = schedd && on.accounting ? directory_of(s.getString(wq::setting::HISTORY)) : String();
    f.reservationHistory =
        schedd && on.reservationAccounting ? directory_of(s.getString(wq::setting::RESERVATION_HISTORY)) : String();
}

namespace {

void destroy_timer(void* t) {
    // Has the signature Thread::start expects. Deleting the timer stops it and frees its monitors
    // and thresholds.
    delete static_cast<FileSystemIntervalTimer*>(t);
}

}  // namespace

void Master::start_fs_monitor() {
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    const SettingSource* s = machineSettings();
    // Returns before the old timer is touched, so a missing configuration leaves the present
    // monitoring running.
    if (!snap || !s) {
        dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n",
                 "void Master::start_fs_monitor()");
        return;
    }
    // The old timer is taken out of fs_timer_ first and deleted in a thread of its own, so this
    // call does not have to stop it and free its monitors itself. If that thread cannot be
    // started, the timer is kept and its interval set to 0.
    if (fs_timer_) {
        FileSystemIntervalTimer* old = fs_timer_;
        fs_timer_ = nullptr;
        if (Thread::start(Thread::default_attrs, &destroy_timer, old, 0, "FileSystemIntervalTimer::destroy") < 0)
            old->update_interval(0);
    }
    // A reference into the snapshot: `snap` must stay in scope for as long as `c` is used.
    const SettingSource& c = snap->cluster();
    FsMonitorSettings f;
    f.minutes = c.getInt(wq::setting::FS_INTERVAL);
    bounds(c, "FS_TERMINATE", f.size[0]);
    bounds(c, "FS_SUSPEND", f.size[1]);
    bounds(c, "FS_NOTIFY", f.size[2]);
    bounds(c, "INODE_TERMINATE", f.inode[0]);
    bounds(c, "INODE_SUSPEND", f.inode[1]);
    bounds(c, "INODE_NOTIFY", f.inode[2]);
    // The accounting switches start from ACCT at every reading, as the
    // schedule daemon's do.
    unsigned acct = 0;
    for (const String& w : c.getList(wq::setting::ACCT)) {
        if (stricmp(w.c_str(), "A_ON") == 0) acct |= kJobAccounting;
        if (stricmp(w.c_str(), "A_RES") == 0) acct |= kReservationAccounting;
    }
    // Stored before the monitors are built, since their first check may already switch accounting
    // off.
    acct_flags_.store(acct);
    FsMonitorSwitches on;
    // Unlike the accounting switches, this one is taken as it stands now: the savelogs directory
    // is watched only if savelogs are on at this moment.
    on.savelogs = savelogs_on_.load() != 0;
    on.accounting = (acct & kJobAccounting) != 0;
    on.reservationAccounting = (acct & kReservationAccounting) != 0;
    fs_monitor_directories(c, *s, on, f);
    dprintfx(D_FULLDEBUG,
             "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %lld bytes to %lld bytes\n"
             "\tFilesystem Size Suspend range = %lld bytes to %lld bytes \n\tFilesystem Size Terminate range = %lld "
             "bytes to %lld bytes \n",
             "void Master::start_fs_monitor()", f.minutes, f.minutes == 1 ? "" : "s", f.size[2][0], f.size[2][1],
             f.size[1][0], f.size[1][1], f.size[0][0], f.size[0][1]);
    // The first check has already run when this returns. The result is null when the interval
    // switches monitoring off.
    fs_timer_ = build_fs_monitors(f, g_actions);
}
