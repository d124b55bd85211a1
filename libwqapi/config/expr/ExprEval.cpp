// Evaluation of parsed expressions against up to three contexts. The code is
// postfix, run over an explicit value stack; only configuration keywords
// (macros) recurse, and they are bounded in depth and in total work.
#include <cfloat>
#include <climits>
#include <cmath>

#include "ExprImpl.h"

namespace exprimpl {
namespace {

// Work allowed for one evaluation including every macro it reaches, so that
// keywords that name each other many times over stay cheap.
constexpr long kEvalBudget = 1000000;

// State of one evaluation, passed by reference as run() and resolve() call each other, so nested
// macros draw on the same contexts, the same budget and one common chain of open macros.
struct Scope {
    const ExprContext* ctx[3] = {nullptr, nullptr, nullptr};
    const ExprMacros* macros = nullptr;
    // Macros being expanded at this moment, outermost first. Only the first `depth` entries count,
    // and the top-level expression itself is not entered.
    const Expr* active[EXPR_MAX_MACRO_DEPTH] = {};
    int depth = 0;
    // Drops by one for each node run, inside macros too, and is not given back when a macro ends.
    long budget = kEvalBudget;
};

// Declared ahead because resolve() calls run() for a macro while run() calls resolve() for a name.
ExprValue run(const Expr& e, Scope& scope);

// Truth of an operand of && || !: 1 true, 0 false, or the undecided or
// failed value itself.
enum class Truth { False, True, Other };

Truth truth(const ExprValue& v, ExprValue& other) {
    switch (v.kind()) {
        case ExprValue::Kind::Bool:
        case ExprValue::Kind::Int:
            return v.intValue() != 0 ? Truth::True : Truth::False;
        case ExprValue::Kind::Float:
            return v.floatValue() != 0.0 ? Truth::True : Truth::False;
        case ExprValue::Kind::Undefined:
        case ExprValue::Kind::Error:
            other = v;
            return Truth::Other;
        case ExprValue::Kind::Text:
        case ExprValue::Kind::List:
            break;
    }
    other = ExprValue::error(EXPR_ERR_TYPE);
    return Truth::Other;
}

// An error outweighs an undecided value: more knowledge will not mend it.
ExprValue worse(const ExprValue& a, const ExprValue& b) {
    if (a.isError()) return a;
    if (b.isError()) return b;
    return ExprValue::undefined();
}

// Both operands are already evaluated when this is called, so nothing is short-circuited; an
// undecided or failed side is simply outvoted where the other side settles the answer.
ExprValue logical(Op op, const ExprValue& a, const ExprValue& b) {
    ExprValue oa, ob;
    Truth ta = truth(a, oa);
    Truth tb = truth(b, ob);
    // The value that settles the operator alone: false for &&, true for ||. So `F && undefined` is
    // false and `undefined || T` is true, in either operand order.
    Truth dominant = op == Op::And ? Truth::False : Truth::True;
    if (ta == dominant || tb == dominant) return ExprValue::boolean(dominant == Truth::True);
    // No side settled it. `T && undefined` stays undefined, and `T && "x"` is a type error because
    // truth() made one from the text.
    if (ta == Truth::Other || tb == Truth::Other)
        return worse(ta == Truth::Other ? oa : ExprValue(), tb == Truth::Other ? ob : ExprValue());
    // Both sides are decided and neither is dominant, so && gives true and || gives false.
    return ExprValue::boolean(dominant != Truth::True);
}

// -1, 0, 1, or 2 when the two cannot be compared.
int order(const ExprValue& a, const ExprValue& b) {
    if (a.isNumber() && b.isNumber()) {
        // Two integers are compared as integers, since a double cannot tell 9007199254740993 from
        // 9007199254740992. One float operand is enough to compare both as doubles.
        if (a.kind() != ExprValue::Kind::Float && b.kind() != ExprValue::Kind::Float)
            return a.intValue() < b.intValue() ? -1 : (a.intValue() > b.intValue() ? 1 : 0);
        double x = a.floatValue(), y = b.floatValue();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.kind() == ExprValue::Kind::Text && b.kind() == ExprValue::Kind::Text) {
        // Texts compare without regard to case, so "Linux" equals "LINUX"; set membership inherits
        // this through contains().
        int c = stricmp(a.textValue().c_str(), b.textValue().c_str());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return 2;
}

// Some member of a (a list) equals b, or, b being a list too, the two share
// a member. Members of another type are simply unequal.
bool contains(const ExprValue& list, const ExprValue& b) {
    for (const ExprValue& m : list.listValue()) {
        // With two lists, each member of the first is looked up in the second: for {1, 2} and {2,
        // 3}, 1 is not found, then 2 is, and the answer is true.
        if (b.kind() == ExprValue::Kind::List) {
            if (contains(b, m)) return true;  // b's members are not lists of lists in practice
        } else if (m.kind() != ExprValue::Kind::List && order(m, b) == 0) {
            return true;
        }
    }
    return false;
}

// Undefined operands are not compared, so even `undefined == undefined` is undefined. Operands of
// unlike type are a type error outside a list: `5 == "5"` fails, while `5 == {"5"}` is plainly
// false.
ExprValue compare(Op op, const ExprValue& a, const ExprValue& b) {
    if (a.isError() || b.isError() || a.isUndefined() || b.isUndefined()) return worse(a, b);
    bool isList = a.kind() == ExprValue::Kind::List || b.kind() == ExprValue::Kind::List;
    if (isList) {
        if (op != Op::Eq && op != Op::Ne) return ExprValue::error(EXPR_ERR_TYPE);
        // With a list on either side, == asks for membership or overlap, not for identical lists,
        // and != is its exact opposite. Thus `{1, 2} == {2, 3}` is true, and an empty list gives
        // false for == and true for !=.
        bool in = a.kind() == ExprValue::Kind::List ? contains(a, b) : contains(b, a);
        return ExprValue::boolean(op == Op::Eq ? in : !in);
    }
    int c = order(a, b);
    if (c == 2) return ExprValue::error(EXPR_ERR_TYPE);
    switch (op) {
        case Op::Eq:
            return ExprValue::boolean(c == 0);
        case Op::Ne:
            return ExprValue::boolean(c != 0);
        case Op::Lt:
            return ExprValue::boolean(c < 0);
        case Op::Le:
            return ExprValue::boolean(c <= 0);
        case Op::Gt:
            return ExprValue::boolean(c > 0);
        case Op::Ge:
            return ExprValue::boolean(c >= 0);
        default:
            return ExprValue::error(EXPR_ERR_TYPE);
    }
}

// Keeps infinities and NaN out of computed values, which order() relies on: it reports 0, meaning
// equal, for a pair that is neither less nor greater.
ExprValue realResult(double r) {
    return std::isfinite(r) ? ExprValue::real(r) : ExprValue::error(EXPR_ERR_VALUE);
}

ExprValue arithmetic(Op op, const ExprValue& a, const ExprValue& b) {
    if (a.isError() || b.isError() || a.isUndefined() || b.isUndefined()) return worse(a, b);
    if (!a.isNumber() || !b.isNumber()) return ExprValue::error(EXPR_ERR_TYPE);
    // One float operand makes the whole operation floating: 7 / 2.0 is 3.5, while 7 / 2 below is
    // 3.
    if (a.kind() == ExprValue::Kind::Float || b.kind() == ExprValue::Kind::Float) {
        double x = a.floatValue(), y = b.floatValue();
        switch (op) {
            case Op::Add:
                return realResult(x + y);
            case Op::Sub:
                return realResult(x - y);
            case Op::Mul:
                return realResult(x * y);
            case Op::Div:
                if (y == 0.0) return ExprValue::error(EXPR_ERR_VALUE);
                return realResult(x / y);
            default:
                return ExprValue::error(EXPR_ERR_TYPE);
        }
    }
    // Signed overflow is undefined in C++, so the builtins compute and report it instead of the
    // plain operators.
    int64_t x = a.intValue(), y = b.intValue(), r = 0;
    bool overflow = false;
    switch (op) {
        case Op::Add:
            overflow = __builtin_add_overflow(x, y, &r);
            break;
        case Op::Sub:
            overflow = __builtin_sub_overflow(x, y, &r);
            break;
        case Op::Mul:
            overflow = __builtin_mul_overflow(x, y, &r);
            break;
        case Op::Div:
            // Both cases must be caught before dividing: INT64_MIN / -1 would be 2^63, one more
            // than int64_t can hold. Other quotients are cut toward zero, so -7 / 2 is -3.
            if (y == 0 || (x == INT64_MIN && y == -1)) return ExprValue::error(EXPR_ERR_VALUE);
            r = x / y;
            break;
        default:
            return ExprValue::error(EXPR_ERR_TYPE);
    }
    return overflow ? ExprValue::error(EXPR_ERR_VALUE) : ExprValue::integer(r);
}

// `!` goes through truth(), so it takes any number and hands an undecided or failed operand back
// unchanged. Negation needs a number.
ExprValue unary(Op op, const ExprValue& a) {
    if (op == Op::Not) {
        ExprValue other;
        Truth t = truth(a, other);
        if (t == Truth::Other) return other;
        return ExprValue::boolean(t == Truth::False);
    }
    if (a.isError() || a.isUndefined()) return a;
    if (a.kind() == ExprValue::Kind::Float) return ExprValue::real(-a.floatValue());
    if (!a.isNumber()) return ExprValue::error(EXPR_ERR_TYPE);
    // -INT64_MIN does not fit in int64_t. An expression can reach it with `-(-9223372036854775807
    // - 1)`.
    if (a.intValue() == INT64_MIN) return ExprValue::error(EXPR_ERR_VALUE);
    return ExprValue::integer(-a.intValue());
}

// The first context that knows the name wins, so the order of the contexts matters and a context
// hides a macro of the same name. A name found nowhere is undefined, not an error.
ExprValue resolve(const String& name, Scope& scope) {
    ExprValue v;
    // Unused context slots are null and are passed over.
    for (const ExprContext* c : scope.ctx)
        if (c && c->lookup(name.c_str(), v)) return v;
    // The macros are those of the top-level expression, also while a macro's own code is running.
    const Expr* macro = scope.macros ? scope.macros->find(name.c_str()) : nullptr;
    if (!macro) return ExprValue::undefined();
    for (int i = 0; i < scope.depth; i++)
        if (scope.active[i] == macro) return ExprValue::error(EXPR_ERR_LIMIT);  // refers to itself
    if (scope.depth >= EXPR_MAX_MACRO_DEPTH) return ExprValue::error(EXPR_ERR_LIMIT);
    // The macro stays on the chain exactly as long as its code runs. Popping it afterwards lets `A
    // + A` use the same macro twice in a row without being taken for a cycle.
    scope.active[scope.depth++] = macro;
    v = run(*macro, scope);
    scope.depth--;
    return v;
}

// Operands are pushed, operators replace them by their result, and one value must remain. Failures
// of operands travel as ordinary values, so a later && or || may still absorb them; only a spent
// budget or malformed code ends this run at once.
ExprValue run(const Expr& e, Scope& scope) {
    std::vector<ExprValue> stack;
    // maxStack was counted by the parser, so the stack does not reallocate during well-formed
    // code.
    stack.reserve(static_cast<size_t>(e.maxStack));
    for (const Node& n : e.code) {
        // With the full budget of 1000000, the millionth node still runs and the next one fails. A
        // macro that spends it leaves nothing for its caller, whose next node fails as well.
        if (--scope.budget < 0) return ExprValue::error(EXPR_ERR_LIMIT);
        switch (n.kind) {
            case Node::Kind::Literal:
                stack.push_back(n.value);
                break;
            case Node::Kind::Name:
                stack.push_back(resolve(n.text, scope));
                break;
            case Node::Kind::Operator: {
                // The parser only emits well-formed code; the checks keep a
                // damaged expression from reading outside the stack.
                if (isUnary(n.op)) {
                    if (stack.empty()) return ExprValue::error(EXPR_ERR_TYPE);
                    stack.back() = unary(n.op, stack.back());
                    break;
                }
                if (stack.size() < 2) return ExprValue::error(EXPR_ERR_TYPE);
                // The right operand lies on top: `7 - 2` leaves 7, 2, so b is 2 and a is 7. The
                // result overwrites a in place, and the reference holds because nothing is pushed
                // meanwhile.
                ExprValue b = std::move(stack.back());
                stack.pop_back();
                ExprValue& a = stack.back();
                switch (n.op) {
                    case Op::Or:
                    case Op::And:
                        a = logical(n.op, a, b);
                        break;
                    case Op::Eq:
                    case Op::Ne:
                    case Op::Lt:
                    case Op::Le:
                    case Op::Gt:
                    case Op::Ge:
                        a = compare(n.op, a, b);
                        break;
                    default:
                        a = arithmetic(n.op, a, b);
                        break;
                }
                break;
            }
        }
    }
    if (stack.size() != 1) return ExprValue::error(EXPR_ERR_TYPE);
    return std::move(stack.back());
}

// Turns a value into the return code of the public functions; undefined counts as a failure with a
// code of its own.
int code(const ExprValue& v) {
    if (v.isUndefined()) return EXPR_ERR_UNDEFINED;
    if (v.isError()) return v.errorCode();
    return EXPR_OK;
}

}  // namespace

// The scope borrows the contexts and the macros, so they and `e` must outlive the call. Each call
// begins with a fresh budget and an empty macro chain.
ExprValue evaluate(const Expr& e, const ExprContext* c1, const ExprContext* c2, const ExprContext* c3) {
    Scope scope;
    scope.ctx[0] = c1;
    scope.ctx[1] = c2;
    scope.ctx[2] = c3;
    scope.macros = e.macros.get();
    return run(e, scope);
}

}  // namespace exprimpl

// `result` is set on every path, so after a failing code it holds the undefined or error value
// itself.
int evaluate_value(const Expr* expr, ExprValue& result, const ExprContext* c1, const ExprContext* c2,
                   const ExprContext* c3) {
    if (!expr) {
        result = ExprValue::error(EXPR_ERR_NULL);
        return EXPR_ERR_NULL;
    }
    result = exprimpl::evaluate(*expr, c1, c2, c3);
    return exprimpl::code(result);
}

// *result is written only when EXPR_OK is returned. A text or a list has no truth value here
// either, as in truth().
int evaluate_bool(const Expr* expr, int* result, const ExprContext* c1, const ExprContext* c2, const ExprContext* c3) {
    if (!expr || !result) return EXPR_ERR_NULL;
    ExprValue v = exprimpl::evaluate(*expr, c1, c2, c3);
    if (int rc = exprimpl::code(v)) return rc;
    switch (v.kind()) {
        case ExprValue::Kind::Bool:
        case ExprValue::Kind::Int:
            *result = v.intValue() != 0;
            return EXPR_OK;
        case ExprValue::Kind::Float:
            *result = v.floatValue() != 0.0;
            return EXPR_OK;
        default:
            return EXPR_ERR_TYPE;
    }
}

int evaluate_int(const Expr* expr, int* result, const ExprContext* c1, const ExprContext* c2, const ExprContext* c3) {
    if (!expr || !result) return EXPR_ERR_NULL;
    ExprValue v = exprimpl::evaluate(*expr, c1, c2, c3);
    if (int rc = exprimpl::code(v)) return rc;
    if (v.kind() == ExprValue::Kind::Float) {
        // The fraction goes before the range check, so 2147483647.9 still yields 2147483647, and
        // -2.7 yields -2. Both int limits are exact as doubles.
        double d = std::trunc(v.floatValue());
        if (d < static_cast<double>(INT_MIN) || d > static_cast<double>(INT_MAX)) return EXPR_ERR_VALUE;
        *result = static_cast<int>(d);
        return EXPR_OK;
    }
    if (!v.isNumber()) return EXPR_ERR_TYPE;
    if (v.intValue() < INT_MIN || v.intValue() > INT_MAX) return EXPR_ERR_VALUE;
    *result = static_cast<int>(v.intValue());
    return EXPR_OK;
}

int evaluate_float(const Expr* expr, float* result, const ExprContext* c1, const ExprContext* c2,
                   const ExprContext* c3) {
    if (!expr || !result) return EXPR_ERR_NULL;
    ExprValue v = exprimpl::evaluate(*expr, c1, c2, c3);
    if (int rc = exprimpl::code(v)) return rc;
    if (!v.isNumber()) return EXPR_ERR_TYPE;
    double d = v.floatValue();
    // Checked before narrowing, since a double beyond the float range cannot be converted with a
    // defined result. Digits that float cannot hold are lost without an error.
    if (std::fabs(d) > static_cast<double>(FLT_MAX)) return EXPR_ERR_VALUE;
    *result = static_cast<float>(d);
    return EXPR_OK;
}

// Parses, evaluates and frees the expression in one call. No macros are attached, so names resolve
// through the contexts alone. Null stands for a refused text as well as for an undefined or failed
// result.
std::unique_ptr<ExprValue> eval_c(const char* text, const ExprContext* c1, const ExprContext* c2,
                                  const ExprContext* c3) {
    String why;
    std::unique_ptr<Expr> e(exprimpl::parse(text, false, &why));
    // Set before the null check, so a successful parse also replaces the reason left by an earlier
    // call.
    exprimpl::set_scan_error(why);
    if (!e) return nullptr;
    ExprValue v = exprimpl::evaluate(*e, c1, c2, c3);
    if (v.isUndefined() || v.isError()) return nullptr;
    return std::make_unique<ExprValue>(std::move(v));
}
