// The cost of dprintfx and dprintf_flag_is_set for a category that is off,
// the common case at most of the call sites, alone and on several threads;
// and of a line that is on, written to a daemon's log file as the
// timeline logging of bench_e2e writes its D_FULLDEBUG lines.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "log/Debug.h"
#include "log/Printer.h"

namespace {

// A default printer that takes D_ALWAYS only and writes nowhere.
void quiet_default() {
    static bool done = [] {
        auto* p = new Printer(new PrinterToFile(nullptr, "none", 1), D_ALWAYS);
        Printer::setDefPrinter(p);
        return true;
    }();
    (void)done;
}

void BM_DprintfDisabled(benchmark::State& state) {
    quiet_default();
    int i = 0;
    for (auto _ : state) {
        dprintfx(D_LOCKING, "LOCK: (%s) Attempting to lock %s for write, %d\n", "fn", "name", ++i);
    }
}
BENCHMARK(BM_DprintfDisabled)->ThreadRange(1, 8)->UseRealTime();

void BM_FlagIsSetDisabled(benchmark::State& state) {
    quiet_default();
    for (auto _ : state) {
        benchmark::DoNotOptimize(dprintf_flag_is_set(D_FULLDEBUG));
    }
}
BENCHMARK(BM_FlagIsSetDisabled)->ThreadRange(1, 8)->UseRealTime();

// A default printer that takes D_FULLDEBUG and writes a log file (removed
// at the end of the process).
void log_default() {
    static bool done = [] {
        static std::string path = "/tmp/bench_log." + std::to_string(getpid());
        auto* log = new PrinterToLog("bench", 0, true);
        if (log->open(path.data()) != 0) return false;
        auto* p = new Printer(log, D_ALWAYS | D_FULLDEBUG);
        p->setPrefix(" Waveq_negotiator ");
        Printer::setDefPrinter(p);
        atexit([] { unlink(path.c_str()); });
        return true;
    }();
    (void)done;
}

void BM_DprintfToLog(benchmark::State& state) {
    log_default();
    int i = 0;
    for (auto _ : state) {
        dprintfx(D_FULLDEBUG, "Transaction %s (0x%08x) ended, status %d\n", "JobStarted", 0x11000054, ++i);
    }
}
BENCHMARK(BM_DprintfToLog)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
