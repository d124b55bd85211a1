// Printers: category filtering, the header, the default printer, counted
// references and whole lines from many threads.
#include "log/Printer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps every text it is given; tells a flag when it is deleted.
class CapturePrinter : public PrinterObj {
public:
    // The flag is borrowed, not owned: the destructor writes through it, so it must outlive the
    // printer. With null the deletion goes unreported.
    explicit CapturePrinter(std::atomic<bool>* deleted = nullptr) : deleted_(deleted) {}
    ~CapturePrinter() override {
        if (deleted_) deleted_->store(true);
    }
    int open(char*) override { return 0; }
    // Takes over the text: its length and a copy of its characters are taken before the delete,
    // and the length is returned as the number printed. The lock lets several threads print while
    // a test reads through texts().
    int dprintfx(String* text) override {
        std::lock_guard<std::mutex> g(lock_);
        int n = text->length();
        texts_.emplace_back(text->c_str());
        delete text;
        return n;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }

    // Hands out a copy made under the lock, so a test can walk the result while other threads are
    // still printing.
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> g(lock_);
        return texts_;
    }
    // Must not take lock_ itself: texts() takes it, and a std::mutex cannot be locked twice by one
    // thread.
    std::string all() {
        std::string s;
        for (auto& t : texts()) s += t;
        return s;
    }

private:
    std::mutex lock_;
    std::vector<std::string> texts_;
    std::atomic<bool>* deleted_;
};

class PrinterTest : public ::testing::Test {
protected:
    // The default printer is shared by the whole process, so a test that left one set would change
    // the next test. Clearing it also drops the default's reference, which deletes a printer
    // nobody else holds, together with its CapturePrinter; the capture pointers in the tests are
    // good until then.
    void TearDown() override { Printer::setDefPrinter(nullptr); }
};

// One row of the filter table. The enabled names go through dprintf_parse_flags, so the rows check
// the name table as well as the bit test.
struct FilterCase {
    const char* enabled;  // category names given to the printer
    uint64_t line;        // categories of the line
    bool printed;
};

class CategoryFilterTest : public PrinterTest, public ::testing::WithParamInterface<FilterCase> {};

// Checks the two ways to ask the same question: dprintf_flag_is_set must give the answer that the
// captured output shows. For a line of D_JOB | D_LOCKING with D_LOCKING enabled, one shared
// category is enough, so both report printed.
TEST_P(CategoryFilterTest, LinePrintedOnlyWhenACategoryIsEnabled) {
    const FilterCase& c = GetParam();
    uint64_t word = 0;
    // Zero means that each name was understood; the categories arrive in word. ASSERT stops here
    // because a printer built from a half-parsed word would make the checks below meaningless.
    ASSERT_EQ(dprintf_parse_flags(c.enabled, &word), 0);
    auto* cap = new CapturePrinter;
    // The printer owns cap from here on, and setDefPrinter gives the printer its first reference.
    // Neither is deleted in the test body.
    auto* p = new Printer(cap, word);
    Printer::setDefPrinter(p);
    dprintfx(c.line, "line\n");
    EXPECT_EQ(dprintf_flag_is_set(c.line), c.printed);
    EXPECT_EQ(cap->texts().size(), c.printed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CategoryFilterTest,
    ::testing::Values(FilterCase{"D_LOCKING D_FULLDEBUG", D_LOCKING, true},
                      FilterCase{"D_LOCKING D_FULLDEBUG", D_FULLDEBUG, true},
                      FilterCase{"D_LOCKING D_FULLDEBUG", D_JOB, false},
                      FilterCase{"D_LOCKING D_FULLDEBUG", D_JOB | D_LOCKING, true},
                      // Lock tracing without a header is still lock tracing.
                      FilterCase{"D_LOCKING", D_LOCKING | D_NOHEADER, true},
                      // The modifiers alone name no subject.
                      FilterCase{"D_NOHEADER D_NLS", D_NOHEADER | D_NLS, false},
                      // D_ALWAYS is printed whatever else is enabled.
                      FilterCase{"D_SEVERE", D_ALWAYS, true}, FilterCase{"D_ALWAYS", D_ALWAYS | D_NOHEADER, true},
                      // Names sharing a bit enable each other.
                      FilterCase{"D_SCHEDD", D_NEGOTIATE, true}, FilterCase{"D_RESERVATION", D_RESERVATION, true},
                      FilterCase{"D_RESERVED2", D_RESERVED2, true}, FilterCase{"D_RESERVED2", D_RESERVED1, false}));

// The two-argument form takes the low 32 bits first and the high 32 bits second. D_RESERVATION
// lies in the high half, so it is shifted down by 32 and passed second, while D_LOCKING goes
// first.
TEST_F(PrinterTest, FlagTestOnTwoHalvesMatchesTheWord) {
    Printer::setDefPrinter(new Printer(new CapturePrinter, D_ALWAYS | D_RESERVATION));
    EXPECT_TRUE(dprintf_flag_is_set(0, static_cast<uint32_t>(D_RESERVATION >> 32)));
    EXPECT_FALSE(dprintf_flag_is_set(static_cast<uint32_t>(D_LOCKING), 0));
    EXPECT_TRUE(dprintf_flag_is_set(1, 0));
}

// Silencing must not lose the word: debugFlags() reads 0 while printing is off, and enablePrint(1)
// brings back D_LOCKING without its being set again.
TEST_F(PrinterTest, EnablePrintZeroSilencesEvenAlwaysAndOnRestoresTheWord) {
    auto* cap = new CapturePrinter;
    auto* p = new Printer(cap, D_LOCKING);
    Printer::setDefPrinter(p);
    p->enablePrint(0);
    EXPECT_EQ(p->debugFlags(), 0u);
    dprintfx(D_ALWAYS, "hidden\n");
    p->enablePrint(1);
    EXPECT_EQ(p->debugFlags(), D_LOCKING);
    // D_NOHEADER keeps the date out of the text, so the whole output can be compared exactly; a
    // leaked "hidden" line would show up in it too.
    dprintfx(D_LOCKING | D_NOHEADER, "shown\n");
    EXPECT_EQ(cap->all(), "shown\n");
}

// Unlike enablePrint(0), disablePrint is final: the enablePrint(1) that follows it must not bring
// the output back.
TEST_F(PrinterTest, DisablePrintStopsEverything) {
    auto* cap = new CapturePrinter;
    auto* p = new Printer(cap, D_ALWAYS);
    Printer::setDefPrinter(p);
    p->disablePrint();
    p->enablePrint(1);
    dprintfx(D_ALWAYS, "never\n");
    EXPECT_TRUE(cap->texts().empty());
}

TEST_F(PrinterTest, HeaderCarriesDateTimeAndPrefixUnlessNoHeader) {
    auto* cap = new CapturePrinter;
    auto* p = new Printer(cap, D_ALWAYS);
    p->setPrefix(" Waveq_startd ");
    Printer::setDefPrinter(p);
    dprintfx(D_ALWAYS, "with %s\n", "header");
    dprintfx(D_ALWAYS | D_NOHEADER, "continued\n");
    auto t = cap->texts();
    ASSERT_EQ(t.size(), 2u);
    // "MM/DD/YYYY HH:MM:SS", then the prefix.
    const std::string shape = "dd/dd/dddd dd:dd:dd";
    // Guards the indexing below: t[0][i] is read for all 19 positions of the shape.
    ASSERT_GT(t[0].size(), shape.size()) << t[0];
    // A 'd' in the shape stands for a digit and anything else for itself, so the test does not
    // depend on the current time.
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd') {
            EXPECT_TRUE(t[0][i] >= '0' && t[0][i] <= '9') << t[0];
        } else {
            EXPECT_EQ(t[0][i], shape[i]) << t[0];
        }
    }
    // The prefix follows the stamp directly. The blanks on both sides of Waveq_startd come from
    // the prefix itself, not from the header.
    EXPECT_EQ(t[0].substr(shape.size()), " Waveq_startd with header\n");
    EXPECT_EQ(t[1], "continued\n");
}

// The local time of second t as the header writes it.
std::string stamp_of(time_t t) {
    // localtime_r fills a struct of the caller's own, where localtime would share one between
    // threads.
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[40];
    // strftime returns the length without the closing NUL, 19 for a four-digit year such as
    // "01/02/2024 03:04:05", which fits the buffer easily.
    size_t n = std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &tmv);
    return std::string(buf, n);
}

TEST_F(PrinterTest, EveryLineCarriesTheLocalTimeOfItsOwnSecondOnEveryThread) {
    auto* cap = new CapturePrinter;
    auto* p = new Printer(cap, D_ALWAYS);
    p->setPrefix(" ");
    Printer::setDefPrinter(p);
    // The clock the printer reads: time() may come from a coarser one that
    // is still in the last second when the printer is already in the next.
    auto now = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    // Taken before the first line, as `after` is taken once the other thread has ended, so the
    // second of each line lies between the two, both included.
    const time_t before = now();
    for (int i = 0; i < 50; ++i) dprintfx(D_ALWAYS, "main %d\n", i);
    std::thread other([] {
        for (int i = 0; i < 50; ++i) dprintfx(D_ALWAYS, "other %d\n", i);
    });
    // The second thread starts after the 50 lines of this one and is joined before the capture is
    // read, so the captured order is also the order in time.
    other.join();
    const time_t after = now();
    // One stamp for each second the test touched: if it began in second 100 and ended in 101, two
    // stamps are allowed.
    std::set<std::string> allowed;
    for (time_t t = before; t <= after; ++t) allowed.insert(stamp_of(t));
    auto t = cap->texts();
    ASSERT_EQ(t.size(), 100u);
    std::string last;
    for (const std::string& line : t) {
        const std::string stamp = line.substr(0, stamp_of(before).size());
        EXPECT_EQ(allowed.count(stamp), 1u) << line;
        // Never earlier than the line before it.
        EXPECT_GE(stamp.substr(6, 4) + stamp.substr(0, 5) + stamp.substr(10), last) << line;
        // Year, then month and day, then time, so that comparing texts compares times: "12/31/2024
        // 23:59:59" becomes "202412/31 23:59:59", which sorts before "202501/01 00:00:00". The
        // stamp as printed would sort the other way round.
        last = stamp.substr(6, 4) + stamp.substr(0, 5) + stamp.substr(10);
    }
}

TEST_F(PrinterTest, NoDefaultPrinterMeansSilence) {
    auto* cap = new CapturePrinter;
    auto* p = new Printer(cap, D_ALWAYS);
    // Keeps the printer and its capture alive after the default lets go, so that cap can still be
    // asked what it received. The rel_ref at the end gives this reference back.
    p->get_ref();
    Printer::setDefPrinter(p);
    Printer::setDefPrinter(nullptr);
    dprintfx(D_ALWAYS, "nowhere\n");
    EXPECT_FALSE(dprintf_flag_is_set(D_ALWAYS));
    EXPECT_TRUE(cap->texts().empty());
    p->rel_ref();
}

// The count starts at 0, not 1, and both get_ref and rel_ref return the new value. Traced: 0 when
// made, 1 after get_ref, 2 as the default, 1 when the default is cleared, 0 at the last release,
// which deletes the printer and the object it prints through.
TEST_F(PrinterTest, ReferencesCountedAndLastReleaseDeletes) {
    std::atomic<bool> deleted{false};
    auto* p = new WqPrinter(new CapturePrinter(&deleted), 1);
    EXPECT_EQ(p->refCount(), 0);
    EXPECT_EQ(p->get_ref(), 1);
    Printer::setDefPrinter(p);  // the default holds its own reference
    EXPECT_EQ(p->refCount(), 2);
    EXPECT_EQ(Printer::getDefPrinter(), p);
    Printer::setDefPrinter(nullptr);
    EXPECT_EQ(p->refCount(), 1);
    EXPECT_FALSE(deleted.load());
    EXPECT_EQ(p->rel_ref(), 0);
    EXPECT_TRUE(deleted.load());
}

// Nobody but the default holds the first printer, so its count falls from 1 to 0 inside the second
// setDefPrinter and the flag is set by the time that call returns.
TEST_F(PrinterTest, ReplacingTheDefaultReleasesTheOldOne) {
    std::atomic<bool> deleted{false};
    Printer::setDefPrinter(new Printer(new CapturePrinter(&deleted)));
    EXPECT_FALSE(deleted.load());
    Printer::setDefPrinter(new Printer(new CapturePrinter));
    EXPECT_TRUE(deleted.load());
}

TEST(PrinterDeathTest, ReleaseBelowZeroAborts) {
    // The "threadsafe" style starts the test program afresh for the child instead of going on in a
    // forked copy, which matters in a program that also runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The balanced pair on the first printer must pass quietly. The second one stands on the stack
    // with a count of 0, so its release gives -1 and has to abort with the message.
    EXPECT_DEATH(
        {
            auto* p = new Printer(new CapturePrinter);
            p->get_ref();
            p->rel_ref();  // deletes
            Printer q(new CapturePrinter);
            q.rel_ref();  // below zero
        },
        "released more often than referenced");
}

TEST(PrinterToFileTest, WritesFlushesDeletesTheTextAndCounts) {
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    PrinterToFile f(fp, "tmp", 1);
    EXPECT_STREQ(f.getName(), "tmp");
    EXPECT_EQ(f.get_fp(), fp);
    EXPECT_EQ(f.dcopy(const_cast<char*>("/tmp/x")), -1);
    // The 6 are five digits and the newline. dprintfx takes over the text, so the test must not
    // delete it.
    EXPECT_EQ(f.dprintfx(new String("12345\n")), 6);  // a leak here would show under ASan
    char buf[16] = {};
    // The write left the position at the end of the file, and C requires a repositioning between
    // writing and reading the same stream.
    std::rewind(fp);
    ASSERT_NE(std::fgets(buf, sizeof buf, fp), nullptr);
    EXPECT_STREQ(buf, "12345\n");
    f.disablePrint();
    // A disabled printer reports 0 characters, but it is still handed the text to dispose of.
    EXPECT_EQ(f.dprintfx(new String("more\n")), 0);
    // The printer was made without the fourth argument that ManyThreadsTest passes as true, so
    // closing the stream is left to the test.
    std::fclose(fp);
}

TEST(PrinterToFileTest, TextEndsAtItsFirstNulAsAFormattedOneWould) {
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    PrinterToFile f(fp, "tmp", 1);
    // The length of 6 is passed explicitly, as the constructor could not see past the NUL
    // otherwise. Just "ab" counts, so the result is 2.
    EXPECT_EQ(f.dprintfx(new String("ab\0cd\n", 6)), 2);
    EXPECT_EQ(f.dprintfx(new String("")), 0);
    EXPECT_EQ(f.dprintfx(new String("ef\n")), 3);
    char buf[16] = {};
    std::rewind(fp);
    // 2 + 0 + 3 characters were reported, so 5 bytes must be in the file. The buffer is zeroed and
    // larger than that, which leaves a closing NUL for the text comparison.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, fp), 5u);
    EXPECT_STREQ(buf, "abef\n");
    std::fclose(fp);
}

TEST(PrinterToFileTest, StandardStreamsHaveTheirNamesAndOpenDoesNothing) {
    PrinterToStdout out;
    PrinterToStderr err;
    EXPECT_STREQ(out.getName(), "stdout");
    EXPECT_STREQ(err.getName(), "stderr");
    EXPECT_EQ(out.get_fp(), stdout);
    EXPECT_EQ(err.get_fp(), stderr);
    // A path that cannot be opened shows that open ignores its argument: it still reports success
    // and the stream stays the standard one.
    EXPECT_EQ(out.open(const_cast<char*>("/nonexistent/dir/file")), 0);
    EXPECT_EQ(err.open(const_cast<char*>("/nonexistent/dir/file")), 0);
    EXPECT_EQ(out.get_fp(), stdout);
}

TEST(PrinterToFileTest, NullPrinterOpensForAppending) {
    PrinterToFile devnull(nullptr, nullptr, 1);
    EXPECT_EQ(devnull.open(const_cast<char*>("/dev/null")), 0);
    EXPECT_NE(devnull.get_fp(), nullptr);
    // The count is what was handed to the stream, 5 for "gone" and its newline, although /dev/null
    // keeps nothing.
    EXPECT_EQ(devnull.dprintfx(new String("gone\n")), 5);
    // A failed open returns -1 but must not leave the printer without a stream.
    EXPECT_EQ(devnull.open(const_cast<char*>("/nonexistent/dir/file")), -1);
    EXPECT_NE(devnull.get_fp(), nullptr);
}

// Creates an empty file with a unique name and returns its path; the caller removes it. mkstemp
// writes the chosen name over the X's, hence the writable buffer with its own closing NUL.
std::string tempPath(const char* tag) {
    std::string tmpl = std::string(::testing::TempDir()) + "wqprinter_" + tag + "_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd >= 0) close(fd);
    return buf.data();
}

// Many threads write through one printer to one file: every line must come
// out whole and none may be lost. With and without the file printer's own
// lock (the printer serialises its writers either way).
class ManyThreadsTest : public PrinterTest, public ::testing::WithParamInterface<int> {};

TEST_P(ManyThreadsTest, LinesNeverInterleave) {
    std::string path = tempPath("threads");
    FILE* fp = std::fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // GetParam() switches the file printer's own lock, and the final true hands it the closing of
    // fp. D_THREAD must be in the word, as the lines below carry no other subject.
    Printer::setDefPrinter(new Printer(new PrinterToFile(fp, "threads", GetParam(), true), D_ALWAYS | D_THREAD));
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    // Makes each line well over 150 characters long, so that a line written in pieces has room to
    // be cut by another thread.
    const std::string filler(150, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &filler] {
            for (int i = 0; i < kLines; ++i)
                dprintfx(D_THREAD | D_NOHEADER, "thread %d line %d %s end\n", t, i, filler.c_str());
        });
    }
    for (auto& th : threads) th.join();
    Printer::setDefPrinter(nullptr);  // closes the file

    // The file may be read only after the printer is gone, because text still buffered in the
    // stream reaches it at the close.
    std::ifstream in(path);
    std::string line;
    std::set<std::pair<int, int>> seen;
    while (std::getline(in, line)) {
        int t = -1, i = -1;
        // The two numbers are read back and the full line is rebuilt from them, so a torn line
        // fails even when its beginning looks right.
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d ", &t, &i), 2) << line;
        ASSERT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler + " end");
        seen.insert({t, i});
    }
    // The set drops repeats, so 8 * 400 = 3200 different pairs mean that no line is missing.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Locks, ManyThreadsTest, ::testing::Values(0, 1));

// Threads log while the default printer is replaced under them: each line
// lands whole in one of the printers, and no printer is used after its
// deletion.
TEST_F(PrinterTest, DefaultReplacedWhileThreadsLog) {
    auto* a = new CapturePrinter;
    auto* b = new CapturePrinter;
    auto* pa = new Printer(a, D_ALWAYS);
    auto* pb = new Printer(b, D_ALWAYS);
    // These references keep both printers through the 2000 swaps and let the captures be read at
    // the end. Without them the first swap away from a printer would delete it.
    pa->get_ref();
    pb->get_ref();
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                dprintfx(D_ALWAYS | D_NOHEADER, "one whole line\n");
                // Counts calls, not printed lines: a call made while no default is set counts too.
                written.fetch_add(1);
            }
        });
    }
    // The last round has i = 1999, which is odd, so pa is the printer left in use.
    for (int i = 0; i < 2000; ++i) Printer::setDefPrinter(i % 2 ? pa : pb);
    // Let the writers get going on the final printer before stopping them;
    // what they wrote before any printer was set counts for nothing.
    const int before = written.load();
    while (written.load() < before + 1000) std::this_thread::yield();
    stop.store(true);
    for (auto& th : threads) th.join();
    Printer::setDefPrinter(nullptr);
    for (auto* cap : {a, b})
        for (auto& t : cap->texts()) EXPECT_EQ(t, "one whole line\n");
    // Without this the loop above would pass on two empty captures.
    EXPECT_GT(a->texts().size() + b->texts().size(), 0u);
    // With the default cleared, these are the last references: both captures die here, so they
    // must be read before.
    pa->rel_ref();
    pb->rel_ref();
}

// The test that takes no lock follows every change of the default printer
// and of its categories: after each step of the table a line of each
// category is printed exactly when the printer in use takes it.
TEST_F(PrinterTest, CategoryTestWithoutALockFollowsEveryChange) {
    auto* ca = new CapturePrinter;
    auto* cb = new CapturePrinter;
    auto* pa = new Printer(ca, D_ALWAYS);
    auto* pb = new Printer(cb, D_ALWAYS | D_LOCKING);
    pa->get_ref();
    pb->get_ref();
    // A change and what must hold after it. The rows build on each other: each starts from the
    // state the one before left, so their order matters.
    struct Step {
        const char* what;
        std::function<void()> change;
        bool locking;  // a D_LOCKING line is printed
        bool always;   // a D_ALWAYS line is printed
    };
    // Setting a to D_FULLDEBUG while b is in use must not alter the answers for b. When a comes
    // back it holds just D_FULLDEBUG, so D_LOCKING is refused, yet a D_ALWAYS line is still
    // printed.
    const std::vector<Step> steps = {
        {"a is the default", [&] { Printer::setDefPrinter(pa); }, false, true},
        {"a takes D_LOCKING", [&] { pa->setDebugFlags(D_ALWAYS | D_LOCKING); }, true, true},
        {"a drops it", [&] { pa->setDebugFlags(D_ALWAYS); }, false, true},
        {"b with D_LOCKING replaces a", [&] { Printer::setDefPrinter(pb); }, true, true},
        {"a changed while not the default", [&] { pa->setDebugFlags(D_FULLDEBUG); }, true, true},
        {"b silenced", [&] { pb->enablePrint(0); }, false, false},
        {"b restored", [&] { pb->enablePrint(1); }, true, true},
        {"back to a", [&] { Printer::setDefPrinter(pa); }, false, true},
        {"no default", [&] { Printer::setDefPrinter(nullptr); }, false, false},
        {"b again", [&] { Printer::setDefPrinter(pb); }, true, true},
        {"b disabled for good", [&] { pb->disablePrint(); }, false, false},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        st.change();
        EXPECT_EQ(dprintf_flag_is_set(D_LOCKING), st.locking);
        EXPECT_EQ(dprintf_flag_is_set(D_ALWAYS), st.always);
        EXPECT_EQ(Printer::mayPrint(D_LOCKING), st.locking);
        // holdDefPrinter returns the printer with a reference added, which must be given back. cap
        // stays usable after that because the test holds references to pa and pb.
        Printer* def = Printer::holdDefPrinter();
        CapturePrinter* cap = def == pa ? ca : def == pb ? cb : nullptr;
        if (def) def->rel_ref();
        // The captures keep their lines from earlier steps, so the growth is compared and not the
        // size.
        size_t before = cap ? cap->texts().size() : 0;
        dprintfx(D_LOCKING | D_NOHEADER, "locking\n");
        dprintfx(D_ALWAYS | D_NOHEADER, "always\n");
        if (cap) {
            // Each flag adds one line or none: the first step expects 0 + 1 = 1.
            EXPECT_EQ(cap->texts().size() - before, size_t(st.locking) + size_t(st.always));
        }
    }
    Printer::setDefPrinter(nullptr);
    pa->rel_ref();
    pb->rel_ref();
}

// Threads test a category while another thread turns it on and off: once
// the last change is made, every thread sees it (no stale word is left).
TEST_F(PrinterTest, CategoryChangedWhileThreadsTestIt) {
    auto* cap = new CapturePrinter;
    auto* p = new Printer(cap, D_ALWAYS);
    Printer::setDefPrinter(p);
    std::atomic<bool> stop{false};
    std::atomic<int> tests{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) {
                dprintfx(D_FULLDEBUG | D_NOHEADER, "x\n");
                tests.fetch_add(1);
            }
        });
    for (int i = 0; i < 2000; ++i) p->setDebugFlags(i % 2 ? D_ALWAYS | D_FULLDEBUG : D_ALWAYS);
    // The loop ends on i = 1999, which leaves D_FULLDEBUG on, so it is turned off once more to
    // give a known last change.
    p->setDebugFlags(D_ALWAYS);
    while (tests.load() < 1000) std::this_thread::yield();
    stop.store(true);
    for (auto& th : threads) th.join();
    // Taken after the join, when no other thread can add a line. From here a line with the
    // category off must add nothing and one with it on exactly one.
    size_t before = cap->texts().size();
    dprintfx(D_FULLDEBUG | D_NOHEADER, "x\n");
    EXPECT_EQ(cap->texts().size(), before);
    p->setDebugFlags(D_ALWAYS | D_FULLDEBUG);
    dprintfx(D_FULLDEBUG | D_NOHEADER, "x\n");
    EXPECT_EQ(cap->texts().size(), before + 1);
}

}  // namespace
