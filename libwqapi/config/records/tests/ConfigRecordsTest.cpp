// Configuration records: the fixture clusters as records, stanza lookups
// with the "default" fallback, the machine registry after an install, the
// field tables against the settings table, and the records on the wire.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RecordsTestFiles.h"
#include "records/Machine.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// ---- the configuration reader's fixture cluster ---------------------------------

class ReaderFixture : public ::testing::Test {
protected:
    // Runs once before the tests of this suite, which all read the one configuration installed
    // here. A test that rereads must install the same files again, or the tests after it see other
    // values.
    static void SetUpTestSuite() {
        ReadOptions o;
        o.configPath = reader_fixture("Waveq_config").c_str();
        o.hostName = "node1";
        ConfigErrors errors;
        ASSERT_TRUE(WqConfigRecords::reread(o, errors)) << config_errors_text(errors).c_str();
    }
};

TEST_F(ReaderFixture, ClusterRecordCarriesTheClusterSettings) {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->isCurrent());
    EXPECT_EQ(c->generation(), WqConfigRecords::generation());
    EXPECT_EQ(c->scheduler_type(), 1);
    EXPECT_EQ(s(c->scheduler_type_name()), "BACKFILL");
    EXPECT_EQ(c->schedd_interval(), 90);  // the local file overrides the main one
    EXPECT_DOUBLE_EQ(c->loadavg_increment(), 0.25);
    // The size is asserted before an element is read, so a short list ends the test instead of
    // being indexed past its end.
    ASSERT_EQ(c->admins().size(), 2);
    EXPECT_EQ(s(c->admins()[0]), "wqadmin");
    EXPECT_EQ(c->acct().size(), 2);
    ASSERT_EQ(c->central_managers().size(), 2);
    EXPECT_EQ(s(c->central_managers()[0]), "node1");
    EXPECT_EQ(s(c->central_managers()[1]), "node2");
    EXPECT_EQ(c->machines().size(), 3);
    EXPECT_EQ(c->negotiator_stream_port(), 9614);  // table default
    EXPECT_EQ(s(c->log_dir()), "/tmp/waveq-fixture/node1/log");
    EXPECT_EQ(s(c->bin_dir()), "/opt/waveq/bin");
    EXPECT_EQ(s(c->machprio_text()), "0 - (LoadAvg)");
    EXPECT_EQ(s(c->sysprio_text()), WqCluster::kDefaultSysprio);
    // SYSPRIO is not in the files, so configured() is false although sysprio_text() has the
    // default and sysprio() is an expression. Having a value and being configured are separate
    // questions.
    EXPECT_FALSE(c->configured("SYSPRIO"));
    EXPECT_NE(c->machprio(), nullptr);
    EXPECT_NE(c->sysprio(), nullptr);
    EXPECT_EQ(s(c->admin_file()), reader_fixture("Waveq_admin"));
    EXPECT_EQ(s(c->start_class_text("small").value_or(String())), "(small < 2) && (allclasses < 4)");
    // A class without a start expression gives an empty optional, not an empty string. That is why
    // the line above needs value_or.
    EXPECT_FALSE(c->start_class_text("large"));
    EXPECT_EQ(s(c->cluster_name()), "");  // no local cluster stanza
    EXPECT_FALSE(c->getMCluster());
}

// Fetch by number and by keyword: numbered fields, table settings without
// a number, keywords the table does not know, and nothing.
TEST_F(ReaderFixture, ClusterRecordIsAddressedByNumberAndKeyword) {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    ASSERT_TRUE(c);
    EXPECT_EQ(element_text(c->fetch(static_cast<WQ_Specification>(2869))), "90");
    EXPECT_EQ(element_text(c->fetch(WQ_CLUSTER_SCHEDULER_TYPE_NAME)), "BACKFILL");
    EXPECT_EQ(element_text(c->fetch(WQ_CLUSTER_SYSPRIO_THRESHOLD)), "-2147483648");
    EXPECT_EQ(element_text(c->fetch(static_cast<WQ_Specification>(2813))), "node1 node2");
    EXPECT_EQ(element_text(c->fetch(static_cast<WQ_Specification>(2799))), "<none>");
    struct Case {
        const char* keyword;
        const char* text;
    } cases[] = {
        {"SCHEDD_INTERVAL", "90"},
        {"schedd_interval", "90"},     // keywords without case
        {"POLLING_FREQUENCY", "10"},   // no number: read through the table
        {"JOB_ACCT_Q_POLICY", "300"},  // table default
        {"MASTER_DEBUG", "D_FULLDEBUG D_LOCKING"},
        {"RXG_WORKLOAD_MANAGER", "0"},  // a truth value as 0 or 1
        {"ACCT", "A_ON A_DETAIL"},      // a list
        {"START_CLASS[small]", "(small < 2) && (allclasses < 4)"},
        {"SYSPRIO", "0"},  // the field, with its default text
        {"LOCAL_CONFIG", "Waveq_config.local"},
        {"CKPT_CLEANUP_PROGRAM", ""},
        {"NO_SUCH_KEYWORD", "<none>"},
    };
    for (const Case& k : cases) EXPECT_EQ(element_text(c->fetch(k.keyword)), k.text) << k.keyword;
    // Kept out of the table because the expected path is worked out at run time, and the table
    // holds plain character pointers.
    EXPECT_EQ(element_text(c->fetch("ADMIN_FILE")), reader_fixture("Waveq_admin"));
}

TEST_F(ReaderFixture, StanzasAreRecordsWithTheDefaultFillingIn) {
    // find_stanza returns the general record type, so as<> narrows it to the class record whose
    // getters are used below. find_class and find_user return the narrow type themselves.
    RecordRef<WqClassStanza> small = as<WqClassStanza>(WqConfigRecords::find_stanza("small", StanzaType::Class));
    ASSERT_TRUE(small);
    EXPECT_EQ(s(small->name()), "small");
    EXPECT_EQ(small->priority(), 50);
    EXPECT_EQ(small->maxjobs(), 4);
    EXPECT_EQ(s(small->comment()), "short jobs");
    EXPECT_EQ(s(small->wall_clock_limit()), "1:00:00,50:00");
    EXPECT_EQ(s(small->start_class()), "(small < 2) && (allclasses < 4)");
    EXPECT_TRUE(small->isCurrent());
    RecordRef<WqClassStanza> large = WqConfigRecords::find_class("large");
    ASSERT_TRUE(large);
    EXPECT_EQ(large->priority(), 10);  // the default class stanza
    EXPECT_EQ(large->max_total_tasks(), 64);
    // The limit of 4 belongs to "small" alone. "large" takes its priority from the default stanza
    // but gets no job limit from there.
    EXPECT_EQ(large->maxjobs(), -1);

    // A user with no stanza gets "default".
    EXPECT_FALSE(WqConfigRecords::find_stanza("carol", StanzaType::User));
    RecordRef<WqUserStanza> carol = WqConfigRecords::find_user("carol");
    ASSERT_TRUE(carol);
    EXPECT_TRUE(carol->isDefault());
    EXPECT_EQ(carol->maxjobs(), 3);
    EXPECT_EQ(s(carol->defaultClass()), "small");
    RecordRef<WqUserStanza> alice = WqConfigRecords::find_user("alice");
    ASSERT_TRUE(alice);
    EXPECT_FALSE(alice->isDefault());
    EXPECT_EQ(alice->maxjobs(), 10);
    EXPECT_EQ(alice->max_reservations(), 2);
    EXPECT_EQ(s(alice->defaultClass()), "large");
    // bob has a stanza of his own, but it is filled in setting by setting: maxjobs 3 is the
    // default's value, as carol's shows, while priority 5 is his.
    EXPECT_EQ(WqConfigRecords::find_user("bob")->maxjobs(), 3);
    EXPECT_EQ(WqConfigRecords::find_user("bob")->priority(), 5);

    RecordRef<WqGroupStanza> staff = WqConfigRecords::find_group("staff");
    ASSERT_TRUE(staff);
    EXPECT_EQ(staff->maxjobs(), 20);
    EXPECT_EQ(staff->max_total_tasks(), 100);
    ASSERT_EQ(staff->include_users().size(), 2);
    EXPECT_EQ(s(staff->include_users()[1]), "bob");
    EXPECT_EQ(WqConfigRecords::find_group("guests")->maxjobs(), 1);
    // The default group allows 20 jobs too, so the 20 of staff above does not show which stanza it
    // came from. The 1 of guests does show a group overriding the default.
    EXPECT_TRUE(WqConfigRecords::find_group("nobody")->isDefault());
    EXPECT_EQ(WqConfigRecords::find_group("nobody")->maxjobs(), 20);

    RecordRef<WqAdapterStanza> eth =
        as<WqAdapterStanza>(WqConfigRecords::find_stanza("node1-eth0", StanzaType::Adapter));
    ASSERT_TRUE(eth);
    // The stanza is found by its label "node1-eth0", while the adapter name inside it is "eth0".
    // The two must not be mixed up in lookups.
    EXPECT_EQ(s(eth->adapter_name()), "eth0");
    EXPECT_EQ(s(eth->interface_address()), "127.0.0.2");
    RecordRef<WqClusterStanza> remote =
        as<WqClusterStanza>(WqConfigRecords::find_stanza("remote", StanzaType::Cluster));
    ASSERT_TRUE(remote);
    EXPECT_EQ(s(remote->multicluster_security()), "SSL");
    EXPECT_EQ(remote->local(), 0);
    EXPECT_EQ(remote->inbound_schedd_port(), 9605);
}

// Every field of the cluster record and of each stanza record, as text.
std::vector<std::string> all_records_text() {
    // The cluster goes first and then the kinds in a fixed order, so that two results can be
    // compared line by line. Machines are not among the kinds, so the test below asks for one
    // separately.
    std::vector<RecordRef<WqConfig>> records;
    records.push_back(WqConfigRecords::cluster());
    for (StanzaType t : {StanzaType::Class, StanzaType::User, StanzaType::Group, StanzaType::Adapter,
                         StanzaType::Cluster, StanzaType::Feature, StanzaType::Pool})
        for (RecordRef<WqConfig>& r : WqConfigRecords::stanzas(t)) records.push_back(std::move(r));
    std::vector<std::string> out;
    for (RecordRef<WqConfig>& r : records) {
        // The mark makes a record that is no longer current change the text. Comparing two results
        // therefore also catches old records whose values happen to be equal.
        std::string line = std::string(r->type_name()) + " " + s(r->getMyName()) + (r->isCurrent() ? "" : " (old)");
        r->fields()->for_each([&](const FieldTable::Field& f) {
            line += " " + element_text(r->fetch(static_cast<WQ_Specification>(f.spec)));
        });
        out.push_back(line);
    }
    return out;
}

TEST_F(ReaderFixture, RecordsBuiltOnDemandAreTheRecordsBuiltAtOnce) {
    ReadOptions o;
    o.configPath = reader_fixture("Waveq_config").c_str();
    o.hostName = "node1";
    ConfigErrors errors;
    ASSERT_TRUE(WqConfigRecords::reread(o, errors)) << config_errors_text(errors).c_str();
    // Taken as text, not as records, because the second reread below replaces the configuration
    // and the comparison needs values that stay as they were.
    const std::vector<std::string> atOnce = all_records_text();
    const bool machineAtOnce = WqConfigRecords::find_machine("node1") != nullptr;

    // The switch outlasts this test, so it is turned off again before the result is asserted. A
    // failing ASSERT_TRUE returns at once and would otherwise leave it on for the tests that
    // follow.
    WqConfigRecords::buildOnDemand(true);
    const bool reread = WqConfigRecords::reread(o, errors);
    WqConfigRecords::buildOnDemand(false);
    ASSERT_TRUE(reread) << config_errors_text(errors).c_str();
    // The machines are installed at once.
    EXPECT_EQ(WqConfigRecords::find_machine("node1") != nullptr, machineAtOnce);
    // Readers that come together get one cluster record and one set of
    // stanza records.
    std::vector<const WqCluster*> clusters(8);
    // Both vectors have their full size before a thread starts and each thread writes only its own
    // index, so the results need no lock.
    std::vector<size_t> classes(8);
    std::vector<std::thread> readers;
    // The index is captured by value while the rest is captured by reference. By reference, a
    // thread could see i after the loop has moved on and write into another thread's place.
    for (size_t i = 0; i < clusters.size(); ++i)
        readers.emplace_back([&, i] {
            // Only the address is kept, and it is compared but never followed, because the
            // reference that get() is called on ends with this statement.
            clusters[i] = WqConfigRecords::cluster().get();
            classes[i] = WqConfigRecords::stanzas(StanzaType::Class).size();
        });
    // The results may be read only after every thread has been joined.
    for (std::thread& t : readers) t.join();
    for (size_t i = 1; i < clusters.size(); ++i) {
        EXPECT_EQ(clusters[i], clusters[0]);
        EXPECT_EQ(classes[i], classes[0]);
    }
    // The loop above would also pass if all eight pointers were null, so one is checked here.
    // Being equal, the rest are then not null either.
    ASSERT_NE(clusters[0], nullptr);
    // The threads asked only for the cluster and the classes. The other kinds of stanza are
    // requested here, so this covers them as well as the values of all the fields.
    EXPECT_EQ(all_records_text(), atOnce);
}

// The stanza kinds by their numbers, as the daemons name them.
TEST_F(ReaderFixture, FindStanzaByKindNumber) {
    // The same name can be found under one number and not under another: "small" exists as 2 but
    // not as 3 or 9. carol is not found as 9 because this lookup has no fallback, although
    // "default" can itself be found by name.
    struct Case {
        const char* name;
        int type;
        bool found;
    } cases[] = {
        {"small", 2, true},   {"staff", 5, true},       {"alice", 9, true},   {"carol", 9, false},
        {"node2", 6, true},   {"n1", 6, true},          {"default", 9, true}, {"default", 6, true},
        {"remote", 11, true}, {"node1-eth0", 10, true}, {"small", 3, false},  {"small", 9, false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(static_cast<bool>(WqConfigRecords::find_stanza(k.name, k.type)), k.found)
            << k.name << " type " << k.type;
    EXPECT_EQ(s(WqConfigRecords::find_stanza_or_default("carol", StanzaType::User)->getMyName()), "default");
    // A null name gives an empty reference, not the default stanza and not a crash.
    EXPECT_FALSE(WqConfigRecords::find_stanza(nullptr, StanzaType::User));
}

TEST_F(ReaderFixture, StanzaRecordsReadAnyKeywordOfTheirKind) {
    RecordRef<WqUserStanza> bob = WqConfigRecords::find_user("bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(element_text(bob->fetch("maxjobs")), "3");  // a field, from the default stanza
    EXPECT_EQ(element_text(bob->fetch(static_cast<WQ_Specification>(47003))), "3");
    EXPECT_EQ(element_text(bob->fetch("default_class")), "small");
    EXPECT_EQ(element_text(bob->fetch("priority")), "5");
    EXPECT_EQ(element_text(bob->fetch("name")), "bob");
    EXPECT_EQ(element_text(bob->fetch("class_comment")), "<none>");  // a class keyword
    EXPECT_EQ(bob->getInt("maxidle"), -1);
}

// ---- machines: this directory's fixture ------------------------------------------

class MachineFixture : public ::testing::Test {
protected:
    // Reading and installing are separate steps here, unlike in the reader fixture, because the
    // tests need the generation number that the install returns. A failed read stops before the
    // install.
    static void SetUpTestSuite() {
        snap_ = read_snapshot(records_fixture("Waveq_config"), "alpha");
        ASSERT_TRUE(snap_);
        generation_ = install_locked(snap_);
        ASSERT_GT(generation_, 0);
    }
    static std::shared_ptr<const ConfigSnapshot> snap_;
    // Compared with the generation of each machine, to show that the machines come from this
    // install and not from an earlier one.
    static int generation_;
};
std::shared_ptr<const ConfigSnapshot> MachineFixture::snap_;
int MachineFixture::generation_ = 0;

struct Lookup {
    const char* query;
    const char* machine;  // the record's name, or nullptr for none
};

// The static set-up is inherited, so the configuration is installed for this suite as well, and
// snap_ and generation_ are then replaced by those of the newer install.
class MachineLookup : public MachineFixture, public ::testing::WithParamInterface<Lookup> {};

// Every machine of the administration file by name, short name and address
// through the registry.
TEST_P(MachineLookup, RegistryFindsIt) {
    const Lookup& k = GetParam();
    WqMachine* m = Machine::find_machine(k.query);
    // The queries that must find nothing end here, before the pointer is used below.
    if (!k.machine) {
        EXPECT_EQ(m, nullptr) << k.query;
        return;
    }
    ASSERT_NE(m, nullptr) << k.query;
    EXPECT_EQ(s(m->name()), k.machine);
    // Both ways of looking must give the same object, not just one with equal values.
    EXPECT_EQ(WqConfigRecords::find_machine(k.query), m);
    EXPECT_TRUE(m->isCurrent());
    EXPECT_TRUE(WqConfigRecords::is_configured(m));
}

INSTANTIATE_TEST_SUITE_P(AdminFile, MachineLookup,
                         ::testing::Values(Lookup{"alpha.example.org", "alpha.example.org"},
                                           Lookup{"ALPHA.example.org", "alpha.example.org"},
                                           Lookup{"alpha", "alpha.example.org"},
                                           Lookup{"127.0.0.21", "alpha.example.org"},
                                           Lookup{"beta.example.org", "beta.example.org"},
                                           Lookup{"beta", "beta.example.org"}, Lookup{"127.0.0.22", "beta.example.org"},
                                           Lookup{"gamma", "gamma"}, Lookup{"gamma.example.org", "gamma"},
                                           Lookup{"127.0.0.23", "gamma"}, Lookup{"delta.other.net", "delta.other.net"},
                                           Lookup{"delta", "delta.other.net"}, Lookup{"127.0.0.24", "delta.other.net"},
                                           Lookup{"epsilon", nullptr}, Lookup{"127.0.0.99", nullptr}));

// Aliases are the configuration's: the registry does not know them.
TEST_F(MachineFixture, AliasesFindTheirMachineThroughTheConfiguration) {
    WqMachine* alpha = Machine::find_machine("alpha.example.org");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(WqConfigRecords::find_machine("a1"), alpha);
    EXPECT_EQ(WqConfigRecords::find_machine("alpha-eth0"), alpha);
    EXPECT_EQ(Machine::find_machine("a1"), nullptr);
    // The configuration gives the registry's own object through the alias. No second record is
    // made for it.
    RecordRef<WqConfig> r = WqConfigRecords::find_stanza("a1", StanzaType::Machine);
    EXPECT_EQ(r.get(), alpha);
}

TEST_F(MachineFixture, MachinesCarryTheirStanzaAndTheDefaultValues) {
    ASSERT_NE(WqMachine::default_values, nullptr);
    EXPECT_EQ(s(WqMachine::default_values->name()), "default");
    EXPECT_DOUBLE_EQ(WqMachine::default_values->speed(), 1.5);
    EXPECT_EQ(Machine::find_machine("default"), nullptr);  // not a machine of the registry

    // The speed of 1.5 is the default stanza's, as checked above, and only gamma replaces it, with
    // 3.0. Empty pool lists are expected for gamma and delta, so a machine without pools must not
    // pick up those of another.
    struct Want {
        const char* name;
        const char* address;
        std::vector<std::string> features;
        std::vector<int> pools;
        double speed;
        int maxStarters;
        int masterNodeExclusive;
        int startdRunsHere;
    } wants[] = {
        {"alpha.example.org", "127.0.0.21", {"linux", "gpu"}, {1, 2}, 1.5, 4, 0, 1},
        {"beta.example.org", "127.0.0.22", {"linux"}, {2}, 1.5, 8, 1, 1},
        {"gamma", "127.0.0.23", {"bigmem"}, {}, 3.0, 4, 0, 0},
        {"delta.other.net", "127.0.0.24", {"linux"}, {}, 1.5, 4, 0, 1},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.name);
        WqMachine* m = Machine::find_machine(w.name);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(s(m->address()), w.address);
        std::vector<std::string> f;
        // Copied into standard containers so that EXPECT_EQ can compare the whole list, order
        // included, and print both sides when they differ.
        for (int i = 0; i < m->feature_list().size(); ++i) f.push_back(m->feature_list()[i].c_str());
        EXPECT_EQ(f, w.features);
        std::vector<int> p;
        for (int i = 0; i < m->pool_list().size(); ++i) p.push_back(m->pool_list()[i]);
        EXPECT_EQ(p, w.pools);
        EXPECT_DOUBLE_EQ(m->speed(), w.speed);
        EXPECT_EQ(m->max_starters(), w.maxStarters);
        EXPECT_EQ(m->master_node_exclusive(), w.masterNodeExclusive);
        EXPECT_EQ(m->startd_runs_here(), w.startdRunsHere);
        EXPECT_EQ(m->generation(), generation_);
    }
    // Features and pools are registered stanzas (types 4 and 8) and records
    // of this generation.
    EXPECT_TRUE(StanzaRegistry::exists("gpu", StanzaRegistry::FEATURE));
    EXPECT_TRUE(StanzaRegistry::exists("2", StanzaRegistry::POOL));
    EXPECT_TRUE(WqConfigRecords::find_stanza("bigmem", StanzaType::Feature));
    EXPECT_FALSE(WqConfigRecords::find_stanza("fpga", StanzaType::Feature));
    RecordRef<WqPoolStanza> pool = as<WqPoolStanza>(WqConfigRecords::find_stanza("2", StanzaType::Pool));
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->number(), 2);
    std::vector<std::string> features;
    for (const RecordRef<WqConfig>& r : WqConfigRecords::stanzas(StanzaType::Feature))
        features.push_back(r->getMyName().c_str());
    // The order is part of the check: "default" comes first, then the names as the machines first
    // mention them. "linux" appears once although three machines list it.
    EXPECT_EQ(features, (std::vector<std::string>{"default", "linux", "gpu", "bigmem"}));
}

TEST_F(MachineFixture, ClusterRecordOfTheFixture) {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    ASSERT_TRUE(c);
    EXPECT_EQ(s(c->scheduler_type_name()), "API");
    EXPECT_EQ(c->negotiator_interval(), 30);
    EXPECT_EQ(c->schedd_stream_port(), 19605);
    EXPECT_EQ(s(c->machprio_text()), WqCluster::kDefaultMachprio);
    EXPECT_FALSE(c->configured("MACHPRIO"));
    // This fixture has a cluster stanza marked local, so the record has a name and getMCluster()
    // finds the stanza. With the reader's files, which have none, the name is empty and the result
    // is too.
    EXPECT_EQ(s(c->cluster_name()), "home");
    RecordRef<WqClusterStanza> home = c->getMCluster();
    ASSERT_TRUE(home);
    EXPECT_EQ(home->local(), 1);
    EXPECT_EQ(home->inbound_schedd_port(), 19605);
    EXPECT_EQ(s(c->central_managers()[0]), "alpha.example.org");
    EXPECT_NE(c->macros()->find("LOW_LOAD"), nullptr);
    EXPECT_NE(c->macros()->find("START"), nullptr);
    EXPECT_EQ(c->macros()->find("RELEASEDIR"), nullptr);  // a path, not an expression keyword

    RecordRef<WqClassStanza> batch = WqConfigRecords::find_class("batch");
    ASSERT_TRUE(batch);
    EXPECT_EQ(s(batch->preempt_class()), "ALL { short }");
    EXPECT_EQ(batch->nice(), 5);
    EXPECT_EQ(batch->priority(), 1);
    RecordRef<WqClassStanza> shortClass = WqConfigRecords::find_class("short");
    EXPECT_EQ(shortClass->master_node_requirement(), 1);
    EXPECT_EQ(shortClass->max_node(), 4);
    // User names keep their case.
    EXPECT_TRUE(WqConfigRecords::find_stanza("Bob", StanzaType::User));
    EXPECT_FALSE(WqConfigRecords::find_stanza("bob", StanzaType::User));
    EXPECT_EQ(WqConfigRecords::find_user("carol")->maxqueued(), 7);
    int up = 0, gp = 0, cp = 0;
    // Fills all three numbers through its last parameters, each from a different kind of stanza.
    WqConfigRecords::priorities("alice", "research", "short", up, gp, cp);
    EXPECT_EQ(up, 30);
    EXPECT_EQ(gp, 12);
    EXPECT_EQ(cp, 20);
    // The same variables are used again on purpose of the check: names without a stanza must
    // overwrite 30, 12 and 20 with 0, 2 and 1, so a value left over from the first call would
    // show.
    WqConfigRecords::priorities("zed", "nogroup", "noclass", up, gp, cp);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(gp, 2);
    EXPECT_EQ(cp, 1);
}

// ---- field tables against the settings table --------------------------------------

bool kind_fits(int kind, SettingType t) {
    // Says which member kind may hold a setting of each type. Truth values are held as integers,
    // which is why a fetch gives "0" or "1" for them. A type without a case of its own must be
    // held as a string.
    switch (t) {
        case SettingType::Int:
        case SettingType::Bool:
            return kind == WQ_TYPE_INTEGER;
        case SettingType::Choice:  // its index, or its word where listings print it
            return kind == WQ_TYPE_INTEGER || kind == WQ_TYPE_STRING;
        case SettingType::Float:
            return kind == WQ_TYPE_FLOAT;
        case SettingType::List:
            return kind == WQ_TYPE_ARRAY;
        default:
            return kind == WQ_TYPE_STRING;
    }
}

// Every field read from a setting names a keyword of the table for its
// scope, with a member of a fitting kind; numbers are unique.
TEST_F(MachineFixture, FieldTablesNameSettingsOfFittingTypes) {
    struct Kind {
        const char* what;
        RecordRef<WqConfig> record;
        // A set of bits, so one record can take settings from more than one scope. The cluster
        // record does, with configuration and machine keywords together.
        unsigned scopes;
        int settingFields;  // fields that must name a setting
    };
    std::vector<Kind> kinds;
    kinds.push_back({"cluster", WqConfigRecords::cluster(), kScopeConfig | kScopeMachine, 60});
    kinds.push_back({"class", WqConfigRecords::find_stanza("short", StanzaType::Class), kScopeClass, 23});
    kinds.push_back({"user", WqConfigRecords::find_stanza("alice", StanzaType::User), kScopeUser, 12});
    kinds.push_back({"group", WqConfigRecords::find_stanza("research", StanzaType::Group), kScopeGroup, 12});
    kinds.push_back({"adapter", WqConfigRecords::find_stanza("alpha-ib0", StanzaType::Adapter), kScopeAdapter, 12});
    kinds.push_back({"cluster stanza", WqConfigRecords::find_stanza("away", StanzaType::Cluster), kScopeCluster, 12});
    for (Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(k.record);
        const FieldTable* t = k.record->fields();
        ASSERT_NE(t, nullptr);
        // A new set for each kind, so a number has to be unique only within one record's table.
        // Two kinds may use the same number.
        std::set<int> numbers;
        int settings = 0;
        t->for_each([&](const FieldTable::Field& f) {
            EXPECT_TRUE(numbers.insert(f.spec).second) << "number " << f.spec << " twice";
            const SettingDef* d = find_setting(f.name, k.scopes);
            // A field whose name is no keyword in these scopes is passed over, not failed. The
            // minimum checked after the loop keeps a table of misspelled names from passing this
            // way.
            if (!d) return;
            ++settings;
            EXPECT_TRUE(kind_fits(f.kind, d->type)) << f.name << " is a " << setting_type_name(d->type);
            // Fetch by number and by keyword give the same value.
            EXPECT_EQ(element_text(k.record->fetch(static_cast<WQ_Specification>(f.spec))),
                      element_text(k.record->fetch(f.name)))
                << f.name;
        });
        // A lower bound, not an exact count, so new fields can be added without changing the
        // numbers above. Fields that stop matching a keyword pull the count down and fail here.
        EXPECT_GE(settings, k.settingFields);
    }
}

// ---- records on the wire -------------------------------------------------------------

Element* round_trip(Element* e, bool& consumed) {
    // Writes the element to a stream in memory and reads a new one back from the bytes. The result
    // is nullptr if any step fails. consumed is set only once decoding has been tried, so callers
    // start it as false.
    WqStream out(new MemoryDesc());
    // The record has to be ended before the buffer is taken, and a failure of either step leaves
    // nothing to decode.
    if (!e->route(out) || !out.endofrecord(true)) return nullptr;
    datum d;
    if (!out.take_buffer(d)) return nullptr;
    WqStream in(d);
    Element* got = nullptr;
    int ok = Element::route_decode(in, got);
    int extra = 0;
    // One more integer is read on purpose. If that fails, the decoder used up all the bytes; if it
    // works, the writer sent more than the reader took.
    consumed = !in.route(extra);
    // take_buffer leaves the bytes to this function. They are freed after the last read from the
    // stream and before the result is tested, so a failed decode frees them too.
    delete[] d.bytes;
    return ok ? got : nullptr;
}

TEST_F(MachineFixture, ClusterAndClassRecordsTravel) {
    std::vector<RecordRef<WqConfig>> records;
    records.push_back(WqConfigRecords::cluster());
    records.push_back(WqConfigRecords::find_stanza("short", StanzaType::Class));
    records.push_back(WqConfigRecords::find_stanza("away", StanzaType::Cluster));
    for (RecordRef<WqConfig>& r : records) {
        SCOPED_TRACE(r->type_name());
        bool consumed = false;
        Element* got = round_trip(r.get(), consumed);
        ASSERT_NE(got, nullptr);
        EXPECT_TRUE(consumed);
        auto* c = dynamic_cast<Context*>(got);
        ASSERT_NE(c, nullptr);
        // The type came from the wire, so it is compared before the fields, whose numbers have a
        // meaning only within one type of record.
        EXPECT_EQ(c->sub_type(), r->sub_type());
        RecordRef<Context> hold = RecordRef<Context>::share(c);
        r->fields()->for_each([&](const FieldTable::Field& f) {
            auto spec = static_cast<WQ_Specification>(f.spec);
            EXPECT_EQ(element_text(c->fetch(spec)), element_text(r->fetch(spec))) << f.name;
        });
    }
}

// The central manager's answer carries the floating resources in the
// cluster record; 2800 and 2801 walk them, each read as 2900, 2903, 2904.
TEST_F(MachineFixture, ClusterRecordCarriesItsFloatingResources) {
    // A record of its own, loaded from the installed snapshot. Adding resources to the shared
    // cluster record would change it for other tests, and the last check here expects that one to
    // have none.
    auto* cluster = new WqCluster;
    RecordRef<Context> held = RecordRef<Context>::share(cluster);
    cluster->load(WqConfigRecords::snapshot());
    // The numbers are the total and then the available amount, so this one must come back as
    // "lic_a 5 2".
    cluster->floating_resources().insert(new WqFloatingResource("lic_a", 5, 2));
    cluster->floating_resources().insert(new WqFloatingResource("lic_b", 1, 0));
    bool consumed = false;
    Element* got = round_trip(cluster, consumed);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(consumed);
    auto* back = dynamic_cast<WqCluster*>(got);
    ASSERT_NE(back, nullptr);
    RecordRef<Context> hold = RecordRef<Context>::share(back);
    std::vector<std::string> seen;
    // The record itself remembers the place of the walk: the first fetch starts it and each
    // further one moves on until nullptr. Two walks over the same record at once would therefore
    // disturb each other.
    for (Element* e = back->fetch(WQ_CLUSTER_FLOATING_RESOURCE_FIRST); e;
         e = back->fetch(WQ_CLUSTER_FLOATING_RESOURCE_NEXT)) {
        auto* r = dynamic_cast<Context*>(e);
        ASSERT_NE(r, nullptr);
        seen.push_back(element_text(r->fetch(WQ_FLOATING_RESOURCE_NAME)) + " " +
                       element_text(r->fetch(WQ_FLOATING_RESOURCE_TOTAL)) + " " +
                       element_text(r->fetch(WQ_FLOATING_RESOURCE_AVAILABLE)));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"lic_a 5 2", "lic_b 1 0"}));
    // Past the end the walk stays at the end; the first starts it again.
    EXPECT_EQ(back->fetch(WQ_CLUSTER_FLOATING_RESOURCE_NEXT), nullptr);
    EXPECT_NE(back->fetch(WQ_CLUSTER_FLOATING_RESOURCE_FIRST), nullptr);
    // The configuration's own record has none.
    EXPECT_EQ(WqConfigRecords::cluster()->fetch(WQ_CLUSTER_FLOATING_RESOURCE_FIRST), nullptr);
}

}  // namespace
