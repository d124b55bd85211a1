// Elements, records and configuration records: the defaults of their
// operation tables, the kind and field registries, the operators of plain
// values and the field table's fetch and insert.
#include <gtest/gtest.h>

#include <climits>

#include "ModelTestUtil.h"

namespace {

// An element that overrides only what it must.
class BareElement : public Element {
public:
    // With no flag the destructor reports nothing; a flag that is given must outlive the element,
    // since the destructor writes through it.
    explicit BareElement(bool* deleted = nullptr) : deleted_(deleted) {}
    ~BareElement() override {
        if (deleted_) *deleted_ = true;
    }
    // Borrows the integer kind so that type_name() has a registered name to return. The object is
    // no IntegerElement and holds no value, which is why the conversions below find nothing.
    int type() const override { return WQ_TYPE_INTEGER; }
    int route(WqStream&) override { return 1; }
    void clear() override {}
    int decode_body(WqStream&) override { return 1; }

private:
    bool* deleted_;
};

// Every conversion default answers 0 for "no value of this kind", and every operator default
// answers null. The variables start at 5, so the check on i shows that a refused conversion leaves
// its output alone.
TEST(ElementDefaults, TableOfDefaults) {
    BareElement e;
    EXPECT_EQ(e.sub_type(), e.type());
    EXPECT_STREQ(e.type_name(), "Integer");
    // Starts non-empty, so an empty result proves that the default to_string replaces the text and
    // does not merely leave it.
    String s("x");
    e.to_string(s);
    EXPECT_TRUE(s.empty());
    int i = 5;
    long long ll = 5;
    double d = 5;
    Vector<int> v;
    ELEM* elem = nullptr;
    EXPECT_EQ(e.to_int(i), 0);
    EXPECT_EQ(e.to_int64(ll), 0);
    EXPECT_EQ(e.to_float(d), 0);
    EXPECT_EQ(e.to_vector(v), 0);
    EXPECT_EQ(e.to_ELEM(elem), 0);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(e.arithmetic(&e, OP_PLUS), nullptr);
    EXPECT_EQ(e.logical(&e, OP_EQ), nullptr);
    EXPECT_EQ(e.unary_plus(), nullptr);
    EXPECT_EQ(e.unary_minus(), nullptr);
    EXPECT_EQ(e.unary_not(), nullptr);
    Vector<Context*> contexts;
    EXPECT_EQ(e.eval(contexts), nullptr);
}

// copy() hands back the same pointer, so an element and its "copy" together need one deallocate();
// a second would delete the object twice. The bare element is on the stack and must not be
// deallocated at all.
TEST(ElementDefaults, CopyIsTheSameObject) {
    Element* e = Element::allocate_int(3);
    EXPECT_EQ(e->copy(), e);
    BareElement bare;
    EXPECT_EQ(bare.copy(), &bare);
    e->deallocate();
}

// The flag lives in the test and not in the element, so it can still be read after the delete.
TEST(ElementDefaults, DeallocateDeletesAPlainElement) {
    bool deleted = false;
    (new BareElement(&deleted))->deallocate();
    EXPECT_TRUE(deleted);
}

// ---- registries -----------------------------------------------------------

struct KindCase {
    // Written as a literal in the table, so changing an enumerator's value fails the test and
    // cannot go by unnoticed.
    int number;
    int kind;
    const char* name;
};

class KindRegistry : public ::testing::TestWithParam<KindCase> {};

// Checks both directions of the contract: the enumerator still has its pinned number, and that
// number still has its name.
TEST_P(KindRegistry, NumbersOthersDependOnAndTheirNames) {
    EXPECT_EQ(GetParam().kind, GetParam().number);
    EXPECT_STREQ(type_to_string(GetParam().kind), GetParam().name);
}

// 123 stands for two kinds, so its name lists both. 999 lies below WQ_TYPE_BOUND but belongs to no
// kind, which shows that a number in range can still read "Unknown".
INSTANTIATE_TEST_SUITE_P(
    Pinned, KindRegistry,
    ::testing::Values(
        KindCase{6, WQ_TYPE_MACHINE, "WqMachine"}, KindCase{17, WQ_TYPE_CONTEXT, "Context"},
        KindCase{18, WQ_TYPE_CREDENTIAL, "Credential"}, KindCase{29, WQ_TYPE_INTEGER, "Integer"},
        KindCase{30, WQ_TYPE_JOB, "Job"}, KindCase{36, WQ_TYPE_NODE, "Node"},
        KindCase{43, WQ_TYPE_QUERY_PARMS, "QueryParms"}, KindCase{50, WQ_TYPE_STEP, "Step"},
        KindCase{52, WQ_TYPE_FIRST_MACHINE_DATA, "FirstMachineData"}, KindCase{55, WQ_TYPE_STRING, "String"},
        KindCase{56, WQ_TYPE_TASK, "Task"}, KindCase{83, WQ_TYPE_CKPT_PARMS, "CkptParms"},
        KindCase{84, WQ_TYPE_CKPT_UPDATE_DATA, "CkptUpdateData"}, KindCase{94, WQ_TYPE_SWITCH_ADAPTER, "SwitchAdapter"},
        KindCase{100, WQ_TYPE_RESERVATION, "Reservation"}, KindCase{123, WQ_TYPE_MCM_MANAGER, "CpuManager/McmManager"},
        KindCase{125, WQ_TYPE_MCM, "WqMcm"}, KindCase{999, 999, "Unknown"}));

// Registrations stay for the whole process, so the numbers from 77777 up are used by this test
// alone. A null name is ignored, and the number keeps its "SPECIFICATION_" form.
TEST(SpecificationNames, FixedNamesRegisteredNamesAndNumbers) {
    EXPECT_EQ(specification_name(22022), String("WQ_JOB_CLUSTER_FILE_FLAGS"));
    EXPECT_EQ(specification_name(5001), String("WQ_CONTEXT_LIST_ELEMENTS"));
    EXPECT_EQ(specification_name(3800), String("WQ_RESERVATION_ID"));
    TestJob::table();  // registers the fixture's names
    EXPECT_EQ(specification_name(kSpecJobHosts), String("job_hosts"));
    EXPECT_EQ(specification_name(77777), String("SPECIFICATION_77777"));
    // A number named twice keeps its first name.
    specification_register_name(77778, "first_name");
    specification_register_name(77778, "second_name");
    EXPECT_EQ(specification_name(77778), String("first_name"));
    specification_register_name(77779, nullptr);
    EXPECT_EQ(specification_name(77779), String("SPECIFICATION_77779"));
}

// A kind's first entry keeps its place. A later entry for the same kind reports registered() as
// false, and its destructor must not take the first one out of the table.
TEST(Factories, OneEntryPerKindFirstWins) {
    EXPECT_EQ(ElementFactory::find(kTestJob), &TestJob::_allocFcn);
    EXPECT_TRUE(TestJob::_allocFcn.registered());
    {
        // The braces end this entry's life before the last lookup of kTestJob, which would return
        // null if the destructor removed an entry that it does not own.
        AllocFcn<TestJob> second(kTestJob, &TestJob::allocate);
        EXPECT_FALSE(second.registered());
        EXPECT_EQ(ElementFactory::find(kTestJob), &TestJob::_allocFcn);
    }
    EXPECT_EQ(ElementFactory::find(kTestJob), &TestJob::_allocFcn);
    {
        // 1020 is a free number just below WQ_TYPE_BOUND (1024), so this entry does get
        // registered, and find() returns its address while it lives.
        AllocFcn<TestJob> local(1020, &TestJob::allocate);
        EXPECT_EQ(ElementFactory::find(1020), &local);
    }
    EXPECT_EQ(ElementFactory::find(1020), nullptr);  // gone with its entry
    // Numbers on both sides of the valid range, -1 and 1024, give null and are not used as an
    // index into the table.
    EXPECT_EQ(ElementFactory::find(-1), nullptr);
    EXPECT_EQ(ElementFactory::find(WQ_TYPE_BOUND), nullptr);
}

// ---- operators of plain values --------------------------------------------

struct OpCase {
    // Printed with each failed check, because the parameter itself would not tell which case it
    // was.
    const char* what;
    // Functions and not elements, so that each case makes its own operands and can deallocate them
    // without touching another case.
    Element* (*a)();
    Element* (*b)();
    Operator op;
    int kind;  // of the result; 0: no result
    // Compared with the result's to_string(); not looked at when kind is 0.
    const char* text;
};

Element* i7() {
    return Element::allocate_int(7);
}
Element* i2() {
    return Element::allocate_int(2);
}
Element* i0() {
    return Element::allocate_int(0);
}
// The largest 32-bit value: adding 2 gives 2147483649, which only a 64-bit result can hold.
Element* imax() {
    return Element::allocate_int(INT_MAX);
}
// Already the widest integer kind, so doubling it has no wider kind to go to and the operator
// answers null.
Element* lmax() {
    return Element::allocate_int64(LLONG_MAX);
}
// 1.5 is exact in binary, so 7 - 1.5 prints as exactly "5.500000".
Element* f15() {
    return Element::allocate_float(1.5);
}
// Differs from "abd" only in the third character, so the comparison has to read the whole text to
// find "abc" smaller.
Element* sa() {
    return Element::allocate_string("abc");
}
Element* sb() {
    return Element::allocate_string("abd");
}

class Operators : public ::testing::TestWithParam<OpCase> {};

// Runs one row of the table: makes both operands, applies the operator, then compares the result's
// kind and text, or expects null when the row has kind 0.
TEST_P(Operators, ResultKindAndValue) {
    const OpCase& c = GetParam();
    Element* a = c.a();
    Element* b = c.b();
    // Relies on the order of the Operator enum: values below OP_LT are arithmetic, OP_LT and above
    // are logical. An operator added on the wrong side would be sent to the wrong method here.
    Element* r = (c.op >= OP_LT) ? a->logical(b, c.op) : a->arithmetic(b, c.op);
    if (!c.kind) {
        EXPECT_EQ(r, nullptr) << c.what;
    } else {
        // Must stop the test, because the next lines dereference r.
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ(r->type(), c.kind) << c.what;
        String text;
        r->to_string(text);
        EXPECT_STREQ(text.c_str(), c.text) << c.what;
        r->deallocate();
    }
    // The operators do not consume their operands, and the result is a separate element, so all
    // three are given up one by one.
    a->deallocate();
    b->deallocate();
}

// Integers stay integers (7 / 2 gives 3) until the value no longer fits, then widen to 64 bits.
// One real operand makes the result real. Comparisons, "and" and "or" give the integer 1 or 0.
// Division by zero, 64-bit overflow, text with number and text arithmetic give null.
INSTANTIATE_TEST_SUITE_P(Table, Operators,
                         ::testing::Values(OpCase{"int plus", i7, i2, OP_PLUS, WQ_TYPE_INTEGER, "9"},
                                           OpCase{"int divide truncates", i7, i2, OP_DIVIDE, WQ_TYPE_INTEGER, "3"},
                                           OpCase{"divide by zero", i7, i0, OP_DIVIDE, 0, ""},
                                           OpCase{"int overflow widens", imax, i2, OP_PLUS, WQ_TYPE_INT64,
                                                  "2147483649"},
                                           OpCase{"64-bit overflow refused", lmax, i2, OP_MULTIPLY, 0, ""},
                                           OpCase{"mixed real", i7, f15, OP_MINUS, WQ_TYPE_FLOAT, "5.500000"},
                                           OpCase{"compare", i2, i7, OP_LT, WQ_TYPE_INTEGER, "1"},
                                           OpCase{"and", i7, i0, OP_AND, WQ_TYPE_INTEGER, "0"},
                                           OpCase{"or", i7, i0, OP_OR, WQ_TYPE_INTEGER, "1"},
                                           OpCase{"texts compare", sa, sb, OP_LT, WQ_TYPE_INTEGER, "1"},
                                           OpCase{"text with number", sa, i2, OP_EQ, 0, ""},
                                           OpCase{"text arithmetic", sa, sb, OP_PLUS, 0, ""}));

// A conversion refuses a value that does not fit and does not cut it down: 1 << 40 needs more than
// 32 bits, so to_int answers 0 while to_int64 succeeds.
TEST(PlainElements, ConversionsAndUnary) {
    Element* big = Element::allocate_int64(1LL << 40);
    int i = 0;
    EXPECT_EQ(big->to_int(i), 0);  // does not fit
    long long ll = 0;
    EXPECT_EQ(big->to_int64(ll), 1);
    EXPECT_EQ(ll, 1LL << 40);
    // INT_MIN has no positive 32-bit counterpart, so its negation, 2147483648, must come back as a
    // 64-bit element.
    Element* min = Element::allocate_int(INT_MIN);
    Element* neg = min->unary_minus();
    // Given up before neg is read, so the result must not refer to its operand.
    min->deallocate();
    ASSERT_NE(neg, nullptr);
    EXPECT_EQ(neg->type(), WQ_TYPE_INT64);
    neg->to_int64(ll);
    EXPECT_EQ(ll, 2147483648LL);
    // Any non-zero value counts as true, so "not" of 1 << 40 is 0, even though the low 32 bits of
    // that value are all zero.
    Element* n = big->unary_not();
    n->to_int(i);
    EXPECT_EQ(i, 0);
    for (Element* e : {big, neg, n}) e->deallocate();
}

// An array converts only to a vector of its own member kind, and its text is the members joined by
// single blanks.
TEST(PlainElements, ArrayConvertsToVectors) {
    Vector<String> names;
    names.insert("a");
    names.insert("b");
    Element* a = Element::allocate_array(names);
    Vector<String> back;
    ASSERT_EQ(a->to_vector(back), 1);
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back[1], String("b"));
    Vector<int> wrong;
    EXPECT_EQ(a->to_vector(wrong), 0);
    String text;
    a->to_string(text);
    EXPECT_EQ(text, String("a b"));
    // Job records are not a member kind for arrays, so nothing is made and nothing has to be given
    // up.
    EXPECT_EQ(Element::allocate_array(WQ_TYPE_JOB), nullptr);
    a->deallocate();
}

// ---- records --------------------------------------------------------------

TEST(ContextDefaults, TableOfDefaults) {
    // A new record starts with count 0 and belongs to nobody until the first get_ref.
    auto* c = new Context;
    EXPECT_EQ(c->type(), 17);
    EXPECT_EQ(c->sub_type(), 17);
    EXPECT_STREQ(c->type_name(), "Context");
    EXPECT_EQ(c->display_ref(), 0);
    EXPECT_EQ(c->verify_content(), 1);
    EncodeBuffer buf;
    // A plain Context has no fields to send, so routing it succeeds.
    EXPECT_EQ(c->routeFastPath(buf.stream()), 1);
    EXPECT_EQ(c->fetch_reference(nullptr), 0);
    EXPECT_EQ(c->fetch(static_cast<WQ_Specification>(1)), nullptr);
    EXPECT_EQ(c->fetch("anything"), nullptr);
    c->deallocate();  // no effect: a record dies by its count
    c->incr_ref();
    // decr_ref only counts: it reaches 0 here without deleting, and c is still used below. Only
    // rel_ref deletes at 0.
    c->decr_ref();
    EXPECT_EQ(c->display_ref(), 0);
    EXPECT_EQ(c->get_ref(nullptr), 1);
    EXPECT_EQ(c->rel_ref(nullptr), 0);  // deleted here
}

TEST(ContextRefCount, LastReleaseDeletesAndReturnsZero) {
    // Other tests may have left records alive, so the checks compare with this value and not with
    // zero.
    int before = g_live_records.load();
    auto* m = new TestMachine;
    EXPECT_EQ(m->get_ref("a"), 1);
    EXPECT_EQ(m->get_ref("b"), 2);
    EXPECT_EQ(m->rel_ref("b"), 1);
    EXPECT_EQ(g_live_records.load(), before + 1);
    EXPECT_EQ(m->rel_ref("a"), 0);
    EXPECT_EQ(g_live_records.load(), before);
}

// The count starts at 0, so this release would take it to -1. The statement runs in a child
// process, and the empty pattern accepts any message.
TEST(ContextRefCountDeathTest, ReleaseBelowZeroAborts) {
    EXPECT_DEATH(
        {
            auto* c = new Context;
            c->rel_ref(nullptr);
        },
        "");
}

TEST(ContextFields, FetchByNumberAndByKeyword) {
    TestJob* job = make_sample_job();
    job->get_ref();
    // A plain field comes back as an element that the caller must deallocate, unlike the record
    // field below.
    Element* e = job->fetch(static_cast<WQ_Specification>(kSpecJobNumber));
    ASSERT_NE(e, nullptr);
    int n = 0;
    EXPECT_EQ(e->to_int(n), 1);
    EXPECT_EQ(n, 42);
    e->deallocate();
    e = job->fetch("JOB_NAME");  // keywords match without case
    ASSERT_NE(e, nullptr);
    String name;
    e->to_string(name);
    EXPECT_EQ(name, String("node1.42"));
    e->deallocate();
    e = job->fetch("job_machine");
    EXPECT_EQ(e, job->machine.get());  // a record field gives the record itself
    e->deallocate();                   // and giving it up leaves it alone
    // The one reference is the job's own: neither fetch nor deallocate changed the count.
    EXPECT_EQ(job->machine->display_ref(), 1);
    EXPECT_EQ(job->fetch("no_such_field"), nullptr);
    EXPECT_EQ(job->fetch(static_cast<WQ_Specification>(1)), nullptr);
    job->rel_ref();
}

// insert takes over the element whether or not it stores it, so no call here is followed by a
// deallocate, not even the refused ones.
TEST(ContextFields, InsertStoresAndConsumes) {
    auto* job = new TestJob;
    job->get_ref();
    EXPECT_EQ(job->insert(static_cast<WQ_Specification>(kSpecJobNumber), Element::allocate_int(5)), 1);
    EXPECT_EQ(job->number, 5);
    EXPECT_EQ(job->insert(static_cast<WQ_Specification>(kSpecJobBig), Element::allocate_int(6)), 1);
    EXPECT_EQ(job->big, 6);  // an integer widens into a 64-bit field
    // Unlike the widening above, an integer is not turned into text: the name field refuses it.
    EXPECT_EQ(job->insert(static_cast<WQ_Specification>(kSpecJobName), Element::allocate_int(6)), 0);
    EXPECT_EQ(job->insert(static_cast<WQ_Specification>(1), Element::allocate_int(1)), 0);
    Vector<String> hosts;
    hosts.insert("h1");
    EXPECT_EQ(job->insert(static_cast<WQ_Specification>(kSpecJobHosts), Element::allocate_array(hosts)), 1);
    ASSERT_EQ(job->hosts.size(), 1);
    // Not referenced by the test, so the job's field becomes the only owner, and m dangles once
    // the field is cleared.
    auto* m = new TestMachine;
    EXPECT_EQ(job->insert(static_cast<WQ_Specification>(kSpecJobMachine), m), 1);
    EXPECT_EQ(m->display_ref(), 1);  // the field's reference
    // A null element is the way to empty a record field; it is accepted and not treated as a wrong
    // kind.
    EXPECT_EQ(job->insert(static_cast<WQ_Specification>(kSpecJobMachine), Element::allocate_null()), 1);
    EXPECT_FALSE(job->machine);  // m was deleted with the field's reference
    job->rel_ref();
}

// A configuration record whose do_insert keeps the value it is given.
class KeepingConfig : public WqConfig {
public:
    // Reads the value but does not delete the element: that is left to insert, which calls this.
    int do_insert(WQ_Specification, Element* e) override {
        if (!e) return 0;
        return e->to_int(kept);
    }
    int kept = 0;
};

// Tells when an inserted integer is deleted. Unlike BareElement, it needs a non-null flag.
class TrackedInteger : public IntegerElement {
public:
    TrackedInteger(int v, bool* deleted) : IntegerElement(v), deleted_(deleted) {}
    ~TrackedInteger() override { *deleted_ = true; }

private:
    bool* deleted_;
};

TEST(WqConfigInsert, PlainElementIsStoredThenDeleted) {
    auto* cfg = new KeepingConfig;
    cfg->get_ref();
    bool deleted = false;
    EXPECT_EQ(cfg->insert(static_cast<WQ_Specification>(1), new TrackedInteger(12, &deleted)), 1);
    EXPECT_EQ(cfg->kept, 12);
    EXPECT_TRUE(deleted);
    // A record is left to its count.
    auto* m = new TestMachine;
    // The test's own reference keeps m alive. A count of 1 after the insert shows that insert
    // neither kept a reference nor released this one.
    m->get_ref();
    cfg->insert(static_cast<WQ_Specification>(1), m);
    EXPECT_EQ(m->display_ref(), 1);
    m->rel_ref();
    cfg->rel_ref();
}

// A record is current while its generation matches global_config_count. Raising the count outdates
// those already made, a record made afterwards is current, and refresh() from such a record brings
// an old one up to date.
TEST(WqConfigGeneration, CurrentInUseAndRefresh) {
    auto* old = new KeepingConfig;
    old->get_ref();
    EXPECT_TRUE(old->isCurrent());
    // One reference is not yet "in use"; it takes a second holder, as the next lines show.
    EXPECT_FALSE(old->inUse());
    old->get_ref();
    EXPECT_TRUE(old->inUse());
    old->rel_ref();
    // The count is shared by the process and stays raised after this test, so other tests must not
    // expect a fixed value.
    WqConfig::global_config_count++;
    EXPECT_FALSE(old->isCurrent());
    auto* fresh = new KeepingConfig;
    fresh->get_ref();
    EXPECT_TRUE(fresh->isCurrent());
    EXPECT_EQ(old->refresh(fresh), 1);
    EXPECT_TRUE(old->isCurrent());
    EXPECT_EQ(old->refresh(nullptr), 0);
    EXPECT_EQ(old->reInit(), 1);
    EXPECT_EQ(old->merge(fresh), 1);
    EXPECT_EQ(old->getDynamicMachine(), nullptr);
    EXPECT_EQ(old->isUptoDate(), 0);
    fresh->rel_ref();
    old->rel_ref();
}

// The base class stores and sends nothing: encode answers 0 and leaves the buffer empty, and a
// field insert is refused although the element is still deleted.
TEST(ConfigContextDefaults, TableOfDefaults) {
    auto* c = new ConfigContext;
    c->get_ref();
    c->init("stanza1");
    EXPECT_EQ(c->getMyName(), String("stanza1"));
    EncodeBuffer buf;
    EXPECT_EQ(c->encode(buf.stream()), 0);
    EXPECT_TRUE(buf.bytes().empty());
    EXPECT_EQ(c->fetch(static_cast<WQ_Specification>(1)), nullptr);
    bool deleted = false;
    EXPECT_EQ(c->insert(static_cast<WQ_Specification>(1), new TrackedInteger(1, &deleted)), 0);
    EXPECT_TRUE(deleted);  // consumed like every insert
    // do_insert accepts a null element, while insert above answers 0 for a real one, so the two
    // results must not be taken for each other.
    EXPECT_EQ(c->do_insert(static_cast<WQ_Specification>(1), nullptr), 1);
    EXPECT_EQ(c->append(static_cast<WQ_Specification>(1), Element::allocate_int(1)), 0);
    EXPECT_EQ(c->verify(), 0);
    EXPECT_EQ(c->default_is_initialized(), 0);
    c->rel_ref();
}

// The pattern must appear in what the process writes before it ends, so dying for another reason
// with another message fails the test.
TEST(ConfigContextDeathTest, BaseInitDefaultEndsTheProcess) {
    EXPECT_DEATH(
        {
            ConfigContext* c = new ConfigContext;
            c->init_default();
        },
        "init_default");
}

}  // namespace
