// Finding and stopping the daemons an ended master left (LeftDaemons.h).
#include "LeftDaemons.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Master.h"
#include "config/SettingSource.h"
#include "log/Debug.h"

namespace master {

namespace {

// An empty root counts as "/", and a missing final slash is added, so root "/tmp/t" with "net/tcp"
// gives "/tmp/t/proc/net/tcp". An empty rest gives the proc directory itself.
std::string proc_path(const String& root, const std::string& rest) {
    std::string r = root.empty() ? std::string("/") : std::string(root.c_str());
    if (r.back() != '/') r.push_back('/');
    r.append("proc/");
    r.append(rest);
    return r;
}

// The hex form /proc/net/tcp gives the address (IPv4 in host order of the
// kernel's 32-bit word; IPv6 as four such words); "" when it is not one.
std::string kernel_hex(const String& address, bool v6) {
    char out[64];
    if (!v6) {
        in_addr a;
        if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return "";
        std::snprintf(out, sizeof out, "%08X", a.s_addr);
        return out;
    }
    in6_addr a;
    if (::inet_pton(AF_INET6, address.c_str(), &a) != 1) return "";
    uint32_t w[4];
    std::memcpy(w, &a, sizeof w);
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X", w[0], w[1], w[2], w[3]);
    return out;
}

// The inodes of the sockets listening on the port in one table.
void listening_inodes(const std::string& table, const String& address, int port, bool v6, std::set<std::string>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    // Stays empty without an address, or when the address is of the other family, as an IPv4
    // address is for the tcp6 table. Only listeners on the wildcard address, all zeros, can match
    // then.
    const std::string mine = address.empty() ? "" : kernel_hex(address, v6);
    const std::string any(v6 ? 32 : 8, '0');
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        // The two queue sizes are joined by a colon, as are the timer fields, so each pair reads
        // as one word and the inode is the tenth. A shorter row is skipped.
        if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        if (state != "0A") continue;  // LISTEN
        const size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        // The port is in hexadecimal: 1F90 is 8080.
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        const std::string host = local.substr(0, colon);
        if (host != any && (mine.empty() || host != mine)) continue;
        if (inode != "0") out.insert(inode);
    }
}

}  // namespace

// Works in two steps, since the socket tables name no process: the port gives socket inodes, then
// the descriptors of each process are searched for those inodes. Several pids can come back for
// one socket, because a forked child shares it. The result is empty when nothing listens or the
// proc directory cannot be opened.
std::vector<pid_t> listener_pids(const String& procRoot, const String& address, int port) {
    std::vector<pid_t> pids;
    if (port <= 0) return pids;
    std::set<std::string> inodes;
    listening_inodes(proc_path(procRoot, "net/tcp"), address, port, false, inodes);
    listening_inodes(proc_path(procRoot, "net/tcp6"), address, port, true, inodes);
    if (inodes.empty()) return pids;
    DIR* d = ::opendir(proc_path(procRoot, "").c_str());
    if (!d) return pids;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Drops entries that are not processes, such as "self" or "net", where strtol stops at a
        // letter.
        if (!end || *end || pid <= 0) continue;
        const std::string fds = proc_path(procRoot, std::string(e->d_name) + "/fd");
        DIR* fd = ::opendir(fds.c_str());
        // The descriptors of another user's process are usually closed to an unprivileged caller.
        // Such a holder is passed over, so an empty result does not prove that the port is free.
        if (!fd) continue;
        bool holds = false;
        while (dirent* f = ::readdir(fd)) {
            if (f->d_name[0] == '.') continue;
            char target[PATH_MAX];
            // readlink writes no terminating zero, hence the byte kept back for it.
            const ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            const char* open = std::strchr(target, '[');
            if (std::strncmp(target, "socket:[", 8) != 0 || !open) continue;
            // From "socket:[12345]" this leaves "12345", the form in which the table's inodes were
            // stored.
            std::string inode(open + 1);
            if (!inode.empty() && inode.back() == ']') inode.pop_back();
            if (inodes.count(inode)) holds = true;
        }
        ::closedir(fd);
        if (holds) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return pids;
}

// Reads the process as it is now; it may end between two calls. exe stays empty when its link
// cannot be read, while found can still be true, so callers test both.
ProcessFacts process_facts(const String& procRoot, pid_t pid) {
    ProcessFacts f;
    std::ifstream in(proc_path(procRoot, std::to_string(pid) + "/status"));
    std::string line;
    bool uids = false;
    while (std::getline(in, line)) {
        f.found = true;
        if (line.rfind("PPid:", 0) == 0) f.ppid = static_cast<pid_t>(std::atol(line.c_str() + 5));
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream u(line.substr(4));
            long real = -1, effective = -1;
            if (u >> real >> effective) {
                f.uid = static_cast<uid_t>(real);
                f.euid = static_cast<uid_t>(effective);
                uids = true;
            }
        }
    }
    // Any line sets found, but without a readable Uid line it is withdrawn, so that no caller
    // compares user ids that were never read.
    if (!uids) f.found = false;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(proc_path(procRoot, std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        f.exe = target;
    }
    return f;
}

namespace {

// Lets two paths to one file compare equal through symbolic links. A path that cannot be resolved
// is compared as it stands.
String resolved(const String& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? String(buf) : path;
}

}  // namespace

// The tests run in order and the first that fails puts its reason in why, which may be null and is
// left untouched on success.
bool left_by_ended_master(const String& procRoot, pid_t pid, const String& program, uid_t uid, const String& masterExe,
                          String* why) {
    auto fail = [why](const String& text) {
        if (why) *why = text;
        return false;
    };
    const ProcessFacts f = process_facts(procRoot, pid);
    if (!f.found) return fail("it is not in the process table");
    if (f.uid != uid || f.euid != uid)
        return fail(String::format("it runs as uid %d, not %d", static_cast<int>(f.uid), static_cast<int>(uid)));
    if (f.exe.empty() || program.empty() || resolved(f.exe) != resolved(program))
        return fail("it runs " + (f.exe.empty() ? String("an unknown program") : f.exe) + ", not " + program);
    // A parent of 1 means the process was handed to init. A higher parent proves nothing alone,
    // since another process can adopt orphans, so it counts as a living master only if it runs the
    // master's program.
    if (f.ppid > 1 && !masterExe.empty()) {
        const ProcessFacts parent = process_facts(procRoot, f.ppid);
        if (parent.found && !parent.exe.empty() && resolved(parent.exe) == resolved(masterExe))
            return fail(String::format("its master (pid %d) still runs", static_cast<int>(f.ppid)));
    }
    return true;
}

namespace {

// Waits up to `ms` for the end of the process behind `pidfd`.
bool ended_within(int pidfd, pid_t pid, int ms) {
    // A pidfd becomes readable when its process ends, so poll returns 0 only on timeout. An
    // interrupted wait starts again with the full time.
    if (pidfd >= 0) {
        pollfd p = {pidfd, POLLIN, 0};
        int n;
        do {
            n = ::poll(&p, 1, ms);
        } while (n < 0 && errno == EINTR);
        return n > 0;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        // Signal 0 only tests for existence. Only ESRCH means the process is gone; EPERM would
        // mean it exists but may not be signalled.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Catches an end during the last sleep.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

// Sends SIGTERM, waits up to graceMs, then sends SIGKILL and waits as long again, so the call can
// block for twice graceMs. A process already gone counts as stopped.
bool stop_left_daemon(pid_t pid, int graceMs) {
    // To kill, 0 and -1 mean whole sets of processes, and 1 is init.
    if (pid <= 1) return false;
    // The descriptor stands for this very process: a pid taken again by
    // another process after the end is never signalled.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Other errors, such as a kernel without this call, leave pidfd negative, and plain kill is
    // used instead.
    if (pidfd < 0 && errno == ESRCH) return true;
    auto signal = [pidfd, pid](int sig) {
        if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
        return ::kill(pid, sig) == 0;
    };
    bool ended = !signal(SIGTERM) && errno == ESRCH;
    if (!ended) ended = ended_within(pidfd, pid, graceMs);
    if (!ended) {
        // Its group too: the daemons lead groups of their own.
        const pid_t group = ::getpgid(pid);
        // The group was read before the kill, while the pid could still be looked up. It is
        // signalled only if the daemon leads it; otherwise unrelated members would die too. A
        // failed getpgid gives -1, which never equals pid.
        if (signal(SIGKILL) && group == pid) ::kill(-group, SIGKILL);
        ended = ended_within(pidfd, pid, graceMs);
    }
    if (pidfd >= 0) ::close(pidfd);
    return ended;
}

}  // namespace master

namespace {

// A left daemon is given as long as its own orderly end may take (the
// start daemon waits for its steps and its notice, 10 s each).
constexpr int kLeftDaemonGraceMs = 30000;

}  // namespace

// An empty result means that one of our own daemons holds the port, even if other holders were
// found before it. Otherwise the text names the holders, separated by commas.
String Master::portHolder(int port, const char* keyword) {
    const SettingSource* s = machineSettings();
    const String configured = s ? s->getString(keyword) : String();
    String named;
    for (pid_t pid : master::listener_pids("/", myAddress(), port)) {
        const master::ProcessFacts f = master::process_facts("/", pid);
        if (!f.found) continue;
        // A daemon of ours: of our uid, running the configured program.
        char want[PATH_MAX], have[PATH_MAX];
        // A path that realpath cannot resolve, an empty one included, makes the holder not ours.
        const bool ours = f.euid == ::geteuid() && ::realpath(configured.c_str(), want) &&
                          ::realpath(f.exe.c_str(), have) && std::strcmp(want, have) == 0;
        if (ours) return String();
        if (!named.empty()) named += ", ";
        named += String::format("pid %d (uid %d, %s)", static_cast<int>(pid), static_cast<int>(f.uid),
                                f.exe.empty() ? "program unknown" : f.exe.c_str());
    }
    // Nobody the process table shows: a process of another namespace, or
    // one that has just closed it.
    return named.empty() ? String("a process the process table does not show") : named;
}

void Master::stopLeftDaemon(wq::Program program, const char* keyword, const char* name) {
    const DaemonSpec* d = daemon_spec(program);
    const SettingSource* s = machineSettings();
    if (!d || !s) return;
    const String configured = s->getString(keyword);
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const String masterExe = n > 0 ? String(self, static_cast<int>(n)) : String();
    // The list is taken once, so each pid is checked afresh before it is signalled.
    for (pid_t pid : master::listener_pids("/", myAddress(), daemonPort(d->ports[0]))) {
        String why;
        if (!master::left_by_ended_master("/", pid, configured, ::geteuid(), masterExe, &why)) {
            dprintfx(D_ALWAYS, "%s (pid %d) holds its port and is not left by an ended master: %s.\n", name,
                     static_cast<int>(pid), why.c_str());
            // Such a holder is only logged and keeps running.
            continue;
        }
        dprintfx(D_ALWAYS, "%s (pid %d) was left running by an ended master; it is stopped.\n", name,
                 static_cast<int>(pid));
        // With a grace of 30000 ms this can hold up the caller for about 60 s per process.
        if (master::stop_left_daemon(pid, kLeftDaemonGraceMs))
            dprintfx(D_ALWAYS, "%s (pid %d) has ended.\n", name, static_cast<int>(pid));
        else
            dprintfx(D_ALWAYS, "%s (pid %d) did not end.\n", name, static_cast<int>(pid));
    }
}
