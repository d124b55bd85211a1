// The server path in process, with the central manager's object: the
// start daemons' records put their machines on it in MACHPRIO order, a
// record with a new load re-sorts its machine, a machine that is not Idle,
// Running or Busy, whose START is false or that has no starters stays off
// (and one that leaves is taken off); the load adjustment of a start; the
// load-change rule of a report; the order itself.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "config/WqConfigRecords.h"
#include "core/Reservations.h"
#include "core/cm.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "reservations/Reservation.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "thread/Clock.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"

namespace {

class ServerPath : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cm-serverpath-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        configure("");
    }
    // Writes the configuration (`extra` after its own lines) and the
    // administration file, and has the daemon read them.
    void configure(const std::string& extra) {
        std::ofstream(dir_ + "/Waveq_config")
            << "ADMIN_FILE = " << dir_ << "/Waveq_admin\nLOG = " << dir_ << "\nMACHPRIO = 10 - LoadAvg\n"
            << extra;
        std::ofstream admin(dir_ + "/Waveq_admin");
        admin << "cm: type = machine\n\tcentral_manager = true\n";
        for (const char* n : {"sp1", "sp2", "sp3", "sp4", "sp5", "sp6", "sp7", "sp8", "spres"})
            admin << n << ": type = machine\n";
        admin << "spoff: type = machine\n\tSTART = F\n";
        admin.close();
        ReadOptions o;
        o.configPath = (dir_ + "/Waveq_config").c_str();
        o.hostName = "cm";
        ConfigErrors errors;
        ASSERT_TRUE(WqConfigRecords::reread(o, errors));
        daemon.serverpath_lock.p();
        daemon.update_queues.p();
        daemon.read_settings();
        daemon.update_queues.v();
        daemon.serverpath_lock.v();
    }
    void TearDown() override {
        EXPECT_TRUE(cm::wait_serverpath_threads(10000));
        // The orders the reports queued to the machines' schedule daemons
        // end with their queues, before the records and this daemon object
        // are taken apart.
        MachineQueue::shutdownAll();
        daemon.serverpath_lock.p();
        // The machine records outlive this daemon object: they leave its path.
        for (cmMachine* m : order_of_path()) {
            daemon.serverpath.do_dequeue(m);
            m->clear(MACH_ON_SERVERPATH);
        }
        daemon.serverpath_lock.v();
        std::remove((dir_ + "/Waveq_config").c_str());
        std::remove((dir_ + "/Waveq_admin").c_str());
        ::rmdir(dir_.c_str());
    }
    cmMachine* machine(const char* name) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        EXPECT_NE(m, nullptr) << name;
        return m;
    }
    // The start daemon's report of `name`.
    int report(const char* name, double load, const char* state = "Idle", int cpus = 2, int config = 1000) {
        WqMachine w;
        w.init(name);
        w.set_cpus(cpus);
        w.set_load_average(load);
        w.set_startd_state(state);
        w.set_startd_config_time(config);
        w.set_architecture("x86_64");
        w.set_opsys("OVX");
        w.set_opsys_kind(2);
        wq::StartdInfoBody body;
        EXPECT_EQ(body.set_machine(&w, wq::TC_StartdInfo), 1);
        const int rc = machine(name)->startdInfo(body.record);
        body.release();
        EXPECT_TRUE(cm::wait_serverpath_threads(10000));
        return rc;
    }
    // The schedule daemon's record of `name`, as a schedule daemon makes it
    // (nothing of the start daemon's figures).
    int schedd_report(const char* name) {
        WqMachine w;
        w.init(name);
        wq::ScheddInfoBody body;
        EXPECT_EQ(body.set_machine(&w, wq::TC_ScheddInfo), 1);
        const int rc = machine(name)->scheddInfo(body.record);
        body.release();
        return rc;
    }
    std::vector<cmMachine*> order_of_path() {
        std::vector<cmMachine*> out;
        BT_Path::Stack p(0, 5);
        for (void* e = daemon.serverpath.cursor().locate_first(p); e; e = daemon.serverpath.cursor().locate_next(p))
            out.push_back(static_cast<cmMachine*>(e));
        return out;
    }
    std::string path() {
        daemon.serverpath_lock.p();
        std::string s;
        for (cmMachine* m : order_of_path()) s += std::string(s.empty() ? "" : " ") + m->name().c_str();
        daemon.serverpath_lock.v();
        return s;
    }

    cm daemon;
    std::string dir_;
};

TEST_F(ServerPath, MachinesJoinInMachprioOrderAndALoadChangeResortsThem) {
    LogCapture log(D_ALWAYS | D_MACHINE | D_NEGOTIATE);
    ASSERT_EQ(report("sp1", 1.0), 1);
    ASSERT_EQ(report("sp2", 3.0), 1);
    ASSERT_EQ(report("sp3", 2.0), 1);
    EXPECT_EQ(path(), "sp1 sp3 sp2");
    EXPECT_TRUE(machine("sp1")->has(MACH_ON_SERVERPATH));
    EXPECT_FLOAT_EQ(machine("sp1")->machprio_key, 9.0f);
    EXPECT_EQ(log.count("Marking startd available in machine object for sp1"), 1);
    EXPECT_EQ(log.count("All initiators accounted for; machine sp2"), 1);
    EXPECT_EQ(log.count("do_update_server_path requests NEGOTIATOR CYCLE"), 3);
    // sp2's load falls by more than the increment: it moves to the head.
    ASSERT_EQ(report("sp2", 0.0), 1);
    EXPECT_EQ(path(), "sp2 sp1 sp3");
    // sp1 reports the same load again: nothing moves, no thread.
    const int threads = log.count("update server path thread with machine sp1");
    ASSERT_EQ(report("sp1", 1.0), 1);
    EXPECT_EQ(log.count("update server path thread with machine sp1"), threads);
    EXPECT_EQ(path(), "sp2 sp1 sp3");
    // sp3 drains: it leaves the path and what was assigned on it is released.
    ASSERT_EQ(report("sp3", 2.0, "Drain"), 1);
    EXPECT_EQ(path(), "sp2 sp1");
    EXPECT_FALSE(machine("sp3")->has(MACH_ON_SERVERPATH));
    EXPECT_EQ(log.count("Deleting machine sp3 from server list"), 1);
    // Its start daemon ends: sp1 leaves too.
    // Found before its lock is taken: the registry's lock comes first.
    cmMachine* sp1 = machine("sp1");
    sp1->lock("test");
    sp1->clear(MACH_STARTD_UP);
    sp1->set_startd_state("Down");
    daemon.update_serverpath(sp1);
    sp1->unlock("test");
    EXPECT_TRUE(cm::wait_serverpath_threads(10000));
    EXPECT_EQ(path(), "sp2");
}

TEST_F(ServerPath, AMachineThatCannotTakeAStepStaysOff) {
    LogCapture log(D_ALWAYS | D_MACHINE | D_NEGOTIATE);
    ASSERT_EQ(report("spoff", 0.0), 1);
    EXPECT_EQ(log.count("spoff START expression evaluates to FALSE"), 1);
    ASSERT_EQ(report("sp4", 0.0, "Drain"), 1);
    ASSERT_EQ(report("sp5", 0.0, "Idle", 0), 1);  // no CPUs: no starters
    EXPECT_EQ(machine("sp5")->max_starters_cm, 0);
    EXPECT_EQ(path(), "");
    EXPECT_EQ(log.count("update server path thread"), 0);
    // More CPUs under the same configuration recount nothing; a new
    // configuration does. Equal priorities are ordered by name.
    ASSERT_EQ(report("sp5", 0.0), 1);
    EXPECT_EQ(machine("sp5")->max_starters_cm, 0);
    ASSERT_EQ(report("sp5", 0.0, "Idle", 2, 1001), 1);
    EXPECT_EQ(machine("sp5")->max_starters_cm, 2);
    ASSERT_EQ(report("sp4", 0.0), 1);
    EXPECT_EQ(path(), "sp4 sp5");
    // A record that does not decode changes nothing.
    char junk[] = {0, 0, 0, 17, 1, 2, 3};
    datum d;
    d.bytes = junk;
    d.size = sizeof junk;
    EXPECT_EQ(machine("sp4")->startdInfo(d), 0);
    EXPECT_EQ(log.count("Cannot receive update info from startd at sp4"), 1);
    EXPECT_EQ(path(), "sp4 sp5");
}

// A reservation that names a machine it does not hold yet (its name came
// while the central manager had no record of it) binds the machine on its
// start daemon's first report; one that has ended does not, and a later
// report binds nothing again.
TEST_F(ServerPath, TheFirstReportBindsTheReservationsThatNameTheMachine) {
    LogCapture log(D_ALWAYS | D_RESERVATION);
    const int now = static_cast<int>(Clock::now());
    auto named = [&](const char* id, int state) {
        auto* r = new cmReservation;
        r->reservation_id = id;
        r->start_time = now + 3600;
        r->duration = 600;
        r->state = state;
        // The names alone, as when they came before the machine's record.
        r->reserved_nodes.insert(String("spres"));
        r->reserved_nodes.insert(String("nowhere"));
        daemon.update_queues.p();
        EXPECT_TRUE(daemon.reservations.insert(r));
        daemon.update_queues.v();
        return r;
    };
    cmReservation* waiting = named("cm.1.r", RESERVATION_WAITING);
    cmReservation* ended = named("cm.2.r", RESERVATION_COMPLETE);
    cmMachine* m = machine("spres");
    EXPECT_FALSE(waiting->holds(m));
    EXPECT_EQ(m->reservation_count(), 0);

    ASSERT_EQ(report("spres", 0.0), 1);
    EXPECT_TRUE(m->has(MACH_FIRST_STARTD_REPORT));
    EXPECT_TRUE(waiting->holds(m));
    EXPECT_EQ(waiting->machine_count(), 1);
    EXPECT_EQ(waiting->reserved_nodes.size(), 2);
    EXPECT_FALSE(ended->holds(m));
    std::vector<String> names = m->reservation_names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], String("cm.1.r"));
    EXPECT_EQ(m->next_reservation_setup_time, waiting->start_time - waiting->setup_time);

    // The next report leaves the binding as it is.
    ASSERT_EQ(report("spres", 0.0), 1);
    EXPECT_EQ(m->reservation_count(), 1);
    EXPECT_EQ(log.count("reservation cm.1.r names machine spres"), 1);
    EXPECT_EQ(log.count("reservation cm.2.r names machine spres"), 0);

    // The machine record outlives the reservations.
    waiting->removeAllMachines();
    daemon.update_queues.p();
    EXPECT_TRUE(daemon.reservations.erase(String("cm.1.r")));
    EXPECT_TRUE(daemon.reservations.erase(String("cm.2.r")));
    daemon.update_queues.v();
}

TEST_F(ServerPath, AStartRaisesTheLoadByTheIncrementPerTask) {
    ASSERT_EQ(report("sp6", 1.0), 1);
    cmMachine* m = machine("sp6");
    daemon.serverpath_lock.p();
    daemon.serverpath.do_dequeue(m);
    m->lock("test");
    m->adjust_loadavg(2);  // two tasks of 0.5 each
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 2.0f);
    EXPECT_FLOAT_EQ(m->machprio_key, 8.0f);
    EXPECT_FLOAT_EQ(m->new_machprio, 8.0f);
    EXPECT_DOUBLE_EQ(m->load_average(), 1.0);  // the reported load is kept
    m->adjust_loadavg(1);                      // on top of the adjusted one
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 2.5f);
    m->unlock("test");
    daemon.serverpath.do_enqueue(m, m);
    daemon.serverpath_lock.v();
}

TEST_F(ServerPath, ALoadChangeCountsOnlyPastTheIncrement) {
    struct Case {
        double reported;
        float adjusted;
        int adjustments;
        int changed;
    };
    const Case cases[] = {
        {1.5, 1.0f, 0, 0},  // risen by exactly the increment: not a change
        {1.6, 1.0f, 0, 1},  // risen past it
        {0.4, 1.0f, 0, 1},  // fallen past it, no adjustment pending
        {0.4, 1.0f, 1, 0},  // fallen past it, but a start raised the figure
    };
    cmMachine m;
    m.init("load.example");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reported);
        m.set_load_average(k.reported);
        m.adjusted_loadavg = k.adjusted;
        m.adjustment_count = k.adjustments;
        m.swap_at_update = m.swap();
        m.disk_at_update = m.disk();
        EXPECT_EQ(m.update_from_context(0), k.changed);
    }
}

TEST(ServerPathOrder, HigherPriorityFirstThenByName) {
    cmMachine a, b;
    a.init("alpha.example");
    b.init("beta.example");
    struct Case {
        float pa, pb;
        int expected;
    };
    const Case cases[] = {{2.0f, 1.0f, -1}, {1.0f, 2.0f, 1}, {1.0f, 1.0f, -1}, {-1.0e9f, -1.0e9f, -1}};
    for (const Case& k : cases) {
        a.machprio_key = k.pa;
        b.machprio_key = k.pb;
        EXPECT_EQ(machine_prio_compare(&a, &b), k.expected) << k.pa << " " << k.pb;
        EXPECT_EQ(machine_prio_compare(&b, &a), -k.expected);
    }
    EXPECT_EQ(machine_prio_compare(&a, &a), 0);
}

}  // namespace

TEST_F(ServerPath, TheScheduleDaemonsRecordLeavesTheStartDaemonsFigures) {
    ASSERT_EQ(report("sp9", 0.5, "Idle", 4), 1);
    cmMachine* m = machine("sp9");
    const int starters = m->max_starters();
    ASSERT_EQ(schedd_report("sp9"), 1);
    EXPECT_EQ(m->cpus(), 4);
    EXPECT_EQ(m->max_starters(), starters);
    EXPECT_EQ(std::string(m->startd_state().c_str()), "Idle");
    EXPECT_DOUBLE_EQ(m->load_average(), 0.5);
    // What steps match on and the preemption's suspend test read.
    EXPECT_EQ(std::string(m->architecture().c_str()), "x86_64");
    EXPECT_EQ(std::string(m->opsys().c_str()), "OVX");
    EXPECT_EQ(m->opsys_kind(), 2);
    EXPECT_NE(path().find("sp9"), std::string::npos);
}

// A machine joining the path, and a report of a machine on it that
// changed, ask for a cycle: at once with a negotiator interval, never with
// interval 0, where cycles run only when asked for directly.
TEST_F(ServerPath, AJoiningOrChangedMachinePostsACycleOnlyWithAnInterval) {
    struct Case {
        const char* interval;
        const char* machine;
        bool posted;
    };
    // Machines of its own: a machine record outlives the daemon object of
    // another test, and keeps that daemon's class records.
    const Case cases[] = {{"60", "sp7", true}, {"0", "sp8", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        configure(std::string("NEGOTIATOR_INTERVAL = ") + c.interval + "\n");
        ASSERT_EQ(daemon.settings().Max_CM_cycle_delay, std::atoi(c.interval));
        LogCapture log(D_NEGOTIATE);
        daemon.negotiation_event.clear();
        ASSERT_EQ(report(c.machine, 1.0), 1);
        EXPECT_NE(path().find(c.machine), std::string::npos);
        EXPECT_EQ(log.count("do_update_server_path requests NEGOTIATOR CYCLE"), 1);
        EXPECT_EQ(daemon.negotiation_event.posted() != 0, c.posted);
        // Its start daemon seen down and up again: the same load, no move.
        cmMachine* m = machine(c.machine);
        m->lock("test");
        m->clear(MACH_STARTD_UP);
        m->unlock("test");
        daemon.negotiation_event.clear();
        ASSERT_EQ(report(c.machine, 1.0), 1);
        EXPECT_EQ(log.count("StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE"), 1);
        EXPECT_EQ(daemon.negotiation_event.posted() != 0, c.posted);
    }
}
