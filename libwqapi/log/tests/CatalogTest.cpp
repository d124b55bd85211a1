// The message catalogue: catalogued messages with positional arguments,
// from the compiled-in texts and from a catalogue file; where the catalogue
// is found; texts that do not fit their arguments.
#include "log/Catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "log/Printer.h"

namespace {

// Checks how messages are looked up and printed. The fixture steers the search through two
// environment variables, opens the catalogue through a Printer and reads back what reached an
// in-memory sink; the tests that call Catalog::open directly need it only to set and restore the
// environment. The suites after it use no fixture: they compare the built catalogue with the
// compiled-in texts and judge which format texts may replace one another.
constexpr uint64_t kCatalogued = 0x83;  // always, no header, catalogued

// Keeps in memory what the Printer built on it sends out, so that a test can compare whole lines.
// The lock covers both adding and taking text.
class CapturePrinter : public PrinterObj {
public:
    int open(char*) override { return 0; }
    // Takes ownership of the text, so the length to return is read before the delete.
    int dprintfx(String* text) override {
        std::lock_guard<std::mutex> g(lock_);
        int n = text->length();
        out_ += text->c_str();
        delete text;
        return n;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }
    // The swap leaves out_ empty, so each expectation sees only what was printed since the
    // previous take().
    std::string take() {
        std::lock_guard<std::mutex> g(lock_);
        std::string s;
        s.swap(out_);
        return s;
    }

private:
    std::mutex lock_;
    std::string out_;
};

// Cuts at the last slash: "/a/b.cat" gives "/a". A path without a slash comes back whole.
std::string dirOf(const char* path) {
    std::string p(path);
    return p.substr(0, p.rfind('/'));
}

// Each test chooses its own catalogue search; the environment is put back.
class CatalogTest : public ::testing::Test {
protected:
    // Saves both variables before changing either, then leaves a state in which the override is
    // unset and NLSPATH leads nowhere; a test that wants a catalogue sets its own path afterwards.
    void SetUp() override {
        for (const char* v : {Catalog::kEnvVar, "NLSPATH"}) {
            const char* old = std::getenv(v);
            // The flag tells a variable that was unset from one that was set to an empty text,
            // which the value alone could not.
            saved_.push_back({v, old ? old : "", old != nullptr});
        }
        unsetenv(Catalog::kEnvVar);
        setenv("NLSPATH", "/nonexistent-waveq-dir/%N", 1);
        cap_ = new CapturePrinter;
        printer_ = new Printer(cap_, D_ALWAYS);
        // The fixture holds a reference of its own, so the printer outlives being made the default
        // and then replaced, until TearDown releases it.
        printer_->get_ref();
    }
    // The default printer is cleared before the fixture's reference goes, so the default never
    // points at a printer that has been freed.
    void TearDown() override {
        Printer::setDefPrinter(nullptr);
        printer_->rel_ref();
        for (auto& s : saved_) {
            if (s.set)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
        }
    }
    // Opens "waveq.cat" with no catalogue to be found; false when an
    // installed one turns up anyway.
    bool openNone() { return printer_->catalog("waveq.cat", "prog", 0) != 0; }
    // A failed ASSERT in a helper returns from the helper only, so callers wrap this in
    // ASSERT_NO_FATAL_FAILURE to stop the test itself.
    void openTest() {
        setenv(Catalog::kEnvVar, WQ_TEST_CATALOG_FILE, 1);
        ASSERT_EQ(printer_->catalog("waveq.cat", "prog", 0), 0);
    }

    // One environment variable as it was before the test; value means something only when set is
    // true.
    struct Saved {
        const char* name;
        std::string value;
        bool set;
    };
    std::vector<Saved> saved_;
    CapturePrinter* cap_ = nullptr;
    Printer* printer_ = nullptr;
};

TEST_F(CatalogTest, PositionalArgumentsFromCompiledInTextsWithoutCatalogue) {
    if (!openNone()) GTEST_SKIP() << "an installed waveq.cat was found";
    // (nl_catd)-1 is what catopen returns on failure, so catd() can be compared with it as with a
    // plain catopen result.
    EXPECT_EQ(printer_->catd(), reinterpret_cast<nl_catd>(-1));
    // The call site's text.
    printer_->print(kCatalogued, 90, 1, "%1$s: default %2$d of %3$s\n", "prog", 7, "x");
    EXPECT_EQ(cap_->take(), "prog: default 7 of x\n");
    // No text at the call site: the compiled-in one (the version banner).
    printer_->print(kCatalogued, 1, 1, nullptr, "wqq", "1.0.0", "level", "2025/01/31", "SLES  9.0", 110);
    EXPECT_EQ(cap_->take(), "wqq              1.0.0  level  2025/01/31  SLES  9.0  110\n");
}

// The catalogue's text for 90,1 names its arguments in another order than the call site does:
// "%3$s and %2$d ... %1$s" with "prog", 7, "x" starts with "x and 7". The numbers, not the order
// in the text, pick the arguments.
TEST_F(CatalogTest, PositionalArgumentsFromTheCatalogueWithIt) {
    ASSERT_NO_FATAL_FAILURE(openTest());
    printer_->print(kCatalogued, 90, 1, "%1$s: default %2$d of %3$s\n", "prog", 7, "x");
    EXPECT_EQ(cap_->take(), "x and 7 come from the catalogue for prog\n");
    printer_->print(kCatalogued, 1, 16, "%1$s: 7831-023 Could not obtain configuration data.\n", "prog");
    EXPECT_EQ(cap_->take(), "prog: 7831-023 (test catalogue) Could not obtain configuration data.\n");
    // catd serves a command's own catgets.
    EXPECT_STREQ(catgets(printer_->catd(), 90, 1, "none"), "%3$s and %2$d come from the catalogue for %1$s\n");
}

// The free functions are given no printer: dprintfx goes through the default one, and the program
// name is the "prog" that openTest() passed to catalog().
TEST_F(CatalogTest, DprintfxUsesTheDefaultPrintersCatalogueAndProgramName) {
    ASSERT_NO_FATAL_FAILURE(openTest());
    EXPECT_STREQ(dprintf_command(), "prog");
    Printer::setDefPrinter(printer_);
    dprintfx(kCatalogued, 90, 1, "%1$s: default %2$d of %3$s\n", dprintf_command(), 3, "y");
    EXPECT_EQ(cap_->take(), "y and 3 come from the catalogue for prog\n");
    String buf;
    dprintfToBuf(buf, D_NLS | D_NOHEADER, 90, 1, "%1$s: default %2$d of %3$s\n", "p", 4, "z");
    EXPECT_STREQ(buf.c_str(), "z and 4 come from the catalogue for p\n");
    // dprintfToBuf uses the same catalogue but writes to the buffer alone, so nothing may have
    // reached the sink.
    EXPECT_EQ(cap_->take(), "");
}

// Walks down the fallbacks with the catalogue open, ending at a message that has no text at all
// and must still produce a line rather than nothing.
TEST_F(CatalogTest, EntryMissingFromTheCatalogueUsesTheCallSiteText) {
    ASSERT_NO_FATAL_FAILURE(openTest());
    printer_->print(kCatalogued, 91, 1, "%1$s: call site %2$s\n", "prog", "text");
    EXPECT_EQ(cap_->take(), "prog: call site text\n");
    // Neither the catalogue nor the call site: the compiled-in text.
    printer_->print(kCatalogued, 15, 6, nullptr, "plain");
    EXPECT_EQ(cap_->take(), "plain\n");
    // Nothing anywhere: a line that names the message.
    printer_->print(kCatalogued, 91, 2, nullptr);
    EXPECT_NE(cap_->take().find("no text for message set 91, number 2"), std::string::npos);
}

// A catalogue text is checked against the call site's before use, because formatting an argument
// as the wrong type is undefined behaviour. On a mismatch the call site's text is printed instead.
TEST_F(CatalogTest, CatalogueTextThatDoesNotFitItsArgumentsIsNotUsed) {
    ASSERT_NO_FATAL_FAILURE(openTest());
    // The catalogue's text takes an int where the call passes a text.
    printer_->print(kCatalogued, 90, 2, "%1$s: takes %2$s\n", "prog", "text");
    EXPECT_EQ(cap_->take(), "prog: takes text\n");
    // The catalogue's text would write through %n.
    int n = 0;
    printer_->print(kCatalogued, 90, 3, "%1$s: writes %2$d\n", "prog", n);
    EXPECT_EQ(cap_->take(), "prog: writes 0\n");
}

TEST_F(CatalogTest, QuotesBackslashesTabsAndPercentSurviveGencat) {
    ASSERT_NO_FATAL_FAILURE(openTest());
    // The call site's text is a bare "fallback", so the expected line can only have come from the
    // catalogue.
    printer_->print(kCatalogued, 90, 4, "fallback\n");
    EXPECT_EQ(cap_->take(), "quote \" backslash \\ tab\t percent % end\n");
}

// In NLSPATH %N stands for the name given to open, so "test.cat" is looked for in the directory of
// the test catalogue.
TEST_F(CatalogTest, NlspathIsHonoured) {
    std::string nlspath = dirOf(WQ_TEST_CATALOG_FILE) + "/%N";
    setenv("NLSPATH", nlspath.c_str(), 1);
    Catalog* c = Catalog::open("test.cat", 0);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->lookup(90, 1), "%3$s and %2$d come from the catalogue for %1$s\n");
    // A missing number gives null, not an empty or default text; the fallback is left to the
    // caller.
    EXPECT_EQ(c->lookup(90, 99), nullptr);
    delete c;
}

// NLSPATH leads to a usable catalogue throughout. The first half therefore shows that the override
// is preferred, by its path(), and the second that an override naming no file lets the search go
// on to NLSPATH.
TEST_F(CatalogTest, EnvironmentOverrideWinsAndABadOneIsPassedOver) {
    setenv("NLSPATH", (dirOf(WQ_TEST_CATALOG_FILE) + "/%N").c_str(), 1);
    setenv(Catalog::kEnvVar, WQ_CATALOG_FILE, 1);
    Catalog* c = Catalog::open("test.cat", 0);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->path(), WQ_CATALOG_FILE);
    delete c;
    setenv(Catalog::kEnvVar, "/nonexistent-waveq-dir/waveq.cat", 1);
    c = Catalog::open("test.cat", 0);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->lookup(90, 1), "%3$s and %2$d come from the catalogue for %1$s\n");
    delete c;
}

// Goes from the compiled-in table to the catalogue, so a missing or changed text fails, while an
// extra message in the catalogue would not be noticed.
TEST(BuiltCatalogue, HoldsEveryCompiledInTextUnchanged) {
    Catalog* c = Catalog::openFile(WQ_CATALOG_FILE);
    ASSERT_NE(c, nullptr) << WQ_CATALOG_FILE;
    // Guards the loop below: with an empty table it would check nothing and still pass.
    ASSERT_GT(Catalog::builtinCount(), 200);
    for (int i = 0; i < Catalog::builtinCount(); ++i) {
        int set = 0, number = 0;
        const char* text = nullptr;
        ASSERT_TRUE(Catalog::builtinEntry(i, &set, &number, &text));
        const char* got = c->lookup(set, number);
        ASSERT_NE(got, nullptr) << set << "," << number;
        EXPECT_STREQ(got, text) << set << "," << number;
        // This compares pointers, not texts: a lookup by set and number must return the very entry
        // the index gave.
        EXPECT_EQ(Catalog::builtin(set, number), text);
    }
    // The index equal to the count is the first invalid one; it must be refused without writing
    // through the null outputs.
    EXPECT_FALSE(Catalog::builtinEntry(Catalog::builtinCount(), nullptr, nullptr, nullptr));
    delete c;
}

// Each text is its own reference, so types and positions agree trivially and only a malformed or
// unsupported conversion, such as "%y", can fail.
TEST(BuiltCatalogue, CompiledInTextsAreSoundFormats) {
    for (int i = 0; i < Catalog::builtinCount(); ++i) {
        int set = 0, number = 0;
        const char* text = nullptr;
        Catalog::builtinEntry(i, &set, &number, &text);
        EXPECT_TRUE(wq_format_compatible(text, text)) << set << "," << number << ": " << text;
    }
    EXPECT_STREQ(Catalog::builtin(15, 89),
                 "%1$s: 7831-297 The arguments of this command contain characters not in the ASCII character "
                 "set. Exiting.\n");
    EXPECT_EQ(Catalog::builtin(15, 90), nullptr);
    EXPECT_EQ(Catalog::builtin(0, 0), nullptr);
}

// text is the candidate format; reference is the one whose arguments the call really passes. The
// relation is not symmetric: a candidate may use fewer arguments than its reference.
struct CompatCase {
    const char* text;
    const char* reference;
    bool compatible;
};

class FormatCompatibleTest : public ::testing::TestWithParam<CompatCase> {};

TEST_P(FormatCompatibleTest, Judges) {
    const CompatCase& c = GetParam();
    EXPECT_EQ(wq_format_compatible(c.text, c.reference), c.compatible) << c.text << " for " << c.reference;
}

// A gap is refused because, with argument 1 never named, its type is unknown and argument 2 can't
// be found. An unnumbered "*" takes an int of its own: "%*d" needs two, so it fits "%d %d" but not
// "%d". "%%" and "%m" take none and so fit an empty reference.
INSTANTIATE_TEST_SUITE_P(Cases, FormatCompatibleTest,
                         ::testing::Values(CompatCase{"%2$s %1$s", "%s %s", true},
                                           CompatCase{"%1$s: %2$d\n", "%1$s: %2$d\n", true},
                                           CompatCase{"%2$d then %1$s", "%s %d", true},
                                           CompatCase{"%1$s only", "%1$s and %2$d", true},   // fewer, no gap
                                           CompatCase{"%2$d only", "%1$s and %2$d", false},  // gap at 1
                                           CompatCase{"%1$d", "%1$s", false},                // int for a text
                                           CompatCase{"%1$ld", "%1$d", false},               // long for an int
                                           CompatCase{"%1$lld", "%1$ld", true},              // both 64-bit
                                           CompatCase{"%1$f", "%1$g", true}, CompatCase{"%1$Lf", "%1$f", false},
                                           CompatCase{"%3$s", "%1$s %2$s", false},    // beyond the arguments
                                           CompatCase{"%1$s %s", "%s %s", false},     // mixed numbering
                                           CompatCase{"%1$n", "%1$p", false},         // writes through %n
                                           CompatCase{"%1$*2$d", "%1$d %2$d", true},  // numbered width
                                           CompatCase{"%*d", "%d %d", true}, CompatCase{"%*d", "%d", false},
                                           CompatCase{"100%% sure", "", true}, CompatCase{"%m", "", true},
                                           CompatCase{"bad %y", "", false}, CompatCase{"%", "", false},
                                           CompatCase{"%1$-16s %2$s", "%1$-16s %2$s", true},
                                           CompatCase{"%s", nullptr, false}));

}  // namespace
