// Private form of a parsed expression, shared by the parser and the
// evaluator: the right-hand side in postfix order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config/Expr.h"

namespace exprimpl {

enum class Op : uint8_t { Or, And, Eq, Ne, Lt, Le, Gt, Ge, Add, Sub, Mul, Div, Not, Neg };

const char* opText(Op op);
inline bool isUnary(Op op) {
    return op == Op::Not || op == Op::Neg;
}

struct Node {
    enum class Kind : uint8_t { Literal, Name, Operator };
    Kind kind = Kind::Literal;
    Op op = Op::Or;
    String text;  // the name, or the literal as written
    ExprValue value;
};

// Parses `text`: a whole statement "NAME = expression" when `statement`,
// else a bare expression. Null on refusal with the reason in *error.
Expr* parse(const char* text, bool statement, String* error);
// Evaluates `e` with names resolved through the contexts in order, then
// through the expression's configuration keywords.
ExprValue evaluate(const Expr& e, const ExprContext* c1, const ExprContext* c2, const ExprContext* c3);
// Sets what scan_error() reports to the calling thread.
void set_scan_error(const String& why);

}  // namespace exprimpl

class Expr {
public:
    String name;
    String text;
    std::vector<exprimpl::Node> code;
    int maxStack = 0;  // deepest value stack the code needs
    std::shared_ptr<const ExprMacros> macros;
};
