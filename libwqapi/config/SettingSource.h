// Typed reading of settings from one place of the configuration (the
// configuration file, or one stanza of the administration file). A value that
// is absent falls back to the settings table's default; a value that does not
// fit the asked type is reported with its file and line and the default is
// used instead.
#pragma once

#include <optional>
#include <vector>

#include "base/String.h"
#include "config/ConfigError.h"
#include "config/SettingKeys.h"
#include "config/Settings.h"

// One written value: the keyword as written, the value after macro expansion
// and enclosing quotes removed, and where it was written.
struct ConfigValue {
    String keyword;
    String value;
    String file;
    int line = 0;
};

class SettingSource {
public:
    virtual ~SettingSource() = default;

    // The value written for `keyword` (matched without case), or nullptr.
    virtual const ConfigValue* lookup(const char* keyword) const = 0;
    // The scopes whose table rows give this source its defaults.
    virtual unsigned scopes() const = 0;
    // The default text of `def` as this source sees it (macros expanded).
    virtual String defaultText(const SettingDef& def) const;

    bool has(const char* keyword) const { return lookup(keyword) != nullptr; }
    // The written value, or none; table defaults do not count.
    std::optional<String> value(const char* keyword) const;

    // Typed accessors: written value, else the table default, else 0, false,
    // empty. `errors` (optional) receives "<file>:<line>: ..." for a written
    // value of the wrong type.
    long long getInt64(const char* keyword, ConfigErrors* errors = nullptr) const;
    int getInt(const char* keyword, ConfigErrors* errors = nullptr) const;  // also rejects values outside int
    double getFloat(const char* keyword, ConfigErrors* errors = nullptr) const;
    bool getBool(const char* keyword, ConfigErrors* errors = nullptr) const;
    String getString(const char* keyword, ConfigErrors* errors = nullptr) const;
    std::vector<String> getList(const char* keyword, ConfigErrors* errors = nullptr) const;
    // Index of the word among the setting's choices; -1 when there is no
    // value and no default.
    int getChoice(const char* keyword, ConfigErrors* errors = nullptr) const;
    // By the table's type of the setting: a bool as 1 or 0, a choice as
    // getChoice, anything else as getInt.
    int getNumber(const char* keyword, ConfigErrors* errors = nullptr) const;

    // The same through the typed keys (config/SettingKeys.h).
    long long getInt64(SettingKey<SettingType::Int> k, ConfigErrors* errors = nullptr) const {
        return getInt64(k.keyword, errors);
    }
    int getInt(SettingKey<SettingType::Int> k, ConfigErrors* errors = nullptr) const {
        return getInt(k.keyword, errors);
    }
    double getFloat(SettingKey<SettingType::Float> k, ConfigErrors* errors = nullptr) const {
        return getFloat(k.keyword, errors);
    }
    bool getBool(SettingKey<SettingType::Bool> k, ConfigErrors* errors = nullptr) const {
        return getBool(k.keyword, errors);
    }
    // The text of a setting of any type.
    template <SettingType T>
    String getString(SettingKey<T> k, ConfigErrors* errors = nullptr) const {
        return getString(k.keyword, errors);
    }
    std::vector<String> getList(SettingKey<SettingType::List> k, ConfigErrors* errors = nullptr) const {
        return getList(k.keyword, errors);
    }
    int getChoice(SettingKey<SettingType::Choice> k, ConfigErrors* errors = nullptr) const {
        return getChoice(k.keyword, errors);
    }
    template <SettingType T>
    bool has(SettingKey<T> k) const {
        return has(k.keyword);
    }
    template <SettingType T>
    std::optional<String> value(SettingKey<T> k) const {
        return value(k.keyword);
    }

private:
    // The text to convert: the written value or the default; `where` is the
    // written value, or nullptr for a default.
    bool text(const char* keyword, String& out, const ConfigValue*& where, const SettingDef*& def) const;
    // The conversions of a text found by text().
    int intFrom(const char* keyword, const String& t, const ConfigValue* where, const SettingDef* def,
                ConfigErrors* errors) const;
    bool boolFrom(const char* keyword, const String& t, const ConfigValue* where, const SettingDef* def,
                  ConfigErrors* errors) const;
    int choiceFrom(const char* keyword, const String& t, const ConfigValue* where, const SettingDef& def,
                   ConfigErrors* errors) const;
};
