// The execute directory: its creation at start-up, the identifier check
// that every path built from a step identifier passes first, the start-up
// scan for what no step accounts for, and the removal of a step's own
// directory after its end. Entries are judged and removed relative to the
// open directory, without following a link.
#include "starters/ExecuteDir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/Debug.h"
#include "proc/StatusFile.h"
#include "starters/SpareFiles.h"
#include "thread/RankedMutex.h"

namespace startd {

namespace {

bool all_digits(const String& s, int from, int to) {
    if (from >= to) return false;
    for (int i = from; i < to; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// Deeper trees than this are not a step's; removal stops there.
constexpr int kMaxDepth = 64;

// One entry as the kernel lists it (getdents64).
struct KernelDirent {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Empties the directory open as `fd` (which it closes), on device `dev`:
// a link is removed as a link, a directory of another file system is
// left. An entry the directory lists as neither a directory nor of an
// unknown kind goes by its name at once (unlinkat never follows a link,
// and refuses a directory put there meanwhile, which is then judged like
// any directory); the others are judged by themselves (lstat). The
// entries are read straight from the kernel: no stream, no look at the
// directory itself. 0, or -1 when anything stays.
int empty_tree(int fd, dev_t dev, int depth) {
    std::vector<char> buf(8192);
    int rc = 0;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) rc = -1;
            break;
        }
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const KernelDirent*>(buf.data() + at);
            at += e->reclen;
            const char* name = e->name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (e->type != DT_DIR && e->type != DT_UNKNOWN) {
                if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT) continue;
                if (errno != EISDIR) {
                    rc = -1;
                    continue;
                }
            }
            struct stat st;
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) rc = -1;
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                if (::unlinkat(fd, name, 0) != 0 && errno != ENOENT) rc = -1;
                continue;
            }
            if (st.st_dev != dev || depth >= kMaxDepth) {
                rc = -1;
                continue;
            }
            const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || empty_tree(sub, dev, depth + 1) != 0 || ::unlinkat(fd, name, AT_REMOVEDIR) != 0) rc = -1;
        }
    }
    ::close(fd);
    return rc;
}

// The steps whose directory waits for the end of their starter. Never
// destroyed: a waiting thread may still use them while the daemon exits.
struct Waiting {
    RankedMutex mutex{"execute dirs waiting"};
    std::set<std::string> steps;
};
Waiting& waiting() {
    static Waiting* w = new Waiting;
    return *w;
}

// Whether `pid`, a starter this daemon launched, still runs: an ended one
// (reaped, or a zombie not reaped yet) no longer uses its directory.
bool still_runs(int pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

// A starter still finishing after its step's end is given this long.
constexpr int kStarterEndWaitMs = 3600 * 1000;

}  // namespace

bool valid_step_id(const String& id) {
    const int n = id.length();
    if (n < 5 || n > 320) return false;
    if (!std::isalnum(static_cast<unsigned char>(id[0]))) return false;
    for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
        if (c == '.' && (i + 1 == n || id[i + 1] == '.')) return false;
    }
    // The last two components are the job and step numbers.
    const int last = id.rfind('.');
    if (last <= 0 || !all_digits(id, last + 1, n)) return false;
    int prev = last - 1;
    while (prev >= 0 && id[prev] != '.') --prev;
    return prev > 0 && all_digits(id, prev + 1, last);
}

String step_path(const String& dir, const char* prefix, const String& id, const char* who) {
    if (!valid_step_id(id)) {
        dprintfx(D_ALWAYS, "%s: The step identifier \"%s\" is not valid; no file is touched for it.\n", who,
                 id.c_str());
        return String();
    }
    return dir + "/" + (prefix ? prefix : "") + id;
}

bool may_exist(const String& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void remove_usage_file(UsageFile&& file) {
    if (may_exist(file.path())) file.remove();
}

int ensure_directory(const String& dir, unsigned mode, String* why) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(dir.c_str(), mode) != 0) {
            if (why) *why = String::format("cannot make %s: %s", dir.c_str(), std::strerror(errno));
            return -1;
        }
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (why) *why = String::format("%s exists and is not a directory", dir.c_str());
        return -1;
    }
    return 0;
}

std::vector<String> extended_environment(const std::vector<String>& env) {
    std::vector<String> out;
    bool path = false;
    for (const String& e : env) {
        if (std::strncmp(e.c_str(), "PATH", 4) == 0) {
            path = true;
            out.push_back(e + ":/etc:/usr/etc");
        } else {
            out.push_back(e);
        }
    }
    if (!path) out.push_back("PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc");
    return out;
}

namespace {

// Removes the entry `name` of the directory open as `top` (on device
// `dev`) and, for a directory of the same file system, all it holds. 1
// removed, 0 there was none, -1 it (or part of it) could not be removed
// (logged).
int remove_entry_at(int top, dev_t dev, const char* name) {
    struct stat st;
    if (::fstatat(top, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int rc = errno == ENOENT ? 0 : -1;
        if (rc) dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", name);
        return rc;
    }
    dprintfx(D_ALWAYS, "Cleanup_dir: Job %s Removing directory.\n", name);
    int rc = -1;
    if (!S_ISDIR(st.st_mode)) {
        // Not the starter's directory (a link, say): only the name goes.
        rc = ::unlinkat(top, name, 0);
    } else if (st.st_dev == dev) {
        const int fd = ::openat(top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && empty_tree(fd, st.st_dev, 1) == 0) rc = ::unlinkat(top, name, AT_REMOVEDIR);
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", name);
        return -1;
    }
    return 1;
}

bool has_prefix(const char* name, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return std::strncmp(name, prefix, n) == 0 && name[n] == '.' && name[n + 1] != '\0';
}

}  // namespace

int remove_step_directory(const String& executeDir, const String& stepId) {
    const String path = step_path(executeDir, "", stepId, "Cleanup_dir");
    if (path.empty()) return -1;
    const int top = ::open(executeDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat topst;
    if (top < 0 || ::fstat(top, &topst) != 0) {
        dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", stepId.c_str());
        if (top >= 0) ::close(top);
        return -1;
    }
    const int rc = remove_entry_at(top, topst.st_dev, stepId.c_str());
    ::close(top);
    return rc;
}

ExecuteEntry execute_entry(const char* name, EntryKind kind, const std::function<bool(const String&)>& hasStatus) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return ExecuteEntry::Keep;
    const bool directory = kind == EntryKind::Directory;
    const ExecuteEntry remove = directory ? ExecuteEntry::RemoveDirectory : ExecuteEntry::RemoveFile;
    // Only a regular file is a status file: the daemon makes each one
    // exclusively, so any other kind was put there by someone else.
    if (std::strncmp(name, StatusFile::kPrefix, std::strlen(StatusFile::kPrefix)) == 0)
        return kind == EntryKind::RegularFile ? ExecuteEntry::Keep : remove;
    // The spare directory judges its own entries (SpareFiles::open).
    if (directory)
        return std::strcmp(name, "terminated") == 0 || std::strcmp(name, SpareFiles::kDirName) == 0 || hasStatus(name)
                   ? ExecuteEntry::Keep
                   : remove;
    if (has_prefix(name, UsageFile::kPrefix))
        return kind == EntryKind::RegularFile && hasStatus(name + std::strlen(UsageFile::kPrefix) + 1)
                   ? ExecuteEntry::Keep
                   : remove;
    // A core dump stays for the administrators to look at.
    if (std::strcmp(name, "core") == 0) return ExecuteEntry::Keep;
    return remove;
}

int cleanup_execute_dir(const String& executeDir) {
    const int top = ::open(executeDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat topst;
    DIR* d = top < 0 || ::fstat(top, &topst) != 0 ? nullptr : ::fdopendir(::dup(top));
    if (!d) {
        const int err = errno;
        if (top >= 0) ::close(top);
        errno = err;
        return -1;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
    ::closedir(d);
    const auto has_status = [top](const String& stepId) {
        const String status = String(StatusFile::kPrefix) + "." + stepId;
        struct stat st;
        return ::fstatat(top, status.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    };
    int removed = 0;
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(top, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                dprintfx(D_ALWAYS, "Could not stat file %s/%s errno = %d\n", executeDir.c_str(), name.c_str(), errno);
            continue;
        }
        const EntryKind kind = S_ISDIR(st.st_mode)   ? EntryKind::Directory
                               : S_ISREG(st.st_mode) ? EntryKind::RegularFile
                                                     : EntryKind::Other;
        switch (execute_entry(name.c_str(), kind, has_status)) {
            case ExecuteEntry::Keep:
                break;
            case ExecuteEntry::RemoveDirectory:
                if (remove_entry_at(top, topst.st_dev, name.c_str()) > 0) ++removed;
                break;
            case ExecuteEntry::RemoveFile:
                dprintfx(D_ALWAYS, "Cleanup: erasing %s/%s\n", executeDir.c_str(), name.c_str());
                // unlinkat removes a link itself, never what it names.
                if (::unlinkat(top, name.c_str(), 0) == 0)
                    ++removed;
                else if (errno != ENOENT)
                    dprintfx(D_ALWAYS, "Cannot erase %s/%s, errno = %d.\n", executeDir.c_str(), name.c_str(), errno);
                break;
        }
    }
    ::close(top);
    return removed;
}

int remove_stray_step_directories(const String& executeDir, long before, const std::vector<String>& keep) {
    DIR* d = ::opendir(executeDir.c_str());
    if (!d) return 0;
    std::vector<String> stray;
    while (dirent* e = ::readdir(d)) {
        const String name = e->d_name;
        if (!valid_step_id(name)) continue;
        struct stat st;
        const String path = executeDir + "/" + name;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (before > 0 && static_cast<long>(st.st_mtime) >= before) continue;
        const String status = executeDir + "/" + StatusFile::kPrefix + "." + name;
        if (::access(status.c_str(), F_OK) == 0) continue;
        bool kept = false;
        for (const String& k : keep) kept = kept || k == name;
        if (!kept) stray.push_back(name);
    }
    ::closedir(d);
    int removed = 0;
    for (const String& id : stray) {
        dprintfx(D_ALWAYS, "Cleanup_dir: Job %s: no status file names its directory; it is removed.\n", id.c_str());
        if (remove_step_directory(executeDir, id) > 0) ++removed;
    }
    return removed;
}

void remove_step_directory_after(const String& executeDir, const String& stepId, int starterPid) {
    const std::string key = stepId.c_str();
    {
        std::lock_guard<RankedMutex> g(waiting().mutex);
        if (!waiting().steps.insert(key).second) return;
    }
    auto done = [key] {
        std::lock_guard<RankedMutex> g(waiting().mutex);
        waiting().steps.erase(key);
    };
    // Only a running child of ours is waited for: its pid cannot be taken
    // by another process before it is reaped.
    const bool runs = starterPid > 0 && still_runs(starterPid);
    const int pidfd = runs ? static_cast<int>(::syscall(SYS_pidfd_open, starterPid, 0)) : -1;
    if (pidfd < 0) {
        // A starter that ended meanwhile (the open failed) is looked at again.
        if (runs && still_runs(starterPid))
            dprintfx(D_ALWAYS, "Cleanup_dir: Job %s: its starter %d still runs; the directory stays.\n", stepId.c_str(),
                     starterPid);
        else
            remove_step_directory(executeDir, stepId);
        done();
        return;
    }
    dprintfx(D_ALWAYS, "Cleanup_dir: Job %s: the directory is removed when its starter %d ends.\n", stepId.c_str(),
             starterPid);
    std::thread([dir = executeDir, id = stepId, pidfd, starterPid, done] {
        struct pollfd p = {pidfd, POLLIN, 0};
        int n;
        do {
            n = ::poll(&p, 1, kStarterEndWaitMs);
        } while (n < 0 && errno == EINTR);
        ::close(pidfd);
        if (n > 0)
            remove_step_directory(dir, id);
        else
            dprintfx(D_ALWAYS, "Cleanup_dir: Job %s: its starter %d did not end; the directory stays.\n", id.c_str(),
                     starterPid);
        done();
    }).detach();
}

}  // namespace startd
