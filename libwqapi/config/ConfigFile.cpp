// The "keyword = value" reader with macros and local configuration files.
#include "config/ConfigFile.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "internal/TextUtil.h"

using namespace wqconfig;

struct ConfigFile::Def {
    ConfigValue v;
    String raw;
    bool expanded = false;
};

namespace {

using Memo = std::map<String, String, CaseLess>;

// Expansion of one text; `active` is the chain of macros being expanded, for
// the recursion message.
class Expander {
public:
    using Resolve = bool (*)(const void* self, const String& name, String& out, String& why, Expander& ex);
    Expander(const void* self, Resolve resolve) : self_(self), resolve_(resolve) {}

    bool expand(const String& text, String& out, String& why) {
        std::string_view t(text.c_str(), static_cast<size_t>(text.length()));
        std::string result;
        size_t i = 0;
        while (i < t.size()) {
            size_t d = t.find("$(", i);
            if (d == t.npos) {
                result.append(t.substr(i));
                break;
            }
            result.append(t.substr(i, d - i));
            size_t close = t.find(')', d + 2);
            if (close == t.npos) {
                why = String::format("unterminated macro \"%s\"", excerpt(t.substr(d)).c_str());
                return false;
            }
            std::string_view name = t.substr(d + 2, close - d - 2);
            bool ok = !name.empty();
            for (char c : name) ok = ok && is_name_char(c);
            if (!ok) {
                why = String::format("invalid macro name \"$(%s)\"", excerpt(name).c_str());
                return false;
            }
            String val;
            if (!lookup(to_string(name), val, why)) return false;
            result.append(val.c_str(), static_cast<size_t>(val.length()));
            if (result.size() > static_cast<size_t>(ConfigFile::kMaxValueLength)) {
                why = String::format("value is longer than %d characters after macro expansion",
                                     ConfigFile::kMaxValueLength);
                return false;
            }
            i = close + 1;
        }
        out = String(result.c_str(), static_cast<int>(result.size()));
        return true;
    }

    // Expands the definition `raw` of macro `name`, watching for recursion.
    bool nested(const String& name, const String& raw, String& out, String& why) {
        active_.push_back(name);
        bool ok = expand(raw, out, why);
        active_.pop_back();
        return ok;
    }

private:
    bool lookup(const String& name, String& out, String& why) {
        auto m = memo_.find(name);
        if (m != memo_.end()) {
            out = m->second;
            return true;
        }
        for (size_t k = 0; k < active_.size(); ++k) {
            if (CmpNoCase(active_[k], name) == 0) {
                String chain;
                for (size_t j = k; j < active_.size(); ++j) chain += active_[j] + " -> ";
                chain += name;
                why = String::format("recursion in macros: %s", chain.c_str());
                return false;
            }
        }
        if (static_cast<int>(active_.size()) >= ConfigFile::kMaxMacroDepth) {
            why = String::format("macros nested deeper than %d", ConfigFile::kMaxMacroDepth);
            return false;
        }
        if (!resolve_(self_, name, out, why, *this)) return false;
        memo_[name] = out;
        return true;
    }

    const void* self_;
    Resolve resolve_;
    std::vector<String> active_;
    Memo memo_;
};

}  // namespace

ConfigFile::ConfigFile() {
    setHostName(String());
}

ConfigFile::~ConfigFile() = default;

void ConfigFile::setHostName(const String& fullName) {
    int dot = fullName.find('.');
    String shortName = dot < 0 ? fullName : fullName.substr(0, dot);
    builtins_[String("host")] = shortName;
    builtins_[String("hostname")] = shortName;
    builtins_[String("full_hostname")] = fullName;
    builtins_[String("domain")] = dot < 0 ? String() : fullName.substr(dot + 1);
}

void ConfigFile::setBuiltin(const char* name, const String& value) {
    builtins_[String(name)] = value;
}

void ConfigFile::define(const String& keyword, const String& raw, const String& file, int line) {
    auto it = defs_.find(keyword);
    Def* d;
    if (it == defs_.end()) {
        auto owned = std::make_unique<Def>();
        d = owned.get();
        defs_.emplace(keyword, std::move(owned));
        order_.push_back(d);
    } else {
        d = it->second.get();
    }
    d->v.keyword = keyword;
    d->v.file = file;
    d->v.line = line;
    d->v.value = raw;
    d->raw = raw;
    d->expanded = false;
}

void ConfigFile::parse(const String& file, std::string_view text, ConfigErrors& errors) {
    LineReader reader{text};
    std::string line;
    int lineNo = 0;
    bool tooLong = false, hasNul = false;
    auto fail = [&](int at, const String& what) { errors.push_back({file, at, what}); };
    while (reader.next(line, lineNo, tooLong, hasNul, kMaxLineLength)) {
        if (static_cast<int>(errors.size()) >= kMaxErrors) {
            fail(lineNo, "too many errors; the rest of the file is not read");
            return;
        }
        if (hasNul) {
            fail(lineNo, "line holds a NUL byte");
            continue;
        }
        if (tooLong) {
            fail(lineNo, String::format("line is longer than %d characters", kMaxLineLength));
            continue;
        }
        std::string_view l = trim(line);
        if (l.empty() || l.front() == '#') continue;
        size_t eq = l.find('=');
        if (eq == l.npos) {
            fail(lineNo, String::format("missing \"=\" in \"%s\"", excerpt(l).c_str()));
            continue;
        }
        std::string_view kw = trim(l.substr(0, eq));
        if (kw.empty()) {
            fail(lineNo, "missing keyword before \"=\"");
            continue;
        }
        if (!is_keyword(kw)) {
            fail(lineNo, String::format("invalid keyword \"%s\"", excerpt(kw).c_str()));
            continue;
        }
        define(to_string(kw), to_string(unquote(trim(l.substr(eq + 1)))), file, lineNo);
    }
}

bool ConfigFile::readText(const String& name, std::string_view text, ConfigErrors& errors) {
    size_t before = errors.size();
    files_.push_back(name);
    parse(name, text, errors);
    finish(errors);
    return errors.size() == before;
}

bool ConfigFile::read(const String& path, ConfigErrors& errors) {
    size_t before = errors.size();
    std::set<String> seen;
    // Depth-first: a file, then the local files it names, each of those with
    // its own local files. `seen` holds the resolved path of every file read
    // so far; paths are resolved only once a file names another, so a
    // configuration without local files costs no path lookups.
    struct Reader {
        ConfigFile& self;
        ConfigErrors& errors;
        std::set<String>& seen;
        int count = 0;
        std::vector<String> read;
        size_t resolved = 0;
        bool readAlready(const String& file) {
            for (; resolved < read.size(); ++resolved) seen.insert(canonical_path(read[resolved]));
            return seen.count(canonical_path(file)) != 0;
        }
        void run(const String& file, const ConfigValue* namedBy) {
            String why;
            std::string text;
            if (!read_file(file, kMaxFileBytes, text, why)) {
                if (namedBy)
                    errors.push_back({namedBy->file, namedBy->line,
                                      String::format("local configuration file %s %s", file.c_str(), why.c_str())});
                else
                    errors.push_back({file, 0, why});
                return;
            }
            read.push_back(file);
            self.files_.push_back(file);
            self.parse(file, text, errors);
            auto it = self.defs_.find(String("LOCAL_CONFIG"));
            if (it == self.defs_.end() || it->second->v.file != file) return;
            ConfigValue named = it->second->v;
            String list;
            if (!self.expand(it->second->raw, list, why)) return;  // reported with the other macros
            for (const String& word : split_list_value(list)) {
                String next = join_path(dir_name(file), word);
                if (readAlready(next)) {
                    errors.push_back(
                        {named.file, named.line, String::format("include loop: %s is read already", next.c_str())});
                    continue;
                }
                if (++count > kMaxLocalFiles) {
                    errors.push_back({named.file, named.line,
                                      String::format("more than %d local configuration files", kMaxLocalFiles)});
                    return;
                }
                run(next, &named);
            }
        }
    } reader{*this, errors, seen, 0, {}, 0};
    reader.run(path, nullptr);
    finish(errors);
    return errors.size() == before;
}

void ConfigFile::finish(ConfigErrors& errors) {
    for (Def* d : order_) {
        if (d->expanded) continue;
        String out, why;
        if (expandDefinition(d->v.keyword, d->raw, out, why)) {
            d->v.value = out;
        } else {
            errors.push_back({d->v.file, d->v.line, String::format("%s: %s", d->v.keyword.c_str(), why.c_str())});
            d->v.value = String();
        }
        d->expanded = true;
    }
    for (Def* d : order_) {
        const SettingDef* def = find_setting(d->v.keyword.c_str(), kScopeConfig | kScopeMachine);
        String why;
        if (def && !check_setting_value(*def, d->v.value, why))
            errors.push_back({d->v.file, d->v.line,
                              String::format("value \"%s\" of %s %s", excerpt(d->v.value.c_str()).c_str(),
                                             d->v.keyword.c_str(), why.c_str())});
    }
}

bool ConfigFile::expand(const String& text, String& out, String& why) const {
    return expandDefinition(String(), text, out, why);
}

bool ConfigFile::expandDefinition(const String& keyword, const String& text, String& out, String& why) const {
    if (text.find("$(") < 0) {
        out = text;
        return true;
    }
    auto resolve = [](const void* p, const String& name, String& val, String& w, Expander& ex) -> bool {
        const ConfigFile* self = static_cast<const ConfigFile*>(p);
        auto it = self->defs_.find(name);
        if (it != self->defs_.end()) {
            if (it->second->expanded) {
                val = it->second->v.value;
                return true;
            }
            return ex.nested(name, it->second->raw, val, w);
        }
        const SettingDef* def = find_setting(name.c_str(), kScopeConfig | kScopeMachine);
        if (def && def->dflt) return ex.nested(name, String(def->dflt), val, w);
        auto b = self->builtins_.find(name);
        if (b != self->builtins_.end()) {
            val = b->second;
            return true;
        }
        w = String::format("undefined macro $(%s)", name.c_str());
        return false;
    };
    Expander ex(this, resolve);
    // A definition's own name is on the chain, so "A = $(A)" reads as recursion.
    return keyword.empty() ? ex.expand(text, out, why) : ex.nested(keyword, text, out, why);
}

const ConfigValue* ConfigFile::lookup(const char* keyword) const {
    if (!keyword) return nullptr;
    auto it = defs_.find(keyword);
    return it == defs_.end() ? nullptr : &it->second->v;
}

String ConfigFile::defaultText(const SettingDef& def) const {
    if (!def.dflt) return String();
    if (!std::strstr(def.dflt, "$(")) return String(def.dflt);
    String out, why;
    if (!expand(String(def.dflt), out, why)) return String();
    return out;
}

std::vector<const ConfigValue*> ConfigFile::values() const {
    std::vector<const ConfigValue*> out;
    out.reserve(order_.size());
    for (const Def* d : order_) out.push_back(&d->v);
    return out;
}
