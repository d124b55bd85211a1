// Jobs per second along the whole road on one machine: a central manager,
// a schedule daemon and a start daemon (real processes, through the
// integration-test harness with its own munged) on 127.0.0.2, the real
// Waveq_starter under the start daemon, and 8 submitters that each run
// `wqsubmit` (the real command, one process per job, as a plain user made
// for the run) one job after another. Every job is one step of /bin/true.
// The store stays durable: each job is in the job queue, its files on disk,
// before its wqsubmit is told it was accepted.
//
// Figures: submissions per second (first wqsubmit started to the last one
// ended), jobs per second end to end (first wqsubmit started to the last
// history record written), the median and 99th percentile of one wqsubmit
// run, and the CPU seconds each daemon spent (the start daemon with its
// starters, which it reaps). wqsubmit's CPU per job is the command's own,
// from its start to its end: it is spawned without a copy of this process
// (run_as), as cheaply as a user's shell would start it. Needs root (the
// starter runs the job as its owner).
//
// Settings from the environment: WQ_BENCH_E2E_JOBS (default 2000),
// WQ_BENCH_E2E_SUBMITTERS (8), WQ_BENCH_E2E_SUBMITTER=library (each
// submitter is one long-lived process that calls the library's submit call
// for each of its jobs, a new connection and authentication each time,
// instead of one wqsubmit process per job), WQ_BENCH_E2E_SUBMIT_ONLY=1 (the run ends
// with the last wqsubmit: the submission rate alone, while the cluster
// starts jobs meanwhile), WQ_BENCH_E2E_SCHEDD, WQ_BENCH_E2E_CM and
// WQ_BENCH_E2E_WQSUBMIT (another Waveq_schedd, Waveq_negotiator and
// wqsubmit to run, for comparisons or under a heap profiler's wrapper), WQ_BENCH_E2E_STARTERS (the machine's
// MAX_STARTERS, 32), WQ_BENCH_E2E_TRACE=1 (each daemon under `strace -c -w
// -f`, wall time per system call; the summaries are printed, and the figures
// are then not comparable), WQ_BENCH_E2E_PERF=1 (each daemon under `perf
// record -g` with the software CPU clock; the report of each is written
// beside the cluster and its top lines printed),
// WQ_BENCH_E2E_NOTIFY=<value> (the jobs' notification keyword, for
// instance never: no completion mail; unset, the default: a mail for every
// job), WQ_BENCH_E2E_TIMELINE (1, the default: the stages of a job along
// the road, from the central manager's D_FULLDEBUG and D_NEGOTIATE lines,
// the start daemon's and the starters' lines and the history records as
// they appear; full: the schedule daemon's D_FULLDEBUG lines too, for the
// stages inside it; 0: the daemons' default logging and no table),
// WQ_BENCH_E2E_MACHINES (1, the default; 3: a cluster of three machines on
// one host, node1 to node3 on 127.0.0.2 to .4, each with its own start
// daemon and WQ_BENCH_E2E_STARTERS starters, the central manager and the
// schedule daemon on node1; the timeline reads node1's start daemon only),
// WQ_BENCH_E2E_QUEUED=1 (no start daemon: the jobs stay queued; the run
// ends once wqq lists them all and prints the memory each queued job costs
// the schedule daemon and the central manager, from their resident sizes
// before and after, and the wall time of that wqq),
// WQ_KEEP_TEST_DIRS=1 (the cluster directory is kept).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Cluster.h"
#include "E2eTimeline.h"
#include "Process.h"
#include "proc/UserCred.h"

namespace {

using Clock = std::chrono::steady_clock;
using wqtest::Daemon;

constexpr const char* kMachine = "node1";
constexpr const char* kAddress = "127.0.0.2";

// The cluster's machines: node1 (kMachine) first.
std::string machine_name(int i) {
    return "node" + std::to_string(i + 1);
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// Runs `argv` to its end, its output to `out` (or nowhere); its exit
// status.
int tool(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (to >= 0) dup2(to, 1);
        if (null >= 0) dup2(null, 2);
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A plain user and group made for the run, removed at its end.
struct RunUser {
    std::string user, group;
    UserIdentity who{};
    bool ok = false;
    RunUser() {
        user = "wqe2e" + std::to_string(getpid() % 100000);
        group = user + "g";
        tool({"/usr/sbin/groupadd", group});
        tool({"/usr/sbin/useradd", "-M", "-N", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", "-g", group, user});
        ok = lookupUser(user.c_str(), who) == 0;
    }
    ~RunUser() {
        tool({"/usr/sbin/userdel", user});
        tool({"/usr/sbin/groupdel", group});
    }
};

// Records in a job history file: each record ends with a fragment whose
// mark has its top bit set. Reads on from `offset` (the start of the next
// fragment) and counts the records it finishes.
struct HistoryCounter {
    std::string path;
    off_t offset = 0;
    long records = 0;
    // Called with each whole record's bytes, when set.
    std::function<void(const std::string&)> onRecord;
    std::string current;
    void poll() {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return;
        for (;;) {
            unsigned char mark[4];
            if (pread(fd, mark, 4, offset) != 4) break;
            const unsigned long word = (static_cast<unsigned long>(mark[0]) << 24) | (mark[1] << 16) | (mark[2] << 8) |
                                       static_cast<unsigned long>(mark[3]);
            const off_t len = static_cast<off_t>(word & 0x7fffffffUL);
            struct stat st {};
            if (fstat(fd, &st) != 0 || st.st_size < offset + 4 + len) break;
            if (onRecord) {
                const size_t had = current.size();
                current.resize(had + static_cast<size_t>(len));
                if (pread(fd, current.data() + had, static_cast<size_t>(len), offset + 4) != len) current.resize(had);
            }
            offset += 4 + len;
            if (word & 0x80000000UL) {
                ++records;
                if (onRecord) onRecord(current);
                current.clear();
            }
        }
        close(fd);
    }
};

// CPU seconds of a process and of its reaped children (utime, stime,
// cutime, cstime of /proc/<pid>/stat); with `childrenOnly` those of its
// reaped children alone.
double cpu_seconds(pid_t pid, bool childrenOnly = false) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double sum = 0;
    for (int i = 3; i <= 17 && (fields >> f); ++i)
        if (i >= (childrenOnly ? 16 : 14)) sum += std::atof(f.c_str());
    return sum / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The resident size of a process in KiB (VmRSS of /proc/<pid>/status).
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// The disk a directory tree takes in KiB: allocated blocks, each file
// counted once however many names it has (a shared spool copy is one).
long disk_kib(const std::string& dir) {
    std::set<std::pair<dev_t, ino_t>> seen;
    long blocks = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
        blocks += st.st_blocks;
    }
    return blocks / 2;
}

// The lines of `path` that begin with `prefix`.
long lines_starting(const std::string& path, const std::string& prefix) {
    std::ifstream in(path);
    long n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) ++n;
    return n;
}

// CPU seconds of this process's waited-for children.
double children_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The three load averages of /proc/loadavg.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The ids of the calling thread alone, by raw system calls: the kernel
// keeps them per thread, while the C library's calls would change every
// thread of this process. The saved user id stays root so that the thread
// can take its own back; a child executing a program gets its real,
// effective and saved ids from the effective ones.
int thread_ids(uid_t uid, gid_t gid, int ngroups, const gid_t* groups) {
    if (syscall(SYS_setresuid, -1, 0, -1) != 0) return -1;
    if (syscall(SYS_setgroups, ngroups, groups) != 0) return -1;
    if (syscall(SYS_setresgid, gid, gid, 0) != 0) return -1;
    return static_cast<int>(syscall(SYS_setresuid, uid, uid, 0));
}

// One run of `args` as `who`, in `dir`, with `env`; its exit status (-1 when
// it did not end normally, 126 when it could not be started as `who`, 127
// when the program could not be started).
// Its standard output goes to `out` when given.
//
// Started with posix_spawn, whose child borrows this process's memory until
// its exec, from a thread that holds `who`'s ids for that moment. A fork
// would copy the page tables of this large process of many threads and the
// child's exec would tear the copy down again, about 0.5 ms of CPU counted
// as the command's own (its rusage) that a user's shell starting it would
// not spend: the figures are the command's own start and run.
int run_as(const std::vector<std::string>& args, const std::string& dir, const UserIdentity& who,
           const std::vector<char*>& env, const std::string& out = std::string()) {
    // Opened as root before the switch, as a shell's redirection would be.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int to = out.empty() ? -1 : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (null >= 0) {
        posix_spawn_file_actions_adddup2(&fa, null, 0);
        posix_spawn_file_actions_adddup2(&fa, null, 1);
    }
    if (to >= 0) posix_spawn_file_actions_adddup2(&fa, to, 1);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    gid_t own[64];
    const int nown = getgroups(64, own);
    const gid_t g = who.gid;
    pid_t pid = -1;
    int rc = 126;
    if (nown >= 0 && thread_ids(who.uid, who.gid, 1, &g) == 0)
        rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.data()) == 0 ? 0 : 127;
    // Root again: the thread's ids come back whatever happened above; the
    // switch left the process undumpable.
    if (thread_ids(0, 0, nown > 0 ? nown : 0, own) != 0) {
        std::cerr << "bench_e2e: the submitting thread could not take root's ids back\n";
        std::abort();
    }
    prctl(PR_SET_DUMPABLE, 1);
    posix_spawn_file_actions_destroy(&fa);
    if (to >= 0) close(to);
    if (null >= 0) close(null);
    if (rc != 0) return rc;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void BM_EndToEnd(benchmark::State& state) {
    if (geteuid() != 0) {
        state.SkipWithError("needs root: the starter runs each job as its owner");
        return;
    }
    const int jobs = env_int("WQ_BENCH_E2E_JOBS", 2000);
    const int submitters = env_int("WQ_BENCH_E2E_SUBMITTERS", 8);
    const std::string starters = std::to_string(env_int("WQ_BENCH_E2E_STARTERS", 32));
    auto flag = [](const char* name) { return std::getenv(name) && std::string(std::getenv(name)) == "1"; };
    const bool trace = flag("WQ_BENCH_E2E_TRACE");
    const bool profile = flag("WQ_BENCH_E2E_PERF");
    const bool queued = flag("WQ_BENCH_E2E_QUEUED");
    const bool submitOnly = queued || flag("WQ_BENCH_E2E_SUBMIT_ONLY");
    const char* submitterSetting = std::getenv("WQ_BENCH_E2E_SUBMITTER");
    const bool librarySubmitter = submitterSetting && std::string(submitterSetting) == "library";
    const std::string scheddProgram =
        std::getenv("WQ_BENCH_E2E_SCHEDD") ? std::getenv("WQ_BENCH_E2E_SCHEDD") : SCHEDD_PATH;
    const std::string cmProgram = std::getenv("WQ_BENCH_E2E_CM") ? std::getenv("WQ_BENCH_E2E_CM") : NEGOTIATOR_PATH;
    const std::string wqsubmitProgram =
        std::getenv("WQ_BENCH_E2E_WQSUBMIT") ? std::getenv("WQ_BENCH_E2E_WQSUBMIT") : WQSUBMIT_PATH;
    RunUser owner;
    if (!owner.ok) {
        state.SkipWithError("cannot make the jobs' owner");
        return;
    }
    const int machines = std::max(1, env_int("WQ_BENCH_E2E_MACHINES", 1));
    wqtest::ClusterSpec spec;
    spec.machine(kMachine, kAddress, "true", {{"MAX_STARTERS", starters}});
    for (int m = 1; m < machines; ++m)
        spec.machine(machine_name(m), "127.0.0." + std::to_string(2 + m), "", {{"MAX_STARTERS", starters}});
    spec.set("ACCT", "A_ON");
    // The timeline's lines: the central manager's at D_FULLDEBUG (and its
    // cycles at D_NEGOTIATE), stamped to the millisecond, in logs that are
    // not rotated during the run; the start daemon's and the starters' own
    // lines; the history records as the run sees them appear. "full" adds
    // the schedule daemon's at D_FULLDEBUG (some 70 lines a job, written on
    // its serial paths), for the stages inside it.
    const char* timelineSetting = std::getenv("WQ_BENCH_E2E_TIMELINE");
    const std::string timelineMode = timelineSetting ? timelineSetting : "1";
    const bool timeline = timelineMode != "0";
    if (timeline) {
        setenv("WQ_LOG_MS", "1", 1);
        spec.set("NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE");
        if (timelineMode == "full") spec.set("SCHEDD_DEBUG", "D_FULLDEBUG");
        for (const char* k : {"MAX_NEGOTIATOR_LOG", "MAX_SCHEDD_LOG", "MAX_STARTD_LOG", "MAX_STARTER_LOG"})
            spec.set(k, "2000000000");
    }
    bool failed = false;
    wqtest::ClusterOptions opt;
    opt.failed = [&] { return failed; };
    wqtest::Cluster c(spec, opt);
    std::string why;
    auto give_up = [&](const std::string& what) {
        failed = true;
        state.SkipWithError(what.c_str());
    };
    if (!c.ok()) return give_up("no cluster: " + c.error());
    if (c.startMunge(&why) != wqtest::Cluster::MungeState::Started) return give_up("no munged: " + why);
    if (!c.linkProgram("Waveq_starter", STARTER_PATH, &why) || !c.linkProgram("wqcheckpriv", CHECKPRIV_PATH, &why) ||
        !c.linkProgram("wqsubmit", wqsubmitProgram, &why) || !c.linkProgram("wqq", WQQ_PATH, &why))
        return give_up(why);
    // The order of a start-up: the central manager and the start daemon
    // before the schedule daemon, so its first reset reaches them.
    wqtest::Process* cm = c.startAndWait(kMachine, Daemon::Negotiator, nullptr, &why, cmProgram);
    if (!cm) return give_up("the central manager did not start: " + why);
    wqtest::Process* startd = nullptr;
    std::vector<wqtest::Process*> otherStartds;
    for (int m = 0; m < machines && !queued; ++m) {
        wqtest::Process* p = c.startAndWait(machine_name(m), Daemon::Startd, nullptr, &why, STARTD_PATH);
        if (!p) return give_up("a daemon did not start: " + why);
        if (!c.waitForLog(kMachine, Daemon::Negotiator, "Startd on machine " + machine_name(m) + " is up", cm,
                          wqtest::Ms(30000)))
            return give_up("the central manager did not hear the start daemon of " + machine_name(m));
        if (m == 0)
            startd = p;
        else
            otherStartds.push_back(p);
    }
    wqtest::Process* schedd = c.startAndWait(kMachine, Daemon::Schedd, nullptr, &why, scheddProgram);
    if (!schedd) return give_up("the schedule daemon did not start: " + why);
    if (!c.waitForLog(kMachine, Daemon::Negotiator, "Schedd on machine", cm, wqtest::Ms(30000)))
        return give_up("the central manager did not hear the schedule daemon");

    const std::string jobsDir = c.dir() + "/jobs";
    mkdir(jobsDir.c_str(), 0755);
    if (chown(jobsDir.c_str(), owner.who.uid, owner.who.gid) != 0) return give_up("cannot give the job directory");
    const char* notify = std::getenv("WQ_BENCH_E2E_NOTIFY");
    std::ofstream(jobsDir + "/job.cmd") << "# @ job_name = e2e\n# @ executable = /bin/true\n"
                                           "# @ output = /dev/null\n# @ error = /dev/null\n"
                                        << (notify && *notify ? std::string("# @ notification = ") + notify + "\n" : "")
                                        << "# @ queue\n";

    std::vector<std::string> envText = c.environment(kMachine, {"PATH=/usr/bin:/bin", "HOME=/nonexistent"});
    std::vector<char*> env;
    for (std::string& e : envText) env.push_back(e.data());
    env.push_back(nullptr);

    std::vector<std::pair<std::string, wqtest::Process*>> daemons{{"central manager", cm}, {"schedule daemon", schedd}};
    if (startd) daemons.emplace_back("start daemon and starters", startd);
    for (size_t m = 0; m < otherStartds.size(); ++m)
        daemons.emplace_back(machine_name(static_cast<int>(m) + 1) + "'s start daemon and starters", otherStartds[m]);
    const long cmRss0 = rss_kib(cm->pid()), scheddRss0 = rss_kib(schedd->pid());
    const long spool0 = queued ? disk_kib(c.dirs(kMachine).spool) : 0;
    std::vector<std::pair<std::string, std::string>> traces;
    std::vector<std::pair<std::string, std::string>> profiles;
    if (profile && access("/usr/bin/perf", X_OK) != 0)
        return give_up("WQ_BENCH_E2E_PERF=1 needs /usr/bin/perf (Debian's linux-perf)");
    if (profile) {
        for (auto& [name, p] : daemons) {
            std::string out = c.outDir() + "/perf." + std::to_string(p->pid());
            profiles.emplace_back(name, out);
            c.start(kMachine,
                    {"/usr/bin/perf", "record", "-q", "-e", "cpu-clock", "-F", "499", "-g", "-o", out, "-p",
                     std::to_string(p->pid())},
                    "perf" + std::to_string(p->pid()));
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (trace) {
        for (auto& [name, p] : daemons) {
            std::string out = c.outDir() + "/strace." + std::to_string(p->pid());
            c.start(kMachine, {"/usr/bin/strace", "-f", "-c", "-w", "-o", out, "-p", std::to_string(p->pid())},
                    "strace" + std::to_string(p->pid()));
            traces.emplace_back(name, out);
        }
        // strace says nothing when it is attached; give it the time it
        // takes to stop each thread once.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::vector<double> cpuBefore, childCpuBefore;
    for (auto& d : daemons) {
        cpuBefore.push_back(cpu_seconds(d.second->pid()));
        childCpuBefore.push_back(cpu_seconds(d.second->pid(), true));
    }
    // The submitters are this process's children, waited for as they end.
    const double submitterCpu0 = children_cpu_seconds();

    const std::string loadBefore = load_average();
    HistoryCounter history;
    history.path = c.dirs(kMachine).spool + "/history";
    e2e::Timeline road;
    if (timeline)
        history.onRecord = [&](const std::string& bytes) {
            road.mark(e2e::stepInRecord(bytes, kMachine), e2e::History, e2e::nowMs());
        };
    std::atomic<int> refused{0};
    std::vector<std::vector<double>> latency(static_cast<size_t>(submitters));
    double submitSecs = 0, endSecs = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        std::atomic<int> submitting{submitters};
        std::mutex endLock;
        Clock::time_point lastSubmitEnd = t0;
        std::vector<std::thread> threads;
        for (int s = 0; s < submitters; ++s) {
            const int mine = jobs / submitters + (s < jobs % submitters ? 1 : 0);
            threads.emplace_back([&, s, mine] {
                if (librarySubmitter) {
                    const std::string times = jobsDir + "/submit_times." + std::to_string(s);
                    const int rc =
                        run_as({SUBMIT_LOOP_PATH, "job.cmd", std::to_string(mine), times}, jobsDir, owner.who, env);
                    refused += rc < 0 ? mine : rc;
                    std::ifstream in(times);
                    for (double ms; in >> ms;) latency[static_cast<size_t>(s)].push_back(ms);
                }
                for (int i = 0; i < mine && !librarySubmitter; ++i) {
                    Clock::time_point t = Clock::now();
                    if (run_as({c.releaseDir() + "/bin/wqsubmit", "-q", "job.cmd"}, jobsDir, owner.who, env) != 0)
                        ++refused;
                    latency[static_cast<size_t>(s)].push_back(seconds_since(t) * 1e3);
                }
                std::lock_guard<std::mutex> g(endLock);
                lastSubmitEnd = std::max(lastSubmitEnd, Clock::now());
                --submitting;
            });
        }
        // The history records are stamped as they appear, while the
        // submitters run too.
        while (submitting.load() > 0) {
            if (timeline) history.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (std::thread& t : threads) t.join();
        submitSecs = std::chrono::duration<double>(lastSubmitEnd - t0).count();
        // The last record, or no new one for 60 s.
        const int accepted = jobs - refused.load();
        long seen = -1;
        Clock::time_point progress = Clock::now();
        while (!submitOnly && history.records < accepted && seconds_since(progress) < 60) {
            history.poll();
            if (history.records != seen) {
                seen = history.records;
                progress = Clock::now();
                endSecs = seconds_since(t0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const double submitterSecs = children_cpu_seconds() - submitterCpu0;
    std::vector<double> all;
    for (auto& l : latency) all.insert(all.end(), l.begin(), l.end());
    const int accepted = jobs - refused.load();
    // Queued: once wqq lists every job (the central manager has them all),
    // the daemons' growth per job and the time of one more wqq.
    double wqqMs = 0;
    long listed = 0;
    if (queued) {
        const std::string listing = jobsDir + "/wqq.out";
        const std::vector<std::string> wqq{c.releaseDir() + "/bin/wqq"};
        const Clock::time_point waitFrom = Clock::now();
        while (seconds_since(waitFrom) < 300) {
            run_as(wqq, jobsDir, owner.who, env, listing);
            listed = lines_starting(listing, std::string(kMachine) + ".");
            if (listed >= accepted) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const Clock::time_point w0 = Clock::now();
        run_as(wqq, jobsDir, owner.who, env, listing);
        wqqMs = seconds_since(w0) * 1e3;
        const double n = accepted > 0 ? accepted : 1;
        const double scheddKib = static_cast<double>(rss_kib(schedd->pid()) - scheddRss0) / n;
        const double cmKib = static_cast<double>(rss_kib(cm->pid()) - cmRss0) / n;
        state.counters["schedd_kib_per_job"] = scheddKib;
        state.counters["cm_kib_per_job"] = cmKib;
        state.counters["kib_per_queued_job"] = scheddKib + cmKib;
        const double spoolKib = static_cast<double>(disk_kib(c.dirs(kMachine).spool) - spool0) / n;
        state.counters["spool_kib_per_job"] = spoolKib;
        state.counters["wqq_ms"] = wqqMs;
        std::cout << "== Queued: " << accepted << " jobs, " << listed << " listed by wqq in " << wqqMs << " ms\n"
                  << "  memory per queued job: schedule daemon " << scheddKib << " KiB, central manager " << cmKib
                  << " KiB, together " << scheddKib + cmKib << " KiB\n"
                  << "  spool disk per queued job: " << spoolKib << " KiB\n";
        if (listed < accepted) {
            failed = true;
            state.SkipWithError("wqq did not list every queued job");
        }
    }
    state.counters["jobs"] = jobs;
    state.counters["machines"] = machines;
    state.counters["refused"] = refused.load();
    state.counters["history_records"] = static_cast<double>(history.records);
    state.counters["submitted_per_s"] = submitSecs > 0 ? accepted / submitSecs : 0;
    state.counters["end_to_end_per_s"] = endSecs > 0 ? static_cast<double>(history.records) / endSecs : 0;
    state.counters["submit_s"] = submitSecs;
    state.counters["end_to_end_s"] = endSecs;
    state.counters["wqsubmit_median_ms"] = percentile(all, 0.5);
    state.counters["wqsubmit_p99_ms"] = percentile(all, 0.99);
    state.counters["load_before"] = std::atof(loadBefore.c_str());
    const std::string loadAfter = load_average();
    const double endToEnd = endSecs > 0 ? static_cast<double>(history.records) / endSecs : 0;
    std::cout << "== Summary of the run (" << jobs << " jobs, " << submitters << " submitters, " << machines
              << (machines == 1 ? " machine, " : " machines, ") << starters
              << (machines == 1 ? " starters" : " starters each")
              << (timeline ? ", timeline logging " + timelineMode : std::string()) << ")\n"
              << "  load average before " << loadBefore << ", after " << loadAfter << "\n";
    if (!submitOnly)
        std::cout << "  end to end:   " << endToEnd << " jobs/s (" << history.records << " history records in "
                  << endSecs << " s)\n";
    std::cout << "  accepted:     " << (submitSecs > 0 ? accepted / submitSecs : 0) << " jobs/s (" << accepted << " in "
              << submitSecs << " s, " << refused.load() << " refused); one "
              << (librarySubmitter ? "library submit call" : "wqsubmit") << " median " << percentile(all, 0.5)
              << " ms, p99 " << percentile(all, 0.99) << " ms\n";
    std::cout << "  CPU per job:  ";
    double roadMs = accepted > 0 ? submitterSecs * 1e3 / accepted : 0;
    std::cout << (librarySubmitter ? "library submitters " : "wqsubmit ") << roadMs << " ms (" << submitterSecs
              << " s)";
    for (size_t i = 0; i < daemons.size(); ++i) {
        const double secs = cpu_seconds(daemons[i].second->pid()) - cpuBefore[i];
        const double ms = accepted > 0 ? secs * 1e3 / accepted : 0;
        roadMs += ms;
        std::cout << ", " << daemons[i].first << " " << ms << " ms (" << secs << " s";
        // The programs a daemon starts (the schedule daemon's mail program,
        // the start daemon's starters and their tasks) are counted in its
        // figure; their share is shown beside it.
        const double childSecs = cpu_seconds(daemons[i].second->pid(), true) - childCpuBefore[i];
        if (childSecs > 0)
            std::cout << ", of which the programs it started " << (accepted > 0 ? childSecs * 1e3 / accepted : 0)
                      << " ms";
        std::cout << ")";
    }
    std::cout << "; the whole road " << roadMs << " ms\n";
    state.counters["cpu_ms_per_job"] = roadMs;
    if (timeline) {
        // Every line is flushed as it is written: the logs are whole now.
        const std::string logs = c.dirs(kMachine).log;
        auto read = [&](const std::string& name, e2e::Timeline::Source src) {
            road.readLog(logs + "/" + name + ".old", src);
            road.readLog(logs + "/" + name, src);
        };
        read("NegotiatorLog", e2e::Timeline::Source::Negotiator);
        read("ScheddLog", e2e::Timeline::Source::Schedd);
        read("StartLog", e2e::Timeline::Source::Startd);
        if (DIR* d = opendir(logs.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).rfind("StarterLog", 0) == 0)
                    road.readLog(logs + "/" + e->d_name, e2e::Timeline::Source::Starter);
            closedir(d);
        }
        road.print(std::cout, env_int("WQ_BENCH_E2E_STARTERS", 32));
    }
    if (!submitOnly && history.records < accepted) {
        failed = true;
        state.SkipWithError(("only " + std::to_string(history.records) + " of " + std::to_string(accepted) +
                             " accepted jobs reached the history file")
                                .c_str());
    }
    if (profile) {
        c.stopAll();
        for (auto& [name, path] : profiles) {
            const std::string report = path + ".txt";
            tool({"/usr/bin/perf", "report", "-i", path, "--stdio", "--no-children", "--percent-limit", "1", "-g",
                  "none", "--sort", "dso,sym"},
                 report);
            std::ifstream in(report);
            std::cout << "== CPU profile of the " << name << " (" << report << ")\n";
            std::string text;
            for (int n = 0; n < 45 && std::getline(in, text); ++n)
                if (!text.empty() && text[0] != '#') std::cout << text << "\n";
        }
    }
    if (trace) {
        c.stopAll();
        for (auto& [name, path] : traces) {
            std::ifstream in(path);
            std::cout << "== system calls of the " << name << " (strace -c -w -f)\n" << in.rdbuf() << "\n";
        }
    }
}

}  // namespace

BENCHMARK(BM_EndToEnd)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
