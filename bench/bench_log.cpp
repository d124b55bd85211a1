// The cost of dprintfx and dprintf_flag_is_set for a category that is off,
// the common case at most of the call sites, alone and on several threads.
#include <benchmark/benchmark.h>

#include "util/Debug.h"
#include "util/Printer.h"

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

}  // namespace
