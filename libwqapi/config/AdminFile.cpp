// The administration file reader: stanzas, their "default" stanzas, machine
// names, aliases and addresses.
#include "config/AdminFile.h"

#include <cctype>
#include <string>

#include "internal/TextUtil.h"

using namespace wqconfig;

namespace {

struct KindName {
    StanzaType type;
    const char* name;
    unsigned scope;
    bool inFile;  // written in the administration file
};

const KindName kKinds[] = {
    {StanzaType::Machine, "machine", kScopeMachineStanza | kScopeMachine, true},
    {StanzaType::Class, "class", kScopeClass, true},
    {StanzaType::User, "user", kScopeUser, true},
    {StanzaType::Group, "group", kScopeGroup, true},
    {StanzaType::Adapter, "adapter", kScopeAdapter, true},
    {StanzaType::Cluster, "cluster", kScopeCluster, true},
    {StanzaType::Feature, "feature", 0, false},
    {StanzaType::Pool, "pool", 0, false},
};

// Host-like names are matched without case; user, group and class names are
// Unix names and keep their case.
bool caseless(StanzaType t) {
    return t == StanzaType::Machine || t == StanzaType::Adapter || t == StanzaType::Cluster;
}

String fold(const String& name, StanzaType t) {
    String n = name;
    if (caseless(t)) n.toLower();
    return n;
}

bool valid_stanza_name(std::string_view v) {
    if (v.empty()) return false;
    for (char c : v)
        if (static_cast<unsigned char>(c) <= ' ' || c == '=' || c == '#' || c == ':' || c == 0x7f) return false;
    return true;
}

// A stanza while its lines are being read: its kind may come on any line.
struct Pending {
    String name;
    int line = 0;
    bool hasType = false;
    bool badType = false;
    StanzaType type = StanzaType::Machine;
    std::vector<ConfigValue> values;
    std::map<String, size_t, CaseLess> index;  // keyword -> its value, the stanza's index once it is kept
};

}  // namespace

const char* stanza_type_name(StanzaType t) {
    for (const KindName& k : kKinds)
        if (k.type == t) return k.name;
    return nullptr;
}

bool stanza_type_from_name(const char* word, StanzaType& out) {
    for (const KindName& k : kKinds) {
        if (k.inFile && word && stricmp(word, k.name) == 0) {
            out = k.type;
            return true;
        }
    }
    return false;
}

unsigned stanza_scope(StanzaType t) {
    for (const KindName& k : kKinds)
        if (k.type == t) return k.scope;
    return 0;
}

Stanza::Stanza(const String& name, StanzaType type, const String& file, int line)
    : name_(name), type_(type), file_(file), line_(line) {}

bool Stanza::isDefault() const {
    return name_ == "default";
}

const ConfigValue* Stanza::own(const char* keyword) const {
    if (!keyword) return nullptr;
    auto it = index_.find(keyword);
    return it == index_.end() ? nullptr : &values_[it->second];
}

const ConfigValue* Stanza::lookup(const char* keyword) const {
    if (const ConfigValue* v = own(keyword)) return v;
    if (defaults_)
        if (const ConfigValue* v = defaults_->own(keyword)) return v;
    if (parent_ && find_setting(keyword, kScopeMachine)) return parent_->lookup(keyword);
    return nullptr;
}

unsigned Stanza::scopes() const {
    return stanza_scope(type_);
}

String Stanza::defaultText(const SettingDef& def) const {
    if (parent_ && (def.scopes & kScopeMachine)) return parent_->defaultText(def);
    return SettingSource::defaultText(def);
}

bool AdminFile::Key::operator<(const Key& o) const {
    if (type != o.type) return type < o.type;
    return compare(name, o.name) < 0;
}

AdminFile::AdminFile() = default;
AdminFile::~AdminFile() = default;

bool AdminFile::read(const String& path, ConfigErrors& errors) {
    path_ = path;
    std::string text;
    String why;
    if (!read_file(path, ConfigFile::kMaxFileBytes, text, why)) {
        errors.push_back({path, 0, why});
        finish();
        return false;
    }
    size_t before = errors.size();
    parse(path, text, errors);
    finish();
    return errors.size() == before;
}

bool AdminFile::readText(const String& name, std::string_view text, ConfigErrors& errors) {
    path_ = name;
    size_t before = errors.size();
    parse(name, text, errors);
    finish();
    return errors.size() == before;
}

void AdminFile::parse(const String& file, std::string_view text, ConfigErrors& errors) {
    LineReader reader{text};
    std::string line;
    int lineNo = 0;
    bool tooLong = false, hasNul = false;
    Pending cur;
    bool open = false;      // a stanza is being read
    bool skipping = false;  // lines after a bad stanza header are dropped quietly
    auto fail = [&](int at, const String& what) { errors.push_back({file, at, what}); };

    auto addValue = [&](std::string_view l, size_t eq, int at) {
        std::string_view kw = trim(l.substr(0, eq));
        std::string_view val = unquote(trim(l.substr(eq + 1)));
        if (kw.empty()) return fail(at, "missing keyword before \"=\"");
        if (!is_keyword(kw)) return fail(at, String::format("invalid keyword \"%s\"", excerpt(kw).c_str()));
        String key = to_string(kw);
        auto [known, fresh] = cur.index.emplace(key, cur.values.size());
        if (!fresh)
            return fail(at, String::format("keyword \"%s\" given twice in stanza \"%s\" (first at line %d)",
                                           key.c_str(), cur.name.c_str(), cur.values[known->second].line));
        if (stricmp(key.c_str(), "type") == 0) {
            cur.hasType = true;
            String word = to_string(trim(val));
            if (!stanza_type_from_name(word.c_str(), cur.type)) {
                cur.badType = true;
                fail(at, String::format("unknown stanza type \"%s\"", excerpt(val).c_str()));
            }
        }
        cur.values.push_back({std::move(key), to_string(val), file, at});
    };
    auto close = [&]() {
        if (!open) return;
        open = false;
        if (cur.badType) return;  // already reported
        if (!cur.hasType) {
            fail(cur.line, String::format("stanza \"%s\" has no \"type = \" line", cur.name.c_str()));
            return;
        }
        Key key{static_cast<int>(cur.type), fold(cur.name, cur.type)};
        auto dup = byName_.find(key);
        if (dup != byName_.end()) {
            fail(cur.line, String::format("duplicate %s stanza \"%s\" (first at line %d)", stanza_type_name(cur.type),
                                          cur.name.c_str(), dup->second->line()));
            return;
        }
        if (static_cast<int>(stanzas_.size()) >= kMaxStanzas) {
            fail(cur.line, String::format("more than %d stanzas", kMaxStanzas));
            return;
        }
        auto s = std::make_unique<Stanza>(cur.name, cur.type, file, cur.line);
        s->values_ = std::move(cur.values);
        s->index_ = std::move(cur.index);
        Stanza* raw = s.get();
        stanzas_.push_back(std::move(s));
        byName_.emplace(key, raw);
        closeStanza(raw, errors);
    };

    while (reader.next(line, lineNo, tooLong, hasNul, ConfigFile::kMaxLineLength)) {
        if (static_cast<int>(errors.size()) >= ConfigFile::kMaxErrors) {
            fail(lineNo, "too many errors; the rest of the file is not read");
            return;
        }
        if (hasNul) {
            fail(lineNo, "line holds a NUL byte");
            continue;
        }
        if (tooLong) {
            fail(lineNo, String::format("line is longer than %d characters", ConfigFile::kMaxLineLength));
            continue;
        }
        std::string_view l = trim(line);
        if (l.empty() || l.front() == '#') continue;
        size_t colon = l.find(':');
        size_t eq = l.find('=');
        if (colon != l.npos && (eq == l.npos || colon < eq)) {
            close();
            std::string_view name = trim(l.substr(0, colon));
            if (!valid_stanza_name(name)) {
                fail(lineNo, String::format("invalid stanza name \"%s\"", excerpt(name).c_str()));
                skipping = true;
                continue;
            }
            skipping = false;
            open = true;
            cur = Pending();
            cur.name = to_string(name);
            cur.line = lineNo;
            std::string_view rest = trim(l.substr(colon + 1));
            if (!rest.empty()) {
                size_t req = rest.find('=');
                if (req == rest.npos) {
                    fail(lineNo, String::format("missing \"=\" in \"%s\"", excerpt(rest).c_str()));
                    cur.badType = true;  // reported: the stanza is dropped without a second message
                } else
                    addValue(rest, req, lineNo);
            }
            continue;
        }
        if (eq == l.npos) {
            fail(lineNo, String::format("missing \"=\" in \"%s\"", excerpt(l).c_str()));
            continue;
        }
        if (!open) {
            if (!skipping) fail(lineNo, "\"keyword = value\" line outside any stanza");
            continue;
        }
        addValue(l, eq, lineNo);
    }
    close();
}

// Checks and expands the values of a complete stanza and records a
// machine's names and address.
void AdminFile::closeStanza(Stanza* s, ConfigErrors& errors) {
    const char* kind = stanza_type_name(s->type_);
    unsigned scope = stanza_scope(s->type_);
    for (ConfigValue& v : s->values_) {
        if (config_ && v.value.find("$(") >= 0) {
            String out, why;
            if (config_->expand(v.value, out, why)) {
                v.value = out;
            } else {
                errors.push_back({v.file, v.line, String::format("%s: %s", v.keyword.c_str(), why.c_str())});
                continue;
            }
        }
        const SettingDef* def = find_setting(v.keyword.c_str(), scope);
        if (!def) {
            warnings_.push_back({v.file, v.line,
                                 String::format("unknown keyword \"%s\" in %s stanza \"%s\"", v.keyword.c_str(), kind,
                                                s->name_.c_str())});
            continue;
        }
        String why;
        if (!check_setting_value(*def, v.value, why))
            errors.push_back({v.file, v.line,
                              String::format("value \"%s\" of %s %s", excerpt(v.value.c_str()).c_str(),
                                             v.keyword.c_str(), why.c_str())});
    }
    if (s->type_ != StanzaType::Machine || s->isDefault()) return;

    auto claim = [&](const String& n, int line) {
        auto [it, fresh] = machineByAlias_.emplace(n, s);
        if (!fresh && it->second != s)
            errors.push_back({s->file_, line,
                              String::format("name \"%s\" of machine \"%s\" is already a name of machine \"%s\"",
                                             n.c_str(), s->name_.c_str(), it->second->name_.c_str())});
    };
    claim(s->name_, s->line_);
    if (const ConfigValue* a = s->own("alias")) {
        for (const String& n : split_list_value(a->value)) {
            s->aliases_.push_back(n);
            claim(n, a->line);
        }
    }
    if (const ConfigValue* addr = s->own("address")) {
        String a = addr->value;
        a.strip();
        auto [it, fresh] = machineByAddress_.emplace(a, s);
        if (!fresh && it->second != s)
            errors.push_back({addr->file, addr->line,
                              String::format("address %s of machine \"%s\" is already the address of machine \"%s\"",
                                             a.c_str(), s->name_.c_str(), it->second->name_.c_str())});
    }
}

Stanza* AdminFile::defaultFor(StanzaType type) {
    Key key{static_cast<int>(type), String("default")};
    auto it = byName_.find(key);
    if (it != byName_.end()) return it->second;
    auto s = std::make_unique<Stanza>(String("default"), type, path_, 0);
    Stanza* raw = s.get();
    stanzas_.push_back(std::move(s));
    byName_.emplace(key, raw);
    return raw;
}

void AdminFile::finish() {
    if (finished_) return;
    finished_ = true;
    for (const KindName& k : kKinds) {
        Stanza* d = defaultFor(k.type);
        if (k.type == StanzaType::Machine) d->parent_ = config_;
    }
    for (auto& s : stanzas_) {
        if (s->isDefault()) continue;
        s->defaults_ = defaultFor(s->type_);
        if (s->type_ == StanzaType::Machine) s->parent_ = config_;
    }
}

const Stanza* AdminFile::find(const char* name, StanzaType type) const {
    if (!name) return nullptr;
    auto it = byName_.find(Key{static_cast<int>(type), fold(String(name), type)});
    if (it != byName_.end() && it->second->line() > 0) return it->second;
    if (type == StanzaType::Machine) {
        String n(name);
        auto a = machineByAlias_.find(n);
        if (a != machineByAlias_.end()) return a->second;
        // A full host name finds the stanza of its short name.
        int dot = n.find('.');
        if (dot > 0) {
            a = machineByAlias_.find(n.substr(0, dot));
            if (a != machineByAlias_.end()) return a->second;
        }
    }
    return nullptr;
}

const Stanza& AdminFile::findOrDefault(const char* name, StanzaType type) const {
    if (const Stanza* s = find(name, type)) return *s;
    auto it = byName_.find(Key{static_cast<int>(type), String("default")});
    if (it != byName_.end()) return *it->second;
    // Only an unknown kind number gets here; it reads as an empty stanza.
    static const Stanza empty(String("default"), type, String(), 0);
    return empty;
}

std::vector<const Stanza*> AdminFile::stanzas(StanzaType type) const {
    std::vector<const Stanza*> out;
    for (const auto& s : stanzas_)
        if (s->type_ == type && !s->isDefault()) out.push_back(s.get());
    return out;
}
