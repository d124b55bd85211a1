// The shared flushes of arriving jobs' files: each caller hears of its own
// files' failures and of the directory's, and concurrent callers all get
// their flushes, the directory's counted once per caller.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "intake/SpoolFlush.h"

namespace {

// A scratch directory that lasts as long as the object. file() appends to the list without a lock,
// so it is called from the test's main thread only.
struct Dir {
    std::string path;
    Dir() {
        const char* t = std::getenv("TMPDIR");
        std::string templ = std::string(t && *t ? t : "/tmp") + "/spoolflush.XXXXXX";
        // mkdtemp writes the final name over the X's in place, which is why it needs the string's
        // own buffer. On failure the path stays empty, and the tests check for that first.
        path = mkdtemp(templ.data()) ? templ : std::string();
    }
    ~Dir() {
        // The files go first, since rmdir removes only an empty directory.
        for (const std::string& f : made) ::unlink(f.c_str());
        ::rmdir(path.c_str());
    }
    std::string file(const std::string& name) {
        std::string p = path + "/" + name;
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!::write(fd, "x", 1);
            ::close(fd);
        }
        made.push_back(p);
        return p;
    }
    std::vector<std::string> made;
};

TEST(SpoolFlush, EachCallerHearsOfItsOwnFailures) {
    Dir d;
    ASSERT_FALSE(d.path.empty());
    SpoolFlush& f = SpoolFlush::instance();
    struct Case {
        std::vector<std::string> files;
        std::string dir;
        std::vector<int> want;
        // The directory's result is the return value, apart from the files' errors, which come in
        // the order of the files. In the second case the missing file gives {0, ENOENT} while the
        // directory still gives 0; in the last it is the other way round.
        int wantDir;
    } cases[] = {
        {{d.file("a"), d.file("b")}, d.path, {0, 0}, 0},
        {{d.file("c"), d.path + "/missing"}, d.path, {0, ENOENT}, 0},
        {{}, d.path, {}, 0},
        {{d.file("e")}, d.path + "/nodir", {0}, ENOENT},
    };
    for (const Case& c : cases) {
        std::vector<int> errors;
        EXPECT_EQ(f.flush(c.files, c.dir, errors), c.wantDir) << c.dir;
        EXPECT_EQ(errors, c.want) << c.dir;
    }
}

TEST(SpoolFlush, ConcurrentArrivalsAreAllFlushed) {
    Dir d;
    ASSERT_FALSE(d.path.empty());
    constexpr int kCallers = 16;
    constexpr int kEach = 20;
    std::vector<std::vector<std::string>> files(kCallers);
    for (int t = 0; t < kCallers; ++t)
        for (int k = 0; k < kEach; ++k) files[t].push_back(d.file(std::to_string(t) + "." + std::to_string(k)));
    SpoolFlush& f = SpoolFlush::instance();
    // The instance is shared by all tests in the process, so only the growth of its counters says
    // something about this one.
    const long long flushes0 = f.directoryFlushes(), requests0 = f.directoryRequests();
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t)
        callers.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                std::vector<int> errors;
                // Neighbouring calls share a file, and the index wraps: at k = 19 the second file
                // is number 0.
                std::vector<std::string> one{files[t][k], files[t][(k + 1) % kEach]};
                if (f.flush(one, d.path, errors) != 0 || errors != std::vector<int>{0, 0}) ++failures;
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(f.directoryRequests() - requests0, kCallers * kEach);
    // How many requests share one flush depends on timing, so only the bounds are fixed: at least
    // 1, at most one for each of the 320 requests.
    const long long flushes = f.directoryFlushes() - flushes0;
    EXPECT_GE(flushes, 1);
    EXPECT_LE(flushes, kCallers * kEach);
}

// Eight arrivals at once, a job file and a command file each: all sixteen
// file flushes are under way together, none waits for another to end.
std::atomic<int> g_inFlight{0};
std::atomic<int> g_most{0};
constexpr int kArrivals = 8;
constexpr int kFilesEach = 2;

int flush_when_all_are_under_way(const std::string&) {
    int now = ++g_inFlight;
    // Raises the peak to now. A failed exchange reloads seen, so the loop ends when another thread
    // has stored a higher value: with now 5 and seen reloaded as 6 there is nothing left to do.
    for (int seen = g_most.load(); now > seen && !g_most.compare_exchange_weak(seen, now);) {
    }
    // Held until every file of every arrival is being flushed (or a while,
    // should the threads be too few for that).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits on the peak, not on the current number, because the peak never falls. The first to
    // leave lowers g_inFlight, and a slower thread watching that would miss the moment and sit out
    // the whole time.
    while (g_most.load() < kArrivals * kFilesEach && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --g_inFlight;
    return 0;
}

TEST(SpoolFlush, TheFilesOfConcurrentArrivalsAreFlushedTogether) {
    Dir d;
    ASSERT_FALSE(d.path.empty());
    SpoolFlush& f = SpoolFlush::instance();
    SpoolFlush::setFileFlushForTests(&flush_when_all_are_under_way);
    std::atomic<int> failures{0};
    std::vector<std::thread> arrivals;
    for (int t = 0; t < kArrivals; ++t) {
        std::vector<std::string> mine{d.file("job" + std::to_string(t)), d.file("jcf" + std::to_string(t))};
        // The list is copied because mine ends with each turn of the loop, while the thread runs
        // on. What is captured by reference outlives the joins.
        arrivals.emplace_back([&, mine] {
            std::vector<int> errors;
            if (f.flush(mine, d.path, errors) != 0 || errors != std::vector<int>(kFilesEach, 0)) ++failures;
        });
    }
    for (auto& a : arrivals) a.join();
    // Only after the joins, as the arrivals use the replacement until they end. Left in place, it
    // would report success to later tests without flushing anything.
    SpoolFlush::setFileFlushForTests(nullptr);
    EXPECT_EQ(failures.load(), 0);
    // 8 arrivals with 2 files each make 16. If each arrival flushed its files one after the other,
    // the peak could not pass 8.
    EXPECT_EQ(g_most.load(), kArrivals * kFilesEach);
}

}  // namespace
