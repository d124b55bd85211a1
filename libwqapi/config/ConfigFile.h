// The configuration file "Waveq_config": "keyword = value" lines, "#"
// comments, a trailing "\" continuing a line, keywords matched without case,
// "$(NAME)" macros, and the local configuration files that LOCAL_CONFIG names,
// read after the main file and overriding it.
#pragma once

#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "base/String.h"
#include "config/ConfigError.h"
#include "config/SettingSource.h"

// Keywords and names without case; a lookup by a plain text makes no String.
struct CaseLess {
    using is_transparent = void;
    bool operator()(const String& a, const String& b) const { return stricmp(a.c_str(), b.c_str()) < 0; }
    bool operator()(const String& a, const char* b) const { return stricmp(a.c_str(), b) < 0; }
    bool operator()(const char* a, const String& b) const { return stricmp(a, b.c_str()) < 0; }
};

class ConfigFile : public SettingSource {
public:
    // Bounds on what the reader accepts; a file beyond them is refused.
    static constexpr long kMaxFileBytes = 16L * 1024 * 1024;
    static constexpr int kMaxLineLength = 64 * 1024;
    static constexpr int kMaxValueLength = 64 * 1024;  // after macro expansion
    static constexpr int kMaxMacroDepth = 32;
    static constexpr int kMaxLocalFiles = 16;
    static constexpr int kMaxErrors = 1000;

    ConfigFile();
    ~ConfigFile() override;
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    // The built-in macros $(host), $(hostname), $(full_hostname) and
    // $(domain) come from this name (the configured machine this process is).
    void setHostName(const String& fullName);
    // Any further built-in macro (lower case by convention).
    void setBuiltin(const char* name, const String& value);

    // Reads `path`, then each local configuration file in turn. True when
    // every line was good; otherwise `errors` has one entry per bad line.
    bool read(const String& path, ConfigErrors& errors);
    // The same for a text that stands for the file `name`. Local
    // configuration files are not read from a text.
    bool readText(const String& name, std::string_view text, ConfigErrors& errors);

    // SettingSource
    const ConfigValue* lookup(const char* keyword) const override;
    unsigned scopes() const override { return kScopeConfig | kScopeMachine; }
    String defaultText(const SettingDef& def) const override;

    // The expanded value of `keyword`, or none. The library's `param`.
    std::optional<String> param(const char* keyword) const { return value(keyword); }
    // Every written value, in the order the keywords were first defined.
    std::vector<const ConfigValue*> values() const;
    // The files read, main file first.
    const std::vector<String>& files() const { return files_; }

    // Expands the macros of `text` with this file's keywords, the table
    // defaults and the built-ins. False with `why` on an unterminated macro,
    // an undefined name, recursion or a value that grows too long.
    bool expand(const String& text, String& out, String& why) const;

private:
    struct Def;
    bool readFile(const String& path, ConfigErrors& errors);
    void parse(const String& file, std::string_view text, ConfigErrors& errors);
    void define(const String& keyword, const String& raw, const String& file, int line);
    void finish(ConfigErrors& errors);
    bool expandDefinition(const String& name, const String& text, String& out, String& why) const;

    std::map<String, std::unique_ptr<Def>, CaseLess> defs_;
    std::vector<Def*> order_;
    std::map<String, String, CaseLess> builtins_;
    std::vector<String> files_;
};
