// The machine's run policy at the start daemon: its classes from the
// settings, the counts of the steps it lists, what a reconfiguration
// carries over, what the record reports and what the admission reads; the
// custom metric program, the terminal idle time and START in the poll.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <utmp.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "StartdTestTools.h"
#include "config/SettingSource.h"
#include "machine/Admission.h"
#include "machine/MachineSampler.h"
#include "machine/StartdMachine.h"
#include "records/RunPolicy.h"
#include "starters/StarterTable.h"

namespace {

using Map = std::map<std::string, std::string>;

using startdtest::Settings;

// Writes each class as "name(limit,in use,flags) ", so that one string comparison checks values
// and order together; the blank after the last class belongs to the expected text. In the flags, 2
// is a drained class and 4 one that exists only for its steps, not by configuration.
std::string describe(const std::vector<WqRunclass>& classes) {
    std::string out;
    for (const WqRunclass& c : classes)
        out += std::string(c.name.c_str()) + "(" + std::to_string(c.max_starters) + "," +
               std::to_string(c.starters_inuse) + "," + std::to_string(c.flags) + ") ";
    return out;
}

// A word without a count stands for one starter, and a repeated name adds up in its first place:
// "small small big" gives small 2, big 1, and "small(2) small(3)" gives small 5. A count of 0 is a
// valid class, not an error.
TEST(RunPolicy, ClassesOfTheClassSetting) {
    struct Case {
        const char* setting;
        const char* classes;
        // How many words the parser refuses and hands back in its list. A refused word does not
        // stop the parsing: in the last row six fail and "ok" still becomes a class.
        size_t bad;
    };
    const Case cases[] = {
        {"small(2) big(1)", "small(2,0,0) big(1,0,0) ", 0}, {"small small big", "small(2,0,0) big(1,0,0) ", 0},
        {"small(2) small(3)", "small(5,0,0) ", 0},          {"none(0)", "none(0,0,0) ", 0},
        {"a(x) b(-1) c(2 d) (3) e$f ok", "ok(1,0,0) ", 6},  // "c(2" and "d)" are two words
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        Settings s(Map{{"CLASS", c.setting}});
        std::vector<String> bad;
        EXPECT_EQ(describe(WqRunpolicy::parse_classes(s.getList(wq::setting::CLASS), &bad)), c.classes);
        EXPECT_EQ(bad.size(), c.bad);
    }
}

TEST(RunPolicy, WithoutAClassSettingEveryClassGetsTheMachinesStarters) {
    Settings s(Map{{"START", "(LoadAvg < 3)"}, {"PRESTARTED_STARTERS", "6"}});
    // The machine has 4 starters, and with no CLASS setting each name passed in gets all 4 as its
    // limit; No_Class is added at the end.
    WqRunpolicy p = StartdMachine::policyFromSettings(&s, 4, {"small", "big"});
    EXPECT_EQ(describe(p.classes), "small(4,0,0) big(4,0,0) No_Class(4,0,0) ");
    EXPECT_EQ(p.start_expression, "(LoadAvg < 3)");
    EXPECT_EQ(p.max_starters, 4);
    EXPECT_EQ(p.prestarted_starters, 4);  // never more than the machine's starters
    // A negative prestart count comes out as 1. Once CLASS is set, the names passed in add
    // nothing, so neither "small" nor No_Class shows up beside "only".
    Settings negative(Map{{"PRESTARTED_STARTERS", "-1"}, {"CLASS", "only(1)"}});
    p = StartdMachine::policyFromSettings(&negative, 4, {"small"});
    EXPECT_EQ(p.prestarted_starters, 1);
    EXPECT_EQ(describe(p.classes), "only(1,0,0) ");
}

TEST(RunPolicy, StepsAreCountedAgainstTheirClassAndAClassOnTheFlyGoesWithItsLastStep) {
    StartdMachine m;
    Settings s(Map{{"CLASS", "small(2)"}});
    m.merge_runpolicy(StartdMachine::policyFromSettings(&s, 4, {}));
    m.classStepAdded("small", "n.1.0", 1);
    // The last argument is the number of starters the step takes, not a count of steps: this one
    // step adds 2. As "other" is not configured, it is created with limit 0 and flag 4.
    m.classStepAdded("other", "n.2.0", 2);
    WqRunpolicy p = m.runPolicy();
    EXPECT_EQ(p.starters_inuse, 3);
    EXPECT_EQ(describe(p.classes), "small(2,1,0) other(0,2,4) ");
    StartdMachine::ClassView v = m.classView("small");
    EXPECT_TRUE(v.known);
    EXPECT_EQ(v.max, 2);
    EXPECT_EQ(v.inUse, 1);
    EXPECT_FALSE(m.classView("other").known);  // made for the step, not configured
    EXPECT_FALSE(m.classView("absent").known);
    // The class must be given the same step and starter count that were added, since both its
    // count and the machine's total go down by it. With its only step gone, "other" disappears
    // from the list.
    m.classStepRemoved("other", "n.2.0", 2);
    m.classStepRemoved("small", "n.1.0", 1);
    p = m.runPolicy();
    EXPECT_EQ(p.starters_inuse, 0);
    EXPECT_EQ(describe(p.classes), "small(2,0,0) ");  // a configured class stays with 0 in use
}

// Merging replaces limits but must not lose what is running, or the later removal of a step would
// have no class to count down.
TEST(RunPolicy, AReconfigurationKeepsDrainsCountsAndTheClassesOfRunningSteps) {
    StartdMachine m;
    Settings before(Map{{"CLASS", "a(1) b(1) c(1)"}});
    m.merge_runpolicy(StartdMachine::policyFromSettings(&before, 4, {}));
    m.drain_class({"a"});
    m.classStepAdded("a", "n.1.0", 1);
    m.classStepAdded("b", "n.2.0", 2);
    // Classes named by the new setting come first, in its order, and those kept only for their
    // steps follow. So b moves behind d, with limit 0 and flag 4 but its 2 starters still in use.
    Settings after(Map{{"CLASS", "a(3) d(2)"}});
    m.merge_runpolicy(StartdMachine::policyFromSettings(&after, 4, {}));
    WqRunpolicy p = m.runPolicy();
    // a: new limit, still drained, its step kept; b: dropped from the
    // configuration but its steps run; c: gone; d: new.
    EXPECT_EQ(describe(p.classes), "a(3,1,2) d(2,0,0) b(0,2,4) ");
    EXPECT_EQ(p.starters_inuse, 3);
    ASSERT_NE(p.get_runclass("a"), nullptr);
    EXPECT_EQ(p.get_runclass("a")->step_ids, std::vector<String>{"n.1.0"});
    EXPECT_TRUE(m.classDrained("a"));
    EXPECT_FALSE(m.classView("b").known);
    // The last step of b ends, and with it the only reason to keep the class; a keeps its drain
    // flag throughout.
    m.classStepRemoved("b", "n.2.0", 2);
    EXPECT_EQ(describe(m.runPolicy().classes), "a(3,1,2) d(2,0,0) ");
}

// The count of starters and the list of step ids are kept separately: an id that is not listed
// lowers the first and leaves the second as it was. Here 2 starters less "s9" is 1, with both ids
// still listed; less "s1" it is 0, with "s2" left.
TEST(RunPolicy, DecrementingAnUnlistedStepStillLowersTheCount) {
    WqRunclass c("x", 2);
    c.incr_starter_inuse(1, "s1");
    c.incr_starter_inuse(1, "s2");
    c.decr_starter_inuse(1, "s9");
    EXPECT_EQ(c.starters_inuse, 1);
    EXPECT_EQ(c.step_ids.size(), 2u);
    c.decr_starter_inuse(1, "s1");
    EXPECT_EQ(c.step_ids, std::vector<String>{"s2"});
    EXPECT_EQ(c.starters_inuse, 0);
}

TEST(RunPolicy, TheRecordCarriesThePolicyAndTheConfigurationTime) {
    StartdMachine m;
    m.init("rp1");
    Settings s(Map{{"CLASS", "small(2) big"}, {"START", "(Cpus > 0)"}});
    m.merge_runpolicy(StartdMachine::policyFromSettings(&s, 3, {}));
    m.drain_class({"big"});
    m.classStepAdded("small", "rp1.1.0", 1);
    StarterTable table;
    // The policy is read back from the record below, so this call has to come first: it brings the
    // record up to date with the merge, the drain and the added step.
    m.evaluateConfig(table);
    // Seconds and microseconds are joined into one number, because both configurations of this
    // test may well fall within the same second.
    const long long first = m.startd_config_time() * 1000000LL + m.startd_usec_time();
    EXPECT_GT(m.startd_config_time(), 0);
    WqRunpolicy back = WqRunpolicy::read_from(m, 3);
    EXPECT_EQ(describe(back.classes), "small(2,1,0) big(1,0,2) ");
    EXPECT_EQ(back.start_expression, "(Cpus > 0)");
    EXPECT_EQ(back.starters_inuse, 1);
    // A drain is a new configuration for the central manager.
    m.resume_class({"big"});
    // The new time is looked for only after this second evaluation, which follows the end of the
    // drain.
    m.evaluateConfig(table);
    EXPECT_NE(m.startd_config_time() * 1000000LL + m.startd_usec_time(), first);
    m.classStepRemoved("small", "rp1.1.0", 1);
}

// Negative numbers become 0 and an entry without a name is dropped. The total is summed from the
// corrected entries, 0 + 1 = 1; with the raw -1 it would have been 0.
TEST(RunPolicy, ARecordsNegativeOrNamelessEntriesAreNotTakenAsTheyCome) {
    WqMachine w;
    w.add_run_class("a", -3, -1, 0);
    w.add_run_class("", 4, 0, 0);
    w.add_run_class("b", 2, 1, WqRunclass::DRAINED);
    WqRunpolicy p = WqRunpolicy::read_from(w, 4);
    EXPECT_EQ(describe(p.classes), "a(0,0,0) b(2,1,2) ");
    EXPECT_EQ(p.starters_inuse, 1);
}

// A class is refused when its count in use is above its limit, not when it is equal: 2 of 2 is
// admitted, 3 of 2 is not. The count handed in is therefore expected to include the step that
// asks.
TEST(RunPolicy, TheAdmissionReadsTheClassesCounts) {
    struct Case {
        const char* what;
        bool known;
        int inUse;
        int max;
        int reason;
    };
    const Case cases[] = {
        {"a free starter", true, 1, 2, startd::kAdmitted},
        {"the last starter", true, 2, 2, startd::kAdmitted},
        {"no free starter", true, 3, 2, startd::kRejectClass},
        {"a class of no starters", true, 1, 0, startd::kRejectClass},
        {"a class the machine does not run", false, 1, 5, startd::kRejectClass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the class facts are set; the others keep their defaults, which must pass the
        // admission, or the two admitted rows would fail for another reason.
        startd::AdmissionFacts f;
        f.classKnown = c.known;
        f.classInUse = c.inUse;
        f.classMax = c.max;
        EXPECT_EQ(startd::admission_decision(f), c.reason);
    }
}

TEST(RunPolicy, ChangeMarksTellWhatTheReportsCarryAndWhenOneIsDue) {
    StartdMachine m;
    // A fresh machine starts with the full set marked, so its first report can carry everything.
    m.init("rp4");
    EXPECT_EQ(StartdMachine::fullSet().size(), 39u);
    EXPECT_EQ(m.changebitCount(), 39);
    EXPECT_TRUE(m.changebit(25034));
    EXPECT_FALSE(m.changebit(25155));
    // The three calls together raise the count by one only, from 39 to 40.
    m.setChangebit(25155);
    m.setChangebit(25000);  // outside the marked codes: nothing
    m.setChangebit(25161);
    EXPECT_EQ(m.changebitCount(), 40);
    {
        LogCapture log(D_FULLDEBUG);
        m.displayChangebits();
        EXPECT_EQ(log.count("StartdMachine: Changed members: "), 1);
    }
    // A step listed or gone, a drain, a new policy: the next poll reports.
    StarterTable table;
    // Marks and urgency are separate: 40 members are marked here, yet none of them makes a report
    // due at once.
    EXPECT_FALSE(m.urgentChanges());
    m.classStepAdded("No_Class", "rp4.1.0", 1);
    EXPECT_TRUE(m.urgentChanges());
    m.evaluateConfig(table);  // the report carries it
    EXPECT_FALSE(m.urgentChanges());
    m.classStepRemoved("No_Class", "rp4.1.0", 1);
    EXPECT_TRUE(m.urgentChanges());
    m.evaluateConfig(table);
    // Urgency is raised again by each such change and taken away by the next evaluateConfig, so
    // the evaluation just before is needed to show that the drain alone raises it.
    m.drain_class({"No_Class"});
    EXPECT_TRUE(m.urgentChanges());
    m.evaluateConfig(table);
    EXPECT_FALSE(m.urgentChanges());
    m.resetChangebits();
    EXPECT_EQ(m.changebitCount(), 0);
}

// ---- the custom metric program, terminal idle time, START in the poll ----------

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array; dir_
        // is set only once the directory exists.
        char tmpl[] = "/tmp/startd-runpolicy-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so each file made in it must be listed in files_
        // or the directory stays behind.
        for (const std::string& f : files_) std::remove(f.c_str());
        ::rmdir(dir_.c_str());
    }
    // Makes a file and lists it for removal. The temporary stream is closed at the end of its
    // statement, so a script is complete and no longer open for writing when it is run; the chmod
    // afterwards sets the mode regardless of the umask.
    std::string file(const std::string& name, const std::string& text, mode_t mode = 0644) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    // Full paths, as some tests also list files that lie outside dir_.
    std::vector<std::string> files_;
};

TEST_F(TempDir, TheCustomMetricIsTheProgramsExitStatus) {
    const std::string seven = file("seven.sh", "#!/bin/sh\nexit 7\n", 0755);
    // Exits with 9 only if "a b" arrives as one word and "$HOME;x" arrives unexpanded and unsplit;
    // a shell in between would lead to 3.
    const std::string args =
        file("args.sh", "#!/bin/sh\n[ \"$1\" = 'a b' ] && [ \"$2\" = '$HOME;x' ] && exit 9\nexit 3\n", 0755);
    const std::string killed = file("killed.sh", "#!/bin/sh\nkill -9 $$\n", 0755);
    struct Case {
        std::string command;
        int metric;
    };
    // A program that is killed, missing or cannot be parsed from its command line gives 1, the
    // same as an empty command, so a caller cannot tell these from a program that exits with 1.
    const Case cases[] = {
        {seven, 7},
        // Words as the command line splits them, never through a shell.
        {args + " 'a b' '$HOME;x'", 9},
        {killed, 1},
        {dir_ + "/missing", 1},
        {"'unterminated", 1},
        {"", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(StartdMachine::forkCustomMetric(c.command.c_str()), c.metric);
    }
}

TEST_F(TempDir, TerminalIdleTimeIsTheLeastOfTheLoggedInTerminals) {
    // Two "terminals" under /dev are needed: the test uses /dev/null's
    // neighbours only through the login file, so it writes records naming
    // devices it can touch: files made under /dev/shm.
    struct stat st;
    if (::stat("/dev/shm", &st) != 0) GTEST_SKIP() << "no /dev/shm";
    // Terminal names are relative to /dev, as in login records; the process id keeps test runs at
    // the same time apart.
    const std::string tty = "shm/startd-rp-tty-" + std::to_string(::getpid());
    const std::string path = "/dev/" + tty;
    std::ofstream(path) << "";
    const int now = static_cast<int>(::time(nullptr));
    struct utimbuf times = {now - 30, now - 30};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
    // Idle time is the given time less the last access: now - (now - 30) = 30. With now - 60 it
    // would be -30 and is held at 0. A name that is refused or missing gives the whole of now, so
    // it can never be the least.
    EXPECT_EQ(StartdMachine::ttyIdleTime(tty.c_str(), now), 30);
    EXPECT_EQ(StartdMachine::ttyIdleTime(tty.c_str(), now - 60), 0);  // an access in the future
    EXPECT_EQ(StartdMachine::ttyIdleTime("shm/../shm/x", now), now);  // never outside /dev
    EXPECT_EQ(StartdMachine::ttyIdleTime("startd-rp-no-such-tty", now), now);

    // Only the first record can decide the result: the second is not a user's, and the third names
    // no device and so yields a huge idle time. The least is then 30.
    struct utmp recs[3];
    std::memset(recs, 0, sizeof recs);
    recs[0].ut_type = USER_PROCESS;
    std::strncpy(recs[0].ut_line, tty.c_str(), sizeof recs[0].ut_line);
    recs[1].ut_type = DEAD_PROCESS;  // not a user: not counted
    std::strncpy(recs[1].ut_line, "null", sizeof recs[1].ut_line);
    recs[2].ut_type = USER_PROCESS;
    std::strncpy(recs[2].ut_line, "startd-rp-no-such-tty", sizeof recs[2].ut_line);
    const std::string login = dir_ + "/utmp";
    {
        // The block closes the stream, so the records are on file before evaluateLoad reads them.
        std::ofstream out(login, std::ios::binary);
        out.write(reinterpret_cast<const char*>(recs), sizeof recs);
    }
    files_.push_back(login);
    StartdMachine m;
    m.init("rp2");
    m.setLoginFile(login.c_str());
    MachineSampler sampler;
    m.reset(sampler);
    m.evaluateLoad(sampler, String());
    // One second of play on either side, since the poll takes its own time later than the test
    // did.
    EXPECT_LE(m.keyboard_idle(), 31);
    EXPECT_GE(m.keyboard_idle(), 29);
    ::unlink(path.c_str());
}

// KEYBOARD_DEVICE and MOUSE_DEVICE are copied at each reset; the least
// idle of them counts, as a terminal does. A reset that names none drops
// them again.
TEST_F(TempDir, TheConfiguredInputDevicesCountForTheIdleTime) {
    struct stat st;
    if (::stat("/dev/shm", &st) != 0) GTEST_SKIP() << "no /dev/shm";
    const std::string kbd = "shm/startd-rp-kbd-" + std::to_string(::getpid());
    const std::string mouse = "shm/startd-rp-mouse-" + std::to_string(::getpid());
    const int now = static_cast<int>(::time(nullptr));
    for (const auto& [dev, ago] : {std::make_pair(kbd, 50), std::make_pair(mouse, 20)}) {
        const std::string path = "/dev/" + dev;
        std::ofstream(path) << "";
        struct utimbuf times = {now - ago, now - ago};
        ASSERT_EQ(::utime(path.c_str(), &times), 0);
        files_.push_back(path);
    }
    // With both devices the least counts, so 20 and not 50. From 86400 up, no device counted at
    // all. The path with ".." leads to the existing keyboard file, so it is the form of the name
    // that rules it out, not a missing file.
    struct Case {
        const char* name;
        Map settings;
        int least;
        int most;
    };
    const Case cases[] = {
        {"both", {{"KEYBOARD_DEVICE", kbd}, {"MOUSE_DEVICE", mouse}}, 19, 22},
        {"the keyboard alone", {{"KEYBOARD_DEVICE", kbd}}, 49, 52},
        {"a device that cannot be read", {{"MOUSE_DEVICE", "shm/startd-rp-no-such-device"}}, 86400, INT_MAX},
        {"a way out of /dev", {{"KEYBOARD_DEVICE", "shm/../shm/" + kbd.substr(4)}}, 86400, INT_MAX},
        {"none", {}, 86400, INT_MAX},
    };
    // One machine serves all rows, so each row also shows that the reset dropped the devices of
    // the row before. The login file does not exist, which keeps real terminals out of the figure.
    StartdMachine m;
    m.init("rp-devices");
    m.setLoginFile("/nonexistent/startd-rp-utmp");
    MachineSampler sampler;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Settings settings(k.settings);
        m.reset(sampler, &settings);
        // Index 0 is the keyboard and 1 the mouse. The name is kept as configured even if the
        // device turns out to be unusable, and is empty when not set.
        EXPECT_EQ(std::string(m.idleDevice(0).c_str()),
                  k.settings.count("KEYBOARD_DEVICE") ? k.settings.at("KEYBOARD_DEVICE") : "");
        EXPECT_EQ(std::string(m.idleDevice(1).c_str()),
                  k.settings.count("MOUSE_DEVICE") ? k.settings.at("MOUSE_DEVICE") : "");
        LogCapture log(D_ALWAYS | D_STARTD);
        m.evaluateLoad(sampler, String());
        EXPECT_GE(m.keyboard_idle(), k.least);
        EXPECT_LE(m.keyboard_idle(), k.most);
        // The log line is expected only for a keyboard that could be read; the row with ".."
        // configures one too but has no idle time to log.
        if (k.settings.count("KEYBOARD_DEVICE") && k.least < 86400) {
            EXPECT_EQ(log.count("/dev/" + kbd + " idle "), 1);
        }
    }
}

// The RDMA figure: the listed jobs that move their data by RDMA, among
// the jobs the table holds that are not preempted; it travels with the
// machine record.
TEST(RunPolicy, TheRdmaFigureCountsTheKnownRdmaJobs) {
    StartdMachine m;
    m.init("rp-rdma");
    StarterTable table;
    m.rdmaJob(5, true);
    m.rdmaJob(7, true);
    m.rdmaJob(7, true);  // listed twice, counted once
    struct Case {
        std::vector<int> known;
        int figure;
    };
    // The figure is the overlap of the listed and the known jobs: 9 is known but not listed, so
    // {5, 7, 9} gives 2. The last row shows that an evaluation with no known jobs does not forget
    // the listed ones.
    const Case cases[] = {{{5, 7, 9}, 2}, {{5, 9}, 1}, {{}, 0}, {{7, 5}, 2}};
    for (const Case& k : cases) {
        LogCapture log(D_ALWAYS | D_STARTD);
        m.evaluateConfig(table, -1, k.known);
        EXPECT_EQ(m.rdma_jobs(), k.figure);
        EXPECT_EQ(log.count("Checking for RDMA resource. " + std::to_string(k.known.size()) + " known jobs"), 1);
    }
    // Takes job 5 off the list, so of the known 5 and 7 only 7 still counts.
    m.rdmaJob(5, false);
    m.evaluateConfig(table, -1, {5, 7});
    EXPECT_EQ(m.rdma_jobs(), 1);
    EXPECT_TRUE(m.changebit(WQ_MACHINE_RDMA_JOBS));
}

TEST(RunPolicy, StartInThePollAsksForAReportWhenItChanges) {
    StartdMachine m;
    m.init("rp3");
    MachineSampler sampler;
    m.reset(sampler);
    m.setLoginFile("/nonexistent/startd-rp-utmp");
    Settings t(Map{{"START", "T"}}), f(Map{{"START", "F"}}), bad(Map{{"START", "(NoSuchThing > 1)"}});
    // The first poll does not evaluate START.
    EXPECT_FALSE(m.evaluateLoad(sampler, String(), &f));
    struct Step {
        const Settings* settings;
        bool report;
    };
    // A report is asked for when the value differs from the last one evaluated. The T of the first
    // row asks for none although F was passed before, as that first poll did not evaluate it. An
    // expression that cannot be evaluated asks at every poll, not just at the first.
    const Step polls[] = {{&t, false}, {&f, true}, {&f, false}, {&bad, true}, {&bad, true}, {&t, true}};
    int i = 0;
    for (const Step& p : polls) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(m.evaluateLoad(sampler, String(), p.settings), p.report);
    }
}

}  // namespace
