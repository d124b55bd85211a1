// The expression language of the configured machine and cluster expressions
// (START, MACHPRIO, SYSPRIO, ...) and of a job step's REQUIREMENTS,
// PREFERENCES and DEPENDENCY.
//
// A text holds exactly one statement "NAME = expression"; `scan` parses it
// into an immutable expression that any number of threads may evaluate at
// once. Evaluation is three-valued: a value, or "cannot tell yet" when a name
// is known to none of the contexts (a machine attribute not reported yet, a
// step that has not finished). Callers treat every negative result of the
// evaluate_* calls as "cannot tell".
//
// Language:
//   literals   64-bit integers (12), reals (0.5, 1e3), texts in double quotes
//              ("x86", with \" and \\), truth values T, F, TRUE, FALSE, sets
//              of literals in braces ({"a" "b"}, {1, 2}), and the completion
//              codes CC_REMOVED (1001) and CC_NOTRUN (1002)
//   names      a letter or '_' followed by letters, digits, '_' and '.'
//              (LoadAvg, machine.step1); resolved through the contexts
//   operators  by rising precedence: ||, &&, == !=, < <= > >=, + -, * /,
//              unary ! and -, parentheses
// Rules:
//   - && and || are three-valued: F && anything is F, T || anything is T;
//     otherwise an error or an undecided operand makes the result so.
//   - Numbers mix freely (a truth value counts as 0 or 1); integer arithmetic
//     is exact and refuses overflow and division by zero.
//   - Texts compare without regard to case (host, architecture and system
//     names are written in either case); a text never equals a number.
//   - A set on either side of == is a membership test: true when some member
//     equals the other side (for two sets: when they share a member); != is
//     its negation. Machine == {"a" "b"}, Feature == "gpu" for a machine
//     whose Feature is a list, Pool == 2.
//
// Names the data model's contexts answer (case ignored):
//   machine  Machine, Arch, OpSys, Memory, Disk, LoadAvg, Cpus, Speed,
//            CustomMetric, Feature (list of texts), Pool (list of integers)
//   step     QDate, UserPrio, UserSysprio, GroupSysprio, ClassSysprio,
//            UserQueuedJobs, UserRunningJobs, UserTotalJobs, GroupQueuedJobs,
//            GroupRunningJobs, GroupTotalJobs
//   job      each completed named step's return code under the step's name,
//            and "machine." followed by the step name: where it ran
// so a dependency reads (step1 == 0) && (step2 != CC_NOTRUN), and a step
// bound to an earlier step's machine requires Machine == machine.step1.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/String.h"

// Results of the evaluate_* calls.
inline constexpr int EXPR_OK = 0;
inline constexpr int EXPR_ERR_NULL = -1;       // no expression or no place for the result
inline constexpr int EXPR_ERR_UNDEFINED = -2;  // cannot tell yet: a name no context knows decided the value
inline constexpr int EXPR_ERR_TYPE = -3;       // wrong type (a text where a number or truth value is needed)
inline constexpr int EXPR_ERR_VALUE = -4;      // division by zero, integer overflow, result out of range
inline constexpr int EXPR_ERR_LIMIT = -5;      // evaluation limit: macros nested too deep or referring to themselves

// Completion codes of steps that did not run to an exit; a dependency names
// them as CC_REMOVED and CC_NOTRUN.
inline constexpr int EXPR_CC_REMOVED = 1001;
inline constexpr int EXPR_CC_NOTRUN = 1002;

// Limits that keep hostile texts cheap.
inline constexpr int EXPR_MAX_TEXT = 65536;  // bytes of a text given to scan or eval_c
inline constexpr int EXPR_MAX_NESTING = 64;  // parentheses, sets and unary operators open at once
inline constexpr int EXPR_MAX_NAME = 255;    // characters of a name
inline constexpr int EXPR_MAX_MACRO_DEPTH = 8;

class ExprValue {
public:
    enum class Kind { Undefined, Error, Bool, Int, Float, Text, List };

    ExprValue() = default;  // undefined
    static ExprValue undefined() { return ExprValue(); }
    static ExprValue error(int code);  // code: one of the negative EXPR_ERR_* values
    static ExprValue boolean(bool b);
    static ExprValue integer(int64_t v);
    static ExprValue real(double v);
    static ExprValue text(const char* s);
    static ExprValue text(const String& s);
    static ExprValue list(std::vector<ExprValue> items);

    Kind kind() const { return kind_; }
    bool isUndefined() const { return kind_ == Kind::Undefined; }
    bool isError() const { return kind_ == Kind::Error; }
    bool isNumber() const { return kind_ == Kind::Bool || kind_ == Kind::Int || kind_ == Kind::Float; }

    bool boolValue() const { return int_ != 0; }  // Bool
    int64_t intValue() const { return int_; }     // Bool and Int
    double floatValue() const;                    // any number
    const String& textValue() const { return text_; }
    const std::vector<ExprValue>& listValue() const { return list_; }
    int errorCode() const { return kind_ == Kind::Error ? static_cast<int>(int_) : EXPR_OK; }

    // A readable form: 12, 0.5, "x86", T, {"a" "b"}, UNDEFINED, ERROR.
    String display() const;

private:
    Kind kind_ = Kind::Undefined;
    int64_t int_ = 0;
    double float_ = 0.0;
    String text_;
    std::vector<ExprValue> list_;
};

// Where names get their values: a machine, a step, a job, a table. The data
// model's records implement it; names are matched without regard to case by
// convention of every implementation.
class ExprContext {
public:
    virtual ~ExprContext() = default;
    // Sets `out` and returns true when this context knows `name`.
    virtual bool lookup(const char* name, ExprValue& out) const = 0;
};

// A context that is a table of names and values (case ignored). Handy for
// fixed settings and for tests.
class ExprMapContext : public ExprContext {
public:
    void set(const char* name, ExprValue value);
    void erase(const char* name);
    bool lookup(const char* name, ExprValue& out) const override;

private:
    std::unordered_map<String, ExprValue> values_;  // keys lower-cased
};

class Expr;

// Configuration keywords that hold expressions, so that a configured
// expression can name another keyword (START = CPU_IDLE && ...). A name that
// none of the evaluation's contexts knows is looked up here and the keyword's
// expression is evaluated in the same contexts. Fill the table before sharing
// it; afterwards it is read-only and may be used by many threads.
class ExprMacros {
public:
    ExprMacros();
    ~ExprMacros();
    ExprMacros(const ExprMacros&) = delete;
    ExprMacros& operator=(const ExprMacros&) = delete;

    // Defines (or redefines) keyword `name` (case ignored) with the
    // expression text `text` (no "NAME ="). 0 when it parses, -1 otherwise
    // with the reason in *error when given; a refused text defines nothing.
    int define(const char* name, const char* text, String* error = nullptr);
    const Expr* find(const char* name) const;

private:
    std::unordered_map<String, Expr*> macros_;  // keys lower-cased; owned
};

// Parses "NAME = expression". Null when the text is not exactly one such
// statement; the reason (position and what was expected) goes to *error
// when given and is kept for the calling thread in scan_error(). An
// expression scanned with `macros` resolves configuration keywords through
// them (it keeps the table alive).
Expr* scan(const char* text, String* error = nullptr, std::shared_ptr<const ExprMacros> macros = nullptr);
// The reason the calling thread's last scan or eval_c refused its text ("" after a success).
const char* scan_error();
void free_expr(Expr* expr);

// The assigned name ("REQUIREMENTS") and the right-hand side as written.
const char* expr_name(const Expr* expr);
const char* expr_text(const Expr* expr);

// The contexts are searched in argument order; a null one is skipped. The
// result is written only on success (0); a negative return leaves it as it
// was. A number is true when not zero. evaluate_int takes the integer part of
// a real; a value outside the range of int is EXPR_ERR_VALUE.
int evaluate_bool(const Expr* expr, int* result, const ExprContext* c1 = nullptr, const ExprContext* c2 = nullptr,
                  const ExprContext* c3 = nullptr);
int evaluate_int(const Expr* expr, int* result, const ExprContext* c1 = nullptr, const ExprContext* c2 = nullptr,
                 const ExprContext* c3 = nullptr);
int evaluate_float(const Expr* expr, float* result, const ExprContext* c1 = nullptr, const ExprContext* c2 = nullptr,
                   const ExprContext* c3 = nullptr);
// Any value; returns 0 for a decided value and the code of an undecided or
// failed one (result then holds the Undefined or Error value).
int evaluate_value(const Expr* expr, ExprValue& result, const ExprContext* c1 = nullptr,
                   const ExprContext* c2 = nullptr, const ExprContext* c3 = nullptr);

// Evaluates an expression text (no "NAME =") in the contexts. Null when the
// text does not parse (reason in scan_error()) or its value is undecided or
// an error.
std::unique_ptr<ExprValue> eval_c(const char* text, const ExprContext* c1, const ExprContext* c2 = nullptr,
                                  const ExprContext* c3 = nullptr);

// The expression in postfix order, ended by an End token: what a reader
// needs to take a requirement apart into its terms.
struct ExprToken {
    enum class Kind { Name, Literal, Operator, End };
    Kind kind = Kind::End;
    String text;       // the name, the operator ("&&", "==", "!", "-", ...) or the literal as written
    int operands = 0;  // of an operator: 1 (! and unary -) or 2
    ExprValue value;   // of a literal
};
std::vector<ExprToken> expr_postfix(const Expr* expr);
