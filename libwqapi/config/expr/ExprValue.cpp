// Values of the expression language, the table context and the table of
// configuration keywords that hold expressions.
#include <cctype>
#include <cstdio>

#include "ExprImpl.h"

namespace {

// Both tables key their entries on this form, so "Arch" and "ARCH" meet at one entry. A null name
// becomes the empty key.
String lowered(const char* s) {
    String k(s ? s : "");
    k.toLower();
    return k;
}

}  // namespace

ExprValue ExprValue::error(int code) {
    ExprValue v;
    v.kind_ = Kind::Error;
    // An error has to carry a negative code, so zero or a positive one is replaced: error(5) holds
    // EXPR_ERR_TYPE.
    v.int_ = code < 0 ? code : EXPR_ERR_TYPE;
    return v;
}

ExprValue ExprValue::boolean(bool b) {
    ExprValue v;
    v.kind_ = Kind::Bool;
    v.int_ = b ? 1 : 0;
    return v;
}

ExprValue ExprValue::integer(int64_t i) {
    ExprValue v;
    v.kind_ = Kind::Int;
    v.int_ = i;
    return v;
}

ExprValue ExprValue::real(double d) {
    ExprValue v;
    v.kind_ = Kind::Float;
    v.float_ = d;
    return v;
}

ExprValue ExprValue::text(const char* s) {
    ExprValue v;
    v.kind_ = Kind::Text;
    v.text_ = s ? s : "";
    return v;
}

ExprValue ExprValue::text(const String& s) {
    ExprValue v;
    v.kind_ = Kind::Text;
    v.text_ = s;
    return v;
}

ExprValue ExprValue::list(std::vector<ExprValue> items) {
    ExprValue v;
    v.kind_ = Kind::List;
    v.list_ = std::move(items);
    return v;
}

double ExprValue::floatValue() const {
    // Only Float uses float_. A Bool gives 1.0 or 0.0 through int_, but an Error would give its
    // code as a number, so check the kind first.
    return kind_ == Kind::Float ? float_ : static_cast<double>(int_);
}

String ExprValue::display() const {
    switch (kind_) {
        case Kind::Undefined:
            return "UNDEFINED";
        case Kind::Error:
            return "ERROR";
        case Kind::Bool:
            return int_ ? "T" : "F";
        case Kind::Int:
            return String::format("%lld", static_cast<long long>(int_));
        case Kind::Float:
            // %g keeps six significant digits and drops trailing zeros: 6.0 shows as 6, just like
            // the integer, and 1234567.0 as 1.23457e+06.
            return String::format("%g", float_);
        case Kind::Text: {
            String out("\"");
            for (int i = 0; i < text_.length(); i++) {
                char c = text_[i];
                // Quotes and backslashes get a backslash in front, so the text a"b shows as
                // "a\"b".
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            out += '"';
            return out;
        }
        case Kind::List: {
            String out("{");
            for (size_t i = 0; i < list_.size(); i++) {
                // The separator goes before each member but the first, giving {1 3}, and {} for an
                // empty list.
                if (i) out += ' ';
                out += list_[i].display();
            }
            out += '}';
            return out;
        }
    }
    return "ERROR";
}

void ExprMapContext::set(const char* name, ExprValue value) {
    values_[lowered(name)] = std::move(value);
}

void ExprMapContext::erase(const char* name) {
    values_.erase(lowered(name));
}

bool ExprMapContext::lookup(const char* name, ExprValue& out) const {
    auto it = values_.find(lowered(name));
    if (it == values_.end()) return false;
    // out is written only on a hit; after a miss it keeps what the caller had in it.
    out = it->second;
    return true;
}

ExprMacros::ExprMacros() = default;

ExprMacros::~ExprMacros() {
    for (auto& entry : macros_) free_expr(entry.second);
}

int ExprMacros::define(const char* name, const char* text, String* error) {
    if (!name || !*name) {
        if (error) *error = "a configuration keyword needs a name";
        return -1;
    }
    // Parsing comes before the table is touched, so a refused text leaves an earlier definition of
    // the same name in force.
    Expr* e = exprimpl::parse(text, false, error);
    if (!e) return -1;
    e->name = name;
    Expr*& slot = macros_[lowered(name)];
    // A new name starts with a null slot. For a known one the old expression is freed here, so a
    // pointer that find() gave out earlier must not be used after a redefinition.
    free_expr(slot);
    slot = e;
    return 0;
}

// The table keeps ownership of the result; the caller must not free it.
const Expr* ExprMacros::find(const char* name) const {
    if (macros_.empty()) return nullptr;
    auto it = macros_.find(lowered(name));
    return it == macros_.end() ? nullptr : it->second;
}
