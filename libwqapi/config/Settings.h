// The one table of configuration keywords: every setting the daemons and
// commands read from "Waveq_config" or from a stanza of the administration
// file, with its type, default and meaning. docs/settings.md is made from this
// table (wq_settings_doc prints it).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/String.h"

enum class SettingType {
    Int,         // a decimal integer (64-bit range), optional sign
    Float,       // a decimal number
    Bool,        // true/false, yes/no, on/off, 1/0 (any case)
    String,      // any text
    List,        // words separated by blanks and/or commas
    Expression,  // an expression text for the expression scanner
    Address,     // an IPv4 or IPv6 address
    Choice,      // one word of the setting's choices (any case), or its index
};

// Where a keyword may be written. A setting may carry several bits.
enum SettingScope : unsigned {
    kScopeConfig = 1u << 0,         // "Waveq_config" only: one value for the cluster
    kScopeMachine = 1u << 1,        // "Waveq_config" for every machine, and a machine stanza for that machine
    kScopeMachineStanza = 1u << 2,  // machine stanzas only
    kScopeClass = 1u << 3,
    kScopeUser = 1u << 4,
    kScopeGroup = 1u << 5,
    kScopeAdapter = 1u << 6,
    kScopeCluster = 1u << 7,
};

struct SettingDef {
    const char* keyword;  // as documented; matched without case. A family ends in "[]" (START_CLASS[small]).
    SettingType type;
    const char* dflt;     // default text, or nullptr when the setting has none
    unsigned scopes;      // SettingScope bits
    bool named;           // true: the keyword is the one the system's documents spell; false: chosen here
    const char* choices;  // Choice only: the words, blank separated, in index order
    const char* meaning;  // one line
};

// A keyword of the table with the type it is read as. The programs read
// settings through the constants of config/SettingKeys.h, so that a
// misspelled keyword, or an accessor of another type, fails the build; a
// unit test checks each constant against the table.
template <SettingType Type>
struct SettingKey {
    const char* keyword;
};

// Every setting, in documentation order.
std::span<const SettingDef> all_settings();

// The setting `keyword` that may be written in one of `scopes`, or nullptr. A
// keyword "NAME[arg]" finds the family "NAME[]".
const SettingDef* find_setting(const char* keyword, unsigned scopes);

const char* setting_type_name(SettingType t);

// Value checks and conversions shared by the readers and the accessors. Each
// returns false and sets `why` (a short phrase) when the text does not fit.
bool parse_int_value(const String& text, long long& out, String& why);
bool parse_float_value(const String& text, double& out, String& why);
bool parse_bool_value(const String& text, bool& out, String& why);
bool parse_choice_value(const SettingDef& def, const String& text, int& index, String& why);
bool check_expression_value(const String& text, String& why);
bool check_address_value(const String& text, String& why);
// Splits a list on blanks, tabs and commas; empty words are dropped.
std::vector<String> split_list_value(const String& text);
// The check for `def`'s type (true for String and List).
bool check_setting_value(const SettingDef& def, const String& text, String& why);
