// The process table (ProcessTable.h).
#include "starters/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "log/Debug.h"

namespace {

// The whole file, read without a fixed bound; false when it cannot be
// opened or read (the process has gone), or is empty unless `emptyIsRead`.
bool read_file(const std::string& path, std::string& out, bool emptyIsRead = false) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return emptyIsRead || !out.empty();
}

void add_ticks(Rusage& r, long user, long sys, unsigned long minflt, unsigned long majflt, unsigned long nswap,
               long clk) {
    Rusage one;
    one.usage.ru_utime = ProcessTable::ticks(user, clk);
    one.usage.ru_stime = ProcessTable::ticks(sys, clk);
    one.usage.ru_minflt = static_cast<long>(minflt);
    one.usage.ru_majflt = static_cast<long>(majflt);
    one.usage.ru_nswap = static_cast<long>(nswap);
    r.accumulate(one);
}

void add_own(Rusage& r, const ProcInfo& p, long clk) {
    add_ticks(r, p.utime, p.stime, p.minflt, p.majflt, p.nswap, clk);
}

void add_children(Rusage& r, const ProcInfo& p, long clk) {
    add_ticks(r, p.cutime, p.cstime, p.cminflt, p.cmajflt, p.cnswap, clk);
}

}  // namespace

std::string ProcInfo::name() const {
    if (state == 'Z') return "*zombie*";
    if (pid == 0) return "*kernel*";
    return comm;
}

ProcessTable::ProcessTable(String root) : root_(std::move(root)) {
    const long c = ::sysconf(_SC_CLK_TCK);
    if (c > 0) clk_ = c;
}

struct timeval ProcessTable::ticks(long t, long clk) {
    struct timeval tv {};
    if (clk <= 0 || t < 0) return tv;
    tv.tv_sec = t / clk;
    tv.tv_usec = (t % clk) * (1000000 / clk);
    return tv;
}

bool ProcessTable::parseStat(const std::string& line, ProcInfo& out) {
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    ProcInfo p;
    p.pid = std::atoi(line.c_str());
    p.comm = line.substr(open + 1, close - open - 1).substr(0, 15);
    // The fields after the name, numbered as the file numbers them (the
    // state is field 2).
    std::vector<const char*> f;
    std::string rest = line.substr(close + 1);
    char* save = nullptr;
    for (char* t = strtok_r(rest.data(), " \n", &save); t; t = strtok_r(nullptr, " \n", &save)) f.push_back(t);
    if (static_cast<int>(f.size()) + 2 < kStatItems) return false;
    auto at = [&](int field) { return f[static_cast<size_t>(field - 2)]; };
    p.state = at(2)[0];
    p.ppid = std::atoi(at(3));
    p.flags = static_cast<unsigned>(std::strtoul(at(8), nullptr, 10));
    p.minflt = std::strtoul(at(9), nullptr, 10);
    p.cminflt = std::strtoul(at(10), nullptr, 10);
    p.majflt = std::strtoul(at(11), nullptr, 10);
    p.cmajflt = std::strtoul(at(12), nullptr, 10);
    p.utime = std::strtol(at(13), nullptr, 10);
    p.stime = std::strtol(at(14), nullptr, 10);
    p.cutime = std::strtol(at(15), nullptr, 10);
    p.cstime = std::strtol(at(16), nullptr, 10);
    p.threads = std::strtol(at(19), nullptr, 10);
    p.nswap = std::strtoul(at(35), nullptr, 10);
    p.cnswap = std::strtoul(at(36), nullptr, 10);
    out = std::move(p);
    return true;
}

bool ProcessTable::walk_tree() {
    return walk(nullptr, 0);
}

bool ProcessTable::walk_trees(const std::vector<int>& roots, int daemon) {
    return walk(&roots, daemon);
}

bool ProcessTable::walk_down(const std::vector<int>& roots, int daemon) {
    const std::string dir = std::string(root_.c_str()) + "/proc";
    std::vector<ProcInfo> sample;
    int skipped = 0;
    std::deque<int> next(roots.begin(), roots.end());
    std::unordered_map<int, bool> seen;
    std::string line;
    std::string kids;
    bool knownListed = false;
    while (!next.empty()) {
        const int pid = next.front();
        next.pop_front();
        if (pid <= 0 || seen[pid]) continue;
        seen[pid] = true;
        const std::string base = dir + "/" + std::to_string(pid);
        ProcInfo p;
        if (!read_file(base + "/stat", line) || !parseStat(line, p)) {
            ++skipped;
            continue;
        }
        // The first process read tells whether this /proc lists children
        // (its main thread's list is there); without them, the directory
        // walk.
        if (!knownListed) {
            if (!read_file(base + "/task/" + std::to_string(pid) + "/children", kids, true)) return false;
            knownListed = true;
        }
        // One thread, its main one alive (a process whose main thread
        // ended shows as a zombie): that thread's list is all of them.
        const bool mainOnly = p.threads == 1 && p.state != 'Z';
        sample.push_back(std::move(p));
        if (pid == daemon) continue;
        auto take = [&](const std::string& tid) {
            if (!read_file(base + "/task/" + tid + "/children", kids, true)) return;
            const char* c = kids.c_str();
            for (;;) {
                char* end = nullptr;
                const long child = std::strtol(c, &end, 10);
                if (end == c) break;
                if (child > 0 && child <= INT32_MAX) next.push_back(static_cast<int>(child));
                c = end;
            }
        };
        if (mainOnly) {
            take(std::to_string(pid));
            continue;
        }
        // Each thread lists the children it made: every thread's list. A
        // process that ends meanwhile has no more children to give.
        DIR* tasks = ::opendir((base + "/task").c_str());
        if (!tasks) continue;
        while (struct dirent* e = ::readdir(tasks))
            if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) take(e->d_name);
        ::closedir(tasks);
    }
    if (!knownListed) return false;
    sample_ = std::move(sample);
    skipped_ = skipped;
    passed_ = 0;
    dprintfx(D_STARTD, "Process table: %zu processes read below %zu roots.\n", sample_.size(), roots.size());
    return true;
}

bool ProcessTable::walk(const std::vector<int>* roots, int daemon) {
    // Below given roots the children lists lead from process to process:
    // the machine's other processes are neither listed nor read.
    if (roots && walk_down(*roots, daemon)) return true;
    const std::string dir = std::string(root_.c_str()) + "/proc";
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        dprintfx(D_STARTD, "Cannot open /proc directory.\n");
        return false;
    }
    if (roots)
        for (int r : *roots)
            if (outside_.count(r)) {
                dprintfx(D_STARTD, "Process %d is a starter now; every process is read again.\n", r);
                outside_.clear();
                break;
            }
    sample_.clear();
    skipped_ = 0;
    passed_ = 0;
    std::vector<ino_t> inodes;
    // What is still known outside: entries that are gone are forgotten.
    std::unordered_map<int, ino_t> outside;
    std::string line;
    while (struct dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' && std::isdigit(static_cast<unsigned char>(n[1]))) ++n;
        if (!std::isdigit(static_cast<unsigned char>(n[0]))) continue;
        if (roots && e->d_ino != 0) {
            const int pid = std::atoi(n);
            auto known = outside_.find(pid);
            if (known != outside_.end() && known->second == e->d_ino) {
                outside.emplace(pid, e->d_ino);
                ++passed_;
                continue;
            }
        }
        const std::string path = dir + "/" + e->d_name + "/stat";
        ProcInfo p;
        if (!read_file(path, line) || !parseStat(line, p)) {
            // Gone since the directory was read, or torn: left out.
            ++skipped_;
            continue;
        }
        sample_.push_back(std::move(p));
        inodes.push_back(e->d_ino);
    }
    ::closedir(d);
    if (roots) {
        learnOutside(*roots, inodes, outside);
        outside_ = std::move(outside);
        dprintfx(D_STARTD, "Process table: %zu processes read, %d known outside the starters' trees passed over.\n",
                 sample_.size(), passed_);
    }
    return true;
}

void ProcessTable::learnOutside(const std::vector<int>& roots, const std::vector<ino_t>& inodes,
                                std::unordered_map<int, ino_t>& outside) const {
    enum Place : char { Unknown, Inside, Outside };
    std::unordered_map<int, size_t> at;
    for (size_t i = 0; i < sample_.size(); ++i) at.emplace(sample_[i].pid, i);
    std::vector<char> place(sample_.size(), Unknown);
    std::vector<char> done(sample_.size(), 0);
    auto isRoot = [&](int pid) { return std::find(roots.begin(), roots.end(), pid) != roots.end(); };
    std::vector<size_t> chain;
    for (size_t i = 0; i < sample_.size(); ++i) {
        // Up the parents until a root, the top, a process known outside,
        // one already placed, or one the sample lacks; the whole chain
        // takes that place. At most one step per sampled process, so a
        // torn loop of parents still ends.
        chain.clear();
        Place found = Unknown;
        size_t j = i;
        for (size_t steps = 0; steps <= sample_.size(); ++steps) {
            if (done[j]) {
                found = static_cast<Place>(place[j]);
                break;
            }
            chain.push_back(j);
            const ProcInfo& p = sample_[j];
            if (isRoot(p.pid) || isRoot(p.ppid)) {
                found = Inside;
                break;
            }
            // Init's children: init is never below a root.
            if (p.ppid <= 1 || outside.count(p.ppid)) {
                found = Outside;
                break;
            }
            auto parent = at.find(p.ppid);
            if (parent == at.end()) break;
            j = parent->second;
        }
        for (size_t k : chain) {
            place[k] = found;
            done[k] = 1;
        }
    }
    for (size_t i = 0; i < sample_.size(); ++i)
        if (place[i] == Outside && inodes[i] != 0) outside.emplace(sample_[i].pid, inodes[i]);
}

void ProcessTable::collect_job_usage(int starterPid, Rusage& starter, Rusage& job) const {
    if (starterPid <= 0) return;
    std::unordered_map<int, std::vector<const ProcInfo*>> children;
    const ProcInfo* self = nullptr;
    for (const ProcInfo& p : sample_) {
        children[p.ppid].push_back(&p);
        if (p.pid == starterPid) self = &p;
    }
    if (!self) return;
    add_own(starter, *self, clk_);
    add_children(job, *self, clk_);
    // Breadth first below the starter; a pid is visited once, so a
    // sample with a loop in it still ends.
    std::deque<int> next{starterPid};
    std::unordered_map<int, bool> seen{{starterPid, true}};
    while (!next.empty()) {
        const int pid = next.front();
        next.pop_front();
        auto it = children.find(pid);
        if (it == children.end()) continue;
        for (const ProcInfo* c : it->second) {
            if (seen[c->pid]) continue;
            seen[c->pid] = true;
            add_own(job, *c, clk_);
            add_children(job, *c, clk_);
            next.push_back(c->pid);
        }
    }
}
