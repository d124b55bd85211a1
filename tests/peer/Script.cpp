// Parsing and checking of peer scripts.
#include "Script.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "Bodies.h"

namespace wqpeer {

namespace {

constexpr size_t kMaxErrors = 100;
constexpr size_t kMaxLine = 65536;
constexpr size_t kMaxUnixPath = 107;  // sun_path less its terminating NUL

using Check = std::function<bool(const Command&, std::string&)>;

struct Spec {
    const char* name;
    Op op;
    int minArgs;
    int maxArgs;  // -1: any number
    std::vector<std::string> options;
    Check check;
    // Other key=value words are a body's fields.
    bool bodyFields = false;
};

bool is_ipv4(const std::string& w) {
    in_addr a{};
    return inet_pton(AF_INET, w.c_str(), &a) == 1;
}

bool check_addr(const std::string& w, std::string& why) {
    if (is_ipv4(w)) return true;
    why = "\"" + w + "\" is not an IPv4 address";
    return false;
}

bool check_port(const std::string& w, bool zeroOk, std::string& why) {
    auto p = parse_int(w, zeroOk ? 0 : 1, 65535);
    if (p) return true;
    why = "\"" + w + "\" is not a port" + (zeroOk ? " (0 to 65535)" : " (1 to 65535)");
    return false;
}

bool check_int(const std::string& w, long long lo, long long hi, const char* what, std::string& why) {
    if (parse_int(w, lo, hi)) return true;
    why = "\"" + w + "\" is not " + what + " (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
    return false;
}

bool check_unix_path(const std::string& w, std::string& why) {
    if (!w.empty() && w.size() <= kMaxUnixPath) return true;
    why = "a Unix socket path must have 1 to " + std::to_string(kMaxUnixPath) + " bytes";
    return false;
}

// The options that several connection commands share.
bool check_conn_opts(const Command& c, std::string& why) {
    if (auto it = c.opts.find("auth"); it != c.opts.end()) {
        const std::string& a = it->second;
        if (a != "munge" && a != "peercred" && a != "none") {
            why = "auth must be munge, peercred or none";
            return false;
        }
    }
    if (auto it = c.opts.find("from"); it != c.opts.end() && !check_addr(it->second, why)) return false;
    if (auto it = c.opts.find("wait"); it != c.opts.end() && !check_int(it->second, 0, 600000, "a wait in ms", why))
        return false;
    if (auto it = c.opts.find("expect"); it != c.opts.end()) {
        if (it->second != "refused") {
            why = "expect= takes only \"refused\"";
            return false;
        }
        auto a = c.opts.find("auth");
        if (a != c.opts.end() && a->second == "none") {
            why = "expect=refused needs an opening (auth=munge or peercred)";
            return false;
        }
    }
    return true;
}

std::optional<Kind> kind_of(const std::string& w) {
    static const std::map<std::string, Kind> kinds = {
        {"int", Kind::Int},           {"uint", Kind::Uint},     {"int64", Kind::Int64},     {"uint64", Kind::Uint64},
        {"bool", Kind::Bool},         {"double", Kind::Double}, {"float", Kind::Float},     {"string", Kind::String},
        {"opaque-hex", Kind::Opaque}, {"opaque", Kind::Opaque}, {"bytes-hex", Kind::Bytes},
    };
    auto it = kinds.find(w);
    if (it == kinds.end()) return std::nullopt;
    return it->second;
}

bool check_value(Kind k, const std::string& w, std::string& why) {
    bool ok = true;
    switch (k) {
        case Kind::Int:
            ok = parse_int(w, INT_MIN, INT_MAX).has_value();
            break;
        case Kind::Uint:
            ok = parse_uint(w, UINT_MAX).has_value();
            break;
        case Kind::Int64:
            ok = parse_int(w, LLONG_MIN, LLONG_MAX).has_value();
            break;
        case Kind::Uint64:
            ok = parse_uint(w, ULLONG_MAX).has_value();
            break;
        case Kind::Bool:
            ok = parse_bool(w).has_value();
            break;
        case Kind::Double:
        case Kind::Float:
            ok = parse_double(w).has_value();
            break;
        case Kind::String:
            ok = true;
            break;
        case Kind::Opaque:
        case Kind::Bytes:
            ok = parse_hex(w).has_value();
            break;
    }
    if (!ok) why = "\"" + w + "\" is not a value of kind " + kind_name(k);
    return ok;
}

bool check_elem(const Command& c, std::string& why) {
    const std::string& k = c.args[0];
    size_t n = c.args.size() - 1;
    auto need = [&](size_t want) {
        if (n == want) return true;
        why = "elem " + k + " takes " + std::to_string(want) + " value" + (want == 1 ? "" : "s");
        return false;
    };
    if (k == "null" || k == "undefined") return need(0);
    if (k == "int") return need(1) && check_value(Kind::Int, c.args[1], why);
    if (k == "int64") return need(1) && check_value(Kind::Int64, c.args[1], why);
    if (k == "float") return need(1) && check_value(Kind::Double, c.args[1], why);
    if (k == "string") return need(1);
    if (k == "array") {
        if (n < 1) {
            why = "elem array needs a member kind (int, int64, float or string)";
            return false;
        }
        const std::string& m = c.args[1];
        Kind mk;
        if (m == "int")
            mk = Kind::Int;
        else if (m == "int64")
            mk = Kind::Int64;
        else if (m == "float")
            mk = Kind::Double;
        else if (m == "string")
            mk = Kind::String;
        else {
            why = "elem array members are int, int64, float or string (records: record-array)";
            return false;
        }
        for (size_t i = 2; i < c.args.size(); ++i)
            if (!check_value(mk, c.args[i], why)) return false;
        if (auto it = c.opts.find("step"); it != c.opts.end() && !check_int(it->second, 0, 1 << 20, "a step", why))
            return false;
        return true;
    }
    why = "unknown element kind \"" + k + "\" (int, int64, float, string, null, undefined, array)";
    return false;
}

bool check_header_opts(const Command& c, std::string& why) {
    if (auto it = c.opts.find("kinds"); it != c.opts.end() && !parse_kinds(it->second)) {
        why = "kinds= takes SENDER,RECEIVER, each 0 to 15";
        return false;
    }
    if (auto it = c.opts.find("version");
        it != c.opts.end() && !check_int(it->second, INT_MIN, INT_MAX, "a version", why))
        return false;
    return true;
}

// send: a code or a code's body name; with fields, the body must take them.
bool check_send(const Command& c, std::string& why) {
    if (!check_header_opts(c, why)) return false;
    bool numeric = parse_int(c.args[0], LLONG_MIN, LLONG_MAX).has_value();
    if (numeric && c.fields.empty()) return check_int(c.args[0], 0, 0xFFFFFF, "a transaction code", why);
    int code = -1;
    auto body = body_named(c.args[0], code, why);
    if (!body) return false;
    if (code < 0) {
        why = c.args[0] + " is an answer, not a transaction: write it with body";
        return false;
    }
    return c.fields.empty() || check_body_fields(*body, c.fields, why);
}

bool check_body(const Command& c, std::string& why) {
    int code = -1;
    auto body = body_named(c.args[0], code, why);
    return body && check_body_fields(*body, c.fields, why);
}

bool check_read_body(const Command& c, std::string& why) {
    int code = -1;
    auto body = body_named(c.args[0], code, why);
    return body && check_body_names(*body, c.fields, why);
}

const std::vector<Spec>& specs() {
    static const std::vector<Spec> table = {
        {"connect",
         Op::Connect,
         2,
         2,
         {"from", "auth", "wait", "expect"},
         [](const Command& c, std::string& why) {
             return check_addr(c.args[0], why) && check_port(c.args[1], false, why) && check_conn_opts(c, why);
         }},
        {"connect-unix",
         Op::ConnectUnix,
         1,
         1,
         {"auth", "wait", "expect"},
         [](const Command& c, std::string& why) { return check_unix_path(c.args[0], why) && check_conn_opts(c, why); }},
        {"connect-udp",
         Op::ConnectUdp,
         2,
         2,
         {"from"},
         [](const Command& c, std::string& why) {
             return check_addr(c.args[0], why) && check_port(c.args[1], false, why) && check_conn_opts(c, why);
         }},
        {"listen",
         Op::Listen,
         2,
         2,
         {"auth", "expect"},
         [](const Command& c, std::string& why) {
             return check_addr(c.args[0], why) && check_port(c.args[1], true, why) && check_conn_opts(c, why);
         }},
        {"listen-unix",
         Op::ListenUnix,
         1,
         1,
         {"auth", "expect"},
         [](const Command& c, std::string& why) { return check_unix_path(c.args[0], why) && check_conn_opts(c, why); }},
        {"listen-udp",
         Op::ListenUdp,
         2,
         2,
         {},
         [](const Command& c, std::string& why) {
             return check_addr(c.args[0], why) && check_port(c.args[1], true, why);
         }},
        {"accept", Op::Accept, 0, 0, {"auth", "expect"}, check_conn_opts},
        {"close", Op::Close, 0, 0, {}, nullptr},
        {"timeout",
         Op::Timeout,
         1,
         1,
         {},
         [](const Command& c, std::string& why) { return check_int(c.args[0], 1, 3600000, "a timeout in ms", why); }},
        {"version",
         Op::Version,
         1,
         1,
         {},
         [](const Command& c, std::string& why) { return check_int(c.args[0], INT_MIN, INT_MAX, "a version", why); }},
        {"send", Op::Send, 1, 1, {"kinds", "version"}, check_send, true},
        {"body", Op::Body, 1, 1, {}, check_body, true},
        {"elem", Op::Elem, 1, -1, {"step"}, check_elem},
        {"record",
         Op::Record,
         1,
         1,
         {},
         [](const Command& c, std::string& why) { return check_int(c.args[0], 0, 1023, "a record kind", why); }},
        {"field",
         Op::Field,
         1,
         1,
         {},
         [](const Command& c, std::string& why) { return check_int(c.args[0], 1, INT_MAX, "a field number", why); }},
        {"record-end", Op::RecordEnd, 0, 0, {}, nullptr},
        {"record-array",
         Op::RecordArray,
         1,
         2,
         {},
         [](const Command& c, std::string& why) {
             return check_int(c.args[0], INT_MIN, INT_MAX, "a count", why) &&
                    (c.args.size() < 2 || check_int(c.args[1], INT_MIN, INT_MAX, "a step", why));
         }},
        {"end", Op::End, 0, 0, {}, nullptr},
        {"eot", Op::Eot, 0, 0, {"kinds", "version"}, check_header_opts},
        {"raw-hex",
         Op::RawHex,
         1,
         1,
         {},
         [](const Command& c, std::string& why) { return check_value(Kind::Bytes, c.args[0], why); }},
        {"read",
         Op::Read,
         1,
         1,
         {},
         [](const Command& c, std::string& why) {
             auto k = kind_of(c.args[0]);
             if (!k || *k == Kind::Bytes) {
                 why = "read takes int, uint, int64, uint64, bool, double, float, string or opaque";
                 return false;
             }
             return true;
         }},
        {"expect",
         Op::Expect,
         2,
         2,
         {},
         [](const Command& c, std::string& why) {
             auto k = kind_of(c.args[0]);
             if (!k || *k == Kind::Bytes) {
                 why = "expect takes int, uint, int64, uint64, bool, double, float, string or opaque with a value";
                 return false;
             }
             return check_value(*k, c.args[1], why);
         }},
        {"read-header", Op::ReadHeader, 0, 0, {}, nullptr},
        {"expect-header",
         Op::ExpectHeader,
         1,
         1,
         {"kinds", "version"},
         [](const Command& c, std::string& why) {
             return (c.args[0] == "any" || check_int(c.args[0], 0, 0xFFFFFF, "a transaction code", why)) &&
                    check_header_opts(c, why);
         }},
        {"read-element", Op::ReadElement, 0, 0, {}, nullptr},
        {"read-record", Op::ReadRecord, 0, 0, {}, nullptr},
        {"read-body", Op::ReadBody, 1, 1, {}, check_read_body},
        {"expect-body", Op::ExpectBody, 1, 1, {}, check_read_body, true},
        {"next", Op::Next, 0, 0, {}, nullptr},
        {"expect-eof", Op::ExpectEof, 0, 0, {}, nullptr},
        {"print", Op::Print, 0, -1, {}, nullptr},
    };
    return table;
}

const Spec* find_spec(const std::string& name) {
    for (const Spec& s : specs())
        if (name == s.name) return &s;
    return nullptr;
}

bool is_write_op(Op op) {
    switch (op) {
        case Op::Send:
        case Op::Put:
        case Op::Elem:
        case Op::Record:
        case Op::Field:
        case Op::RecordEnd:
        case Op::RecordArray:
        case Op::End:
        case Op::Eot:
        case Op::RawHex:
        case Op::Body:
            return true;
        default:
            return false;
    }
}

// One line to a command; false with `why`.
bool parse_line(std::vector<std::string> words, std::vector<bool> quoted, Command& c, std::string& why) {
    // "reply" only reads better in a server's script: what follows is a write.
    bool reply = false;
    if (!words.empty() && words[0] == "reply" && !quoted[0]) {
        reply = true;
        words.erase(words.begin());
        quoted.erase(quoted.begin());
        if (words.empty()) {
            why = "reply needs a write command after it";
            return false;
        }
    }
    if (quoted[0]) {
        why = "a line starts with a command word, not a text";
        return false;
    }
    c.name = words[0];
    // "expect eof", "expect header" and "expect body" read as their dashed
    // commands.
    if (c.name == "expect" && words.size() >= 2 && !quoted[1] &&
        (words[1] == "eof" || words[1] == "header" || words[1] == "body")) {
        c.name = "expect-" + words[1];
        words.erase(words.begin());
        quoted.erase(quoted.begin());
        words[0] = c.name;
    }
    const Spec* spec = nullptr;
    if (auto k = kind_of(c.name)) {
        c.op = Op::Put;
        c.kind = k;
    } else {
        spec = find_spec(c.name);
        if (!spec) {
            why = "unknown command \"" + c.name + "\"";
            return false;
        }
        c.op = spec->op;
    }
    if (reply && !is_write_op(c.op)) {
        why = "reply takes a write command, not \"" + c.name + "\"";
        return false;
    }
    // print keeps every word as text, "=" included.
    for (size_t i = 1; i < words.size(); ++i) {
        size_t eq = words[i].find('=');
        if (c.op != Op::Print && !quoted[i] && eq != std::string::npos && eq > 0) {
            std::string key = words[i].substr(0, eq);
            bool known = spec && std::find(spec->options.begin(), spec->options.end(), key) != spec->options.end();
            if (!known && spec && spec->bodyFields) {
                std::string value = words[i].substr(eq + 1);
                // `field= "text"`: the quoted word that follows is the value.
                if (value.empty() && i + 1 < words.size() && quoted[i + 1]) value = words[++i];
                for (const auto& f : c.fields)
                    if (f.first == key) {
                        why = "field \"" + key + "\" given twice";
                        return false;
                    }
                c.fields.emplace_back(key, value);
                continue;
            }
            if (!known) {
                why = "\"" + c.name + "\" has no option \"" + key + "\"";
                return false;
            }
            if (c.opts.count(key)) {
                why = "option \"" + key + "\" given twice";
                return false;
            }
            c.opts[key] = words[i].substr(eq + 1);
        } else {
            c.args.push_back(words[i]);
        }
    }
    if (c.op == Op::Put) {
        if (c.args.size() != 1) {
            why = c.name + " takes one value";
            return false;
        }
        return check_value(*c.kind, c.args[0], why);
    }
    int n = static_cast<int>(c.args.size());
    if (n < spec->minArgs || (spec->maxArgs >= 0 && n > spec->maxArgs)) {
        why = c.name + " takes " +
              (spec->minArgs == spec->maxArgs ? std::to_string(spec->minArgs)
               : spec->maxArgs < 0            ? "at least " + std::to_string(spec->minArgs)
                                   : std::to_string(spec->minArgs) + " to " + std::to_string(spec->maxArgs)) +
              " argument" + (spec->maxArgs == 1 && spec->minArgs == 1 ? "" : "s") + ", not " + std::to_string(n);
        return false;
    }
    if (c.op == Op::Read || c.op == Op::Expect) c.kind = kind_of(c.args[0]);
    return !spec->check || spec->check(c, why);
}

}  // namespace

std::string ParseError::text() const {
    return "line " + std::to_string(line) + ": " + message;
}

bool split_words(const std::string& line, std::vector<std::string>& words, std::vector<bool>& quoted,
                 std::string& why) {
    words.clear();
    quoted.clear();
    size_t i = 0, n = line.size();
    while (i < n) {
        char ch = line[i];
        if (ch == ' ' || ch == '\t' || ch == '\r') {
            ++i;
            continue;
        }
        if (ch == '#') break;
        std::string w;
        bool q = false;
        if (ch == '"') {
            q = true;
            ++i;
            bool closed = false;
            while (i < n) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c != '\\') {
                    w += c;
                    continue;
                }
                if (i >= n) break;
                char e = line[i++];
                switch (e) {
                    case '\\':
                    case '"':
                        w += e;
                        break;
                    case 'n':
                        w += '\n';
                        break;
                    case 't':
                        w += '\t';
                        break;
                    case 'r':
                        w += '\r';
                        break;
                    case '0':
                        w += '\0';
                        break;
                    case 'x': {
                        auto hexval = [](char h) -> int {
                            if (h >= '0' && h <= '9') return h - '0';
                            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                            return -1;
                        };
                        int hi = i < n ? hexval(line[i]) : -1;
                        int lo = i + 1 < n ? hexval(line[i + 1]) : -1;
                        if (hi < 0 || lo < 0) {
                            why = "\\x needs two hexadecimal digits";
                            return false;
                        }
                        w += static_cast<char>(hi * 16 + lo);
                        i += 2;
                        break;
                    }
                    default:
                        why = std::string("unknown escape \\") + e;
                        return false;
                }
            }
            if (!closed) {
                why = "text without its closing quote";
                return false;
            }
            if (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                why = "a closing quote must end its word";
                return false;
            }
        } else {
            while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                if (line[i] == '"') {
                    why = "a quote inside a word";
                    return false;
                }
                w += line[i++];
            }
        }
        words.push_back(w);
        quoted.push_back(q);
    }
    return true;
}

bool parse_script(const std::string& text, Script& out, std::vector<ParseError>& errors) {
    out.commands.clear();
    size_t before = errors.size();
    int lineNo = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        ++lineNo;
        if (errors.size() - before >= kMaxErrors) break;
        if (line.size() > kMaxLine) {
            errors.push_back({lineNo, "line is longer than " + std::to_string(kMaxLine) + " characters"});
            continue;
        }
        if (line.find('\0') != std::string::npos) {
            errors.push_back({lineNo, "line holds a NUL byte"});
            continue;
        }
        std::vector<std::string> words;
        std::vector<bool> quoted;
        std::string why;
        if (!split_words(line, words, quoted, why)) {
            errors.push_back({lineNo, why});
            continue;
        }
        if (words.empty()) continue;
        Command c;
        c.line = lineNo;
        if (!parse_line(words, quoted, c, why)) {
            errors.push_back({lineNo, why});
            continue;
        }
        out.commands.push_back(std::move(c));
    }
    return errors.size() == before;
}

std::optional<long long> parse_int(const std::string& w, long long lo, long long hi) {
    if (w.empty() || w[0] == ' ' || w[0] == '+') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v;
    bool neg = w[0] == '-';
    std::string body = neg ? w.substr(1) : w;
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        // 0x words: the bit pattern, so 0xffffffff fits an int as -1 would not.
        if (body[2] == '-' || body[2] == '+') return std::nullopt;
        unsigned long long u = std::strtoull(body.c_str() + 2, &end, 16);
        if (errno || *end || end == body.c_str() + 2) return std::nullopt;
        if (neg) {
            if (u > static_cast<unsigned long long>(LLONG_MAX) + 1) return std::nullopt;
            v = static_cast<long long>(0 - u);
        } else if (hi == INT_MAX && lo == INT_MIN && u <= UINT_MAX) {
            v = static_cast<int>(static_cast<unsigned>(u));
        } else if (hi == LLONG_MAX && lo == LLONG_MIN) {
            v = static_cast<long long>(u);
        } else {
            if (u > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
            v = static_cast<long long>(u);
        }
    } else {
        if (body.empty() || body[0] < '0' || body[0] > '9') return std::nullopt;
        v = std::strtoll(w.c_str(), &end, 10);
        if (errno || *end) return std::nullopt;
    }
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

std::optional<unsigned long long> parse_uint(const std::string& w, unsigned long long hi) {
    if (w.empty() || w[0] < '0' || w[0] > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long v;
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
        if (w[2] == '-' || w[2] == '+' || w[2] == ' ') return std::nullopt;
        v = std::strtoull(w.c_str() + 2, &end, 16);
        if (end == w.c_str() + 2) return std::nullopt;
    } else {
        v = std::strtoull(w.c_str(), &end, 10);
    }
    if (errno || *end || v > hi) return std::nullopt;
    return v;
}

std::optional<double> parse_double(const std::string& w) {
    if (w.empty() || w[0] == ' ') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(w.c_str(), &end);
    if (errno || *end || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<bool> parse_bool(const std::string& w) {
    if (w == "1" || w == "true") return true;
    if (w == "0" || w == "false") return false;
    return std::nullopt;
}

std::optional<std::string> parse_hex(const std::string& w) {
    if (w.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(w.size() / 2);
    for (size_t i = 0; i < w.size(); i += 2) {
        auto val = [](char h) -> int {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
            return -1;
        };
        int hi = val(w[i]), lo = val(w[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::optional<std::pair<int, int>> parse_kinds(const std::string& w) {
    size_t comma = w.find(',');
    if (comma == std::string::npos) return std::nullopt;
    auto s = parse_int(w.substr(0, comma), 0, 15);
    auto r = parse_int(w.substr(comma + 1), 0, 15);
    if (!s || !r) return std::nullopt;
    return std::make_pair(static_cast<int>(*s), static_cast<int>(*r));
}

std::string quote(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    out += "\\x";
                    out += digits[c >> 4];
                    out += digits[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Int:
            return "int";
        case Kind::Uint:
            return "uint";
        case Kind::Int64:
            return "int64";
        case Kind::Uint64:
            return "uint64";
        case Kind::Bool:
            return "bool";
        case Kind::Double:
            return "double";
        case Kind::Float:
            return "float";
        case Kind::String:
            return "string";
        case Kind::Opaque:
            return "opaque";
        case Kind::Bytes:
            return "bytes";
    }
    return "?";
}

}  // namespace wqpeer
