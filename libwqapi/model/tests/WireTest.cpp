// The wire form of elements and records: golden bytes, round trips that
// consume every byte, skipped unknown fields, the route flag word and route
// filter, factory substitution, and decoders that refuse bad input cleanly.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "LogCapture.h"
#include "ModelTestUtil.h"

namespace {

// The flag and filter hold for this one element. A refused route is a non-fatal failure, so the
// bytes written up to that point still come back and the caller's comparison shows where they
// stop.
std::vector<uint8_t> encode(Element& e, unsigned flag = 0, StreamRoute::Filter filter = nullptr) {
    EncodeBuffer buf;
    // Declared after the buffer, so it is destroyed first: the scope puts the stream's old flag
    // word back on its way out and needs the stream to be there still.
    StreamRoute route(buf.stream(), flag, std::move(filter));
    EXPECT_EQ(e.route(buf.stream()), 1);
    return buf.bytes();
}

// Decodes one element from the bytes with the process's factories.
Element* decode(const std::vector<uint8_t>& bytes, bool* consumed = nullptr) {
    // Null comes back both for refused input and for a null element that decoded well; a test that
    // must tell them apart calls route_decode itself.
    DecodeBuffer buf(bytes);
    Element* e = nullptr;
    if (!Element::route_decode(buf.stream(), e)) return nullptr;
    // Left untouched when decoding fails, which is why callers start their variable at false.
    if (consumed) *consumed = buf.consumed();
    // The caller owns the result. A record arrives with no reference of its own, so taking one and
    // letting it go deletes it; a plain element is freed with deallocate.
    return e;
}

// Holds a record for the test's lifetime.
template <class T>
struct Held {
    // A new or freshly decoded record starts at zero references, so this one makes the holder its
    // owner. Null is accepted, so a failed decode can be wrapped first and checked through p
    // afterwards.
    explicit Held(T* p) : p(p) {
        if (p) p->get_ref();
    }
    ~Held() {
        // Deletes the record if nobody else holds a reference. It also runs when an ASSERT leaves
        // the test early, so a failing test does not add a leak report of its own.
        if (p) p->rel_ref();
    }
    T* operator->() const { return p; }
    T* p;
};

// Installs a factory for the test's lifetime.
template <class T>
struct Substitute {
    // The old factory is saved in the initialiser list, before the body overwrites the slot. The
    // slot is a static shared by the whole process, so a factory left in place would change what
    // later tests decode.
    Substitute(AllocFcn<T>& slot, typename AllocFcn<T>::Fcn f) : slot(slot), saved(slot.get()) { slot = f; }
    ~Substitute() { slot = saved; }
    AllocFcn<T>& slot;
    typename AllocFcn<T>::Fcn saved;
};

// A job routed and decoded again; null when either fails or what comes
// back is no job.
TestJob* sent_and_back(TestJob* job) {
    // No route scope is opened here, so the job travels under whatever flag word a new stream
    // starts with. Null covers a refused route, a refused decode and a result of another class.
    EncodeBuffer enc;
    if (job->route(enc.stream()) != 1) return nullptr;
    DecodeBuffer dec(enc.bytes());
    Element* e = nullptr;
    if (!Element::route_decode(dec.stream(), e)) return nullptr;
    return dynamic_cast<TestJob*>(e);
}

// Compares the count of live fixture records before and after each test. Locals of the test body,
// Held ones included, are destroyed before TearDown runs, so a test that releases what it made
// ends at the number it began with.
class Wire : public ::testing::Test {
protected:
    void SetUp() override { live_ = g_live_records.load(); }
    // Equality catches both directions: a higher count is a record that was never released, a
    // lower one a record deleted that the test did not make.
    void TearDown() override { EXPECT_EQ(g_live_records.load(), live_) << "records leaked or lost"; }
    int live_ = 0;
};

// ---- golden bytes ---------------------------------------------------------

TEST_F(Wire, IntegerElementIsItsKindThenItsValue) {
    // Kind and value are both written as the literal 29, so the test pins the number on the wire
    // and not just the name WQ_TYPE_INTEGER.
    Element* e = Element::allocate_int(29);
    std::vector<uint8_t> want;
    put_word(want, 29);
    put_word(want, 29);
    EXPECT_EQ(encode(*e), want);
    // Plain elements are not reference counted by these tests: whoever allocated or decoded one
    // frees it with deallocate.
    e->deallocate();
}

// The smallest framing of a record: element kind, record kind, then field number, value kind and
// value for each field, then the end marker. Here that is four words, a text of 8 bytes (length 2,
// two letters, two of padding) and one word, 28 bytes in all.
TEST_F(Wire, GoldenSmallRecord) {
    Held<TestMachine> m(new TestMachine);
    m->name = "n1";
    std::vector<uint8_t> want;
    put_word(want, WQ_TYPE_CONTEXT);
    put_word(want, kTestMachine);
    put_word(want, kSpecMachineName);
    put_word(want, WQ_TYPE_STRING);
    put_text(want, "n1");
    put_word(want, WQ_SPEC_END);
    EXPECT_EQ(encode(*m.p), want);
}

// Fields left at their defaults are written too, so a record with two host names still carries its
// zero number, empty name and empty lists. A change to the table's order or to a default step
// breaks this test.
TEST_F(Wire, GoldenRecordWithAVectorOfStrings) {
    Held<TestJob> job(new TestJob);
    job->hosts.insert("a");
    job->hosts.insert("bcd");
    std::vector<uint8_t> want;
    put_word(want, WQ_TYPE_CONTEXT);
    put_word(want, kTestJob);
    put_word(want, kSpecJobNumber);
    put_word(want, WQ_TYPE_INTEGER);
    put_word(want, 0);
    put_word(want, kSpecJobName);
    put_word(want, WQ_TYPE_STRING);
    // An empty text is its length word of 0 and nothing more.
    put_text(want, "");
    put_word(want, kSpecJobBig);
    put_word(want, WQ_TYPE_INT64);
    // A 64-bit integer fills two words, and so does the double of the next field, although its
    // kind is called FLOAT.
    put_word(want, 0);
    put_word(want, 0);
    put_word(want, kSpecJobLoad);
    put_word(want, WQ_TYPE_FLOAT);
    put_word(want, 0);
    put_word(want, 0);
    // The Vector<String> field: array kind, member kind, count, step, texts.
    put_word(want, kSpecJobHosts);
    put_word(want, WQ_TYPE_ARRAY);
    put_word(want, WQ_TYPE_STRING);
    put_word(want, 2);
    // The step is the 5 that TestJob's constructor gives the list, not something derived from the
    // two members.
    put_word(want, 5);
    put_text(want, "a");
    put_text(want, "bcd");
    put_word(want, kSpecJobPools);
    put_word(want, WQ_TYPE_ARRAY);
    put_word(want, WQ_TYPE_INTEGER);
    put_word(want, 0);
    put_word(want, 5);
    // Number 60010 goes out before 60007 and 60008: fields follow the order of the record's table,
    // not the order of their numbers.
    put_word(want, kSpecJobSizes);
    put_word(want, WQ_TYPE_ARRAY);
    put_word(want, WQ_TYPE_INT64);
    put_word(want, 0);
    put_word(want, 5);
    put_word(want, kSpecJobSteps);
    put_word(want, WQ_TYPE_ARRAY);
    put_word(want, WQ_TYPE_CONTEXT);
    put_word(want, 0);
    // TestJob gives steps no step of its own, so this 5 is the default of ContextVector. An empty
    // array still sends its count and step.
    put_word(want, 5);
    put_word(want, kSpecJobMachine);
    // An absent record keeps its field number and sends the null kind in place of a record, with
    // no value after it.
    put_word(want, WQ_TYPE_NULL);
    // job_startd_only goes to start daemons only: not on an unstamped stream.
    put_word(want, WQ_SPEC_END);
    EXPECT_EQ(encode(*job.p), want);
}

// Outside a record an array has no field number and no end marker: it starts at its kind and stops
// after its last member. The step of 5 is the default of Vector.
TEST_F(Wire, GoldenStringArrayElement) {
    Vector<String> names;
    names.insert("m1");
    Element* a = Element::allocate_array(names);
    std::vector<uint8_t> want;
    put_word(want, WQ_TYPE_ARRAY);
    put_word(want, WQ_TYPE_STRING);
    put_word(want, 1);
    put_word(want, 5);
    put_text(want, "m1");
    EXPECT_EQ(encode(*a), want);
    a->deallocate();
}

// ---- round trips ----------------------------------------------------------

void expect_same_job(TestJob* a, TestJob* b) {
    EXPECT_EQ(a->number, b->number);
    EXPECT_EQ(a->name, b->name);
    EXPECT_EQ(a->big, b->big);
    EXPECT_EQ(a->load, b->load);
    // Sizes are asserted before the loops so that no index runs past the shorter list. A failed
    // ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(a->hosts.size(), b->hosts.size());
    for (int i = 0; i < a->hosts.size(); ++i) EXPECT_EQ(a->hosts[i], b->hosts[i]);
    ASSERT_EQ(a->pools.size(), b->pools.size());
    for (int i = 0; i < a->pools.size(); ++i) EXPECT_EQ(a->pools[i], b->pools[i]);
    ASSERT_EQ(a->sizes.size(), b->sizes.size());
    for (int i = 0; i < a->sizes.size(); ++i) EXPECT_EQ(a->sizes[i], b->sizes[i]);
    EXPECT_EQ(a->hosts.step(), b->hosts.step());
    ASSERT_EQ(a->steps.size(), b->steps.size());
    for (int i = 0; i < a->steps.size(); ++i) {
        EXPECT_EQ(a->steps[i]->id, b->steps[i]->id);
        // Both sides must agree on having a machine before either name is read, so the test of one
        // side below is enough for both.
        ASSERT_EQ(!a->steps[i]->machine, !b->steps[i]->machine);
        if (a->steps[i]->machine) {
            EXPECT_EQ(a->steps[i]->machine->name, b->steps[i]->machine->name);
        }
    }
    ASSERT_EQ(!a->machine, !b->machine);
    if (a->machine) {
        EXPECT_EQ(a->machine->name, b->machine->name);
    }
    // Holds for the sample job only when its bytes were written for receiver kind 4. Under any
    // other flag the decoded side keeps 0, so callers encode with 0x24000003.
    EXPECT_EQ(a->startdOnly, b->startdOnly);
}

TEST_F(Wire, RoundTripKeepsEveryFieldAndConsumesEveryByte) {
    Held<TestJob> job(make_sample_job());
    bool consumed = false;
    Element* e = decode(encode(*job.p, 0x24000003), &consumed);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(consumed);
    auto* back = dynamic_cast<TestJob*>(e);
    ASSERT_NE(back, nullptr);
    Held<TestJob> held(back);
    // A count of 2 would mean that decoding kept a reference beside the vector's, and the step
    // would then outlive its job.
    EXPECT_EQ(back->steps[0]->display_ref(), 1);  // the decoded vector's reference
    expect_same_job(job.p, back);
}

TEST_F(Wire, DecodeIntoAnExistingRecordUpdatesItInPlace) {
    Held<TestJob> job(make_sample_job());
    std::vector<uint8_t> bytes = encode(*job.p);
    Held<TestJob> target(new TestJob);
    target->number = 1;
    DecodeBuffer buf(bytes);
    // A non-null element passed in is the target to fill; a null one asks the decoder to make a
    // new record through the factory.
    Element* e = target.p;
    ASSERT_EQ(Element::route_decode(buf.stream(), e), 1);
    EXPECT_EQ(e, target.p);
    EXPECT_EQ(target->number, 42);
    EXPECT_TRUE(buf.consumed());
    // A record of another kind is refused and the target left as it was.
    Held<TestMachine> m(new TestMachine);
    DecodeBuffer again(bytes);
    Element* me = m.p;
    // The bytes hold a job and the target is a machine. The refusal must leave the caller's
    // pointer alone, since the caller still owns what it points to.
    EXPECT_EQ(Element::route_decode(again.stream(), me), 0);
    EXPECT_EQ(me, m.p);
}

TEST_F(Wire, PlainElementsRoundTrip) {
    // The values are chosen to show lost bits: a negative number, one too wide for 32 bits, and
    // 0.25, which a binary fraction holds exactly, so both texts agree.
    std::vector<Element*> items = {Element::allocate_int(-3), Element::allocate_int64(-(1LL << 50)),
                                   Element::allocate_float(0.25), Element::allocate_string("text"),
                                   Element::allocate_undefined()};
    for (Element* e : items) {
        bool consumed = false;
        Element* back = decode(encode(*e), &consumed);
        ASSERT_NE(back, nullptr) << e->type_name();
        EXPECT_TRUE(consumed);
        EXPECT_EQ(back->type(), e->type());
        String a, b;
        e->to_string(a);
        back->to_string(b);
        EXPECT_EQ(a, b);
        back->deallocate();
        e->deallocate();
    }
    // A null element decodes to no element, successfully.
    Element* null = Element::allocate_null();
    DecodeBuffer buf(encode(*null));
    Element* none = nullptr;
    // The return value of 1 is what sets this apart from a failure, where the element is null as
    // well.
    EXPECT_EQ(Element::route_decode(buf.stream(), none), 1);
    EXPECT_EQ(none, nullptr);
    null->deallocate();
}

TEST_F(Wire, VectorOfRecordsRoundTrip) {
    // A vector of plain pointers releases nothing by itself; the two Held objects own the records
    // that it lists.
    Vector<Context*> v(0, 5);
    Held<TestMachine> a(new TestMachine), b(new TestMachine);
    a->name = "a";
    b->name = "b";
    v.insert(a.p);
    v.insert(b.p);
    EncodeBuffer enc;
    ASSERT_EQ(v.route(enc.stream()), 1);
    Vector<Context*> back(0, 5);
    DecodeBuffer dec(enc.bytes());
    ASSERT_EQ(back.route(dec.stream()), 1);
    EXPECT_TRUE(dec.consumed());
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(static_cast<TestMachine*>(back[1])->name, String("b"));
    // Each decoded member carries one reference, which the caller must let go because this vector
    // type does not do it.
    for (Context* c : back) c->rel_ref();
    // Every shorter input fails and leaves the vector as it was.
    std::vector<uint8_t> bytes = enc.bytes();
    // A cut inside the second record comes when the first is already built. That record must be
    // released as well, which the count in TearDown confirms.
    for (size_t n = 0; n < bytes.size(); ++n) {
        Vector<Context*> cut(0, 5);
        DecodeBuffer part(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
        EXPECT_EQ(cut.route(part.stream()), 0) << n;
        EXPECT_EQ(cut.size(), 0);
    }
}

// A record vector holds one reference on each member, grows by its step,
// keeps its step through a swap, and lets every member go when cleared;
// on the wire its step travels as given.
TEST_F(Wire, RecordVectorHoldsItsMembersAndKeepsItsStep) {
    const int live = g_live_records.load();
    {
        // Seven members at a step of 3 make the vector grow more than once, so records have to
        // survive being moved.
        ContextVector<TestStep> v(3);
        EXPECT_EQ(v.size(), 0);
        // An index outside the vector yields null, below zero as well as at or past the size.
        EXPECT_EQ(v[0], nullptr);
        for (int i = 0; i < 7; ++i) {
            auto* s = new TestStep;
            s->id = String::format("s%d", i);
            v.insert(s);
        }
        v.insert(nullptr);  // nothing to hold
        ASSERT_EQ(v.size(), 7);
        EXPECT_EQ(v[6]->id, String("s6"));
        EXPECT_EQ(v[7], nullptr);
        EXPECT_EQ(v[-1], nullptr);
        EXPECT_EQ(v[0]->display_ref(), 1);
        // Reserving room must carry the members over in order and leave the size alone.
        v.reserve(20);
        EXPECT_EQ(v[3]->id, String("s3"));

        ContextVector<TestStep> other(0);  // a step of 0 grows by one
        EXPECT_EQ(other.step(), 1);
        // The step moves with the members: v takes over the step of 1 and the empty content, other
        // takes the 3 and the seven records.
        other.swap(v);
        EXPECT_EQ(v.size(), 0);
        EXPECT_EQ(v.step(), 1);
        EXPECT_EQ(other.size(), 7);
        EXPECT_EQ(other.step(), 3);
        // The same record now sits in two vectors with one reference from each.
        v.insert(other[2]);
        EXPECT_EQ(other[2]->display_ref(), 2);
        other.clear();
        EXPECT_EQ(other.size(), 0);
        // Clearing released seven records and deleted six; the one that v also holds stays alive
        // with a single reference.
        EXPECT_EQ(g_live_records.load(), live + 1);
        EXPECT_EQ(v[0]->display_ref(), 1);

        // The step a peer gave travels back as it came.
        Held<TestJob> job(new TestJob);
        ContextVector<TestStep> steps(9);
        steps.insert(new TestStep);
        // Swapping is how the job's own list gets a step of 9, since the step of a vector is set
        // when it is built.
        job->steps.swap(steps);
        Held<TestJob> back(sent_and_back(job.p));
        ASSERT_NE(back.p, nullptr);
        EXPECT_EQ(back->steps.size(), 1);
        EXPECT_EQ(back->steps.step(), 9);
    }
    EXPECT_EQ(g_live_records.load(), live);
}

// A record vector with room for one record keeps it in its own word (a
// decoded job's step, node and task lists mostly hold one): it reads,
// grows past it, swaps, clears and travels as any other, and with room
// reserved for one or made by a step of one.
TEST_F(Wire, RecordVectorOfOneSlot) {
    const int live = g_live_records.load();
    {
        // Two ways to get room for exactly one record: growing by a step of 1, or a step of 5 with
        // one slot reserved beforehand.
        struct Case {
            const char* how;
            int step;
            int reserve;
        } cases[] = {{"a step of one", 1, 0}, {"room for one reserved", 5, 1}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.how);
            ContextVector<TestStep> v(c.step);
            if (c.reserve) v.reserve(c.reserve);
            auto named = [](const char* id) {
                auto* t = new TestStep;
                t->id = id;
                return t;
            };
            TestStep* first = named("first");
            v.insert(first);
            ASSERT_EQ(v.size(), 1);
            EXPECT_EQ(v[0], first);
            EXPECT_EQ(v[1], nullptr);
            EXPECT_EQ(first->display_ref(), 1);
            // Past the one slot: a block, the first record kept in front.
            TestStep* second = named("second");
            // The second insert has to change the storage form. The first record must keep its
            // place and its single reference while it moves from the vector's own word into the
            // block.
            v.insert(second);
            ASSERT_EQ(v.size(), 2);
            EXPECT_EQ(v[0], first);
            EXPECT_EQ(v[1], second);
            ContextVector<TestStep> one(1);
            one.insert(v[1]);
            EXPECT_EQ(second->display_ref(), 2);
            // One side holds its record in its own word and the other in a block, so the swap must
            // exchange the two forms and not just two pointers.
            one.swap(v);
            EXPECT_EQ(v.size(), 1);
            EXPECT_EQ(v[0], second);
            EXPECT_EQ(one.size(), 2);
            EXPECT_EQ(one[0], first);
            // Deletes first, which had no other holder, and takes second from two references to
            // the one that v holds.
            one.clear();
            EXPECT_EQ(one[0], nullptr);
            EXPECT_EQ(second->display_ref(), 1);
            v.clear();
            EXPECT_EQ(v.size(), 0);
            EXPECT_EQ(v[0], nullptr);
            // Checked inside the loop, so a leak is reported under the case that caused it.
            EXPECT_EQ(g_live_records.load(), live);
        }
        // Decoded, a list of one comes back with its one record and step.
        Held<TestJob> job(new TestJob);
        ContextVector<TestStep> steps(7);
        auto* only = new TestStep;
        only->id = "only";
        steps.insert(only);
        job->steps.swap(steps);
        Held<TestJob> back(sent_and_back(job.p));
        ASSERT_NE(back.p, nullptr);
        ASSERT_EQ(back->steps.size(), 1);
        EXPECT_EQ(back->steps[0]->id, String("only"));
        EXPECT_EQ(back->steps.step(), 7);
        // A second member after decoding grows as the vector's step says.
        back->steps.insert(new TestStep);
        EXPECT_EQ(back->steps.size(), 2);
        EXPECT_EQ(back->steps[0]->id, String("only"));
    }
    EXPECT_EQ(g_live_records.load(), live);
}

// The integer behind the job is a marker. If skipping stopped a word early or late, the next
// decode would not find an integer there, or bytes would be left over.
TEST_F(Wire, SkipReadsPastAnyElement) {
    Held<TestJob> job(make_sample_job());
    std::vector<uint8_t> bytes = encode(*job.p, 0x24000003);
    Element* i = Element::allocate_int(1);
    std::vector<uint8_t> tail = encode(*i);
    i->deallocate();
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    DecodeBuffer buf(bytes);
    ASSERT_EQ(Element::skip(buf.stream()), 1);
    Element* next = nullptr;
    ASSERT_EQ(Element::route_decode(buf.stream(), next), 1);
    EXPECT_EQ(next->type(), WQ_TYPE_INTEGER);
    next->deallocate();
    EXPECT_TRUE(buf.consumed());
}

// ---- a newer peer ---------------------------------------------------------

TEST_F(Wire, UnknownFieldsOfANewerPeerAreSkipped) {
    // NewerJob reports the same record kind as TestJob, so the decoder's factory makes a plain
    // TestJob that lacks the extra fields in its table.
    Held<NewerJob> newer(new NewerJob);
    newer->number = 7;
    newer->name = "after";
    newer->extraInt = 99;
    auto* unknown = new UnknownRecord;
    unknown->text = "inner";
    unknown->list.insert("x");
    // No factory exists for this kind, so the decoder must step over it by the kinds on the wire
    // without building a record. As the outermost element the same kind is refused.
    newer->extraRecord.reset(unknown);
    newer->extraList.insert("l1");
    auto* s = new TestStep;
    s->id = "extra";
    newer->extraSteps.insert(s);
    // Records of a kind this process does not make, in an array.
    newer->extraUnknowns.insert(new UnknownRecord);
    newer->extraUnknowns.insert(new UnknownRecord);
    auto* known = new TestStep;
    known->id = "known";
    newer->steps.insert(known);
    bool consumed = false;
    Element* e = decode(encode(*newer.p), &consumed);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(consumed);
    auto* job = dynamic_cast<TestJob*>(e);
    ASSERT_NE(job, nullptr);
    Held<TestJob> held(job);
    // Confirms that the older class was built; a NewerJob here would have known the fields and
    // nothing would have been skipped.
    EXPECT_EQ(dynamic_cast<NewerJob*>(job), nullptr);
    EXPECT_EQ(job->number, 7);
    EXPECT_EQ(job->name, String("after"));
    ASSERT_EQ(job->steps.size(), 1);
    EXPECT_EQ(job->steps[0]->id, String("known"));
}

// ---- route flag word and route filter -------------------------------------

TEST_F(Wire, RouteFlagSelectsFieldsByReceiver) {
    Held<TestJob> job(make_sample_job());
    struct Case {
        unsigned flag;
        int startdOnly;
    };
    // The sample's 9 arrives only for receiver kind 4. In the other cases the field is not sent
    // and the new job keeps the 0 from its initialiser, while number shows that the rest still
    // travels.
    for (Case c : {Case{0x24000003, 9}, Case{0x23000019, 0}, Case{0, 0}}) {
        Element* e = decode(encode(*job.p, c.flag));
        ASSERT_NE(e, nullptr);
        Held<TestJob> back(static_cast<TestJob*>(e));
        EXPECT_EQ(back->startdOnly, c.startdOnly) << std::hex << c.flag;
        EXPECT_EQ(back->number, 42);
    }
}

TEST_F(Wire, RouteScopeStampsAndRestoresTheWord) {
    EncodeBuffer buf;
    buf.stream().set_route_flag(0x23000019);
    {
        StreamRoute outer(buf.stream(), 0x24000003, [](Element*) { return 0; });
        EXPECT_EQ(StreamRoute::receiver(buf.stream()), 4);
        // This scope brings a flag but no filter. The flag replaces the outer one; the filter
        // stays in force.
        StreamRoute inner(buf.stream(), 0x25000058);
        EXPECT_EQ(StreamRoute::flag(buf.stream()), 0x25000058u);
        Element* i = Element::allocate_int(1);
        EXPECT_EQ(StreamRoute::enabled(buf.stream(), i), 0);  // the outer filter still applies
        i->deallocate();
    }
    // The scopes end in reverse order, inner first, so the word goes back through 0x24000003 to
    // the value set before either of them.
    EXPECT_EQ(buf.stream().route_flag(), 0x23000019u);
}

TEST_F(Wire, RouteFilterDropsContainedRecords) {
    Held<TestJob> job(make_sample_job());
    // A start order's filter: only the step being started, no machine records.
    int offered = 0;
    // Returning 0 drops a record and 1 keeps it. The counter is captured by reference because
    // encode works on its own copy of the filter.
    auto filter = [&offered](Element* e) {
        ++offered;
        if (e->sub_type() == kTestMachine) return 0;
        if (e->sub_type() == kTestStep) return static_cast<TestStep*>(e)->id == "node1.42.1" ? 1 : 0;
        return 1;
    };
    bool consumed = false;
    Element* e = decode(encode(*job.p, 0x24000003, filter), &consumed);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(consumed);
    Held<TestJob> back(static_cast<TestJob*>(e));
    // The count on the wire must be that of the steps that passed. With the full count of 2 the
    // decoder would look for another step and fail or misread what follows.
    ASSERT_EQ(back->steps.size(), 1);
    EXPECT_EQ(back->steps[0]->id, String("node1.42.1"));
    // A dropped record in a single field comes back as absent, just like one that was never set.
    EXPECT_FALSE(back->machine);
    EXPECT_EQ(offered, 3);  // two steps and the job's machine; the dropped step's machine is never reached
}

TEST_F(Wire, DaemonWordTravelsOnlyOnItsStream) {
    // Installed before anything is allocated: the cast two lines below is valid only because the
    // slot now makes a DaemonJob, and the decoder needs the same factory to have a place for the
    // word.
    Substitute<TestJob> sub(TestJob::_allocFcn, &DaemonJob::create);
    Held<TestJob> plain(make_sample_job());
    auto* dj = static_cast<DaemonJob*>(TestJob::_allocFcn());
    dj->number = 42;
    Held<DaemonJob> daemon(dj);
    daemon->word = 0x77;
    // Written to the store: the word follows the library's fields.
    Element* e = decode(encode(*daemon.p, 0x26000000));
    ASSERT_NE(e, nullptr);
    Held<DaemonJob> back(dynamic_cast<DaemonJob*>(e));
    ASSERT_NE(back.p, nullptr);
    EXPECT_EQ(back->word, 0x77);
    // Any other stream carries exactly what a plain job carries.
    Held<TestJob> same(new TestJob);
    same->number = 42;
    // Both jobs have number 42 and defaults elsewhere, so equal bytes show that the daemon's class
    // adds nothing to this stream, neither the word nor a different record kind.
    EXPECT_EQ(encode(*daemon.p, 0x27000000), encode(*same.p, 0x27000000));
}

// ---- factories ------------------------------------------------------------

TEST_F(Wire, ADaemonsFactoriesMakeItsSubclasses) {
    Held<TestJob> job(make_sample_job());
    std::vector<uint8_t> bytes = encode(*job.p, 0x24000003);
    {
        // The same bytes are first decoded with the standard factories, to show that the class
        // comes from the slot and not from the wire.
        Element* e = decode(bytes);
        Held<TestJob> base(static_cast<TestJob*>(e));
        EXPECT_EQ(dynamic_cast<DaemonJob*>(e), nullptr);
        EXPECT_EQ(dynamic_cast<DaemonStep*>(base->steps[0]), nullptr);
    }
    Substitute<TestJob> subJob(TestJob::_allocFcn, &DaemonJob::create);
    // Steps inside a job are made through their own slot, so replacing the job's factory alone
    // would leave them plain.
    Substitute<TestStep> subStep(TestStep::_allocFcn, &DaemonStep::create);
    Element* e = decode(bytes);
    ASSERT_NE(e, nullptr);
    Held<TestJob> daemon(static_cast<TestJob*>(e));
    EXPECT_NE(dynamic_cast<DaemonJob*>(e), nullptr);
    ASSERT_EQ(daemon->steps.size(), 2);
    for (int i = 0; i < 2; ++i) EXPECT_NE(dynamic_cast<DaemonStep*>(daemon->steps[i]), nullptr);
    expect_same_job(job.p, daemon.p);
}

// ---- bad input ------------------------------------------------------------

std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
    std::vector<uint8_t> out;
    for (uint32_t w : ws) put_word(out, w);
    return out;
}

// Well-formed at any depth, so nothing but the nesting can get it refused. One level is five words
// (kind, record kind, child field, null, end marker), and each further level adds four.
std::vector<uint8_t> nested(int levels) {
    std::vector<uint8_t> out;
    for (int i = 0; i < levels; ++i) {
        put_word(out, WQ_TYPE_CONTEXT);
        put_word(out, kTestNested);
        put_word(out, kSpecNestedChild);
    }
    put_word(out, WQ_TYPE_NULL);
    for (int i = 0; i < levels; ++i) put_word(out, WQ_SPEC_END);
    return out;
}

// The bytes are built by a function when the test runs, and the description also becomes part of
// the test's name.
struct BadCase {
    const char* what;
    std::function<std::vector<uint8_t>()> bytes;
};

class BadInput : public ::testing::TestWithParam<BadCase> {};

// Each input must be refused with no element handed back, with every record built along the way
// deleted again, and with at least one line in the log.
TEST_P(BadInput, FailsCleanlyWithALogLine) {
    int live = g_live_records.load();
    // Must exist before the decode, or the lines written by the refusal would be missed.
    LogCapture log(D_ALWAYS | D_STREAM);
    DecodeBuffer buf(GetParam().bytes());
    Element* e = nullptr;
    EXPECT_EQ(Element::route_decode(buf.stream(), e), 0);
    EXPECT_EQ(e, nullptr);
    EXPECT_GT(log.lines().size(), 0u);
    EXPECT_EQ(g_live_records.load(), live);
}

constexpr uint32_t T = WQ_TYPE_CONTEXT;

INSTANTIATE_TEST_SUITE_P(
    Table, BadInput,
    ::testing::Values(
        BadCase{"empty", [] { return std::vector<uint8_t>(); }}, BadCase{"kind only", [] { return words({T}); }},
        BadCase{"unknown kind",
                [] {
                    return words({9999, 1});
                }},
        BadCase{"kind beyond the table",
                [] {
                    // A huge but positive record kind: it has to be checked against the table's
                    // size before it is used to look up a factory.
                    return words({T, 0x7fffffff, 0});
                }},
        BadCase{"record kind without factory",
                [] {
                    return words({T, kTestUnknown, 0});
                }},
        BadCase{"missing end marker",
                [] {
                    return words({T, kTestMachine});
                }},
        BadCase{"text longer than allowed",
                [] {
                    return words({T, kTestMachine, kSpecMachineName, WQ_TYPE_STRING, 0x7fffffff});
                }},
        BadCase{"text longer than the input",
                [] {
                    // The text claims 64 bytes while four are left.
                    return words({T, kTestMachine, kSpecMachineName, WQ_TYPE_STRING, 64, 0});
                }},
        BadCase{"count above the bound",
                [] {
                    return words({T, kTestJob, kSpecJobHosts, WQ_TYPE_ARRAY, WQ_TYPE_STRING, 0x00200000, 5});
                }},
        BadCase{"negative count",
                [] {
                    // Read as a signed 32-bit count this is -1, so a check against the upper bound
                    // alone would let it through.
                    return words({T, kTestJob, kSpecJobHosts, WQ_TYPE_ARRAY, WQ_TYPE_STRING, 0xffffffff, 5});
                }},
        BadCase{"step above the bound",
                [] {
                    // The count is 0, so no member would ever be read. The step is bounded all the
                    // same, because later inserts grow the vector by it.
                    return words({T, kTestJob, kSpecJobPools, WQ_TYPE_ARRAY, WQ_TYPE_INTEGER, 0, 0x7fffffff});
                }},
        BadCase{"count larger than the input",
                [] {
                    // A million records are announced and none follows.
                    return words({T, kTestJob, kSpecJobSteps, WQ_TYPE_ARRAY, WQ_TYPE_CONTEXT, 1000000, 5});
                }},
        BadCase{"array of an unknown member kind",
                [] {
                    // Refused although the array is empty: the member kind is checked whatever the
                    // count.
                    return words({WQ_TYPE_ARRAY, 777, 0, 5});
                }},
        BadCase{"field of the wrong kind",
                [] {
                    // The text itself is sound, one letter padded to a word, so the refusal comes
                    // from its kind not matching the integer field.
                    return words({T, kTestJob, kSpecJobNumber, WQ_TYPE_STRING, 1, 0x78000000, 0});
                }},
        BadCase{"64-bit value in a 32-bit field",
                [] {
                    // The high word comes first, so the value is 4294967296. Cut down to 32 bits
                    // it would silently become 0.
                    return words({T, kTestJob, kSpecJobNumber, WQ_TYPE_INT64, 1, 0, 0});
                }},
        BadCase{"plain element in an array of records",
                [] {
                    // The array promises one record, but the member is an integer element of value
                    // 5.
                    return words({T, kTestJob, kSpecJobSteps, WQ_TYPE_ARRAY, WQ_TYPE_CONTEXT, 1, 5, 29, 5, 0});
                }},
        BadCase{"record of another kind in a record field",
                [] {
                    // A complete step record stands where the field takes a machine; storing it
                    // there would put the wrong class behind the reference.
                    return words({T, kTestJob, kSpecJobMachine, T, kTestStep, 0, 0});
                }},
        BadCase{"unknown field of an unknown kind",
                [] {
                    // An unknown field can be skipped when the kind of its value is known. With an
                    // unknown kind there is no telling where the value ends.
                    return words({T, kTestJob, 61234, 4242, 0});
                }},
        BadCase{"nesting too deep", [] { return nested(Element::kMaxDepth + 8); }},
        BadCase{"skipped records nested too deep",
                [] {
                    std::vector<uint8_t> out;
                    put_word(out, T);
                    put_word(out, kTestJob);
                    // Skipping builds no records but still has to follow them inward, so the depth
                    // bound must hold on this path as well as in normal decoding.
                    for (int i = 0; i < Element::kMaxDepth + 8; ++i) {
                        put_word(out, 61000 + i);  // unknown fields holding records of records
                        put_word(out, T);
                        put_word(out, kTestUnknown);
                    }
                    return out;
                }}),
    [](const ::testing::TestParamInfo<BadCase>& param) {
        std::string name;
        // Test names may hold letters, digits and underscores, so "kind only" becomes kind_only.
        // Two descriptions that differ in punctuation alone would clash. The cast is needed
        // because isalnum is undefined for negative values.
        for (const char* p = param.param.what; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(Wire, NestingWithinTheBoundDecodes) {
    // The child check below needs at least two levels, since the innermost record has a null
    // child.
    Element* e = decode(nested(Element::kMaxDepth / 2 - 1));
    ASSERT_NE(e, nullptr);
    Held<TestNested> held(static_cast<TestNested*>(e));
    EXPECT_TRUE(held->child);
}

TEST_F(Wire, EveryTruncationFailsCleanly) {
    Held<TestJob> job(make_sample_job());
    std::vector<uint8_t> bytes = encode(*job.p, 0x24000003);
    // Starts with no bytes at all and stops one byte short of the whole, so even a record that
    // lacks just the end of its last marker must be refused. Records built before the cut are
    // counted in TearDown.
    for (size_t n = 0; n < bytes.size(); ++n) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
        DecodeBuffer buf(cut);
        Element* e = nullptr;
        EXPECT_EQ(Element::route_decode(buf.stream(), e), 0) << "prefix of " << n << " bytes";
        EXPECT_EQ(e, nullptr);
    }
}

TEST_F(Wire, GarbageNeverCrashesOrLeaks) {
    Held<TestJob> job(make_sample_job());
    std::vector<uint8_t> bytes = encode(*job.p, 0x24000003);
    // A fixed seed repeats the same damage on each run, so a failing round can be reproduced.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bad = bytes;
        // One to four bytes change and the length stays the same. A change may hit harmless data,
        // so a successful decode is accepted and the result is simply released.
        int changes = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < changes; ++k) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
        DecodeBuffer buf(bad);
        Element* e = nullptr;
        // Decoding can succeed without an element, when the damage turns the first word into the
        // null kind.
        if (Element::route_decode(buf.stream(), e) && e) {
            auto* c = dynamic_cast<Context*>(e);
            if (c) {
                // A decoded record has no holder yet; taking a reference and dropping it is what
                // deletes it, together with the records it contains.
                c->get_ref();
                c->rel_ref();
            } else {
                e->deallocate();
            }
        }
    }
}

}  // namespace
