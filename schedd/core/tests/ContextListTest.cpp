// The routable record list: both wire forms of an empty list, the three
// list modes on decoding, merging by key in place, elements held back by
// their route filter, the locate flag by peer level and by directive,
// shared machine records, and a variable form cut short.
#include "records/ContextList.h"

#include <rpc/xdr.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XdrBuffer.h"
#include "model/Element.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "xdr/WqStream.h"

namespace {

using Buffer = xdrtest::EncodeBuffer;

// A decoding stream over bytes, at a protocol level.
class Reader {
public:
    // xdrmem_create does not copy: the handle reads straight out of bytes_, and the stream works
    // through a pointer to xdr_, so both must stay in place while stream_ is in use.
    explicit Reader(std::vector<char> bytes, int level = 0) : bytes_(std::move(bytes)) {
        xdrmem_create(&xdr_, bytes_.data(), static_cast<u_int>(bytes_.size()), XDR_DECODE);
        stream_ = std::make_unique<WqStream>(&xdr_);
        stream_->set_protocol_level(level);
    }
    // The stream has to go first because it works through xdr_. Left to member destruction it
    // would be torn down only after xdr_destroy had run.
    ~Reader() {
        stream_.reset();
        xdr_destroy(&xdr_);
    }
    WqStream& stream() { return *stream_; }
    // Checked after a decode to show that the reader took exactly what the writer put out, with no
    // word left over.
    bool consumed() { return xdr_getpos(&xdr_) == bytes_.size(); }
    int nextInt() {
        // No test expects this value, so a read that fails also shows up as a mismatch in the
        // caller's comparison.
        int v = -12345;
        EXPECT_TRUE(stream_->route(v));
        return v;
    }

private:
    std::vector<char> bytes_;
    XDR xdr_;
    std::unique_ptr<WqStream> stream_;
};

// The list mode is set on the encoding stream and travels in the bytes, so a Reader over the
// result needs no mode of its own.
template <class L>
std::vector<char> variable_form(L& list, int mode = 1) {
    Buffer b;
    b.stream().set_list_mode(mode);
    EXPECT_EQ(list.route(b.stream()), 1);
    return b.bytes();
}

// The level must match the one given to the Reader, since it decides whether the locate flag is in
// the bytes. kOwnFlag sends the list's own flag; another directive stands in for it. Encoding must
// leave the directive on the stream as it was.
template <class L>
std::vector<char> fast_form(L& list, int level = 0, int mode = 1, int locateDirective = WqStream::kOwnFlag) {
    Buffer b;
    b.stream().set_protocol_level(level);
    b.stream().set_list_mode(mode);
    b.stream().set_locate_directive(locateDirective);
    EXPECT_EQ(list.routeFastPath(b.stream()), 1);
    EXPECT_EQ(b.stream().locate_directive(), locateDirective);
    return b.bytes();
}

Step* step(const char* id, int state) {
    Step* s = Step::_allocFcn();
    s->setId(id);
    s->setState(state);
    return s;
}

std::vector<std::string> ids(ContextList<Step>& l) {
    std::vector<std::string> out;
    // A null cursor starts the walk at the first element; next() moves it along and returns null
    // after the last.
    UiLink* c = nullptr;
    for (Step* s = l.list().next(c); s; s = l.list().next(c)) out.push_back(s->id().c_str());
    return out;
}

TEST(ContextList, AnEmptyListWritesItsFlagsModeAndNoElements) {
    ContextList<Step> empty;
    Reader fast(fast_form(empty));
    EXPECT_EQ(fast.nextInt(), 1);  // locate
    EXPECT_EQ(fast.nextInt(), 1);  // owner
    EXPECT_EQ(fast.nextInt(), 1);  // mode
    EXPECT_EQ(fast.nextInt(), 0);  // count
    EXPECT_TRUE(fast.consumed());

    Reader var(variable_form(empty));
    EXPECT_EQ(var.nextInt(), WQ_TYPE_CONTEXT);
    EXPECT_EQ(var.nextInt(), WQ_TYPE_CONTEXT_LIST);
    // After the two type words the variable form is a run of pairs: a spec number, then an element
    // that describes itself. The flags and the mode all hold 1 here, so the spec numbers are what
    // pins the order.
    for (int spec : {5004, 5003, 5002}) {
        EXPECT_EQ(var.nextInt(), spec);
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(var.stream(), e));
        int v = -1;
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->to_int(v));
        EXPECT_EQ(v, 1) << spec;
        e->deallocate();
    }
    // The elements would stand before this pair. Its string closes the list, and WQ_SPEC_END then
    // closes the record.
    EXPECT_EQ(var.nextInt(), 5001);
    Element* end = nullptr;
    ASSERT_TRUE(Element::route_decode(var.stream(), end));
    ASSERT_NE(end, nullptr);
    String text;
    end->to_string(text);
    EXPECT_EQ(std::string(text.c_str()), ".end of context list.");
    end->deallocate();
    EXPECT_EQ(var.nextInt(), WQ_SPEC_END);
    EXPECT_TRUE(var.consumed());
}

// Sent: a.1.0 (Running) and b.1.0; the receiver holds b.1.0 (Idle) and
// c.1.0 before it reads.
struct ModeCase {
    int mode;
    bool fast;
    std::vector<std::string> after;
    // Whether the b.1.0 already held takes on the sent state. It is false for mode 2 as well: the
    // old b.1.0 stays first but remains IDLE, and the sent one is added as a second b.1.0 at the
    // end.
    bool mergedInPlace;
};

class ContextListModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ContextListModes, DecodingReplacesMergesOrAppends) {
    const ModeCase& m = GetParam();
    ContextList<Step> sent;
    sent.insert_last(step("a.1.0", Step::RUNNING));
    sent.insert_last(step("b.1.0", Step::RUNNING));
    ContextList<Step> got;
    Step* kept = step("b.1.0", Step::IDLE);
    // Mode 0 drops this step from the list, yet its address and state are examined afterwards. The
    // extra reference keeps it alive until rel_ref at the end.
    kept->get_ref("test");
    got.insert_last(kept);
    got.insert_last(step("c.1.0", Step::IDLE));

    Reader r(m.fast ? fast_form(sent, 0, m.mode) : variable_form(sent, m.mode));
    EXPECT_EQ(m.fast ? got.routeFastPath(r.stream()) : got.route(r.stream()), 1);
    EXPECT_TRUE(r.consumed());
    // The fast form of a step carries no fields: only the count and who
    // stayed can be seen.
    if (m.fast) {
        EXPECT_EQ(static_cast<size_t>(got.count()), m.after.size());
    } else {
        EXPECT_EQ(ids(got), m.after);
    }
    UiLink* c = nullptr;
    // Compares addresses, not ids: merging must update the object the receiver already holds, not
    // put a new b.1.0 in its place. In mode 0 the first element is the decoded a.1.0.
    EXPECT_EQ(got.list().next(c) == kept, m.mode != 0);
    // The variable form carries the steps' fields into the merged one.
    if (!m.fast) {
        EXPECT_EQ(kept->state(), m.mergedInPlace ? Step::RUNNING : Step::IDLE);
    }
    kept->rel_ref("test");
}

INSTANTIATE_TEST_SUITE_P(Modes, ContextListModes,
                         ::testing::Values(ModeCase{0, false, {"a.1.0", "b.1.0"}, false},
                                           ModeCase{1, false, {"b.1.0", "c.1.0", "a.1.0"}, true},
                                           ModeCase{2, false, {"b.1.0", "c.1.0", "a.1.0", "b.1.0"}, false},
                                           ModeCase{0, true, {"a.1.0", "b.1.0"}, false},
                                           ModeCase{1, true, {"b.1.0", "c.1.0", "a.1.0"}, true},
                                           ModeCase{2, true, {"b.1.0", "c.1.0", "a.1.0", "b.1.0"}, false}));

// A step that only goes out while it is marked.
class QuietStep : public Step {
public:
    // Returning false keeps the step in its list but out of both wire forms.
    bool enableRoute() const { return send; }
    bool send = true;
};

TEST(ContextList, ElementsTheirFilterHoldsBackAreNeitherCountedNorSent) {
    ContextList<QuietStep> l;
    auto* a = new QuietStep;
    a->setId("a.1.0");
    auto* b = new QuietStep;
    b->setId("b.1.0");
    b->send = false;
    l.insert_last(a);
    l.insert_last(b);
    Reader fast(fast_form(l));
    // Skips locate, owner and mode to reach the count, which is 1 although the list holds two
    // steps.
    fast.nextInt();
    fast.nextInt();
    fast.nextInt();
    EXPECT_EQ(fast.nextInt(), 1);

    ContextList<Step> got;
    Reader var(variable_form(l));
    EXPECT_EQ(got.route(var.stream()), 1);
    EXPECT_EQ(ids(got), std::vector<std::string>{"a.1.0"});
}

TEST(ContextList, TheLocateFlagTravelsFromPeerLevel100AndFollowsTheDirective) {
    ContextList<Step> l;
    l.owner(0);
    struct Case {
        int level;
        int directive;
        std::vector<int> ints;
    };
    // The words are locate (if sent), owner, mode, count. Level 99 gives 0, 1, 0 with no locate;
    // level 100 puts the list's own 1 in front. Level 0 carries the flag too, here overridden to 0
    // by the directive. Directive 7 goes out as 1, not as 7.
    for (const Case& c : {Case{99, WqStream::kOwnFlag, {0, 1, 0}}, Case{100, WqStream::kOwnFlag, {1, 0, 1, 0}},
                          Case{0, 0, {0, 0, 1, 0}}, Case{100, 7, {1, 0, 1, 0}}}) {
        Reader r(fast_form(l, c.level, 1, c.directive), c.level);
        for (int v : c.ints) EXPECT_EQ(r.nextInt(), v) << "level " << c.level << " directive " << c.directive;
        EXPECT_TRUE(r.consumed()) << c.level;
    }
    // A peer below level 100 reads no locate flag either.
    ContextList<Step> got;
    // Set away from its default of 1, so the check below proves that decoding left it alone. The
    // owner flag goes the other way, from its default 1 to the 0 that was sent.
    got.locate(0);
    Reader r(fast_form(l, 99), 99);
    EXPECT_EQ(got.routeFastPath(r.stream()), 1);
    EXPECT_TRUE(r.consumed());
    EXPECT_EQ(got.locate(), 0);
    EXPECT_EQ(got.owner(), 0);
}

TEST(ContextList, AMachineListWithTheLocateFlagSharesTheProcesssMachines) {
    WqMachine* a = Machine::get_machine("cl-node-a");
    WqMachine* b = Machine::get_machine("cl-node-b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ContextList<WqMachine> sent;
    sent.insert_last(a);
    sent.insert_last(b);
    for (bool fast : {false, true}) {
        // Mode 0 is used for sending, so the result is just the two machines sent. The pointer
        // comparisons below show that they are the very records get_machine returned, not copies
        // with equal names.
        ContextList<WqMachine> got;
        Reader r(fast ? fast_form(sent, 0, 0) : variable_form(sent, 0));
        EXPECT_EQ(fast ? got.routeFastPath(r.stream()) : got.route(r.stream()), 1);
        ASSERT_EQ(got.count(), 2);
        UiLink* c = nullptr;
        EXPECT_EQ(got.list().next(c), a) << fast;
        EXPECT_EQ(got.list().next(c), b) << fast;
    }
    // Without the locate flag the variable form makes machines of its own.
    sent.locate(0);
    ContextList<WqMachine> own;
    Reader r(variable_form(sent, 0));
    EXPECT_EQ(own.route(r.stream()), 1);
    // A new list starts with locate at 1, so 0 here shows that the sender's flag was taken over.
    EXPECT_EQ(own.locate(), 0);
    ASSERT_EQ(own.count(), 2);
    UiLink* c = nullptr;
    WqMachine* first = own.list().next(c);
    EXPECT_NE(first, a);
    EXPECT_EQ(std::string(first->name().c_str()), "cl-node-a");
}

TEST(ContextList, AVariableFormWithoutItsEndMarkerFails) {
    ContextList<Step> sent;
    sent.insert_last(step("a.1.0", Step::IDLE));
    // The cut below is 36 bytes: 4 for the end word, 8 for the string element's kind and length,
    // and 24 for its 21 characters padded to a multiple of four. The data then stops right after
    // spec 5001, where the decoder still expects an element.
    std::vector<char> bytes = variable_form(sent);
    // The end marker's string element and the record's end word go.
    bytes.resize(bytes.size() - 4 - 8 - 24);
    ContextList<Step> got;
    Reader r(bytes);
    EXPECT_EQ(got.route(r.stream()), 0);
}

}  // namespace
