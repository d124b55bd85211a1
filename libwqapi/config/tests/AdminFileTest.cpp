// The administration file: stanzas, "default" fallback, malformed lines.
#include "config/AdminFile.h"

#include <gtest/gtest.h>

#include <string>

#include "TestFiles.h"

namespace {

// Reads administration texts from memory and checks how stanzas are found, where a missing value
// comes from and how bad lines are reported. The constructor reads the configuration text, links
// it to the administration file and then reads the stanzas, with errors from both going into one
// list. A value is looked for in the stanza itself, then in the default stanza of its kind, then,
// for machines, in the configuration file, and last in the keyword table. The tests first look at
// ok, then query the stanzas or the error list.
struct Admin {
    ConfigFile config;
    AdminFile admin;
    ConfigErrors errors;
    bool ok = false;
    explicit Admin(const std::string& text, const std::string& configText = "") {
        config.readText("Waveq_config", configText, errors);
        // Has to come before readText(), which already reports undefined macros and so needs the
        // configuration's names. The link is a pointer to a member declared before admin, so it
        // stays valid until admin is destroyed.
        admin.setConfig(&config);
        ok = admin.readText("admin", text, errors);
    }
};

TEST(AdminFile, StanzasWithKeywordLinesInAnyOrder) {
    Admin a(
        "# comment\n"
        "m1: type = machine\n"
        "\taddress = 127.0.0.2\n"
        "\talias = m1.example M1-ETH\n"
        "m2:\n"
        "  address = 127.0.0.3\n"
        "  type = machine\n"
        "m3: address = 127.0.0.4\n"
        "  TYPE = Machine\n"
        "small: type = class\n"
        "  class_comment = \"short jobs\"\n");
    ASSERT_TRUE(a.ok) << config_errors_text(a.errors).c_str();
    auto machines = a.admin.stanzas(StanzaType::Machine);
    ASSERT_EQ(machines.size(), 3u);
    EXPECT_EQ(std::string(machines[2]->name().c_str()), "m3");
    EXPECT_EQ(machines[1]->line(), 5);
    EXPECT_EQ(std::string(machines[1]->getString("address").c_str()), "127.0.0.3");
    // Machines are found by name or alias, without case.
    EXPECT_EQ(a.admin.find("M1", StanzaType::Machine), machines[0]);
    EXPECT_EQ(a.admin.find("m1-eth", StanzaType::Machine), machines[0]);
    EXPECT_EQ(a.admin.find("m1.example", StanzaType::Machine), machines[0]);
    // m2 has no alias, so the full host name matches through its first part, "m2". The next check
    // shows that this does not match a host whose short name has no stanza.
    EXPECT_EQ(a.admin.find("m2.lab.example", StanzaType::Machine), machines[1]);
    EXPECT_EQ(a.admin.find("m4.lab.example", StanzaType::Machine), nullptr);
    EXPECT_EQ(machines[0]->aliases().size(), 2u);
    EXPECT_EQ(std::string(a.admin.find("small", StanzaType::Class)->getString("class_comment").c_str()), "short jobs");
}

TEST(AdminFile, DefaultStanzaSuppliesMissingValues) {
    Admin a(
        "default: type = user\n"
        "  maxjobs = 3\n"
        "  default_class = small\n"
        "alice: type = user\n"
        "  maxjobs = 10\n"
        "default: type = group\n"
        "  maxjobs = 20\n");
    ASSERT_TRUE(a.ok) << config_errors_text(a.errors).c_str();
    const Stanza* alice = a.admin.find("alice", StanzaType::User);
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->getInt("maxjobs"), 10);
    // Not in alice's stanza: the default user stanza's value.
    EXPECT_EQ(std::string(alice->getList("default_class")[0].c_str()), "small");
    // In neither: the table default.
    EXPECT_EQ(alice->getInt("max_reservations"), -1);
    // own() looks at the stanza's own lines and ignores the fallback, so it can tell an inherited
    // value from one that was written there.
    EXPECT_EQ(alice->own("default_class"), nullptr);

    // A user without a stanza: none by find, "default" by findOrDefault.
    EXPECT_EQ(a.admin.find("carol", StanzaType::User), nullptr);
    // Returns a reference and not a pointer: a caller gets a usable stanza even for an unknown
    // name, and isDefault() tells the two apart.
    const Stanza& carol = a.admin.findOrDefault("carol", StanzaType::User);
    EXPECT_TRUE(carol.isDefault());
    EXPECT_EQ(carol.getInt("maxjobs"), 3);
    // User names keep their case.
    EXPECT_EQ(a.admin.find("Alice", StanzaType::User), nullptr);
    // Kinds are separate: the group default is not the user default.
    EXPECT_EQ(a.admin.findOrDefault("carol", StanzaType::Group).getInt("maxjobs"), 20);
    // A kind without any stanza still has an empty default.
    EXPECT_EQ(a.admin.findOrDefault("x", StanzaType::Class).getInt("maxjobs"), -1);
    // The empty default that findOrDefault() hands out for a kind without stanzas is not visible
    // to find(), which reports just what the file contains.
    EXPECT_EQ(a.admin.find("default", StanzaType::Class), nullptr);
}

TEST(AdminFile, MachineStanzasFallBackToTheConfigurationFile) {
    Admin a(
        "default: type = machine\n"
        "  POLLS_PER_UPDATE = 12\n"
        "m1: type = machine\n"
        "  SCHEDD_LOG = $(LOG)/m1/ScheddLog\n"
        "m2: type = machine\n",
        "LOG = /var/log/wq\nSCHEDD_STREAM_PORT = 19605\nPOLLS_PER_UPDATE = 30\n");
    ASSERT_TRUE(a.ok) << config_errors_text(a.errors).c_str();
    const Stanza* m1 = a.admin.find("m1", StanzaType::Machine);
    const Stanza* m2 = a.admin.find("m2", StanzaType::Machine);
    // $(LOG) is not defined in the stanza; it is replaced by the configuration file's value,
    // giving /var/log/wq followed by /m1/ScheddLog.
    EXPECT_EQ(std::string(m1->getString("SCHEDD_LOG").c_str()), "/var/log/wq/m1/ScheddLog");
    // Table default with a macro, expanded against the configuration file.
    EXPECT_EQ(std::string(m2->getString("SCHEDD_LOG").c_str()), "/var/log/wq/ScheddLog");
    // Neither m2 nor the default machine stanza gives this port, so the search goes on to the
    // configuration file and finds 19605 there.
    EXPECT_EQ(m2->getInt("SCHEDD_STREAM_PORT"), 19605);
    // The default machine stanza comes before the configuration file.
    EXPECT_EQ(m2->getInt("POLLS_PER_UPDATE"), 12);
    // A cluster-wide keyword is not a machine's.
    EXPECT_EQ(m2->lookup("WAVEQ_ADMIN"), nullptr);
}

TEST(AdminFile, UnknownKeywordIsAWarningNotAnError) {
    Admin a("m1: type = machine\n  colour = blue\n");
    EXPECT_TRUE(a.ok);
    ASSERT_EQ(a.admin.warnings().size(), 1u);
    EXPECT_EQ(std::string(a.admin.warnings()[0].text().c_str()),
              "admin:2: unknown keyword \"colour\" in machine stanza \"m1\"");
    // The value is kept in spite of the warning, so code that asks for the unknown keyword by name
    // still gets it.
    EXPECT_EQ(std::string(a.admin.find("m1", StanzaType::Machine)->getString("colour").c_str()), "blue");
}

struct LineCase {
    const char* name;
    const char* text;
    int line;
    const char* what;
};

class MalformedAdminLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(MalformedAdminLines, GiveFileLineAndReason) {
    const LineCase& c = GetParam();
    Admin a(c.text, "");
    EXPECT_FALSE(a.ok);
    // Exactly one error is required, so a fault that set off follow-on messages for the same text
    // would fail here.
    ASSERT_EQ(a.errors.size(), 1u) << config_errors_text(a.errors).c_str();
    // "admin" is the name the helper passes to readText(). The prefix is compared in full, while
    // the reason need only appear somewhere in the rest of the message.
    std::string expected = "admin:" + std::to_string(c.line) + ": ";
    std::string got = a.errors[0].text().c_str();
    EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
    EXPECT_NE(got.find(c.what), std::string::npos) << got;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedAdminLines,
    ::testing::Values(
        LineCase{"unknown_type", "m1: type = machine\nq1: type = queue\n", 2, "unknown stanza type \"queue\""},
        LineCase{"file_only_kinds", "f: type = feature\n", 1, "unknown stanza type \"feature\""},
        LineCase{"missing_type", "m1: type = machine\nm2:\n  address = 127.0.0.3\n", 2,
                 "stanza \"m2\" has no \"type = \" line"},
        LineCase{"missing_equals", "m1: type = machine\n  central_manager\n", 2,
                 "missing \"=\" in \"central_manager\""},
        LineCase{"missing_equals_on_header", "m1: machine\n", 1, "missing \"=\" in \"machine\""},
        LineCase{"outside_stanza", "# top\nmaxjobs = 3\nm1: type = machine\n", 2, "line outside any stanza"},
        LineCase{"duplicate_stanza", "c: type = class\n\nc: type = class\n", 3,
                 "duplicate class stanza \"c\" (first at line 1)"},
        LineCase{"duplicate_machine_other_case", "m1: type = machine\nM1: type = machine\n", 2,
                 "duplicate machine stanza \"M1\""},
        LineCase{"duplicate_keyword", "u: type = user\n  maxjobs = 1\n  MAXJOBS = 2\n", 3,
                 "keyword \"MAXJOBS\" given twice in stanza \"u\" (first at line 2)"},
        LineCase{"int_keyword", "u: type = user\n  maxjobs = many\n", 2, "value \"many\" of maxjobs is not an integer"},
        LineCase{"bool_keyword", "m: type = machine\n  submit_only = maybe\n", 2, "is not true or false"},
        LineCase{"address_keyword", "m: type = machine\n  address = 127.0.0.300\n", 2,
                 "is not an IPv4 or IPv6 address"},
        LineCase{"choice_keyword", "m: type = machine\n  central_manager = sometimes\n", 2,
                 "is not one of false, true or alternate"},
        LineCase{"typed_machine_wide", "m: type = machine\n  POLLING_FREQUENCY = often\n", 2,
                 "value \"often\" of POLLING_FREQUENCY"},
        LineCase{"invalid_name", "two words: type = machine\n  address = 127.0.0.2\n", 1, "invalid stanza name"},
        LineCase{"invalid_keyword", "m: type = machine\n  bad key = 1\n", 2, "invalid keyword \"bad key\""},
        LineCase{"unterminated_macro", "m: type = machine\n  SCHEDD_LOG = $(LOG\n", 2, "unterminated macro"},
        LineCase{"undefined_macro", "m: type = machine\n  SCHEDD_LOG = $(NOPE)/x\n", 2, "undefined macro $(NOPE)"},
        LineCase{"alias_taken", "m1: type = machine\nm2: type = machine\n  alias = M1\n", 3,
                 "name \"M1\" of machine \"m2\" is already a name of machine \"m1\""},
        LineCase{"address_taken",
                 "m1: type = machine\n address = 127.0.0.2\nm2: type = machine\n address = 127.0.0.2\n", 4,
                 "address 127.0.0.2 of machine \"m2\" is already the address of machine \"m1\""}),
    [](const auto& p) { return std::string(p.param.name); });

// Here the text comes from disk, and the message must begin with the path passed to read() in
// place of a fixed label. No configuration is linked, which is enough for stanzas without macros.
TEST(AdminFile, ErrorsNameTheFileRead) {
    TempDir dir;
    std::string path = dir.write("Waveq_admin", "m1: type = machine\nm1: type = machine\n");
    AdminFile admin;
    ConfigErrors errors;
    EXPECT_FALSE(admin.read(path.c_str(), errors));
    ASSERT_EQ(errors.size(), 1u);
    // rfind() with start position 0 can match only at the beginning, so a result of 0 means the
    // message starts with this text.
    EXPECT_EQ(std::string(errors[0].text().c_str()).rfind(path + ":2: duplicate machine stanza", 0), 0u);
}

TEST(AdminFile, StanzaTypeNames) {
    StanzaType t;
    // Converts each word to its type and back, so a word entered in just one of the two
    // directions, or paired with the wrong type, fails.
    for (const char* w : {"machine", "class", "user", "group", "adapter", "cluster"}) {
        ASSERT_TRUE(stanza_type_from_name(w, t)) << w;
        EXPECT_STREQ(stanza_type_name(t), w);
    }
    // Fixes the numeric values, which are not consecutive: inserting or reordering enumerators in
    // a way that shifts Class, Group or User fails here.
    EXPECT_EQ(static_cast<int>(StanzaType::Class), 2);
    EXPECT_EQ(static_cast<int>(StanzaType::Group), 5);
    EXPECT_EQ(static_cast<int>(StanzaType::User), 9);
    EXPECT_FALSE(stanza_type_from_name("pool", t));
}

}  // namespace
