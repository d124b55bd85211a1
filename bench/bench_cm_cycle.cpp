// Negotiation cycles of the central manager, records built in process.
//
// BM_DefaultCycle: one default cycle over 10,000 idle steps and 1,000
// machines. Twenty users may run 25 steps each, so the first cycle places
// 500 steps (one per machine, in machine-priority order) and the other 500
// machines walk the whole class queue without finding a step. The second
// cycle, with nothing changed, finds the placed machines busy and the
// others' scans complete (their stamps), and walks no step at all. The
// daemon's assignment is replaced by what it changes for the next machine:
// the machine and its class initiator are taken, the user runs one more
// step and the step leaves its class queue.
//
// BM_BackfillCycle/<steps>/<machines>: one BACKFILL cycle over a cluster
// nine tenths busy (a running step of 9 machines per ten machines, each
// ending 10 minutes after the one before), a top step asking for the free
// tenth and 18 machines more (so it gets its start in time, at the end of
// the first two running steps, and the free machines are held for it),
// then the idle steps behind it, of one machine each: one in two short
// enough to end before the top step's start (backfilled while free
// machines last), the others too long (they would delay it). The start
// order is answered by the schedule daemon's "started" as in the replay.
//
// BM_ReservationPasses/<steps>/<machines>: the same cluster and steps with
// 100 started reservations over the free tenth (one per free machine when
// there are fewer), half the idle steps bound to them (the same number
// each), walked by the reservation passes of the cycle. A case still
// running after WQ_BENCH_CYCLE_LIMIT_S seconds (600 unless set) is
// stopped and reported as such.
//
// BM_GangCycle/<steps>/<machines>: one GANG cycle over idle machines of
// one CPU and two time slices each (two initiators of the class), with the
// idle steps of one machine each behind it: the cycle fits one step into
// each slice of each machine, in priority order, walks the rest without
// finding room, and sends every machine its first matrix. The orders to
// the schedule and start daemons are counted, not sent. A case still
// running after WQ_BENCH_GANG_LIMIT_S seconds (300 unless set) is stopped
// and reported "over 300 s" (or the limit set). WQ_BENCH_GANG_LOG=1 lets
// the case's log lines (D_NEGOTIATE and D_FULLDEBUG) through to stderr.
// The table alone: WQ_BENCH_ONLY=bench_cm_cycle scripts/bench
// --benchmark_filter=GangCycle.
//
// Each case runs in a process of its own (the daemon and its model are the
// process's). For each it gives the cycle's wall time, the CPU time of the
// thread that ran it, the steps the cycle started and the one-minute load
// average when it began: the machine is shared.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_in_process_config.h"
#include "core/cm.h"
#include "gang/GangScheduler.h"
#include "log/Printer.h"
#include "receive/ReceiveSteps.h"
#include "records/Credential.h"
#include "records/GangSchedulingMatrix.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "reservations/Reservation.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "trans/TransAction.h"

namespace {

constexpr int kSteps = 10000;
constexpr int kMachines = 1000;
constexpr int kUsers = 20;
constexpr int kUserLimit = 25;
constexpr int kReservations = 100;

class BenchDaemon : public cm {
public:
    int placed = 0;
    std::vector<cmStep*> started;
    int cycle_assign(cmMachine* m, cmStep* s, Vector<cmMachine*>*) override {
        m->set(MACH_ASSIGNED);
        m->steps_running.setReal(m->steps_running.getReal() + 1);
        RunClassRec* r = m->find_runclass(s->class_rec->name());
        r->count.setReal(r->count.getReal() + 1);
        s->user_rec->steps_running.setReal(s->user_rec->steps_running.getReal() + 1);
        s->class_rec->class_queue.remove(s);
        ++placed;
        return 0;
    }
    // The backfill scheduler's start order: taken at once, answered
    // "started" by the benchmark.
    bool queue_job_start(cmStep* s) override {
        started.push_back(s);
        return true;
    }
    void send_step_limit(cmStep*, int) override {}
};

constexpr const char* kAdmin =
    "node1: type = machine\n\tcentral_manager = true\n"
    "\tmax_jobs_scheduled = -1\n"
    "batch: type = class\n";

struct Built {
    BenchDaemon* d = nullptr;
    ClassRec* cls = nullptr;
};

// The daemon first: its factories make the configured machines its own.
// The server path and the queues are left held.
Built make_daemon(const std::string& extra) {
    Built b;
    b.d = new BenchDaemon;
    b.cls = benchcfg::read_into(b.d, "cmcycle-bench", kAdmin, "batch", extra);
    dynamic_cast<cmMachine*>(Machine::find_machine("node1"))->max_jobs_scheduled = -1;
    return b;
}

// A machine of one initiator of the class; `reported` sets what its first
// report would (the backfill scheduler reads them).
cmMachine* add_machine(const Built& b, int i, bool reported) {
    char name[32];
    std::snprintf(name, sizeof name, "m%05d", i);
    auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
    m->machprio_key = static_cast<float>(i % 97);
    m->set_max_starters(1);
    m->set_architecture("x86_64");
    m->set_opsys("Linux");
    m->get_runclass(b.cls)->max = 1;
    if (reported) {
        m->set_swap(1 << 20);
        m->set_disk(1 << 20);
        m->max_starters_cm = 1;
    }
    b.d->serverpath.do_enqueue(m, m);
    if (reported) m->set(MACH_ON_SERVERPATH);
    return m;
}

// Job `n` of one step on `machines` machines (0: a node with neither
// instances nor tasks set), queued at 1700000000 + n (so filed in that
// order of priority); `wall` 0 sets no limit. The caller holds "Update
// Queues".
cmStep* file_step(const Built& b, int n, int machines, long long wall, const char* requirements) {
    auto* job = new cmJob;
    job->get_ref("bench");
    job->setScheddHost("node1");
    job->setNumber(n);
    job->setQueueTime(1700000000 + n);
    char user[16];
    std::snprintf(user, sizeof user, "u%02d", n % kUsers);
    job->setCredential(new Credential(user, 1000, "staff", 1000));
    auto* s = new cmStep;
    s->setNumber(0);
    s->stepVars().group = "staff";
    s->stepVars().jobClass = "batch";
    if (wall > 0) s->stepVars().wallClockLimit.set(wall, wall);
    auto* node = new Node;
    if (requirements) node->setRequirements(requirements);
    if (machines > 0) {
        node->setInstances(machines, machines);
        auto* task = new Task;
        task->setNumTasks(1);
        node->addTask(task);
    }
    s->addNode(node);
    job->addStep(s);
    if (!s->initialize()) std::abort();
    const String id = s->id();
    b.d->global_steppath.do_enqueue(s, &id);
    s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
    b.d->add_to_user(s);
    b.d->enqueue_step(s);
    return s;
}

// ---- the default cycle -------------------------------------------------------------------

// Built once and kept (the process ends after the benchmark).
BenchDaemon* build_default() {
    const Built b = make_daemon("");
    for (int i = 0; i < kMachines; ++i) add_machine(b, i, false);
    for (int n = 1; n <= kSteps; ++n) {
        cmStep* s = file_step(b, n, 0, 0, "(Arch == \"x86_64\") && (OpSys == \"Linux\")");
        s->user_rec->max_running = kUserLimit;
    }
    b.d->update_queues.v();
    b.d->serverpath_lock.v();
    return b.d;
}

double seconds_of(BenchDaemon* d) {
    const auto t0 = std::chrono::steady_clock::now();
    d->do_negotiations();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DefaultCycle(benchmark::State& state) {
    double first = 0, second = 0;
    int placed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BenchDaemon* d = build_default();
        state.ResumeTiming();
        first = seconds_of(d);
        state.PauseTiming();
        placed = d->placed;
        second = seconds_of(d);
        state.ResumeTiming();
    }
    state.counters["first_cycle_s"] = first;
    state.counters["second_cycle_s"] = second;
    state.counters["steps_placed"] = placed;
}

// ---- the backfill cycle ---------------------------------------------------------------------

struct CycleFigures {
    double wall_s = -1;
    double cpu_s = -1;
    double load = -1;
    int started = 0;
    int reservations = 0;
};

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One BACKFILL cycle once the cluster is set up as the head of this file
// says, `reserved` with the reservations.
CycleFigures backfill_cycle(int steps, int machines, bool reserved) {
    const Built b = make_daemon("SCHEDULER_TYPE = BACKFILL\n");
    BenchDaemon* d = b.d;
    if (!d->create_scheduler() || !d->scheduler || d->scheduler->type() != Scheduler::BACKFILL) std::abort();
    b.cls->maxjobs = -1;
    b.cls->max_total_tasks = -1;
    std::vector<cmMachine*> all;
    for (int i = 0; i < machines; ++i) all.push_back(add_machine(b, i, true));
    b.cls->num_node_avail.setReal(machines);
    b.cls->num_init_avail.setReal(machines);

    // The running steps: started by a cycle of their own.
    const int running = machines / 10;
    int n = 0;
    for (int r = 0; r < running; ++r) file_step(b, ++n, 9, 600LL * (r + 1), nullptr);
    d->update_queues.v();
    d->serverpath_lock.v();
    d->scheduler->do_dispatching();
    for (cmStep* s : d->started) {
        d->update_queues.p();
        report_started(*d, s);
        d->update_queues.v();
    }
    if (static_cast<int>(d->started.size()) != running) std::abort();
    d->started.clear();

    // The reservations over the free machines (those the running steps
    // left), each for the next hour.
    d->update_queues.p();
    std::vector<cmReservation*> reservations;
    if (reserved) {
        std::vector<cmMachine*> free;
        for (cmMachine* m : all)
            if (m->steps_running.getReal() == 0) free.push_back(m);
        // Fewer when the free machines are fewer than 100.
        const int count = std::min(kReservations, static_cast<int>(free.size()));
        const int each = count > 0 ? static_cast<int>(free.size()) / count : 0;
        for (int k = 0; k < count; ++k) {
            auto* r = new cmReservation;
            r->get_ref("bench");
            r->reservation_id = String::format("node1.%d.r", k);
            r->schedd_host = "node1";
            r->owner = "u00";
            r->group = "staff";
            r->start_time = static_cast<int>(Clock::now()) - 10;
            r->duration = 3600;
            r->state = RESERVATION_ACTIVE;
            for (int i = 0; i < each; ++i) r->addMachine(free[static_cast<size_t>(k * each + i)]);
            r->initializeCM(nullptr, nullptr);
            d->enqueue_reservation(r, false);
            reservations.push_back(r);
        }
    }

    // The top step, then the idle steps behind it.
    const int top_machines = machines - running * 9 + 18;
    file_step(b, ++n, top_machines, 3600, nullptr);
    for (int i = 0; i < steps; ++i) {
        cmStep* s = file_step(b, ++n, 1, i % 2 == 0 ? 300 : 7200, nullptr);
        if (!reservations.empty() && i % 4 < 2) {
            cmReservation* r = reservations[static_cast<size_t>((i / 4) % reservations.size())];
            Step::writeLock(s, "bench", __LINE__);
            d->rebind_step(s, r->reservation_id, true, false);
            Step::unlock(s, "bench", __LINE__);
        }
    }
    d->update_queues.v();

    CycleFigures f;
    double avg[1] = {-1};
    if (getloadavg(avg, 1) == 1) f.load = avg[0];
    const double c0 = thread_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    d->scheduler->do_dispatching();
    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.cpu_s = thread_cpu_s() - c0;
    f.started = static_cast<int>(d->started.size());
    f.reservations = static_cast<int>(reservations.size());
    return f;
}

// A case in a child process, its figures (a plain struct with wall_s) back
// through a pipe; past limit_s it is killed and wall_s is -2. The daemon's
// log lines go nowhere unless keep_log: a cycle writes thousands.
template <typename Figures, typename Work>
Figures run_in_child(Work work, int limit_s, bool keep_log) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        close(fds[0]);
        if (!keep_log && std::freopen("/dev/null", "w", stderr) == nullptr) _exit(2);
        const Figures f = work();
        if (write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    Figures f;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, limit_s * 1000) != 1) {
        kill(pid, SIGKILL);
        f.wall_s = -2;
    } else if (read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) {
        f = Figures{};
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return f;
}

CycleFigures in_child(int steps, int machines, bool reserved) {
    const char* limit = std::getenv("WQ_BENCH_CYCLE_LIMIT_S");
    const int limit_s = limit && std::atoi(limit) > 0 ? std::atoi(limit) : 600;
    return run_in_child<CycleFigures>([&] { return backfill_cycle(steps, machines, reserved); }, limit_s,
                                      std::getenv("WQ_BENCH_CYCLE_LOG") != nullptr);
}

void run_case(benchmark::State& state, bool reserved) {
    const int steps = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    CycleFigures f;
    for (auto _ : state) {
        f = in_child(steps, machines, reserved);
        state.SetIterationTime(f.wall_s > 0 ? f.wall_s : 0);
    }
    if (f.wall_s == -2)
        state.SkipWithError("over the time limit (WQ_BENCH_CYCLE_LIMIT_S)");
    else if (f.wall_s < 0)
        state.SkipWithError("the case's process gave no figures");
    state.counters["cycle_s"] = f.wall_s;
    state.counters["cycle_cpu_s"] = f.cpu_s;
    state.counters["steps_started"] = f.started;
    state.counters["load_1min"] = f.load;
    if (reserved) state.counters["reservations"] = f.reservations;
}

void BM_BackfillCycle(benchmark::State& state) {
    run_case(state, false);
}
void BM_ReservationPasses(benchmark::State& state) {
    run_case(state, true);
}

void table(benchmark::internal::Benchmark* b) {
    for (long steps : {1000, 10000, 100000})
        for (long machines : {100, 1000, 10000}) b->Args({steps, machines});
}
BENCHMARK(BM_BackfillCycle)->Apply(table)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReservationPasses)->Apply(table)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- the gang cycle ------------------------------------------------------------------

// The gang scheduler of the benchmark: its orders are dropped (the starts
// reach the daemon's queue_job_start), its matrices counted, its order
// threads never start (no step has victims here).
class BenchGang : public Gang {
public:
    int matrices = 0;
    bool queue_to_schedd(cmMachine*, OutboundTransAction* order) override {
        wq::drop_unsent(order, "bench");
        return true;
    }
    bool deliver(Context* data, const std::vector<String>&) override {
        if (dynamic_cast<GangSchedulingMatrix*>(data)) ++matrices;
        return true;
    }
    bool queue_to_startd(cmMachine*, OutboundTransAction* order) override {
        wq::drop_unsent(order, "bench");
        return true;
    }
    bool start_order_thread(const char*, std::function<void()>) override { return false; }
    String originator() const override { return "node1"; }
    String first_administrator() const override { return "root"; }
};

struct GangFigures {
    double wall_s = -1;
    double cpu_s = -1;
    double load = -1;
    int started = 0;
    int matrices = 0;
};

GangFigures gang_cycle(int steps, int machines) {
    const Built b = make_daemon("SCHEDULER_TYPE = GANG\n");
    if (std::getenv("WQ_BENCH_GANG_LOG"))
        if (Printer* p = Printer::getDefPrinter()) p->setDebugFlags(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
    BenchDaemon* d = b.d;
    auto* gang = new BenchGang;
    Gang::Settings settings;
    settings.node_subset_size = 1024;
    settings.broadcast_cycle = 300;
    settings.reorg_cycle = 16;
    settings.time_slices = 2;
    settings.slice_seconds = 60;
    gang->apply_settings(settings);
    d->scheduler.reset(gang);
    b.cls->maxjobs = -1;
    b.cls->max_total_tasks = -1;
    for (int i = 0; i < machines; ++i) {
        cmMachine* m = add_machine(b, i, true);
        m->set_max_starters(2);
        m->max_starters_cm = 2;
        m->get_runclass(b.cls)->max = 2;
        m->set_startd_state("Idle");
        m->index = i + 1;
        m->max_smp_tasks = 1;
        m->max_mpl_cnt = 2;
        m->node_schedule.assign(1, std::vector<cmMachine::TimeSlice>(2));
        gang->addMachine(m->index, *m);
    }
    for (int n = 1; n <= steps; ++n) file_step(b, n, 1, 3600, nullptr);
    d->update_queues.v();
    d->serverpath_lock.v();

    GangFigures f;
    double avg[1] = {-1};
    if (getloadavg(avg, 1) == 1) f.load = avg[0];
    const double c0 = thread_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    gang->do_dispatching();
    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.cpu_s = thread_cpu_s() - c0;
    f.started = static_cast<int>(d->started.size());
    f.matrices = gang->matrices;
    return f;
}

int gang_limit_s() {
    const char* limit = std::getenv("WQ_BENCH_GANG_LIMIT_S");
    return limit && std::atoi(limit) > 0 ? std::atoi(limit) : 300;
}

// The gang case in a child process, stopped past the limit (wall_s -2).
GangFigures gang_in_child(int steps, int machines) {
    return run_in_child<GangFigures>([&] { return gang_cycle(steps, machines); }, gang_limit_s(),
                                     std::getenv("WQ_BENCH_GANG_LOG") != nullptr);
}

void BM_GangCycle(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    GangFigures f;
    for (auto _ : state) {
        f = gang_in_child(steps, machines);
        state.SetIterationTime(f.wall_s > 0 ? f.wall_s : 0);
    }
    if (f.wall_s == -2)
        state.SkipWithError(("over " + std::to_string(gang_limit_s()) + " s").c_str());
    else if (f.wall_s < 0)
        state.SkipWithError("the case's process gave no figures");
    state.counters["cycle_s"] = f.wall_s;
    state.counters["cycle_cpu_s"] = f.cpu_s;
    state.counters["steps_started"] = f.started;
    state.counters["matrices"] = f.matrices;
    state.counters["load_1min"] = f.load;
}
BENCHMARK(BM_GangCycle)->Apply(table)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Last: the default cycle runs in this process, and a case forked after it
// would inherit its daemon and model (the backfill cases then abort).
BENCHMARK(BM_DefaultCycle)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
