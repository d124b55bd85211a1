// The messages a library call leaves: formatting, severities, the order
// of explain, the cap on what one object keeps.
#include "api/WqError.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/Printer.h"

namespace {

// Makes a printer on a memory stream the default printer while it lives.
class Capture {
public:
    // The memory stream sets buf_ and len_ itself, so both must stay in place until the stream is
    // closed.
    Capture() {
        fp_ = open_memstream(&buf_, &len_);
        printer_ = new Printer(new PrinterToFile(fp_, "capture", 1), D_ALWAYS);
        Printer::setDefPrinter(printer_);
    }
    ~Capture() {
        // The order matters: the default printer is cleared before its stream goes away, and the
        // buffer is freed last because fclose still flushes into it.
        Printer::setDefPrinter(nullptr);
        fclose(fp_);
        free(buf_);
    }
    std::string text() {
        // buf_ and len_ are up to date only after a flush; the text is copied because later output
        // may move the buffer.
        fflush(fp_);
        return std::string(buf_, len_);
    }

private:
    FILE* fp_ = nullptr;
    char* buf_ = nullptr;
    size_t len_ = 0;
    Printer* printer_ = nullptr;
};

TEST(WqError, CataloguedMessagesAreFormattedWhenMade) {
    WqError e;
    // The arguments are numbered (%1$s, %2$s), so a translated format could use them in another
    // order.
    e.add(WqError::ERROR, 1, 15, "%1$s: 7831-021 Cannot connect to Waveq_schedd on host %2$s.\n", "wqsubmit", "n1");
    ASSERT_EQ(e.count(), 1);
    EXPECT_EQ(e.messages()[0].set, 1);
    EXPECT_EQ(e.messages()[0].number, 15);
    // What is stored is the finished text, so nothing of the format or its arguments is needed
    // when it is printed later.
    EXPECT_EQ(e.messages()[0].text, String("wqsubmit: 7831-021 Cannot connect to Waveq_schedd on host n1.\n"));
}

TEST(WqError, PlainTextsEndWithOneNewline) {
    WqError e;
    // One text comes without a newline and one with it: the first gains one, the second must not
    // gain another.
    e.addText(WqError::INFO, "a note");
    e.addText(WqError::ERROR, "a fault\n");
    EXPECT_EQ(e.text(), String("a note\na fault\n"));
    EXPECT_EQ(e.text(WqError::INFO), String("a note\n"));
    EXPECT_EQ(e.text(WqError::ERROR), String("a fault\n"));
    EXPECT_TRUE(e.has(WqError::INFO));
}

TEST(WqError, ExplainPrintsOneSeverityInOrder) {
    WqError e;
    e.addText(WqError::ERROR, "first error");
    e.addText(WqError::INFO, "only note");
    e.addText(WqError::ERROR, "second error");
    {
        // Each block has its own Capture, so the text compared comes from one explain call and the
        // default printer is cleared before the next block.
        Capture c;
        e.explain(WqError::ERROR, 1);
        EXPECT_EQ(c.text(), "first error\nsecond error\n");
    }
    {
        Capture c;
        e.explain(WqError::INFO, 1);
        EXPECT_EQ(c.text(), "only note\n");
    }
    {
        Capture c;
        // With a single argument explain prints both severities in the order they were added: the
        // note stays between the two errors instead of being grouped apart.
        e.explain(1);
        EXPECT_EQ(c.text(), "first error\nonly note\nsecond error\n");
    }
}

TEST(WqError, KeepsABoundedNumberOfMessagesAndSaysSo) {
    WqError e;
    // Five more than the limit are added, numbered from m0, so the last one kept is m(kMaxMessages
    // - 1) and the five after it are counted as dropped.
    for (size_t i = 0; i < WqError::kMaxMessages + 5; i++) e.addText(WqError::ERROR, String::format("m%zu", i));
    EXPECT_EQ(static_cast<size_t>(e.count()), WqError::kMaxMessages);
    EXPECT_EQ(e.dropped(), 5);
    Capture c;
    e.explain(WqError::ERROR, 1);
    std::string out = c.text();
    // rfind from position 0 tests the beginning of the output: the oldest message survives and the
    // newest are the ones given up.
    EXPECT_EQ(out.rfind("m0\n", 0), 0u);
    EXPECT_NE(out.find("(5 further messages were not kept)\n"), std::string::npos);
    // The first message over the limit must not be printed; the newline in the search keeps its
    // number from matching the start of a longer one.
    EXPECT_EQ(out.find(String::format("m%zu\n", WqError::kMaxMessages).c_str()), std::string::npos);
}

TEST(WqError, LongTextsAreCutAtALineEnd) {
    WqError e;
    std::string line(100, 'x');
    // Lines of 101 bytes are added until the text is at least twice the limit, so it has to be
    // cut.
    std::string big;
    while (big.size() < WqError::kMaxText * 2) big += line + "\n";
    e.addText(WqError::ERROR, big.c_str());
    const String& t = e.messages()[0].text;
    EXPECT_LE(static_cast<size_t>(t.length()), WqError::kMaxText);
    // A cut inside a line that left no newline would end in a bare x and fail here.
    EXPECT_TRUE(t.endsWith("x\n"));
}

TEST(WqError, AppendKeepsOrderAndSeverities) {
    WqError a, b;
    a.addText(WqError::INFO, "a");
    b.addText(WqError::ERROR, "b");
    // The messages of b go behind those already in a, each with the severity it had.
    a.append(b);
    ASSERT_EQ(a.count(), 2);
    EXPECT_EQ(a.messages()[1].severity, WqError::ERROR);
    EXPECT_EQ(a.text(), String("a\nb\n"));
}

}  // namespace
