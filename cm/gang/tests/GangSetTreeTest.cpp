// The gang scheduler's tree of disjoint sets seen from outside its cycle,
// over eight machines of two CPUs and two time slices in two sets of four:
// the matrix query (100) answered from the sets, a machine whose first
// initiators are set joining a set, and the tree's own lock in the lock
// order check; and the top step's reservation, which takes a task
// geometry's nodes in the step's own order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "GangMachinesFixture.h"
#include "core/cm.h"
#include "gang/GangPlacementHost.h"
#include "gang/GangScheduler.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Node.h"
#include "records/QueryRecords.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "requests/MatrixQuery.h"
#include "scheduler/Placement.h"
#include "state/ClassRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "thread/LockRanks.h"
#include "thread/LockTrace.h"
#include "trans/BodiesQuery.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// A query's answer: per machine its CPUs and its slots, CPU-major.
struct Row {
    std::string name;
    int cpus;
    // CPU-major order puts CPU c at slice s in slot c * slices + s: with two slices, slots[3] is
    // CPU 1 at slice 1.
    std::vector<std::string> slots;
};

// Adds a socket pair to the machine model, so that a query travels through the real encoding both
// ways: peer_ is the asking end, in_ the one the transaction serves.
class GangSetTree : public GangMachines<> {
protected:
    GangSetTree() : GangMachines(GangModelShape{"t", 500, 10, 5000, "", {"medium"}, 4, 1000, false, true, true}) {}
    void SetUp() override {
        GangMachines::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so it is checked here
        // before anything is built on a half-made model.
        if (HasFatalFailure()) return;
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_));
        in_ = std::make_unique<WqStream>(new FileDesc(sv_[0]));
        peer_ = std::make_unique<WqStream>(new FileDesc(sv_[1]));
    }

    // A waiting step of one node: `instances` machines of `tasks` tasks.
    cmStep* step(int instances, int tasks) { return gang_step(cls_->name(), instances, tasks, std::nullopt); }
    // Builds the sets from the machines as they stand, with "serverpath" held for the whole of it.
    // A test calls this before it reads the sets or commits steps.
    void make_sets() {
        d_.serverpath_lock.p();
        gang_->scheduler_init();
        d_.serverpath_lock.v();
    }

    // ---- the query over a socket pair -------------------------------------------------
    std::vector<Row> query(int expanded, int flags, std::vector<std::string> hosts) {
        auto* q = new QueryParms(wq::TC_QueryMatrix);
        // The test's own reference keeps the query alive through the encoding; the rel_ref under
        // the same name gives it back.
        q->get_ref("test");
        q->flags = flags;
        for (const std::string& h : hosts) q->hosts.insert(h.c_str());
        wq::QueryMatrixRequestBody body;
        body.expanded = expanded;
        body.parms = q;
        peer_->encode();
        EXPECT_EQ(wq::encode_body(*peer_, body), 1);
        EXPECT_TRUE(peer_->endofrecord(true));
        // The body outlives the query in this function, so it drops its pointer before the
        // reference goes.
        body.parms = nullptr;
        q->rel_ref("test");
        {
            // The inner scope ends the transaction before the peer starts to decode the answer.
            QueryMatrixInboundTransaction t(*in_, nullptr);
            t.setStatus(1);
            in_->decode();
            t.do_command();
        }
        wq::QueryAnswerBody a;
        peer_->decode();
        peer_->set_route_flag(wq::kQueryMatrixRouteFlag);
        EXPECT_TRUE(wq::decode_body(*peer_, a));
        std::vector<Row> rows;
        EXPECT_EQ(a.objects.size(), 1u);
        // The size is tested again because EXPECT_EQ does not stop the function, and objects[0] of
        // an empty answer must not be read. An object of another type gives null and leaves the
        // rows empty.
        if (auto* m = a.objects.size() == 1 ? dynamic_cast<WqGangMatrix*>(a.objects[0]) : nullptr) {
            EXPECT_EQ(m->expanded, expanded);
            EXPECT_EQ(m->time_slices, 2);
            for (int i = 0; i < m->nodes.size(); ++i) {
                WqGangNode* n = m->nodes[i];
                Row r{n->name.c_str(), n->cpus, {}};
                for (int k = 0; k < n->slots.size(); ++k) r.slots.push_back(n->slots[k].c_str());
                rows.push_back(r);
            }
        }
        // The rows hold their own copies of the names and slots, so the answer can be freed before
        // they are returned.
        wq::free_body(a);
        return rows;
    }

    int sv_[2] = {-1, -1};
    std::unique_ptr<WqStream> in_, peer_;
};

TEST_F(GangSetTree, TheMatrixQueryAnswersWithTheSetsMachinesAndTheirSlots) {
    make_sets();
    // The split is asserted first because the step below takes one machine from each set, 1 and 5.
    ASSERT_EQ(set_members(), (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5, 6, 7}}));
    // Two tasks on each of two machines fill both CPUs there, so a busy machine shows the step
    // twice.
    cmStep* s = step(2, 2);
    commit(s, {1, 5}, 1);
    const std::string n = id(s);
    // Both CPUs of machines 1 and 5 at slice 1; CPU-major rows.
    const std::vector<std::string> busy = {"", n, "", n};
    // An idle machine still answers with a full row, two CPUs by two slices, and not with an empty
    // list.
    const std::vector<std::string> idle = {"", "", "", ""};
    struct Case {
        const char* what;
        int flags;
        std::vector<std::string> hosts;
        std::vector<int> want;  // machines answered
    };
    // The hosts are asked as 5, 2, one busy and one idle, so the filtered answer shows both kinds
    // of row. An unknown host gives no rows and is not an error.
    const Case cases[] = {
        {"whole", QueryParms::QUERY_ALL, {}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"two hosts", QueryParms::QUERY_HOST, {mach(5), mach(2)}, {2, 5}},
        {"a host of no set", QueryParms::QUERY_HOST, {"nowhere"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Row> rows = query(0, c.flags, c.hosts);
        std::vector<std::string> names;
        for (const Row& r : rows) {
            names.push_back(r.name);
            EXPECT_EQ(r.cpus, 2) << r.name;
            const bool is_busy = r.name == mach(1) || r.name == mach(5);
            EXPECT_EQ(r.slots, is_busy ? busy : idle) << r.name;
        }
        std::vector<std::string> want;
        for (int i : c.want) want.push_back(mach(i));
        // Both lists are sorted, so the test does not depend on the order in which the sets give
        // their machines.
        std::sort(names.begin(), names.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want);
    }
}

TEST_F(GangSetTree, TheExpandedQueryShowsTheMatrixLastSentAndEmptySlicesBefore) {
    make_sets();
    cmStep* s = step(2, 2);
    commit(s, {0, 1}, 0);
    // Nothing sent yet: one empty slice per CPU.
    for (const Row& r : query(1, QueryParms::QUERY_HOST, {mach(0)})) {
        EXPECT_EQ(r.name, mach(0));
        EXPECT_EQ(r.cpus, 2);
        // One slice for each of two CPUs makes two slots, not four, although query() still expects
        // the answer to state two time slices.
        EXPECT_EQ(r.slots, (std::vector<std::string>{"", ""}));
    }
    // The cycle sends every node its first matrix; the expanded rows are
    // those sent.
    gang_->do_dispatching();
    std::vector<Row> rows = query(1, QueryParms::QUERY_HOST, {mach(0), mach(4)});
    // The count is asserted before the loop, which would check nothing if no row came back.
    ASSERT_EQ(rows.size(), 2u);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.cpus, 2);
        if (r.name == mach(0))
            EXPECT_EQ(r.slots, (std::vector<std::string>{id(s), "", id(s), ""}));
        else
            EXPECT_EQ(r.slots, (std::vector<std::string>{"", "", "", ""}));  // a first send goes whole
    }
}

TEST_F(GangSetTree, WithoutAGangSchedulerTheQueryHasNoMachines) {
    d_.scheduler.reset();
    // The fixture's pointer goes with the scheduler, so that nothing follows it afterwards.
    // query() still expects one object in the answer; only its list of machines is empty.
    gang_ = nullptr;
    EXPECT_TRUE(query(0, QueryParms::QUERY_ALL, {}).empty());
}

// set_initiators as a start daemon's report calls it: "serverpath" read,
// the machine locked.
void report_initiators(cm& d, cmMachine* m, ClassRec* c) {
    // The class list is replaced, not extended: after the report the machine offers this one class
    // with four starters, whatever it had before.
    m->run_policy.classes.clear();
    cmMachine::RunClassPolicy rc;
    rc.name = c->name();
    rc.max_starters = 4;
    m->run_policy.classes.push_back(rc);
    m->run_policy.max_starters = 4;
    TracedLock::read(d.serverpath_lock, "test", "serverpath");
    m->lock("test");
    m->set_initiators();
    m->unlock("test");
    TracedLock::release(d.serverpath_lock, "test", "serverpath");
}

TEST_F(GangSetTree, AMachinesFirstInitiatorsPutItIntoASet) {
    make_sets();
    struct Case {
        const char* what;
        bool first_report_done;  // its first report was processed before
        bool running_step;       // a step runs on it and on machine 5
    };
    const Case cases[] = {
        {"an idle machine joins a set of its domain", false, false},
        {"a machine reporting again is left alone", true, false},
        {"a machine sharing a step joins that step's set", false, true},
    };
    // The model's own machines are 0 to 7, and each case adds one, so the cases use 8, 9 and 10.
    // The number is also the machine's position in machines_.
    int made = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = machine(made, true);
        ASSERT_NE(m, nullptr);
        machines_.push_back(m);
        const int number = made++;
        if (c.first_report_done) m->set(MACH_FIRST_STARTD_REPORT);
        // The step is committed before the report, so the link to machine 5 already exists when
        // the initiators are set.
        if (c.running_step) commit(step(2, 2), {5, number}, 0);
        // Taken after the commit, so that a difference between before and after comes from the
        // report alone.
        const std::vector<std::vector<int>> before = set_members();
        report_initiators(d_, m, cls_);
        const bool member = [&] {
            // Membership is asked under the tree's lock, and the result is kept in a local so that
            // the lock is released before returning.
            DisjointSetTree& t = gang_->placement().disjoint_sets();
            t.write_lock("test");
            const bool held = t.holds(m->index);
            t.unlock("test");
            return held;
        }();
        EXPECT_EQ(member, !c.first_report_done);
        const std::vector<std::vector<int>> after = set_members();
        auto has = [](const std::vector<int>& set, int i) { return std::find(set.begin(), set.end(), i) != set.end(); };
        if (c.first_report_done) {
            EXPECT_EQ(after, before);
        } else {
            // Exactly one set gained the machine, and no set was made.
            int with = 0;
            // A count of 0 would mean that the machine was left out, and 2 that the sets are no
            // longer disjoint.
            for (const std::vector<int>& one : after) with += has(one, number) ? 1 : 0;
            EXPECT_EQ(with, 1);
            EXPECT_EQ(after.size(), before.size());
        }
        if (c.running_step) {
            // The step links it to machine 5: the set of 4..7 took it.
            bool together = false;
            for (const std::vector<int>& one : after) together = together || (has(one, 5) && has(one, number));
            EXPECT_TRUE(together);
        }
    }
}

TEST_F(GangSetTree, TheSetsTreeLockRanksAfterTheQueuesAndBeforeSetsClassesMachinesAndSteps) {
    const LockRank* tree = lock_rank_of("Gdisjsetpath");
    ASSERT_NE(tree, nullptr);
    EXPECT_FALSE(tree->nests);
    // A lower rank is taken earlier, so these two must come before the tree, and the locks listed
    // next after it.
    for (const char* before : {"serverpath", "Update Queues"}) EXPECT_LT(lock_rank_of(before)->rank, tree->rank);
    for (const char* after : {"classpath", "cm_machine", "Step", "Matrix Manager List"})
        EXPECT_GT(lock_rank_of(after)->rank, tree->rank) << after;
    // The cycle's order, taken whole.
    DisjointSetTree& sets = gang_->placement().disjoint_sets();
    cmMachine* m = machines_[0];
    // The count is compared with this starting value and not with zero, so locks already held do
    // not upset the check.
    const int held = lock_ranks_held();
    d_.serverpath_lock.p();
    d_.update_queues.p();
    sets.write_lock("test");
    TracedLock::write(d_.classpath.lock(), "test", "classpath");
    // Classpath is released before the machine is locked, so it is not in the count below:
    // serverpath, Update Queues, the tree and the machine make four.
    TracedLock::release(d_.classpath.lock(), "test", "classpath");
    m->lock("test");
    if (lock_check_enabled()) {
        EXPECT_EQ(lock_ranks_held(), held + 4);
    }
    m->unlock("test");
    sets.unlock("test");
    d_.update_queues.v();
    d_.serverpath_lock.v();
    EXPECT_EQ(lock_ranks_held(), held);
}

// Every slice of every machine busy: slice 0 of machine i frees at
// now + 100 (i + 1), slice 1 much later. The top step's nodes each need one
// machine; node 1 asks two tasks a machine and node 0 one.
TEST_F(GangSetTree, ATopStepWithATaskGeometryReservesItsNodesInTheStepsOrder) {
    make_sets();
    // Read once, so that the end times set here and the reservation time checked at the end share
    // one base.
    const int now = static_cast<int>(Clock::now());
    for (int i = 0; i < 8; ++i)
        for (int mpl = 0; mpl < 2; ++mpl) {
            // One machine with two tasks takes both CPUs of a slice, so these sixteen steps leave
            // no free place anywhere.
            cmStep* r = step(1, 2);
            commit(r, {i}, mpl);
            d_.update_queues.p();
            Step::writeLock(r, "test", __LINE__);
            // The step leaves its queue before its state changes and is filed again after, so that
            // it is queued as a running step.
            d_.dequeue_step(r);
            r->change_state(Step::RUNNING);
            d_.enqueue_step(r);
            // Slice 0 ends at now + 100 on machine 0, now + 200 on machine 1 and now + 800 on
            // machine 7. Slice 1 ends far later on all of them, so the earliest places are in
            // slice 0.
            r->expected_end = r->hard_end = mpl == 0 ? now + 100 * (i + 1) : now + 100000;
            Step::unlock(r, "test", __LINE__);
            d_.update_queues.v();
        }
    struct Case {
        const char* what;
        const char* geometry;
        int first, second;  // the machine node 0 and node 1 get
    };
    // The node that reserves first gets machine 0, the earliest to free, and the other gets
    // machine 1. Without a geometry node 0 goes first, giving 0 and 1. With it node 1 goes first,
    // so node 0 gets machine 1 and node 1 gets machine 0.
    const Case cases[] = {
        {"without a geometry the nodes reserve as they come", "", 0, 1},
        {"with one the larger group reserves first", "{(0) (1,2)}", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        jobs_.push_back(nullptr);
        cmStep* top = cm_test_step(jobs_.back(), "node1", next_job(7000), 0, "carol", "crew", cls_->name());
        // Node 0 gets one task and node 1 two, which matches the groups (0) and (1,2) of the
        // geometry.
        for (int tasks : {1, 2}) {
            auto* n = new Node;
            n->setInstances(1, 1);
            auto* t = new Task;
            t->setNumTasks(tasks);
            n->addTask(t);
            top->addNode(n);
        }
        // The geometry is set before initialize(), after which the node order is expected to be in
        // place.
        top->taskGeometry = String(c.geometry);
        ASSERT_TRUE(top->initialize());
        top->stepVars().wallClockLimit.set(3600, 3600);
        if (*c.geometry) {
            ASSERT_NE(top->extra_if_any(), nullptr);
            // Group (1,2) has two tasks against one in (0), so node 1 comes before node 0.
            EXPECT_EQ(top->extra_if_any()->node_order, (std::vector<int>{1, 0}));
        }
        // The locks are taken in rank order: serverpath, Update Queues, the tree, then the step.
        // The cycle begins and ends while the tree's lock is held, and the step is unlocked before
        // the cycle ends.
        d_.serverpath_lock.p();
        d_.update_queues.p();
        DaemonGangPlacement& h = gang_->placement();
        h.disjoint_sets().write_lock("test");
        h.begin_cycle();
        Backfill map(2, 1024);
        map.step = top;
        map.user = top->user_rec;
        map.group = top->group_rec;
        map.schedd = top->schedd_machine;
        map.class_rec = top->class_rec;
        std::vector<Backfill*> held;
        Step::writeLock(top, "test", __LINE__);
        const int rc = gang_->schedule_top_dog(top, &map, held);
        Step::unlock(top, "test", __LINE__);
        h.end_cycle();
        h.disjoint_sets().unlock("test");
        d_.update_queues.v();
        d_.serverpath_lock.v();
        // With every slice busy the step cannot start now; -1 comes with a reservation for later,
        // which the checks below read from the map.
        EXPECT_EQ(rc, -1);
        // The map is keyed by a machine's index, while the cases name positions in machines_.
        // Listing each machine found, instead of testing one, also shows when a node reserved more
        // than its single machine.
        auto reserved = [&](int node) {
            std::vector<int> out;
            for (size_t i = 0; i < machines_.size(); ++i)
                if (map.test(node, machines_[i]->index)) out.push_back(static_cast<int>(i));
            return out;
        };
        EXPECT_EQ(reserved(0), std::vector<int>{c.first});
        EXPECT_EQ(reserved(1), std::vector<int>{c.second});
        // The nodes start together, so the later machine decides: machine 0 frees at now + 100 and
        // machine 1 at now + 200. The order of the nodes changes who gets which machine, not the
        // time.
        EXPECT_EQ(map.delay_time, now + 200);
    }
}

// This and the next two functions run as the statement of a death test. Each ends with the lock
// that must abort, so none of them releases what it took.
void machine_then_tree() {
    DisjointSetTree tree;
    cmMachine m;
    m.lock("test");
    tree.write_lock("test");
}

void classpath_then_tree() {
    DisjointSetTree tree;
    TracedLock::write(cm_test_model().classpath.lock(), "test", "classpath");
    // The shared mode is used here, so that a reader of the tree is shown to be held to the same
    // order as a writer.
    tree.read_lock("test");
}

void tree_then_queues() {
    DisjointSetTree tree;
    tree.write_lock("test");
    cm_test_model().update_queues.p();
}

TEST(GangSetTreeLockOrder, TheTreeTakenAgainstTheOrderAborts) {
    // In this style the child process runs the test again from its start instead of going on from
    // a plain fork, which matters when the process may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without the rank check nothing would abort, and the statement could return or wait on a
    // lock, so the test is skipped.
    if (!lock_check_enabled()) GTEST_SKIP() << "this build does not check lock ranks";
    cm_test_model();
    struct Fault {
        const char* what;
        void (*take)();
        // The lock whose request must abort; held is the one the thread already has. For the first
        // case the tree is requested while a machine is locked.
        const char* taken;
        const char* held;
    };
    const Fault cases[] = {
        {"a machine, then the tree", machine_then_tree, "Gdisjsetpath", "cm_machine"},
        {"classpath, then the tree shared", classpath_then_tree, "Gdisjsetpath", "classpath"},
        {"the tree, then Update Queues", tree_then_queues, "Update Queues", "Gdisjsetpath"},
    };
    for (const Fault& f : cases) {
        SCOPED_TRACE(f.what);
        // The text is a regular expression, hence the escaped brackets. Any number is accepted as
        // the rank, so renumbering the ranks does not break the test while the order stays.
        EXPECT_DEATH(f.take(), std::string("Lock order fault: ") + f.taken +
                                   " \\(rank [0-9]+\\) taken while this thread holds " + f.held);
    }
}

}  // namespace
