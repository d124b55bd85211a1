// The wire form of the job model: pinned bytes, round trips through memory
// and a socket pair, the route filter and factory substitution.
#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "RecordsTestUtil.h"
#include "model/EncodedElement.h"
#include "records/CkptParms.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/MakeReservationParms.h"
#include "records/QueryRecords.h"
#include "records/Reservation.h"

namespace {

// Gives null both for a null element and for one of another class, so a null check on the result
// covers a failed decode as well as a record of the wrong kind.
template <class T>
T* as(Element* e) {
    return dynamic_cast<T*>(e);
}

// Takes a reference for the test and gives it back at scope end.
template <class T>
struct Held {
    // Null is accepted, so a decode result can be wrapped before the test has checked it.
    // operator-> does not check, which is why the tests assert on p before they go through the
    // holder.
    explicit Held(T* p) : p(p) {
        if (p) p->get_ref("test");
    }
    // Gives back under the same name the reference the constructor took. An object that something
    // else also holds, such as a record wrapped twice, stays usable through the other holder.
    ~Held() {
        if (p) p->rel_ref("test");
    }
    T* operator->() const { return p; }
    T* p;
};

TEST(RecordWire, CredentialBytesArePinned) {
    Held<Credential> c(new Credential("alice", 1001, "staff", 50));
    Vector<int> g;
    g.insert(50);
    g.insert(60);
    c->setGroups(g);
    // A record is two header words, then for each field its number, a kind word and the value,
    // then a zero word as its end. Here 55 stands before strings and 29 before plain integers. The
    // array writes 203, the kind of its members once, their count, a step word and the bare
    // members, so the two groups take seven words: 6005, 203, 29, 2, 5, 50, 60.
    std::string want = word(17) + word(18) +                    // record, Credential
                       word(6001) + word(55) + text("alice") +  // user name
                       word(6002) + word(29) + word(1001) +     // uid
                       word(6003) + word(55) + text("staff") +  // group name
                       word(6004) + word(29) + word(50) +       // gid
                       word(6005) + word(203) + word(29) + word(2) + word(5) + word(50) + word(60) +  // groups
                       word(0);
    // Both sides are turned to hex so that a mismatch prints readable digits and not raw bytes.
    EXPECT_EQ(hex(encode_plain(c.p)), hex(want));
}

TEST(RecordWire, ResourceRequirementBytesArePinned) {
    Held<WqResourceReq> r(new WqResourceReq("ConsumableCpus", 2));
    // The amount 2 is a 64-bit value under kind 201, sent as the high word 0 and then the low word
    // 2. The constructor is given a name and an amount; the 0 under 3003 and the 1 under 3004 are
    // what a new requirement holds by itself, so a changed starting value breaks this test too.
    std::string want = word(17) + word(143) + word(3000) + word(55) + text("ConsumableCpus") + word(3002) + word(201) +
                       word(0) + word(2) + word(3003) + word(29) + word(0) + word(3004) + word(29) + word(1) + word(0);
    EXPECT_EQ(hex(encode_plain(r.p)), hex(want));
}

// The two words of a 64-bit value, high word first as XDR wants it. Going through the unsigned
// type keeps the bits of a negative number and makes the shift well defined: -2 gives ffffffff and
// then fffffffe.
std::string hyper(long long v) {
    auto u = static_cast<unsigned long long>(v);
    return word(static_cast<uint32_t>(u >> 32)) + word(static_cast<uint32_t>(u));
}

// A StepVars record holding only `fields` (spec and element form each).
Element* decode_step_vars(const std::string& fields, bool* ok) {
    // Header words of a step variables record, the caller's fields as they are, and the zero that
    // ends the field list. The fields are not checked here, so a caller can pass malformed ones on
    // purpose.
    std::string plain = word(17) + word(133) + fields + word(0);
    XDR x;
    xdrmem_create(&x, plain.data(), static_cast<u_int>(plain.size()), XDR_DECODE);
    // Stays null when the record is refused; the caller tells the two outcomes apart by this as
    // well as by ok.
    Element* e = nullptr;
    {
        // The stream works on x, so this scope ends it before xdr_destroy. ok asks for two things:
        // that the decode succeeded and that it stopped exactly at the end of the bytes. A decoder
        // that left words unread would report false.
        WqStream s(&x);
        *ok = Element::route_decode(s, e) && xdr_getpos(&x) == plain.size();
    }
    xdr_destroy(&x);
    return e;
}

// A limit is a plain value on the wire: a 64-bit array of hard and soft (a
// process limit also its two words), growth step 5.
TEST(RecordWire, LimitsTravelAsTheirValues) {
    Held<StepVars> v(new StepVars);
    // The first argument is the hard limit and the second the soft one, which is also their order
    // on the wire.
    v->cpuLimit.set(3600, 3000);
    v->cpuLimit.edit()->word1 = 7;
    v->cpuLimit.edit()->word2 = -2;
    v->wallClockLimit.set(-1, 60);
    std::string plain = encode_plain(v.p);
    // Four members: hard, soft and the two extra words of a process limit. The words are plain
    // ints in memory but travel as 64-bit members, so the -2 has to arrive sign-extended.
    std::string cpu =
        word(23041) + word(203) + word(201) + word(4) + word(5) + hyper(3600) + hyper(3000) + hyper(7) + hyper(-2);
    // The wall clock limit has no extra words, hence the count 2. Its hard value of -1 is sent as
    // it stands, with all 64 bits set.
    std::string wall = word(23048) + word(203) + word(201) + word(2) + word(5) + hyper(-1) + hyper(60);
    // Searched for within the bytes and not compared as a whole, so the other fields that step
    // variables write do not matter here.
    EXPECT_NE(plain.find(cpu), std::string::npos) << hex(plain);
    EXPECT_NE(plain.find(wall), std::string::npos) << hex(plain);

    struct Case {
        const char* what;
        std::vector<long long> values;
        bool ok;
        long long hard, soft;
        int word1;
    };
    // Two members are the least a limit accepts. With {10, 9} word1 keeps its 0; with six members
    // the third, 8, becomes word1, and the trailing 6 and 5 still have to be read past so that the
    // end of the record is found. Too few members refuse the whole record, not just the limit.
    const Case cases[] = {
        {"two values keep the words", {10, 9}, true, 10, 9, 0},
        {"members past the four are read and dropped", {10, 9, 8, 7, 6, 5}, true, 10, 9, 8},
        {"one value is refused", {10}, false, 0, 0, 0},
        {"no value is refused", {}, false, 0, 0, 0},
    };
    // No lines are asked of it; it lives through the loop so that whatever the refused rows log is
    // recorded by it.
    Capture quiet;
    for (const Case& c : cases) {
        // The count is taken from the values that follow, so the array itself is well formed in
        // each row. A refusal therefore comes from the number of members and not from a record cut
        // short.
        std::string field =
            word(23041) + word(203) + word(201) + word(static_cast<uint32_t>(c.values.size())) + word(5);
        for (long long x : c.values) field += hyper(x);
        bool ok = false;
        Element* e = decode_step_vars(field, &ok);
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(e != nullptr, c.ok) << c.what;
        // A refused row ends here, so the zeros it lists for hard, soft and word1 are not compared
        // with anything.
        if (!e) continue;
        Held<StepVars> back(as<StepVars>(e));
        EXPECT_EQ(back->cpuLimit.hard(), c.hard) << c.what;
        EXPECT_EQ(back->cpuLimit.soft(), c.soft) << c.what;
        EXPECT_EQ(back->cpuLimit.get().word1, c.word1) << c.what;
        // The kind is not among the bytes built above, so it has to be the one the step variables
        // gave their own limit; decoding must not overwrite it.
        EXPECT_EQ(back->cpuLimit.kind(), WqLimit::CPU) << c.what;
    }
}

TEST(RecordWire, CredentialCarriesNamesAndIdsOnly) {
    Held<Credential> c(new Credential("alice", 1001, "staff", 50));
    std::vector<std::string> names;
    // Walks the field table itself, so the comparison pins the names, their order and their
    // number. A field added to the credential fails here until the list is extended on purpose.
    c->fields()->for_each([&](const FieldTable::Field& f) { names.push_back(f.name); });
    EXPECT_EQ(names, (std::vector<std::string>{"uname", "uid", "gname", "gid", "groups"}));
}

enum class Via { Memory, Socket };

// The parameter picks the way the bytes travel; the checks in the body are the same for both.
class JobRoundTrip : public ::testing::TestWithParam<Via> {};

TEST_P(JobRoundTrip, ThreeStepJobArrivesWithEveryField) {
    Held<Job> job(make_sample_job());
    bool consumed = false;
    // Memory encodes first and decodes afterwards, while the socket way has writer and reader
    // running at the same time in two threads. Both report through consumed whether the record
    // held more than the decoder took.
    Element* got = GetParam() == Via::Memory ? decode_memory(encode_memory(job.p), &consumed)
                                             : socket_round_trip(job.p, &consumed);
    ASSERT_NE(got, nullptr);
    // The decoded element is wrapped before its class is checked by the next assertion. The null
    // check above comes first so that a failed decode and an element of another class show up as
    // different failures.
    Held<Job> back(as<Job>(got));
    ASSERT_NE(back.p, nullptr);
    // Leftover bytes would mean that writer and reader disagree about the record, even if the
    // fields that were compared happen to match.
    EXPECT_TRUE(consumed);
    EXPECT_EQ(difference(job.p, back.p), "");
    // Links that are not fields: steps belong to the decoded job, and
    // machine entries point at the registered machines.
    ASSERT_EQ(back->stepCount(), 3);
    // The identifier is made of the schedd host, a dot and the job number; a step adds a dot and
    // its own number, so the last step is sched.example.com.42.2.
    EXPECT_EQ(String("sched.example.com.42"), back->id());
    for (int i = 0; i < 3; ++i) {
        Step* s = back->step(i);
        // A link back to the decoded job, not to the one that was sent, which is still alive in
        // this process.
        EXPECT_EQ(s->job(), back.p);
        EXPECT_EQ(s->id(), String::format("sched.example.com.42.%d", i));
        EXPECT_EQ(s->machineCount(), 3);
        // Compares pointers, not names. Sender and receiver share one process and so one set of
        // registered machines, and the decoded entry must lead to the registered object and not to
        // a copy of it.
        EXPECT_EQ(s->getFirstMachine(), Machine::find_machine("m1.example.com"));
        // Asserted, not just expected, because the lines below index nodes 0 and 1.
        ASSERT_EQ(s->nodeCount(), 2);
        WqMachine* m3 = Machine::find_machine("m3.example.com");
        EXPECT_EQ(s->nodes()[0]->usageOf(m3)->instances(), 1);
        EXPECT_EQ(s->nodes()[1]->usageOf(Machine::find_machine("m2.example.com"))->instances(), 2);
        EXPECT_EQ(s->statusOf(m3)->state(), Status::RUNNING);
    }
    // Equality with both bits joined also shows that no other flag was picked up on the way.
    EXPECT_EQ(back->step(2)->flags(), USER_HOLD | MAX_STEPS_SCHEDULED);
    EXPECT_EQ(back->step(1)->stepVars().cpuLimit.get().word1, 7);
    EXPECT_EQ(back->credential()->uname(), String("alice"));
}

// The lambda supplies the suffix of the test name. GoogleTest takes letters, digits and
// underscores there, so the names are written without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Streams, JobRoundTrip, ::testing::Values(Via::Memory, Via::Socket),
                         [](const auto& i) { return i.param == Via::Memory ? "Memory" : "SocketPair"; });

// Each parameter record and the reservation arrive whole too.
TEST(RecordWire, ParameterRecordsAndReservationRoundTrip) {
    // The records are built bare and get their references in the loop below. Set fields hold
    // values that differ between records, so a value that ended up in the wrong field shows in the
    // comparison.
    auto* q = new QueryParms(3);
    q->flags = QueryParms::QUERY_USER | QueryParms::QUERY_HOST;
    q->users.insert("alice");
    q->hosts.insert("m1");
    q->filter2 = 9;
    auto* r = new Reservation;
    r->reservation_id = "sched.1.r";
    r->reserved_nodes.insert("m1.example.com");
    r->mode = RESERVATION_SHARED;
    r->state = RESERVATION_ACTIVE;
    auto* h = new WqHoldParms(4);
    h->holdType = WqHoldParms::SYSTEM;
    h->jobs.insert("sched.1");
    auto* c = new CkptUpdateData;
    c->stepId = "sched.1.0";
    c->event = 3;
    c->wallClockLeft = 42;
    h->origin = 2;
    auto* x = new WqCancelParms;
    x->users.insert("bob");
    x->reason = "why";
    auto* p = new WqPrioParms;
    p->prioType = 1;
    // A negative value, to show that the sign of a plain integer survives the trip.
    p->value = -5;
    p->steps.insert("sched.1.0");
    auto* fj = new WqFavorjobParms;
    fj->favorType = 1;
    fj->jobs.insert("sched.2");
    auto* fu = new WqFavoruserParms;
    fu->users.insert("carol");
    auto* k = new CkptParms(94);
    k->stepId = "sched.1.0";
    k->replyHost = "m1";
    k->replyPort = 40001;
    k->privileged = 1;
    k->ckptTimeLimit.set(600, 300);
    k->type = CkptParms::ABORT;
    k->option = 0;
    k->text = "alice";
    // The last records but one are made in place and travel with just what their constructors set,
    // so fields left at their starting values are covered too.
    Context* all[] = {q, r, h, c, x, p, fj, fu, new StartParms(1), new WqPreemptParms(2), new CtlParms(5), k};
    for (Context* e : all) {
        // Takes over the record for this turn of the loop and gives it back at the end of the
        // turn, together with the decoded copy.
        Held<Context> held(e);
        bool consumed = false;
        // The cast goes to the common base, which any of these records satisfies. That is why the
        // kind is compared separately below: without it a record decoded as another kind would get
        // past the null check.
        Held<Context> back(as<Context>(decode_memory(encode_memory(e), &consumed)));
        ASSERT_NE(back.p, nullptr) << e->type_name();
        EXPECT_EQ(back->sub_type(), e->sub_type());
        EXPECT_TRUE(consumed);
        EXPECT_EQ(difference(e, back.p), "") << e->type_name();
    }
}

// The query answers' records: a floating resource's bytes are pinned; a
// matrix with a machine row and a figures record come back as sent, every
// byte read.
TEST(RecordWire, QueryAnswerRecords) {
    Held<WqFloatingResource> f(new WqFloatingResource("licence", 8, 3));
    // Both counts are 64-bit values under kind 201, each sent as a zero high word and the number
    // itself. Pinning the bytes catches a change that writer and reader make together, which a
    // round trip cannot notice.
    std::string want = word(17) + word(190) + word(2900) + word(55) + text("licence") + word(2903) + word(201) +
                       word(0) + word(8) + word(2904) + word(201) + word(0) + word(3) + word(0);
    EXPECT_EQ(hex(encode_plain(f.p)), hex(want));

    auto* node = new WqGangNode;
    node->name = "m1";
    node->cpus = 2;
    node->slots.insert("sched.1.0");
    // An empty slot is an entry like any other and has to keep its place in the list, so the node
    // comes back with two slots and not one.
    node->slots.insert("");
    auto* matrix = new WqGangMatrix;
    matrix->time_slices = 1;
    matrix->expanded = 0;
    matrix->nodes.insert(node);
    auto* stat = new WqRxgStat;
    stat->step = "sched.1.0";
    // Does not fit 32 bits: the high word is 256 and the low word 0, so a path that kept just the
    // low half would return 0.
    stat->cpu_total = 1LL << 40;
    stat->cpu_snapshot = 7;
    stat->memory_snapshot = 300;
    // Also beyond 32 bits, with 1 in the high word and 705032704 in the low one.
    stat->memory_high_water = 5000000000LL;
    // f.p is already held above and gets a second reference in the loop, so giving that one back
    // does not end it. The last entry is a matrix without rows, which has to travel as well.
    Context* all[] = {f.p, matrix, stat, new WqGangMatrix};
    for (Context* e : all) {
        Held<Context> held(e);
        bool consumed = false;
        Held<Context> back(as<Context>(decode_memory(encode_memory(e), &consumed)));
        ASSERT_NE(back.p, nullptr) << e->type_name();
        EXPECT_EQ(back->sub_type(), e->sub_type());
        EXPECT_TRUE(consumed);
        EXPECT_EQ(difference(e, back.p), "") << e->type_name();
    }
}

TEST(RecordWire, RouteFilterLeavesOutRefusedRecords) {
    Held<Job> job(make_sample_job());
    WqMachine* m2 = Machine::find_machine("m2.example.com");
    std::string bytes;
    {
        // The scope ends the route and the stream before the bytes are decoded, so the filter has
        // no part in reading them back.
        WqStream s(new MemoryDesc());
        // Refuse machine m2, every task of type 1 and the last step.
        StreamRoute route(s, 0x24000003, [&](Element* e) -> int {
            // Compared by address: the machine lists refer to the registered object, so this one
            // test refuses m2 wherever a step or a node leads to it.
            if (e == m2) return 0;
            // The kind is tested first because static_cast does not check; the order of the two
            // conditions is what makes the downcast valid.
            if (e->sub_type() == WQ_TYPE_TASK && static_cast<Task*>(e)->isMaster()) return 0;
            if (e->sub_type() == WQ_TYPE_STEP && static_cast<Step*>(e)->number() == 2) return 0;
            return 1;
        });
        ASSERT_TRUE(job->route(s));
        // Closes the record and pushes it out. It has to come before take_buffer, so that what is
        // taken is a complete record with its marks.
        ASSERT_TRUE(s.endofrecord(true));
        datum d;
        ASSERT_TRUE(s.take_buffer(d));
        // Copied with the explicit size, since the bytes contain zeros that would end a C string.
        // The buffer came from take_buffer and is the caller's to free, with delete[].
        bytes.assign(d.bytes, d.size);
        delete[] d.bytes;
    }
    Held<Job> back(as<Job>(decode_memory(bytes)));
    ASSERT_NE(back.p, nullptr);
    // Steps 0 and 1 are left of 0, 1 and 2. That the job decodes at all shows that a refused
    // member is left out whole, without a gap or a count that no longer matches.
    ASSERT_EQ(back->stepCount(), 2);
    for (int i = 0; i < 2; ++i) {
        Step* s = back->step(i);
        // Three machines less m2. Its status has to go with it, or a status would be left for a
        // machine the step no longer lists.
        EXPECT_EQ(s->machineCount(), 2);
        EXPECT_EQ(s->statusOf(m2), nullptr);
        for (int n = 0; n < s->nodeCount(); ++n) {
            Node* node = s->nodes()[n];
            // Each node is sent a master and a parallel task; with the master refused the parallel
            // one moves up to index 0.
            EXPECT_EQ(node->taskCount(), 1);
            EXPECT_FALSE(node->tasks()[0]->isMaster());
            EXPECT_EQ(node->usageOf(m2), nullptr);
        }
    }
}

TEST(RecordWire, NodeFilterLeavesOutNodes) {
    Held<Job> job(make_sample_job());
    WqStream s(new MemoryDesc());
    // The filter returns 0 to refuse an element and another value to let it through. Here the flag
    // word is 0, which shows that the filter works without the flags used above.
    StreamRoute route(s, 0, [](Element* e) { return e->sub_type() == WQ_TYPE_NODE ? 0 : 1; });
    ASSERT_TRUE(job->route(s));
    ASSERT_TRUE(s.endofrecord(true));
    datum d;
    ASSERT_TRUE(s.take_buffer(d));
    std::string bytes(d.bytes, d.size);
    delete[] d.bytes;
    Held<Job> back(as<Job>(decode_memory(bytes)));
    ASSERT_NE(back.p, nullptr);
    // The nodes are gone but the step's own machine list is whole: it is a separate field and does
    // not depend on the nodes.
    EXPECT_EQ(back->step(0)->nodeCount(), 0);
    EXPECT_EQ(back->step(0)->machineCount(), 3);
}

// A daemon that installs its own classes gets them from every decoder.
class MyJob : public Job {
public:
    // Returns the base pointer because the factory slot of the base class has to accept the
    // function.
    static Job* make() { return new MyJob; }
};
class MyStep : public Step {
public:
    static Step* make() { return new MyStep; }
};

TEST(RecordWire, DecoderMakesTheRegisteredSubclasses) {
    Held<Job> job(make_sample_job());
    // Encoded before the factories are replaced, so the bytes come from plain jobs and steps and
    // carry nothing of the subclasses.
    std::string bytes = encode_memory(job.p);
    auto old_job = Job::_allocFcn.get();
    auto old_step = Step::_allocFcn.get();
    Job::_allocFcn = &MyJob::make;
    Step::_allocFcn = &MyStep::make;
    Element* got = decode_memory(bytes);
    // Put back right after the decode and ahead of the first assertion. A failing ASSERT leaves
    // the test at once, and the factories are shared by the whole process, so later tests would
    // otherwise get the subclasses.
    Job::_allocFcn = old_job;
    Step::_allocFcn = old_step;
    Held<Job> back(as<Job>(got));
    ASSERT_NE(back.p, nullptr);
    EXPECT_NE(dynamic_cast<MyJob*>(back.p), nullptr);
    // The steps are made deep inside the job's decoding, so this shows that nested records go
    // through their factory just as the outermost one does.
    for (int i = 0; i < back->stepCount(); ++i) EXPECT_NE(dynamic_cast<MyStep*>(back->step(i)), nullptr);
    EXPECT_EQ(difference(job.p, back.p), "");
}

TEST(RecordWire, TruncatedJobIsRefusedAtEveryLength) {
    Held<Job> job(make_sample_job());
    std::string plain = encode_plain(job.p);
    // Makes sure that there is something to cut; with a tiny or empty encoding the loop below
    // would prove little or nothing.
    ASSERT_GT(plain.size(), 100u);
    Capture quiet;
    // Cut the element form at many places: each decode fails cleanly.
    for (size_t cut = 0; cut < plain.size(); cut += 4 * 37) {
        std::string part = plain.substr(0, cut);
        XDR x;
        xdrmem_create(&x, part.data(), static_cast<u_int>(part.size()), XDR_DECODE);
        {
            WqStream s(&x);
            Element* e = nullptr;
            EXPECT_FALSE(Element::route_decode(s, e)) << "cut at " << cut;
            // A failed decode must hand out nothing, not a job that is half filled, since the
            // caller would have no way to tell how far it got.
            EXPECT_EQ(e, nullptr);
        }
        xdr_destroy(&x);
    }
}

TEST(RecordWire, EntryOfUnknownMachineIsDropped) {
    Held<Step> step(new Step);
    // get_machine registers a machine that is missing, whereas find_machine just looks. The entry
    // sent under this name can therefore be resolved when it comes back.
    WqMachine* known = Machine::get_machine("known.example.com");
    step->addMachine(known);
    step->addMachine(Machine::get_machine("gone.example.com"));
    std::string bytes = encode_plain(step.p);
    // Rename the second entry on the wire to a machine nobody knows.
    size_t at = bytes.find("gone.example.com");
    ASSERT_NE(at, std::string::npos);
    // Four letters replace four letters, so the length word and the padding of the XDR string stay
    // right. A name of another length would make the record malformed and test something else.
    bytes.replace(at, 4, "lost");
    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    // Opened before the decode so that the line about the dropped entry is recorded.
    Capture log;
    {
        WqStream s(&x);
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(s, e));
        Held<Step> back(as<Step>(e));
        // One unknown machine costs its own entry and not the step: the decode succeeds and the
        // known machine stays first in the list.
        EXPECT_EQ(back->machineCount(), 1);
        EXPECT_EQ(back->getFirstMachine(), known);
    }
    xdr_destroy(&x);
    EXPECT_TRUE(log.contains("lost.example.com"));
    // Decoding must look the name up without registering it, or data from outside could add
    // machines to this process.
    EXPECT_EQ(Machine::find_machine("lost.example.com"), nullptr);
}

}  // namespace

namespace {

// Every record kind keeps its field numbers inside its own block, each
// number once.
TEST(FieldNumbers, EachRecordKindKeepsToItsBlock) {
    // Both bounds belong to the block.
    struct Block {
        int kind;
        int low, high;
    };
    // Several kinds may share a block, as the three adapter kinds or step and step list do, and
    // the resource block lies inside the machine one. A number therefore has a meaning just
    // together with its record kind, and the test asks for uniqueness within a kind, not across
    // kinds.
    const Block blocks[] = {
        {WQ_TYPE_RESOURCE_REQ, 3000, 3099},
        {WQ_TYPE_RESERVATION, 3800, 3899},
        {WQ_TYPE_CREDENTIAL, 6000, 6999},
        {WQ_TYPE_JOB, 22000, 22999},
        {WQ_TYPE_STEP_VARS, 23000, 23999},
        {WQ_TYPE_MACHINE, 25000, 25999},
        {WQ_TYPE_RESOURCE, 25200, 25249},
        {WQ_TYPE_ADAPTER, 26000, 26999},
        {WQ_TYPE_ADAPTER_REQ, 26000, 26999},
        {WQ_TYPE_ADAPTER_USAGE, 26000, 26999},
        {WQ_TYPE_STEP, 40000, 40999},
        {WQ_TYPE_STEP_LIST, 40000, 40999},
        {WQ_TYPE_STATUS, 41000, 41999},
        {WQ_TYPE_NODE, 42000, 42999},
        {WQ_TYPE_NODE_MACHINE_USAGE, 42000, 42999},
        {WQ_TYPE_TASK, 43000, 43999},
        {WQ_TYPE_TASK_VARS, 43000, 43999},
        {WQ_TYPE_TASK_INSTANCE, 43000, 43999},
        {WQ_TYPE_CKPT_UPDATE_DATA, 44000, 44999},
        {WQ_TYPE_CKPT_PARMS, 45000, 45999},
        {WQ_TYPE_QUERY_PARMS, 45000, 45999},
        {WQ_TYPE_START_PARMS, 45000, 45999},
        {WQ_TYPE_PREEMPT_PARMS, 45000, 45999},
        {WQ_TYPE_HOLD_PARMS, 45000, 45999},
        {WQ_TYPE_CTL_PARMS, 45000, 45999},
        {WQ_TYPE_CANCEL_PARMS, 45000, 45999},
        {WQ_TYPE_PRIO_PARMS, 45000, 45999},
        {WQ_TYPE_FAVORJOB_PARMS, 45000, 45999},
        {WQ_TYPE_FAVORUSER_PARMS, 45000, 45999},
        {WQ_TYPE_REMOVE_RESERVATION_PARMS, 45000, 45999},
        {WQ_TYPE_MAKE_RESERVATION_PARMS, 45000, 45999},
        {WQ_TYPE_CHANGE_RESERVATION_PARMS, 45000, 45999},
        {WQ_TYPE_BIND_PARMS, 45000, 45999},
        {WQ_TYPE_MODIFY_PARMS, 45000, 45999},
        {WQ_TYPE_SCHEDD_PERF_DATA, 48000, 48999},
        {WQ_TYPE_STARTD_PERF_DATA, 49000, 49999},
        {WQ_TYPE_FLOATING_RESOURCE, 2900, 2999},
        {WQ_TYPE_GANG_MATRIX, 51000, 51099},
        {WQ_TYPE_GANG_NODE, 51100, 51199},
        {WQ_TYPE_RXG_STAT, 51200, 51299},
    };
    for (const Block& b : blocks) {
        // Makes an empty record from its kind number alone, so a kind that cannot be allocated
        // this way is reported as well.
        Held<Context> c(Context::allocate_context(b.kind));
        ASSERT_NE(c.p, nullptr) << b.kind;
        ASSERT_NE(c->fields(), nullptr) << c->type_name();
        // New for each kind; insert reports through second whether the number was new, so a
        // repeated number fails at its second field.
        std::set<int> seen;
        c->fields()->for_each([&](const FieldTable::Field& f) {
            EXPECT_GE(f.spec, b.low) << c->type_name() << " " << f.name;
            EXPECT_LE(f.spec, b.high) << c->type_name() << " " << f.name;
            EXPECT_TRUE(seen.insert(f.spec).second) << c->type_name() << " " << f.spec;
        });
    }
}

// The job listing asks for fifteen numbers; each is the field of the record
// named here, and a decoded one-step job gives the value that was sent
// under that number.
// A step's preemption wait list travels with it; an empty one is not sent,
// so a step that waits for nobody encodes as before.
TEST(RecordWire, PreemptWaitListTravelsOnlyWhenSet) {
    // Builds a job of one idle step; the names are the one thing that differs between two calls,
    // so a difference in size comes from the wait list.
    auto make = [](std::vector<const char*> names) {
        auto* job = new Job;
        job->setNumber(8);
        job->setScheddHost("sched.example.com");
        auto* step = new Step;
        step->setNumber(0);
        step->setState(Step::IDLE);
        for (const char* n : names) step->preemptWaitList.insert(String(n));
        job->addStep(step);
        return job;
    };
    Held<Job> waiting(make({"sched.example.com.5.0", "sched.example.com.6.0"}));
    bool consumed = false;
    Held<Job> back(as<Job>(decode_memory(encode_memory(waiting.p), &consumed)));
    ASSERT_NE(back.p, nullptr);
    EXPECT_TRUE(consumed);
    Step* s = back->step(0);
    ASSERT_NE(s, nullptr);
    // Asserted before the list is indexed. The order of the names is checked too, not just which
    // ones arrive.
    ASSERT_EQ(s->preemptWaitList.size(), 2);
    EXPECT_STREQ(s->preemptWaitList[0].c_str(), "sched.example.com.5.0");
    EXPECT_STREQ(s->preemptWaitList[1].c_str(), "sched.example.com.6.0");
    EXPECT_EQ(difference(waiting.p, back.p), "");

    Held<Job> idle(make({}));
    EXPECT_LT(encode_plain(idle.p).size(), encode_plain(waiting.p).size());
    Held<Job> idleBack(as<Job>(decode_memory(encode_memory(idle.p))));
    ASSERT_NE(idleBack.p, nullptr);
    // A field that was not sent leaves the decoded step with the empty list it was made with, so
    // absent and empty mean the same to the reader.
    EXPECT_EQ(idleBack->step(0)->preemptWaitList.size(), 0);
}

// The reservation a step asks for travels with it; a step that asks for
// none encodes exactly as before the field was known.
TEST(RecordWire, RequestedReservationTravelsOnlyWhenSet) {
    // A null argument leaves the field untouched, which stands for a step that asks for nothing.
    auto make = [](const char* requested) {
        auto* job = new Job;
        job->setNumber(9);
        job->setScheddHost("sched.example.com");
        auto* step = new Step;
        step->setNumber(0);
        step->setState(Step::IDLE);
        if (requested) step->requestedReservationId = requested;
        job->addStep(step);
        return job;
    };
    struct Row {
        const char* requested;
        const char* back;
    };
    const Row rows[] = {{"MAKERES", "MAKERES"}, {"sched.example.com.3.r", "sched.example.com.3.r"}, {nullptr, ""}};
    Held<Job> plain(make(nullptr));
    // The reference encoding. The job number, host and state are the same in every job made here,
    // so the encodings can be compared byte for byte.
    const auto plainBytes = encode_plain(plain.p);
    for (const Row& r : rows) {
        Held<Job> job(make(r.requested));
        bool consumed = false;
        Held<Job> back(as<Job>(decode_memory(encode_memory(job.p), &consumed)));
        ASSERT_NE(back.p, nullptr) << (r.requested ? r.requested : "(none)");
        EXPECT_TRUE(consumed);
        ASSERT_NE(back->step(0), nullptr);
        EXPECT_STREQ(back->step(0)->requestedReservationId.c_str(), r.back);
        EXPECT_STREQ(back->step(0)->reservationId.c_str(), "") << "the request is not a binding";
        EXPECT_EQ(difference(job.p, back.p), "");
        // With a request the record has to grow; without one it must be identical, not merely of
        // equal size, or a reader that does not know the field would see a change.
        if (r.requested)
            EXPECT_GT(encode_plain(job.p).size(), plainBytes.size()) << r.requested;
        else
            EXPECT_EQ(encode_plain(job.p), plainBytes);
    }
    // Asked, then settled: the bytes of a step that never asked.
    Held<Job> settled(make("MAKERES"));
    settled->step(0)->requestedReservationId.clear();
    EXPECT_EQ(encode_plain(settled.p), plainBytes);
}

// The XDR words of e written with `numbers` as the stream's field filter.
std::string encode_filtered(Element* e, const std::vector<int>& numbers) {
    // The scope below is given a pointer to this filter, so the filter is declared first and
    // outlives the stream.
    const FieldFilter filter(numbers);
    // A memory XDR stream cannot grow. A record that does not fit in this megabyte makes route
    // fail, and the result is then the empty string.
    std::vector<char> buf(1 << 20);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    std::string out;
    {
        WqStream s(&x);
        FieldFilterScope only(s, &filter);
        // The position says how many bytes of the buffer were written. It is read while x is still
        // alive, and just after route reports success.
        if (e->route(s)) out.assign(buf.data(), xdr_getpos(&x));
    }
    xdr_destroy(&x);
    return out;
}

// Taken by value because xdrmem_create wants a writable pointer, even for decoding.
Job* decode_plain(std::string bytes) {
    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    Element* e = nullptr;
    {
        WqStream s(&x);
        // Leftover bytes count as failure here, so the caller gets null unless the job used the
        // encoding up to its last byte.
        if (!Element::route_decode(s, e) || xdr_getpos(&x) != bytes.size()) e = nullptr;
    }
    xdr_destroy(&x);
    return as<Job>(e);
}

TEST(RecordWire, AFieldFilterWritesTheNamedFieldsAndTheKeys) {
    // A record of no key: the named field alone.
    Held<Credential> c(new Credential("alice", 1001, "staff", 50));
    // The credential has no key fields, so just the header, the group name and the closing zero
    // are left.
    EXPECT_EQ(hex(encode_filtered(c.p, {6003})),
              hex(word(17) + word(18) + word(6003) + word(55) + text("staff") + word(0)));
    // An empty list names every field.
    Held<Job> job(make_sample_job());
    EXPECT_EQ(encode_filtered(job.p, {}), encode_plain(job.p));

    struct Case {
        const char* what;
        std::vector<int> numbers;
        bool name, state, stepClass, credential, nodes, nodeMachines, stepMachines;
    };
    // The filter holds at every level, so a nested field needs the number of the record around it
    // as well. 23004 alone writes no class, because 40010, the step variables, is not named; both
    // together bring it. In the same way 6001 needs 22010, and 42003 adds machines to the nodes
    // that 40048 lets through.
    const Case cases[] = {
        {"numbers no field has: the keys alone", {-5, 99, 70000}, false, false, false, false, false, false, false},
        {"job name, step state", {22002, 40006}, true, true, false, false, false, false, false},
        {"class without the variables' record", {23004}, false, false, false, false, false, false, false},
        {"class in the step variables", {40010, 23004}, false, false, true, false, false, false, false},
        {"the owner", {22010, 6001}, false, false, false, true, false, false, false},
        {"nodes without their machines", {40048}, false, false, false, false, true, false, false},
        {"nodes with their machines", {40048, 42003}, false, false, false, false, true, true, false},
        {"the step's machines", {40028}, false, false, false, false, false, false, true},
    };
    const std::string whole = encode_plain(job.p);
    for (const Case& k : cases) {
        const std::string bytes = encode_filtered(job.p, k.numbers);
        // Shorter than the full encoding in each row, so a filter that was ignored cannot pass.
        EXPECT_LT(bytes.size(), whole.size()) << k.what;
        Held<Job> back(decode_plain(bytes));
        ASSERT_NE(back.p, nullptr) << k.what;
        // The keys: the job's identity, its steps and theirs.
        EXPECT_EQ(back->id(), String("sched.example.com.42")) << k.what;
        ASSERT_EQ(back->stepCount(), 3) << k.what;
        EXPECT_EQ(back->name(), String(k.name ? "sample" : "")) << k.what;
        // A record that is not named is absent after decoding, not present with empty fields.
        EXPECT_EQ(back->credential() != nullptr, k.credential) << k.what;
        if (k.credential) {
            EXPECT_EQ(back->credential()->uname(), String("alice")) << k.what;
            // The credential was let through with 6001 alone, so the group name is empty although
            // the sent one had it.
            EXPECT_EQ(back->credential()->gname(), String("")) << k.what;
        }
        for (int i = 0; i < 3; ++i) {
            Step* s = back->step(i);
            Step* o = job->step(i);
            EXPECT_EQ(s->id(), o->id()) << k.what << " " << i;
            EXPECT_EQ(s->number(), i) << k.what;
            // A state that was not sent reads as IDLE, the state a new step starts in. A receiver
            // of a filtered job cannot tell the two apart.
            EXPECT_EQ(s->state(), k.state ? o->state() : Step::IDLE) << k.what << " " << i;
            EXPECT_EQ(s->stepVars().jobClass == String("small"), k.stepClass) << k.what;
            // No row names the account, so it stays empty even where the step variables travel.
            EXPECT_STREQ(s->stepVars().account.c_str(), "") << k.what;
            EXPECT_EQ(s->nodeCount(), k.nodes ? o->nodeCount() : 0) << k.what;
            // The loop is skipped in rows without nodes; the number of nodes has been compared
            // just before.
            for (int n = 0; k.nodes && n < s->nodeCount(); ++n) {
                EXPECT_EQ(s->nodes()[n]->tasks().size(), 0) << k.what;
                EXPECT_EQ(s->nodes()[n]->machines().count(), k.nodeMachines ? o->nodes()[n]->machines().count() : 0)
                    << k.what;
            }
            EXPECT_EQ(s->machineCount(), k.stepMachines ? o->machineCount() : 0) << k.what;
            // Two cursors, both starting from null, walk the decoded and the original list in
            // step: for each entry that arrived the original must still have one. Rows without
            // step machines skip the walk.
            UiLink* a = nullptr;
            UiLink* b = nullptr;
            while (k.stepMachines && s->machineList().next(a)) EXPECT_NE(o->machineList().next(b), nullptr);
        }
    }
    // A copy made for a stream carries that stream's filter.
    const FieldFilter filter(std::vector<int>{22002, 40006});
    XDR x;
    // Gives the stream something to stand on. The test does not look at this buffer; the bytes it
    // compares are those the copy keeps.
    std::vector<char> buf(1 << 16);
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    {
        WqStream s(&x);
        FieldFilterScope only(s, &filter);
        EncodedElement copy;
        // The copy is handed the stream but no filter, so the filter must come from the stream.
        // The bytes then equal those of a direct encoding under the same two numbers.
        ASSERT_TRUE(copy.encode(s, job.p));
        EXPECT_EQ(std::string(copy.bytes().begin(), copy.bytes().end()), encode_filtered(job.p, {22002, 40006}));
    }
    xdr_destroy(&x);
}

TEST(FieldNumbers, JobListingFilterNamesTheFieldsItReads) {
    // The order is pinned along with the numbers, since the entries are compared by index.
    const int want[] = {22013, 22001, 22003, 22002, 22010, 22009, 6001, 40006,
                        40012, 23004, 42003, 40051, 40052, 40010, 40048};
    // Asserted first because the loop indexes both arrays by the length of this one.
    ASSERT_EQ(std::size(WQ_JOB_LISTING_FIELDS), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(WQ_JOB_LISTING_FIELDS[i], want[i]) << i;

    // Registered before the job is decoded, so that the node's machine entry finds its machine
    // again and is not dropped.
    WqMachine* m = Machine::get_machine("listing.example.com");
    Held<Job> job(new Job);
    job->setNumber(17);
    job->setName("nightly");
    job->setScheddHost("sched.example.com");
    job->setQueueTime(1700000000);
    job->setCredential(new Credential("alice", 1001, "staff", 50));
    auto* step = new Step;
    step->setNumber(3);
    step->setState(Step::RUNNING);
    step->prio = 70;
    // Negative, so the expected text below also shows that the sign survives.
    step->q_sysprio = -12;
    step->stepVars().jobClass = "small";
    auto* node = new Node;
    node->addMachine(m);
    step->addNode(node);
    job->addStep(step);

    bool consumed = false;
    Held<Job> back(as<Job>(decode_memory(encode_memory(job.p), &consumed)));
    ASSERT_NE(back.p, nullptr);
    EXPECT_TRUE(consumed);
    Step* s = back->step(0);
    ASSERT_NE(s, nullptr);
    Node* n = s->nodes()[0];
    ASSERT_NE(n, nullptr);

    struct Case {
        int spec;
        Context* record;
        const char* field;
        const char* value;  // the element's text; null for a record or an array
        int kind;
    };
    // The records are taken from the decoded job, so a value is found where a receiver would find
    // it. The state is expected as 3, which pins the number behind Step::RUNNING; the step number
    // happens to be 3 as well, and the field name tells the two apart.
    const Case cases[] = {
        {22013, back.p, "queue_time", "1700000000", WQ_TYPE_INT64},
        {22001, back.p, "number", "17", WQ_TYPE_INTEGER},
        {22003, back.p, "schedd_host", "sched.example.com", WQ_TYPE_STRING},
        {22002, back.p, "name", "nightly", WQ_TYPE_STRING},
        {22010, back.p, "credential", nullptr, WQ_TYPE_CONTEXT},
        {22009, back.p, "steps", nullptr, WQ_TYPE_CONTEXT},
        {6001, back->credential(), "uname", "alice", WQ_TYPE_STRING},
        {40006, s, "state", "3", WQ_TYPE_INTEGER},
        {40012, s, "number", "3", WQ_TYPE_INTEGER},
        {23004, &s->stepVars(), "class", "small", WQ_TYPE_STRING},
        {42003, n, "machines", nullptr, WQ_TYPE_ARRAY},
        {40051, s, "q_sysprio", "-12", WQ_TYPE_INTEGER},
        {40052, s, "prio", "70", WQ_TYPE_INTEGER},
        {40010, s, "step_vars", nullptr, WQ_TYPE_CONTEXT},
        {40048, s, "nodes", nullptr, WQ_TYPE_ARRAY},
    };
    for (const Case& c : cases) {
        const FieldTable::Field* f = c.record->fields()->find(c.spec);
        ASSERT_NE(f, nullptr) << c.spec;
        EXPECT_STREQ(f->name, c.field) << c.spec;
        EXPECT_EQ(f->kind, c.kind) << c.spec;
        // Records and arrays have no single text to compare; for them the name and the kind are
        // the whole check.
        if (!c.value) continue;
        // Reads the value by its number and not through the member, which is the way a listing
        // that knows just the numbers gets at it. The element fetched is given back by deallocate
        // once its text has been compared.
        Element* e = c.record->fetch(static_cast<WQ_Specification>(c.spec));
        ASSERT_NE(e, nullptr) << c.spec;
        String text;
        e->to_string(text);
        EXPECT_EQ(text, String(c.value)) << c.spec;
        e->deallocate();
    }
    // The records the filter names hold what the listing prints.
    EXPECT_EQ(n->usageOf(Machine::find_machine("listing.example.com"))->machineName(), String("listing.example.com"));
}

}  // namespace

namespace {

// The start daemon reports a machine by change marks, bit i for attribute
// 25001 + i: the attributes sit on the numbers it names.
TEST(FieldNumbers, MachineAttributesSitOnTheStartDaemonsMarks) {
    // A mark's bit is the number less 25001: architecture at 25006 is bit 5 and opsys_kind at
    // 25159 is bit 158. Moving an attribute to another number would make its mark point at a
    // different one.
    const std::pair<int, const char*> want[] = {
        {25006, "architecture"},
        {25010, "cpus"},
        {25012, "custom_metric"},
        {25014, "disk"},
        {25016, "features"},
        {25029, "keyboard_idle"},
        {25031, "load_average"},
        {25035, "speed"},
        {25037, "tmp"},
        {25041, "master_node_exclusive"},
        {25054, "opsys"},
        {25056, "pools"},
        {25059, "real_memory"},
        {25083, "startd_config_time"},
        {25086, "startd_running"},
        {25088, "startd_version"},
        {25089, "startd_ckpt_version"},
        {25090, "startd_entered_state"},
        {25091, "startd_state"},
        {25098, "subnet"},
        {25099, "swap"},
        {25116, "pages_paged_in"},
        {25117, "pages_paged_out"},
        {25118, "pages_freed"},
        {25119, "pages_scanned"},
        {25120, "free_real_memory"},
        {25132, "hierarchical_level_delay"},
        {25134, "large_page_size"},
        {25135, "large_page_count"},
        {25136, "large_page_free"},
        {25137, "large_page_memory"},
        {25138, "total_real_memory"},
        {25149, "startd_usec_time"},
        {25150, "rdma_jobs"},
        {25159, "opsys_kind"},
    };
    // An empty machine is enough, because the test reads the field table and no values.
    Held<Context> m(Context::allocate_context(WQ_TYPE_MACHINE));
    ASSERT_NE(m.p, nullptr);
    for (const auto& [spec, name] : want) {
        const FieldTable::Field* f = m->fields()->find(spec);
        ASSERT_NE(f, nullptr) << spec;
        EXPECT_STREQ(f->name, name) << spec;
    }
}

}  // namespace

// A step's checkpoint times travel once it has some, so a step never
// checkpointed keeps its bytes; its pending order (the waiting command)
// goes only to the schedule daemon's own store.
TEST(RecordWire, CheckpointFieldsTravelOnlyWhenSetAndThePendingOrderOnlyToTheStore) {
    // The two switches are independent, so the times and the pending order can be tried apart and
    // together.
    auto make = [](bool times, bool pending) {
        auto* job = new Job;
        job->setNumber(9);
        job->setScheddHost("sched.example.com");
        auto* step = new Step;
        step->setNumber(0);
        if (times) {
            step->editCkpt().ckptStartTime = 1700000000;
            step->editCkpt().goodCkptTime = 1700000030;
            step->editCkpt().ckptElapseTime = 30;
            step->editCkpt().ckptAccumTime = 30;
        }
        if (pending) {
            step->editCkpt().ckptInProgress = 1;
            step->editCkpt().ckptReplyHost = "m1";
            step->editCkpt().ckptReplyPort = 40001;
            step->editCkpt().ckptPendingType = 3;
        }
        job->addStep(step);
        return job;
    };
    Held<Job> plain(make(false, false));
    const auto plainBytes = encode_plain(plain.p);
    Held<Job> pendingOnly(make(false, true));
    // Equal bytes, though four fields were set: a stream like this one must not show that a
    // command is waiting.
    EXPECT_EQ(encode_plain(pendingOnly.p), plainBytes) << "the pending order is the store's alone";
    // Has both sets, so the same round trip shows that the times arrive and that the pending order
    // is left behind.
    Held<Job> timed(make(true, true));
    EXPECT_GT(encode_plain(timed.p).size(), plainBytes.size());
    bool consumed = false;
    Held<Job> back(as<Job>(decode_memory(encode_memory(timed.p), &consumed)));
    ASSERT_NE(back.p, nullptr);
    EXPECT_TRUE(consumed);
    Step* s = back->step(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ckpt().goodCkptTime, 1700000030);
    EXPECT_EQ(s->ckpt().ckptElapseTime, 30);
    EXPECT_EQ(s->ckpt().ckptAccumTime, 30);
    // The sender had 1 and port 40001; the decoded step shows 0 and -1, the values of a step that
    // was given no order.
    EXPECT_EQ(s->ckpt().ckptInProgress, 0);
    EXPECT_EQ(s->ckpt().ckptReplyPort, -1);
}

// What each update does to the step: a start its time, a good end the
// good time, length and sum, a failed end the failure time; an end ends
// the checkpoint in progress.
TEST(CkptUpdate, TheBaseOperationsKeepTheStepsCheckpointTimes) {
    // One step goes through the whole table, so a row's expected values include what earlier rows
    // left behind and the order of the rows matters.
    Held<Step> step(new Step);
    step->editCkpt().ckptInProgress = 1;
    struct Row {
        int event, rc, start, end;
        int wantStart, wantGood, wantElapse, wantFail, wantAccum;
    };
    // The first end brings no start of its own and is measured from the stored one: 130 - 100 =
    // 30. The failed end changes nothing but the failure time. The last end brings 300, so its
    // length is 310 - 300 = 10 and not 110, the sum becomes 30 + 10 = 40, and the stored start
    // stays 200.
    const Row rows[] = {
        {CkptUpdateData::START, 0, 100, 0, 100, 0, 0, 0, 0},
        {CkptUpdateData::END, 0, 0, 130, 100, 130, 30, 0, 30},
        {CkptUpdateData::START, 0, 200, 0, 200, 130, 30, 0, 30},
        {CkptUpdateData::FAILED, -1, 200, 210, 200, 130, 30, 210, 30},
        {CkptUpdateData::END, 0, 300, 310, 200, 310, 10, 210, 40},
    };
    for (const Row& r : rows) {
        CkptUpdateData u;
        u.event = r.event;
        u.returnCode = r.rc;
        u.startTime = r.start;
        u.endTime = r.end;
        EXPECT_EQ(u.processData(step.p), 0);
        EXPECT_EQ(step->ckpt().ckptStartTime, r.wantStart) << r.event;
        EXPECT_EQ(step->ckpt().goodCkptTime, r.wantGood) << r.event;
        EXPECT_EQ(step->ckpt().ckptElapseTime, r.wantElapse) << r.event;
        EXPECT_EQ(step->ckpt().failCkptTime, r.wantFail) << r.event;
        EXPECT_EQ(step->ckpt().ckptAccumTime, r.wantAccum) << r.event;
    }
    // Set to 1 before the table began, and cleared by the ends in it.
    EXPECT_EQ(step->ckpt().ckptInProgress, 0);
    CkptUpdateData unknown;
    // An event number outside the known ones is refused with -1, and its name is a fixed text, so
    // it can still be logged.
    unknown.event = 9;
    EXPECT_EQ(unknown.processData(step.p), -1);
    EXPECT_STREQ(unknown.eventName(), "unknown");
}

// The checkpoint program's errors, the wall-clock time left and a
// request's answer come back whole; an update without them encodes to the
// same bytes as before they existed.
TEST(CkptUpdate, TheProgramsErrorsAndTheAnswerTravelOnlyWhenSet) {
    // The fields set outside the condition are common to both updates, so the difference in size
    // below comes from the five added ones.
    auto make = [](bool full) {
        auto* u = new CkptUpdateData;
        u->stepId = "node1.5.0";
        u->event = CkptUpdateData::END;
        u->returnCode = -1;
        u->startTime = 100;
        u->endTime = 130;
        u->message = "failed";
        if (full) {
            u->primaryError = 4;
            u->secondaryErrorHigh = 7;
            // Negative, to show that the low word of the secondary error keeps its sign.
            u->secondaryErrorLow = -8;
            u->wallClockLeft = 3600;
            u->reply = 1;
        }
        return u;
    };
    Held<CkptUpdateData> full(make(true));
    bool consumed = false;
    Held<CkptUpdateData> back(as<CkptUpdateData>(decode_memory(encode_memory(full.p), &consumed)));
    ASSERT_NE(back.p, nullptr);
    EXPECT_TRUE(consumed);
    EXPECT_EQ(back->primaryError, 4);
    EXPECT_EQ(back->secondaryErrorHigh, 7);
    EXPECT_EQ(back->secondaryErrorLow, -8);
    EXPECT_EQ(back->wallClockLeft, 3600);
    EXPECT_EQ(back->reply, 1);
    EXPECT_EQ(back->endTime, 130);
    Held<CkptUpdateData> plain(make(false));
    Held<CkptUpdateData> plainBack(as<CkptUpdateData>(decode_memory(encode_memory(plain.p))));
    ASSERT_NE(plainBack.p, nullptr);
    // Fields that were not sent read as 0, so a reader cannot tell an absent error or answer from
    // a zero one.
    EXPECT_EQ(plainBack->primaryError, 0);
    EXPECT_EQ(plainBack->reply, 0);
    EXPECT_LT(encode_plain(plain.p).size(), encode_plain(full.p).size());
    // None of the new field numbers is in the bytes of an update without them.
    const std::string bytes = encode_plain(plain.p);
    // Looks for each number as the four big-endian bytes that XDR writes: 44008 is 00 00 ab e8.
    // The length 4 is passed because the number begins with zero bytes, which would end a C string
    // at once.
    for (int field = 44008; field <= 44012; ++field) {
        const unsigned char be[4] = {static_cast<unsigned char>(field >> 24), static_cast<unsigned char>(field >> 16),
                                     static_cast<unsigned char>(field >> 8), static_cast<unsigned char>(field)};
        EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(be), 4)), std::string::npos) << field;
    }
}

// A job between clusters carries where it goes and where it went, and the
// identifier its own cluster gave it wherever it is held; a job of one
// cluster writes none of it, so it encodes as before.
TEST(RecordWire, ClusterFieldsTravelOnlyForAJobBetweenClusters) {
    // Both jobs have the same number, holder and step; the cluster fields are the one difference.
    auto make = [](bool remote) {
        auto* job = new Job;
        job->setNumber(4);
        job->setScheddHost("gate2.example.com");
        auto* step = new Step;
        step->setNumber(0);
        job->addStep(step);
        if (remote) {
            job->clusterList.insert(String("cluster2"));
            job->submittingCluster = "cluster1";
            job->sendingCluster = "cluster1";
            job->sendingSchedd = "127.0.0.71";
            job->outboundSchedds.insert(String("gate1.example.com"));
            job->scheddHistory.insert(String("gate2.example.com"));
            job->jobMoved = 1;
            // Names gate1, whereas the job is held by gate2, so the checks below can tell which of
            // the two the identifier is built from.
            job->clusterJobId = "gate1.example.com.4";
        }
        return job;
    };
    Held<Job> remote(make(true));
    bool consumed = false;
    Held<Job> back(as<Job>(decode_memory(encode_memory(remote.p), &consumed)));
    ASSERT_NE(back.p, nullptr);
    EXPECT_TRUE(consumed);
    ASSERT_TRUE(back->hasClusterInfo());
    EXPECT_STREQ(back->clusterList[0].c_str(), "cluster2");
    EXPECT_STREQ(back->submittingCluster.c_str(), "cluster1");
    EXPECT_STREQ(back->sendingCluster.c_str(), "cluster1");
    EXPECT_STREQ(back->sendingSchedd.c_str(), "127.0.0.71");
    ASSERT_EQ(back->outboundSchedds.size(), 1);
    EXPECT_STREQ(back->outboundSchedds[0].c_str(), "gate1.example.com");
    ASSERT_EQ(back->scheddHistory.size(), 1);
    EXPECT_EQ(back->jobMoved, 1);
    // The identifier is the submitting cluster's, not its holder's.
    EXPECT_STREQ(back->id().c_str(), "gate1.example.com.4");
    EXPECT_STREQ(back->scheddHost().c_str(), "gate2.example.com");

    Held<Job> local(make(false));
    EXPECT_LT(encode_plain(local.p).size(), encode_plain(remote.p).size());
    Held<Job> localBack(as<Job>(decode_memory(encode_memory(local.p))));
    ASSERT_NE(localBack.p, nullptr);
    EXPECT_FALSE(localBack->hasClusterInfo());
    // With no identifier from another cluster, the job falls back to its own host and number.
    EXPECT_STREQ(localBack->id().c_str(), "gate2.example.com.4");
}

// A moved job carries the cluster it was moved to and the one it left, and
// each step the flags it had before the move; a job that is not moved, and
// a step with no such flags, write none of it.
TEST(RecordWire, AMovedJobCarriesItsClustersAndEachStepsFlagsFromBeforeTheMove) {
    // Both variants name the clusters; what differs is the moved mark and the flags saved in the
    // step. The missing clusters further down are thus the work of the mark and not of empty
    // input.
    auto make = [](int moved) {
        auto* job = new Job;
        job->setNumber(5);
        job->setScheddHost("gate1.example.com");
        auto* step = new Step;
        step->setNumber(0);
        step->setFlag(MOVE_JOB_HOLD);
        // Kept apart from the step's current flags, which hold MOVE_JOB_HOLD in both variants.
        step->stepVars().flagsBeforeMove = moved ? static_cast<int>(USER_HOLD) : 0;
        job->addStep(step);
        job->clusterList.insert(String("cluster2"));
        job->jobMoved = moved;
        job->destinationCluster = "cluster2";
        job->sourceCluster = "cluster1";
        return job;
    };
    Held<Job> moved(make(1));
    Held<Job> back(as<Job>(decode_memory(encode_memory(moved.p))));
    ASSERT_NE(back.p, nullptr);
    EXPECT_EQ(back->jobMoved, 1);
    EXPECT_STREQ(back->destinationCluster.c_str(), "cluster2");
    EXPECT_STREQ(back->sourceCluster.c_str(), "cluster1");
    ASSERT_EQ(back->stepCount(), 1);
    EXPECT_EQ(back->step(0)->stepVars().flagsBeforeMove, static_cast<int>(USER_HOLD));
    // The current flag arrives next to the saved ones, so neither replaces the other on the wire.
    EXPECT_TRUE(back->step(0)->hasFlag(MOVE_JOB_HOLD));

    Held<Job> sent(make(0));
    Held<Job> sentBack(as<Job>(decode_memory(encode_memory(sent.p))));
    ASSERT_NE(sentBack.p, nullptr);
    // The sender had both names set, yet they arrive empty because jobMoved was 0. A full field
    // comparison with the sent job would therefore not fit here.
    EXPECT_TRUE(sentBack->destinationCluster.empty());
    EXPECT_TRUE(sentBack->sourceCluster.empty());
    EXPECT_EQ(sentBack->step(0)->stepVars().flagsBeforeMove, 0);
    EXPECT_LT(encode_plain(sent.p).size(), encode_plain(moved.p).size());
}
