// Switch tables at the start daemon: the load, clean and unload functors
// over a step's tables (through a switch layer the test installs), and the
// daemon's handling of a failed switch adapter: the list of failed
// adapters, the one mail, the site's program run from an argument vector,
// the drain that is the error's own and the resume when the adapters work
// again.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/ConfigSnapshot.h"
#include "core/Startd.h"
#include "machine/SwitchTables.h"
#include "proc/Mailer.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "starters/StartdStep.h"
#include "starters/StarterTable.h"

using startd::CleanSWT;
using startd::LoadSWT;
using startd::SwitchAdapter;
using startd::SwitchTable;
using startd::UnloadSWT;

namespace {

// An adapter whose loads answer from a script: per call, the result and
// the failure kind the query gives after it.
class FakeAdapter : public SwitchAdapter {
public:
    // A result of 0 is a load that worked, anything else a failure; the kind is what failureKind()
    // gives until the next load. {9, 1} is thus a load that fails with 9 and is then classed as
    // kind 1.
    struct Answer {
        int result;
        int kind;
    };
    explicit FakeAdapter(std::vector<Answer> answers = {}, String name = "sxa0")
        : name_(std::move(name)), answers_(std::move(answers)) {}
    const String& name() const override { return name_; }
    // The n-th call takes the n-th scripted answer; calls past the end of the script succeed with
    // {0, 0}, so an adapter built without a script loads every table. The error text is written
    // only for a failure and is left as it was after a success.
    int loadTable(StartdStep&, const SwitchTable& t, String& error) override {
        loads.push_back(t.protocol.c_str());
        Answer a = next_ < answers_.size() ? answers_[next_] : Answer{0, 0};
        ++next_;
        kind_ = a.kind;
        if (a.result) error = String::format("window of %s busy", t.protocol.c_str());
        return a.result;
    }
    // The comma operator counts the call first and then returns the result the test set, so a
    // failing answer is still counted.
    int cleanTable(const SwitchTable&, String&) override { return ++cleans, clean_result; }
    int unloadTable(StartdStep&, const SwitchTable&, String&) override { return ++unloads, unload_result; }
    int failureKind() override { return kind_; }
    bool isType(int) const override { return false; }
    // True from the start, so that a reported adapter stays on the daemon's list at a review until
    // the test clears it.
    bool failing() const override { return fails; }
    void windowFailure(const std::vector<int>& w, const String&) override {
        failed.insert(failed.end(), w.begin(), w.end());
    }
    void restoreWindows() override { ++restores; }
    void resetBadWindows() override { ++resets; }

    std::vector<std::string> loads;
    std::vector<int> failed;
    int cleans = 0, unloads = 0, resets = 0;
    // Restored from every thread of a poll.
    std::atomic<int> restores{0};
    int clean_result = 0, unload_result = 0;
    std::atomic<bool> fails{true};

private:
    String name_;
    std::vector<Answer> answers_;
    size_t next_ = 0;
    int kind_ = 0;
};

// A layer that walks the given tables on the given adapter.
class FakeLayer : public startd::SwitchLayer {
public:
    // Returns the number of tables handed to the functor. A functor that returns false ends the
    // walk, and the table it stopped at is included, because the count goes up before the call: a
    // stop at the second of three tables gives 2.
    int traverseSwitchAdapters(StartdStep& step, startd::StepAdapterFunctor& f) override {
        int n = 0;
        for (const SwitchTable& t : tables) {
            ++n;
            if (!f(*fake, step, t)) break;
        }
        return n;
    }
    // Answers with the one fake whatever name is asked for. It is shared, so a test can put
    // another adapter in its place without ending the life of one that is still held elsewhere.
    std::shared_ptr<SwitchAdapter> adapter(const String&) override { return fake; }
    std::shared_ptr<FakeAdapter> fake = std::make_shared<FakeAdapter>();
    std::vector<SwitchTable> tables;
};

// The tables differ in their protocol alone, the part by which the load cases tell a failed table
// from one that another load made good.
SwitchTable table(const char* protocol) {
    SwitchTable t;
    t.adapter = "sxa0";
    t.protocol = protocol;
    t.windows = {3};
    return t;
}

// The answers are matched to the protocols by position. `visited` is checked twice, as the walk's
// return value and as the number of loads the adapter saw; `status` is what the functor must hold
// at the end, 0 for success.
struct LoadCase {
    const char* what;
    std::vector<const char*> protocols;
    std::vector<FakeAdapter::Answer> answers;
    int visited;
    int status;
};

class LoadCases : public ::testing::TestWithParam<LoadCase> {};

}  // namespace

// A fresh adapter and layer per case start the script at its first answer. The functor keeps its
// state across the whole walk, so its status is read only after the traversal has returned.
TEST_P(LoadCases, TheStatusFollowsTheProtocolsLoadedAndTheLastFailuresKind) {
    const LoadCase& c = GetParam();
    FakeLayer layer;
    layer.fake = std::make_shared<FakeAdapter>(c.answers);
    for (const char* p : c.protocols) layer.tables.push_back(table(p));
    StartdStep step;
    LoadSWT load("int StarterTable::addEntry(StartdStep*): Load Switch Table");
    EXPECT_EQ(layer.traverseSwitchAdapters(step, load), c.visited) << c.what;
    EXPECT_EQ(static_cast<int>(layer.fake->loads.size()), c.visited) << c.what;
    EXPECT_EQ(load.status(), c.status) << c.what;
    if (c.status) {
        EXPECT_FALSE(load.errorText().empty()) << c.what;
    }
}

// The third and sixth cases belong together: MPI failing with 7 and then loading gives 0, while
// LAPI loading and MPI then failing with 6 gives 6. In the fourth, kind 1 stops the walk at the
// second table, so LAPI is not tried and its scripted success is not used.
INSTANTIATE_TEST_SUITE_P(
    SwitchTables, LoadCases,
    ::testing::Values(
        LoadCase{"no table on this machine", {}, {}, 0, 0}, LoadCase{"one table that loads", {"MPI"}, {{0, 0}}, 1, 0},
        LoadCase{"a failure of another kind, then the same protocol loads", {"MPI", "MPI"}, {{7, 2}, {0, 0}}, 2, 0},
        LoadCase{"a failure of kind 1 ends the walk at once", {"MPI", "MPI", "LAPI"}, {{0, 0}, {9, 1}, {0, 0}}, 2, 9},
        // MPI never loads, but the last load (LAPI's) succeeded.
        LoadCase{"one protocol fails, the other loads last", {"MPI", "LAPI"}, {{5, 2}, {0, 0}}, 2, 0},
        LoadCase{"the protocol that failed has no table that loads", {"LAPI", "MPI"}, {{0, 0}, {6, 3}}, 2, 6}));

// Both functors must go on after a non-zero answer, unlike a load that fails with kind 1: a stop
// at the first table would give 1 instead of 3. The answers 4 and 5 differ so that the two results
// cannot be confused.
TEST(SwitchTableWalks, CleanAndUnloadVisitEveryTableWhatEverTheyAnswer) {
    FakeLayer layer;
    layer.tables = {table("MPI"), table("LAPI"), table("MPI")};
    layer.fake->clean_result = 4;
    layer.fake->unload_result = 5;
    StartdStep step;
    CleanSWT clean("clean");
    UnloadSWT unload("unload");
    EXPECT_EQ(layer.traverseSwitchAdapters(step, clean), 3);
    EXPECT_EQ(layer.traverseSwitchAdapters(step, unload), 3);
    EXPECT_EQ(layer.fake->cleans, 3);
    EXPECT_EQ(layer.fake->unloads, 3);
    EXPECT_EQ(clean.result(), 4);
    EXPECT_EQ(unload.result(), 5);
}

// Needs the platform's own layer to be in place, which is why the fixture that installs a fake one
// takes it out again in its TearDown.
TEST(SwitchTableWalks, ThisPlatformsLayerFindsNoTableAndNoUnconfiguredAdapter) {
    StartdStep step;
    LoadSWT load("load");
    EXPECT_EQ(startd::switch_layer().traverseSwitchAdapters(step, load), 0);
    EXPECT_EQ(load.status(), 0);
    EXPECT_EQ(startd::switch_layer().adapter("sxa0"), nullptr);
}

// Words are split at blanks and tabs, with runs and leading blanks dropped, and shell characters
// stay ordinary text: "/bin/fix $(rm -rf /);`id` | x" gives six words. An empty vector stands for
// nothing to run, which is also the answer for a relative program name such as "./fix".
TEST(SwitchTableAction, TheWordsBecomeTheArgumentsAndOnlyAnAbsolutePathRuns) {
    struct Case {
        const char* action;
        std::vector<std::string> argv;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"/usr/local/bin/swfix", {"/usr/local/bin/swfix"}},
        {"  /bin/fix  -a\tb  ", {"/bin/fix", "-a", "b"}},
        {"/bin/fix $(rm -rf /);`id` | x", {"/bin/fix", "$(rm", "-rf", "/);`id`", "|", "x"}},
        {"fix -a", {}},
        {"./fix", {}},
    };
    for (const Case& c : cases) {
        std::vector<String> got = Startd::switchTableActionArgv(c.action);
        // The sizes must agree before the loop, which indexes the expected words by the length of
        // the result.
        ASSERT_EQ(got.size(), c.argv.size()) << c.action;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_STREQ(got[i].c_str(), c.argv[i].c_str()) << c.action;
    }
}

namespace {

// A daemon with a configuration of its own, the fake layer installed and
// the mail program replaced by a script that keeps each message.
class SwitchErrors : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wqswtbl.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const std::string mail = dir + "/mail.sh";
        // Each message is appended and followed by a line of four dashes; mails() counts those
        // lines, so the separator here and the one there must stay the same.
        std::ofstream(mail) << "#!/bin/sh\ncat >> " << dir << "/mails\necho '----' >> " << dir << "/mails\n";
        ::chmod(mail.c_str(), 0755);
        LocalMailer::setProgramOverride(String(mail.c_str()));
        const std::string action = dir + "/action.sh";
        // The arguments go to a temporary name and are moved into place at the end, so a reader
        // that sees the final file finds it complete.
        std::ofstream(action) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << dir << "/action.tmp\nmv "
                              << dir << "/action.tmp " << dir << "/action\n";
        ::chmod(action.c_str(), 0755);
        // The layer is a member of the fixture and only its address is handed over, so it has to
        // be taken out before the fixture is destroyed.
        startd::set_switch_layer(&layer);
    }
    void TearDown() override {
        startd::set_switch_layer(nullptr);
        LocalMailer::setProgramOverride("");
        // An action the daemon started last may still be writing here: it
        // is not waited for.
        for (int i = 0; i < 500; ++i) {
            // With the error code, a removal that fails because a file appeared meanwhile does not
            // throw but is tried again, up to 500 times at 10 ms, about five seconds.
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
            if (!ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Installs the configuration in the process-wide store, where it outlasts the test; each test
    // therefore calls this first, before it makes its daemon. `more` goes in as it stands and must
    // bring its own newline.
    void configure(bool drain, bool resume, const std::string& action = "", const std::string& more = "") {
        ConfigErrors errors;
        std::string text = "WAVEQ_ADMIN = root\n" + more;
        if (drain) text += "DRAIN_ON_SWITCH_TABLE_ERROR = true\n";
        if (resume) text += "RESUME_ON_SWITCH_TABLE_ERROR_CLEAR = true\n";
        if (!action.empty()) text += "ACTION_ON_SWITCH_TABLE_ERROR = " + action + "\n";
        auto snap = ConfigSnapshot::fromText(text, "", ReadOptions{}, errors);
        ASSERT_NE(snap, nullptr);
        ConfigStore::global().install(std::move(snap));
    }
    // Gives 0 when no mail has been sent, as the file does not exist then. Nothing is waited for:
    // the tests count on a message being written by the time the reporting call returns.
    int mails() const {
        std::ifstream in(dir + "/mails");
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line == "----";
        return n;
    }
    std::string mailText() const {
        std::ifstream in(dir + "/mails");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The action's arguments once it has run (it writes them at its end).
    std::vector<std::string> actionArgs() const {
        // Waits at most about five seconds. If the program never ran, the file cannot be opened
        // and the result is empty, so the caller's comparison fails rather than hangs.
        for (int i = 0; i < 500 && !std::filesystem::exists(dir + "/action"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(dir + "/action");
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }

    std::string dir;
    FakeLayer layer;
};

}  // namespace

TEST_F(SwitchErrors, AnAdapterReportedTwiceIsListedOnceAndMailedOnceAndTheActionGetsItsWordsLiterally) {
    configure(false, false, dir + "/action.sh one `touch " + dir + "/M` ;x && >" + dir + "/out");
    Startd d;
    auto a = layer.fake;
    d.switchAdapterFailure(a);
    d.switchAdapterFailure(a);
    EXPECT_EQ(d.badAdapters().size(), 1u);
    EXPECT_EQ(mails(), 1);
    EXPECT_NE(mailText().find("Error unloading the switch table"), std::string::npos);
    // No drain without the setting.
    EXPECT_EQ(d.starterTable().flags(), 0);
    // The backquoted command arrives as two words with its quotes, and the redirection as one
    // word. The two files checked next would exist only if a shell had read the line.
    EXPECT_EQ(actionArgs(), (std::vector<std::string>{"one", "`touch", dir + "/M`", ";x", "&&", ">" + dir + "/out"}));
    EXPECT_FALSE(std::filesystem::exists(dir + "/M"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/out"));
    // A resume makes the next error mail again.
    d.clearErrorsReported();
    d.switchAdapterFailure(a);
    EXPECT_EQ(mails(), 2);
}

TEST_F(SwitchErrors, TheErrorsDrainIsUndoneOnlyWhenTheLastAdapterRecoversAndNothingElseDrained) {
    configure(true, true);
    Startd d;
    auto a = std::make_shared<FakeAdapter>(std::vector<FakeAdapter::Answer>{}, "sxa0");
    auto b = std::make_shared<FakeAdapter>(std::vector<FakeAdapter::Answer>{}, "sxa1");
    d.switchAdapterFailure(a);
    d.switchAdapterFailure(b);
    // SWITCH_DRAIN beside DRAIN marks the drain as the error's own; that mark is what a recovery
    // needs in order to lift it.
    EXPECT_EQ(d.starterTable().flags(), StarterTable::DRAIN | StarterTable::SWITCH_DRAIN);
    EXPECT_FALSE(d.starterTable().startsAllowed());
    d.switchAdapterRecovery(a);
    EXPECT_EQ(d.badAdapters().size(), 1u);
    EXPECT_EQ(d.starterTable().flags(), StarterTable::DRAIN | StarterTable::SWITCH_DRAIN);
    d.switchAdapterRecovery(b);
    EXPECT_TRUE(d.badAdapters().empty());
    EXPECT_EQ(d.starterTable().flags(), 0);

    // Drained by the administrator first: the error leaves the drain his.
    d.starterTable().setFlag(StarterTable::DRAIN);
    // DRAIN is already set, so the failure adds no SWITCH_DRAIN, and the recovery below finds no
    // drain of its own to undo even though the resume setting is on.
    d.switchAdapterFailure(a);
    EXPECT_EQ(d.starterTable().flags(), StarterTable::DRAIN);
    d.switchAdapterRecovery(a);
    EXPECT_EQ(d.starterTable().flags(), StarterTable::DRAIN);
}

TEST_F(SwitchErrors, WithoutTheResumeSettingTheDrainStays) {
    configure(true, false);
    Startd d;
    d.switchAdapterFailure(layer.fake);
    d.switchAdapterRecovery(layer.fake);
    EXPECT_EQ(d.starterTable().flags(), StarterTable::DRAIN | StarterTable::SWITCH_DRAIN);
}

// The two passes differ: restoreWindows() calls on each listed adapter, failing or not, and takes
// none off, while reviewWindows() resets and removes just those whose failing() has become false.
// The drain goes with the last of them.
TEST_F(SwitchErrors, ThePollRestoresAndTheReviewTakesOffAdaptersThatNoLongerFail) {
    configure(true, true);
    Startd d;
    auto a = std::make_shared<FakeAdapter>(std::vector<FakeAdapter::Answer>{}, "sxa0");
    auto b = std::make_shared<FakeAdapter>(std::vector<FakeAdapter::Answer>{}, "sxa1");
    d.switchAdapterFailure(a);
    d.switchAdapterFailure(b);
    d.restoreWindows();
    EXPECT_EQ(a->restores.load(), 1);
    EXPECT_EQ(b->restores.load(), 1);
    a->fails = false;
    d.reviewWindows();
    EXPECT_EQ(a->resets, 1);
    EXPECT_EQ(b->resets, 0);
    ASSERT_EQ(d.badAdapters().size(), 1u);
    EXPECT_EQ(d.badAdapters()[0], b);
    EXPECT_EQ(d.starterTable().flags(), StarterTable::DRAIN | StarterTable::SWITCH_DRAIN);
    // Still handled: no second mail at the review.
    EXPECT_EQ(mails(), 1);
    b->fails = false;
    d.reviewWindows();
    EXPECT_TRUE(d.badAdapters().empty());
    EXPECT_EQ(d.starterTable().flags(), 0);
}

// At admission, under a scheduler that places switch tables, a step whose
// table cannot be loaded is rejected with the adapters' reason; its
// rejection takes it off the table (its tables cleaned) and its final
// status unloads them. The default scheduler loads none.
TEST_F(SwitchErrors, AStepWhoseTablesCannotBeLoadedIsRejectedAndLeavesTheTable) {
    // `added` is the return value of addEntry(): 1 for a step taken into the table, -2 for one
    // rejected because its tables did not load.
    struct Case {
        const char* scheduler;
        int added;
        int loads;
    } cases[] = {{"SCHEDULER_TYPE = BACKFILL\n", -2, 1}, {"", 1, 0}};
    for (const Case& c : cases) {
        configure(false, false, "", c.scheduler);
        Startd d;
        // A new adapter per case sets the counters back to zero. Its one answer is a failure of
        // kind 1, so a single load decides the rejection; in the second case the answer is never
        // asked for.
        layer.fake = std::make_shared<FakeAdapter>(std::vector<FakeAdapter::Answer>{{8, 1}});
        layer.tables = {table("MPI")};
        auto* job = new Job;
        // The test's own reference is held until the last look at the step, since a rejected step
        // has already left the table when its status and messages are read.
        job->get_ref("test");
        auto* step = new StartdStep;
        job->addStep(step);
        WqMachine* m = Machine::get_machine("swnode");
        step->addMachine(m);
        ASSERT_EQ(step->initialize(m, String(dir.c_str())), 0) << c.scheduler;
        EXPECT_EQ(d.starterTable().addEntry(step), c.added) << c.scheduler;
        EXPECT_EQ(static_cast<int>(layer.fake->loads.size()), c.loads) << c.scheduler;
        if (c.added == -2) {
            EXPECT_EQ(d.starterTable().stepCount(), 0);
            EXPECT_EQ(step->status()->state(), Status::REJECTED);
            ASSERT_EQ(step->status()->messages().size(), 1);
            EXPECT_STREQ(step->status()->messages()[0].c_str(), "Startd could not load the adapter windows.");
            EXPECT_EQ(layer.fake->cleans, 1);
            EXPECT_EQ(layer.fake->unloads, 1);
        } else {
            EXPECT_EQ(d.starterTable().stepCount(), 1);
            d.starterTable().removeEntry(step);
            EXPECT_EQ(layer.fake->cleans, 0);
        }
        job->rel_ref("test");
    }
}

// Failures reported at once from several threads (the starters' handlers
// and a reconfiguration): the adapter is listed once and mailed once.
TEST_F(SwitchErrors, ConcurrentReportsListTheAdapterOnceAndMailOnce) {
    // Resume is off, and the adapter goes on failing, so nothing in the threads can lift the drain
    // or empty the list.
    configure(true, false);
    Startd d;
    auto a = layer.fake;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // Eighty reports in all, mixed with walks over the list and copies of it, so that
            // adding an adapter meets readers on other threads.
            for (int k = 0; k < 20; ++k) {
                d.switchAdapterFailure(a);
                d.restoreWindows();
                (void)d.badAdapters();
            }
        });
    // All threads must have ended before the checks, and before the daemon and the adapter they
    // capture by reference go out of scope.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(d.badAdapters().size(), 1u);
    EXPECT_EQ(mails(), 1);
    EXPECT_EQ(d.starterTable().flags(), StarterTable::DRAIN | StarterTable::SWITCH_DRAIN);
}
