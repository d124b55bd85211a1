// The everyday commands against a real cluster of two machines: node1
// runs the central manager, a schedule daemon and a start daemon with one
// starter (whose job really runs), node2 a second schedule daemon. Two
// plain users made for the test submit jobs; root is the administrator.
// wqq's listings are compared line by line with texts built from the jobs
// the test made; wqhold, wqprio and wqcancel change the steps as wqq then
// shows, and refuse another user's job; wqstatus lists both machines;
// with the central manager down every command says so and ends.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "JobRoad.h"
#include "Process.h"
#include "TestFiles.h"
#include "common/CmdText.h"

namespace {

using namespace wqtest;

constexpr const char* kNode1 = "node1";
constexpr const char* kNode2 = "node2";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

using cmdtext::fmt;

struct tm local(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return tm;
}

// A step as the test made it and as every listing must show it.
struct Want {
    std::string id;                // "node1.2.0"
    std::string owner;             // user name
    time_t submitted[2] = {0, 0};  // the queue date lies between the two
    std::string st;                // status abbreviation
    int prio = 50;
    std::string cls;
    std::string on;  // Running On (short name)
    int key = 0;     // the standard listing's sort rank
};

// The texts of one step for every candidate queue date.
using Render = std::string (*)(const Want&, time_t);

std::string standardRow(const Want& w, time_t t) {
    const struct tm tm = local(t);
    return fmt("%-24s %-10.10s %2d/%-2d %02d:%02d %-2s %-3d %-12.12s %-s", w.id.c_str(), w.owner.c_str(), tm.tm_mon + 1,
               tm.tm_mday, tm.tm_hour, tm.tm_min, w.st.c_str(), w.prio, w.cls.c_str(), w.on.c_str());
}

std::string scheddRow(const Want& w, time_t t) {
    const struct tm tm = local(t);
    return fmt("%-17s %-9.9s %2d/%-2d %02d:%02d %-2s %-3d %-8.8s %-10.10s %-13.13s", w.id.c_str(), w.owner.c_str(),
               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, w.st.c_str(), w.prio, w.cls.c_str(), w.on.c_str(),
               "none recorded");
}

// -f %id %o %st %p %c %dq
std::string customRow(const Want& w, time_t t) {
    const struct tm tm = local(t);
    return fmt("%-24.24s %-11.11s %-2.2s %-3d %-10.10s %02d/%02d %02d:%02d", w.id.c_str(), w.owner.c_str(),
               w.st.c_str(), w.prio, w.cls.c_str(), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// -r %id %o %st %p %c %dq %h
std::string rawRow(const Want& w, time_t t) {
    const struct tm tm = local(t);
    return fmt("%s!%s!%s!%d!%s!%02d/%02d/%04d %02d:%02d!%s", w.id.c_str(), w.owner.c_str(), w.st.c_str(), w.prio,
               w.cls.c_str(), tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, w.on.c_str());
}

bool renders(const Want& w, Render r, const std::string& line) {
    return line == r(w, w.submitted[0]) || line == r(w, w.submitted[1]);
}

// `out` is `head`, then the rows of each block (any order within a block,
// the blocks in order), then `tail`, and nothing else.
::testing::AssertionResult listing(const std::string& out, const std::vector<std::string>& head,
                                   const std::vector<std::vector<Want>>& blocks, Render render,
                                   const std::vector<std::string>& tail) {
    const std::vector<std::string> got = lines(out);
    size_t at = 0;
    auto fail = [&](const std::string& why) { return ::testing::AssertionFailure() << why << "\n--- output\n" << out; };
    for (const std::string& h : head) {
        if (at >= got.size() || got[at] != h)
            return fail("line " + std::to_string(at + 1) + " should be \"" + h + "\"");
        ++at;
    }
    for (const std::vector<Want>& block : blocks) {
        std::vector<bool> used(block.size(), false);
        for (size_t n = 0; n < block.size(); ++n, ++at) {
            if (at >= got.size()) return fail("the listing ends before step " + block[n].id);
            bool found = false;
            for (size_t i = 0; i < block.size() && !found; ++i)
                if (!used[i] && renders(block[i], render, got[at])) used[i] = found = true;
            if (!found) {
                std::string want;
                for (size_t i = 0; i < block.size(); ++i)
                    if (!used[i]) want += "\n  \"" + render(block[i], block[i].submitted[0]) + "\"";
                return fail("line " + std::to_string(at + 1) + " \"" + got[at] + "\" is none of" + want);
            }
        }
    }
    for (const std::string& t : tail) {
        if (at >= got.size() || got[at] != t)
            return fail("line " + std::to_string(at + 1) + " should be \"" + t + "\"");
        ++at;
    }
    if (at != got.size()) return fail("more lines than expected from line " + std::to_string(at + 1));
    return ::testing::AssertionSuccess();
}

const std::vector<std::string> kHead = {
    "Id                       Owner      Submitted   ST PRI Class        Running On ",
    "------------------------ ---------- ----------- -- --- ------------ -----------"};
const std::vector<std::string> kScheddHead = {
    "Id                Owner     Submitted   ST PRI Class    Running On Job CPU      ",
    "----------------- --------- ----------- -- --- -------- ---------- -------------"};
const std::vector<std::string> kCustomHead = {"Step Id                  Owner       ST PRI Class      Queue Date ",
                                              "------------------------ ----------- -- --- ---------- -----------"};

std::string summary(const char* scope, int total, int waiting, int pending, int running, int held) {
    return fmt("%d job step(s) in %s, %d waiting, %d pending, %d running, %d held, 0 preempted", total, scope, waiting,
               pending, running, held);
}

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        if (!running_as_root()) GTEST_SKIP() << "needs root: plain users submit and a job runs as one";
        alice = std::make_unique<TestUser>("wqa");
        bob = std::make_unique<TestUser>("wqb");
        ASSERT_TRUE(alice->ok()) << alice->error();
        ASSERT_TRUE(bob->ok()) << bob->error();
        ClusterSpec spec;
        spec.machine(kNode1, "127.0.0.2", "true",
                     {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG"}, {"SCHEDD_DEBUG", "D_FULLDEBUG"}, {"MAX_STARTERS", "1"}});
        spec.machine(kNode2, "127.0.0.3");
        spec.find(kNode2)->startd = node2Startd;
        // The daemons report often: InQ, Act and Run are checked after reports.
        if (node2Startd) {
            spec.set("SCHEDD_INTERVAL", "2");
            spec.set("POLLING_FREQUENCY", "1");
            spec.set("POLLS_PER_UPDATE", "2");
            spec.find(kNode2)->keywords.push_back({"MAX_STARTERS", "2"});
        }
        spec.stanza("small", "class");
        c = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c->ok()) << c->error();
        std::string why;
        ASSERT_TRUE(link_daemons(*c, &why)) << why;
        c->spec().set("STARTER", c->releaseDir() + "/bin/Waveq_starter");
        ASSERT_TRUE(c->writeFiles(&why)) << why;
        for (int i = 0; i < 2; ++i) {
            dirs[i] = c->dir() + "/home" + std::to_string(i);
            ASSERT_TRUE(make_user_dir(i == 0 ? *alice : *bob, dirs[i], &why)) << why;
        }
        WQ_START_MUNGE(*c);
        cmLog = std::make_unique<LogWatch>(c->logPath(kNode1, Daemon::Negotiator));
        cm = c->startAndWait(kNode1, Daemon::Negotiator, cmLog.get(), nullptr, build_dir() + "/bin/Waveq_negotiator");
        ASSERT_NE(cm, nullptr);
        ASSERT_NE(c->startAndWait(kNode1, Daemon::Startd, nullptr, nullptr, build_dir() + "/bin/Waveq_startd"),
                  nullptr);
        ASSERT_TRUE(cmLog->waitFor("Startd on machine node1 is up", Ms(30000), cm));
        if (node2Startd) {
            ASSERT_NE(c->startAndWait(kNode2, Daemon::Startd, nullptr, nullptr, build_dir() + "/bin/Waveq_startd"),
                      nullptr);
            ASSERT_TRUE(cmLog->waitFor("Startd on machine node2 is up", Ms(30000), cm));
        }
        for (const char* m : {kNode1, kNode2}) {
            ASSERT_NE(c->startAndWait(m, Daemon::Schedd, nullptr, nullptr, build_dir() + "/bin/Waveq_schedd"), nullptr);
            ASSERT_TRUE(cmLog->waitFor("The schedule daemon's machine record of " + std::string(m) + " is accepted.",
                                       Ms(30000), cm));
        }
    }

    const TestUser& user(int i) const { return i == 0 ? *alice : *bob; }

    RunResult as(int who, const std::string& machine, const std::string& command, std::vector<std::string> args) {
        args.insert(args.begin(), command_program(command));
        return run_as(*c, user(who), machine, args, dirs[who]);
    }
    RunResult asRoot(const std::string& command, std::vector<std::string> args) {
        args.insert(args.begin(), command_program(command));
        return c->run(kNode1, args, Ms(60000));
    }
    RunResult wqq(std::vector<std::string> args) { return asRoot("wqq", std::move(args)); }

    // Submits a job of `steps` steps as the user on `machine`; its
    // identifier, once the central manager holds its last step.
    // `more` goes into every step.
    std::string submit(int who, const std::string& machine, int steps, const std::string& cls, const std::string& exe,
                       const std::string& args, Want& w, const std::string& more = "") {
        std::vector<std::string> each(static_cast<size_t>(steps), more);
        return submitSteps(who, machine, each, cls, exe, args, w);
    }
    // The same with `more[i]` in step i only.
    std::string submitSteps(int who, const std::string& machine, const std::vector<std::string>& more,
                            const std::string& cls, const std::string& exe, const std::string& args, Want& w) {
        const int steps = static_cast<int>(more.size());
        std::string text = "# @ job_name = j" + std::to_string(who) + "\n";
        for (int i = 0; i < steps; ++i)
            text += more[static_cast<size_t>(i)] + "# @ executable = " + exe + "\n# @ arguments = " + args +
                    "\n# @ initialdir = /tmp\n# @ output = /dev/null\n# @ error = /dev/null\n# @ class = " + cls +
                    "\n# @ queue\n";
        const std::string jcf = dirs[who] + "/job" + std::to_string(++jobs) + ".cmd";
        {
            FILE* f = fopen(jcf.c_str(), "w");
            if (!f) return "";
            fputs(text.c_str(), f);
            fclose(f);
        }
        w.submitted[0] = time(nullptr);
        RunResult r = as(who, machine, "wqsubmit", {jcf});
        w.submitted[1] = time(nullptr);
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        const std::string id = submitted_job(r.out);
        EXPECT_FALSE(id.empty()) << r.describe();
        if (id.empty()) return "";
        EXPECT_TRUE(cmLog->waitFor("Step " + id + "." + std::to_string(steps - 1) + " enqueued", Ms(30000), cm));
        w.owner = user(who).name();
        w.cls = cls;
        return id;
    }

    // Waits until wqq's raw listing of `args` is `want`.
    ::testing::AssertionResult rawBecomes(const std::vector<std::string>& args, const std::string& want) {
        std::string last;
        auto ok = c->waitFor(
            [&] {
                last = wqq(args).out;
                return last == want;
            },
            Ms(60000), "wqq shows the change", cm);
        if (!ok) return ::testing::AssertionFailure() << ok.message() << "\nwanted:\n" << want << "last:\n" << last;
        return ::testing::AssertionSuccess();
    }

    // Whether node2 runs a start daemon too (set before SetUp).
    bool node2Startd = false;
    std::unique_ptr<TestUser> alice, bob;
    std::string dirs[2];
    std::unique_ptr<Cluster> c;
    std::unique_ptr<LogWatch> cmLog;
    Process* cm = nullptr;
    int jobs = 0;
};

TEST_F(Commands, ListingsAndJobControlAsWqqShowsThem) {
    // A: alice's step that runs, B: alice's two steps, C: bob's step on
    // node2's schedule daemon.
    Want a, b0, b1, cc;
    const std::string A = submit(0, kNode1, 1, "small", "/bin/sleep", "300", a);
    ASSERT_FALSE(A.empty());
    ASSERT_TRUE(rawBecomes({"-r", "%id", "%st", A}, A + ".0!R\n"));
    // No machine matches them: they stay Idle until cancelled.
    const std::string nowhere = "# @ requirements = (Machine == \"nowhere\")\n";
    const std::string B = submit(0, kNode1, 2, "small", "/bin/true", "", b0, nowhere);
    const std::string C = submit(1, kNode2, 1, "No_Class", "/bin/true", "", cc, nowhere);
    ASSERT_FALSE(B.empty());
    ASSERT_FALSE(C.empty());
    b1 = b0;
    a.id = A + ".0", a.st = "R", a.on = kNode1, a.key = 15;
    b0.id = B + ".0", b0.st = "I", b0.key = 12;
    b1.id = B + ".1", b1.st = "I", b1.key = 12;
    cc.id = C + ".0", cc.st = "I", cc.key = 12;

    ASSERT_TRUE(listing(wqq({}).out, kHead, {{a}, {b0, b1, cc}}, standardRow, {"", summary("queue", 4, 3, 0, 1, 0)}));

    // Job control: alice holds her step, root puts bob's into system hold,
    // alice changes her other step's priority.
    RunResult r = as(0, kNode1, "wqhold", {b1.id});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out, "wqhold: Hold command has been sent to the central manager.\n");
    r = asRoot("wqhold", {"-s", cc.id});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out, "wqhold: Hold command has been sent to the central manager.\n");
    r = as(0, kNode1, "wqprio", {"-p", "70", b0.id});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out, "wqprio: Priority command has been sent to the central manager.\n");
    b1.st = "H", b1.key = 10;
    cc.st = "S", cc.key = 10;
    b0.prio = 70;

    // What a user may not do: a system hold, and anything on another
    // user's job; the refusal, status 1, and the steps stay as they are.
    struct Refused {
        int who;
        std::string command;
        std::vector<std::string> args;
        std::string out;
    };
    const std::string notAuthorized =
        "You are not authorized to issue this command. Only the owner of the job or the Waveqor administrator may "
        "issue the ";
    const Refused refused[] = {
        {0,
         "wqhold",
         {"-s", b0.id},
         "wqhold: 7831-229 Only a Waveqor administrator is permitted to use the -s option of this command.\n"},
        {1,
         "wqcancel",
         {B},
         "wqcancel: " + notAuthorized + "wqcancel command.\n" +
             "wqcancel: 7831-283 Cancel command has not been sent to the central manager.\n"},
        {1,
         "wqprio",
         {"-p", "90", b0.id},
         "wqprio: " + notAuthorized + "wqprio command.\n" +
             "wqprio: 7831-243 Priority command has not been sent to the central manager.\n"},
        {1,
         "wqhold",
         {b0.id},
         // No NCSEC mechanism is configured: the owner rule refused it.
         "wqhold: " + notAuthorized + "wqhold command.\n" +
             "wqhold: 7831-231 Hold command has not been sent to the central manager.\n"},
    };
    for (const Refused& k : refused) {
        RunResult x = as(k.who, k.who == 0 ? kNode1 : kNode2, k.command, k.args);
        EXPECT_TRUE(x.status.exitedWith(1)) << k.command << "\n" << x.describe();
        EXPECT_EQ(x.out, k.out) << k.command;
    }

    // The standard listing: Running, then Idle, then the held steps.
    ASSERT_TRUE(listing(wqq({}).out, kHead, {{a}, {b0}, {b1, cc}}, standardRow, {"", summary("queue", 4, 1, 0, 1, 2)}));
    // Selections: by user, by class, by schedule-daemon host, by job and step.
    EXPECT_TRUE(
        listing(wqq({"-u", bob->name()}).out, kHead, {{cc}}, standardRow, {"", summary("query", 1, 0, 0, 0, 1)}));
    EXPECT_TRUE(listing(wqq({"-c", "small"}).out, kHead, {{a}, {b0}, {b1}}, standardRow,
                        {"", summary("query", 3, 1, 0, 1, 1)}));
    EXPECT_TRUE(listing(wqq({"-c", "No_Class", "small"}).out, kHead, {{a}, {b0}, {b1, cc}}, standardRow,
                        {"", summary("query", 4, 1, 0, 1, 2)}));
    EXPECT_TRUE(listing(wqq({"-h", kNode2}).out, kHead, {{cc}}, standardRow, {"", summary("query", 1, 0, 0, 0, 1)}));
    EXPECT_TRUE(listing(wqq({B}).out, kHead, {{b0}, {b1}}, standardRow, {"", summary("query", 2, 1, 0, 0, 1)}));
    EXPECT_TRUE(
        listing(wqq({"-j", a.id, C}).out, kHead, {{a}, {cc}}, standardRow, {"", summary("query", 2, 0, 0, 1, 1)}));
    // Each schedule daemon asked: its rows as it answers, then the summary.
    // A schedule daemon hears of the new priority from the central manager
    // after the central manager's own listing shows it.
    RunResult x;
    EXPECT_TRUE(c->waitFor(
        [&] {
            x = wqq({"-x"});
            return x.status.exitedWith(0) && listing(x.out, kScheddHead, {{a}, {b0}, {b1}, {cc}}, scheddRow,
                                                     {"", summary("queue", 4, 1, 0, 1, 2)});
        },
        Ms(60000), "each schedule daemon shows the change", cm))
        << x.describe();
    // -x with a job the central manager does not know: nothing for it.
    RunResult unknown = wqq({"-x", "node1.99"});
    EXPECT_TRUE(unknown.status.exitedWith(0)) << unknown.describe();
    EXPECT_EQ(unknown.out, "wqq: There is currently no job status to report.\n") << unknown.describe();
    // -x with a job list: only the steps asked for, from their own daemon.
    EXPECT_TRUE(listing(wqq({"-x", C}).out, kScheddHead, {{cc}}, scheddRow, {"", summary("query", 1, 0, 0, 0, 1)}));
    // Custom columns and raw lines.
    EXPECT_TRUE(listing(wqq({"-f", "%id", "%o", "%st", "%p", "%c", "%dq", B}).out, kCustomHead, {{b0}, {b1}}, customRow,
                        {"", summary("query", 2, 1, 0, 0, 1)}));
    EXPECT_TRUE(listing(wqq({"-r", "%id", "%o", "%st", "%p", "%c", "%dq", "%h", A, B, C}).out, {},
                        {{a}, {b0}, {b1}, {cc}}, rawRow, {}));

    // wqstatus while A runs: both machines with their daemons' states,
    // then the summary. Load, idle time and the counts the daemons report
    // at their intervals are numbers; the architecture lines are counted.
    // The Run column is the number of steps running there: A on node1, none on node2.
    auto status = [](const char* startd, int run) {
        return fmt("Avail  [ 0-9]{4} [ 0-9]{3} %-6s %3d [-0-9. ]{5} [ 0-9]{4} .{9} .{9}", startd, run);
    };
    const std::string tail[] = {"", "The Central Manager is defined on node1",
                                "", "The HOLD_AND_DEFER scheduler is in use",
                                "", "All machines on the machine_list are present."};
    auto summaryFollows = [&](const std::vector<std::string>& got, size_t at) -> ::testing::AssertionResult {
        if (at >= got.size() || got[at++] != "") return ::testing::AssertionFailure() << "no empty line";
        int machines = 0;
        const std::regex arch("(Unknown Arch {10}|[^ ]+/[^ ]+ *) +([12]) machines +[0-9]+  jobs +[0-9]+  running");
        std::smatch m;
        while (at < got.size() && std::regex_match(got[at], m, arch)) machines += std::stoi(m[2]), ++at;
        if (machines != 2) return ::testing::AssertionFailure() << "the architecture lines count " << machines;
        if (at >= got.size() ||
            !std::regex_match(got[at],
                              std::regex("Total Machines              2 machines +[0-9]+  jobs +[0-9]+  running")))
            return ::testing::AssertionFailure() << "no total line at line " << at + 1;
        ++at;
        for (const std::string& t : tail)
            if (at >= got.size() || got[at++] != t) return ::testing::AssertionFailure() << "no line \"" << t << "\"";
        if (at != got.size()) return ::testing::AssertionFailure() << "more lines from line " << at + 1;
        return ::testing::AssertionSuccess();
    };
    RunResult ws = asRoot("wqstatus", {});
    ASSERT_TRUE(ws.status.exitedWith(0)) << ws.describe();
    std::vector<std::string> sl = lines(ws.out);
    ASSERT_GE(sl.size(), 3u) << ws.out;
    EXPECT_EQ(sl[0], "Name                      Schedd  InQ Act Startd Run LdAvg Idle Arch      OpSys");
    // Rows are sorted by architecture, operating system and name: node2,
    // whose start daemon never reported, has neither and comes first.
    EXPECT_TRUE(std::regex_match(sl[1], std::regex("node2 {21}" + status("Down", 0))))
        << "node2 runs no start daemon: " << sl[1];
    EXPECT_TRUE(std::regex_match(sl[2], std::regex("node1 {21}" + status("Busy", 1))))
        << "one starter, busy with A: " << sl[2];
    EXPECT_TRUE(summaryFollows(sl, 3)) << ws.out;
    // Custom columns: the same rows and summary.
    RunResult wf = asRoot("wqstatus", {"-f", "%n", "%sca", "%scs", "%sta", "%sts", "%m"});
    ASSERT_TRUE(wf.status.exitedWith(0)) << wf.describe();
    std::vector<std::string> fl = lines(wf.out);
    ASSERT_GE(fl.size(), 3u) << wf.out;
    EXPECT_EQ(fl[0], "Name                      ScA  Schedd   StA  Startd   Memory      ");
    EXPECT_EQ(fl[1], "node2                     1    Avail    0    Down     0           ");
    EXPECT_TRUE(std::regex_match(fl[2], std::regex("node1 {21}1    Avail    1    Busy     [0-9]+ +"))) << fl[2];
    EXPECT_TRUE(summaryFollows(fl, 3)) << wf.out;
    // No machine has consumable resources.
    RunResult wr = asRoot("wqstatus", {"-R"});
    EXPECT_TRUE(wr.status.exitedWith(0)) << wr.describe();
    EXPECT_EQ(wr.out,
              "wqstatus: No machine in the list of specified machine(s) is configured to use consumable resources.\n");
    // The long listing of node1: every line in its order; the classes
    // with their starters, all in use; memory and load as numbers.
    RunResult wl = asRoot("wqstatus", {"-l", kNode1});
    ASSERT_TRUE(wl.status.exitedWith(0)) << wl.describe();
    const std::vector<std::string> ll = lines(wl.out);
    const std::vector<std::string> kMachineLabels = {std::string(79, '='),
                                                     "Name",
                                                     "Machine",
                                                     "Arch",
                                                     "OpSys",
                                                     "SYSPRIO",
                                                     "MACHPRIO",
                                                     "VirtualMemory",
                                                     "Disk",
                                                     "KeyboardIdle",
                                                     "Tmp",
                                                     "LoadAvg",
                                                     "ConfiguredClasses",
                                                     "AvailableClasses",
                                                     "DrainingClasses",
                                                     "DrainedClasses",
                                                     "Pool",
                                                     "FabricConnectivity",
                                                     "Adapter",
                                                     "Feature",
                                                     "Max_Starters",
                                                     "Prestarted_Starters",
                                                     "Total Memory",
                                                     "Memory",
                                                     "FreeRealMemory",
                                                     "LargePageSize",
                                                     "LargePageMemory",
                                                     "FreeLargePageMemory",
                                                     "PagesFreed",
                                                     "PagesScanned",
                                                     "PagesPagedIn",
                                                     "PagesPagedOut",
                                                     "ConsumableResources",
                                                     "ConfigTimeStamp",
                                                     "Cpus",
                                                     "RSetSupportType",
                                                     "Speed",
                                                     "Subnet",
                                                     "MasterMachPriority",
                                                     "CustomMetric",
                                                     "StartdAvail",
                                                     "State",
                                                     "EnteredCurrentState",
                                                     "START",
                                                     "SUSPEND",
                                                     "CONTINUE",
                                                     "VACATE",
                                                     "KILL",
                                                     "Machine Mode",
                                                     "Running",
                                                     "ScheddAvail",
                                                     "ScheddState",
                                                     "ScheddRunning",
                                                     "Pending",
                                                     "Starting",
                                                     "Idle",
                                                     "Unexpanded",
                                                     "Held",
                                                     "Removed",
                                                     "RemovedPending",
                                                     "Completed",
                                                     "TotalJobs",
                                                     "Running Steps",
                                                     "ReservationPermitted",
                                                     "Reservations",
                                                     "TimeStamp"};
    ASSERT_EQ(ll.size(), kMachineLabels.size()) << wl.out;
    for (size_t i = 0; i < ll.size(); ++i) {
        std::string label = i == 0 ? ll[0] : ll[i].substr(0, 20);
        while (i > 0 && !label.empty() && (label.back() == ' ' || label.back() == '=')) label.pop_back();
        EXPECT_EQ(label, kMachineLabels[i]) << "line " << i + 1 << "\n" << wl.out;
    }
    for (const std::string& want :
         {std::string("Name                = node1"), std::string("ConfiguredClasses   = small(1) No_Class(1) "),
          std::string("AvailableClasses    = "), std::string("Max_Starters        = 1"),
          std::string("StartdAvail         = 1"), std::string("State               = Busy"),
          std::string("Running             = 1"), std::string("Running Steps       = ") + a.id,
          std::string("ScheddAvail         = 1"), std::string("ScheddState         = Avail")})
        EXPECT_NE(std::find(ll.begin(), ll.end(), want), ll.end()) << want << "\n" << wl.out;
    for (const char* re : {"Total Memory        = [1-9][0-9]* mb", "Memory              = [1-9][0-9]* mb",
                           "FreeRealMemory      = [0-9]+ mb", "LoadAvg             = [0-9]+\\.[0-9]{6}",
                           "Cpus                = [1-9][0-9]*", "Disk                = [0-9]+ kb"}) {
        bool found = false;
        for (const std::string& line : ll) found = found || std::regex_match(line, std::regex(re));
        EXPECT_TRUE(found) << re << "\n" << wl.out;
    }

    // The long listing of the running step: every line in its order, the
    // values the job gave.
    RunResult l = wqq({"-l", a.id});
    ASSERT_TRUE(l.status.exitedWith(0)) << l.describe();
    const std::vector<std::string> got = lines(l.out);
    std::vector<std::string> labels;
    for (const std::string& line : got) labels.push_back(line.substr(0, line.find(':')));
    const std::vector<std::string> kLabels = {"=============== Job Step " + a.id + " ===============",
                                              "        Job Step Id",
                                              "           Job Name",
                                              "          Step Name",
                                              "  Structure Version",
                                              "              Owner",
                                              "         Queue Date",
                                              "             Status",
                                              "     Reservation ID",
                                              "  Requested Res. ID",
                                              " Scheduling Cluster",
                                              " Submitting Cluster",
                                              "    Sending Cluster",
                                              "  Requested Cluster",
                                              "     Schedd History",
                                              "   Outbound Schedds",
                                              "    Submitting User",
                                              "   Execution Factor",
                                              "      Dispatch Time",
                                              "    Completion Date",
                                              "    Completion Code",
                                              "      User Priority",
                                              "       user_sysprio",
                                              "      class_sysprio",
                                              "      group_sysprio",
                                              "    System Priority",
                                              "          q_sysprio",
                                              " Previous q_sysprio",
                                              "      Notifications",
                                              " Virtual Image Size",
                                              "         Large Page",
                                              "     Checkpointable",
                                              "    Ckpt Start Time",
                                              "Good Ckpt Time/Date",
                                              "   Ckpt Elapse Time",
                                              "Fail Ckpt Time/Date",
                                              "    Ckpt Accum Time",
                                              "    Checkpoint File",
                                              "   Ckpt Execute Dir",
                                              "  Restart From Ckpt",
                                              " Restart Same Nodes",
                                              "            Restart",
                                              "        Preemptable",
                                              " Preempt Wait Count",
                                              "     Hold Job Until",
                                              "                Cmd",
                                              "               Args",
                                              "                Env",
                                              "                 In",
                                              "                Out",
                                              "                Err",
                                              "Initial Working Dir",
                                              "         Dependency",
                                              "          Resources",
                                              "       Requirements",
                                              "        Preferences",
                                              "          Step Type",
                                              "     Min Processors",
                                              "     Max Processors",
                                              "     Allocated Host",
                                              "         Node Usage",
                                              "    Submitting Host",
                                              "        Schedd Host",
                                              "      Job Queue Key",
                                              "        Notify User",
                                              "              Shell",
                                              "  Waveqor Group",
                                              "              Class",
                                              "    Ckpt Hard Limit",
                                              "    Ckpt Soft Limit",
                                              "     Cpu Hard Limit",
                                              "     Cpu Soft Limit",
                                              "    Data Hard Limit",
                                              "    Data Soft Limit",
                                              "    Core Hard Limit",
                                              "    Core Soft Limit",
                                              "    File Hard Limit",
                                              "    File Soft Limit",
                                              "   Stack Hard Limit",
                                              "   Stack Soft Limit",
                                              "     Rss Hard Limit",
                                              "     Rss Soft Limit",
                                              "Step Cpu Hard Limit",
                                              "Step Cpu Soft Limit",
                                              "Wall Clk Hard Limit",
                                              "Wall Clk Soft Limit",
                                              "            Comment",
                                              "            Account",
                                              "         Unix Group",
                                              "   NQS Submit Queue",
                                              "   NQS Query Queues",
                                              "Negotiator Messages",
                                              "     Bulk  Transfer",
                                              "Adapter Requirement",
                                              "          Step Cpus",
                                              "Step Virtual Memory",
                                              "   Step Real Memory",
                                              "Step Adapter Memory",
                                              "",
                                              summary("query", 1, 0, 0, 1, 0)};
    for (size_t i = 0; i < std::max(labels.size(), kLabels.size()); ++i) {
        ASSERT_LT(i, labels.size()) << "the listing ends before \"" << kLabels[i] << "\"\n" << l.out;
        ASSERT_LT(i, kLabels.size()) << "more lines than expected from \"" << labels[i] << "\"\n" << l.out;
        ASSERT_EQ(labels[i], kLabels[i]) << "line " << i + 1 << "\n" << l.out;
    }
    auto has = [&](const std::string& want) {
        for (const std::string& line : got)
            if (line == want) return true;
        return false;
    };
    for (const std::string& want : {"        Job Step Id: " + a.id,
                                    std::string("           Job Name: j0"),
                                    "              Owner: " + a.owner,
                                    std::string("             Status: Running"),
                                    std::string("      User Priority: 50"),
                                    std::string("                Cmd: /bin/sleep"),
                                    std::string("               Args: 300"),
                                    std::string("                Out: /dev/null"),
                                    std::string("                Err: /dev/null"),
                                    std::string("Initial Working Dir: /tmp"),
                                    std::string("          Step Type: Serial"),
                                    std::string("     Allocated Host: node1"),
                                    std::string("    Submitting Host: node1"),
                                    std::string("        Schedd Host: node1"),
                                    std::string("              Class: small"),
                                    std::string("          Step Cpus: 0"),
                                    std::string("Step Virtual Memory: 0 b"),
                                    std::string("   Step Real Memory: 0 b"),
                                    std::string("Step Adapter Memory: 0 b (0 bytes)"),
                                    "         Unix Group: " + a.owner})
        EXPECT_TRUE(has(want)) << want << "\n" << l.out;

    // Releases: alice her own hold, root bob's system hold; bob cannot
    // release alice's step.
    RunResult rel = as(1, kNode2, "wqhold", {"-r", b1.id});
    EXPECT_TRUE(rel.status.exitedWith(1)) << rel.describe();
    EXPECT_NE(rel.out.find("wqhold: 7831-231 Hold command has not been sent to the central manager.\n"),
              std::string::npos)
        << rel.describe();
    rel = as(0, kNode1, "wqhold", {"-r", b1.id});
    EXPECT_TRUE(rel.status.exitedWith(0)) << rel.describe();
    EXPECT_EQ(rel.out, "wqhold: Hold command has been sent to the central manager.\n");
    rel = asRoot("wqhold", {"-r", cc.id});
    EXPECT_TRUE(rel.status.exitedWith(0)) << rel.describe();
    b1.st = "I", b1.key = 12;
    cc.st = "I", cc.key = 12;
    EXPECT_TRUE(listing(wqq({}).out, kHead, {{a}, {b0, b1, cc}}, standardRow, {"", summary("queue", 4, 3, 0, 1, 0)}));
    // wqq -c with a class no step has, and a host list naming no
    // schedule daemon of a step: nothing to report.
    EXPECT_EQ(wqq({"-c", "nosuchclass"}).out, "wqq: There is currently no job status to report.\n");
    EXPECT_EQ(wqq({"-h", "node3"}).out, "wqq: There is currently no job status to report.\n");

    // Cancels, as wqq then shows: alice her job B, root bob's and alice's
    // running one; then nothing is left.
    r = as(0, kNode1, "wqcancel", {B});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out, "wqcancel: Cancel command has been sent to the central manager.\n");
    EXPECT_TRUE(rawBecomes({"-r", "%id"}, a.id + "\n" + cc.id + "\n"));
    r = asRoot("wqcancel", {cc.id, A});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(rawBecomes({"-r", "%id"}, "wqq: There is currently no job status to report.\n"));
    EXPECT_EQ(wqq({}).out, "wqq: There is currently no job status to report.\n");
}

// A step that ran and burnt a little CPU, in a job kept in the queue by
// its held second step: the schedule daemons' listing (-x) shows its Job
// CPU and, in the long form, its usage detail, both from the usage its
// daemon summed; the central manager knows no usage and shows none.
// Both machines run a start daemon.
class CommandsTwoStartds : public Commands {
protected:
    CommandsTwoStartds() { node2Startd = true; }
};

TEST_F(CommandsTwoStartds, WqstatusCountsTheStepsRunningOnEachMachine) {
    // One step of alice's on node1 (one starter: Busy), one of bob's on
    // node2 (one of its two starters: Running), each from its own machine's
    // schedule daemon.
    Want a, b;
    const std::string A =
        submit(0, kNode1, 1, "small", "/bin/sleep", "300", a, "# @ requirements = (Machine == \"node1\")\n");
    const std::string B =
        submit(1, kNode2, 1, "No_Class", "/bin/sleep", "300", b, "# @ requirements = (Machine == \"node2\")\n");
    ASSERT_FALSE(A.empty());
    ASSERT_FALSE(B.empty());
    ASSERT_TRUE(rawBecomes({"-r", "%id", "%st", A, B}, A + ".0!R\n" + B + ".0!R\n"));
    // Each row once both daemons of its machine have reported the step:
    // InQ and Act its schedule daemon's, Startd and Run what runs there.
    std::map<std::string, std::string> want = {{kNode1, "Avail!1!1!Busy!1"}, {kNode2, "Avail!1!1!Running!1"}};
    std::string last;
    auto rows = [&] {
        RunResult r = asRoot("wqstatus", {"-r", "%n", "%scs", "%inq", "%act", "%sts", "%r"});
        last = r.out;
        std::map<std::string, std::string> got;
        for (const std::string& l : lines(r.out)) {
            const size_t bang = l.find('!');
            if (bang != std::string::npos) got[l.substr(0, bang)] = l.substr(bang + 1);
        }
        return got;
    };
    ASSERT_TRUE(c->waitFor([&] { return rows() == want; }, Ms(60000), "wqstatus counts the steps", cm)) << last;
    // And so it stays, report after report.
    LogWatch reports(c->logPath(kNode1, Daemon::Negotiator), true);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(reports.waitFor("STARTD update for \"node2\"", Ms(60000), cm));
        ASSERT_TRUE(reports.waitFor("SCHEDD update for \"node1\"", Ms(60000), cm));
        EXPECT_EQ(rows(), want) << last;
    }
    // The standard listing's columns.
    RunResult ws = asRoot("wqstatus", {});
    const std::vector<std::string> sl = lines(ws.out);
    ASSERT_GE(sl.size(), 3u) << ws.out;
    bool seen[2] = {false, false};
    for (const std::string& l : sl) {
        if (l.rfind("node1 ", 0) == 0) seen[0] = std::regex_match(l, std::regex("node1 {21}Avail +1 +1 Busy +1 .*"));
        if (l.rfind("node2 ", 0) == 0) seen[1] = std::regex_match(l, std::regex("node2 {21}Avail +1 +1 Run +1 .*"));
    }
    EXPECT_TRUE(seen[0] && seen[1]) << ws.out;
    RunResult l2 = asRoot("wqstatus", {"-l", kNode2});
    EXPECT_NE(l2.out.find("Running             = 1\n"), std::string::npos) << l2.out;
    EXPECT_NE(l2.out.find("Running Steps       = " + B + ".0\n"), std::string::npos) << l2.out;
}

TEST_F(Commands, TheUsageOfAStepThatRanInWqqX) {
    // About 1.2 s of CPU, however long the host takes to give it.
    const std::string burn =
        write_out_file(*c, "burn", "#!/usr/bin/perl\ndo { @t = times } while ($t[0] + $t[1] < 1.2);\n");
    ASSERT_EQ(chmod(burn.c_str(), 0755), 0);
    Want w0, w1;
    const std::string J = submitSteps(0, kNode1, {"", "# @ hold = user\n"}, "small", burn, "", w0);
    ASSERT_FALSE(J.empty());
    ASSERT_TRUE(rawBecomes({"-r", "%id", "%st", J}, J + ".0!C\n" + J + ".1!H\n"));

    // The long listing of the step from its schedule daemon: the detail
    // block after the step's adapter memory, line by line.
    RunResult l = wqq({"-l", "-x", J + ".0"});
    ASSERT_TRUE(l.status.exitedWith(0)) << l.describe();
    const std::vector<std::string> got = lines(l.out);
    const auto detail = std::find(got.begin(), got.end(), "--------------- Detail for " + J + ".0 ---------------");
    ASSERT_NE(detail, got.end()) << l.out;
    ASSERT_NE(detail, got.begin());
    EXPECT_EQ(detail[-1].substr(0, 20), "Step Adapter Memory:") << l.out;
    std::vector<std::string> block(detail, got.end());
    const char* const counters[] = {"maxrss",  "ixrss",   "idrss",  "isrss",  "minflt",   "majflt", "nswap",
                                    "inblock", "oublock", "msgsnd", "msgrcv", "nsignals", "nvcsw",  "nivcsw"};
    std::vector<std::string> want = {"", "       Running Host: node1", "      Machine Speed: [0-9]+\\.[0-9]{6}"};
    for (const char* who : {"Starter", "Step"}) {
        for (const char* t : {"User Time", "System Time", "Total Time"})
            want.push_back(fmt("%19s: ", fmt("%s %s", who, t).c_str()) +
                           "([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{6})");
        for (const char* n : counters) want.push_back(fmt("%19s: ", fmt("%s %s", who, n).c_str()) + "-?[0-9]+");
    }
    // The block ends the step's lines. An ended step is not counted: the
    // summary says there is nothing to report.
    want.push_back("wqq: There is currently no job status to report\\.");
    ASSERT_EQ(block.size(), want.size()) << l.out;
    long long micros[2][3] = {};  // starter, step: user, system, total
    for (size_t i = 1; i < want.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(block[i], m, std::regex(want[i]))) << "line \"" << block[i] << "\"\n" << l.out;
        const size_t k = (i - 3) % 17;
        if (i >= 3 && i < 3 + 34 && k < 3)
            micros[(i - 3) / 17][k] =
                ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000000 + std::stoll(m[4]);
    }
    for (auto& t : micros) EXPECT_EQ(t[2], t[0] + t[1]) << "a total is user plus system time\n" << l.out;
    EXPECT_GE(micros[1][0] + micros[1][1], 1200000) << "the step burnt 1.2 s of CPU\n" << l.out;
    const std::string maxrss = block[3 + 17 + 3];
    EXPECT_NE(maxrss, "        Step maxrss: 0") << l.out;

    // The schedule daemons' standard rows: the ended step with its CPU in
    // whole seconds, the held one with none.
    const std::string cpu = cmdtext::durationText((micros[1][0] + micros[1][1]) / 1000000);
    EXPECT_NE(cpu, "00:00:00");
    w0.id = J + ".0", w0.st = "C";
    w1 = w0;
    w1.id = J + ".1", w1.st = "H";
    const struct tm tm0 = local(w0.submitted[0]);
    const struct tm tm1 = local(w0.submitted[1]);
    auto row = [&](const Want& w, const struct tm& tm, const std::string& jobCpu) {
        return fmt("%-17s %-9.9s %2d/%-2d %02d:%02d %-2s %-3d %-8.8s %-10.10s %-13.13s", w.id.c_str(), w.owner.c_str(),
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, w.st.c_str(), w.prio, w.cls.c_str(), "",
                   jobCpu.c_str());
    };
    RunResult x = wqq({"-x", J});
    ASSERT_TRUE(x.status.exitedWith(0)) << x.describe();
    const std::vector<std::string> xl = lines(x.out);
    ASSERT_EQ(xl.size(), 6u) << x.out;
    EXPECT_EQ(xl[0], kScheddHead[0]);
    EXPECT_EQ(xl[1], kScheddHead[1]);
    EXPECT_TRUE(xl[2] == row(w0, tm0, cpu) || xl[2] == row(w0, tm1, cpu)) << "\"" << row(w0, tm0, cpu) << "\"\n"
                                                                          << x.out;
    EXPECT_TRUE(xl[3] == row(w1, tm0, "none recorded") || xl[3] == row(w1, tm1, "none recorded")) << x.out;
    EXPECT_EQ(xl[4], "");
    EXPECT_EQ(xl[5], summary("query", 1, 0, 0, 0, 1));

    // Without -x the central manager answers: no usage, no detail.
    RunResult cmLong = wqq({"-l", J + ".0"});
    ASSERT_TRUE(cmLong.status.exitedWith(0)) << cmLong.describe();
    EXPECT_EQ(cmLong.out.find("Detail for"), std::string::npos) << cmLong.out;
}

// A job's cluster files, as its command file names them: the long
// listing shows each after the step's adapter memory, from the central
// manager and from the schedule daemon alike. A job that stays here has
// its input files copied, as its owner, to the names it reads them by.
TEST_F(Commands, TheClusterFilesOfAJobInWqqL) {
    Want w;
    const std::string& d = dirs[0];
    for (const char* name : {"/in1", "/in2"}) {
        const std::string path = d + name;
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        fprintf(f, "%s\n", name);
        fclose(f);
        ASSERT_EQ(::chown(path.c_str(), alice->uid(), alice->gid()), 0) << path;
    }
    const std::string in1 = d + "/in1," + d + "/r_in1", in2 = d + "/in2," + d + "/r_in2";
    const std::string files =
        "# @ requirements = (Machine == \"nowhere\")\n"
        "# @ cluster_input_file = " +
        in1 + "\n# @ cluster_input_file = " + in2 + "\n# @ cluster_output_file = /tmp/out,/remote/out\n";
    const std::string J = submit(0, kNode1, 1, "small", "/bin/true", "", w, files);
    ASSERT_FALSE(J.empty());
    EXPECT_EQ(read_file(d + "/r_in1"), "/in1\n");
    EXPECT_EQ(read_file(d + "/r_in2"), "/in2\n");
    struct stat st {};
    ASSERT_EQ(::stat((d + "/r_in1").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, alice->uid());
    const std::vector<std::string> want = {"Step Adapter Memory: 0 b (0 bytes)", " Cluster Input File: " + in1,
                                           " Cluster Input File: " + in2, "Cluster Output File: /tmp/out,/remote/out",
                                           ""};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-l", J + ".0"}, std::vector<std::string>{"-l", "-x", J + ".0"}}) {
        RunResult l = wqq(args);
        ASSERT_TRUE(l.status.exitedWith(0)) << l.describe();
        const std::vector<std::string> got = lines(l.out);
        const auto at = std::find(got.begin(), got.end(), want[0]);
        ASSERT_NE(at, got.end()) << l.out;
        ASSERT_GE(static_cast<size_t>(got.end() - at), want.size()) << l.out;
        EXPECT_EQ(std::vector<std::string>(at, at + static_cast<long>(want.size())), want) << l.out;
    }
}

// A job whose input file cannot be copied as its owner (none there, or a
// name through a link) is refused, and nothing is written for it.
TEST_F(Commands, AJobWhoseClusterInputCannotBeCopiedIsRefused) {
    const std::string& d = dirs[0];
    ASSERT_EQ(::symlink("/etc", (d + "/link").c_str()), 0);
    const struct {
        const char* name;
        std::string pair;
    } cases[] = {
        {"missing", d + "/none," + d + "/r_none"},
        {"through a link", "/etc/hostname," + d + "/link/r_hostname"},
    };
    for (const auto& c : cases) {
        const std::string jcf = d + "/refused" + std::to_string(++jobs) + ".cmd";
        FILE* f = fopen(jcf.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "# @ cluster_input_file = %s\n# @ executable = /bin/true\n# @ queue\n", c.pair.c_str());
        fclose(f);
        RunResult r = as(0, kNode1, "wqsubmit", {jcf});
        EXPECT_FALSE(r.status.exitedWith(0)) << c.name << "\n" << r.describe();
        EXPECT_TRUE(submitted_job(r.out).empty()) << c.name << "\n" << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(d + "/r_none"));
    EXPECT_FALSE(std::filesystem::exists("/etc/r_hostname"));
}

// The spool files of the job of queue key `key` in `spool`.
std::vector<std::string> spool_files_of(const std::string& spool, int key) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "job%06d.", key);
    std::vector<std::string> out;
    if (DIR* d = ::opendir(spool.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

// An executable of 600 MB, far above the bound on one record, is taken
// whole into the spool; once its job has ended (here cancelled, as no
// machine matches it) its spool files are gone.
TEST_F(Commands, AnExecutableOf600MBIsAcceptedAndItsSpoolFilesGoWithTheJob) {
    const std::string exe = dirs[0] + "/big_true";
    {
        const std::string body = read_file("/bin/true");
        ASSERT_FALSE(body.empty());
        FILE* f = fopen(exe.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(body.data(), 1, body.size(), f);
        fclose(f);
        // The rest is a hole: the program never reads it.
        ASSERT_EQ(::truncate(exe.c_str(), 600LL << 20), 0);
        ASSERT_EQ(::chown(exe.c_str(), alice->uid(), alice->gid()), 0);
        ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    }
    Want w;
    const std::string nowhere = "# @ requirements = (Machine == \"nowhere\")\n";
    const std::string id = submit(0, kNode1, 1, "small", exe, "", w, nowhere);
    ASSERT_FALSE(id.empty());
    const int key = std::stoi(id.substr(id.rfind('.') + 1));
    const std::string spool = c->dirs(kNode1).spool;
    std::vector<std::string> files = spool_files_of(spool, key);
    ASSERT_NE(std::find(files.begin(), files.end(), fmt("job%06d.ickpt.0", key)), files.end())
        << "spool: " << ::testing::PrintToString(files);
    struct stat st {};
    ASSERT_EQ(::stat((spool + "/" + fmt("job%06d.ickpt.0", key)).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 600LL << 20);

    RunResult r = as(0, kNode1, "wqcancel", {id});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(c->waitFor([&] { return spool_files_of(spool, key).empty(); }, Ms(120000),
                           "the job's spool files are removed", cm));
}

// The same executable runs: the starter fetches all of it, the step
// completes, and the job's spool files go with it.
TEST_F(Commands, AnExecutableOf600MBRunsAndItsSpoolFilesGoWhenItEnds) {
    const std::string exe = dirs[0] + "/big_true";
    {
        const std::string body = read_file("/bin/true");
        ASSERT_FALSE(body.empty());
        FILE* f = fopen(exe.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(body.data(), 1, body.size(), f);
        fclose(f);
        ASSERT_EQ(::truncate(exe.c_str(), 600LL << 20), 0);
        ASSERT_EQ(::chown(exe.c_str(), alice->uid(), alice->gid()), 0);
        ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    }
    LogWatch schedd(c->logPath(kNode1, Daemon::Schedd));
    Want w;
    const std::string id = submit(0, kNode1, 1, "small", exe, "", w);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(schedd.waitFor("EVENT step " + id + ".0 ended state=Completed", Ms(180000)));
    const int key = std::stoi(id.substr(id.rfind('.') + 1));
    const std::string spool = c->dirs(kNode1).spool;
    EXPECT_TRUE(c->waitFor([&] { return spool_files_of(spool, key).empty(); }, Ms(120000),
                           "the job's spool files are removed", cm));
}

// A bare job number is a job of the machine the command runs as (node2
// here, which is not the host's name); a job list that names no step of
// the central manager changes nothing and says so, with status 1.
TEST_F(Commands, ABareNumberIsTheMachinesJobAndAListThatMatchesNothingFails) {
    Want w;
    const std::string nowhere = "# @ requirements = (Machine == \"nowhere\")\n";
    const std::string id = submit(0, kNode2, 1, "small", "/bin/true", "", w, nowhere);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(id.rfind(std::string(kNode2) + ".", 0), 0u) << id;
    const std::string number = id.substr(id.rfind('.') + 1);
    RunResult r = as(0, kNode2, "wqhold", {number});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out, "wqhold: Hold command has been sent to the central manager.\n");
    EXPECT_TRUE(rawBecomes({"-r", "%id", "%st", id}, id + ".0!H\n"));
    r = as(0, kNode2, "wqprio", {"-p", "60", number + ".0"});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();

    struct Case {
        std::string command;
        std::vector<std::string> args;
    };
    const std::string none = "No job step matches the job list; nothing was changed.";
    for (const Case& k : {Case{"wqcancel", {"999"}}, Case{"wqhold", {"999"}}, Case{"wqhold", {"-r", "node1.999.0"}},
                          Case{"wqprio", {"+5", "999"}}, Case{"wqcancel", {"node2.999", "node1.998.0"}}}) {
        RunResult n = as(0, kNode2, k.command, k.args);
        EXPECT_TRUE(n.status.exitedWith(1)) << k.command << "\n" << n.describe();
        EXPECT_EQ(n.out, k.command + ": " + none + "\n") << n.describe();
    }
    // The job is as it was.
    EXPECT_TRUE(rawBecomes({"-r", "%id", "%st", "%p", id}, id + ".0!H!60\n"));
}

// With the central manager gone every command says so at once, in its
// pinned words and with status 1: the queries on standard error, with
// 7831-301 and the reason, the job control commands with their not-sent
// message (on standard output, as all of theirs).
TEST_F(Commands, ADownCentralManagerIsReportedNotWaitedFor) {
    ASSERT_TRUE(c->stop(cm).ok());
    const std::string down =
        "7831-301 An error occurred while receiving data from the Waveq_negotiator daemon on host node1.";
    struct Case {
        std::string command;
        std::vector<std::string> args;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {"wqq", {}, 1, "wqq: " + down},
        {"wqq", {"-x"}, 1, "wqq: " + down},
        {"wqq", {"-l", "node1.1"}, 1, "wqq: " + down},
        {"wqstatus", {}, 1, "wqstatus: " + down},
        {"wqstatus", {"-l"}, 1, "wqstatus: " + down},
        {"wqcancel", {"node1.1"}, 1, "wqcancel: 7831-283 Cancel command has not been sent to the central manager."},
        {"wqhold", {"node1.1"}, 1, "wqhold: 7831-231 Hold command has not been sent to the central manager."},
        {"wqprio", {"+5", "node1.1"}, 1, "wqprio: 7831-243 Priority command has not been sent to the central manager."},
    };
    for (const Case& k : cases) {
        std::vector<std::string> argv = k.args;
        argv.insert(argv.begin(), command_program(k.command));
        RunResult r = run_as(*c, *alice, kNode1, argv, dirs[0], Ms(30000));
        EXPECT_FALSE(r.timedOut) << k.command << "\n" << r.describe();
        EXPECT_TRUE(r.status.exitedWith(k.status)) << k.command << "\n" << r.describe();
        const bool query = k.command == "wqq" || k.command == "wqstatus";
        const std::vector<std::string> said = lines(query ? r.err : r.out);
        EXPECT_NE(std::find(said.begin(), said.end(), k.line), said.end()) << k.line << "\n" << r.describe();
        if (query) {
            EXPECT_EQ(r.out, "") << r.describe();
        }
        if (query) {
            EXPECT_NE(r.err.find("cannot connect to the central manager at 127.0.0.2:"), std::string::npos)
                << r.describe();
        }
    }
}

// A central manager that takes the connection and never answers is
// reported as one that did not answer in time, naming it and its address,
// never as a refusal; the library's own log lines stay off the output.
TEST_F(Commands, AHungCentralManagerIsATimeoutNotARefusal) {
    ASSERT_TRUE(c->stop(cm).ok());
    const int port = c->port(Port::NegotiatorStream);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    ASSERT_EQ(::listen(fd, 16), 0);
    RunResult r = run_as(*c, *alice, kNode1, {command_program("wqq")}, dirs[0], Ms(120000));
    ::close(fd);
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
    EXPECT_NE(r.err.find("the central manager at 127.0.0.2:" + std::to_string(port) + " did not answer within"),
              std::string::npos)
        << r.describe();
    EXPECT_EQ(r.err.find("authentication"), std::string::npos) << r.describe();
    EXPECT_EQ((r.out + r.err).find("NetRecordStream"), std::string::npos) << r.describe();
}

}  // namespace

namespace {

using namespace wqtest;

// Every command's -v prints the daemons' version line, its own name in
// front: one release, build level, date and platform for all programs.
TEST(VersionLine, TheCommandsPrintTheDaemonsLine) {
    Cluster c(ClusterSpec().machine(kNode1, "127.0.0.2", "true"));
    ASSERT_TRUE(c.ok()) << c.error();
    RunResult d = c.run(kNode1, {build_dir() + "/bin/Waveq_schedd", "-v"}, Ms(30000));
    ASSERT_TRUE(d.status.exitedWith(0)) << d.describe();
    ASSERT_EQ(d.out.substr(0, 17), "Waveq_schedd     ") << d.out;
    const std::string rest = d.out.substr(17);
    EXPECT_EQ(rest, "1.0.0  waveq  2026/12/26  SLES  9.0  110\n");
    for (const char* name :
         {"wqq", "wqstatus", "wqhold", "wqcancel", "wqprio", "wqfavorjob", "wqfavoruser", "wqsubmit"}) {
        RunResult r = c.run(kNode1, {command_program(name), "-v"}, Ms(30000));
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        std::string head = name;
        head.resize(17, ' ');
        EXPECT_EQ(r.out, head + rest) << name;
    }
}

}  // namespace
