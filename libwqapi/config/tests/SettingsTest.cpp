// The settings table, its documentation and the typed accessors.
#include "config/Settings.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "TestFiles.h"
#include "config/ConfigFile.h"
#include "config/SchedulerKind.h"
#include "config/SettingKeys.h"

namespace {

TEST(Settings, EveryKeywordIsDocumented) {
    std::ifstream in(source_dir() + "/docs/settings.md");
    ASSERT_TRUE(in.good()) << "docs/settings.md is missing";
    std::stringstream ss;
    ss << in.rdbuf();
    std::string doc = ss.str();
    // The backticks are part of the search, so a keyword is not counted as documented merely
    // because a longer one begins with it: `MASTER` is not found inside `MASTER_LOG`.
    for (const SettingDef& d : all_settings())
        EXPECT_NE(doc.find(std::string("`") + d.keyword + "`"), std::string::npos)
            << d.keyword << " is not in docs/settings.md (run wq_settings_doc)";
}

TEST(Settings, DefaultsFitTheirTypesAndKeywordsAreUnique) {
    // Holds, for each keyword in lower case, the scope bits of the rows seen so far. A missing key
    // starts at 0, so the first row of a keyword passes the overlap test.
    std::map<std::string, unsigned> seen;  // keyword -> scopes taken
    for (const SettingDef& d : all_settings()) {
        ASSERT_NE(d.meaning, nullptr);
        EXPECT_NE(*d.meaning, '\0') << d.keyword;
        EXPECT_NE(d.scopes, 0u) << d.keyword;
        // Works in both directions: a Choice row must list its choices, and a row of another type
        // must not have any.
        EXPECT_EQ(d.type == SettingType::Choice, d.choices != nullptr) << d.keyword;
        String why;
        // Defaults that hold macros are checked after expansion by the readers.
        if (d.dflt && !std::string(d.dflt).empty() && std::string(d.dflt).find("$(") == std::string::npos) {
            EXPECT_TRUE(check_setting_value(d, d.dflt, why)) << d.keyword << ": " << why.c_str();
        }
        std::string k = d.keyword;
        // The cast to unsigned char is needed because tolower has undefined behaviour for negative
        // values, which a plain char can hold.
        for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A keyword may stand in several rows only for scopes that do not meet.
        EXPECT_EQ(seen[k] & d.scopes, 0u) << "keyword twice in one scope: " << d.keyword;
        // The bits are added after the test, so each row is compared with the rows before it. Two
        // rows for one keyword in separate scopes give an AND of 0 and pass, while a shared bit
        // fails.
        seen[k] |= d.scopes;
        // Compares addresses, so the lookup must return this very row. With several rows for one
        // keyword, the row's own scopes select the right one.
        EXPECT_EQ(find_setting(d.keyword, d.scopes), &d);
        // The index is built by the compiler from the table as spelled: any
        // other spelling of case finds the same row.
        std::string swapped = d.keyword;
        // Flips the case of each letter, so whatever spelling the table uses, the keyword looked
        // up differs from it. Underscores, digits and brackets stay as they are.
        for (char& c : swapped)
            c = std::isupper(static_cast<unsigned char>(c))
                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                    : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(find_setting(swapped.c_str(), d.scopes), &d) << swapped;
    }
}

TEST(Settings, LookupIgnoresCaseRespectsScopesAndFindsFamilies) {
    // The same keyword can be known in one scope and unknown in another: maxjobs exists for users
    // and classes but not for adapters, and schedd_interval is not a user setting.
    EXPECT_NE(find_setting("schedd_interval", kScopeConfig), nullptr);
    EXPECT_EQ(find_setting("SCHEDD_INTERVAL", kScopeUser), nullptr);
    EXPECT_NE(find_setting("maxjobs", kScopeUser), nullptr);
    EXPECT_NE(find_setting("maxjobs", kScopeClass), nullptr);
    EXPECT_EQ(find_setting("maxjobs", kScopeAdapter), nullptr);
    // One row ending in "[]" serves a whole family of keywords. The lookup drops the name between
    // the brackets and returns the shared row, but the bare START_CLASS without brackets matches
    // nothing.
    const SettingDef* sc = find_setting("START_CLASS[small]", kScopeConfig);
    ASSERT_NE(sc, nullptr);
    EXPECT_STREQ(sc->keyword, "START_CLASS[]");
    EXPECT_EQ(find_setting("START_CLASS", kScopeConfig), nullptr);
    EXPECT_EQ(find_setting("", kScopeConfig), nullptr);
}

// Keywords that find no row, or a row other than their own spelling's,
// however long or odd they are.
TEST(Settings, LookupOfOddKeywords) {
    // At 300 characters in the brackets this would overrun a small fixed buffer or be cut short by
    // one. It must still find its family row, just as the unknown keyword of 300 characters must
    // find none.
    const std::string longFamily = "Start_Class[" + std::string(300, 'x') + "]";
    const std::string longUnknown(300, 'q');
    struct Case {
        std::string keyword;
        const char* row;  // the keyword of the row found; nullptr: none
    } cases[] = {
        {"Schedd_Interval", "schedd_interval"},
        {"sChEdD_iNtErVaL", "schedd_interval"},
        {longFamily, "START_CLASS[]"},
        {"start_class[]", "START_CLASS[]"},
        {"START_CLASS[a]b", nullptr},
        {"[small]", nullptr},
        {longUnknown, nullptr},
        {"schedd_interval ", nullptr},
        {"schedd_interva", nullptr},
        {"schedd_interval\xc9", nullptr},
    };
    // The refused keywords are near misses: text after the closing bracket, brackets without a
    // name before them, a trailing blank, a missing last letter, and an extra byte above 127. The
    // lookup neither trims nor accepts a prefix.
    for (const Case& c : cases) {
        const SettingDef* d = find_setting(c.keyword.c_str(), kScopeConfig);
        if (!c.row) {
            EXPECT_EQ(d, nullptr) << c.keyword;
            continue;
        }
        ASSERT_NE(d, nullptr) << c.keyword;
        // Compared without case, because the case list need not repeat the exact spelling of the
        // table.
        EXPECT_EQ(strcasecmp(d->keyword, c.row), 0) << c.keyword << " found " << d->keyword;
    }
}

struct ValueCase {
    SettingType type;
    const char* text;
    bool ok;
};

class ValueChecks : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueChecks, AcceptOrRefuse) {
    const ValueCase& c = GetParam();
    // A made-up row that is not in the table, so the checks depend on the type alone. Its two
    // choices have the indexes 0 and 1, which is why "1" is accepted and "2" is refused.
    SettingDef def{"X", c.type, nullptr, kScopeConfig, true, c.type == SettingType::Choice ? "low high" : nullptr, "x"};
    String why;
    EXPECT_EQ(check_setting_value(def, c.text, why), c.ok) << c.text << ": " << why.c_str();
    // The reason is required for refused values only; nothing is assumed about its content after
    // success.
    if (!c.ok) {
        EXPECT_FALSE(why.empty());
    }
}

// The integer cases sit on the edges of 64 bits: 9223372036854775807 passes and one more is
// refused. For expressions, parentheses must pair up, but one inside quotes does not count, so a
// == ")" passes. Addresses must be numeric, which refuses "localhost".
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueChecks,
    ::testing::Values(
        ValueCase{SettingType::Int, "42", true}, ValueCase{SettingType::Int, " -7 ", true},
        ValueCase{SettingType::Int, "+3", true}, ValueCase{SettingType::Int, "9223372036854775807", true},
        ValueCase{SettingType::Int, "-9223372036854775808", true},
        ValueCase{SettingType::Int, "9223372036854775808", false}, ValueCase{SettingType::Int, "1e3", false},
        ValueCase{SettingType::Int, "-", false}, ValueCase{SettingType::Int, "", true},  // empty: not set
        ValueCase{SettingType::Float, "0.25", true}, ValueCase{SettingType::Float, "nan", false},
        ValueCase{SettingType::Float, "1.0.0", false}, ValueCase{SettingType::Bool, "TRUE", true},
        ValueCase{SettingType::Bool, "Off", true}, ValueCase{SettingType::Bool, "2", false},
        ValueCase{SettingType::Choice, "HIGH", true}, ValueCase{SettingType::Choice, "1", true},
        ValueCase{SettingType::Choice, "2", false}, ValueCase{SettingType::Choice, "medium", false},
        ValueCase{SettingType::Expression, "(a && (b || c))", true},
        ValueCase{SettingType::Expression, "a == \")\"", true}, ValueCase{SettingType::Expression, "(a", false},
        ValueCase{SettingType::Expression, "a)", false}, ValueCase{SettingType::Expression, "a == \"x", false},
        ValueCase{SettingType::Address, "127.0.0.9", true}, ValueCase{SettingType::Address, "::1", true},
        ValueCase{SettingType::Address, "localhost", false}, ValueCase{SettingType::String, "anything at all", true}));

TEST(Settings, ListsSplitOnBlanksAndCommas) {
    // Neighbouring separators count as one, so ",," gives no empty word and the text yields a, b,
    // c and d. Text made of separators alone gives an empty list.
    auto words = split_list_value(" a, b\tc,,d ");
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(std::string(words[3].c_str()), "d");
    EXPECT_TRUE(split_list_value(" , ").empty());
}

TEST(TypedAccessors, FallBackToDefaultsAndReportBadValuesWithFileAndLine) {
    ConfigFile cf;
    ConfigErrors parseErrors;
    // The MY_ keywords have no row in the table and therefore no type, so the read accepts
    // "twelve". The fault shows when a typed getter asks for the value, and it is reported with
    // the line where the value was written.
    ASSERT_TRUE(cf.readText("Waveq_config",
                            "# untyped keywords are not checked when read\n"
                            "MY_NUMBER = twelve\n"
                            "MY_FLAG = sure\n"
                            "MY_BIG = 4294967296\n"
                            "MY_RATIO = 0.5x\n"
                            "MY_GOOD = 17\n",
                            parseErrors));
    ConfigErrors errors;
    EXPECT_EQ(cf.getInt("MY_NUMBER", &errors), 0);
    EXPECT_FALSE(cf.getBool("MY_FLAG", &errors));
    // 4294967296 is 2^32, too large for an int but not for getInt64. A plain cut to 32 bits would
    // also give 0, so it is the reported error that proves the range check.
    EXPECT_EQ(cf.getInt("MY_BIG", &errors), 0);
    EXPECT_EQ(cf.getInt64("MY_BIG", &errors), 4294967296LL);
    EXPECT_EQ(cf.getFloat("MY_RATIO", &errors), 0.0);
    EXPECT_EQ(cf.getInt("MY_GOOD", &errors), 17);
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(std::string(errors[0].text().c_str()), "Waveq_config:2: value \"twelve\" of MY_NUMBER is not an integer");
    EXPECT_EQ(std::string(errors[1].text().c_str()), "Waveq_config:3: value \"sure\" of MY_FLAG is not true or false");
    EXPECT_EQ(std::string(errors[2].text().c_str()), "Waveq_config:4: value \"4294967296\" of MY_BIG is out of range");
    EXPECT_EQ(errors[3].line, 5);

    // Absent settings take the table default; without a default, zero values.
    EXPECT_EQ(cf.getInt("SCHEDD_INTERVAL"), 120);
    EXPECT_EQ(cf.getInt("CENTRAL_MANAGER_TIMEOUT"), 6);
    EXPECT_TRUE(cf.getBool("START_DAEMONS"));
    EXPECT_DOUBLE_EQ(cf.getFloat("NEGOTIATOR_LOADAVG_INCREMENT"), 0.5);
    EXPECT_EQ(cf.getChoice("SCHEDULER_TYPE"), 3);
    EXPECT_TRUE(cf.getList("WAVEQ_ADMIN").empty());
    // value() tells whether the setting was written, so it is empty here although getInt gives the
    // default of 120 for the same keyword.
    EXPECT_FALSE(cf.value("SCHEDD_INTERVAL").has_value());
    EXPECT_EQ(cf.getInt("NO_SUCH_KEYWORD"), 0);
    // An unknown choice gives -1, because 0 is the index of a real choice and could not be told
    // from an answer.
    EXPECT_EQ(cf.getChoice("NO_SUCH_KEYWORD"), -1);
    EXPECT_EQ(std::string(cf.getString("MASTER_LOG").c_str()), "/var/waveq/log/MasterLog");
}

TEST(SettingSource, GetNumberReadsEachSettingAsItsTypeDoes) {
    ConfigFile cf;
    ConfigErrors parseErrors;
    ASSERT_TRUE(cf.readText("Waveq_config",
                            "SCHEDD_INTERVAL = 45\nSTART_DAEMONS = false\nSCHEDULER_TYPE = api\nMY_NUMBER = 7\n",
                            parseErrors));
    struct Case {
        const char* keyword;
        int expected;
    };
    // Covers written values of three types, a keyword without a row, a table default and a keyword
    // that is neither written nor in the table.
    for (const Case& c : {Case{"SCHEDD_INTERVAL", 45}, Case{"START_DAEMONS", 0}, Case{"SCHEDULER_TYPE", 2},
                          Case{"MY_NUMBER", 7}, Case{"CENTRAL_MANAGER_TIMEOUT", 6}, Case{"NO_SUCH_KEYWORD", 0}}) {
        EXPECT_EQ(cf.getNumber(c.keyword), c.expected) << c.keyword;
        const SettingDef* def = find_setting(c.keyword, cf.scopes());
        // Works out the expected result a second way, by choosing the typed getter from the row. A
        // keyword without a row goes to getInt, so MY_NUMBER gives 7 and NO_SUCH_KEYWORD gives 0.
        const int typed = def && def->type == SettingType::Bool     ? (cf.getBool(c.keyword) ? 1 : 0)
                          : def && def->type == SettingType::Choice ? cf.getChoice(c.keyword)
                                                                    : cf.getInt(c.keyword);
        EXPECT_EQ(cf.getNumber(c.keyword), typed) << c.keyword;
    }
    // Without a value: a bool default, a choice default.
    ConfigFile empty;
    ASSERT_TRUE(empty.readText("Waveq_config", "", parseErrors));
    EXPECT_EQ(empty.getNumber("START_DAEMONS"), 1);
    EXPECT_EQ(empty.getNumber("SCHEDULER_TYPE"), 3);
    // A wrong value is reported as the typed reader reports it.
    ConfigFile bad;
    ASSERT_FALSE(bad.readText("Waveq_config", "START_DAEMONS = sure\n", parseErrors));
    ConfigErrors errors;
    // A refused bool falls back to its table default, here true, so the number is 1. MY_FLAG in
    // the test above gives false because it has no default. The ConfigFile can still be asked
    // after its read returned false.
    EXPECT_EQ(bad.getNumber("START_DAEMONS", &errors), 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(std::string(errors[0].text().c_str()),
              "Waveq_config:1: value \"sure\" of START_DAEMONS is not true or false");
}

TEST(SettingKeys, EveryKeyIsARowOfItsTypeAndEveryRowHasItsKey) {
    // With all scope bits set, a lookup finds a keyword in whichever scope it has a row.
    constexpr unsigned kEveryScope = ~0u;
    // One key per keyword, matched without case as the readers match it (a
    // keyword may have a row per scope).
    auto upper = [](std::string k) {
        for (char& ch : k) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return k;
    };
    std::map<std::string, SettingType> keys;
    for (const wq::setting::KeyRow& k : wq::setting::kAllKeys) {
        const SettingDef* def = find_setting(k.keyword, kEveryScope);
        ASSERT_NE(def, nullptr) << k.keyword;
        // The lookup ignores case, so this separate comparison holds the key to the exact spelling
        // of the table.
        EXPECT_STREQ(def->keyword, k.keyword);
        EXPECT_EQ(def->type, k.type) << k.keyword;
        // emplace leaves an existing entry alone and returns false in second, so a keyword listed
        // twice fails even when its spellings differ in case.
        EXPECT_TRUE(keys.emplace(upper(k.keyword), k.type).second) << k.keyword << " twice";
    }
    // The other direction: a row added to the table without a key fails here. As the key map has
    // one type per keyword, this also requires rows of one keyword in different scopes to agree on
    // their type.
    for (const SettingDef& d : all_settings()) {
        if (std::string(d.keyword).find('[') != std::string::npos) continue;  // a family: read by its written name
        auto it = keys.find(upper(d.keyword));
        ASSERT_NE(it, keys.end()) << d.keyword << " has no key in config/SettingKeys.h";
        EXPECT_EQ(it->second, d.type) << d.keyword;
    }
    // A key reads what its keyword reads, with the table's default.
    ConfigFile f;
    ConfigErrors errors;
    ASSERT_TRUE(f.readText("k", "SCHEDD_STREAM_PORT = 7001\nSCHEDULER_TYPE = api\n", errors));
    EXPECT_EQ(f.getInt(wq::setting::SCHEDD_STREAM_PORT), 7001);
    // Compares the key with the literal keyword instead of a number, so a changed table default
    // does not break the test.
    EXPECT_EQ(f.getInt(wq::setting::STARTD_STREAM_PORT), f.getInt("STARTD_STREAM_PORT"));
    EXPECT_EQ(f.getChoice(wq::setting::SCHEDULER_TYPE), 2);
    EXPECT_TRUE(f.has(wq::setting::SCHEDULER_TYPE));
    // has() is false for a setting that is not written.
    EXPECT_FALSE(f.has(wq::setting::SCHEDD_STATUS_PORT));
    // Reading a choice as a string gives the word as written, "api", neither its index nor the
    // spelling of the table.
    EXPECT_EQ(std::string(f.getString(wq::setting::SCHEDULER_TYPE).c_str()), "api");
}

TEST(SettingKeys, TheProgramsReadNoSettingByALiteralKeyword) {
    // A literal keyword would read 0 or empty when misspelled: the programs
    // name settings by their keys. Tests, which exercise the readers, may.
    const std::regex literal(R"((\.|->)(getInt64|getInt|getFloat|getBool|getString|getList|getChoice|getNumber)\(")");
    std::vector<std::string> found;
    for (const char* dir : {"cm", "schedd", "startd", "starter", "master", "kbdd", "commands", "libwqapi", "lib"}) {
        const std::filesystem::path root = std::filesystem::path(source_dir()) / dir;
        // A directory that does not exist is passed over, because the recursive iterator would
        // throw on it.
        if (!std::filesystem::exists(root)) continue;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            const std::string path = e.path().string();
            const std::string ext = e.path().extension().string();
            // Keeps to regular .cpp and .h files and leaves out paths with a tests directory in
            // them, which hold literal keywords on purpose.
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h") || path.find("/tests/") != std::string::npos)
                continue;
            std::ifstream in(path);
            std::string line;
            for (int n = 1; std::getline(in, line); ++n)
                if (std::regex_search(line, literal)) found.push_back(path + ":" + std::to_string(n) + ": " + line);
        }
    }
    // All finds are joined into one message, so a single failing run lists each place with its
    // path, line number and text.
    std::string all;
    for (const std::string& f : found) all += f + "\n";
    EXPECT_TRUE(found.empty()) << all;
}

TEST(SchedulerKinds, EverySpellingOfSchedulerTypeFindsItsKind) {
    struct Case {
        const char* text;  // null: not written
        wq::SchedulerKind kind;
        bool read = true;  // false: the reader refuses the value and the default holds
    } const cases[] = {
        {nullptr, wq::SchedulerKind::HoldAndDefer},
        {"GANG", wq::SchedulerKind::Gang},
        {"gang", wq::SchedulerKind::Gang},
        {"BACKFILL", wq::SchedulerKind::Backfill},
        {"backfill", wq::SchedulerKind::Backfill},
        {"BackFill", wq::SchedulerKind::Backfill},
        {"API", wq::SchedulerKind::Api},
        {"api", wq::SchedulerKind::Api},
        {"HOLD_AND_DEFER", wq::SchedulerKind::HoldAndDefer},
        {"hold_and_defer", wq::SchedulerKind::HoldAndDefer},
        {"0", wq::SchedulerKind::Gang},
        {"1", wq::SchedulerKind::Backfill},
        {"2", wq::SchedulerKind::Api},
        {"3", wq::SchedulerKind::HoldAndDefer},
        {"4", wq::SchedulerKind::HoldAndDefer, false},          // no such choice: the default
        {"FIFO", wq::SchedulerKind::HoldAndDefer, false},       // not a choice
        {"BACKFILL2", wq::SchedulerKind::HoldAndDefer, false},  // not a choice
    };
    for (const Case& c : cases) {
        ConfigFile f;
        ConfigErrors errors;
        // A null text leaves the whole line out, giving an empty file. This tests the default of a
        // setting that is not written, apart from one that is written and refused.
        const std::string text = c.text ? std::string("SCHEDULER_TYPE = ") + c.text + "\n" : std::string();
        // For "4", "FIFO" and "BACKFILL2" the read must return false. The kind is still asked for
        // afterwards and must be the default, HoldAndDefer.
        EXPECT_EQ(f.readText("c", text.c_str(), errors), c.read) << (c.text ? c.text : "(unwritten)");
        EXPECT_EQ(wq::configured_scheduler_kind(f), c.kind) << (c.text ? c.text : "(unwritten)");
    }
    // The numbers on the wire are the choices' indexes.
    EXPECT_STREQ(wq::scheduler_kind_name(wq::SchedulerKind::Gang), "GANG");
    EXPECT_STREQ(wq::scheduler_kind_name(1), "BACKFILL");
    EXPECT_STREQ(wq::scheduler_kind_name(2), "API");
    EXPECT_STREQ(wq::scheduler_kind_name(3), "HOLD_AND_DEFER");
    // Numbers just outside the range at either end, -1 and 4, give a name instead of reading past
    // the list.
    EXPECT_STREQ(wq::scheduler_kind_name(-1), "UNKNOWN");
    EXPECT_STREQ(wq::scheduler_kind_name(4), "UNKNOWN");
    const SettingDef* def = find_setting("SCHEDULER_TYPE", kScopeConfig);
    ASSERT_NE(def, nullptr);
    // Takes each number to its name and back through the table's choices. If the enum, the names
    // and the order of the choices drift apart, some index no longer equals k.
    for (int k = 0; k < wq::kSchedulerKindCount; ++k) {
        // Starts at a value that is no choice, so a parse that succeeds without setting the index
        // cannot pass for choice 0.
        int index = -1;
        String why;
        ASSERT_TRUE(parse_choice_value(*def, String(wq::scheduler_kind_name(k)), index, why));
        EXPECT_EQ(index, k);
    }
}

TEST(TypedAccessors, ChoicesByWordOrIndex) {
    ConfigFile a, b;
    ConfigErrors errors;
    // A word is matched without case and a number is taken as the index: "api" is the third
    // choice, index 2, and "1" is BACKFILL.
    ASSERT_TRUE(a.readText("a", "SCHEDULER_TYPE = api\n", errors));
    ASSERT_TRUE(b.readText("b", "SCHEDULER_TYPE = 1\n", errors));
    EXPECT_EQ(a.getChoice("SCHEDULER_TYPE"), 2);
    EXPECT_EQ(b.getChoice("SCHEDULER_TYPE"), 1);
}

}  // namespace
