// The harness without daemons: the files it writes (read back with the
// configuration reader every program uses), its ports, its directories, the
// environment it gives programs, and what it keeps and reports when a test
// fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "Cluster.h"
#include "config/AdminFile.h"
#include "config/ConfigSnapshot.h"

using namespace wqtest;
namespace fs = std::filesystem;

namespace {

ClusterSpec two_machines() {
    ClusterSpec s;
    s.machine("node1", "127.0.0.2", "true", {{"max_jobs_scheduled", "4"}, {"schedd_log", "/elsewhere/ScheddLog"}})
        .machine("node2", "127.0.0.3", "alternate");
    s.machines[1].startd = false;
    s.stanza("small", "class", {{"maxjobs", "2"}, {"class_comment", "\"short jobs\""}})
        .stanza("alice", "user", {{"default_class", "small"}})
        .stanza("staff", "group", {{"maxjobs", "5"}})
        .set("SCHEDD_INTERVAL", "7");
    return s;
}

// Quiet options: the test decides whether the "test" failed, and the
// report goes to a string.
ClusterOptions quiet(std::ostringstream& report, bool failed, std::optional<bool> keep = false) {
    ClusterOptions o;
    o.failed = [failed] { return failed; };
    o.report = &report;
    o.keep = keep;
    return o;
}

std::unique_ptr<ConfigSnapshot> read_back(const Cluster& c, const char* host) {
    ReadOptions ro;
    ro.configPath = c.configPath().c_str();
    ro.hostName = host;
    ConfigErrors errors;
    auto snap = ConfigSnapshot::read(ro, errors);
    EXPECT_TRUE(snap) << config_errors_text(errors).c_str();
    return snap;
}

std::string setting(const SettingSource& s, const char* k) {
    return s.getString(k).c_str();
}

}  // namespace

TEST(ClusterFiles, TwoMachinesReadBackWithTheProgramsReader) {
    std::ostringstream report;
    Cluster c(two_machines(), quiet(report, false));
    ASSERT_TRUE(c.ok()) << c.error();
    auto snap = read_back(c, "node1");
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->machineNames(), (std::vector<String>{"node1", "node2"}));
    EXPECT_EQ(snap->centralManagers(), (std::vector<String>{"node1", "node2"}));

    struct Want {
        const char* machine;
        const char* keyword;
        std::string value;
    } wants[] = {
        {"node1", "address", "127.0.0.2"},
        {"node2", "address", "127.0.0.3"},
        {"node1", "SPOOL", c.dirs("node1").spool},
        {"node2", "EXECUTE", c.dirs("node2").execute},
        {"node1", "COMM", c.dirs("node1").comm},
        {"node2", "LOG", c.dirs("node2").log},
        {"node2", "SCHEDD_LOG", c.logPath("node2", Daemon::Schedd)},
        {"node1", "STARTD_LOG", c.logPath("node1", Daemon::Startd)},
        {"node1", "MASTER_COREDIR", c.dirs("node1").core},
        {"node2", "HISTORY", c.dirs("node2").spool + "/history"},
        {"node2", "STARTD_RUNS_HERE", "false"},
        {"node1", "STARTD_RUNS_HERE", "true"},
        // A test's own keyword replaces the harness's (no duplicate line).
        {"node1", "SCHEDD_LOG", "/elsewhere/ScheddLog"},
        {"node1", "max_jobs_scheduled", "4"},
        {"node1", "SCHEDD_STREAM_PORT", std::to_string(c.port(Port::ScheddStream))},
        {"node2", "MASTER_DGRAM_PORT", std::to_string(c.port(Port::MasterDgram))},
        {"node1", "RELEASEDIR", c.releaseDir()},
        // Cluster-wide settings.
        {"", "SCHEDD_INTERVAL", "7"},
        {"", "MAIL", c.releaseDir() + "/bin/wqtestmail"},
    };
    for (const Want& w : wants) {
        const SettingSource& src = *w.machine ? snap->machineSettings(w.machine) : snap->cluster();
        EXPECT_EQ(setting(src, w.keyword), w.value) << w.keyword;
    }
    EXPECT_EQ(setting(snap->cluster(), "ADMIN_FILE"), "Waveq_admin");
    std::string admins = setting(snap->cluster(), "WAVEQ_ADMIN");
    EXPECT_EQ(admins.rfind("root", 0), 0u) << admins;

    const Stanza* small = snap->find_stanza("small", StanzaType::Class);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->getInt("maxjobs"), 2);
    EXPECT_EQ(setting(*small, "class_comment"), "short jobs");
    ASSERT_TRUE(snap->find_stanza("alice", StanzaType::User));
    ASSERT_TRUE(snap->find_stanza("staff", StanzaType::Group));

    // Every path the files name is in the cluster's directory, never a
    // system path.
    std::string all = read_file(c.configPath()) + read_file(c.adminPath());
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find("= /");
        if (eq == std::string::npos || line.find("/elsewhere/") != std::string::npos) continue;
        EXPECT_EQ(line.find(c.dir(), eq), eq + 2) << line;
    }
}

TEST(ClusterFiles, DirectoriesExistWithTheirModes) {
    std::ostringstream report;
    Cluster c(two_machines(), quiet(report, false));
    ASSERT_TRUE(c.ok()) << c.error();
    for (const char* m : {"node1", "node2"}) {
        const MachineDirs& d = c.dirs(m);
        for (const std::string& p : {d.spool, d.log, d.execute, d.core}) {
            EXPECT_TRUE(fs::is_directory(p)) << p;
            EXPECT_EQ(p.rfind(c.dir() + "/", 0), 0u) << p;
        }
        struct stat st {};
        ASSERT_EQ(::stat(d.comm.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 01777u) << d.comm;
    }
    struct stat st {};
    ASSERT_EQ(::stat(c.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The mail sink is linked where MAIL points.
    EXPECT_EQ(fs::read_symlink(c.releaseDir() + "/bin/wqtestmail"), fs::path(mail_program()));
    // A socket path in the communication directory fits sun_path.
    EXPECT_LT((c.dirs("node1").comm + "/4194304_startd_sun").size(), 108u);
}

TEST(ClusterFiles, PortsAreDistinctFreeOnEveryAddressAndNeverReused) {
    std::ostringstream r1, r2;
    Cluster a(two_machines(), quiet(r1, false));
    Cluster b(two_machines(), quiet(r2, false));
    ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
    std::set<int> seen;
    for (const Cluster* c : {&a, &b}) {
        for (Port p : kAllPorts) {
            int port = c->port(p);
            EXPECT_GT(port, 0) << port_keyword(p);
            EXPECT_TRUE(seen.insert(port).second) << port_keyword(p) << " " << port << " handed out twice";
        }
    }
    // Still free now, on both machines' addresses, in the kind's protocol.
    for (Port p : kAllPorts) {
        for (const char* addr : {"127.0.0.2", "127.0.0.3"}) {
            int fd = ::socket(AF_INET, port_is_datagram(p) ? SOCK_DGRAM : SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(a.port(p)));
            inet_pton(AF_INET, addr, &sa.sin_addr);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << port_keyword(p) << " " << addr;
            ::close(fd);
        }
    }
}

// Ports from outside the kernel's ephemeral range, where no other
// program's bind to port 0 nor outgoing source port lands, reserved for
// every other process while the cluster lives and given back with it.
TEST(ClusterFiles, PortsLieOutsideTheEphemeralRangeAndStayReservedForOtherProcessesWhileTheClusterLives) {
    const PortRange range = harness_port_range();
    const PortRange eph = ephemeral_port_range();
    std::vector<int> ports;
    {
        std::ostringstream r;
        Cluster c(two_machines(), quiet(r, false));
        ASSERT_TRUE(c.ok()) << c.error();
        for (Port p : kAllPorts) {
            int port = c.port(p);
            ports.push_back(port);
            if (!range.empty()) {
                EXPECT_GE(port, range.first) << port_keyword(p);
                EXPECT_LE(port, range.last) << port_keyword(p);
            }
            EXPECT_FALSE(port >= eph.first && port <= eph.last)
                << port_keyword(p) << " " << port << " is in the ephemeral range " << eph.first << "-" << eph.last;
        }
        // Another process sees every one of them taken.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int taken = 0;
            for (int port : ports) taken += port_reserved(port) ? 1 : 0;
            ::_exit(taken == static_cast<int>(ports.size()) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a port is not reserved for another process";
    }
    for (int port : ports) EXPECT_FALSE(port_reserved(port)) << port << " is still reserved";
}

TEST(ClusterFiles, BadDescriptionsAreRefused) {
    struct Case {
        const char* name;
        const char* address;
        const char* cm;
        const char* error;
    } cases[] = {
        {"node/1", "127.0.0.2", "", "is not a host name"},
        {"1node", "127.0.0.2", "", "is not a host name"},
        {"node1", "10.0.0.2", "", "is not in 127.0.0.0/8"},
        {"node1", "localhost", "", "is not in 127.0.0.0/8"},
        {"node1", "127.0.0.2", "yes", "central manager must be"},
        {"node1", "127.0.0.3", "", "repeats a name or an address"},  // 127.0.0.3 is node2's
        {"NODE2", "127.0.0.4", "", "repeats a name or an address"},
    };
    for (const Case& c : cases) {
        ClusterSpec s;
        s.machine("node2", "127.0.0.3").machine(c.name, c.address, c.cm);
        std::ostringstream report;
        Cluster cl(s, quiet(report, false));
        EXPECT_FALSE(cl.ok()) << c.name;
        EXPECT_NE(cl.error().find(c.error), std::string::npos) << c.name << ": " << cl.error();
        EXPECT_TRUE(cl.dir().empty());  // nothing made
    }
}

TEST(ClusterFiles, ProgramsGetTheClustersEnvironmentAndNoOther) {
    ::setenv("WAVEQ_STRAY_SETTING", "from the developer", 1);
    std::ostringstream report;
    Cluster c(two_machines(), quiet(report, false));
    ASSERT_TRUE(c.ok()) << c.error();
    auto has = [](const std::vector<std::string>& env, const std::string& v) {
        return std::find(env.begin(), env.end(), v) != env.end();
    };
    std::vector<std::string> env = c.environment("NODE2", {"WAVEQ_CATALOG=/x/y.cat", "EXTRA=1"});
    EXPECT_TRUE(has(env, "WAVEQ_CONFIG=" + c.configPath()));
    EXPECT_TRUE(has(env, "WAVEQ_MUNGE_SOCKET=" + c.mungeSocket()));
    EXPECT_TRUE(has(env, "WAVEQ_MACHINE=node2"));  // the configured spelling
    EXPECT_TRUE(has(env, "WAVEQ_CATALOG=/x/y.cat"));
    EXPECT_FALSE(has(env, "WAVEQ_CATALOG=" + catalog_path()));
    EXPECT_TRUE(has(env, "EXTRA=1"));
    for (const std::string& e : env) EXPECT_EQ(e.find("WAVEQ_STRAY_SETTING"), std::string::npos);
    std::vector<std::string> plain = c.environment("");
    for (const std::string& e : plain) EXPECT_NE(e.rfind("WAVEQ_MACHINE=", 0), 0u) << e;
    EXPECT_TRUE(has(plain, "WAVEQ_CATALOG=" + catalog_path()));
    ::unsetenv("WAVEQ_STRAY_SETTING");
}

TEST(ClusterFiles, FilesAreWrittenAgainAfterTheTestChangesTheDescription) {
    std::ostringstream report;
    Cluster c(two_machines(), quiet(report, false));
    ASSERT_TRUE(c.ok()) << c.error();
    int port = c.port(Port::ScheddStream);
    c.spec().set("SCHEDD_INTERVAL", "99");
    c.spec().find("node2")->keywords.emplace_back("speed", "2.5");
    ASSERT_TRUE(c.writeFiles());
    auto snap = read_back(c, "node2");
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->cluster().getInt("SCHEDD_INTERVAL"), 99);
    EXPECT_DOUBLE_EQ(snap->machineSettings("node2").getFloat("speed"), 2.5);
    EXPECT_EQ(snap->cluster().getInt("SCHEDD_STREAM_PORT"), port);

    // What cannot be written as asked is refused, and the files stay.
    std::string before = read_file(c.configPath());
    std::string why;
    c.spec().set("SCHEDD_INTERVAL", "1\nMAIL = /usr/sbin/sendmail");
    EXPECT_FALSE(c.writeFiles(&why));
    EXPECT_NE(why.find("line break"), std::string::npos) << why;
    c.spec().set("SCHEDD_INTERVAL", "99");
    c.spec().machine("node3", "127.0.0.4");
    EXPECT_FALSE(c.writeFiles(&why));
    EXPECT_NE(why.find("added after the cluster was made"), std::string::npos) << why;
    EXPECT_EQ(read_file(c.configPath()), before);
}

// What the destructor keeps and prints, for each outcome of a test.
TEST(ClusterFiles, AFailedTestKeepsItsDirectoryAndReportsEveryLog) {
    struct Case {
        const char* name;
        bool failed;
        std::optional<bool> keep;
        bool kept;
        bool reported;
    } cases[] = {
        {"passed", false, false, false, false},
        {"failed", true, false, true, true},
        {"passed but kept", false, true, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::ostringstream report;
        std::string dir, schedLog;
        {
            Cluster c(two_machines(), quiet(report, k.failed, k.keep));
            ASSERT_TRUE(c.ok()) << c.error();
            dir = c.dir();
            schedLog = c.logPath("node2", Daemon::Schedd);
            std::ofstream(schedLog) << "first line\nthe line that matters\n";
            std::ofstream(c.dirs("node1").log + "/Empty");
            RunResult r = c.run("node1", {"/bin/echo", "output of a command"});
            ASSERT_TRUE(r.status.ok()) << r.describe();
        }
        EXPECT_EQ(fs::exists(dir), k.kept);
        std::string t = report.str();
        if (k.reported) {
            EXPECT_NE(t.find("failed; its directory is kept: " + dir), std::string::npos) << t;
            EXPECT_NE(t.find("==== " + schedLog + " (last 60 lines)\nfirst line\nthe line that matters\n"),
                      std::string::npos)
                << t;
            EXPECT_NE(t.find("Empty (empty)"), std::string::npos) << t;
            EXPECT_NE(t.find("output of a command"), std::string::npos) << t;
        } else if (k.kept) {
            EXPECT_EQ(t, "test harness: directory kept: " + dir + "\n");
        } else {
            EXPECT_EQ(t, "");
        }
        if (k.kept) fs::remove_all(dir);
    }
}

TEST(ClusterFiles, TheReportShowsOnlyTheTailOfALongLog) {
    std::ostringstream report;
    ClusterOptions o = quiet(report, true);
    o.tailLines = 3;
    std::string dir;
    {
        Cluster c(two_machines(), o);
        ASSERT_TRUE(c.ok()) << c.error();
        dir = c.dir();
        std::ofstream f(c.logPath("node1", Daemon::Master));
        for (int i = 1; i <= 100; ++i) f << "line " << i << "\n";
    }
    std::string t = report.str();
    EXPECT_NE(t.find("(last 3 lines)\nline 98\nline 99\nline 100\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("line 97\n"), std::string::npos);
    fs::remove_all(dir);
}

TEST(ClusterFiles, TheMailSinkKeepsEachMessage) {
    std::ostringstream report;
    Cluster c(two_machines(), quiet(report, false));
    ASSERT_TRUE(c.ok()) << c.error();
    // As a daemon would run MAIL: the configured path, recipients, the text
    // on standard input; and once without the directory in the environment.
    RunResult r =
        c.run("node1", {c.releaseDir() + "/bin/wqtestmail", "alice", "bob"}, Ms(10000), "Subject: one\n\nfirst\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    r = c.run("node1", {c.releaseDir() + "/bin/wqtestmail", "carol"}, Ms(10000), "Subject: two\n",
              {"WQ_TEST_MAIL_DIR="});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    std::vector<std::string> mails = c.mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0], "argv: alice bob\nSubject: one\n\nfirst\n");
    EXPECT_EQ(mails[1], "argv: carol\nSubject: two\n");
}

TEST(ClusterFiles, LogWatchFindsSuccessiveLinesAndWholeLinesOnly) {
    std::ostringstream report;
    Cluster c(two_machines(), quiet(report, false));
    ASSERT_TRUE(c.ok()) << c.error();
    std::string path = c.dir() + "/watched";
    std::ofstream f(path);
    f << "ready 1\nready 2\npartial" << std::flush;
    LogWatch w(path);
    std::string line;
    EXPECT_TRUE(w.waitFor("ready", Ms(1000), nullptr, &line));
    EXPECT_EQ(line, "ready 1");
    EXPECT_TRUE(w.waitFor("ready", Ms(1000), nullptr, &line));
    EXPECT_EQ(line, "ready 2");
    // A line without its end is not a line yet.
    ::testing::AssertionResult r = w.waitFor("partial", Ms(100));
    EXPECT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("no line with \"partial\""), std::string::npos) << r.message();
    f << " now whole\n" << std::flush;
    EXPECT_TRUE(w.waitForMatch("^partial now wh.le$", Ms(1000), nullptr, &line));
    EXPECT_EQ(w.drain(), std::vector<std::string>{});
    // A watch from the end sees only what comes later.
    LogWatch later(path, true);
    EXPECT_FALSE(later.waitFor("ready", Ms(50)));
    EXPECT_FALSE(later.waitForMatch("(unclosed", Ms(50)));
}

namespace {

// A set of lines in any order: found whatever order they come in, the
// position past the line that completed the set; a text never written is
// named in the failure.
TEST(LogWatchAll, FindsASetInAnyOrderAndNamesWhatIsMissing) {
    char tmpl[] = "/tmp/wq_logwatch_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/log";
    std::ofstream(path) << "noise\nthird c\nsecond b\nmore noise\nfirst a\nafter\nlast\n";
    struct Case {
        std::vector<std::string> texts;
        bool found;
        const char* next;  // a line a following waitFor must still find
    };
    const Case cases[] = {
        {{"first a", "second b", "third c"}, true, "after"},
        {{"third c", "first"}, true, "after"},
        {{"second b"}, true, "first a"},
        {{"first a", "never written"}, false, nullptr},
    };
    for (const Case& k : cases) {
        LogWatch w(path);
        ::testing::AssertionResult r = w.waitForAll(k.texts, Ms(300));
        EXPECT_EQ(bool(r), k.found) << r.message();
        if (k.next) {
            EXPECT_TRUE(w.waitFor(k.next, Ms(300))) << k.next;
        }
        if (!k.found) {
            EXPECT_NE(std::string(r.message()).find("\"never written\""), std::string::npos) << r.message();
            EXPECT_EQ(std::string(r.message()).find("\"first a\"\n"), std::string::npos) << r.message();
        }
    }
    fs::remove_all(tmpl);
}

}  // namespace

namespace {

// The port range from the environment: taken when it is a usable stretch,
// the default otherwise; a cluster's ports then come from it.
TEST(HarnessPorts, TheEnvironmentGivesThePortRange) {
    ::unsetenv("WQ_TEST_PORT_BASE");
    ::unsetenv("WQ_TEST_PORT_RANGE");
    const PortRange fallback = harness_port_range();
    struct Case {
        const char* base;
        const char* range;  // null: not set
        int first, last;    // -1: the default range
    };
    const Case cases[] = {
        {"41000", "64", 41000, 41063}, {"42000", nullptr, 42000, 42999}, {"80", "64", -1, -1},
        {"65000", "1000", -1, -1},     {"43000", "3", -1, -1},           {"43x", "64", -1, -1},
    };
    for (const Case& k : cases) {
        ::setenv("WQ_TEST_PORT_BASE", k.base, 1);
        if (k.range)
            ::setenv("WQ_TEST_PORT_RANGE", k.range, 1);
        else
            ::unsetenv("WQ_TEST_PORT_RANGE");
        const PortRange r = harness_port_range();
        const PortRange want = k.first < 0 ? fallback : PortRange{k.first, k.last};
        EXPECT_EQ(r.first, want.first) << k.base;
        EXPECT_EQ(r.last, want.last) << k.base;
    }
    ::setenv("WQ_TEST_PORT_BASE", "41000", 1);
    ::setenv("WQ_TEST_PORT_RANGE", "64", 1);
    {
        ClusterSpec spec;
        spec.machine("node1", "127.0.0.2");
        Cluster c(spec);
        ASSERT_TRUE(c.ok()) << c.error();
        for (Port p : kAllPorts) {
            EXPECT_GE(c.port(p), 41000);
            EXPECT_LE(c.port(p), 41063);
        }
    }
    ::unsetenv("WQ_TEST_PORT_BASE");
    ::unsetenv("WQ_TEST_PORT_RANGE");
}

}  // namespace
