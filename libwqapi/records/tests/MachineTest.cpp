// The machine registry and the machine record's setters and lists.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "RecordsTestUtil.h"
#include "records/Machine.h"

namespace {

// The registry is shared by the whole process and other tests add to it, so the count is compared
// with a reading taken just before the creating call, not with a fixed number. The name must be
// one no other test registers, or the first lookup would already find it.
TEST(MachineRegistry, FindNeverCreatesGetCreatesOnce) {
    EXPECT_EQ(Machine::find_machine("fresh.example.com"), nullptr);
    int before = Machine::machine_count();
    WqMachine* m = Machine::get_machine("fresh.example.com");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name(), String("fresh.example.com"));
    EXPECT_EQ(Machine::get_machine("fresh.example.com"), m);
    // Names are looked up without regard to case, so this spelling finds the same record and adds
    // nothing to the count.
    EXPECT_EQ(Machine::find_machine("FRESH.Example.COM"), m);
    EXPECT_EQ(Machine::machine_count(), before + 1);
    EXPECT_EQ(m->sub_type(), 6);
    EXPECT_EQ(m->type(), 17);
    EXPECT_STREQ(m->type_name(), "WqMachine");
}

struct LookupCase {
    const char* query;
    const char* expect;  // null: not found
};

// The suite's machines are registered once, before its first case runs, and stay in the registry
// afterwards. Every case therefore queries the same set, and a new machine with one of these short
// names would make that short name ambiguous.
class MachineLookup : public ::testing::TestWithParam<LookupCase> {
protected:
    static void SetUpTestSuite() {
        Machine::get_machine("alpha.lab.example.com");
        Machine::get_machine("beta");  // configured by its short name
        Machine::get_machine("gamma.one.example.com");
        Machine::get_machine("gamma.two.example.com");  // two machines share the short name
        // The address becomes a lookup key of its own beside the name, which is why the dotted
        // query in the table finds this machine.
        Machine::get_machine("delta.lab.example.com")->set_address("127.0.0.42");
    }
};

TEST_P(MachineLookup, ByFullShortNameAndAddress) {
    const LookupCase& c = GetParam();
    WqMachine* m = Machine::find_machine(c.query);
    // A row without an expected name ends here, because the comparison further down builds a
    // String from it and needs real text.
    if (!c.expect) {
        EXPECT_EQ(m, nullptr) << c.query;
        return;
    }
    ASSERT_NE(m, nullptr) << c.query;
    EXPECT_EQ(m->name(), String(c.expect));
}

// The rows fix the matching rules. A bare short name matches when just one machine has it. A name
// with a domain matches a machine configured without one, so beta.lab.example.com gives beta, but
// not a machine of another domain, so alpha.other.example.com gives nothing. Where two machines
// share a short name neither is picked, and the full name is needed.
INSTANTIATE_TEST_SUITE_P(
    Names, MachineLookup,
    ::testing::Values(LookupCase{"alpha.lab.example.com", "alpha.lab.example.com"},
                      LookupCase{"alpha", "alpha.lab.example.com"}, LookupCase{"ALPHA", "alpha.lab.example.com"},
                      LookupCase{"alpha.other.example.com", nullptr},  // same short name, other domain
                      LookupCase{"beta", "beta"}, LookupCase{"beta.lab.example.com", "beta"},
                      LookupCase{"gamma", nullptr},  // ambiguous
                      LookupCase{"gamma.two.example.com", "gamma.two.example.com"},
                      LookupCase{"127.0.0.42", "delta.lab.example.com"}, LookupCase{"127.0.0.43", nullptr},
                      LookupCase{"", nullptr}, LookupCase{"nobody", nullptr}));

TEST(MachineRegistry, AddressCanMoveAndIsDroppedWhenCleared) {
    WqMachine* m = Machine::get_machine("mover.example.com");
    m->set_address("127.0.0.50");
    EXPECT_EQ(Machine::find_machine("127.0.0.50"), m);
    m->set_address("127.0.0.51");
    EXPECT_EQ(Machine::find_machine("127.0.0.50"), nullptr);
    EXPECT_EQ(Machine::find_machine("127.0.0.51"), m);
    String dotted;
    // The dotted text comes back through the argument, and the return value tells whether the
    // machine has an address to give.
    EXPECT_TRUE(m->get_host_entry(dotted));
    EXPECT_EQ(dotted, String("127.0.0.51"));
    m->set_address("");
    EXPECT_EQ(Machine::find_machine("127.0.0.51"), nullptr);
}

// The limit is inclusive: a name of exactly kMaxNameLength characters gets a record and one
// character more gets null. A null name also gives null, from both find and get, so callers must
// check the result before using it.
TEST(MachineRegistry, OverlongOrNullNamesAreRefused) {
    std::string longname(Machine::kMaxNameLength + 1, 'x');
    EXPECT_EQ(Machine::get_machine(longname.c_str()), nullptr);
    EXPECT_EQ(Machine::find_machine(nullptr), nullptr);
    EXPECT_EQ(Machine::get_machine(nullptr), nullptr);
    std::string longest(Machine::kMaxNameLength, 'y');
    EXPECT_NE(Machine::get_machine(longest.c_str()), nullptr);
}

// The capture has to exist before the lookup, since it collects the lines written while it is
// alive. Even a lookup that finds nothing takes the registry's lock for write.
TEST(MachineRegistry, FindIsTracedAsMachineSyncForWrite) {
    Capture log(D_LOCKING);
    Machine::find_machine("traced.example.com");
    EXPECT_TRUE(log.contains("MachineSync"));
    EXPECT_TRUE(log.contains("for write"));
}

// The comparison follows the registry's rules: 0 for the full name or for the short name in either
// case, non-zero for another domain or a longer short name. Note the opposite senses: nameCompare
// gives 0 on a match, where matches gives 1.
TEST(MachineRegistry, NameCompare) {
    WqMachine* m = Machine::get_machine("cmp.lab.example.com");
    EXPECT_EQ(m->nameCompare("cmp.lab.example.com"), 0);
    EXPECT_EQ(m->nameCompare("CMP"), 0);
    EXPECT_NE(m->nameCompare("cmp.other.example.com"), 0);
    EXPECT_NE(m->nameCompare("cmpx"), 0);
    StringElement e("cmp");
    EXPECT_EQ(m->matches(&e), 1);
    EXPECT_EQ(m->key(), String("cmp.lab.example.com"));
}

// Adds nothing to the record but its type, so that a dynamic_cast can tell which function made it.
class SubMachine : public WqMachine {
public:
    static WqMachine* make() { return new SubMachine; }
};

// The allocation function is a process-wide setting, so it is saved and put back straight after
// the one call that needs it; otherwise later tests would get this subclass too. The machine name
// must be new, as an existing record is returned without allocating.
TEST(MachineRegistry, RegisteredSubclassIsMade) {
    auto old = Machine::_allocFcn.get();
    Machine::_allocFcn = &SubMachine::make;
    WqMachine* m = Machine::get_machine("sub.example.com");
    Machine::_allocFcn = old;
    EXPECT_NE(dynamic_cast<SubMachine*>(m), nullptr);
}

TEST(MachineProtocol, VersionsAreReadUnderTheProtocolLock) {
    WqMachine* m = Machine::get_machine("proto.example.com");
    m->setVersion(5);
    m->setSenderVersion(4);
    // Capturing starts after the setters, so that just the three reads below are counted. Each
    // writes three protocol lock lines, which makes 9; reading the last known version takes the
    // lock as well.
    Capture log(D_LOCKING);
    EXPECT_EQ(m->getVersion(), 5);
    EXPECT_EQ(m->getLastKnownVersion(), 5);
    EXPECT_EQ(m->getSenderVersion(), 4);
    EXPECT_EQ(log.count("protocol lock"), 9);  // three lines for each read
    EXPECT_TRUE(log.contains("for read"));
    m->setVersion(0);  // connection lost: the last known version stays
    EXPECT_EQ(m->getLastKnownVersion(), 5);
}

TEST(MachineRecord, HierarchicalLevelDelayIsClamped) {
    WqMachine m;
    // A negative delay is stored as 0, while 0 and positive values are kept as given. The values
    // used are exact in binary, so plain equality is enough.
    m.set_hierarchical_level_delay(-1.5);
    EXPECT_EQ(m.hierarchical_level_delay(), 0.0);
    m.set_hierarchical_level_delay(0.0);
    EXPECT_EQ(m.hierarchical_level_delay(), 0.0);
    m.set_hierarchical_level_delay(2.25);
    EXPECT_EQ(m.hierarchical_level_delay(), 2.25);
}

TEST(MachineRecord, IntegerSettersReturnTheRecord) {
    WqMachine m;
    // These setters return the record they were called on, which is what lets them be chained.
    EXPECT_EQ(m.set_cpus(8)->set_master_node_exclusive(1)->set_keyboard_idle(30), &m);
    EXPECT_EQ(m.cpus(), 8);
    EXPECT_EQ(m.master_node_exclusive(), 1);
    m.set_startd_state("Idle");
    m.set_load_average(0.5);
    EXPECT_EQ(m.startd_state(), String("Idle"));
    EXPECT_EQ(m.load_average(), 0.5);
}

// The result is 0 for a feature not yet listed and 1 for one that is. A repeat neither lengthens
// the list nor registers a stanza again. The registration counter belongs to the process, hence
// the comparison with an earlier reading.
TEST(MachineRecord, AppendFeatureCountsDuplicatesAndRegistersOnce) {
    WqMachine m;
    long regs = StanzaRegistry::registrations();
    EXPECT_EQ(m.append_feature("gpu"), 0);
    EXPECT_EQ(StanzaRegistry::registrations(), regs + 1);
    EXPECT_TRUE(StanzaRegistry::exists("gpu", StanzaRegistry::FEATURE));
    EXPECT_EQ(m.append_feature("gpu"), 1);
    EXPECT_EQ(StanzaRegistry::registrations(), regs + 1);
    EXPECT_EQ(m.feature_list().size(), 1);
    EXPECT_EQ(m.append_feature("GPU"), 0);  // exact text: another name
    EXPECT_EQ(m.feature_list().size(), 2);
}

TEST(MachineRecord, FeatureListFromElementAndNull) {
    WqMachine m;
    Vector<String> names;
    names.insert("fast");
    names.insert("big");
    Element* e = Element::allocate_array(names);
    long regs = StanzaRegistry::registrations();
    m.set_feature_list(e);
    EXPECT_EQ(StanzaRegistry::registrations(), regs + 2);
    EXPECT_EQ(m.feature_list().size(), 2);
    // Appending a list does not drop names already present, unlike appending a single feature: two
    // names added to the same two give four entries.
    m.append_feature_list(e);
    EXPECT_EQ(m.feature_list().size(), 4);
    // The array still belongs to the caller after both calls, which must free it; the record's
    // list does not depend on it.
    e->deallocate();
    regs = StanzaRegistry::registrations();
    // A null element empties the list and registers nothing. The counter is read again just
    // before, as the append above may have moved it.
    m.set_feature_list(nullptr);
    EXPECT_EQ(m.feature_list().size(), 0);
    EXPECT_EQ(StanzaRegistry::registrations(), regs);
}

TEST(MachineRecord, PoolsAreStanzasOfType8NamedByNumber) {
    WqMachine m;
    EXPECT_EQ(m.append_pool(7), 0);
    EXPECT_TRUE(StanzaRegistry::exists("7", StanzaRegistry::POOL));
    EXPECT_EQ(m.append_pool(7), 1);
    Vector<int> v;
    v.insert(1);
    v.insert(2);
    Element* e = Element::allocate_array(v);
    // Setting replaces the list, so pool 7 is gone and 1 and 2 remain. The array is freed before
    // the list is read, which shows that the record holds its own values.
    m.set_pool_list(e);
    e->deallocate();
    EXPECT_EQ(m.pool_list().size(), 2);
    EXPECT_TRUE(StanzaRegistry::exists("2", StanzaRegistry::POOL));
}

// Steps differ from features and pools in both respects: the same identifier may be listed twice,
// and no stanza is registered for it. Setting the list then replaces the two entries with one.
TEST(MachineRecord, StepListTakesDuplicatesAndNoStanzas) {
    WqMachine m;
    long regs = StanzaRegistry::registrations();
    m.append_step("h.1.0");
    m.append_step("h.1.0");
    EXPECT_EQ(m.step_list().size(), 2);
    Vector<String> ids;
    ids.insert("h.2.0");
    Element* e = Element::allocate_array(ids);
    m.set_step_list(e);
    e->deallocate();
    EXPECT_EQ(m.step_list().size(), 1);
    EXPECT_EQ(StanzaRegistry::registrations(), regs);
}

TEST(MachineRecord, DefaultValuesAndReInit) {
    WqMachine m;
    m.init("plain.example.com");
    EXPECT_FALSE(m.default_is_initialized());
    EXPECT_EQ(m.reInit(), 0);
    WqMachine defaults;
    defaults.set_speed(2.5);
    defaults.set_max_starters(3);
    // The defaults are reached through a static pointer to a local record, so the pointer must be
    // cleared before this test returns, or later records would read a destroyed one. With defaults
    // set, reInit gives 1 and copies their values but keeps the record's own name; without them it
    // gives 0.
    WqMachine::default_values = &defaults;
    EXPECT_TRUE(m.default_is_initialized());
    EXPECT_EQ(m.reInit(), 1);
    EXPECT_EQ(m.speed(), 2.5);
    EXPECT_EQ(m.max_starters(), 3);
    EXPECT_EQ(m.name(), String("plain.example.com"));
    WqMachine::default_values = nullptr;
}

TEST(MachineRecord, CountsIncrAndDecrRef) {
    // The record must come from the heap, because giving back the last reference deletes it. It
    // starts with no reference, so two increments read as 2, and the pointer is dead after the
    // second decrement.
    auto* m = new WqMachine;
    m->incr_ref();
    m->incr_ref();
    EXPECT_EQ(m->display_ref(), 2);
    m->decr_ref();
    EXPECT_EQ(m->display_ref(), 1);
    m->decr_ref();  // deletes it
}

TEST(MachineRecord, RoundTripKeepsFieldsAndRefusesAnotherName) {
    WqMachine* m = Machine::get_machine("report.example.com");
    m->set_cpus(16)->set_opsys_kind(2);
    m->set_architecture("i686");
    // A value of 2 to the 40th does not fit in 32 bits, so a field cut short on its way through
    // the stream would show up in the comparison.
    m->set_disk(1LL << 40);
    m->set_load_average(1.25);
    m->append_feature("ssd");
    m->resources().insert(new WqResource("ConsumableCpus", 16));
    auto* a = new WqAdapter;
    a->setAdapterName("eth0");
    a->setInterfaceAddress("127.0.0.9");
    m->adapters().insert(a);
    std::string bytes = encode_memory(m);
    // Decoded alone the record is a fresh one, equal field by field.
    Element* got = decode_memory(bytes);
    ASSERT_NE(got, nullptr);
    auto* fresh = dynamic_cast<WqMachine*>(got);
    ASSERT_NE(fresh, nullptr);
    // A decoded record comes without a reference. Taking one lets the matching release below
    // delete it.
    fresh->get_ref(nullptr);
    EXPECT_EQ(difference(m, fresh), "");
    EXPECT_EQ(fresh->get_resource("consumablecpus")->total(), 16);
    EXPECT_EQ(Machine::find_machine("report.example.com"), m);  // not the fresh one
    fresh->rel_ref(nullptr);
    // A report decoded into another machine's record is refused.
    WqMachine* other = Machine::get_machine("other.example.com");
    // The datum points into the encoded bytes instead of owning a copy, so those bytes must
    // outlive its use.
    datum d;
    d.size = static_cast<unsigned>(bytes.size());
    d.bytes = const_cast<char*>(bytes.data());
    WqStream s(d);
    // The decoder takes the element pointer by reference, and one that already points at a record
    // asks for decoding into that record. Here the encoded name differs from the target's, so the
    // decoding fails and the target keeps its name.
    Element* into = other;
    Capture log;
    EXPECT_FALSE(Element::route_decode(s, into));
    EXPECT_EQ(other->name(), String("other.example.com"));
    EXPECT_TRUE(log.contains("refused"));
}

// The RDMA figure counts the listed RDMA jobs among those still known; it
// travels only when not 0, so a record without any is sent as before.
TEST(MachineRecord, TheRdmaFigureCountsKnownJobsAndTravelsWhenNotZero) {
    WqMachine* m = Machine::get_machine("rdma.example.com");
    // Taken before any RDMA job is set, as the measure of what a record without the figure looks
    // like when encoded.
    const std::string none = encode_memory(m);
    m->setRdmaJob(3, true);
    m->setRdmaJob(4, true);
    // Jobs 3 and 4 are known and 5 is not, so the count is 2. Once 4 is taken back, asking for 3
    // and 4 gives 1, and that last result is what rdma_jobs reports and what travels.
    EXPECT_EQ(m->getRDMA({3, 4, 5}), 2);
    EXPECT_EQ(m->getRDMA({4}), 1);
    m->setRdmaJob(4, false);
    EXPECT_EQ(m->getRDMA({3, 4}), 1);
    EXPECT_EQ(m->rdma_jobs(), 1);
    const std::string one = encode_memory(m);
    EXPECT_GT(one.size(), none.size());
    Element* got = decode_memory(one);
    ASSERT_NE(got, nullptr);
    auto* fresh = dynamic_cast<WqMachine*>(got);
    ASSERT_NE(fresh, nullptr);
    fresh->get_ref(nullptr);
    EXPECT_EQ(fresh->rdma_jobs(), 1);
    fresh->rel_ref(nullptr);
    // Job 3 is still known, but an empty list counts none, and the figure follows the latest call.
    // It is back to 0, so the encoding equals the first one byte for byte.
    EXPECT_EQ(m->getRDMA({}), 0);
    EXPECT_EQ(encode_memory(m), none);
}

TEST(MachineRegistryThreads, ConcurrentLookupsAgreeOnOneRecordPerName) {
    constexpr int kThreads = 8;
    constexpr int kNames = 64;
    std::vector<std::vector<WqMachine*>> seen(kThreads, std::vector<WqMachine*>(kNames));
    // The threads wait on this flag until all have been created, so that their lookups overlap
    // instead of running one thread after another.
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kNames; ++i) {
                // Each thread walks the same 64 names from its own starting point: thread 1 begins
                // at name 7 and thread 7 at name 49. They meet on different names at different
                // moments, and each still visits every name once.
                int k = (i + t * 7) % kNames;
                String name = String::format("conc%d.example.com", k);
                // Odd threads ask for the record outright. Even ones look first and create only on
                // a miss, and in between another thread may have created it, so get_machine must
                // return that record and not make a second one.
                WqMachine* m = (t % 2) ? Machine::get_machine(name.c_str()) : nullptr;
                if (!m) {
                    m = Machine::find_machine(name.c_str());
                    if (!m) m = Machine::get_machine(name.c_str());
                }
                m->getVersion();
                // Each thread writes only its own row, so the table needs no lock; it is read
                // after all threads have been joined.
                seen[t][k] = m;
            }
        });
    }
    go.store(1);
    for (auto& th : threads) th.join();
    for (int k = 0; k < kNames; ++k) {
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][k], seen[0][k]) << k;
        EXPECT_EQ(Machine::find_machine(String::format("conc%d", k).c_str()), seen[0][k]);
    }
}

}  // namespace
