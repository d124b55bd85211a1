// The expression language on its own: values, operators, three-valued
// logic, refused texts, limits and configuration keywords.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/Expr.h"

namespace {

// A machine as the contexts of the system describe one.
ExprMapContext machineContext() {
    ExprMapContext m;
    m.set("Machine", ExprValue::text("node1.example.com"));
    m.set("Arch", ExprValue::text("x86"));
    m.set("OpSys", ExprValue::text("Linux"));
    m.set("Memory", ExprValue::integer(2048));
    m.set("Disk", ExprValue::integer(100000));
    m.set("LoadAvg", ExprValue::real(0.5));
    m.set("Cpus", ExprValue::integer(4));
    m.set("Speed", ExprValue::real(1.5));
    m.set("Feature", ExprValue::list({ExprValue::text("gpu"), ExprValue::text("fast")}));
    m.set("Pool", ExprValue::list({ExprValue::integer(1), ExprValue::integer(3)}));
    // The top of the 64-bit range, for the overflow cases: Big + 1 and Big * 2 exceed it, and -Big
    // - 2 lands one below INT64_MIN.
    m.set("Big", ExprValue::integer(INT64_MAX));
    return m;
}

// What a test expects of a value: its display form, or "ERR" and the code.
std::string shown(const ExprValue& v) {
    // An undefined value is not an error here and shows as UNDEFINED. The minus sign in "ERR-4" is
    // part of the code itself.
    if (v.isError()) return "ERR" + std::to_string(v.errorCode());
    return v.display().c_str();
}

std::string evalText(const char* text, const ExprContext* ctx) {
    // scan() takes a whole statement, so the bare expression is given a name to be assigned to.
    String statement = String::format("X = %s", text);
    String why;
    Expr* e = scan(statement.c_str(), &why);
    // A refused text comes back as a string too, so the failing case prints the scanner's reason
    // instead of crashing on a null expression.
    if (!e) return std::string("SCAN: ") + why.c_str();
    ExprValue v;
    evaluate_value(e, v, ctx);
    // The value is read after its expression is gone, so a result must not depend on the tree it
    // was computed from.
    free_expr(e);
    return shown(v);
}

// Expected results are compared as strings in the form shown() gives, so one table can mix
// numbers, truth values, undefined results and error codes.
struct ValueCase {
    const char* text;
    const char* expect;
};

class ExprValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ExprValues, EvaluatesAgainstMachine) {
    ExprMapContext m = machineContext();
    EXPECT_EQ(evalText(GetParam().text, &m), GetParam().expect) << GetParam().text;
}

// Equal operators group from the left: 10 - 4 - 3 is 6 - 3 = 3, where grouping from the right
// would give 9. && binds tighter than ||, so T || F && F is T; read strictly left to right it
// would be F. The ! takes only the operand next to it, which makes !F && F false.
INSTANTIATE_TEST_SUITE_P(Precedence, ExprValues,
                         ::testing::Values(ValueCase{"1 + 2 * 3", "7"}, ValueCase{"(1 + 2) * 3", "9"},
                                           ValueCase{"10 - 4 - 3", "3"}, ValueCase{"100 / 10 / 5", "2"},
                                           ValueCase{"- 2 * 3", "-6"}, ValueCase{"2 - -3", "5"},
                                           ValueCase{"1 < 2 == 2 < 3", "T"}, ValueCase{"T || F && F", "T"},
                                           ValueCase{"(T || F) && F", "F"}, ValueCase{"!F && F", "F"},
                                           ValueCase{"!(F && F)", "T"}, ValueCase{"1 + 1 == 2 && 3 > 2", "T"},
                                           ValueCase{"0 - (LoadAvg)", "-0.5"}, ValueCase{"((((1))))", "1"}));

// Two integers divide as integers, so 7 / 2 is 3, and one float operand is enough to get 3.5.
// Speed * Cpus is the float 6.0, which displays as 6. Division by zero is an error for floats as
// well, not infinity, and integer overflow is reported instead of wrapping. T counts as 1 in a
// sum.
INSTANTIATE_TEST_SUITE_P(Arithmetic, ExprValues,
                         ::testing::Values(ValueCase{"7 / 2", "3"}, ValueCase{"7.0 / 2", "3.5"},
                                           ValueCase{"Memory * 2", "4096"}, ValueCase{"Speed * Cpus", "6"},
                                           ValueCase{"1e3 + .5", "1000.5"}, ValueCase{"T + 1", "2"},
                                           ValueCase{"1 / 0", "ERR-4"}, ValueCase{"1.0 / 0", "ERR-4"},
                                           ValueCase{"Big + 1", "ERR-4"}, ValueCase{"Big * 2", "ERR-4"},
                                           ValueCase{"-Big - 2", "ERR-4"}, ValueCase{"Arch + 1", "ERR-3"},
                                           ValueCase{"-Arch", "ERR-3"}, ValueCase{"Unknown + 1", "UNDEFINED"},
                                           ValueCase{"9223372036854775807", "9223372036854775807"}));

// F settles an && and T settles an ||, on whichever side it stands, even when the other side is
// undefined or an error: (1 / 0 == 1) && F is F. When nothing settles it, an error outranks an
// undefined operand, so (1 / 0 == 1) || Unknown gives the error. Numbers count as true unless
// zero; a text is a type error.
INSTANTIATE_TEST_SUITE_P(
    ThreeValued, ExprValues,
    ::testing::Values(ValueCase{"Unknown && F", "F"}, ValueCase{"F && Unknown", "F"}, ValueCase{"Unknown || T", "T"},
                      ValueCase{"T || Unknown", "T"}, ValueCase{"Unknown && T", "UNDEFINED"},
                      ValueCase{"Unknown || F", "UNDEFINED"}, ValueCase{"!Unknown", "UNDEFINED"},
                      ValueCase{"Unknown == 1", "UNDEFINED"}, ValueCase{"Unknown == Unknown", "UNDEFINED"},
                      ValueCase{"(1 / 0 == 1) && F", "F"}, ValueCase{"(1 / 0 == 1) || Unknown", "ERR-4"},
                      ValueCase{"Arch && T", "ERR-3"}, ValueCase{"Memory && T", "T"}, ValueCase{"0.0 || F", "F"}));

// Texts compare without regard to case, for order as well as equality: "abc" < "ABD" holds because
// c comes before d, although a plain byte comparison would put the capital A first. A text against
// a number is a type error, not simply unequal.
INSTANTIATE_TEST_SUITE_P(Comparisons, ExprValues,
                         ::testing::Values(ValueCase{"Arch == \"X86\"", "T"}, ValueCase{"OpSys != \"linux\"", "F"},
                                           ValueCase{"\"abc\" < \"ABD\"", "T"}, ValueCase{"\"b\" >= \"A\"", "T"},
                                           ValueCase{"\"say \\\"hi\\\"\" == \"SAY \\\"HI\\\"\"", "T"},
                                           ValueCase{"Arch == 86", "ERR-3"}, ValueCase{"Memory >= 2048", "T"},
                                           ValueCase{"Memory > 2048.5", "F"}, ValueCase{"LoadAvg <= 0.5", "T"},
                                           ValueCase{"T == 1", "T"}, ValueCase{"TRUE != false", "T"},
                                           ValueCase{"CC_NOTRUN == 1002 && CC_REMOVED == 1001", "T"}));

// With a list, == asks whether some member matches, from either side. Two lists match when they
// share a member: Pool is {1 3}, so Pool == {2 3} holds through the 3. A member of another kind
// just fails to match, so Pool == "3" is F where Arch == 86 is an error. Ordering and arithmetic
// on a list are type errors. Members may be separated by spaces or commas.
INSTANTIATE_TEST_SUITE_P(
    Sets, ExprValues,
    ::testing::Values(ValueCase{"Machine == {\"NODE1.example.com\" \"node2\"}", "T"},
                      ValueCase{"Machine == {\"node3\", \"node2\"}", "F"}, ValueCase{"Machine != {\"node3\"}", "T"},
                      ValueCase{"Feature == \"GPU\"", "T"}, ValueCase{"Feature == \"slow\"", "F"},
                      ValueCase{"\"fast\" == Feature", "T"}, ValueCase{"Pool == 3", "T"}, ValueCase{"Pool == 2", "F"},
                      ValueCase{"Pool == {2 3}", "T"}, ValueCase{"Pool == \"3\"", "F"}, ValueCase{"Pool < 3", "ERR-3"},
                      ValueCase{"{-1 2.5 T} == -1", "T"}, ValueCase{"{} == 1", "F"}, ValueCase{"Pool + 1", "ERR-3"}));

struct RefusedCase {
    const char* text;
    const char* reason;  // a piece of the expected reason
};

class ExprRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ExprRefused, ScanRefusesWithReason) {
    String why;
    Expr* e = scan(GetParam().text, &why);
    EXPECT_EQ(e, nullptr) << GetParam().text;
    // Frees the expression should a text be accepted by mistake, since the check above does not
    // stop the test. For the expected null this does nothing.
    free_expr(e);
    EXPECT_NE(strstr(why.c_str(), GetParam().reason), nullptr) << GetParam().text << " gave: " << why.c_str();
    // The reason handed to the caller and the one kept for scan_error() must be the same text.
    EXPECT_STREQ(scan_error(), why.c_str());
}

// Positions count from 1 and point at the offending token: in A = 1 + * 2 the star is the ninth
// character. An unclosed parenthesis is reported where it was opened, position 5 in A = (1 + 2,
// not where the text ends.
INSTANTIATE_TEST_SUITE_P(
    Texts, ExprRefused,
    ::testing::Values(
        RefusedCase{"", "position 1: a statement begins with a name"},
        RefusedCase{"= 1", "a statement begins with a name"}, RefusedCase{"A 1", "expected '=' after 'A'"},
        RefusedCase{"A == 1", "expected '=' after 'A'"}, RefusedCase{"A =", "ends where an operand is expected"},
        RefusedCase{"A = 1 +", "ends where an operand is expected"},
        RefusedCase{"A = 1 + * 2", "position 9: expected a name, number"}, RefusedCase{"A = ()", "found ')'"},
        RefusedCase{"A = (1 + 2", "the '(' at position 5 is not closed"},
        RefusedCase{"A = 1 + 2)", "')' has no matching '('"},
        RefusedCase{"A = 1 B = 2", "position 7: expected the end"},
        RefusedCase{"A = 1; B = 2", "found character ';' (a text holds one statement)"},
        RefusedCase{"A = 1\nB = 2", "found name 'B'"}, RefusedCase{"A = 1 2", "expected the end of the statement"},
        RefusedCase{"A = a & b", "use '&&'"}, RefusedCase{"A = a | b", "use '||'"},
        RefusedCase{"A = \"open", "not closed"}, RefusedCase{"A = {\"a\" \"b\"", "is not closed"},
        RefusedCase{"A = {name}", "expected a set member"}, RefusedCase{"A = {{1}}", "expected a set member"},
        RefusedCase{"A = 99999999999999999999", "out of range"}, RefusedCase{"A = 1e999", "out of range"},
        RefusedCase{"A = 12abc", "runs into a name"}, RefusedCase{"A = # y", "unexpected character '#'"},
        RefusedCase{"A = x # y", "found character '#'"}, RefusedCase{"A = x \x01", "0x01"},
        RefusedCase{"A = a = b", "found '='"}));

TEST(ExprLimits, NestingIsBounded) {
    // Exactly EXPR_MAX_NESTING parentheses must still be accepted; the text further down adds one
    // more and must be refused.
    std::string ok = "A = " + std::string(EXPR_MAX_NESTING, '(') + "1" + std::string(EXPR_MAX_NESTING, ')');
    Expr* e = scan(ok.c_str());
    ASSERT_NE(e, nullptr) << scan_error();
    int v = 0;
    EXPECT_EQ(evaluate_int(e, &v), EXPR_OK);
    EXPECT_EQ(v, 1);
    free_expr(e);

    std::string deep = "A = " + std::string(EXPR_MAX_NESTING + 1, '(') + "1" + std::string(EXPR_MAX_NESTING + 1, ')');
    EXPECT_EQ(scan(deep.c_str()), nullptr);
    EXPECT_NE(strstr(scan_error(), "nested deeper"), nullptr);
    // A long run of ! has to be refused as well, though it holds no parenthesis. Only the refusal
    // is checked, not the reason.
    std::string nots = "A = " + std::string(100000, '!') + "T";
    EXPECT_EQ(scan(nots.c_str()), nullptr);
}

TEST(ExprLimits, TextLengthIsBounded) {
    // A long flat expression within the limit is fine; one byte more is refused.
    std::string text = "A = 1";
    while (text.size() + 4 <= static_cast<size_t>(EXPR_MAX_TEXT)) text += " + 1";
    Expr* e = scan(text.c_str());
    ASSERT_NE(e, nullptr) << scan_error();
    int v = 0;
    EXPECT_EQ(evaluate_int(e, &v), EXPR_OK);
    // The first five characters, A = 1, hold one 1, and each further four add another. A text of
    // 13 characters gives (13 - 5) / 4 + 1 = 3.
    EXPECT_EQ(v, static_cast<int>((text.size() - 5) / 4 + 1));
    free_expr(e);
    // Pads the text with blanks to one byte over the limit. The expression itself is unchanged, so
    // only the length can be the reason for the refusal, and trailing blanks count towards it.
    text.append(static_cast<size_t>(EXPR_MAX_TEXT) - text.size() + 1, ' ');
    EXPECT_EQ(scan(text.c_str()), nullptr);
    EXPECT_NE(strstr(scan_error(), "longer than"), nullptr);

    // Names have a limit of their own, tested here with one character too many.
    std::string name = "A = " + std::string(EXPR_MAX_NAME + 1, 'n');
    EXPECT_EQ(scan(name.c_str()), nullptr);
    EXPECT_EQ(scan(nullptr), nullptr);
}

// One text with the outcome of all three conversions. A value column counts only where its code is
// EXPR_OK; elsewhere the 0 is a filler that is not compared.
struct ConversionCase {
    const char* text;
    int boolRc, boolValue;
    int intRc, intValue;
    int floatRc;
    float floatValue;
};

class ExprConversions : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ExprConversions, ResultsAndCodes) {
    const ConversionCase& c = GetParam();
    ExprMapContext m = machineContext();
    Expr* e = scan(c.text);
    ASSERT_NE(e, nullptr) << scan_error();
    // No case in the table yields -7, so a conversion that writes its result despite failing is
    // noticed.
    int b = -7, i = -7;
    float f = -7.0f;
    EXPECT_EQ(evaluate_bool(e, &b, &m), c.boolRc) << c.text;
    EXPECT_EQ(b, c.boolRc == EXPR_OK ? c.boolValue : -7) << c.text;  // untouched on failure
    EXPECT_EQ(evaluate_int(e, &i, &m), c.intRc) << c.text;
    EXPECT_EQ(i, c.intRc == EXPR_OK ? c.intValue : -7) << c.text;
    EXPECT_EQ(evaluate_float(e, &f, &m), c.floatRc) << c.text;
    EXPECT_FLOAT_EQ(f, c.floatRc == EXPR_OK ? c.floatValue : -7.0f) << c.text;
    free_expr(e);
}

// Conversion to int cuts towards zero, so -2.75 becomes -2. The value 4294967296 is 2 to the 32nd,
// too large for int but exact as a float. 1e300 fits a double but neither an int nor a float, so
// only its truth value can be given.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ExprConversions,
    ::testing::Values(ConversionCase{"A = T", EXPR_OK, 1, EXPR_OK, 1, EXPR_OK, 1.0f},
                      ConversionCase{"A = 0", EXPR_OK, 0, EXPR_OK, 0, EXPR_OK, 0.0f},
                      ConversionCase{"A = -2.75", EXPR_OK, 1, EXPR_OK, -2, EXPR_OK, -2.75f},
                      ConversionCase{"A = Arch", EXPR_ERR_TYPE, 0, EXPR_ERR_TYPE, 0, EXPR_ERR_TYPE, 0},
                      ConversionCase{"A = Feature", EXPR_ERR_TYPE, 0, EXPR_ERR_TYPE, 0, EXPR_ERR_TYPE, 0},
                      ConversionCase{"A = Nope", EXPR_ERR_UNDEFINED, 0, EXPR_ERR_UNDEFINED, 0, EXPR_ERR_UNDEFINED, 0},
                      ConversionCase{"A = 1 / 0", EXPR_ERR_VALUE, 0, EXPR_ERR_VALUE, 0, EXPR_ERR_VALUE, 0},
                      ConversionCase{"A = 4294967296", EXPR_OK, 1, EXPR_ERR_VALUE, 0, EXPR_OK, 4294967296.0f},
                      ConversionCase{"A = 1e300", EXPR_OK, 1, EXPR_ERR_VALUE, 0, EXPR_ERR_VALUE, 0}));

TEST(ExprCalls, NullArgumentsAreRefused) {
    int v = 0;
    float f = 0;
    EXPECT_EQ(evaluate_bool(nullptr, &v), EXPR_ERR_NULL);
    EXPECT_EQ(evaluate_int(nullptr, &v), EXPR_ERR_NULL);
    EXPECT_EQ(evaluate_float(nullptr, &f), EXPR_ERR_NULL);
    Expr* e = scan("A = 1");
    ASSERT_NE(e, nullptr);
    // The result pointer is checked too, even when the expression itself is good.
    EXPECT_EQ(evaluate_bool(e, nullptr), EXPR_ERR_NULL);
    EXPECT_STREQ(expr_name(e), "A");
    // The stored text is the part after the equals sign, without the name.
    EXPECT_STREQ(expr_text(e), "1");
    free_expr(e);
    free_expr(nullptr);
    // A null expression has an empty name, not a null one, so the result can go straight into
    // string functions.
    EXPECT_STREQ(expr_name(nullptr), "");
}

TEST(ExprCalls, ContextsAreSearchedInOrder) {
    ExprMapContext first, second;
    first.set("a", ExprValue::integer(1));
    second.set("A", ExprValue::integer(2));
    second.set("b", ExprValue::integer(20));
    Expr* e = scan("X = a * 100 + B");
    ASSERT_NE(e, nullptr);
    int v = 0;
    // Both contexts know a, and the earlier one wins: 1 * 100 + 20 = 120. B is missing from the
    // first and comes from the second.
    EXPECT_EQ(evaluate_int(e, &v, &first, &second), EXPR_OK);
    EXPECT_EQ(v, 120);
    // A null context is skipped and the search goes on. With the order turned round, a is 2 and
    // the result is 2 * 100 + 20 = 220.
    EXPECT_EQ(evaluate_int(e, &v, nullptr, &second, &first), EXPR_OK);
    EXPECT_EQ(v, 220);
    // Without the second context b is unknown, which makes the whole sum undefined.
    EXPECT_EQ(evaluate_int(e, &v, &first), EXPR_ERR_UNDEFINED);
    free_expr(e);
}

TEST(ExprCalls, EvalCGivesValueOrNothing) {
    ExprMapContext m = machineContext();
    std::unique_ptr<ExprValue> v = eval_c("Feature", &m);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->kind(), ExprValue::Kind::List);
    ASSERT_EQ(v->listValue().size(), 2u);
    EXPECT_STREQ(v->listValue()[0].textValue().c_str(), "gpu");
    EXPECT_EQ(v->display(), String("{\"gpu\" \"fast\"}"));

    // A literal set needs no names, so no context is required. Each member keeps its own kind: 1.5
    // is a float between a text and an integer.
    v = eval_c("{\"a\" 1.5 7}", nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->listValue()[1].kind(), ExprValue::Kind::Float);

    EXPECT_EQ(eval_c("Memory +", &m), nullptr);
    EXPECT_NE(strstr(scan_error(), "operand"), nullptr);
    // An undefined result gives null, just as a refused text does, so null alone does not tell the
    // two apart.
    EXPECT_EQ(eval_c("Unknown", &m), nullptr);
    EXPECT_EQ(eval_c("A = 1", &m), nullptr);  // an assignment is not an expression
    v = eval_c("Memory / 2", &m);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->intValue(), 1024);
    // A call that succeeds clears the reason left by the failed ones before it.
    EXPECT_STREQ(scan_error(), "");
}

TEST(ExprMacrosTest, KeywordsResolveAfterContexts) {
    auto macros = std::make_shared<ExprMacros>();
    String why;
    ASSERT_EQ(macros->define("CPU_IDLE", "LoadAvg < 0.3", &why), 0) << why.c_str();
    ASSERT_EQ(macros->define("BIG_MACHINE", "Memory >= 1024 && cpu_idle"), 0);
    ASSERT_EQ(macros->define("LoadAvg", "99"), 0);  // a context's value wins over a keyword
    EXPECT_EQ(macros->define("BROKEN", "1 +", &why), -1);
    EXPECT_NE(strstr(why.c_str(), "operand"), nullptr);
    // A refused definition leaves no entry behind.
    EXPECT_EQ(macros->find("BROKEN"), nullptr);
    // define() only parses. A keyword may name itself or one that does not exist yet, as PING does
    // with PONG; the circle comes to light when an expression using it is evaluated.
    ASSERT_EQ(macros->define("LOOP", "LOOP + 1"), 0);
    ASSERT_EQ(macros->define("PING", "PONG"), 0);
    ASSERT_EQ(macros->define("PONG", "PING"), 0);

    // Keywords are found in any case: Big_Machine leads to BIG_MACHINE, which in turn uses
    // cpu_idle.
    Expr* start = scan("START = Big_Machine", nullptr, macros);
    ASSERT_NE(start, nullptr);
    ExprMapContext m = machineContext();
    int v = -1;
    EXPECT_EQ(evaluate_bool(start, &v, &m), EXPR_OK);
    // Memory 2048 >= 1024 holds, but 0.5 < 0.3 does not, so the && is false.
    EXPECT_EQ(v, 0);  // LoadAvg 0.5 from the machine, not 99
    m.set("LoadAvg", ExprValue::real(0.1));
    EXPECT_EQ(evaluate_bool(start, &v, &m), EXPR_OK);
    EXPECT_EQ(v, 1);
    // Memory is undefined without a machine, yet the result is a plain false and not
    // EXPR_ERR_UNDEFINED: cpu_idle becomes 99 < 0.3, which is F, and that settles the &&.
    EXPECT_EQ(evaluate_bool(start, &v), EXPR_OK);  // no machine: LoadAvg falls back to the keyword (99)
    EXPECT_EQ(v, 0);
    free_expr(start);

    for (const char* text : {"A = LOOP", "A = PING"}) {
        Expr* e = scan(text, nullptr, macros);
        ASSERT_NE(e, nullptr);
        // Both the direct circle and the one through two keywords must end with a code instead of
        // recursing without end.
        EXPECT_EQ(evaluate_bool(e, &v, &m), EXPR_ERR_LIMIT) << text;
        free_expr(e);
    }
    // The expression keeps the table alive.
    Expr* kept = scan("A = CPU_IDLE", nullptr, macros);
    // Drops the test's own reference. CPU_IDLE is looked up during the evaluation below, so the
    // table has to survive through the reference the expression holds.
    macros.reset();
    EXPECT_EQ(evaluate_bool(kept, &v, &m), EXPR_OK);
    EXPECT_EQ(v, 1);
    free_expr(kept);
}

TEST(ExprMacrosTest, FanOutStaysBounded) {
    // Each keyword names the one below it ten times: 10^8 visits unless bounded.
    auto macros = std::make_shared<ExprMacros>();
    ASSERT_EQ(macros->define("K0", "1"), 0);
    for (int i = 1; i < EXPR_MAX_MACRO_DEPTH; i++) {
        String body = String::format("K%d", i - 1);
        String text = body;
        // The body is already there once, so nine more copies make ten. K1 visits K0 ten times, K2
        // a hundred times, and so on up the chain.
        for (int j = 1; j < 10; j++) text += String(" + ") + body;
        ASSERT_EQ(macros->define(String::format("K%d", i).c_str(), text.c_str()), 0);
    }
    Expr* e = scan(String::format("A = K%d", EXPR_MAX_MACRO_DEPTH - 1).c_str(), nullptr, macros);
    ASSERT_NE(e, nullptr);
    int v = 0;
    // No keyword here leads back to itself, yet the result is the same code as for a circle.
    EXPECT_EQ(evaluate_int(e, &v), EXPR_ERR_LIMIT);
    free_expr(e);
}

TEST(ExprPostfix, TokensInPostfixOrder) {
    Expr* e = scan("REQUIREMENTS = (Arch == \"x86\") && (Memory >= 512) && !(Machine == {\"a\" \"b\"})");
    ASSERT_NE(e, nullptr);
    std::vector<ExprToken> t = expr_postfix(e);
    std::string seq;
    for (const ExprToken& k : t) {
        switch (k.kind) {
            case ExprToken::Kind::Name:
                seq += "N:";
                break;
            case ExprToken::Kind::Literal:
                seq += "L:";
                break;
            case ExprToken::Kind::Operator:
                seq += k.operands == 1 ? "U:" : "O:";
                break;
            case ExprToken::Kind::End:
                seq += "END";
                // Leaves the loop pass, not just the switch, so the end marker gets no text or
                // blank after it.
                continue;
        }
        seq += std::string(k.text.c_str()) + " ";
    }
    // Operands come before their operator. The two && group from the left: the first joins Arch
    // and Memory, and the last joins that result with the negated Machine test. A whole set is one
    // literal token, which puts it at index 8 below.
    EXPECT_EQ(seq, "N:Arch L:\"x86\" O:== N:Memory L:512 O:>= O:&& N:Machine L:{\"a\" \"b\"} O:== U:! O:&& END");
    EXPECT_EQ(t[1].value.kind(), ExprValue::Kind::Text);
    EXPECT_STREQ(t[1].value.textValue().c_str(), "x86");
    EXPECT_EQ(t[8].value.kind(), ExprValue::Kind::List);
    free_expr(e);
    // Even a null expression yields one token, not an empty list.
    ASSERT_EQ(expr_postfix(nullptr).size(), 1u);
}

}  // namespace
