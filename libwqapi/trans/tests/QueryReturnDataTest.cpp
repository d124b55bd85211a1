// The answers of queries given for another cluster: each return data kind
// in the return data body (pinned bytes where its content is small, a
// round trip with records where it carries them, every byte read), the
// refusal of another kind of record in their place, and the multicluster
// answer's record list against its count.
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/CmdParms.h"
#include "records/Step.h"
#include "trans/BodiesQuery.h"
#include "trans/BodiesSchedd.h"
#include "trans/QueryReturnData.h"
#include "trans/ReturnData.h"
#include "trans/TransBody.h"
#include "xdr/WqStream.h"

namespace {

using Bytes = std::string;

// Builds the big-endian four bytes of an XDR unit by hand, so the expected bytes do not come from
// the encoder under test; word(29) gives 00 00 00 1d.
Bytes word(uint32_t w) {
    char b[4] = {static_cast<char>(w >> 24), static_cast<char>(w >> 16), static_cast<char>(w >> 8),
                 static_cast<char>(w)};
    return Bytes(b, 4);
}

// An XDR string: its length, its characters, then zero bytes up to a multiple of four.
Bytes text(const std::string& s) {
    Bytes out = word(static_cast<uint32_t>(s.size())) + s;
    // The outer modulo keeps a length that is already a multiple of four from gaining four zeros.
    // "small" has 5 characters and gets (4 - 1) % 4 = 3 of them; an empty string is its zero
    // length word alone.
    out.append((4 - s.size() % 4) % 4, '\0');
    return out;
}

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes must be read as unsigned: where char is signed, one of 0x80 or more would turn
    // into a negative index into digits.
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// An integer field is three words: its number, the kind 29 and the value. A negative value goes
// out in two's complement, so -1 ends in ffffffff.
Bytes int_field(int spec, int v) {
    return word(spec) + word(29) + word(static_cast<uint32_t>(v));
}
Bytes text_field(int spec, const std::string& v) {
    return word(spec) + word(55) + text(v);
}
// An array field: its kind, member kind, count and growth step, then the
// members as given.
Bytes array_field(int spec, int member, int count, const Bytes& members = Bytes()) {
    // With no members the five header words still stand, so an empty list takes 20 bytes and is
    // not left out.
    return word(spec) + word(203) + word(member) + word(count) + word(5) + members;
}

// The base fields of a return data record in their order (45620...).
Bytes base_fields(int rc, const std::string& host, int port, int cmd, int flags, int timestamp,
                  const std::string& messages) {
    // The fields without a parameter are pinned to what an untouched record sends: empty text for
    // 45622, 45629 and 45630, and 0 for 45625.
    return int_field(45620, rc) + text_field(45621, host) + text_field(45622, "") + int_field(45623, port) +
           int_field(45624, cmd) + int_field(45625, 0) + int_field(45626, flags) + int_field(45627, timestamp) +
           text_field(45628, messages) + text_field(45629, "") + text_field(45630, "");
}

// Returns the encoded bytes, or an empty string when the body's route refuses; the tests read
// emptiness as the refusal. The memory stream cannot grow, so a body has to fit in the 1 MiB
// buffer.
Bytes encode_plain(wq::TransBody& b) {
    std::vector<char> buf(1 << 20);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    Bytes out;
    {
        // The inner scope ends the WqStream before xdr_destroy takes away the XDR it was built on.
        WqStream s(&x);
        wq::StreamBodyRoute r(s);
        if (b.route(r)) out.assign(buf.data(), xdr_getpos(&x));
    }
    xdr_destroy(&x);
    return out;
}

// The two answers are kept apart because a decode can succeed and still leave bytes unread, as
// when one stanza is asked for and two were sent.
struct Decoded {
    bool ok = false;
    bool consumed = false;
};

// Decodes into the given body, which the caller then has to empty or free. The bytes are copied
// first because xdrmem_create wants a writable buffer.
Decoded decode_plain(const Bytes& bytes, wq::TransBody& b) {
    std::vector<char> buf(bytes.begin(), bytes.end());
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    Decoded d;
    {
        WqStream s(&x);
        d.ok = wq::decode_body(s, b) != 0;
        d.consumed = xdr_getpos(&x) == buf.size();
    }
    xdr_destroy(&x);
    return d;
}

// Holds one reference for the length of a scope, so a failed ASSERT that returns early still
// releases it. A copy would release a reference it had not taken, so hand on the pointer p
// instead.
template <class T>
struct Held {
    T* p;
    explicit Held(T* t) : p(t) { p->get_ref("test"); }
    ~Held() { p->rel_ref("test"); }
    T* operator->() const { return p; }
};

// Fixed values keep the pinned bytes the same on each run. It overwrites rc, so a test that wants
// another rc sets it afterwards; cmd is left as the record's constructor set it.
void address(ReturnData& d) {
    d.rc = 0;
    d.destHostname = "10.0.0.7";
    d.socketPort = 9612;
    d.flags = 1;
    d.timestamp = 1798450000;
}

// Encodes `data` in the return data body, decodes it again and returns
// the decoded record (held by the caller's Held).
template <class T>
T* round_trip(ReturnData& data, Bytes* bytes = nullptr) {
    wq::ReturnDataBody sent;
    sent.data = &data;
    const Bytes b = encode_plain(sent);
    // The body only borrowed the caller's record, so it is detached before sent goes out of scope.
    sent.data = nullptr;
    if (bytes) *bytes = b;
    EXPECT_FALSE(b.empty());
    wq::ReturnDataBody back;
    Decoded d = decode_plain(b, back);
    EXPECT_TRUE(d.ok);
    EXPECT_TRUE(d.consumed);
    // The cast gives null both for a missing record and for one of another kind; whatever was
    // decoded is then freed through the body.
    T* got = dynamic_cast<T*>(back.data);
    EXPECT_NE(got, nullptr);
    if (!got) {
        wq::free_body(back);
        return nullptr;
    }
    // This reference goes to the caller along with the pointer. The caller puts the record in a
    // Held first and then calls rel_ref; the other order could drop the last reference too early.
    got->get_ref("test");
    back.data = nullptr;
    return got;
}

}  // namespace

TEST(QueryReturnData, AJobAnswerWithoutJobsHasItsPinnedBytes) {
    Held<QJobReturnData> d(new QJobReturnData);
    address(*d.p);
    d->cmd = 31;
    Bytes bytes;
    QJobReturnData* back = round_trip<QJobReturnData>(*d.p, &bytes);
    ASSERT_NE(back, nullptr);
    Held<QJobReturnData> held(back);
    back->rel_ref("test");
    // The job list is empty but still travels as an array header with count 0, followed by the
    // closing zero word.
    EXPECT_EQ(hex(bytes), hex(word(17) + word(160) + base_fields(0, "10.0.0.7", 9612, 31, 1, 1798450000, "") +
                              array_field(46700, 17, 0) + word(0)));
    EXPECT_EQ(back->jobs.size(), 0);
    EXPECT_EQ(back->cmd, 31);
    EXPECT_EQ(back->socketPort, 9612);
}

TEST(QueryReturnData, AClassAnswerHasItsPinnedBytesAndItsListsComeBack) {
    Held<QclassReturnData> d(new QclassReturnData);
    address(*d.p);
    d->messages = "first attempt failed\n";
    d->classNames.insert("small");
    d->maximumSlots.insert(6);
    d->freeSlots.insert(1);
    d->constraints.insert(3);
    d->configClassNames.insert("small");
    Bytes bytes;
    QclassReturnData* back = round_trip<QclassReturnData>(*d.p, &bytes);
    ASSERT_NE(back, nullptr);
    Held<QclassReturnData> held(back);
    back->rel_ref("test");
    // cmd was not set here and is pinned as -1. The message has 21 characters, so 3 zero bytes
    // follow it. The last list, 46709, was left empty and shows only its header.
    EXPECT_EQ(hex(bytes),
              hex(word(17) + word(147) + base_fields(0, "10.0.0.7", 9612, -1, 1, 1798450000, "first attempt failed\n") +
                  array_field(46704, 55, 1, text("small")) + array_field(46705, 29, 1, word(6)) +
                  array_field(46706, 29, 1, word(1)) + array_field(46707, 29, 1, word(3)) +
                  array_field(46708, 55, 1, text("small")) + array_field(46709, 17, 0) + word(0)));
    ASSERT_EQ(back->classNames.size(), 1);
    EXPECT_EQ(back->classNames[0], "small");
    EXPECT_EQ(back->maximumSlots[0], 6);
    EXPECT_EQ(back->freeSlots[0], 1);
    EXPECT_EQ(back->constraints[0], 3);
    EXPECT_EQ(back->messages, "first attempt failed\n");
}

// One block for each kind, so the records of one are released before the next begins. These check
// the decoded fields, not the bytes.
TEST(QueryReturnData, RecordsOfEachKindComeBackWithTheirFields) {
    {
        Held<QJobReturnData> d(new QJobReturnData);
        address(*d.p);
        auto* j = new Job;
        j->setNumber(7);
        auto* st = new Step;
        st->setNumber(0);
        // A value deep inside the step, other than zero, shows that nested records are carried
        // whole and not just counted.
        st->usageTotal.edit().usage.ru_utime.tv_sec = 42;
        j->addStep(st);
        d->jobs.insert(j);
        QJobReturnData* back = round_trip<QJobReturnData>(*d.p);
        ASSERT_NE(back, nullptr);
        Held<QJobReturnData> held(back);
        back->rel_ref("test");
        ASSERT_EQ(back->jobs.size(), 1);
        EXPECT_EQ(back->jobs[0]->number(), 7);
        // The fields a command's query is told travel, the step's usage too.
        ASSERT_EQ(back->jobs[0]->stepCount(), 1);
        EXPECT_EQ(back->jobs[0]->step(0)->usageTotal.get().usage.ru_utime.tv_sec, 42);
    }
    {
        Held<QmachineReturnData> d(new QmachineReturnData);
        address(*d.p);
        auto* m = new WqMachine;
        m->init("c2node1");
        d->machines.insert(m);
        QmachineReturnData* back = round_trip<QmachineReturnData>(*d.p);
        ASSERT_NE(back, nullptr);
        Held<QmachineReturnData> held(back);
        back->rel_ref("test");
        ASSERT_EQ(back->machines.size(), 1);
        EXPECT_EQ(back->machines[0]->name(), "c2node1");
    }
    {
        Held<QclusterReturnData> d(new QclusterReturnData);
        address(*d.p);
        d->clusters.insert(new WqCluster);
        QclusterReturnData* back = round_trip<QclusterReturnData>(*d.p);
        ASSERT_NE(back, nullptr);
        Held<QclusterReturnData> held(back);
        back->rel_ref("test");
        EXPECT_EQ(back->clusters.size(), 1);
    }
    {
        Held<QMclusterReturnData> d(new QMclusterReturnData);
        address(*d.p);
        // Set after address(), which would put rc back to 0.
        d->rc = -3;
        d->messages = "Host x could not be found in cluster cluster2.\n";
        QMclusterReturnData* back = round_trip<QMclusterReturnData>(*d.p);
        ASSERT_NE(back, nullptr);
        Held<QMclusterReturnData> held(back);
        back->rel_ref("test");
        EXPECT_EQ(back->rc, -3);
        EXPECT_EQ(back->mclusters.size(), 0);
        EXPECT_TRUE(wq::is_query_return_data(*back));
    }
}

TEST(QueryReturnData, APlainRecordIsNoQueryAnswerAndAnotherKindIsRefused) {
    ReturnData plain;
    EXPECT_FALSE(wq::is_query_return_data(plain));
    // A record that is no return data is not sent as one, and is refused
    // where one is expected.
    Held<QueryParms> q(new QueryParms(31));
    wq::ReturnDataBody sent;
    sent.data = q.p;
    EXPECT_TRUE(encode_plain(sent).empty());
    sent.data = nullptr;
    // The same record is sent by a body that accepts it. That yields well-formed bytes, so the
    // refusal below is due to the kind of record and not to damaged input.
    wq::QueryRequestBody request(31);
    request.parms = q.p;
    const Bytes bytes = encode_plain(request);
    request.parms = nullptr;
    ASSERT_FALSE(bytes.empty());
    wq::ReturnDataBody back;
    EXPECT_FALSE(decode_plain(bytes, back).ok);
    // A refused decode leaves no record behind, so there is nothing to free.
    EXPECT_EQ(back.data, nullptr);
}

TEST(MclusterRecords, TheListFollowsItsCountAndABadCountIsRefused) {
    Held<WqClusterStanza> a(new WqClusterStanza);
    Held<WqClusterStanza> b(new WqClusterStanza);
    wq::MclusterRecordsBody sent;
    // The count is not part of these bytes, as the pinned comparison below shows: they are two
    // stanzas and nothing else. A receiver has to set expected before it decodes.
    sent.expected = 2;
    sent.records = {a.p, b.p};
    const Bytes bytes = encode_plain(sent);
    // The stanzas belong to a and b, so the list lets go of them without freeing.
    sent.records.clear();
    ASSERT_FALSE(bytes.empty());
    // Each stanza whole, in element form, one after the other.
    const Bytes stanza = word(17) + word(131) + text_field(3900, "") + int_field(3901, 0) + int_field(3902, 0) +
                         array_field(3903, 55, 0) + array_field(3904, 55, 0) + array_field(3905, 55, 0) +
                         array_field(3906, 55, 0) + array_field(3907, 55, 0) + array_field(3908, 55, 0) +
                         text_field(3909, "") + int_field(3911, 0) + text_field(3912, "") + text_field(3913, "") +
                         word(0);
    EXPECT_EQ(hex(bytes), hex(stanza + stanza));

    struct Case {
        const char* what;
        int expected;
        bool ok;
        bool consumed;
    } cases[] = {
        {"the count sent", 2, true, true},
        {"fewer than sent", 1, true, false},
        {"more than sent", 3, false, false},
        {"a negative count", -1, false, false},
        {"above the bound", wq::kMaxMclusterRecords + 1, false, false},
    };
    // The same two stanzas are decoded against each count. With 1, the first is read and the
    // second stays unread, so ok is true and consumed false; with 3, the bytes run out and the
    // decode fails.
    for (const Case& c : cases) {
        wq::MclusterRecordsBody back;
        back.expected = c.expected;
        Decoded d = decode_plain(bytes, back);
        EXPECT_EQ(d.ok, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(d.consumed, c.consumed) << c.what;
            ASSERT_EQ(back.records.size(), static_cast<size_t>(c.expected)) << c.what;
            for (Element* e : back.records) EXPECT_NE(dynamic_cast<WqClusterStanza*>(e), nullptr) << c.what;
        }
        // Runs after a refusal too, since records read before the failure may still be in the
        // list.
        wq::free_body(back);
    }
}
