// Sampling the machine from fixture "/proc" files: the figures they give,
// the half-second rate limit (also when the clock is set back), the paging
// rates (first call, counter wrap), and the torn and missing files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "machine/MachineSampler.h"
#include "machine/StartdMachine.h"
#include "starters/StarterTable.h"
#include "thread/Clock.h"

namespace {

const char* const kMeminfo =
    "MemTotal:        1048575 kB\n"
    "MemFree:          524288 kB\n"
    "MemAvailable:     600000 kB\n"
    "SwapCached:            0 kB\n"
    "SwapTotal:        2097152 kB\n"
    "SwapFree:         2000000 kB\n";

struct Fixture : ::testing::Test {
    std::string root;
    ManualClock clock;
    void SetUp() override {
        char tmpl[] = "/tmp/wqsample.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(mkdir((root + "/proc").c_str(), 0755), 0);
        Clock::install(&clock);
    }
    void TearDown() override {
        Clock::install(nullptr);
        for (const char* f : {"loadavg", "stat", "meminfo"}) unlink((root + "/proc/" + f).c_str());
        rmdir((root + "/proc").c_str());
        rmdir(root.c_str());
    }
    void write(const char* name, const std::string& text) { std::ofstream(root + "/proc/" + name) << text; }
    void remove(const char* name) { unlink((root + "/proc/" + name).c_str()); }
    void stat_swap(long long in, long long out) {
        write("stat", "cpu  1 2 3 4\nswap " + std::to_string(in) + " " + std::to_string(out) + "\nintr 5\n");
    }
};

TEST_F(Fixture, FiguresComeFromTheFilesAndMemoryIsRoundedToMegabytes) {
    write("meminfo", kMeminfo);
    stat_swap(100, 200);
    write("loadavg", "0.75 0.50 0.25 1/234 5678\n");
    MachineSampler s(root.c_str());
    ASSERT_EQ(s.read_proc_fs(), 0);
    EXPECT_EQ(s.calc_total_regular_real_mem(), 1048575u);
    EXPECT_EQ(s.calc_total_config_real_mem(), 1024);  // remainder 1023 rounds up
    EXPECT_EQ(s.calc_free_real_mem(), 524288);
    EXPECT_EQ(s.calc_total_virt_mem(), 2097152);
    EXPECT_EQ(s.calc_free_virt_mem(), 2000000);
    EXPECT_DOUBLE_EQ(s.calc_load_avg(), 0.75);
    EXPECT_EQ(kb_to_mb(1048063), 1023);  // remainder 511 rounds down
}

TEST_F(Fixture, ASecondReadingWithinHalfASecondOpensNoFile) {
    write("meminfo", kMeminfo);
    stat_swap(0, 0);
    MachineSampler s(root.c_str());
    ASSERT_EQ(s.read_proc_fs(), 0);
    clock.advance_ms(200);
    remove("meminfo");
    remove("stat");
    EXPECT_EQ(s.read_proc_fs(), 0);
    EXPECT_EQ(s.calc_free_real_mem(), 524288);
    // Past the half second the missing files are read, and fail.
    clock.advance_ms(400);
    EXPECT_EQ(s.read_proc_fs(), -1);
    EXPECT_EQ(s.calc_free_real_mem(), 0);
    EXPECT_EQ(s.calc_total_config_real_mem(), 0);
}

TEST_F(Fixture, PagingRatesBetweenTwoSamples) {
    write("meminfo", kMeminfo);
    MachineSampler s(root.c_str());
    stat_swap(4294967000LL, 0);
    ASSERT_EQ(s.read_proc_fs(), 0);
    // The first call of each rate function answers 0.
    EXPECT_EQ(s.calc_pages_paged_in(), 0u);
    EXPECT_EQ(s.calc_pages_paged_out(), 0u);
    clock.advance_ms(5000);
    // The in-counter wrapped: 296 + 200 pages; 10000 pages out.
    stat_swap(200, 10000);
    ASSERT_EQ(s.read_proc_fs(), 0);
    EXPECT_EQ(s.calc_pages_paged_in(), 99u);  // 496 pages in 5 s
    EXPECT_EQ(s.calc_pages_paged_out(), 2000u);
    EXPECT_EQ(MachineSampler::udiffx(200u, 4294967000u), 496u);
}

TEST_F(Fixture, AClockSetBackTakesNoNewSample) {
    write("meminfo", kMeminfo);
    stat_swap(0, 0);
    ManualClock later(1'000'000'000, 1'700'000'100'000'000);
    Clock::install(&later);
    MachineSampler s(root.c_str());
    ASSERT_EQ(s.read_proc_fs(), 0);
    Clock::install(&clock);  // 100 s earlier
    remove("meminfo");
    EXPECT_EQ(s.read_proc_fs(), 0);
    EXPECT_EQ(s.calc_free_real_mem(), 524288);
}

// Torn and missing files: what each case reads and what the figures become.
struct Torn {
    const char* what;
    const char* stat;     // null: no file
    const char* meminfo;  // null: no file
    int result;
    long long free_kb;
};

TEST_F(Fixture, TornAndMissingFiles) {
    const Torn cases[] = {
        {"complete", "swap 1 2\n", kMeminfo, 0, 524288},
        {"no stat", nullptr, kMeminfo, -1, 0},
        {"no meminfo", "swap 1 2\n", nullptr, -1, 0},
        {"swap line torn", "swap 1\n", kMeminfo, -1, 0},
        {"no swap line", "cpu 1 2 3\n", kMeminfo, 0, 524288},
        {"meminfo line torn", "swap 1 2\n", "MemTotal: 1000 kB\nMemFree:", -1, 0},
        {"meminfo empty", "swap 1 2\n", "", 0, 0},
    };
    for (const Torn& t : cases) {
        SCOPED_TRACE(t.what);
        if (t.stat)
            write("stat", t.stat);
        else
            remove("stat");
        if (t.meminfo)
            write("meminfo", t.meminfo);
        else
            remove("meminfo");
        MachineSampler s(root.c_str());
        EXPECT_EQ(s.read_proc_fs(), t.result);
        EXPECT_EQ(s.calc_free_real_mem(), t.free_kb);
        clock.advance_ms(1000);
    }
}

TEST_F(Fixture, LoadAverageMissingOrTornIsMinusOne) {
    MachineSampler s(root.c_str());
    EXPECT_DOUBLE_EQ(s.calc_load_avg(), -1.0);
    write("loadavg", "0.10 0.20\n");
    EXPECT_DOUBLE_EQ(s.calc_load_avg(), -1.0);
}

TEST_F(Fixture, FreeSpaceOfAFileSystemAndOfNone) {
    EXPECT_GT(MachineSampler::free_fs_blocks(root.c_str()), 0);
    EXPECT_EQ(MachineSampler::free_fs_blocks((root + "/none/such").c_str()), 50000);
}

// The machine record takes its figures from the sampler: memory in MB,
// load, free swap; a machine that reports no memory counts as 16 MB.
TEST_F(Fixture, TheMachineRecordTakesTheSampledFigures) {
    write("meminfo", kMeminfo);
    stat_swap(0, 0);
    write("loadavg", "1.50 0.50 0.25 1/234 5678\n");
    MachineSampler s(root.c_str());
    StartdMachine m;
    m.reset(s);
    EXPECT_EQ(m.real_memory(), 1024);
    EXPECT_EQ(m.total_real_memory(), 1024);
    EXPECT_EQ(m.free_real_memory(), 512);
    m.evaluateLoad(s, root.c_str());
    EXPECT_DOUBLE_EQ(m.load_average(), 1.5);
    EXPECT_EQ(m.swap(), 2000000);
    StarterTable t;
    m.evaluateConfig(t);
    EXPECT_STREQ(m.startd_state().c_str(), m.maxStarters() == 0 ? "None" : "Idle");
    t.setFlag(StarterTable::DRAIN);
    m.evaluateConfig(t);
    EXPECT_STREQ(m.startd_state().c_str(), "Drain");

    write("meminfo", "MemTotal: 0 kB\nMemFree: 0 kB\n");
    clock.advance_ms(1000);
    StartdMachine empty;
    empty.reset(s);
    EXPECT_EQ(empty.real_memory(), 16);
    EXPECT_EQ(empty.total_real_memory(), 16);
}

}  // namespace
