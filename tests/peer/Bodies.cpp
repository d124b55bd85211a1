// Bodies in peer scripts: three routes over the library's body types, one
// that sets items from words, one that prints them, one that compares them.
#include "Bodies.h"

#include <climits>

#include "Dump.h"
#include "Script.h"
#include "model/Element.h"

namespace wqpeer {

namespace {

// Peer scripts give and check transaction bodies as name=value words, and this code carries them
// to and from the library's body types. A body walks its items through a route object: SetRoute
// fills them from words, PrintRoute turns them into text. The setting functions walk with
// SetRoute, first dry and then for real, while printing, name checks and comparisons all walk with
// PrintRoute and read what it collected. A route gathers its result during the walk, so each walk
// gets a new one and is asked for the result afterwards.
std::string text_of(const String& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

// Linear search in script order; the first pair with the name wins. The pointer leads into
// `fields` and is null when the name is absent.
const std::string* find_field(const BodyFields& fields, const std::string& name) {
    for (const auto& f : fields)
        if (f.first == name) return &f.second;
    return nullptr;
}

// Sets (or, with dryRun, only checks) the items `fields` names.
class SetRoute : public wq::BodyRoute {
public:
    SetRoute(const BodyFields& fields, bool dryRun) : fields_(fields), dry_(dryRun) {}

    // An item no word names keeps the value it had. A word that does not parse, or lies outside
    // the int range, is noted through bad() and the walk goes on.
    bool item(const char* name, int& v) override {
        const std::string* w = take(name);
        if (!w) return true;
        auto n = parse_int(*w, INT_MIN, INT_MAX);
        if (!n) return bad(std::string("\"") + *w + "\" is not an int for " + name);
        if (!dry_) v = static_cast<int>(*n);
        return true;
    }
    bool item(const char* name, String& v, int maxLength) override {
        const std::string* w = take(name);
        if (!w) return true;
        // The limit is inclusive: with maxLength 8, a text of 8 bytes passes and one of 9 is
        // refused.
        if (w->size() > static_cast<size_t>(maxLength))
            return bad(std::string(name) + " is longer than " + std::to_string(maxLength) + " bytes");
        if (!dry_) v = String(w->data(), static_cast<int>(w->size()));
        return true;
    }
    // Fails the body either way: at once through bad() when a word names the item, or in finish()
    // through element_ when none does.
    bool item(const char* name, Element*&, int) override {
        if (take(name))
            return bad(std::string(name) +
                       " is an element: write the header alone and the element with elem or "
                       "record lines");
        // A body whose element is not given cannot be written whole.
        element_ = name;
        return true;
    }
    bool item(const char* name, datum&, unsigned) override {
        if (take(name)) return bad(std::string(name) + " is an opaque block: write it with opaque-hex");
        element_ = name;
        return true;
    }
    // Markers are not passed to take(), so they are missing from the list of field names, and a
    // word naming one is refused in finish() as an unknown field.
    bool marker(const char*, int) override { return true; }

    // A field the body does not have, after the walk.
    bool finish(const wq::TransBody& body, std::string& why) {
        // A bad value is reported before a missing element, and that before an unknown name, so
        // only the first reason found reaches the caller.
        if (!why_.empty()) {
            why = why_;
            return false;
        }
        if (element_) {
            why = std::string(body.name()) + " carries " + element_ +
                  ", which fields cannot give: write the header alone and its items line by line";
            return false;
        }
        // This has to wait until the walk is over, since only then is it known which words no item
        // has taken.
        for (const auto& f : fields_) {
            if (used_.count(f.first)) continue;
            why = std::string(body.name()) + " has no field \"" + f.first + "\"" +
                  (names_.empty() ? " (it has none)" : " (fields: " + names_ + ")");
            return false;
        }
        return true;
    }

private:
    // Records the item's name even when no word gives it, so that finish() can list the valid
    // names, as in "(fields: a, b)".
    const std::string* take(const char* name) {
        names_ += (names_.empty() ? "" : ", ") + std::string(name);
        const std::string* w = find_field(fields_, name);
        if (w) used_.insert({name, true});
        return w;
    }
    bool bad(const std::string& why) {
        if (why_.empty()) why_ = why;
        return true;  // walk on: the other names are checked too
    }

    // Held by reference: the caller's list has to outlive the route.
    const BodyFields& fields_;
    bool dry_;
    std::map<std::string, bool> used_;
    std::string names_;
    std::string why_;
    const char* element_ = nullptr;
};

// Prints each item as name=value; element items that are records are
// dumped after the line.
class PrintRoute : public wq::BodyRoute {
public:
    bool item(const char* name, int& v) override { return put(name, std::to_string(v), std::to_string(v)); }
    bool item(const char* name, String& v, int) override { return put(name, quote(text_of(v)), text_of(v)); }
    // Only a record adds lines to dumps; an array or plain element is shown in the item line
    // itself, and a null pointer as null.
    bool item(const char* name, Element*& e, int) override {
        if (auto* c = dynamic_cast<Context*>(e)) {
            put(name, "record", "record");
            std::vector<std::string> lines = dump_element(c);
            dumps.insert(dumps.end(), lines.begin(), lines.end());
            return true;
        }
        std::string t = e ? value_text(e) : "null";
        return put(name, t, t);
    }
    bool item(const char* name, datum& d, unsigned) override {
        std::string h = to_hex(std::string(d.bytes ? d.bytes : "", d.size));
        return put(name, h, h);
    }
    bool marker(const char* name, int value) override {
        return put(name, std::to_string(value), std::to_string(value));
    }

    std::string line;
    std::vector<std::string> dumps;
    // Each item's plain value (texts unquoted), for comparisons.
    std::map<std::string, std::string> values;

private:
    // Keeps two forms of the item: the shown one, where texts are quoted, goes into the printed
    // line, and the plain one is what script words are compared with.
    bool put(const char* name, const std::string& shown, const std::string& plain) {
        line += std::string(" ") + name + "=" + shown;
        values[name] = plain;
        return true;
    }
};

}  // namespace

// A number is tried first, and only a word that is not one is looked up as a name. When a number
// has no declared body the result is null, but code still holds the number.
std::unique_ptr<wq::TransBody> body_named(const std::string& word, int& code, std::string& why) {
    code = -1;
    // The upper bound is the 24 bits that a transaction header has for the code.
    if (auto n = parse_int(word, 0, 0xFFFFFF)) {
        code = static_cast<int>(*n);
        auto b = wq::make_body(code);
        if (!b) why = "code " + word + " has no declared body";
        return b;
    }
    auto b = wq::make_body(word.c_str(), &code);
    if (!b) why = "no body is named \"" + word + "\"";
    return b;
}

bool check_body_fields(wq::TransBody& body, const BodyFields& fields, std::string& why) {
    SetRoute r(fields, true);
    body.route(r);
    return r.finish(body, why);
}

// The dry walk comes first so that a bad field leaves the body untouched instead of half set.
bool set_body_fields(wq::TransBody& body, const BodyFields& fields, std::string& why) {
    if (!check_body_fields(body, fields, why)) return false;
    SetRoute r(fields, false);
    body.route(r);
    return r.finish(body, why);
}

std::vector<std::string> body_lines(wq::TransBody& body) {
    PrintRoute r;
    body.route(r);
    std::vector<std::string> out{std::string("body ") + body.name() + r.line};
    out.insert(out.end(), r.dumps.begin(), r.dumps.end());
    return out;
}

// Only the names gathered by the walk count here, so the body need not have been decoded. Markers
// are among them, unlike in check_body_fields.
bool check_body_names(wq::TransBody& body, const BodyFields& fields, std::string& why) {
    PrintRoute r;
    body.route(r);
    for (const auto& f : fields) {
        if (r.values.count(f.first)) continue;
        why = std::string(body.name()) + " has no field \"" + f.first + "\"";
        return false;
    }
    return true;
}

bool body_matches(wq::TransBody& body, const BodyFields& fields, std::string& why) {
    PrintRoute r;
    body.route(r);
    for (const auto& f : fields) {
        auto it = r.values.find(f.first);
        if (it == r.values.end()) {
            why = std::string(body.name()) + " has no field \"" + f.first + "\"";
            return false;
        }
        // Texts are compared unquoted, since values holds the plain form.
        bool same = it->second == f.second;
        // Numbers compare by value, so 0x10 matches 16.
        if (!same) {
            auto want = parse_int(f.second, LLONG_MIN, LLONG_MAX);
            auto got = parse_int(it->second, LLONG_MIN, LLONG_MAX);
            // Both sides have to parse as numbers; if either does not, the difference in text
            // stands.
            same = want && got && *want == *got;
        }
        if (!same) {
            why = "expected " + f.first + "=" + f.second + ", got " + f.first + "=" + it->second;
            return false;
        }
    }
    return true;
}

}  // namespace wqpeer
