// Typed reading with the table's defaults.
#include "config/SettingSource.h"

#include <climits>

namespace {

// True for an empty string as well as for one of spaces and tabs only, since the loop then finds
// nothing to object to. text() relies on that to treat "KEY =" and "KEY =   " alike.
bool blank(const String& s) {
    for (int i = 0; i < s.length(); ++i)
        if (s[i] != ' ' && s[i] != '\t') return false;
    return true;
}

// Adds one error at the place the value was written. A null `where` means the text came from the
// table, which has no file or line to name, so nothing is added.
void report(ConfigErrors* errors, const ConfigValue* where, const char* keyword, const String& value,
            const String& why) {
    if (!errors || !where) return;
    errors->push_back(
        {where->file, where->line, String::format("value \"%s\" of %s %s", value.c_str(), keyword, why.c_str())});
}

}  // namespace

// The text is returned as it stands in the table, so a default such as "$(SPOOL)/history" keeps
// its macro here. A source that can expand macros overrides this, and the fallbacks below go
// through it for that reason.
String SettingSource::defaultText(const SettingDef& def) const {
    return def.dflt ? String(def.dflt) : String();
}

std::optional<String> SettingSource::value(const char* keyword) const {
    const ConfigValue* v = lookup(keyword);
    if (!v) return std::nullopt;
    return v->value;
}

// `def` is set even when the result is false, and getNumber depends on that to choose its "nothing
// found" value. `where` leaves as nullptr whenever `out` did not come from a written value.
bool SettingSource::text(const char* keyword, String& out, const ConfigValue*& where, const SettingDef*& def) const {
    def = find_setting(keyword, scopes());
    where = lookup(keyword);
    // An empty value of a typed setting means "not set".
    bool typed = def && def->type != SettingType::String && def->type != SettingType::List;
    // For a keyword the table does not know, `typed` is false, so a blank value is returned as
    // written and a numeric getter then reports it. A blank String or List also stands:
    // PREEMPTABLE_RESOURCES written empty gives an empty list, not its default "ALL".
    if (where && !(typed && blank(where->value))) {
        out = where->value;
        return true;
    }
    where = nullptr;
    if (def && def->dflt) {
        out = defaultText(*def);
        return true;
    }
    return false;
}

long long SettingSource::getInt64(const char* keyword, ConfigErrors* errors) const {
    String t, why;
    const ConfigValue* where;
    const SettingDef* def;
    if (!text(keyword, t, where, def)) return 0;
    long long v = 0;
    if (parse_int_value(t, v, why)) return v;
    report(errors, where, keyword, t, why);
    // The default is tried only after a written value failed. With a null `where`, `t` already was
    // the default and would fail again.
    if (where && def && def->dflt && parse_int_value(defaultText(*def), v, why)) return v;
    return 0;
}

int SettingSource::getInt(const char* keyword, ConfigErrors* errors) const {
    String t;
    const ConfigValue* where;
    const SettingDef* def;
    if (!text(keyword, t, where, def)) return 0;
    return intFrom(keyword, t, where, def, errors);
}

int SettingSource::intFrom(const char* keyword, const String& t, const ConfigValue* where, const SettingDef* def,
                           ConfigErrors* errors) const {
    String why;
    long long v = 0;
    if (parse_int_value(t, v, why)) {
        // 5000000000 parses as a 64-bit number but does not fit int, so it is reported and the
        // default is used. A default that does not fit, such as 8589934592 of
        // MAX_TRANSFER_FILE_SIZE, gives 0 without a report, so that setting has to be read with
        // getInt64.
        if (v >= INT_MIN && v <= INT_MAX) return static_cast<int>(v);
        why = "is out of range";
    }
    report(errors, where, keyword, t, why);
    if (where && def && def->dflt && parse_int_value(defaultText(*def), v, why) && v >= INT_MIN && v <= INT_MAX)
        return static_cast<int>(v);
    return 0;
}

double SettingSource::getFloat(const char* keyword, ConfigErrors* errors) const {
    String t, why;
    const ConfigValue* where;
    const SettingDef* def;
    if (!text(keyword, t, where, def)) return 0.0;
    double v = 0.0;
    if (parse_float_value(t, v, why)) return v;
    report(errors, where, keyword, t, why);
    if (where && def && def->dflt && parse_float_value(defaultText(*def), v, why)) return v;
    return 0.0;
}

bool SettingSource::getBool(const char* keyword, ConfigErrors* errors) const {
    String t;
    const ConfigValue* where;
    const SettingDef* def;
    if (!text(keyword, t, where, def)) return false;
    return boolFrom(keyword, t, where, def, errors);
}

bool SettingSource::boolFrom(const char* keyword, const String& t, const ConfigValue* where, const SettingDef* def,
                             ConfigErrors* errors) const {
    String why;
    bool v = false;
    if (parse_bool_value(t, v, why)) return v;
    report(errors, where, keyword, t, why);
    if (where && def && def->dflt && parse_bool_value(defaultText(*def), v, why)) return v;
    return false;
}

String SettingSource::getString(const char* keyword, ConfigErrors*) const {
    String t;
    const ConfigValue* where;
    const SettingDef* def;
    if (!text(keyword, t, where, def)) return String();
    return t;
}

std::vector<String> SettingSource::getList(const char* keyword, ConfigErrors*) const {
    String t;
    const ConfigValue* where;
    const SettingDef* def;
    if (!text(keyword, t, where, def)) return {};
    return split_list_value(t);
}

int SettingSource::getChoice(const char* keyword, ConfigErrors* errors) const {
    String t;
    const ConfigValue* where;
    const SettingDef* def;
    // A keyword that is unknown or not a Choice also gives -1, because without a word list there
    // is no index to return.
    if (!text(keyword, t, where, def) || !def || def->type != SettingType::Choice) return -1;
    return choiceFrom(keyword, t, where, *def, errors);
}

int SettingSource::choiceFrom(const char* keyword, const String& t, const ConfigValue* where, const SettingDef& def,
                              ConfigErrors* errors) const {
    String why;
    int v = -1;
    if (parse_choice_value(def, t, v, why)) return v;
    report(errors, where, keyword, t, why);
    if (where && def.dflt && parse_choice_value(def, defaultText(def), v, why)) return v;
    return -1;
}

int SettingSource::getNumber(const char* keyword, ConfigErrors* errors) const {
    String t;
    const ConfigValue* where;
    const SettingDef* def;
    const bool found = text(keyword, t, where, def);
    // && binds tighter than ?:, so this reads (found && boolFrom(...)) ? 1 : 0. The text already
    // found is handed on, which saves a second lookup.
    if (def && def->type == SettingType::Bool) return found && boolFrom(keyword, t, where, def, errors) ? 1 : 0;
    if (def && def->type == SettingType::Choice) return found ? choiceFrom(keyword, t, where, *def, errors) : -1;
    return found ? intFrom(keyword, t, where, def, errors) : 0;
}
