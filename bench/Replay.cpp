/*
 * Replays a workload trace through the real scheduler inside this process, on a clock that jumps
 * from one moment to the next, and works out waiting times and utilisation. parse_swf fills a
 * Trace and sorts it by submit time, which run relies on. run sets up a daemon object and its
 * machines, then repeats one turn: move the clock, report ended steps, file the jobs due, and run
 * scheduling cycles. ReplayDaemon stands where start orders would go out and collects them, so
 * that run can report each step as started and put its end in a queue.
 */
#include "Replay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <queue>
#include <sstream>

#include "bench_in_process_config.h"
#include "core/cm.h"
#include "receive/ReceiveSteps.h"
#include "records/Credential.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

namespace replay {

// Returns false at the first malformed line, with its number counted from 1 over comments and
// blank lines too. The jobs read before it are then still in `trace`, unsorted.
bool parse_swf(std::istream& in, Trace* trace, std::string* error) {
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        if (line[first] == ';') {
            int n = 0;
            if (std::sscanf(line.c_str() + first, "; MaxProcs: %d", &n) == 1 && n > 0) trace->max_procs = n;
            continue;
        }
        std::istringstream fields(line);
        std::vector<double> f;
        double v = 0;
        while (fields >> v) f.push_back(v);
        // Reading stops at the end of the line or at something that is not a number; only the
        // first leaves eof set, so a stray word is an error and not a short line.
        if (!fields.eof() || f.size() < 9) {
            if (error) *error = "line " + std::to_string(number) + " is not a job of the Standard Workload Format";
            return false;
        }
        TraceJob j;
        j.number = static_cast<long long>(f[0]);
        j.submit = static_cast<long long>(f[1]);
        j.run = static_cast<long long>(f[3]);
        const int requested = static_cast<int>(f[7]);
        // Requested values come first and recorded ones fill in: a request of -1 with 16
        // processors used gives 16. In the same way a missing time limit becomes the run time, so
        // a job with run time 0 and no limit is skipped below.
        j.procs = requested > 0 ? requested : static_cast<int>(f[4]);
        const long long asked = static_cast<long long>(f[8]);
        j.limit = asked > 0 ? asked : j.run;
        j.user = f.size() >= 12 && f[11] > 0 ? static_cast<int>(f[11]) : 0;
        // A job that never ran, or asks for nothing, is no step to replay.
        if (j.submit < 0 || j.run < 0 || j.procs <= 0 || j.limit <= 0) {
            ++trace->skipped;
            continue;
        }
        trace->jobs.push_back(j);
    }
    // Stable, so jobs submitted in the same second keep their order in the file.
    std::stable_sort(trace->jobs.begin(), trace->jobs.end(),
                     [](const TraceJob& a, const TraceJob& b) { return a.submit < b.submit; });
    return true;
}

namespace {

// Second 0 of the trace on the replay's clock. Queue times are built on the same constant, so the
// two agree.
constexpr long long kEpoch = 1'700'000'000;
// While steps wait and nothing happens, the daemon still runs a cycle this
// often (and its timers look at their queues).
constexpr long long kTick = 60;
// A cycle that starts something is followed by another at the same time,
// as the daemon asks for one; this many at most per moment.
constexpr int kCyclesPerMoment = 100;

// The schedule daemon's part: a start order is taken at once, and the
// replay answers "started" when the cycle is over.
class ReplayDaemon : public cm {
public:
    // The steps taken during one dispatching call; the cycle loop clears it before each call and
    // reads it after.
    std::vector<cmStep*> started;
    bool queue_job_start(cmStep* s) override {
        started.push_back(s);
        return true;
    }
    // A step ends at its start plus its run time, whatever its limit.
    void send_step_limit(cmStep*, int) override {}
};

// The due entries of a timer queue, handled as its timer would, from this
// thread: the timers do not run in a replay (its clock jumps).
void process_due(TimeDelayQueue& queue) {
    std::vector<Context*> due;
    // The callback has no captures and gets the vector and the queue through its two pointers.
    // Entries are collected first and processed afterwards, so process does not run inside the
    // scan.
    queue.scan(
        [](Context* e, void* out, void* q) {
            if (static_cast<TimeDelayQueue*>(q)->get_timestamp(e) <= TimeDelayQueue::now())
                static_cast<std::vector<Context*>*>(out)->push_back(e);
        },
        &due, &queue);
    for (Context* e : due) queue.process(e);
}

const char* kind_word(int kind) {
    switch (kind) {
        case Scheduler::BACKFILL:
            return "BACKFILL";
        case Scheduler::GANG:
            return "GANG";
        case Scheduler::API:
            return "API";
        default:
            return "HOLD_AND_DEFER";
    }
}

// A started step and the moment it ends. operator> is what std::greater needs to turn the priority
// queue round, so that the earliest end is on top.
struct Running {
    long long end;
    size_t job;
    cmStep* step;
    bool operator>(const Running& o) const { return end > o.end; }
};

}  // namespace

bool run(const Trace& trace, int kind, int machines, Figures* out, std::string* why) {
    auto* clock = new ManualClock(1'000'000'000, kEpoch * 1'000'000);
    // Installed before the daemon is made, so that its setup already runs on the replay's time.
    Clock::install(clock);
    long long now = 0;  // seconds from the trace's start
    // Time only goes forward: an earlier `t` leaves the clock alone.
    auto move_to = [&](long long t) {
        if (t > now) clock->advance_ms((t - now) * 1000);
        now = t;
    };
    if (!trace.jobs.empty()) move_to(trace.jobs.front().submit);

    auto* d = new ReplayDaemon;
    const std::string admin =
        "node1: type = machine\n\tcentral_manager = true\n\tmax_jobs_scheduled = -1\nbatch: type = class\n";
    ClassRec* cls = benchcfg::read_into(d, "cmreplay-bench", admin, "batch",
                                        std::string("SCHEDULER_TYPE = ") + kind_word(kind) + "\n");
    // The type is compared as well, so that figures are not reported for another scheduler than
    // the one asked for. This path releases the same two locks as the normal one below; this
    // function has not taken them itself.
    if (!d->create_scheduler() || !d->scheduler || d->scheduler->type() != kind) {
        d->update_queues.v();
        d->serverpath_lock.v();
        if (why) *why = std::string("the ") + kind_word(kind) + " scheduler is not available in this build";
        return false;
    }
    cls->maxjobs = -1;
    cls->max_total_tasks = -1;
    dynamic_cast<cmMachine*>(Machine::find_machine("node1"))->max_jobs_scheduled = -1;
    // Each machine has one starter and so stands for one processor of the trace. The zero-padded
    // names keep their number order when sorted as text.
    for (int i = 0; i < machines; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "r%05d", i);
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        m->set_max_starters(1);
        m->set_swap(1 << 20);
        m->set_disk(1 << 20);
        m->set_architecture("x86_64");
        m->set_opsys("Linux");
        m->get_runclass(cls)->max = 1;
        // As the machine's first report sets it.
        m->max_starters_cm = 1;
        d->serverpath.do_enqueue(m, m);
        m->set(MACH_ON_SERVERPATH);
    }
    cls->num_node_avail.setReal(machines);
    cls->num_init_avail.setReal(machines);
    d->update_queues.v();
    d->serverpath_lock.v();
    d->run_timer_queues(0);

    const size_t n = trace.jobs.size();
    // -1 marks a job that never started; the figures at the end leave it out.
    std::vector<long long> start(n, -1);
    std::map<cmStep*, size_t> job_of;
    std::priority_queue<Running, std::vector<Running>, std::greater<Running>> running;
    size_t next = 0;
    size_t waiting = 0;
    Figures f;
    // Builds job `k` as one step with one node of `procs` instances and one task each, and puts it
    // before the scheduler. Nothing starts here; that waits for the next cycle.
    auto file = [&](size_t k) {
        const TraceJob& t = trace.jobs[k];
        auto* job = new cmJob;
        job->get_ref("replay");
        job->setScheddHost("node1");
        job->setNumber(static_cast<int>(k + 1));
        job->setQueueTime(static_cast<int>(kEpoch + t.submit));
        char user[16];
        // The remainder keeps the name short enough for the buffer and folds users together: 5 and
        // 1005 both become u5 with number 1005.
        std::snprintf(user, sizeof user, "u%d", t.user % 1000);
        job->setCredential(new Credential(user, 1000 + t.user % 1000, "staff", 1000));
        auto* s = new cmStep;
        s->setNumber(0);
        s->stepVars().group = "staff";
        s->stepVars().jobClass = "batch";
        s->stepVars().wallClockLimit.set(t.limit, t.limit);
        // The variable only has to exist; its value is not looked at.
        if (std::getenv("WQ_REPLAY_PACKED")) s->stepVars().blocking = 1;
        auto* node = new Node;
        node->setInstances(t.procs, t.procs);
        auto* task = new Task;
        task->setNumTasks(1);
        node->addTask(task);
        s->addNode(node);
        job->addStep(s);
        // Held from initialize until the step is in all the queues, so nobody who takes this lock
        // sees it half filed. schedd_machine is used only after initialize.
        d->update_queues.p();
        if (!s->initialize()) std::abort();
        const String id = s->id();
        d->global_steppath.do_enqueue(s, &id);
        s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
        d->add_to_user(s);
        d->enqueue_step(s);
        d->update_queues.v();
        job_of[s] = k;
        ++waiting;
    };
    // Runs cycles at one moment until one starts nothing. The duration is taken from the real
    // steady clock, since the replay's clock stands still here, and covers the dispatching call
    // alone.
    auto cycle = [&]() {
        for (int c = 0; c < kCyclesPerMoment; ++c) {
            d->started.clear();
            const auto t0 = std::chrono::steady_clock::now();
            d->scheduler->do_dispatching();
            const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            f.longest_cycle_s = std::max(f.longest_cycle_s, dt);
            ++f.cycles;
            if (d->started.empty()) return;
            for (cmStep* s : d->started) {
                d->update_queues.p();
                // Reported after the dispatching call has returned, not from within
                // queue_job_start, and under the queue lock.
                report_started(*d, s);
                d->update_queues.v();
                const size_t k = job_of[s];
                start[k] = now;
                running.push({now + trace.jobs[k].run, k, s});
                --waiting;
            }
        }
    };

    while (next < n || !running.empty()) {
        // The next moment is the earliest of the next submit, the next end and, while steps wait,
        // one tick. At 100 with a submit at 500, an end at 130 and steps waiting, it is min(500,
        // 130, 160) = 130.
        long long t = LLONG_MAX;
        if (next < n) t = trace.jobs[next].submit;
        if (!running.empty()) t = std::min(t, running.top().end);
        if (waiting > 0) t = std::min(t, now + kTick);
        move_to(std::max(t, now));
        // Ends go before new jobs and the cycle, so machines freed at this moment can be used in
        // it. A step with run time 0 ends in the next turn, at the same time.
        while (!running.empty() && running.top().end <= now) {
            cmStep* s = running.top().step;
            running.pop();
            d->update_queues.p();
            report_completed(*d, s, 0);
            d->update_queues.v();
        }
        while (next < n && trace.jobs[next].submit <= now) file(next++);
        // The parallel hold's due steps give their machines back, and
        // the jobs completed a remove-completed interval ago leave the
        // daemon, as in a daemon that runs for the trace's months.
        process_due(d->assigned_queue);
        process_due(d->inactive_queue);
        cycle();
        // Steps left that no cycle can ever start (larger than the cluster).
        if (next >= n && running.empty() && waiting > 0) break;
    }

    double wait = 0, bsld = 0, busy = 0;
    long long first = n ? trace.jobs.front().submit : 0, last = first;
    for (size_t k = 0; k < n; ++k) {
        if (start[k] < 0) continue;
        const TraceJob& t = trace.jobs[k];
        const double w = static_cast<double>(start[k] - t.submit);
        wait += w;
        // Slowdown is wait plus run over run, with run times under 10 s counted as 10 in the
        // divisor and 1 as the least result. A wait of 30 and a run of 5 give 35 / 10 = 3.5; no
        // wait gives 0.5, raised to 1.
        bsld += std::max(1.0, (w + static_cast<double>(t.run)) / std::max(static_cast<double>(t.run), 10.0));
        busy += static_cast<double>(t.procs) * static_cast<double>(t.run);
        last = std::max(last, start[k] + t.run);
        ++f.started;
    }
    f.jobs = static_cast<int>(n);
    // From the first submit to the last end of a started job; it is 0 when none started, and
    // utilisation is then not computed.
    f.span_s = last - first;
    // The means are over started jobs only, while `jobs` counts the whole trace, so the two counts
    // show how many were left waiting.
    if (f.started > 0) {
        f.mean_wait_s = wait / f.started;
        f.mean_bounded_slowdown = bsld / f.started;
    }
    // Processor seconds used over those on offer: 600 on 10 machines in 100 s is 0.6.
    if (f.span_s > 0 && machines > 0) f.utilisation = busy / (static_cast<double>(machines) * f.span_s);
    *out = f;
    return true;
}

}  // namespace replay
