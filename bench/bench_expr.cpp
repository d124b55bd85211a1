// Cost of the expressions on the central manager's paths: MACHPRIO per
// machine report, and REQUIREMENTS scanned and evaluated per step and machine
// in every negotiation.
#include <benchmark/benchmark.h>

#include "config/Expr.h"

namespace {

// Attributes the expressions are evaluated against. The first four clauses of kRequirement hold
// for these values (2048 >= 512, 100000 >= 1000), so its result hangs on the Feature clause, which
// compares a list with a single string.
ExprMapContext machine() {
    ExprMapContext m;
    m.set("Arch", ExprValue::text("x86"));
    m.set("OpSys", ExprValue::text("Linux"));
    m.set("Memory", ExprValue::integer(2048));
    m.set("Disk", ExprValue::integer(100000));
    m.set("LoadAvg", ExprValue::real(0.5));
    m.set("Feature", ExprValue::list({ExprValue::text("gpu"), ExprValue::text("fast")}));
    return m;
}

const char* kRequirement =
    "REQUIREMENTS = ((Arch == \"x86\") && (OpSys == \"Linux\") &&  (Memory >= 512) &&  (Disk >= 1000) && "
    "(Feature == \"gpu\"))";

// Scanned once before the loop and freed after it, so only evaluation is timed. With LoadAvg at
// 0.5 the expression comes to 0 - 0.5 = -0.5.
void BM_MachprioEvaluate(benchmark::State& state) {
    ExprMapContext m = machine();
    Expr* e = scan("MACHPRIO = 0 - (LoadAvg)");
    float f = 0;
    for (auto _ : state) {
        evaluate_float(e, &f, &m, 0, 0);
        benchmark::DoNotOptimize(f);
    }
    free_expr(e);
}
BENCHMARK(BM_MachprioEvaluate);

void BM_RequirementEvaluate(benchmark::State& state) {
    ExprMapContext m = machine();
    Expr* e = scan(kRequirement);
    int r = 0;
    for (auto _ : state) {
        evaluate_bool(e, &r, &m, 0, 0);
        benchmark::DoNotOptimize(r);
    }
    free_expr(e);
}
BENCHMARK(BM_RequirementEvaluate);

void BM_RequirementScanEvaluateFree(benchmark::State& state) {
    ExprMapContext m = machine();
    int r = 0;
    for (auto _ : state) {
        // Each pass scans a tree of its own and must free it, or memory would grow with the
        // iteration count.
        Expr* e = scan(kRequirement);
        evaluate_bool(e, &r, &m, 0, 0);
        free_expr(e);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RequirementScanEvaluateFree);

}  // namespace
