// The marks of a step's processes and their end (StepTracker.h).
#include "StepTracker.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "log/Debug.h"

namespace {

std::string under(const String& root, const std::string& rest) {
    std::string r = root.empty() ? std::string("/") : std::string(root.c_str());
    if (r.back() != '/') r.push_back('/');
    r.append(rest);
    return r;
}

// A whole file, read with plain reads (a /proc file of a process that ends
// meanwhile fails with ESRCH).
std::string read_all(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

bool write_text(const std::string& path, const char* text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::write(fd, text, std::strlen(text));
    ::close(fd);
    return n == static_cast<ssize_t>(std::strlen(text));
}

// Calls `fn` with each line of `text` (without its newline) until it
// returns false. Plain scanning: a starter that reads a handful of short
// kernel files should not pay for stream and locale set-up.
template <typename Fn>
void each_line(std::string_view text, Fn fn) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        if (!fn(line)) return;
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

// The next blank-separated word of `line` (empty at its end).
std::string_view next_word(std::string_view& line) {
    size_t at = 0;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    const std::string_view w = line.substr(at, end - at);
    line.remove_prefix(end);
    return w;
}

// The real uid and whether the process has ended (a zombie no longer runs).
bool running_as(const std::string& statusPath, uid_t& uid) {
    const std::string text = read_all(statusPath);
    bool have = false;
    bool ended = false;
    each_line(text, [&](std::string_view line) {
        if (line.substr(0, 6) == "State:" && line.find('Z') != std::string_view::npos) {
            ended = true;
            return false;
        }
        if (line.substr(0, 4) == "Uid:") {
            uid = static_cast<uid_t>(std::strtoul(std::string(line.substr(4)).c_str(), nullptr, 10));
            have = true;
        }
        return true;
    });
    return have && !ended;
}

// A cgroup v2 hierarchy at `dir` that this process may write.
bool writable_cgroup2(const char* dir) {
    struct statfs fs;
    if (::statfs(dir, &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC || (fs.f_flags & ST_RDONLY)) return false;
    return ::access(dir, W_OK) == 0 || ::geteuid() == 0;
}

constexpr const char* kCgroupDir = "waveq";

}  // namespace

StepTracker::StepTracker(String procRoot, String cgroupRoot)
    : proc_root_(std::move(procRoot)), cgroup_root_(std::move(cgroupRoot)) {}

String StepTracker::find_cgroup2_root(const String& procRoot) {
    // The host's own mount points first (a v2 host, a hybrid one): asked
    // with one statfs each, the mount table (which the kernel formats
    // mount by mount at each read) is read only when neither is one.
    if (procRoot == "/")
        for (const char* dir : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
            if (writable_cgroup2(dir)) return String(dir);
    const std::string table = read_all(under(procRoot, "proc/self/mounts"));
    String found;
    each_line(table, [&found](std::string_view line) {
        next_word(line);
        const std::string dir(next_word(line));
        const std::string_view type = next_word(line);
        const std::string_view opts = next_word(line);
        if (dir.empty() || type != "cgroup2") return true;
        if (opts.substr(0, 2) == "ro" && (opts.size() == 2 || opts[2] == ',')) return true;
        if (::access(dir.c_str(), W_OK) == 0 || ::geteuid() == 0) {
            found = String(dir.c_str());
            return false;
        }
        return true;
    });
    return found;
}

String StepTracker::make_mark(const String& stepId, long now) {
    return stepId + "." + String(static_cast<int>(::getpid())) + "." + String(now);
}

bool StepTracker::valid_mark(const String& mark) {
    if (mark.empty() || mark.length() > 300 || mark[0] == '.') return false;
    for (int i = 0; i < mark.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(mark[i]);
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

bool StepTracker::begin(const String& mark, uid_t owner, String* why) {
    mark_ = mark;
    owner_ = owner;
    cgroup_ = String();
    if (!valid_mark(mark)) {
        if (why) *why = "the mark " + mark + " cannot name a cgroup";
        return false;
    }
    if (cgroup_root_.empty()) return true;
    const std::string parent = under(cgroup_root_, kCgroupDir);
    const std::string dir = parent + "/" + mark.c_str();
    // The parent is there after the first step of the host: made only
    // when the run's own cgroup cannot be made without it.
    int rc = ::mkdir(dir.c_str(), 0755);
    if (rc != 0 && errno == ENOENT) {
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
            if (why) *why = String::format("cannot make %s: %s", parent.c_str(), std::strerror(errno));
            return false;
        }
        rc = ::mkdir(dir.c_str(), 0755);
    }
    if (rc != 0 && errno != EEXIST) {
        if (why) *why = String::format("cannot make %s: %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    cgroup_ = String(dir.c_str());
    return true;
}

String StepTracker::envEntry() const {
    return String(kEnvName) + "=" + mark_;
}

bool StepTracker::joinChild() const {
    if (cgroup_.empty()) return true;
    const String procs = cgroup_ + "/cgroup.procs";
    const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // "0" is the writing process itself.
    const ssize_t n = ::write(fd, "0", 1);
    ::close(fd);
    return n == 1;
}

std::vector<pid_t> StepTracker::members() const {
    std::set<pid_t> found;
    if (!cgroup_.empty()) {
        // The step's own cgroup is the whole answer: its owner cannot move
        // a process out of it, so the table need not be read (that read,
        // of every process's status, was most of a step's end).
        const std::string procs = read_all(std::string(cgroup_.c_str()) + "/cgroup.procs");
        each_line(procs, [&found](std::string_view line) {
            const long pid = std::strtol(std::string(line).c_str(), nullptr, 10);
            if (pid > 1) found.insert(static_cast<pid_t>(pid));
            return true;
        });
    } else if (!mark_.empty()) {
        const std::string entry = std::string(envEntry().c_str());
        const pid_t self = ::getpid();
        DIR* d = ::opendir(under(proc_root_, "proc").c_str());
        if (d) {
            while (dirent* e = ::readdir(d)) {
                char* end = nullptr;
                const long pid = std::strtol(e->d_name, &end, 10);
                if (!end || *end || pid <= 1 || pid == self) continue;
                const std::string dir = under(proc_root_, std::string("proc/") + e->d_name);
                uid_t uid = 0;
                if (!running_as(dir + "/status", uid) || uid != owner_) continue;
                const std::string env = read_all(dir + "/environ");
                for (size_t at = 0; at < env.size();) {
                    const size_t stop = env.find('\0', at);
                    const size_t len = (stop == std::string::npos ? env.size() : stop) - at;
                    if (len == entry.size() && env.compare(at, len, entry) == 0) {
                        found.insert(static_cast<pid_t>(pid));
                        break;
                    }
                    if (stop == std::string::npos) break;
                    at = stop + 1;
                }
            }
            ::closedir(d);
        }
    }
    return std::vector<pid_t>(found.begin(), found.end());
}

int StepTracker::sweep(int timeoutMs) {
    std::set<pid_t> ended;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::vector<pid_t> left = members();
        if (left.empty()) break;
        ended.insert(left.begin(), left.end());
        // The whole cgroup at once where the kernel offers it: no fork
        // outruns it.
        if (!cgroup_.empty()) write_text(std::string(cgroup_.c_str()) + "/cgroup.kill", "1");
        for (pid_t p : left) {
            ::kill(p, SIGCONT);
            ::kill(p, SIGKILL);
        }
        if (std::chrono::steady_clock::now() >= until) {
            dprintfx(D_ALWAYS, "%s: %d process(es) of the step are still there.\n", mark_.c_str(),
                     static_cast<int>(left.size()));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int n = static_cast<int>(ended.size());
    if (n) dprintfx(D_ALWAYS, "%s: %d process(es) left by the step were killed.\n", mark_.c_str(), n);
    if (!cgroup_.empty() && ::rmdir(cgroup_.c_str()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS, "Cannot remove the cgroup %s, errno = %d.\n", cgroup_.c_str(), errno);
    return n;
}
