// Daemon log files: settings from the configuration keywords, the size cap,
// truncation on open, the tail of a log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "log/Debug.h"
#include "log/Printer.h"

namespace {

using Settings = std::map<std::string, std::string>;

// Tests daemon logs from their settings to their files. Lookups made by lookupIn feed
// DaemonLog::configure from a map, while logAt builds settings directly for printers that write
// real files in a fresh directory per test; other tests read the tail of such files or hold lines
// back with HeldLines. The lookup keeps a reference to its map, so the map must outlive it.
DaemonLog::Lookup lookupIn(const Settings& s) {
    return [&s](const char* key, String& value) {
        auto it = s.find(key);
        if (it == s.end()) return false;
        value = it->second.c_str();
        return true;
    };
}

// A file that can't be opened reads as an empty text, so use exists() or fileSize() where missing
// and empty must be told apart.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Gives -1 for a missing file, which keeps it apart from an empty one.
long long fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Gives each test a directory of its own, so that files from one test or a parallel run can't
// disturb another.
class LogDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = std::string(::testing::TempDir()) + "wqlog_XXXXXX";
        dir_ = tmpl;
        // mkdtemp replaces the X's in place, so it needs the writable buffer of dir_, which then
        // holds the real name.
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    }
    // The default printer is dropped before its files are removed. rmdir works only on an empty
    // directory, so a test that uses a new file name must add it to this list or the directory
    // stays behind.
    void TearDown() override {
        Printer::setDefPrinter(nullptr);
        // Only files this test made, in its own fresh directory.
        for (const char* f : {"log", "log.old", "copy", "tail", "tail.old"}) std::remove((dir_ + "/" + f).c_str());
        ::rmdir(dir_.c_str());
    }
    std::string path(const char* f) const { return dir_ + "/" + f; }

    std::string dir_;
};

// The daemon's name is part of every keyword: "STARTD" leads to STARTD_LOG, MAX_STARTD_LOG and so
// on. D_ALWAYS is in the result although STARTD_DEBUG does not list it.
TEST(DaemonLogSettings, ReadsTheFourKeywords) {
    Settings s{{"STARTD_LOG", "/var/log/waveq/StartLog"},
               {"STARTD_DEBUG", "D_LOCKING d_fulldebug"},
               {"MAX_STARTD_LOG", "64K"},
               {"TRUNC_STARTD_LOG_ON_OPEN", "TRUE"}};
    DaemonLog log;
    String problems;
    ASSERT_TRUE(log.configure("STARTD", lookupIn(s), &problems));
    EXPECT_STREQ(problems.c_str(), "");
    EXPECT_STREQ(log.name.c_str(), "STARTD");
    EXPECT_STREQ(log.path.c_str(), "/var/log/waveq/StartLog");
    EXPECT_EQ(log.debugFlags, D_ALWAYS | D_LOCKING | D_FULLDEBUG);
    EXPECT_EQ(log.maxSize, 64 * 1024);
    EXPECT_TRUE(log.truncOnOpen);
}

TEST(DaemonLogSettings, DefaultsWhenOnlyThePathIsSet) {
    Settings s{{"SCHEDD_LOG", "/tmp/SchedLog"}};
    DaemonLog log;
    ASSERT_TRUE(log.configure("SCHEDD", lookupIn(s)));
    EXPECT_EQ(log.debugFlags, D_ALWAYS);
    EXPECT_EQ(log.maxSize, DaemonLog::kDefaultMaxSize);
    EXPECT_FALSE(log.truncOnOpen);
}

// The path is the one setting without a default. A value of blanks counts as not set, and an empty
// daemon name is refused as well.
TEST(DaemonLogSettings, MissingPathIsRefused) {
    Settings s{{"SCHEDD_DEBUG", "D_ALWAYS"}, {"MASTER_LOG", "   "}};
    DaemonLog log;
    String problems;
    EXPECT_FALSE(log.configure("SCHEDD", lookupIn(s), &problems));
    EXPECT_STREQ(problems.c_str(), "SCHEDD_LOG is not set\n");
    EXPECT_FALSE(log.configure("MASTER", lookupIn(s)));
    EXPECT_FALSE(log.configure("", lookupIn(s)));
}

// Unlike a missing path, a bad value does not make configure fail. Each setting is handled by
// itself, so D_LOCKING is kept even though the word after it is unknown.
TEST(DaemonLogSettings, BadValuesAreReportedAndReplacedByDefaults) {
    Settings s{{"MASTER_LOG", "/tmp/MasterLog"},
               {"MASTER_DEBUG", "D_LOCKING D_NOSUCH"},
               {"MAX_MASTER_LOG", "lots"},
               {"TRUNC_MASTER_LOG_ON_OPEN", "maybe"}};
    DaemonLog log;
    String problems;
    ASSERT_TRUE(log.configure("MASTER", lookupIn(s), &problems));
    EXPECT_EQ(log.debugFlags, D_ALWAYS | D_LOCKING);
    EXPECT_EQ(log.maxSize, DaemonLog::kDefaultMaxSize);
    EXPECT_FALSE(log.truncOnOpen);
    // The problems share one text, a message for each bad setting, so each is searched for rather
    // than compared with the whole.
    std::string p = problems.c_str();
    EXPECT_NE(p.find("MASTER_DEBUG: unknown debug categories: D_NOSUCH\n"), std::string::npos) << p;
    EXPECT_NE(p.find("MAX_MASTER_LOG: not a size: \"lots\""), std::string::npos) << p;
    EXPECT_NE(p.find("TRUNC_MASTER_LOG_ON_OPEN: not true or false: \"maybe\""), std::string::npos) << p;
}

// The process id is added when the name is asked for; path itself stays unchanged.
TEST(DaemonLogSettings, StarterLogCarriesTheProcessId) {
    DaemonLog log;
    log.path = "/tmp/StarterLog";
    EXPECT_STREQ(log.fileName().c_str(), "/tmp/StarterLog");
    log.withPid = true;
    EXPECT_EQ(std::string(log.fileName().c_str()), "/tmp/StarterLog." + std::to_string(getpid()));
}

// bytes counts only when ok is true; for refused texts it is a filler.
struct SizeCase {
    const char* text;
    bool ok;
    long long bytes;
};

class LogSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LogSizeTest, Parses) {
    long long v = -7;
    EXPECT_EQ(parseLogSize(GetParam().text, &v), GetParam().ok) << GetParam().text;
    if (GetParam().ok) {
        EXPECT_EQ(v, GetParam().bytes);
    }
}

// Suffixes are powers of 1024, in either case, and blanks around the text are ignored: " 64k " is
// 64 * 1024 = 65536. Overflow is caught in both places: 99999999999999999999 is too large as a
// number, while 4611686018427387904 (2^62) fits in 64 bits but not once G multiplies it by 2^30.
INSTANTIATE_TEST_SUITE_P(Cases, LogSizeTest,
                         ::testing::Values(SizeCase{"0", true, 0}, SizeCase{"1000", true, 1000},
                                           SizeCase{" 64k ", true, 65536}, SizeCase{"2M", true, 2LL << 20},
                                           SizeCase{"1G", true, 1LL << 30}, SizeCase{"-5", false, 0},
                                           SizeCase{"", false, 0}, SizeCase{"12Q", false, 0},
                                           SizeCase{"5 K B", false, 0}, SizeCase{"99999999999999999999", false, 0},
                                           SizeCase{"4611686018427387904G", false, 0}, SizeCase{nullptr, false, 0}));

// A max of 0 means no size cap. D_LOCKING is left out of the categories on purpose: tests print
// under it to see a line filtered out.
DaemonLog logAt(const std::string& file, long long max, bool trunc) {
    DaemonLog log;
    log.name = "TEST";
    log.program = "Waveq_test";
    log.path = file.c_str();
    log.debugFlags = D_ALWAYS | D_FULLDEBUG;
    log.maxSize = max;
    log.truncOnOpen = trunc;
    return log;
}

TEST_F(LogDir, SizeCapRenamesToOldAndStartsAFreshFile) {
    auto* p = new WqPrinter;
    ASSERT_EQ(p->initialize(1, logAt(path("log"), 1000, false)), 0);
    // From here the default printer slot keeps p alive and TearDown lets it go, so the test must
    // not delete it.
    Printer::setDefPrinter(p);
    writeFile(path("log.old"), "an older rotation\n");
    std::string line(99, 'a');
    line += '\n';
    for (int i = 0; i < 25; ++i) {
        // The first character becomes the line's last digit while the length stays at 100 bytes,
        // so the files show which lines they hold.
        std::string text = std::to_string(i % 10) + line.substr(1);
        dprintfx(D_FULLDEBUG | D_NOHEADER, "%s", text.c_str());
        EXPECT_LE(fileSize(path("log")), 1000) << "after line " << i;
    }
    // 25 lines of 100 bytes: the file was full at 10, then at 20 lines.
    EXPECT_EQ(fileSize(path("log")), 500);
    EXPECT_EQ(fileSize(path("log.old")), 1000);  // the older rotation was replaced
    std::string current = readFile(path("log"));
    EXPECT_EQ(current.substr(0, 1), "0");
    EXPECT_EQ(current.substr(400, 1), "4");
}

// The cap does not split a text. The 301 bytes exceed 100 even in an empty file, so the 6 bytes
// already there are moved to log.old and the text is written in one piece.
TEST_F(LogDir, TextLargerThanTheCapIsWrittenWholeToAFreshFile) {
    auto* p = new WqPrinter;
    ASSERT_EQ(p->initialize(1, logAt(path("log"), 100, false)), 0);
    Printer::setDefPrinter(p);
    dprintfx(D_ALWAYS | D_NOHEADER, "small\n");
    std::string big(300, 'b');
    dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", big.c_str());
    EXPECT_EQ(readFile(path("log")), big + "\n");
    EXPECT_EQ(readFile(path("log.old")), "small\n");
}

// A cap of 0 is not a cap of zero bytes: five texts of 1001 bytes all stay in one file.
TEST_F(LogDir, NoCapMeansNoRotation) {
    auto* p = new WqPrinter;
    ASSERT_EQ(p->initialize(1, logAt(path("log"), 0, false)), 0);
    Printer::setDefPrinter(p);
    std::string chunk(1000, 'c');
    for (int i = 0; i < 5; ++i) dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", chunk.c_str());
    EXPECT_EQ(fileSize(path("log")), 5 * 1001);
    EXPECT_FALSE(exists(path("log.old")));
}

struct TruncCase {
    bool trunc;
    const char* expected;
};

// Joins the directory fixture with a parameter, so each case runs in a fresh directory.
class TruncOnOpenTest : public LogDir, public ::testing::WithParamInterface<TruncCase> {};

TEST_P(TruncOnOpenTest, TruncatesOnlyWhenAsked) {
    writeFile(path("log"), "from before\n");
    auto* p = new WqPrinter;
    ASSERT_EQ(p->initialize(1, logAt(path("log"), 1 << 20, GetParam().trunc)), 0);
    // Printed through p itself, which is never made the default; that is why this test deletes it.
    p->print(D_ALWAYS | D_NOHEADER, "new\n");
    EXPECT_EQ(readFile(path("log")), GetParam().expected);
    // A reconfiguration onto the same file keeps it.
    ASSERT_EQ(p->initialize(1, logAt(path("log"), 1 << 20, GetParam().trunc)), 0);
    p->print(D_ALWAYS | D_NOHEADER, "after reconfig\n");
    EXPECT_EQ(readFile(path("log")), std::string(GetParam().expected) + "after reconfig\n");
    delete p;
}

INSTANTIATE_TEST_SUITE_P(Cases, TruncOnOpenTest,
                         ::testing::Values(TruncCase{true, "new\n"}, TruncCase{false, "from before\nnew\n"}));

// 950 bytes found at open plus a line of 100 make 1050, over the cap of 1000, so the first line
// already rotates. Counting only the printer's own writes would give 100 and no rotation.
TEST_F(LogDir, SizeCapCountsWhatTheFileHeldAtOpen) {
    writeFile(path("log"), std::string(950, 'o'));
    auto* p = new WqPrinter;
    ASSERT_EQ(p->initialize(1, logAt(path("log"), 1000, false)), 0);
    p->print(D_ALWAYS | D_NOHEADER, "%s\n", std::string(99, 'n').c_str());
    EXPECT_EQ(fileSize(path("log")), 100);
    EXPECT_EQ(fileSize(path("log.old")), 950);
    delete p;
}

// The program name comes after 19 characters of header, so a change to the header's width shows up
// here.
TEST_F(LogDir, LogLinesCarryTheHeaderWithTheProgram) {
    auto* p = new WqPrinter;
    ASSERT_EQ(p->initialize(1, logAt(path("log"), 0, false)), 0);
    p->print(D_ALWAYS, "started\n");
    p->print(D_LOCKING, "filtered\n");
    std::string got = readFile(path("log"));
    EXPECT_EQ(got.find(" Waveq_test started\n"), 19u) << got;
    EXPECT_EQ(got.find("filtered"), std::string::npos);
    delete p;
}

// A first argument of 2 is refused even though the log itself can be opened. After either failure
// the printer must go on writing to the log it had.
TEST_F(LogDir, UnopenableLogIsRefusedAndTheOldOneKept) {
    auto* p = new WqPrinter;
    ASSERT_EQ(p->initialize(1, logAt(path("log"), 0, false)), 0);
    EXPECT_EQ(p->initialize(1, logAt(path("nodir/log"), 0, false)), -1);
    EXPECT_EQ(p->initialize(2, logAt(path("log"), 0, false)), -1);
    p->print(D_ALWAYS | D_NOHEADER, "still here\n");
    EXPECT_EQ(readFile(path("log")), "still here\n");
    delete p;
}

TEST_F(LogDir, CopyOfTheLog) {
    PrinterToLog log("TEST", 0, false);
    ASSERT_EQ(log.open(const_cast<char*>(path("log").c_str())), 0);
    // The String is handed over to the printer, so the test does not delete it.
    log.dprintfx(new String("one\ntwo\n"));
    ASSERT_EQ(log.dcopy(const_cast<char*>(path("copy").c_str())), 0);
    EXPECT_EQ(readFile(path("copy")), "one\ntwo\n");
    EXPECT_EQ(log.dcopy(const_cast<char*>(path("nodir/copy").c_str())), -1);
}

std::string lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}

// name also becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct TailCase {
    const char* name;
    std::string old;      // "tail.old", empty: none
    std::string current;  // "tail"
    int lines;
    long long maxBytes;
    std::string expected;
};

class LogTailTest : public LogDir, public ::testing::WithParamInterface<TailCase> {};

TEST_P(LogTailTest, LastLines) {
    const TailCase& c = GetParam();
    // With no old text the file is not created at all, so those cases also cover a log that has
    // never been rotated.
    if (!c.old.empty()) writeFile(path("tail.old"), c.old);
    writeFile(path("tail"), c.current);
    String out;
    ASSERT_TRUE(readLogTail(path("tail").c_str(), c.lines, out, c.maxBytes));
    EXPECT_EQ(std::string(out.c_str()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogTailTest,
    ::testing::Values(TailCase{"last_three", "", lines(1, 10), 3, 1 << 20, lines(8, 10)},
                      TailCase{"all_when_short", "", lines(1, 4), 20, 1 << 20, lines(1, 4)},
                      TailCase{"no_final_newline", "", lines(1, 4) + "partial", 2, 1 << 20, "line 4\npartial"},
                      TailCase{"from_old_after_rotation", lines(1, 10), lines(11, 12), 5, 1 << 20, lines(8, 12)},
                      TailCase{"old_not_needed", lines(1, 10), lines(11, 20), 5, 1 << 20, lines(16, 20)},
                      TailCase{"empty_current", lines(1, 10), "", 2, 1 << 20, lines(9, 10)},
                      TailCase{"zero_lines", "", lines(1, 3), 0, 1 << 20, ""},
                      // Only the last 20 bytes are read: the cut line is dropped.
                      TailCase{"byte_budget", "", lines(1, 10), 10, 20, "line 9\nline 10\n"}),
    [](const ::testing::TestParamInfo<TailCase>& i) { return std::string(i.param.name); });

// A missing log returns false, unlike an empty one, which is a valid log with nothing in it. A
// null path fails too.
TEST_F(LogDir, TailOfAMissingLogFails) {
    String out;
    EXPECT_FALSE(readLogTail(path("tail").c_str(), 5, out));
    EXPECT_FALSE(readLogTail(nullptr, 5, out));
}

}  // namespace

// The log of the held-lines tests.
class HeldLog : public LogDir {
protected:
    // A counted printer on "log" made the default (released at TearDown).
    WqPrinter* defaultLog() {
        // On failure the printer was never made the default, so it is deleted here; on success the
        // default slot keeps it and callers must not delete the pointer they get.
        auto* p = new WqPrinter;
        if (p->initialize(1, logAt(path("log"), 0, false)) != 0) {
            delete p;
            return nullptr;
        }
        Printer::setDefPrinter(p);
        return p;
    }
};

// Lines held by a thread reach the log together, in their order, when the
// outermost hold ends; another thread's lines are not held.
TEST_F(HeldLog, HeldLinesGoOutTogetherWhenTheOutermostHoldEnds) {
    // Expected order: "one" is printed first but held, so the other thread's line gets into the
    // file ahead of it. The end of inner writes nothing, because outer still holds.
    WqPrinter* p = defaultLog();
    ASSERT_NE(p, nullptr);
    {
        HeldLines outer;
        dprintfx(D_ALWAYS | D_NOHEADER, "one\n");
        {
            HeldLines inner;
            dprintfx(D_ALWAYS | D_NOHEADER, "two\n");
        }
        // Categories are checked for held lines too, so this one must not turn up when the hold
        // ends.
        dprintfx(D_LOCKING | D_NOHEADER, "filtered\n");
        std::thread other([] { dprintfx(D_ALWAYS | D_NOHEADER, "other\n"); });
        // Joined before the file is read, so "other" is surely written by then.
        other.join();
        EXPECT_EQ(readFile(path("log")), "other\n");
        dprintfx(D_ALWAYS | D_NOHEADER, "three\n");
    }
    EXPECT_EQ(readFile(path("log")), "other\none\ntwo\nthree\n");
    dprintfx(D_ALWAYS | D_NOHEADER, "after\n");
    EXPECT_EQ(readFile(path("log")), "other\none\ntwo\nthree\nafter\n");
}

// release() writes what is held and holding goes on; a flush (as before a
// fatal end) writes it too.
TEST_F(HeldLog, ReleaseAndFlushWriteWhatIsHeld) {
    WqPrinter* p = defaultLog();
    ASSERT_NE(p, nullptr);
    HeldLines held;
    dprintfx(D_ALWAYS | D_NOHEADER, "a\n");
    HeldLines::release();
    EXPECT_EQ(readFile(path("log")), "a\n");
    dprintfx(D_ALWAYS | D_NOHEADER, "b\n");
    // "b" is still missing here: release() empties what is held but does not end the hold.
    EXPECT_EQ(readFile(path("log")), "a\n");
    p->flushPrint();
    EXPECT_EQ(readFile(path("log")), "a\nb\n");
    // The flush has already written "b", so this release finds nothing; a line left in the buffer
    // would appear twice.
    HeldLines::release();
    EXPECT_EQ(readFile(path("log")), "a\nb\n");
}

// The default printer replaced while lines are held: they still reach it,
// and it is freed after.
TEST_F(HeldLog, HeldLinesOutliveTheirPrinterBeingReplaced) {
    WqPrinter* p = defaultLog();
    ASSERT_NE(p, nullptr);
    {
        HeldLines held;
        dprintfx(D_ALWAYS | D_NOHEADER, "kept\n");
        Printer::setDefPrinter(nullptr);
        // The default slot has let go, so the one reference left belongs to the held lines. Once
        // the block ends that goes too, and p must not be used any more.
        EXPECT_EQ(p->refCount(), 1);
    }
    EXPECT_EQ(readFile(path("log")), "kept\n");
}

// A printer nobody counts (one of a test, on the stack) is never held.
TEST_F(HeldLog, AnUncountedPrinterIsWrittenAtOnce) {
    // Being on the stack, p must never be freed by a reference count, and held lines keep a
    // counted reference to their printer. At a count of 0 the line is written directly and the
    // count stays untouched.
    WqPrinter p;
    ASSERT_EQ(p.initialize(1, logAt(path("log"), 0, false)), 0);
    HeldLines held;
    p.print(D_ALWAYS | D_NOHEADER, "now\n");
    EXPECT_EQ(readFile(path("log")), "now\n");
    EXPECT_EQ(p.refCount(), 0);
}
