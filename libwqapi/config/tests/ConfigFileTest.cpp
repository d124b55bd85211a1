// The "keyword = value" reader: macros, local files, malformed lines.
#include "config/ConfigFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "TestFiles.h"

namespace {

// Joins the result of one read with the errors it collected, so a test can check both. The
// ConfigFile itself stays with the caller, which lets tests look up values even after a read that
// returned false.
struct Parsed {
    bool ok;
    ConfigErrors errors;
};

// The name given to readText stands in for a file name: errors in the text start with
// "Waveq_config:" and the line number. MalformedConfigLines and NulByteIsRefused compare against
// that prefix, so changing the name here breaks them.
Parsed parse(ConfigFile& cf, const std::string& text) {
    Parsed p;
    p.ok = cf.readText("Waveq_config", text, p.errors);
    return p;
}

std::string str(const std::optional<String>& v) {
    return v ? std::string(v->c_str()) : std::string("<none>");
}

TEST(ConfigFile, KeywordsValuesCommentsAndContinuations) {
    ConfigFile cf;
    auto p = parse(cf,
                   "# a comment\n"
                   "   # an indented comment\n"
                   "\n"
                   "SCHEDD_INTERVAL = 60\n"
                   "Mixed_Case=  spaced value  \n"
                   "QUOTED = \"  kept blanks \"\n"
                   "EXPR = (a == \"x\") && (b == \"y\")\n"
                   "EMPTY =\n"
                   "LIST = one \\\n"
                   "   two \\\n"
                   "   three\n"
                   "CRLF = yes\r\n");
    ASSERT_TRUE(p.ok) << config_errors_text(p.errors).c_str();
    EXPECT_EQ(str(cf.param("schedd_interval")), "60");
    EXPECT_EQ(str(cf.param("MIXED_CASE")), "spaced value");
    // Quotes around the whole value are removed and protect the blanks inside them, while the
    // unquoted Mixed_Case value loses its blanks at both ends.
    EXPECT_EQ(str(cf.param("QUOTED")), "  kept blanks ");
    // Quotes inside a value stay, since here they belong to the expression and do not enclose the
    // whole value.
    EXPECT_EQ(str(cf.param("EXPR")), "(a == \"x\") && (b == \"y\")");
    EXPECT_EQ(str(cf.param("EMPTY")), "");
    // Joining drops the backslash and the newline but none of the blanks. "one " followed by "
    // two " gives 1 + 3 = 4 blanks between the words. getList still finds three words.
    EXPECT_EQ(str(cf.param("LIST")), "one    two    three");
    EXPECT_EQ(cf.getList("LIST").size(), 3u);
    EXPECT_EQ(str(cf.param("CRLF")), "yes");
    EXPECT_EQ(str(cf.param("NOT_THERE")), "<none>");
    EXPECT_EQ(cf.lookup("LIST")->line, 9);
}

TEST(ConfigFile, MacrosExpandFromKeywordsDefaultsAndBuiltins) {
    ConfigFile cf;
    // The name is set before the read because the read itself expands the macros. It is split at
    // the first dot: host and hostname give "node7", domain gives "lab.example" and full_hostname
    // keeps the whole name.
    cf.setHostName("node7.lab.example");
    auto p = parse(cf,
                   "RELEASEDIR = /opt/wq\n"
                   "TOP = $(RELEASEDIR)/top\n"
                   "LATER_USE = $(DEFINED_LATER)!\n"
                   "DEFINED_LATER = late\n"
                   "WHO = $(host) $(hostname) $(full_hostname) $(domain)\n"
                   "CASE = $(releasedir)\n"
                   "FROM_DEFAULT = $(BIN)\n"
                   "DOLLAR = cost $5 and $ (not a macro)\n");
    ASSERT_TRUE(p.ok) << config_errors_text(p.errors).c_str();
    EXPECT_EQ(str(cf.param("TOP")), "/opt/wq/top");
    EXPECT_EQ(str(cf.param("LATER_USE")), "late!");
    EXPECT_EQ(str(cf.param("WHO")), "node7 node7 node7.lab.example lab.example");
    EXPECT_EQ(str(cf.param("CASE")), "/opt/wq");
    // BIN is not written: its table default "$(RELEASEDIR)/bin" stands in.
    EXPECT_EQ(str(cf.param("FROM_DEFAULT")), "/opt/wq/bin");
    EXPECT_EQ(cf.getString("BIN").c_str(), std::string("/opt/wq/bin"));
    // A dollar sign starts a macro when "(" follows it directly. "$5" and "$ (" do not, so they
    // pass through as plain text and raise no error.
    EXPECT_EQ(str(cf.param("DOLLAR")), "cost $5 and $ (not a macro)");
}

TEST(ConfigFile, LaterDefinitionWinsAndMacrosSeeTheFinalValue) {
    ConfigFile cf;
    auto p = parse(cf, "A = 1\nB = <$(A)>\nA = 2\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(str(cf.param("A")), "2");
    EXPECT_EQ(str(cf.param("B")), "<2>");
    EXPECT_EQ(cf.lookup("A")->line, 3);
}

TEST(ConfigFile, LocalConfigOverridesTheMainFile) {
    TempDir dir;
    // This file names a further local file by redefining LOCAL_CONFIG, so the read follows a
    // chain: main file, "local", then "sub/second". The names are relative and resolve to paths in
    // the temporary directory, not in the working directory.
    dir.write("local", "SCHEDD_INTERVAL = 30\nA = local\nLOCAL_CONFIG = sub/second\n");
    std::filesystem::create_directory(dir.path() + "/sub");
    dir.write("sub/second", "B = second\n");
    std::string main =
        dir.write("Waveq_config", "SCHEDD_INTERVAL = 60\nA = main\nB = main\nC = $(A)-$(B)\nLOCAL_CONFIG = local\n");
    ConfigFile cf;
    ConfigErrors errors;
    ASSERT_TRUE(cf.read(main.c_str(), errors)) << config_errors_text(errors).c_str();
    // Later files win keyword by keyword. A ends as "local" because sub/second does not set it,
    // and B ends as "second" because local does not.
    EXPECT_EQ(cf.getInt("SCHEDD_INTERVAL"), 30);
    EXPECT_EQ(str(cf.param("A")), "local");
    EXPECT_EQ(str(cf.param("B")), "second");
    // A macro of the main file sees the overriding values.
    EXPECT_EQ(str(cf.param("C")), "local-second");
    ASSERT_EQ(cf.files().size(), 3u);
    EXPECT_EQ(std::string(cf.files()[1].c_str()), dir.path() + "/local");
    EXPECT_EQ(std::string(cf.lookup("A")->file.c_str()), dir.path() + "/local");
}

struct FileCase {
    const char* name;
    const char* main;   // the main file
    const char* local;  // the file "local" beside it, or nullptr
    const char* file;   // "main" or "local": where the error is
    int line;
    const char* what;
};

// Each case writes its files into a fresh directory, so the expected path has to be built at run
// time from the directory, the file, the line and the closing ": ".
class LocalFileErrors : public ::testing::TestWithParam<FileCase> {};

TEST_P(LocalFileErrors, ReportFileAndLine) {
    const FileCase& c = GetParam();
    TempDir dir;
    std::string main = dir.write("main", c.main);
    if (c.local) dir.write("local", c.local);
    ConfigFile cf;
    ConfigErrors errors;
    EXPECT_FALSE(cf.read(main.c_str(), errors));
    ASSERT_FALSE(errors.empty());
    std::string expected = dir.path() + "/" + c.file + ":" + std::to_string(c.line) + ": ";
    std::string got = errors[0].text().c_str();
    EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
    EXPECT_NE(got.find(c.what), std::string::npos) << got;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFileErrors,
    ::testing::Values(
        FileCase{"missing", "A = 1\nLOCAL_CONFIG = local\n", nullptr, "main", 2, "cannot be opened"},
        FileCase{"loop_to_main", "LOCAL_CONFIG = local\n", "X = 1\nLOCAL_CONFIG = main\n", "local", 2, "include loop"},
        FileCase{"loop_to_self", "LOCAL_CONFIG = local\n", "LOCAL_CONFIG = local\n", "local", 1, "include loop"},
        // Another spelling of the main file's path is the same file.
        FileCase{"loop_to_main_by_other_path", "LOCAL_CONFIG = local\n", "X = 1\nLOCAL_CONFIG = ./main\n", "local", 2,
                 "include loop"},
        FileCase{"bad_line_in_local", "LOCAL_CONFIG = local\n", "\nno equals here\n", "local", 2, "missing \"=\""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ConfigFile, MissingMainFileIsReported) {
    ConfigFile cf;
    ConfigErrors errors;
    EXPECT_FALSE(cf.read("/nonexistent/Waveq_config", errors));
    ASSERT_EQ(errors.size(), 1u);
    // No line refers to the main file, so the message has a path but no line number. rfind with
    // position 0 tests for a prefix: it returns 0 when the text starts with the string and npos
    // otherwise.
    EXPECT_EQ(std::string(errors[0].text().c_str()).rfind("/nonexistent/Waveq_config: cannot be opened", 0), 0u);
}

struct LineCase {
    const char* name;
    const char* text;
    int line;
    const char* what;
};

class MalformedConfigLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(MalformedConfigLines, GiveFileLineAndReason) {
    const LineCase& c = GetParam();
    ConfigFile cf;
    auto p = parse(cf, c.text);
    EXPECT_FALSE(p.ok);
    // Exactly one error is required, so a bad line must not cause follow-up errors, for example
    // from the typed check of a value that already failed to expand.
    ASSERT_EQ(p.errors.size(), 1u) << config_errors_text(p.errors).c_str();
    std::string expected = "Waveq_config:" + std::to_string(c.line) + ": ";
    std::string got = p.errors[0].text().c_str();
    EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
    EXPECT_NE(got.find(c.what), std::string::npos) << got;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedConfigLines,
    ::testing::Values(
        LineCase{"missing_equals", "A = 1\nJUST WORDS\n", 2, "missing \"=\" in \"JUST WORDS\""},
        LineCase{"missing_keyword", "# c\n = 5\n", 2, "missing keyword before \"=\""},
        LineCase{"blank_in_keyword", "TWO WORDS = 1\n", 1, "invalid keyword \"TWO WORDS\""},
        LineCase{"bad_keyword_char", "A$B = 1\n", 1, "invalid keyword"},
        LineCase{"unterminated_macro", "A = 1\nB = $(A\n", 2, "unterminated macro \"$(A\""},
        LineCase{"bad_macro_name", "B = $(no good)\n", 1, "invalid macro name"},
        LineCase{"undefined_macro", "\nB = x$(NOWHERE)\n", 2, "undefined macro $(NOWHERE)"},
        LineCase{"recursion_self", "A = $(A)\n", 1, "recursion in macros: A -> A"},
        LineCase{"not_an_int", "X = 1\nSCHEDD_INTERVAL = soon\n", 2,
                 "value \"soon\" of SCHEDD_INTERVAL is not an integer"},
        LineCase{"int_overflow", "SCHEDD_INTERVAL = 99999999999999999999\n", 1, "out of range"},
        LineCase{"not_a_bool", "START_DAEMONS = perhaps\n", 1, "is not true or false"},
        LineCase{"not_a_float", "NEGOTIATOR_LOADAVG_INCREMENT = 1.5x\n", 1, "is not a number"},
        LineCase{"bad_choice", "SCHEDULER_TYPE = FAST\n", 1, "is not one of GANG, BACKFILL, API or HOLD_AND_DEFER"},
        LineCase{"bad_expression", "MACHPRIO = (LoadAvg\n", 1, "without its \")\""},
        LineCase{"typed_after_macro", "N = ten\nPOLLS_PER_UPDATE = $(N)\n", 2, "value \"ten\" of POLLS_PER_UPDATE"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ConfigFile, RecursionThroughSeveralMacrosNamesTheChain) {
    ConfigFile cf;
    auto p = parse(cf, "A = $(B)\nB = $(C)\nC = $(A)\n");
    EXPECT_FALSE(p.ok);
    // Reported once, at the first macro of the circle.
    ASSERT_EQ(p.errors.size(), 1u);
    // Starting from A the expansion visits B and C and meets A again, and the message repeats A to
    // close the circle. B and C lie on the same circle and add no errors of their own.
    EXPECT_EQ(p.errors[0].line, 1);
    EXPECT_NE(std::string(p.errors[0].text().c_str()).find("recursion in macros: A -> B -> C -> A"), std::string::npos)
        << p.errors[0].text().c_str();
}

TEST(ConfigFile, EveryBadLineIsReportedInOnePass) {
    ConfigFile cf;
    auto p = parse(cf, "bad one\nGOOD = 1\nbad two\nSCHEDD_INTERVAL = x\n");
    ASSERT_EQ(p.errors.size(), 3u);
    EXPECT_EQ(p.errors[0].line, 1);
    EXPECT_EQ(p.errors[1].line, 3);
    EXPECT_EQ(p.errors[2].line, 4);
    EXPECT_EQ(str(cf.param("GOOD")), "1");
}

TEST(ConfigFile, EmptyTypedValueMeansNotSet) {
    ConfigFile cf;
    auto p = parse(cf, "SCHEDD_INTERVAL =\nSTART_DAEMONS = \n");
    ASSERT_TRUE(p.ok);
    // An integer keyword with an empty value is accepted by the read, and the getter then falls
    // back to the table default of 120 instead of returning 0.
    EXPECT_EQ(cf.getInt("SCHEDD_INTERVAL"), 120);
    EXPECT_TRUE(cf.getBool("START_DAEMONS"));
}

TEST(ConfigFile, NulByteIsRefused) {
    ConfigFile cf;
    // The length must be given, because a string built from the literal alone would end at the
    // NUL. The three lines hold 6 + 8 + 6 = 20 bytes, so a change to the text needs a new count.
    auto p = parse(cf, std::string("A = 1\nB = x\0y\nC = 3\n", 20));
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_EQ(std::string(p.errors[0].text().c_str()), "Waveq_config:2: line holds a NUL byte");
    EXPECT_EQ(str(cf.param("C")), "3");
}

TEST(ConfigFile, OverlongLineIsRefused) {
    ConfigFile cf;
    // The value alone is ten characters over the limit. The reader must still find the end of the
    // long line, or B on the next line would be lost.
    std::string text = "A = " + std::string(ConfigFile::kMaxLineLength + 10, 'x') + "\nB = 2\n";
    auto p = parse(cf, text);
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_EQ(p.errors[0].line, 1);
    EXPECT_EQ(str(cf.param("B")), "2");
}

TEST(ConfigFile, MacroBombsStayBounded) {
    // Each level doubles the text; expansion stops at the length bound. The
    // levels are defined top first, so every use is a forward reference.
    std::string text;
    for (int i = 29; i >= 1; --i)
        text += "M" + std::to_string(i) + " = $(M" + std::to_string(i - 1) + ")$(M" + std::to_string(i - 1) + ")\n";
    // M0 holds 16 characters, so M12 reaches 16 * 4096 = 65536 and M13 would be twice that.
    // Without the bound M29 would need 8 GiB.
    text += "M0 = xxxxxxxxxxxxxxxx\n";
    // Empty values double nothing but would double the work without memoisation.
    for (int i = 29; i >= 1; --i)
        text += "E" + std::to_string(i) + " = $(E" + std::to_string(i - 1) + ")$(E" + std::to_string(i - 1) + ")\n";
    // Expanding E29 without reuse would ask for E0 2^29 times, over 500 million, although the
    // result is empty. The length bound cannot stop that, since the text never grows.
    text += "E0 =\n";
    ConfigFile cf;
    auto start = std::chrono::steady_clock::now();
    auto p = parse(cf, text);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(p.ok);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 5);
    EXPECT_NE(std::string(config_errors_text(p.errors).c_str()).find("longer than 65536"), std::string::npos);
    // The M chain makes the read fail, but the E chain is complete and its top still expands to an
    // empty value.
    EXPECT_EQ(str(cf.param("E29")), "");
}

}  // namespace
