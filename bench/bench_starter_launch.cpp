// Launch latency of a serial step: from the moment its Waveq_starter is
// started (what the start daemon does once it has accepted JobStart) to the
// moment the starter reports the user's task running, and to the task's
// own first instruction (its start time, written by the task), over 200
// steps run one after another. The starter is real; the start daemon and
// the schedule daemon it talks to are the test daemons of the starter's
// tests, on the same sockets and transactions. Needs root.
//
// Also the CPU time of a step's whole starter, with what it runs (the
// starters and their children reaped meanwhile, per step).
//
// WQ_BENCH_STARTER_STEPS (200) sets the number of steps;
// WQ_BENCH_STARTER_PROGRAM names another Waveq_starter to run (its
// directory's wqcheckpriv with it), for comparisons;
// WQ_BENCH_STARTER_WRAPPER, words split at blanks, runs each starter under
// a wrapper that executes it in the same process (for instance
// "/usr/bin/valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.%p"
// for the instructions of whole steps; the latencies are then not
// comparable).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "FakeDaemons.h"
#include "Process.h"
#include "fwork/NetProcess.h"
#include "proc/UserCred.h"

namespace {

int steps() {
    const char* v = std::getenv("WQ_BENCH_STARTER_STEPS");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 200;
}

std::vector<std::string> wrapper() {
    std::vector<std::string> words;
    const char* v = std::getenv("WQ_BENCH_STARTER_WRAPPER");
    std::istringstream in(v ? v : "");
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

int tool(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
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

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double realMs() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The starter to run: WQ_BENCH_STARTER_PROGRAM or the tree's own; its
// wqcheckpriv beside it.
std::pair<std::string, std::string> starterPrograms() {
    const char* v = std::getenv("WQ_BENCH_STARTER_PROGRAM");
    if (!v || !*v) return {STARTER_PATH, CHECKPRIV_PATH};
    std::string starter = v;
    const size_t slash = starter.rfind('/');
    return {starter, (slash == std::string::npos ? std::string(".") : starter.substr(0, slash)) + "/wqcheckpriv"};
}

// CPU seconds of the reaped children, user and system.
double childrenCpuMs() {
    struct rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double monoMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void BM_StarterLaunch(benchmark::State& state) {
    if (geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    std::string user = "wqb" + std::to_string(getpid() % 100000), group = user + "g";
    tool({"/usr/sbin/groupadd", group});
    tool({"/usr/sbin/useradd", "-M", "-N", "-s", "/bin/sh", "-g", group, user});
    UserIdentity who;
    if (lookupUser(user.c_str(), who) != 0) {
        state.SkipWithError("cannot make the user");
        return;
    }
    {
        wqtest::ClusterSpec spec;
        spec.machine("node1", "127.0.0.2", "true");
        wqtest::Cluster c(spec);
        std::string why;
        if (!c.ok() || c.startMunge(&why) != wqtest::Cluster::MungeState::Started ||
            !c.linkProgram("Waveq_starter", starterPrograms().first) ||
            !c.linkProgram("wqcheckpriv", starterPrograms().second)) {
            state.SkipWithError(("no cluster: " + c.error() + why).c_str());
        } else {
            wq::auth_set_munge_socket(c.mungeSocket().c_str());
            std::string home = c.dir() + "/home";
            mkdir(home.c_str(), 0755);
            chown(home.c_str(), who.uid, who.gid);
            startertest::FakeStartd startd;
            startertest::FakeSchedd schedd;
            startd.start(c.dirs("node1").comm + "/" + StartdUnixStreamFileName, &why);
            schedd.start("127.0.0.2", c.port(wqtest::Port::ScheddStream), &why);
            schedd.setCredential(user, who.uid, group, who.gid);
            schedd.setExecutable("/bin/sh");
            std::vector<double> toReport, toTask;
            const int kSteps = steps();
            const std::vector<std::string> wrap = wrapper();
            double cpu0 = 0, cpu1 = 0;
            for (auto _ : state) {
                cpu0 = childrenCpuMs();
                for (int i = 0; i < kSteps; ++i) {
                    startertest::StepSpec sp;
                    sp.scheddHost = "node1";
                    sp.jobNumber = i + 1;
                    sp.machine = "node1";
                    sp.user = user;
                    sp.uid = who.uid;
                    sp.group = group;
                    sp.gid = who.gid;
                    std::string mark = home + "/t" + std::to_string(i);
                    // The task's first act: the time of day, in seconds.
                    sp.args = "-c 'date +%s.%N > " + mark + "'";
                    sp.initialDir = home;
                    sp.output = "/dev/null";
                    sp.error = "/dev/null";
                    Job* job = startertest::makeJob(sp);
                    std::string id = job->step(0)->id().c_str();
                    startd.setJob(id, job);
                    startd.clear();
                    double t0 = monoMs();
                    double t0r = realMs();
                    std::vector<std::string> argv = wrap;
                    for (const char* w : {"-p", "111", "-s"}) argv.push_back(w);
                    argv.insert(argv.end() - 3, c.releaseDir() + "/bin/Waveq_starter");
                    argv.push_back(id);
                    argv.push_back("-c");
                    argv.push_back(c.dirs("node1").comm);
                    wqtest::Process* p = c.start("node1", argv, "starter" + std::to_string(i));
                    if (!p || !startd.waitFor([](const std::vector<startertest::Report>& r) {
                            return startertest::FakeStartd::hasState(r, Status::RUNNING);
                        })) {
                        state.SkipWithError("a step did not run");
                        break;
                    }
                    std::vector<startertest::Report> r = startd.reports();
                    for (const auto& x : r)
                        if (x.state == Status::RUNNING) {
                            toReport.push_back(
                                std::chrono::duration<double, std::milli>(x.when.time_since_epoch()).count() - t0);
                            break;
                        }
                    p->wait(std::chrono::milliseconds(30000));
                    std::ifstream f(mark);
                    double up = 0;
                    if (f >> up) toTask.push_back(up * 1e3 - t0r);
                }
                cpu1 = childrenCpuMs();
            }
            state.counters["steps"] = static_cast<double>(toReport.size());
            state.counters["running_report_median_ms"] = percentile(toReport, 0.5);
            state.counters["running_report_p99_ms"] = percentile(toReport, 0.99);
            state.counters["task_start_median_ms"] = percentile(toTask, 0.5);
            state.counters["task_start_p99_ms"] = percentile(toTask, 0.99);
            if (!toReport.empty())
                state.counters["starter_cpu_ms_per_step"] = (cpu1 - cpu0) / static_cast<double>(toReport.size());
            startd.stop();
            schedd.stop();
        }
    }
    tool({"/usr/sbin/userdel", user});
    tool({"/usr/sbin/groupdel", group});
}

}  // namespace

BENCHMARK(BM_StarterLaunch)->Iterations(1)->Unit(benchmark::kMillisecond);
