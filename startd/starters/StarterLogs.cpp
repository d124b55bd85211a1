// The merge of an ended starter's own log files into the starters' log
// (StarterLogs.h).
#include "starters/StarterLogs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "log/Debug.h"
#include "log/Printer.h"

namespace startd {

namespace {

// One open printer per starters' log, so that every merge writes through
// the same rotation; the lock orders the merges.
std::mutex& merge_mutex() {
    static std::mutex m;
    return m;
}

PrinterToLog* printer_for(const String& log, long long maxBytes) {
    static std::map<std::string, std::unique_ptr<PrinterToLog>> printers;
    std::unique_ptr<PrinterToLog>& p = printers[log.c_str()];
    if (!p) {
        auto fresh = std::make_unique<PrinterToLog>("StarterLog", maxBytes, false);
        String path = log;
        if (fresh->open(const_cast<char*>(path.c_str())) != 0) return nullptr;
        p = std::move(fresh);
    } else if (p->maxSize() != maxBytes) {
        p->setMaxSize(maxBytes);
    }
    return p.get();
}

// A starter's file opened for the merge, or why it is not merged.
struct Found {
    String path;
    int fd = -1;  // -1: there, but not a regular file that could be opened
};

// Opens `path` (for writing too: a merged log is emptied to be kept),
// after up to `tries` looks `pauseMs` apart;
// each miss is logged. A link or a pipe is there but not opened: the open
// refuses to follow a link and does not wait for a pipe's writer, and the
// caller refuses anything that is not a regular file. One open per look,
// no look before it.
bool look_for(const String& path, const String& log, int tries, int pauseMs, Found& out) {
    for (int look = 0; look < tries; ++look) {
        if (look > 0 && pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0 || errno != ENOENT) {
            out.path = path;
            out.fd = fd;
            return true;
        }
        dprintfx(D_STARTD, "Log file %s does not exist, cannot merge with %s. Retry count = %d\n", path.c_str(),
                 log.c_str(), look);
    }
    return false;
}

// Appends the opened file to the printer (the caller closes it); false,
// and closed, when it is not a regular file (a link, a pipe: left alone,
// and logged).
bool append_file(PrinterToLog& to, Found& f) {
    struct stat st;
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        dprintfx(D_ALWAYS, "The starter log %s is not a regular file; it is not merged.\n", f.path.c_str());
        if (f.fd >= 0) ::close(f.fd);
        f.fd = -1;
        return false;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        to.dprintfx(new String(buf, static_cast<int>(n)));
    }
    return true;
}

// Emptied starter logs kept to become later starters' logs: the next
// starter appends to an inode that is already there instead of making one,
// and the end of a starter frees none. Kept beside the starters' log under
// hidden names ("." the log's base name ".spare.", the daemon's pid, "."
// and a number), at most kMaxSpares for one starters' log.
constexpr int kMaxSpares = 64;

struct SpareLogs {
    std::mutex m;
    std::vector<std::string> free;  // paths
    unsigned next = 0;
    int pending = 0;
};

SpareLogs& spare_logs() {
    static auto* s = new SpareLogs;
    return *s;
}

// The spares kept under `prefix` (called with the lock held); none for an
// empty prefix.
int spares_under_locked(const SpareLogs& s, const String& prefix) {
    if (prefix.empty()) return 0;
    int n = 0;
    for (const std::string& kept : s.free)
        if (kept.compare(0, prefix.length(), prefix.c_str()) == 0) ++n;
    return n;
}

// "<dir>/.<base>.spare." for the starters' log `log`; empty without a
// directory.
String spare_prefix(const String& log) {
    const char* slash = std::strrchr(log.c_str(), '/');
    if (!slash || slash[1] == '\0') return String();
    return String(log.c_str(), static_cast<int>(slash - log.c_str())) + "/." + (slash + 1) + ".spare.";
}

// Empties the merged file open as `f` and keeps it as a spare; false when
// it is not kept (the caller removes it).
bool keep_spare(const String& log, const Found& f) {
    const String prefix = spare_prefix(log);
    if (prefix.empty() || f.fd < 0) return false;
    SpareLogs& s = spare_logs();
    String name;
    {
        std::lock_guard<std::mutex> g(s.m);
        if (s.pending + spares_under_locked(s, prefix) >= kMaxSpares) return false;
        name = prefix + String::format("%d.%u", static_cast<int>(::getpid()), s.next++);
        ++s.pending;
    }
    // Only a file of this daemon's with no other name: what is handed on
    // is the starter's log alone.
    struct stat st;
    bool kept = ::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
                ::ftruncate(f.fd, 0) == 0 &&
                ::renameat2(AT_FDCWD, f.path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0;
    std::lock_guard<std::mutex> g(s.m);
    --s.pending;
    if (kept) s.free.push_back(name.c_str());
    return kept;
}

}  // namespace

void place_starter_log(const String& log, int pid) {
    const String prefix = spare_prefix(log);
    if (prefix.empty() || pid <= 0) return;
    SpareLogs& s = spare_logs();
    std::string name;
    {
        std::lock_guard<std::mutex> g(s.m);
        for (auto it = s.free.end(); it != s.free.begin();) {
            --it;
            if (it->compare(0, prefix.length(), prefix.c_str()) != 0) continue;
            name = *it;
            s.free.erase(it);
            break;
        }
    }
    if (name.empty()) return;
    const String own = log + "." + String(pid);
    if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, own.c_str(), RENAME_NOREPLACE) == 0) return;
    // The starter made its own already: the spare waits for the next.
    if (errno == EEXIST) {
        std::lock_guard<std::mutex> g(s.m);
        s.free.push_back(name);
    }
}

int spare_starter_logs(const String& log) {
    const String prefix = spare_prefix(log);
    SpareLogs& s = spare_logs();
    std::lock_guard<std::mutex> g(s.m);
    return spares_under_locked(s, prefix);
}

int merge_starter_log(const String& log, int pid, long long maxBytes, int tries, int pauseMs) {
    if (log.empty() || pid <= 0) return 0;
    const String own = log + "." + String(pid);
    // The looks wait outside the lock, so that other starters' merges go
    // on; the files found are then merged together, the older first.
    std::vector<Found> found;
    for (const String& path : {own + ".old", own}) {
        Found f;
        if (look_for(path, log, path == own ? tries : 1, pauseMs, f)) found.push_back(f);
    }
    if (found.empty()) return 0;
    std::lock_guard<std::mutex> g(merge_mutex());
    int merged = 0;
    for (Found& f : found) {
        PrinterToLog* p = printer_for(log, maxBytes);
        if (!p) {
            dprintfx(D_ALWAYS, "Cannot open the starters' log %s; %s stays.\n", log.c_str(), f.path.c_str());
            for (Found& left : found)
                if (left.fd >= 0) ::close(left.fd);
            return -1;
        }
        dprintfx(D_STARTD, "Initiating merge of starter log %s with %s.\n", f.path.c_str(), log.c_str());
        if (!append_file(*p, f)) continue;
        // The starter's current file becomes a spare; its old copy, which
        // few starters leave, is removed.
        const bool kept = f.path == own && keep_spare(log, f);
        ::close(f.fd);
        f.fd = -1;
        if (!kept && ::unlink(f.path.c_str()) != 0 && errno != ENOENT)
            dprintfx(D_ALWAYS, "Cannot remove the starter log %s, errno = %d.\n", f.path.c_str(), errno);
        ++merged;
    }
    return merged;
}

namespace {

// The spares an earlier daemon kept are not known to this one: removed
// (as names: a link is not followed). This daemon's own stay.
void remove_left_spares(const String& log) {
    const String prefix = spare_prefix(log);
    if (prefix.empty()) return;
    const char* slash = std::strrchr(prefix.c_str(), '/');
    const String dir(prefix.c_str(), static_cast<int>(slash - prefix.c_str()));
    const std::string base = slash + 1;
    const std::string mine = base + std::to_string(::getpid()) + ".";
    DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
    if (!d) return;
    std::vector<std::string> left;
    while (dirent* e = ::readdir(d))
        if (std::strncmp(e->d_name, base.c_str(), base.size()) == 0 &&
            std::strncmp(e->d_name, mine.c_str(), mine.size()) != 0)
            left.push_back(e->d_name);
    ::closedir(d);
    const int fd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    for (const std::string& name : left) ::unlinkat(fd, name.c_str(), 0);
    ::close(fd);
}

}  // namespace

std::vector<int> starter_log_pids(const String& log) {
    std::vector<int> out;
    const char* slash = std::strrchr(log.c_str(), '/');
    if (!slash) return out;
    const String dir(log.c_str(), static_cast<int>(slash - log.c_str()));
    const std::string base = std::string(slash + 1) + ".";
    DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
    if (!d) return out;
    std::set<int> pids;
    while (dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, base.c_str(), base.size()) != 0) continue;
        const char* digits = e->d_name + base.size();
        char* end = nullptr;
        const long pid = std::strtol(digits, &end, 10);
        if (end == digits || pid <= 0 || pid > 1 << 22) continue;
        if (*end == '\0' || std::strcmp(end, ".old") == 0) pids.insert(static_cast<int>(pid));
    }
    ::closedir(d);
    out.assign(pids.begin(), pids.end());
    return out;
}

int merge_ended_starter_logs(const String& log, long long maxBytes) {
    remove_left_spares(log);
    int n = 0;
    for (int pid : starter_log_pids(log)) {
        // A starter that still runs (taken back after a restart) keeps
        // writing its file; it is merged when it ends.
        if (::kill(pid, 0) == 0 || errno == EPERM) continue;
        // Its files are all there: one look each.
        if (merge_starter_log(log, pid, maxBytes, 1) > 0) ++n;
    }
    return n;
}

}  // namespace startd
