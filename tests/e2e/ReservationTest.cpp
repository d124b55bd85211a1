// Advance reservations on four machines of one initiator each under the
// backfill scheduler, every daemon real (a master on each machine, the
// central manager and the one schedule daemon on node1):
// - a permitted user makes a reservation of two machines that starts in
//   about forty seconds; wqqres and wqqres -l list it; it survives a kill
//   of the schedule daemon and of the central manager (the central manager
//   learns it back from the schedule daemon); once it is active the steps
//   of nobody bound to it run only on the two other machines; at its end
//   its machines take a step of all four;
// - a reservation that cannot be placed and an overlapping request are
//   refused with the command's messages; a user without a reservation
//   limit may not make one; wqrmres by another user is refused (status 1),
//   by the owner and by an administrator it cancels;
// - wqmkres -f submits a job command file and reserves the machines its
//   first step needs; every step of the job is bound and runs inside the
//   reservation once it starts; a job whose reservation cannot be made
//   stays unbound and is said to.
// - with PREEMPT_FOR_RESERVATIONS on, a reservation made over a machine
//   that runs a preemptable step of nobody bound to it preempts that step
//   at its set-up, and the bound step runs there once it is active.
// - a reservation of a machine whose start daemon has not reported yet, or
//   that the central manager learnt back while the machine was not in its
//   configuration, binds the machine at the start daemon's first report:
//   wqstatus -l lists it there and its bound step runs there.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "E2eTools.h"
#include "JobRoad.h"

namespace {

using namespace wqtest;

constexpr const char* kMachines[] = {"node1", "node2", "node3", "node4"};
constexpr const char* kFirst = "node1";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

using wqe2e::in_seconds;

class Reservations : public ::testing::Test {
protected:
    void SetUp() override {
        if (!running_as_root()) GTEST_SKIP() << "the commands' users are plain users: root is needed to make them";
        owner_ = std::make_unique<TestUser>("wqrsv1");
        other_ = std::make_unique<TestUser>("wqrsv2");
        ASSERT_TRUE(owner_->ok()) << owner_->error();
        ASSERT_TRUE(other_->ok()) << other_->error();
        ClusterSpec spec;
        const Keywords debug = {{"SCHEDD_DEBUG", "D_SCHEDD D_RESERVATION D_FULLDEBUG"},
                                {"NEGOTIATOR_DEBUG", "D_NEGOTIATE D_RESERVATION D_FULLDEBUG"},
                                {"STARTD_DEBUG", "D_STARTD"}};
        const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
        for (int i = 0; i < 4; ++i) spec.machine(kMachines[i], addresses[i], i == 0 ? "true" : "", debug);
        for (MachineSpec& m : spec.machines) m.schedd = m.name == kFirst;
        spec.set("ACCT", "A_ON A_RES");
        spec.set("SCHEDULER_TYPE", "BACKFILL");
        spec.set("MAX_STARTERS", "1");
        spec.set("NEGOTIATOR_INTERVAL", "10");
        spec.set("RESERVATION_SETUP_TIME", "5");
        spec.set("RESERVATION_MIN_ADVANCE_TIME", "0");
        // The owner may hold reservations; the other user has no limit
        // written, which permits none.
        spec.stanza(owner_->name(), "user", {{"max_reservations", "4"}});
        configure(spec);
        c_ = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c_->ok()) << c_->error();
        know_machines(*c_);
        std::string why;
        for (TestUser* u : {owner_.get(), other_.get()}) {
            dirs_[u->name()] = c_->dir() + "/home/" + u->name();
            ASSERT_TRUE(make_user_dir(*u, dirs_[u->name()], &why)) << why;
        }
        WQ_START_MUNGE(*c_);
        const std::vector<std::string> first = startedFirst();
        ASSERT_TRUE(start_masters(*c_, first, &masters_, &why)) << why;
        const std::string cm = c_->logPath(kFirst, Daemon::Negotiator);
        for (const std::string& m : first)
            ASSERT_TRUE(c_->waitForLog(cm, "Startd on machine " + m + " is up", masters_[kFirst], Ms(60000)));
        ASSERT_TRUE(c_->waitForLog(cm, "Schedd on machine node1 is up", masters_[kFirst], Ms(60000)));
    }

    // What a fixture of its own adds to the cluster.
    virtual void configure(ClusterSpec&) {}
    // The machines whose masters the set-up starts (the central manager's
    // first).
    virtual std::vector<std::string> startedFirst() const {
        return std::vector<std::string>(std::begin(kMachines), std::end(kMachines));
    }

    RunResult as(const TestUser& u, std::vector<std::string> argv) {
        argv[0] = command_program(argv[0]);
        return run_as(*c_, u, kFirst, argv, dirs_[u.name()]);
    }
    RunResult asAdmin(std::vector<std::string> argv) {
        argv[0] = command_program(argv[0]);
        return c_->run(kFirst, argv);
    }

    // The identifier that wqmkres reported, or empty.
    static std::string made(const RunResult& r) {
        std::smatch m;
        const std::string out = r.out;
        if (std::regex_search(out, m, std::regex("The reservation (\\S+) has been successfully made"))) return m[1];
        return "";
    }

    std::string longListing(const std::string& id) { return as(*owner_, {"wqqres", "-l", "-R", id}).out; }

    // The machines of the reservation's -l block.
    std::set<std::string> reservedMachines(const std::string& id) {
        std::set<std::string> out;
        const std::string text = longListing(id);
        const size_t at = text.find("Nodes:");
        if (at == std::string::npos) return out;
        const size_t stop = text.find("Job Steps:", at);
        std::regex node("^ {19}(\\S+)$");
        std::string block = text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
        size_t pos = 0;
        while (pos < block.size()) {
            const size_t nl = block.find('\n', pos);
            const std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            std::smatch m;
            if (std::regex_match(line, m, node)) out.insert(m[1]);
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        return out;
    }

    void writeFile(const TestUser& u, const std::string& name, const std::string& text, int mode = 0644) {
        const std::string path = dirs_[u.name()] + "/" + name;
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), u.uid(), u.gid()), 0) << path;
    }

    // With `held`, the step waits in user hold (to be bound before it can
    // start).
    std::string submit(const TestUser& u, const std::string& name, int nodes, const std::string& program,
                       bool held = false) {
        std::string jcf = "# @ job_name = " + name + "\n";
        if (held) jcf += "# @ hold = user\n";
        if (nodes > 1) jcf += "# @ job_type = parallel\n# @ node = " + std::to_string(nodes) + "\n";
        jcf += "# @ wall_clock_limit = 300\n# @ executable = " + program +
               "\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
        writeFile(u, name + ".cmd", jcf);
        RunResult r = as(u, {"wqsubmit", name + ".cmd"});
        const std::string job = submitted_job(r.out + r.err);
        EXPECT_TRUE(r.status.ok() && !job.empty()) << r.describe();
        return job.empty() ? "" : job + ".0";
    }

    std::string stepListing(const std::string& step) { return as(*owner_, {"wqq", "-l", step}).out; }

    // Reservation `id` active, then its bound step running.
    void waitBoundRunning(const std::string& id, const std::string& bound) {
        ASSERT_TRUE(c_->waitFor([&] { return has(longListing(id), "Status: ACTIVE"); }, Ms(90000),
                                "the reservation active", masters_[kFirst]))
            << longListing(id);
        ASSERT_TRUE(c_->waitFor([&] { return has(stepListing(bound), "Status: Running"); }, Ms(60000),
                                "the bound step running", masters_[kFirst]))
            << stepListing(bound);
    }

    // A step of `program` submitted held, bound to reservation `id` and
    // released (it waits for the reservation without a hold).
    void submitBound(const std::string& id, const std::string& program, std::string& bound) {
        bound = submit(*owner_, "bound", 1, program, true);
        ASSERT_FALSE(bound.empty());
        RunResult b = as(*owner_, {"wqbind", "-R", id, bound});
        EXPECT_TRUE(b.status.ok()) << b.describe();
        ASSERT_TRUE(c_->waitFor([&] { return has(stepListing(bound), "Reservation ID: " + id); }, Ms(30000),
                                "the step bound", masters_[kFirst]))
            << stepListing(bound);
        RunResult released = as(*owner_, {"wqhold", "-r", bound});
        EXPECT_TRUE(released.status.ok()) << released.describe();
    }

    // The machine a running step was given, from wqq -l.
    std::string allocatedHost(const std::string& step) {
        std::smatch m;
        const std::string text = stepListing(step);
        if (std::regex_search(text, m, std::regex("Allocated Host: (\\S+)"))) return m[1];
        return "";
    }

    // Every machine a running step was given, from wqq -l's node blocks.
    std::set<std::string> allocatedHosts(const std::string& step) {
        std::set<std::string> out;
        const std::string text = stepListing(step);
        const std::regex host("(?:Allocated Hosts : |\\+ )([^:\\s]+):");
        for (std::sregex_iterator it(text.begin(), text.end(), host), end; it != end; ++it) out.insert((*it)[1]);
        return out;
    }

    bool inHistory(const std::string& step) {
        for (const HistoryJob& j : read_history(c_->dirs(kFirst).spool + "/history"))
            for (const HistoryStep& s : j.steps)
                if (s.id == step) return true;
        return false;
    }

    // Kills a daemon of node1 and waits for its master to start it again.
    void restart(const std::string& daemon, const std::string& upLine) {
        const std::vector<pid_t> pids = daemon_pids(*c_, kFirst, daemon);
        ASSERT_FALSE(pids.empty());
        const std::string log =
            daemon == "Negotiator" ? c_->logPath(kFirst, Daemon::Negotiator) : c_->logPath(kFirst, Daemon::Schedd);
        const size_t before = slurp_size(log);
        ASSERT_EQ(::kill(pids.back(), SIGKILL), 0);
        ASSERT_TRUE(c_->waitFor([&] { return daemon_pids(*c_, kFirst, daemon).size() > pids.size(); }, Ms(60000),
                                ("the master restarts the " + daemon).c_str(), masters_[kFirst]));
        ASSERT_TRUE(c_->waitFor([&] { return slurp_from(log, before).find(upLine) != std::string::npos; }, Ms(60000),
                                (daemon + ": " + upLine).c_str(), masters_[kFirst]));
    }
    static size_t slurp_size(const std::string& path) {
        std::ifstream in(path, std::ios::ate);
        return in ? static_cast<size_t>(in.tellg()) : 0;
    }
    static std::string slurp_from(const std::string& path, size_t from) {
        std::ifstream in(path);
        if (!in) return "";
        in.seekg(static_cast<std::streamoff>(from));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::unique_ptr<TestUser> owner_, other_;
    std::map<std::string, std::string> dirs_;
    std::unique_ptr<Cluster> c_;
    std::map<std::string, Process*> masters_;
};

TEST_F(Reservations, AReservationIsListedSurvivesRestartsAndGivesItsMachinesBackAtItsEnd) {
    RunResult mk = as(*owner_, {"wqmkres", "-t", in_seconds(45), "-d", "2", "-n", "2"});
    const std::string id = made(mk);
    ASSERT_TRUE(mk.status.ok() && !id.empty()) << mk.describe();

    RunResult q = as(*owner_, {"wqqres"});
    EXPECT_TRUE(q.status.ok()) << q.describe();
    EXPECT_TRUE(has(q.out, "ID                       Owner      ST  Start Time Duration #Nodes")) << q.out;
    EXPECT_TRUE(
        std::regex_search(q.out, std::regex(id.substr(0, 24) + " +" + owner_->name().substr(0, 10) + " +W .* 2 +2\n")))
        << q.out;
    std::string l = longListing(id);
    EXPECT_TRUE(has(l, "=============== Reservation " + id + " ===============")) << l;
    EXPECT_TRUE(has(l, "            Owner: " + owner_->name())) << l;
    EXPECT_TRUE(has(l, "         Duration: 2 minutes")) << l;
    EXPECT_TRUE(has(l, "            Nodes: 2")) << l;
    EXPECT_TRUE(has(l, "           Status: WAITING")) << l;
    const std::set<std::string> reserved = reservedMachines(id);
    ASSERT_EQ(reserved.size(), 2u) << l;

    // The schedule daemon keeps it in its store; the central manager learns
    // it back from the schedule daemon.
    ASSERT_NO_FATAL_FAILURE(restart("Schedd", "RES_SYNC: Sent 1 reservations to CM"));
    ASSERT_NO_FATAL_FAILURE(restart("Negotiator", "RES_SYNC: Received 1 reservations from schedd on node1"));
    ASSERT_TRUE(c_->waitFor([&] { return has(longListing(id), "            Nodes: 2"); }, Ms(30000),
                            "the reservation back at the central manager", masters_[kFirst]))
        << longListing(id);
    EXPECT_EQ(reservedMachines(id), reserved);

    ASSERT_TRUE(c_->waitFor([&] { return has(longListing(id), "Status: ACTIVE"); }, Ms(90000), "the reservation active",
                            masters_[kFirst]))
        << longListing(id);
    // At its end its machines come back: a step of all four runs, and the
    // schedule daemon writes the reservation's history record.
    ASSERT_TRUE(c_->waitFor([&] { return !has(as(*owner_, {"wqqres"}).out, id.substr(0, 24)); }, Ms(150000),
                            "the reservation gone at its end", masters_[kFirst]))
        << as(*owner_, {"wqqres"}).out;
    const std::string all = submit(*owner_, "all", 4, "/bin/true");
    ASSERT_TRUE(
        c_->waitFor([&] { return inHistory(all); }, Ms(90000), "the step of four machines ending", masters_[kFirst]))
        << stepListing(all);
    const std::string history = c_->dirs(kFirst).spool + "/reservation_history";
    ASSERT_TRUE(c_->waitFor([&] { return has(slurp_from(history, 0), id); }, Ms(30000),
                            "the reservation's history record", masters_[kFirst]));
}

TEST_F(Reservations, ABoundStepRunsInsideItOthersRunOnTheOtherMachines) {
    RunResult mk = as(*owner_, {"wqmkres", "-t", in_seconds(40), "-d", "2", "-n", "2"});
    const std::string id = made(mk);
    ASSERT_TRUE(mk.status.ok() && !id.empty()) << mk.describe();
    const std::set<std::string> reserved = reservedMachines(id);
    ASSERT_EQ(reserved.size(), 2u) << longListing(id);

    const std::string gate = dirs_[owner_->name()] + "/gate";
    writeFile(*owner_, "wait.sh", "#!/bin/sh\nwhile [ ! -f " + gate + " ]; do sleep 0.1; done\n", 0755);
    const std::string wait = dirs_[owner_->name()] + "/wait.sh";
    // Bound before its start, the step waits for it.
    const std::string bound = submit(*owner_, "bound", 1, wait, true);
    ASSERT_FALSE(bound.empty());
    RunResult b = as(*owner_, {"wqbind", "-R", id, bound});
    EXPECT_TRUE(b.status.ok()) << b.describe();
    RunResult released = as(*owner_, {"wqhold", "-r", bound});
    EXPECT_TRUE(released.status.ok()) << released.describe();
    EXPECT_TRUE(has(b.out, "wqbind: Request to bind job steps to reservation " + id + " has been sent to Waveqor."))
        << b.describe();
    ASSERT_TRUE(c_->waitFor([&] { return has(stepListing(bound), "Reservation ID: " + id); }, Ms(30000),
                            "the step bound", masters_[kFirst]))
        << stepListing(bound);
    // Released, it waits for its reservation without a hold.
    EXPECT_TRUE(c_->waitFor([&] { return !has(stepListing(bound), "Status: User Hold"); }, Ms(30000),
                            "the released step no longer held", masters_[kFirst]))
        << stepListing(bound);
    EXPECT_TRUE(has(longListing(id), "        Job Steps: 1")) << longListing(id);
    // wqq -R completes a short identifier (the number alone) to this
    // machine's and lists the step bound to it.
    const std::string number = id.substr(id.find('.') + 1, id.rfind(".r") - id.find('.') - 1);
    RunResult byRes = as(*owner_, {"wqq", "-R", number});
    EXPECT_TRUE(byRes.status.ok()) << byRes.describe();
    EXPECT_TRUE(has(byRes.out, bound.substr(0, bound.rfind('.')))) << byRes.describe();
    RunResult badRes = as(*owner_, {"wqq", "-R", "node1.x.r"});
    EXPECT_EQ(badRes.status.code, 1) << badRes.describe();
    EXPECT_TRUE(has(badRes.out + badRes.err, "7831-252")) << badRes.describe();
    if (!has(longListing(id), "Status: ACTIVE")) {
        EXPECT_FALSE(has(stepListing(bound), "Status: Running")) << "the bound step started before the reservation";
    }

    ASSERT_TRUE(c_->waitFor([&] { return has(longListing(id), "Status: ACTIVE"); }, Ms(90000), "the reservation active",
                            masters_[kFirst]));
    ASSERT_TRUE(c_->waitFor([&] { return has(stepListing(bound), "Status: Running"); }, Ms(60000),
                            "the bound step running", masters_[kFirst]))
        << stepListing(bound);
    EXPECT_EQ(reserved.count(allocatedHost(bound)), 1u) << allocatedHost(bound);

    // Steps of nobody bound to it run on the two other machines only.
    std::vector<std::string> free;
    for (int i = 0; i < 3; ++i) free.push_back(submit(*owner_, "free" + std::to_string(i), 1, wait));
    ASSERT_TRUE(c_->waitFor(
        [&] {
            int n = 0;
            for (const std::string& s : free)
                if (has(stepListing(s), "Status: Running")) ++n;
            return n == 2;
        },
        Ms(60000), "two unbound steps running", masters_[kFirst]));
    int idle = 0;
    for (const std::string& s : free) {
        const std::string text = stepListing(s);
        if (has(text, "Status: Idle")) ++idle;
        if (has(text, "Status: Running")) {
            EXPECT_EQ(reserved.count(allocatedHost(s)), 0u) << s << ": " << text;
        }
    }
    EXPECT_EQ(idle, 1);
    std::ofstream(gate) << "x";
    for (const std::string& s : free)
        ASSERT_TRUE(c_->waitFor([&] { return inHistory(s); }, Ms(120000), (s + " ending").c_str(), masters_[kFirst]));
    // The bound step ends by the same gate, but in its own time.
    EXPECT_TRUE(c_->waitFor([&] { return inHistory(bound); }, Ms(120000), "the bound step ending", masters_[kFirst]));
}

TEST_F(Reservations, AJobCommandFileIsSubmittedAndItsStepsRunInsideTheReservationMadeForIt) {
    const std::string home = dirs_[owner_->name()];
    writeFile(*owner_, "wait.sh", "#!/bin/sh\nwhile [ ! -f \"$1\" ]; do sleep 0.1; done\n", 0755);
    auto step = [&](const std::string& name, int nodes, const std::string& gate) {
        std::string t = "# @ step_name = " + name + "\n";
        if (nodes > 1) t += "# @ job_type = parallel\n# @ node = " + std::to_string(nodes) + "\n";
        return t + "# @ wall_clock_limit = 300\n# @ executable = " + home + "/wait.sh\n# @ arguments = " + home + "/" +
               gate + "\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
    };
    // The first step needs two machines: the reservation gets two.
    writeFile(*owner_, "job.cmd", "# @ job_name = forres\n" + step("wide", 2, "gate0") + step("narrow", 1, "gate1"));
    // One that no window of the cluster can hold.
    writeFile(*owner_, "huge.cmd", "# @ job_name = huge\n" + step("huge", 5, "gate0"));

    RunResult refused = as(*owner_, {"wqmkres", "-t", in_seconds(600), "-d", "2", "-f", "huge.cmd"});
    EXPECT_EQ(refused.status.code, 1) << refused.describe();
    EXPECT_TRUE(has(refused.out,
                    "wqmkres: 7831-876 The reservation has not been created. wq_make_reservation() returns "
                    "RESERVATION_NOT_ENOUGH_MACHINES."))
        << refused.describe();
    std::smatch hm;
    ASSERT_TRUE(std::regex_search(refused.out, hm, std::regex("The steps of job \"(\\S+)\" are not bound")))
        << refused.describe();
    const std::string hugeStep = std::string(hm[1]) + ".0";
    // Unbound, it waits for no machine.
    EXPECT_TRUE(has(stepListing(hugeStep), "     Reservation ID: \n")) << stepListing(hugeStep);
    EXPECT_TRUE(has(stepListing(hugeStep), "Status: Idle")) << stepListing(hugeStep);
    EXPECT_TRUE(as(*owner_, {"wqcancel", hm[1]}).status.ok());

    RunResult mk = as(*owner_, {"wqmkres", "-t", in_seconds(30), "-d", "2", "-f", "job.cmd"});
    const std::string id = made(mk);
    ASSERT_TRUE(mk.status.ok() && !id.empty()) << mk.describe();
    std::smatch jm;
    ASSERT_TRUE(std::regex_search(mk.out, jm, std::regex("The job \"(\\S+)\" has been submitted"))) << mk.describe();
    const std::string job = jm[1];
    EXPECT_TRUE(has(mk.out, "The steps of job \"" + job + "\" are bound to reservation " + id)) << mk.describe();
    const std::set<std::string> reserved = reservedMachines(id);
    ASSERT_EQ(reserved.size(), 2u) << longListing(id);

    const std::string steps[] = {job + ".0", job + ".1"};
    for (const std::string& s : steps) {
        ASSERT_TRUE(c_->waitFor([&] { return has(stepListing(s), "Reservation ID: " + id); }, Ms(30000),
                                (s + " bound").c_str(), masters_[kFirst]))
            << stepListing(s);
    }
    EXPECT_TRUE(has(longListing(id), "        Job Steps: 2")) << longListing(id);
    if (!has(longListing(id), "Status: ACTIVE")) {
        for (const std::string& s : steps) {
            EXPECT_FALSE(has(stepListing(s), "Status: Running")) << s << " started before the reservation";
        }
    }

    ASSERT_TRUE(c_->waitFor([&] { return has(longListing(id), "Status: ACTIVE"); }, Ms(90000), "the reservation active",
                            masters_[kFirst]))
        << longListing(id);
    // Two machines hold one step at a time: whichever runs first is let go
    // once it is seen inside the reservation, then the other.
    const char* gates[] = {"gate0", "gate1"};
    std::set<int> seen;
    for (int round = 0; round < 2; ++round) {
        int running = -1;
        ASSERT_TRUE(c_->waitFor(
            [&] {
                for (int i = 0; i < 2; ++i)
                    if (!seen.count(i) && has(stepListing(steps[i]), "Status: Running")) running = i;
                return running >= 0;
            },
            Ms(90000), "a step of the job running", masters_[kFirst]));
        const std::set<std::string> hosts = allocatedHosts(steps[running]);
        EXPECT_EQ(hosts.size(), running == 0 ? 2u : 1u) << stepListing(steps[running]);
        for (const std::string& h : hosts) {
            EXPECT_EQ(reserved.count(h), 1u) << steps[running] << " on " << h;
        }
        seen.insert(running);
        std::ofstream(home + "/" + gates[running]) << "x";
    }
    for (const std::string& s : steps) {
        ASSERT_TRUE(c_->waitFor([&] { return inHistory(s); }, Ms(60000), (s + " ending").c_str(), masters_[kFirst]));
    }
}

TEST_F(Reservations, ARemoveOnIdleReservationGoesOnceNoBoundStepUsesIt) {
    RunResult mk = as(*owner_, {"wqmkres", "-t", in_seconds(30), "-d", "10", "-n", "1", "-i", "YES"});
    const std::string id = made(mk);
    ASSERT_TRUE(mk.status.ok() && !id.empty()) << mk.describe();
    EXPECT_TRUE(has(longListing(id), "   REMOVE_ON_IDLE: yes")) << longListing(id);
    EXPECT_TRUE(has(longListing(id), "           SHARED: no")) << longListing(id);
    // A step bound to it runs at its start; once it has ended nothing uses
    // the reservation, which goes long before its ten minutes are up.
    const std::string bound = submit(*owner_, "bound", 1, "/bin/true", true);
    RunResult b = as(*owner_, {"wqbind", "-R", id, bound});
    EXPECT_TRUE(b.status.ok()) << b.describe();
    EXPECT_TRUE(as(*owner_, {"wqhold", "-r", bound}).status.ok());
    ASSERT_TRUE(c_->waitFor([&] { return inHistory(bound); }, Ms(120000), "the bound step ending", masters_[kFirst]))
        << stepListing(bound);
    ASSERT_TRUE(c_->waitFor([&] { return !has(as(*owner_, {"wqqres"}).out, id.substr(0, 24)); }, Ms(60000),
                            "the idle reservation removed", masters_[kFirst]))
        << as(*owner_, {"wqqres", "-l"}).out;
}

TEST_F(Reservations, RefusalsAndRemovalsCarryTheCommandsMessages) {
    // More machines than the cluster has.
    RunResult big = as(*owner_, {"wqmkres", "-t", in_seconds(600), "-d", "10", "-n", "5"});
    EXPECT_EQ(big.status.code, 1) << big.describe();
    EXPECT_TRUE(has(big.out,
                    "wqmkres: 7831-876 The reservation has not been created. wq_make_reservation() returns "
                    "RESERVATION_NOT_ENOUGH_MACHINES."))
        << big.describe();

    // A user the administration file gives no reservation limit.
    RunResult none = as(*other_, {"wqmkres", "-t", in_seconds(600), "-d", "10", "-n", "1"});
    EXPECT_EQ(none.status.code, 1) << none.describe();
    EXPECT_TRUE(has(none.out, "returns RESERVATION_NO_PERMISSION.")) << none.describe();

    // Three machines, then a request that overlaps it for two more.
    RunResult first = as(*owner_, {"wqmkres", "-t", in_seconds(600), "-d", "10", "-n", "3"});
    const std::string id = made(first);
    ASSERT_FALSE(id.empty()) << first.describe();
    RunResult overlap = as(*owner_, {"wqmkres", "-t", in_seconds(660), "-d", "10", "-n", "2"});
    EXPECT_EQ(overlap.status.code, 1) << overlap.describe();
    EXPECT_TRUE(has(overlap.out, "returns RESERVATION_NOT_ENOUGH_MACHINES.")) << overlap.describe();
    // One machine is still free for the window.
    RunResult second = as(*owner_, {"wqmkres", "-t", in_seconds(660), "-d", "10", "-n", "1"});
    const std::string id2 = made(second);
    ASSERT_FALSE(id2.empty()) << second.describe();

    // Changes: the owner moves the start, lengthens it, lets another user
    // in and gives back a machine; another user may not change it; an
    // administrator may.
    const std::string before = longListing(id);
    RunResult ch = as(*owner_, {"wqchres", "-t", "+", "5", "-d", "+5", "-U", other_->name(), "-n", "2", "-R", id});
    EXPECT_TRUE(ch.status.ok()) << ch.describe();
    EXPECT_TRUE(has(ch.out, "wqchres: The request to change reservation " + id + " has been sent to Waveqor."))
        << ch.describe();
    std::string after = longListing(id);
    EXPECT_TRUE(has(after, "         Duration: 15 minutes")) << after;
    EXPECT_TRUE(has(after, "            Nodes: 2")) << after;
    EXPECT_TRUE(has(after, "            Users: 1\n                   " + other_->name() + "\n")) << after;
    EXPECT_FALSE(after.substr(after.find("Start Time:"), 40) == before.substr(before.find("Start Time:"), 40))
        << before << after;
    RunResult notMine = as(*other_, {"wqchres", "-d", "20", "-R", id});
    EXPECT_EQ(notMine.status.code, 1) << notMine.describe();
    EXPECT_TRUE(has(notMine.out,
                    "wqchres: 7831-867 Unable to complete the request. wq_change_reservation() returns "
                    "RESERVATION_NO_PERMISSION."))
        << notMine.describe();
    RunResult byAdmin = asAdmin({"wqchres", "-d", "30", "-R", id});
    EXPECT_TRUE(byAdmin.status.ok()) << byAdmin.describe();
    EXPECT_TRUE(has(longListing(id), "         Duration: 30 minutes")) << longListing(id);

    // Another user may not cancel them; the owner and an administrator may.
    RunResult theirs = as(*other_, {"wqrmres", "-R", id});
    EXPECT_EQ(theirs.status.code, 1) << theirs.describe();
    EXPECT_TRUE(has(theirs.out,
                    "wqrmres: 7831-867 Unable to complete the request. wq_remove_reservation() returns "
                    "RESERVATION_NO_PERMISSION."))
        << theirs.describe();
    EXPECT_TRUE(has(as(*owner_, {"wqqres"}).out, id.substr(0, 24)));

    RunResult mine = as(*owner_, {"wqrmres", "-R", id});
    EXPECT_TRUE(mine.status.ok()) << mine.describe();
    EXPECT_TRUE(has(mine.out, "wqrmres: The request to remove reservations has been sent to the central manager."))
        << mine.describe();
    RunResult admin = asAdmin({"wqrmres", "-R", id2});
    EXPECT_TRUE(admin.status.ok()) << admin.describe();
    ASSERT_TRUE(c_->waitFor(
        [&] {
            const std::string out = as(*owner_, {"wqqres"}).out;
            return has(out, "There is currently no reservation status to report.");
        },
        Ms(30000), "both reservations gone", masters_[kFirst]))
        << as(*owner_, {"wqqres", "-l"}).out;
    // Their history records are written by the schedule daemon.
    const std::string spool = c_->dirs(kFirst).spool;
    ASSERT_TRUE(c_->waitForLog(c_->logPath(kFirst, Daemon::Schedd),
                               "RES: RemoveReservationCmd: Removed Reservation " + id2 + " from ReservationQueue",
                               masters_[kFirst], Ms(30000)));
    (void)spool;
}

// The owner as an administrator, with RESERVATION_PRIORITY HIGH, may
// reserve a machine whose running steps are all preemptable; with
// PREEMPT_FOR_RESERVATIONS on, the set-up preempts them by the cluster's
// DEFAULT_PREEMPT_METHOD (VACATE here).
class PreemptingReservations : public Reservations {
protected:
    void configure(ClusterSpec& spec) override {
        spec.admins = {"root", owner_->name()};
        spec.set("RESERVATION_PRIORITY", "HIGH");
        spec.set("PREEMPT_FOR_RESERVATIONS", "true");
        spec.set("DEFAULT_PREEMPT_METHOD", "VACATE");
    }
};

TEST_F(PreemptingReservations, TheSetupPreemptsUnboundWorkAndTheBoundStepStartsAtTheStart) {
    const std::string gate = dirs_[owner_->name()] + "/gate";
    writeFile(*owner_, "wait.sh", "#!/bin/sh\nwhile [ ! -f " + gate + " ]; do sleep 0.1; done\n", 0755);
    const std::string wait = dirs_[owner_->name()] + "/wait.sh";
    const std::string victim = submit(*owner_, "victim", 1, wait);
    ASSERT_FALSE(victim.empty());
    ASSERT_TRUE(c_->waitFor([&] { return has(stepListing(victim), "Status: Running"); }, Ms(60000),
                            "the unbound step running", masters_[kFirst]))
        << stepListing(victim);
    const std::string host = allocatedHost(victim);
    ASSERT_FALSE(host.empty()) << stepListing(victim);

    RunResult mk = as(*owner_, {"wqmkres", "-t", in_seconds(40), "-d", "2", "-h", host});
    const std::string id = made(mk);
    ASSERT_TRUE(mk.status.ok() && !id.empty()) << mk.describe();
    std::string bound;
    ASSERT_NO_FATAL_FAILURE(submitBound(id, wait, bound));

    // The set-up preempts the unbound step: vacated, it leaves the machine
    // (it may run again on another one).
    const std::string cm = c_->logPath(kFirst, Daemon::Negotiator);
    ASSERT_TRUE(c_->waitForLog(cm, "RES: Step " + victim + " in state Running will be preempted.", masters_[kFirst],
                               Ms(90000)));
    ASSERT_TRUE(c_->waitFor([&] { return allocatedHost(victim) != host; }, Ms(60000),
                            "the unbound step off the reserved machine", masters_[kFirst]))
        << stepListing(victim);

    // Active, the reservation runs its bound step on that machine.
    ASSERT_NO_FATAL_FAILURE(waitBoundRunning(id, bound));
    EXPECT_EQ(allocatedHost(bound), host);
    EXPECT_NE(allocatedHost(victim), host) << stepListing(victim);

    std::ofstream open(gate);
    open.close();
    RunResult rm = as(*owner_, {"wqrmres", "-R", id});
    EXPECT_TRUE(rm.status.ok()) << rm.describe();
}

// A reservation of a machine whose start daemon has not reported yet: the
// machine is bound when its start daemon's first report comes, wqstatus -l
// lists the reservation on it, and the step bound to the reservation runs
// there once the reservation is active.
class LateMachineReservations : public Reservations {
protected:
    static constexpr const char* kLate = "node4";
    std::vector<std::string> startedFirst() const override { return {"node1", "node2", "node3"}; }
    // A step bound to reservation `id` that waits for `gate`.
    void boundWaiting(const std::string& id, std::string& bound, std::string& gate) {
        gate = dirs_[owner_->name()] + "/gate";
        writeFile(*owner_, "wait.sh", "#!/bin/sh\nwhile [ ! -f " + gate + " ]; do sleep 0.1; done\n", 0755);
        ASSERT_NO_FATAL_FAILURE(submitBound(id, dirs_[owner_->name()] + "/wait.sh", bound));
    }
    // The late machine's daemons start; its first report binds it to
    // reservation `id`, which wqstatus -l then lists on it, and the bound
    // step runs there once the reservation is active. The step ends and
    // the reservation is removed.
    void lateReportRunsBound(const std::string& id, const std::string& bound, const std::string& gate) {
        std::string why;
        ASSERT_TRUE(start_masters(*c_, {kLate}, &masters_, &why)) << why;
        ASSERT_TRUE(c_->waitForLog(c_->logPath(kFirst, Daemon::Negotiator),
                                   std::string("Startd on machine ") + kLate + " is up", masters_[kFirst], Ms(60000)));
        ASSERT_TRUE(c_->waitFor([&] { return has(reservationsOf(kLate), id); }, Ms(30000),
                                "the reservation listed on the machine", masters_[kFirst]))
            << as(*owner_, {"wqstatus", "-l", kLate}).out;
        EXPECT_TRUE(has(longListing(id), "            Nodes: 1")) << longListing(id);
        EXPECT_FALSE(has(reservationsOf("node2"), id));
        ASSERT_NO_FATAL_FAILURE(waitBoundRunning(id, bound));
        EXPECT_EQ(allocatedHost(bound), kLate);
        std::ofstream open(gate);
        open.close();
        RunResult rm = as(*owner_, {"wqrmres", "-R", id});
        EXPECT_TRUE(rm.status.ok()) << rm.describe();
    }
    std::string reservationsOf(const std::string& machine) {
        RunResult st = as(*owner_, {"wqstatus", "-l", machine});
        std::smatch m;
        if (std::regex_search(st.out, m, std::regex("Reservations +=([^\n]*)"))) return m[1];
        return "";
    }
};

TEST_F(LateMachineReservations, TheFirstReportBindsTheMachineAndTheBoundStepRunsThere) {
    RunResult mk = as(*owner_, {"wqmkres", "-t", in_seconds(50), "-d", "2", "-h", kLate});
    const std::string id = made(mk);
    ASSERT_TRUE(mk.status.ok() && !id.empty()) << mk.describe();
    EXPECT_EQ(reservedMachines(id), std::set<std::string>{kLate}) << longListing(id);
    std::string bound, gate;
    ASSERT_NO_FATAL_FAILURE(boundWaiting(id, bound, gate));
    ASSERT_NO_FATAL_FAILURE(lateReportRunsBound(id, bound, gate));
}

// The central manager learns the reservation back from the schedule daemon
// while the machine is not in its configuration (the name alone is kept);
// the machine comes back by a reconfiguration, and its start daemon's first
// report binds it: the reservation is listed on it and runs its bound step
// there.
TEST_F(LateMachineReservations, AMachineUnknownWhenTheReservationCameIsBoundAtItsFirstReport) {
    RunResult mk = as(*owner_, {"wqmkres", "-t", in_seconds(90), "-d", "2", "-h", kLate});
    const std::string id = made(mk);
    ASSERT_TRUE(mk.status.ok() && !id.empty()) << mk.describe();
    std::vector<MachineSpec>& machines = c_->spec().machines;
    const MachineSpec late = *c_->spec().find(kLate);
    machines.erase(
        std::remove_if(machines.begin(), machines.end(), [](const MachineSpec& m) { return m.name == kLate; }),
        machines.end());
    std::string why;
    ASSERT_TRUE(c_->writeFiles(&why)) << why;
    ASSERT_NO_FATAL_FAILURE(restart("Negotiator", "RES_SYNC: Received 1 reservations from schedd on node1"));
    ASSERT_TRUE(c_->waitFor([&] { return has(longListing(id), "=============== Reservation " + id); }, Ms(30000),
                            "the reservation back at the central manager", masters_[kFirst]))
        << longListing(id);
    // The machine is configured again.
    machines.push_back(late);
    ASSERT_TRUE(c_->writeFiles(&why)) << why;
    const std::string cm = c_->logPath(kFirst, Daemon::Negotiator);
    LogWatch reread(cm, true);
    ASSERT_TRUE(masters_[kFirst]->signal(SIGHUP));
    ASSERT_TRUE(reread.waitFor("The configuration is reread.", Ms(60000), masters_[kFirst]));
    std::string bound, gate;
    ASSERT_NO_FATAL_FAILURE(boundWaiting(id, bound, gate));
    ASSERT_NO_FATAL_FAILURE(lateReportRunsBound(id, bound, gate));
}

}  // namespace
