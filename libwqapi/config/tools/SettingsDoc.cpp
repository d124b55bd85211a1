// Prints the settings table as the Markdown of docs/settings.md:
//   wq_settings_doc > docs/settings.md
#include <cstdio>
#include <string>

#include "config/Settings.h"

namespace {

// Prints the whole settings table to standard output as one Markdown page. main writes a fixed
// introduction, then walks kSections and, inside each section, all settings, printing a row where
// home names that section. The order of kSections therefore decides both the order of the page and
// which section owns a setting that is valid in several scopes. cell escapes the text that goes
// into table cells.
struct Section {
    unsigned scope;
    const char* title;
    const char* where;
};

const Section kSections[] = {
    {kScopeConfig, "Cluster-wide settings", "Written in \"Waveq_config\" (or a local configuration file)."},
    {kScopeMachine, "Machine settings",
     "Written in \"Waveq_config\" for every machine; a machine stanza may give its own value."},
    {kScopeMachineStanza, "Machine stanzas", "Written in `type = machine` stanzas of the administration file."},
    {kScopeClass, "Class stanzas", "Written in `type = class` stanzas."},
    {kScopeUser, "User stanzas", "Written in `type = user` stanzas."},
    {kScopeGroup, "Group stanzas", "Written in `type = group` stanzas."},
    {kScopeAdapter, "Adapter stanzas", "Written in `type = adapter` stanzas."},
    {kScopeCluster, "Cluster stanzas", "Written in `type = cluster` stanzas."},
};

// Markdown table cells must not hold a bare "|".
std::string cell(const char* s) {
    std::string out;
    // A null pointer gives an empty cell. The text `a|b` becomes `a\|b`, which Markdown shows as
    // one cell instead of two.
    for (; s && *s; ++s) {
        if (*s == '|')
            out += "\\|";
        else
            out += *s;
    }
    return out;
}

// The first section a setting belongs to; it is listed there only.
unsigned home(const SettingDef& d) {
    // A setting valid for machines and classes is at home under "Machine settings", since that row
    // of kSections comes first; its row then ends in "; also in: Class stanzas".
    for (const Section& s : kSections)
        if (d.scopes & s.scope) return s.scope;
    // No section has matched. main then prints the setting nowhere, so a new scope needs its row
    // in kSections.
    return 0;
}

}  // namespace

int main() {
    // The introduction is itself the format string: a percent sign added to it must be doubled.
    std::printf(
        "# Settings\n\n"
        "Every keyword the programs read from the configuration file \"Waveq_config\" and from the stanzas of the\n"
        "administration file. Made from the settings table (`libwqapi/config/Settings.h`,\n"
        "`libwqapi/config/Settings.cpp`) by `wq_settings_doc`; regenerate it when the table changes:\n\n"
        "    build/libwqapi/config/wq_settings_doc > docs/settings.md\n\n"
        "Keywords are matched without regard to case. A keyword marked with * is this system's own name for a\n"
        "setting whose role is fixed but whose keyword was not; unmarked keywords are the documented ones.\n"
        "Types: int (decimal, optional sign), float, bool (true/false, yes/no, on/off, 1/0), string, list (words\n"
        "separated by blanks or commas), expression, address (IPv4 or IPv6), choice (one of the words shown, or\n"
        "its index). An empty value of an int, float, bool, choice, address or expression setting counts as not\n"
        "set. \"none\" means the setting has no default; \"empty\" that it defaults to the empty text. See "
        "docs/configuration.md for the file formats.\n");
    for (const Section& s : kSections) {
        std::printf("\n## %s\n\n%s\n\n", s.title, s.where);
        std::printf("| keyword | type | default | meaning |\n|---|---|---|---|\n");
        for (const SettingDef& d : all_settings()) {
            if (home(d) != s.scope) continue;
            std::string type = setting_type_name(d.type);
            // A Choice setting must have non-null `choices`, since a null pointer cannot be
            // appended to a string.
            if (d.type == SettingType::Choice) type += std::string(" (") + d.choices + ")";
            std::string also;
            for (const Section& o : kSections)
                if (o.scope != s.scope && (d.scopes & o.scope)) also += std::string(also.empty() ? "" : ", ") + o.title;
            // A null default prints "none" and an empty one "empty". The temporary strings behind
            // the c_str() calls live until the end of this statement, so they must be made inside
            // it.
            std::printf("| `%s`%s | %s | %s | %s%s%s |\n", d.keyword, d.named ? "" : " *", cell(type.c_str()).c_str(),
                        !d.dflt    ? "none"
                        : !*d.dflt ? "empty"
                                   : (std::string("`") + cell(d.dflt) + "`").c_str(),
                        cell(d.meaning).c_str(), also.empty() ? "" : "; also in: ", also.c_str());
        }
    }
    return 0;
}
