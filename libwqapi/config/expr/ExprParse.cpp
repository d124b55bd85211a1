// Scanner and parser of expression texts. The parser is an operator-
// precedence (shunting-yard) loop over explicit stacks, so hostile nesting
// costs memory bounded by the text and never deepens the C++ stack.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "ExprImpl.h"

namespace exprimpl {

// Neg and Sub share the text "-"; expr_postfix() sets the operand count by which its readers can
// tell them apart.
const char* opText(Op op) {
    switch (op) {
        case Op::Or:
            return "||";
        case Op::And:
            return "&&";
        case Op::Eq:
            return "==";
        case Op::Ne:
            return "!=";
        case Op::Lt:
            return "<";
        case Op::Le:
            return "<=";
        case Op::Gt:
            return ">";
        case Op::Ge:
            return ">=";
        case Op::Add:
            return "+";
        case Op::Sub:
            return "-";
        case Op::Mul:
            return "*";
        case Op::Div:
            return "/";
        case Op::Not:
            return "!";
        case Op::Neg:
            return "-";
    }
    return "?";
}

namespace {

// A higher number binds tighter: `a || b && c` becomes a b c && ||, and `!a == b` means `(!a) ==
// b`. Every operator must stay above 0, because reduce() is called with 0 to flush them all.
int precedence(Op op) {
    switch (op) {
        case Op::Or:
            return 1;
        case Op::And:
            return 2;
        case Op::Eq:
        case Op::Ne:
            return 3;
        case Op::Lt:
        case Op::Le:
        case Op::Gt:
        case Op::Ge:
            return 4;
        case Op::Add:
        case Op::Sub:
            return 5;
        case Op::Mul:
        case Op::Div:
            return 6;
        case Op::Not:
        case Op::Neg:
            return 7;
    }
    return 0;
}

// Minus stands apart from Op because the scanner cannot know whether it negates or subtracts; the
// parser decides by whether an operand is due.
enum class Tok { End, Name, Int, Float, Text, Op, Minus, Not, LParen, RParen, LBrace, RBrace, Comma, Assign, Bad };

// pos and len delimit the token in the source, quotes included, so that the parser can copy a
// literal as it was written and point at it in a message.
struct Token {
    Tok type = Tok::End;
    int pos = 0;  // offset of the first character
    int len = 0;
    Op op = Op::Or;  // for Tok::Op
    int64_t ival = 0;
    double fval = 0.0;
    String text;         // a name, or the value of a quoted text
    String problem;      // for Tok::Bad
    bool stray = false;  // a Bad token that is a character of no use at all
};

// Tests ASCII ranges directly, so the locale has no influence on what a name may hold.
bool nameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
// A dot may occur within a name but not begin one, so `a.b` is a single name.
bool nameChar(char c) {
    return nameStart(c) || (c >= '0' && c <= '9') || c == '.';
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Hands out one token per call from text it only borrows. It stops at the given length and does
// not look for a terminator.
class Lexer {
public:
    Lexer(const char* text, int len) : s_(text), n_(len) {}

    // At the end it returns Tok::End with pos equal to the length, and does so again on further
    // calls. Each other path moves i_ forward by at least one character, so scanning always ends.
    Token next() {
        while (i_ < n_ && space(s_[i_])) i_++;
        Token t;
        t.pos = i_;
        if (i_ >= n_) return t;
        char c = s_[i_];
        if (nameStart(c)) return name(t);
        // A dot begins a number only when a digit follows: `.5` is a number, a lone dot is a stray
        // character.
        if (digit(c) || (c == '.' && i_ + 1 < n_ && digit(s_[i_ + 1]))) return number(t);
        if (c == '"') return quoted(t);
        // The character after c, or '\0' at the end, so that the two-character operators can be
        // tested without reading past the text.
        char d = i_ + 1 < n_ ? s_[i_ + 1] : '\0';
        auto two = [&](Op op) {
            t.type = Tok::Op;
            t.op = op;
            t.len = 2;
            i_ += 2;
            return t;
        };
        auto one = [&](Tok type, Op op = Op::Or) {
            t.type = type;
            t.op = op;
            t.len = 1;
            i_ += 1;
            return t;
        };
        switch (c) {
            case '|':
                if (d == '|') return two(Op::Or);
                return bad(t, "'|' is not an operator (use '||')");
            case '&':
                if (d == '&') return two(Op::And);
                return bad(t, "'&' is not an operator (use '&&')");
            case '=':
                if (d == '=') return two(Op::Eq);
                return one(Tok::Assign);
            case '!':
                if (d == '=') return two(Op::Ne);
                return one(Tok::Not, Op::Not);
            case '<':
                if (d == '=') return two(Op::Le);
                return one(Tok::Op, Op::Lt);
            case '>':
                if (d == '=') return two(Op::Ge);
                return one(Tok::Op, Op::Gt);
            case '+':
                return one(Tok::Op, Op::Add);
            case '-':
                // Carries Op::Sub already, so the parser can take it as a binary operator without
                // translation.
                return one(Tok::Minus, Op::Sub);
            case '*':
                return one(Tok::Op, Op::Mul);
            case '/':
                return one(Tok::Op, Op::Div);
            case '(':
                return one(Tok::LParen);
            case ')':
                return one(Tok::RParen);
            case '{':
                return one(Tok::LBrace);
            case '}':
                return one(Tok::RBrace);
            case ',':
                return one(Tok::Comma);
        }
        // Marks characters that begin no token. A single '|' or '&' is Bad but not stray, and its
        // own advice is reported wherever it stands.
        t.stray = true;
        // Printable ASCII is shown as itself, anything else in hex. The cast matters where char is
        // signed, since bytes from 0x80 up would be negative there.
        if (static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f)
            return bad(t, String::format("character '%c'", c));
        return bad(t, String::format("character 0x%02x", static_cast<unsigned char>(c)));
    }

    const char* source() const { return s_; }

private:
    Token bad(Token& t, const String& why) {
        t.type = Tok::Bad;
        t.len = 1;
        t.problem = why;
        i_ += 1;
        return t;
    }

    // The whole run of name characters is consumed before the length check, so an overlong name
    // becomes one Bad token rather than several pieces.
    Token name(Token& t) {
        int start = i_;
        while (i_ < n_ && nameChar(s_[i_])) i_++;
        t.len = i_ - start;
        if (t.len > EXPR_MAX_NAME) {
            t.type = Tok::Bad;
            t.problem = String::format("a name is longer than %d characters", EXPR_MAX_NAME);
            return t;
        }
        t.type = Tok::Name;
        t.text = String(s_ + start, t.len);
        return t;
    }

    // Finds the extent of the number by hand first and then has from_chars convert exactly that
    // stretch. A dot or a complete exponent makes it a float: `5` is an integer, `5.` and `5e0`
    // are floats.
    Token number(Token& t) {
        int start = i_;
        bool real = false;
        while (i_ < n_ && digit(s_[i_])) i_++;
        if (i_ < n_ && s_[i_] == '.') {
            real = true;
            i_++;
            while (i_ < n_ && digit(s_[i_])) i_++;
        }
        if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
            int j = i_ + 1;
            if (j < n_ && (s_[j] == '+' || s_[j] == '-')) j++;
            // The exponent is taken only if a digit follows. In `2e` or `2e+` i_ stays on the 'e',
            // and the check below refuses the token as a number running into a name.
            if (j < n_ && digit(s_[j])) {
                real = true;
                i_ = j;
                while (i_ < n_ && digit(s_[i_])) i_++;
            }
        }
        t.len = i_ - start;
        // Refuses `12abc` and also `1.2.3`, since a dot is a name character; otherwise they would
        // split into two tokens.
        if (i_ < n_ && nameChar(s_[i_])) {
            t.type = Tok::Bad;
            t.problem = "a number runs into a name";
            return t;
        }
        const char* first = s_ + start;
        const char* last = s_ + i_;
        if (real) {
            auto r = std::from_chars(first, last, t.fval);
            // Out-of-range values such as 1e999 are refused here instead of entering the code as
            // infinity.
            if (r.ec != std::errc() || r.ptr != last || !std::isfinite(t.fval)) {
                t.type = Tok::Bad;
                t.problem = "a number is out of range";
                return t;
            }
            t.type = Tok::Float;
        } else {
            // The text holds digits only, the sign being a separate token, so the largest integer
            // is 9223372036854775807.
            auto r = std::from_chars(first, last, t.ival);
            if (r.ec != std::errc() || r.ptr != last) {
                t.type = Tok::Bad;
                t.problem = "an integer is out of range";
                return t;
            }
            t.type = Tok::Int;
        }
        return t;
    }

    // The token text is the value without quotes and backslashes, while len spans everything
    // including both quotes.
    Token quoted(Token& t) {
        int start = i_++;
        String value;
        while (i_ < n_ && s_[i_] != '"') {
            // A backslash makes the next character literal, whatever it is: \" gives a quote and
            // \n gives the letter n. A backslash at the very end of the text is kept as it is.
            if (s_[i_] == '\\' && i_ + 1 < n_) i_++;
            value += s_[i_++];
        }
        if (i_ >= n_) {
            t.type = Tok::Bad;
            t.len = i_ - start;
            t.problem = "a quoted text is not closed";
            return t;
        }
        i_++;
        t.type = Tok::Text;
        t.len = i_ - start;
        t.text = value;
        return t;
    }

    const char* s_;
    int n_;
    int i_ = 0;
};

// How a token reads in a message.
String describe(const Token& t, const char* src) {
    switch (t.type) {
        case Tok::End:
            return "the end of the text";
        case Tok::Name:
            return String::format("name '%s'", t.text.c_str());
        case Tok::Bad:
            return t.problem;  // for a stray character: "character 'c'"
        default:
            break;
    }
    // Long tokens are cut to 24 characters. The precision in the format is needed in any case,
    // because the source goes on after the token.
    int len = t.len > 24 ? 24 : t.len;
    return String::format("'%.*s%s'", len, src + t.pos, t.len > len ? "..." : "");
}

// A name that stands for a fixed value.
bool keyword(const String& name, ExprValue& out) {
    if (name == "T") {
        out = ExprValue::boolean(true);
    } else if (name == "F") {
        out = ExprValue::boolean(false);
    } else if (stricmp(name.c_str(), "TRUE") == 0) {
        out = ExprValue::boolean(true);
    } else if (stricmp(name.c_str(), "FALSE") == 0) {
        out = ExprValue::boolean(false);
    } else if (stricmp(name.c_str(), "CC_REMOVED") == 0) {
        out = ExprValue::integer(EXPR_CC_REMOVED);
    } else if (stricmp(name.c_str(), "CC_NOTRUN") == 0) {
        out = ExprValue::integer(EXPR_CC_NOTRUN);
    } else {
        return false;
    }
    return true;
}

// Looks one token ahead: tok_ is the next token not yet used, and each method leaves it just
// behind what it consumed. One Parser serves one text, as its counters are not reset.
class Parser {
public:
    Parser(const char* text, int len) : lex_(text, len), src_(text) {}

    // Returns an expression the caller owns, or null with the reason in *error. Until release()
    // the unique_ptr holds it, so each early return frees the half-built code.
    Expr* run(bool statement, String* error) {
        std::unique_ptr<Expr> e(new Expr);
        e->code.reserve(32);  // a typical requirement; longer ones grow
        advance();
        if (statement) {
            if (tok_.type == Tok::Bad) return fail(error, tok_.problem);
            if (tok_.type != Tok::Name) return fail(error, "a statement begins with a name");
            e->name = tok_.text;
            advance();
            if (tok_.type != Tok::Assign)
                return fail(error, String::format("expected '=' after '%s'", e->name.c_str()));
            advance();
        }
        // The first token after '=' starts the stored text, or the first of all for a bare
        // expression; leading blanks are already skipped.
        int rhs = tok_.pos;
        if (!expression(*e)) return fail(error, problem_);
        // expression() stops at the first token it cannot use. In `a == 1 b` that is b, and it is
        // named here.
        if (tok_.type != Tok::End) {
            String why = String::format("expected the end of the %s, found %s", statement ? "statement" : "expression",
                                        describe(tok_, src_).c_str());
            if (tok_.type == Tok::Assign) why += " (compare with '==')";
            if (statement) why += " (a text holds one statement)";
            return fail(error, why);
        }
        // The current token is End here, so its pos is the length of the text and the copy runs to
        // the last character; strip() then drops trailing blanks.
        e->text = String(src_ + rhs, tok_.pos - rhs);
        e->text.strip();
        return e.release();
    }

private:
    // An operator or '(' still waiting for its right side. For a Paren, op is a mere filler; pos
    // locates an unclosed '(' in the message.
    struct Pending {
        enum class Kind { Paren, Unary, Binary } kind;
        Op op;
        int pos;
    };

    void advance() { tok_ = lex_.next(); }

    // Positions are reported from 1, and point at the current token, the one that could not be
    // accepted.
    Expr* fail(String* error, const String& why) {
        if (error) *error = String::format("position %d: %s", tok_.pos + 1, why.c_str());
        return nullptr;
    }

    // Always returns false, so that a method can record the reason and give up in one statement;
    // run() adds the position.
    bool problem(const String& why) {
        problem_ = why;
        return false;
    }

    void emitOp(Expr& e, Op op) {
        Node n;
        n.kind = Node::Kind::Operator;
        n.op = op;
        e.code.push_back(std::move(n));
        // depth_ mirrors the evaluator's stack: a unary operator swaps one value for another, a
        // binary one turns two into one.
        depth_ -= isUnary(op) ? 0 : 1;
    }

    void emitValue(Expr& e, ExprValue v, const String& text, Node::Kind kind = Node::Kind::Literal) {
        Node n;
        n.kind = kind;
        n.value = std::move(v);
        n.text = text;
        e.code.push_back(std::move(n));
        // Only values deepen the stack, so the peak is taken here. `a + b * c` needs 3 places,
        // since c arrives before any operator runs, while `(a + b) * c` needs 2.
        if (++depth_ > e.maxStack) e.maxStack = depth_;
    }

    String written(int from, int to) const { return String(src_ + from, to - from); }

    // One literal member of a set, the current token being its start.
    bool member(std::vector<ExprValue>& items) {
        bool negative = false;
        if (tok_.type == Tok::Minus) {
            negative = true;
            advance();
        }
        if (tok_.type == Tok::Int) {
            if (negative && tok_.ival == INT64_MIN) return problem("an integer is out of range");
            items.push_back(ExprValue::integer(negative ? -tok_.ival : tok_.ival));
        } else if (tok_.type == Tok::Float) {
            items.push_back(ExprValue::real(negative ? -tok_.fval : tok_.fval));
        } else if (!negative && tok_.type == Tok::Text) {
            items.push_back(ExprValue::text(tok_.text));
        } else {
            ExprValue v;
            if (negative || tok_.type != Tok::Name || !keyword(tok_.text, v))
                return problem(String::format("expected a set member (a quoted text or a number), found %s",
                                              describe(tok_, src_).c_str()));
            items.push_back(v);
        }
        advance();
        return true;
    }

    // A set literal; the current token is '{'.
    bool set(Expr& e) {
        int start = tok_.pos;
        std::vector<ExprValue> items;
        advance();
        // `{}` skips the loop and gives an empty list.
        while (tok_.type != Tok::RBrace) {
            if (tok_.type == Tok::End)
                return problem("the set that begins at position " + String(start + 1) + " is not closed");
            // Commas between members may be left out: `{1 2}` equals `{1, 2}`. A leading or
            // trailing comma is refused, because member() then meets ',' or '}' instead of a
            // literal.
            if (!items.empty() && tok_.type == Tok::Comma) advance();
            if (!member(items)) return false;
        }
        // Taken before advance(), which replaces the '}' token.
        int end = tok_.pos + tok_.len;
        advance();
        // The whole set is one literal node and takes one place on the stack, however many members
        // it has.
        emitValue(e, ExprValue::list(std::move(items)), written(start, end));
        return true;
    }

    // Emits one value and moves past it. The node is emitted first because it copies its source
    // text by way of the current token. An empty pair of parentheses ends up in the default
    // branch, as ')' is no operand.
    bool operand(Expr& e) {
        switch (tok_.type) {
            case Tok::Int:
                emitValue(e, ExprValue::integer(tok_.ival), written(tok_.pos, tok_.pos + tok_.len));
                advance();
                return true;
            case Tok::Float:
                emitValue(e, ExprValue::real(tok_.fval), written(tok_.pos, tok_.pos + tok_.len));
                advance();
                return true;
            case Tok::Text:
                emitValue(e, ExprValue::text(tok_.text), written(tok_.pos, tok_.pos + tok_.len));
                advance();
                return true;
            case Tok::Name: {
                // Constants are tried first; any other name keeps just its text and is looked up
                // at evaluation, so the parser does not know whether it exists.
                ExprValue v;
                if (keyword(tok_.text, v))
                    emitValue(e, v, tok_.text);
                else
                    emitValue(e, ExprValue(), tok_.text, Node::Kind::Name);
                advance();
                return true;
            }
            case Tok::LBrace:
                return set(e);
            default:
                return problem(String::format("expected a name, number, quoted text, set or '(', found %s",
                                              describe(tok_, src_).c_str()));
        }
    }

    // Counts parentheses and prefix operators alike, so a long run of '!' or '-' meets the limit
    // too. Binary operators need no count: those waiting in a row have strictly rising precedence,
    // at most six of them.
    bool open(Pending p) {
        if (++nesting_ > EXPR_MAX_NESTING)
            return problem(String::format("the expression is nested deeper than %d levels", EXPR_MAX_NESTING));
        ops_.push_back(p);
        return true;
    }

    // Moves pending operators to the code while they bind at least as
    // tightly as an arriving binary operator of precedence `prec`.
    void reduce(Expr& e, int prec) {
        while (!ops_.empty()) {
            const Pending& top = ops_.back();
            // The '(' shields what was pending before it and is left for the caller to remove or
            // report.
            if (top.kind == Pending::Kind::Paren) break;
            // Operators of equal precedence do go out, which makes them group from the left: `8 -
            // 4 - 2` becomes 8 4 - 2 - and gives 2. A pending prefix operator goes out for any
            // arriving operator.
            if (top.kind == Pending::Kind::Binary && precedence(top.op) < prec) break;
            // Undoes the count made by open(), so the limit applies to operators open at once, not
            // to their total.
            if (top.kind == Pending::Kind::Unary) nesting_--;
            emitOp(e, top.op);
            ops_.pop_back();
        }
    }

    // The end of the expression: every pending operator goes out.
    bool finish(Expr& e) {
        reduce(e, 0);
        // After a reduce with 0 only a '(' can be left on the stack.
        if (!ops_.empty()) return problem(String::format("the '(' at position %d is not closed", ops_.back().pos + 1));
        return true;
    }

    // Alternates between expecting an operand and expecting an operator. For `a + b * -c`, '+'
    // waits since '*' binds tighter, '-' comes where an operand is due and so negates, and the end
    // flushes all three: a b c, then Neg, Mul, Add.
    bool expression(Expr& e) {
        bool wantOperand = true;
        for (;;) {
            if (tok_.type == Tok::Bad) {
                // A stray character after an operand ends the expression, and
                // the caller reports what follows it.
                if (wantOperand || !tok_.stray)
                    return problem(tok_.stray ? "unexpected " + tok_.problem : tok_.problem);
                return finish(e);
            }
            if (wantOperand) {
                if (tok_.type == Tok::Not || tok_.type == Tok::Minus) {
                    // Pushed without reduce(), since its operand is still to come. wantOperand
                    // stays true, so `!!a` and `-(a)` are accepted.
                    if (!open({Pending::Kind::Unary, tok_.type == Tok::Not ? Op::Not : Op::Neg, tok_.pos}))
                        return false;
                    advance();
                } else if (tok_.type == Tok::LParen) {
                    if (!open({Pending::Kind::Paren, Op::Or, tok_.pos})) return false;
                    advance();
                } else if (tok_.type == Tok::End) {
                    return problem("the expression ends where an operand is expected");
                } else {
                    if (!operand(e)) return false;
                    wantOperand = false;
                }
                continue;
            }
            if (tok_.type == Tok::Op || tok_.type == Tok::Minus) {
                Op op = tok_.op;
                // Must run before the push: whatever binds at least as tightly already has both
                // its operands in the code.
                reduce(e, precedence(op));
                ops_.push_back({Pending::Kind::Binary, op, tok_.pos});
                advance();
                wantOperand = true;
            } else if (tok_.type == Tok::RParen) {
                // Flushes down to the matching '('. An empty stack afterwards means there was
                // none.
                reduce(e, 0);
                if (ops_.empty()) return problem("')' has no matching '('");
                ops_.pop_back();
                nesting_--;
                // wantOperand stays false, because the closed group counts as a finished operand.
                // A prefix operator before the '(' is still pending and applies to the group.
                advance();
            } else {
                return finish(e);  // whatever follows is the caller's to judge
            }
        }
    }

    Lexer lex_;
    const char* src_;
    Token tok_;
    std::vector<Pending> ops_;
    int nesting_ = 0;
    int depth_ = 0;
    String problem_;
};

}  // namespace

// On success *error is left as it was. The two refusals made here concern the text as a whole and
// so carry no position.
Expr* parse(const char* text, bool statement, String* error) {
    if (!text) {
        if (error) *error = "no text";
        return nullptr;
    }
    // Looks at one byte more than allowed at most, enough to notice an overlong text without
    // walking all of it.
    size_t len = strnlen(text, EXPR_MAX_TEXT + 1);
    if (len > static_cast<size_t>(EXPR_MAX_TEXT)) {
        if (error) *error = String::format("the text is longer than %d bytes", EXPR_MAX_TEXT);
        return nullptr;
    }
    Parser p(text, static_cast<int>(len));
    return p.run(statement, error);
}

namespace {
// One per thread, so threads that parse at the same time do not overwrite each other's reason.
thread_local String last_scan_error;
}

void set_scan_error(const String& why) {
    last_scan_error = why;
}

}  // namespace exprimpl

using exprimpl::last_scan_error;

// Parses a whole statement; the result is the caller's to release with free_expr(). The macros are
// only attached here and are searched at evaluation, so an unknown keyword does not make this
// fail.
Expr* scan(const char* text, String* error, std::shared_ptr<const ExprMacros> macros) {
    String why;
    Expr* e = exprimpl::parse(text, true, &why);
    // Stored on success too, so scan_error() speaks of the latest parse on this thread, not of the
    // latest failure.
    last_scan_error = why;
    if (!e) {
        if (error) *error = why;
        return nullptr;
    }
    e->macros = std::move(macros);
    return e;
}

// The pointer goes into this thread's stored reason and holds only until the next scan() or
// eval_c() on the thread.
const char* scan_error() {
    return last_scan_error.c_str();
}

// Null is allowed, as delete ignores it.
void free_expr(Expr* expr) {
    delete expr;
}

// The pointer belongs to the expression and ends with it; null gives an empty text.
const char* expr_name(const Expr* expr) {
    return expr ? expr->name.c_str() : "";
}

// The right-hand side as written, without the name and '='. Its lifetime is that of the
// expression.
const char* expr_text(const Expr* expr) {
    return expr ? expr->text.c_str() : "";
}

// Copies the code into public tokens in evaluation order, so the result does not depend on `expr`
// afterwards. `a - 1` yields a, 1, "-" and the closing token.
std::vector<ExprToken> expr_postfix(const Expr* expr) {
    std::vector<ExprToken> out;
    if (expr) {
        out.reserve(expr->code.size() + 1);
        for (const exprimpl::Node& n : expr->code) {
            ExprToken t;
            switch (n.kind) {
                case exprimpl::Node::Kind::Literal:
                    t.kind = ExprToken::Kind::Literal;
                    t.text = n.text;
                    t.value = n.value;
                    break;
                case exprimpl::Node::Kind::Name:
                    t.kind = ExprToken::Kind::Name;
                    t.text = n.text;
                    break;
                case exprimpl::Node::Kind::Operator:
                    t.kind = ExprToken::Kind::Operator;
                    t.text = exprimpl::opText(n.op);
                    // The count that separates negation from subtraction, whose texts are the
                    // same.
                    t.operands = exprimpl::isUnary(n.op) ? 1 : 2;
                    break;
            }
            out.push_back(std::move(t));
        }
    }
    // A default token closes the list even for a null expression, so the result is not empty and a
    // reader can stop at it.
    out.push_back(ExprToken());
    return out;
}
