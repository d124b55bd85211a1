// What the gang scheduler's tests in one process share: a central manager
// object that sends nothing, a gang scheduler whose orders to schedule
// daemons, masters and start daemons are kept instead of sent (the bodies
// of its order threads run when a test says, and when it ends), and eight
// machines of two CPUs and two time slices each on the server path, on the
// settable clock. Each test program shapes the model (names, classes,
// initiators, settings); steps are filed Idle and committed by hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "core/Preempt.h"
#include "core/cm.h"
#include "gang/GangPlacementHost.h"
#include "gang/GangScheduler.h"
#include "gang/OneShotMessageOut.h"
#include "records/GangSchedulingMatrix.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/Placement.h"
#include "state/ClassRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

class QuietCm : public cm {
public:
    void send_not_run(cmStep*, const String&) override {}
};

// What a sent matrix said: per machine, per CPU, the step of each slice.
using Rows = std::map<std::string, std::vector<std::vector<std::string>>>;

class KeptGang : public Gang {
public:
    std::vector<std::string> orders;  // "<code> <step>", "3 start", "<code> startd"
    std::vector<long long> order_times;
    std::vector<Rows> matrices;  // every matrix message, in order
    std::vector<long long> matrix_ids;
    std::vector<long long> commits;
    std::vector<int> attempts;
    int cancellations = 0;
    std::vector<std::function<void()>> threads;
    std::function<void(long long)> each_second;
    ManualClock* clock = nullptr;
    int thread_seconds = 0;  // how far an order thread's start moves the clock, as a slow cycle would

    bool queue_to_schedd(cmMachine*, OutboundTransAction* order) override {
        std::string what = std::to_string(order->code());
        if (auto* o = dynamic_cast<OutboundStepTransAction*>(order)) what += std::string(" ") + o->step()->id().c_str();
        // JobStartCommand keeps its step privately; the order names it.
        if (order->code() == 3) what += " start";
        orders.push_back(what);
        order_times.push_back(static_cast<long long>(Clock::now()));
        wq::drop_unsent(order, "test");
        return true;
    }
    // A matrix is recorded once for all its nodes, as one message; so is a
    // cancellation.
    bool deliver(Context* data, const std::vector<String>&) override {
        if (auto* m = dynamic_cast<GangSchedulingMatrix*>(data)) {
            matrices.push_back(rows_of(*m));
            matrix_ids.push_back(m->idTime());
            commits.push_back(m->commitTime());
            attempts.push_back(m->attempt());
        } else {
            ++cancellations;
        }
        return true;
    }
    bool queue_to_startd(cmMachine*, OutboundTransAction* order) override {
        orders.push_back(std::to_string(order->code()) + " startd");
        wq::drop_unsent(order, "test");
        return true;
    }
    void pause_one_second() override {
        clock->advance_ms(1000);
        if (each_second) each_second(static_cast<long long>(Clock::now()));
    }
    // The thread's body holds a reference to its step: it is kept, and run
    // when the test says or ends, so that it lets go.
    bool start_order_thread(const char*, std::function<void()> body) override {
        if (thread_seconds) clock->advance_ms(1000LL * thread_seconds);
        threads.push_back(std::move(body));
        return true;
    }
    String originator() const override { return "cm"; }
    String first_administrator() const override { return "root"; }
    void run_threads() {
        std::vector<std::function<void()>> now;
        now.swap(threads);
        for (auto& t : now) t();
    }
    static Rows rows_of(GangSchedulingMatrix& m) {
        Rows rows;
        for (int n = 0; n < m.nodeCount(); ++n) {
            NodeSchedule* r = m.nodeAt(n);
            auto& cpus = rows[r->name().c_str()];
            for (int c = 0; c < r->cpuCount(); ++c) {
                cpus.emplace_back();
                for (int k = 0; k < r->timeSliceCount(c); ++k) cpus.back().push_back(r->sliceStep(c, k).c_str());
            }
        }
        return rows;
    }
};

// The model's shape, each test program its own.
struct GangModelShape {
    const char* prefix;                // machine i of model n is "<prefix><n>.<i>"
    int index_base;                    // its index: index_base + index_stride * n + i
    int index_stride;                  // (the process's other machines were numbered by other models)
    int job_base;                      // the jobs of model n are numbered from job_base * n
    std::string config;                // configuration lines after the gang scheduler's
    std::vector<const char*> classes;  // without limits; the first is cls_
    int initiators = 4;                // each machine's starters, and of each class on it
    int reorg_cycle = 0;               // the set reorganisation cycle; 0 keeps the default
    bool count_slices = false;         // each machine counts its running steps per slice from the start
    bool report_cpus = false;          // each machine has reported its two CPUs
    bool as_thecm = false;             // the daemon object is the process's central manager
};

// One model counter for the whole test program: machine and job names are
// never reused.
inline int g_gang_model = 0;

inline ManualClock& gang_model_clock() {
    // Kept for the program's life: a thread of an ended test may still read its clock.
    static auto* all = new std::vector<ManualClock*>;
    all->push_back(new ManualClock);
    return *all->back();
}

template <class G = KeptGang>
class GangMachines : public ::testing::Test {
protected:
    explicit GangMachines(GangModelShape shape) : shape_(std::move(shape)) {}

    void SetUp() override {
        model_ = ++g_gang_model;
        Clock::install(&clock_);
        cm_test_configure("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\nSCHEDULER_TYPE = GANG\n" + shape_.config,
                          "crew: type = group\n\tmaxidle = -1\n");
        d_.serverpath_lock.p();
        d_.update_queues.p();
        d_.read_settings();
        d_.update_queues.v();
        d_.serverpath_lock.v();
        if (shape_.as_thecm) cm::thecm = &d_;
        gang_ = new G;
        gang_->clock = &clock_;
        Gang::Settings s;
        s.node_subset_size = 4;
        s.broadcast_cycle = 300;
        if (shape_.reorg_cycle) s.reorg_cycle = shape_.reorg_cycle;
        s.time_slices = 2;
        s.slice_seconds = 30;
        gang_->apply_settings(s);
        d_.scheduler.reset(gang_);
        TracedLock::write(d_.classpath.lock(), "test", "classpath");
        for (const char* name : shape_.classes) {
            ClassRec* c = d_.classpath.do_get(name);
            c->maxjobs = -1;
            c->max_total_tasks = -1;
            classes_.push_back(c);
        }
        TracedLock::release(d_.classpath.lock(), "test", "classpath");
        cls_ = classes_.front();
        auto* schedd = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
        ASSERT_NE(schedd, nullptr);
        schedd->max_jobs_scheduled = -1;
        for (int i = 0; i < 8; ++i) {
            cmMachine* m = machine(i, true);
            ASSERT_NE(m, nullptr);
            machines_.push_back(m);
        }
    }
    void TearDown() override {
        // Order threads a test left waiting hold their steps: a victim still
        // being preempted is preempted now, so that each ends and lets go.
        d_.update_queues.p();
        for (cmStep* s : filed_) {
            Step::writeLock(s, "test", __LINE__);
            if (s->state() == Step::PREEMPT_PENDING) {
                d_.dequeue_step(s);
                s->change_state(Step::PREEMPTED);
                d_.enqueue_step(s);
            }
            Step::unlock(s, "test", __LINE__);
        }
        d_.update_queues.v();
        if (gang_) gang_->run_threads();
        // The victim lists' references go with the steps that held them.
        for (cmStep* s : filed_)
            if (s->extra_if_any())
                while (cmStep* v = s->extra().gang_steps.delete_first()) v->rel_ref("Gang victim");
        d_.run_timer_queues(0);
        d_.update_queues.p();
        for (cmStep* s : filed_) cm_test_unfile(d_, s);
        d_.update_queues.v();
        for (Job* j : jobs_)
            if (auto* cj = dynamic_cast<cmJob*>(j)) d_.dequeue_inactive(cj);
        for (Job*& j : jobs_) cm_test_release(j);
        for (cmMachine* m : machines_) {
            if (m->has(MACH_ON_SERVERPATH)) d_.serverpath.do_dequeue(m);
            m->clear(MACH_ON_SERVERPATH);
            m->node_schedule.clear();
        }
        d_.scheduler.reset();
        if (shape_.as_thecm) cm::thecm = nullptr;
        Clock::install(nullptr);
    }

    // Machine i of this model: two CPUs of two slices, the shape's
    // initiators for every class, known to the gang scheduler; on the
    // server path when `on_path`.
    cmMachine* machine(int i, bool on_path) {
        const std::string name = shape_.prefix + std::to_string(model_) + "." + std::to_string(i);
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
        EXPECT_NE(m, nullptr);
        if (!m) return nullptr;
        m->set_max_starters(shape_.initiators);
        m->max_starters_cm = shape_.initiators;
        if (shape_.report_cpus) m->set_cpus(2);
        m->set_swap(1 << 20);
        m->set_disk(1 << 20);
        m->set_startd_state("Idle");
        m->index = shape_.index_base + shape_.index_stride * model_ + i;
        m->machprio_key = static_cast<float>(10 - i);
        for (ClassRec* c : classes_) m->get_runclass(c)->max = shape_.initiators;
        m->max_smp_tasks = 2;
        m->max_mpl_cnt = 2;
        m->node_schedule.assign(2, std::vector<cmMachine::TimeSlice>(2));
        if (shape_.count_slices) m->running_steps_mpl.assign(2, 0);
        if (on_path) {
            d_.serverpath.do_enqueue(m, m);
            m->set(MACH_ON_SERVERPATH);
        }
        gang_->addMachine(m->index, *m);
        return m;
    }

    // The number of the next job of this model, from `base` (the shape's
    // own unless given).
    int next_job(int base = 0) const {
        return (base ? base : shape_.job_base) * model_ + static_cast<int>(jobs_.size());
    }
    // A step of class `cls` with `nodes` nodes of `instances` machines of
    // `tasks` tasks each and an hour's wall clock limit, filed Idle, at
    // system priority `prio` (unless the one it was given).
    cmStep* gang_step(const char* cls, int instances, int tasks, std::optional<int> prio, int usage = Step::SHARED,
                      int nodes = 1) {
        jobs_.push_back(nullptr);
        cmStep* s = cm_test_step(jobs_.back(), "node1", next_job(), 0, "carol", "crew", cls);
        for (int k = 0; k < nodes; ++k) {
            auto* n = new Node;
            n->setInstances(instances / nodes, instances / nodes);
            auto* t = new Task;
            t->setNumTasks(tasks);
            n->addTask(t);
            s->addNode(n);
        }
        // As a step arriving at the daemon is: the daemon's timers read the
        // user's and group's counts the step adds to.
        d_.update_queues.p();
        EXPECT_TRUE(s->initialize());
        d_.update_queues.v();
        s->stepVars().wallClockLimit.set(3600, 3600);
        s->stepVars().nodeUsage = usage;
        if (prio) s->q_sysprio = s->sysprio = s->prio = *prio;
        cm_test_file(d_, s);
        filed_.push_back(s);
        return s;
    }

    // Commits a placement of the step on machines `on` at `mpl`, each
    // machine giving it its first CPUs (with `free_only` the first free at
    // that slice, a victim's counting as free), preempting `victims` first;
    // the cycle's locks are held as the cycle holds them.
    void commit(cmStep* s, const std::vector<int>& on, int mpl, const std::vector<cmStep*>& victims = {},
                bool free_only = false) {
        Accumulator acc(std::max(8, static_cast<int>(on.size())));
        const int tasks = s->nodes()[0]->initiatorCount(0);
        for (int i : on) {
            auto* a = new Machine_Allocation;
            a->machine = machines_[static_cast<size_t>(i)];
            a->num_tasks = 1;
            acc.run_list[0].push_back(a);
            int given = 0;
            for (int c = 0; c < 2 && given < tasks; ++c)
                if (!free_only || !victims.empty() || !a->machine->queryGangMatrixSlot(c, mpl)) {
                    acc.run_list_cpu[0].push_back(c);
                    ++given;
                }
        }
        acc.mpl_id = mpl;
        acc.preempt_steps = victims;
        d_.serverpath_lock.p();
        d_.update_queues.p();
        if (!victims.empty()) gang_->update_machine_step_preemption(s, &acc);
        Step::writeLock(s, "test", __LINE__);
        gang_->go_start_job(s, &acc, 0, 0);
        Step::unlock(s, "test", __LINE__);
        d_.update_queues.v();
        d_.serverpath_lock.v();
    }
    void set_state(cmStep* s, int state) {
        d_.update_queues.p();
        Step::writeLock(s, "test", __LINE__);
        d_.dequeue_step(s);
        s->change_state(state);
        d_.enqueue_step(s);
        Step::unlock(s, "test", __LINE__);
        d_.update_queues.v();
    }
    // A step running at slice 0 of machines `on`, as a restarted central
    // manager finds it: its slots there free, their initiators recovering,
    // the step on the recovery path.
    void found_after_restart(cmStep* r, const std::vector<int>& on) {
        for (int i : on) {
            for (int c : {0, 1}) m(i)->releaseGangMatrixSlot(c, 0);
            m(i)->recovery_initiators = 2;
        }
        d_.update_queues.p();
        Step::writeLock(r, "test", __LINE__);
        d_.dequeue_step(r);
        r->set_on_recovery_path(1);
        d_.enqueue_step(r);
        Step::unlock(r, "test", __LINE__);
        d_.update_queues.v();
    }
    // Per disjoint set, its members by their numbers here, sorted; the sets sorted.
    std::vector<std::vector<int>> set_members() {
        DaemonGangPlacement& h = gang_->placement();
        h.disjoint_sets().read_lock("test");
        std::vector<std::vector<int>> out;
        for (const std::vector<cmMachine*>& g : h.groups()) {
            std::vector<int> one;
            for (cmMachine* m : g)
                for (size_t i = 0; i < machines_.size(); ++i)
                    if (machines_[i] == m) one.push_back(static_cast<int>(i));
            std::sort(one.begin(), one.end());
            out.push_back(one);
        }
        h.disjoint_sets().unlock("test");
        std::sort(out.begin(), out.end());
        return out;
    }
    ClassRec* cls(const char* name) const {
        for (ClassRec* c : classes_)
            if (std::string(c->name()) == name) return c;
        return nullptr;
    }
    cmMachine* m(int i) const { return machines_[static_cast<size_t>(i)]; }
    std::string id(cmStep* s) const { return s->id().c_str(); }
    std::string mach(int i) const { return machines_[static_cast<size_t>(i)]->name().c_str(); }

    GangModelShape shape_;
    int model_ = 0;
    ManualClock& clock_ = gang_model_clock();
    QuietCm d_;
    G* gang_ = nullptr;
    ClassRec* cls_ = nullptr;
    std::vector<ClassRec*> classes_;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> filed_;
    std::vector<Job*> jobs_;
};
