// Checkpoint cleanup: the base names of recorded checkpoint files are kept
// one a line in "ckpt_file_list" in the spool directory (recordCkptFile).
// Each pass of the timer moves that list aside to a new temporary file and
// runs the site's cleanup program (CKPT_CLEANUP_PROGRAM) on it, as the
// administrator (the first name of WAVEQ_ADMIN), from an argument vector
// with a clean environment: program, temporary list, interval. What the
// program writes to its standard error is logged; the names it leaves in
// the temporary list are appended to the daemon's list again (copyList),
// after any recorded meanwhile, and the temporary file goes.
//
// The list is changed only under ckptCleanupLock, which is held around the
// move and each append, never while the program runs. A name holding a
// newline would become two names of the list: it is refused.
#include "checkpoints/CkptCleanup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "core/KxDaemon.h"
#include "log/Debug.h"
#include "proc/Process.h"
#include "proc/UserCred.h"
#include "thread/Event.h"
#include "xdr/FileDesc.h"

namespace {

// The cleanup program as the administrator; as root when the
// administrator is root.
class CleanupProcess : public Process {
public:
    explicit CleanupProcess(const UserIdentity& who, bool switchUser) : who_(who), switch_(switchUser) {}
    int initialize() override { return switch_ ? setpcred(who_) : 0; }

private:
    UserIdentity who_;
    bool switch_;
};

// The administrator the list and the cleanup program belong to: the first
// name of WAVEQ_ADMIN. False when there is none or it names no user.
bool ckpt_administrator(const ConfigSnapshot& cfg, UserIdentity& admin) {
    std::vector<String> admins = cfg.cluster().getList(wq::setting::WAVEQ_ADMIN);
    return !admins.empty() && lookupUser(admins[0].c_str(), admin) == 0;
}

}  // namespace

CkptCleanupTimer::~CkptCleanupTimer() {
    stop();
}

void CkptCleanupTimer::IntervalAction() {
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->ckptCleanupPass();
}

std::string KxDaemon::ckptListPath() {
    return std::string(spoolDirectory().c_str()) + "/ckpt_file_list";
}

int KxDaemon::recordCkptFile(const String& name) {
    if (name.empty() || std::strchr(name.c_str(), '\n')) {
        dprintfx(D_ALWAYS,
                 "CkptFileCleanup: The checkpoint file name \"%s\" is refused: it is empty or holds a "
                 "newline.\n",
                 name.c_str());
        return -1;
    }
    const std::string list = ckptListPath();
    std::lock_guard<RankedMutex> g(ckptCleanupLock);
    // A new list belongs to the administrator, who runs the cleanup
    // program on it. It is given over by its descriptor rather than by
    // switching the daemon's effective user, which would switch every
    // thread's.
    int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
        UserIdentity admin;
        if (cfg && ckpt_administrator(*cfg, admin) && admin.uid != 0 && ::geteuid() == 0 &&
            ::fchown(fd, admin.uid, admin.gid) != 0)
            dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot give %s to %s. errno=%d [%s]\n", list.c_str(),
                     admin.name.c_str(), errno, std::strerror(errno));
    } else if (errno == EEXIST) {
        fd = ::open(list.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", list.c_str(),
                 O_WRONLY | O_CREAT | O_APPEND, errno, std::strerror(errno));
        return -1;
    }
    std::string line = std::string(name.c_str()) + "\n";
    int rc = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : -1;
    if (rc)
        dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", list.c_str(), errno, std::strerror(errno));
    ::close(fd);
    return rc;
}

void KxDaemon::copyList(const std::string& list, const std::string& temporary) {
    std::lock_guard<RankedMutex> g(ckptCleanupLock);
    int in = ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", temporary.c_str(), 0,
                 errno, std::strerror(errno));
        return;
    }
    int out = ::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", list.c_str(), 02101,
                 errno, std::strerror(errno));
        ::close(in);
        return;
    }
    char buf[256];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            dprintfx(D_ALWAYS, "Error reading data from file %s. errno=%d [%s]\n", temporary.c_str(), errno,
                     std::strerror(errno));
            break;
        }
        if (n == 0) break;
        if (::write(out, buf, static_cast<size_t>(n)) != n) {
            dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", list.c_str(), errno,
                     std::strerror(errno));
            break;
        }
    }
    ::close(in);
    ::close(out);
}

void KxDaemon::ckptCleanupPass() {
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    if (!cfg) return;
    const String program = cfg->cluster().getString(wq::setting::CKPT_CLEANUP_PROGRAM);
    if (program.empty()) return;
    const long long interval = cfg->cluster().getInt(wq::setting::CKPT_CLEANUP_INTERVAL);
    UserIdentity admin;
    if (!ckpt_administrator(*cfg, admin)) {
        dprintfx(D_ALWAYS,
                 "CkptFileCleanup: No administrator to run the checkpoint cleanup program as (WAVEQ_ADMIN).\n");
        return;
    }
    const std::string list = ckptListPath();
    std::string temporary = list + "_XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot create a file beside %s. errno=%d [%s]\n", list.c_str(), errno,
                 std::strerror(errno));
        return;
    }
    // The program reads and rewrites it as the administrator.
    if (admin.uid != 0 && ::fchown(fd, admin.uid, admin.gid) != 0)
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot give %s to %s. errno=%d [%s]\n", temporary.c_str(),
                 admin.name.c_str(), errno, std::strerror(errno));
    ::close(fd);
    bool moved;
    {
        std::lock_guard<RankedMutex> g(ckptCleanupLock);
        moved = ::rename(list.c_str(), temporary.c_str()) == 0;
    }
    if (!moved) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.c_str(),
                 temporary.c_str(), errno, std::strerror(errno));
        ::unlink(temporary.c_str());
        return;
    }
    SpawnOptions o;
    o.path = program;
    o.argv = {program, String(temporary.c_str()), String::format("%lld", interval)};
    o.stdio[2] = SpawnOptions::kPipe;
    CleanupProcess p(admin, admin.uid != 0);
    Event ended;
    FileDesc* pipes[3] = {nullptr, nullptr, nullptr};
    if (p.spawn(o, &ended, pipes) != 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
                 program.c_str(), errno, std::strerror(errno));
        copyList(list, temporary);
        ::unlink(temporary.c_str());
        return;
    }
    dprintfx(D_CKPT, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", program.c_str());
    delete pipes[0];
    delete pipes[1];
    if (FileDesc* err = pipes[2]) {
        char piece[133];
        bool first = true;
        for (;;) {
            ssize_t n = err->read(piece, 132);
            if (n <= 0) break;
            piece[n] = '\0';
            if (first) dprintfx(D_CKPT, "Output from checkpoint cleanup program:\n");
            first = false;
            dprintfx(D_CKPT | D_NOHEADER, "\t%s", piece);
        }
        delete err;
    }
    const int status = p.wait();
    dprintfx(D_CKPT,
             "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
             program.c_str(), status & 0x7f, status & 0x80, (status >> 8) & 0xff);
    copyList(list, temporary);
    ::unlink(temporary.c_str());
}
