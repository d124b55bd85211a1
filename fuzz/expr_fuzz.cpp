// libFuzzer target for the expression scanner and evaluator: any text must
// either be refused with a reason or parse into an expression that evaluates
// without crashing, against a context that knows a few names of every kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/Expr.h"

namespace {

const ExprMapContext& context() {
    static const ExprMapContext* ctx = [] {
        auto* m = new ExprMapContext;
        m->set("Memory", ExprValue::integer(2048));
        m->set("LoadAvg", ExprValue::real(0.5));
        m->set("Arch", ExprValue::text("x86"));
        m->set("Feature", ExprValue::list({ExprValue::text("gpu"), ExprValue::integer(3)}));
        m->set("Big", ExprValue::integer(INT64_MIN));
        m->set("step1", ExprValue::integer(0));
        return m;
    }();
    return *ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > static_cast<size_t>(EXPR_MAX_TEXT) + 16) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);  // stops at an embedded NUL, as callers' texts do
    String why;
    Expr* e = scan(text.c_str(), &why);
    if (!e) {
        if (why.empty()) __builtin_trap();  // a refusal always says why
        std::unique_ptr<ExprValue> v = eval_c(text.c_str(), &context());
        return 0;
    }
    int b = 0, i = 0;
    float f = 0;
    ExprValue v;
    evaluate_bool(e, &b, &context());
    evaluate_int(e, &i, &context());
    evaluate_float(e, &f, nullptr, &context());
    evaluate_value(e, v, &context());
    (void)v.display();
    (void)expr_postfix(e);
    free_expr(e);
    return 0;
}
