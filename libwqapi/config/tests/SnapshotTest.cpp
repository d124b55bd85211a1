// Snapshots: the fixture cluster, generations, rereads and readers that keep
// an old snapshot while others reread.
#include "config/ConfigSnapshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestFiles.h"
#include "config/SemaphoreConfig.h"

namespace {

// Converts to std::string so that comparisons go by content and a failing test prints the text.
std::string s(const String& v) {
    return v.c_str();
}

// The host name decides which machine counts as this process, which the machineSettings() call
// without a name depends on. The result is null when the read fails, and the reasons are then in
// errors.
std::unique_ptr<ConfigSnapshot> read_fixture(const char* host, ConfigErrors& errors) {
    ReadOptions o;
    o.configPath = fixture("Waveq_config").c_str();
    o.hostName = host;
    return ConfigSnapshot::read(o, errors);
}

TEST(Snapshot, FixtureClusterParses) {
    ConfigErrors errors;
    auto snap = read_fixture("node1.cluster", errors);
    ASSERT_NE(snap, nullptr) << config_errors_text(errors).c_str();
    EXPECT_TRUE(snap->warnings().empty()) << config_errors_text(snap->warnings()).c_str();

    // Cluster-wide settings, the local file overriding the main one.
    const SettingSource& c = snap->cluster();
    EXPECT_EQ(c.getInt("SCHEDD_INTERVAL"), 90);
    // The lookup keeps the file a value came from, which shows that 90 was taken from the local
    // file and not merely that it is the right number.
    EXPECT_EQ(s(c.lookup("SCHEDD_INTERVAL")->file), fixture("Waveq_config.local"));
    EXPECT_EQ(c.getChoice("SCHEDULER_TYPE"), 1);
    EXPECT_EQ(s(c.getString("MACHPRIO")), "0 - (LoadAvg)");
    EXPECT_FALSE(c.has("SYSPRIO"));
    EXPECT_DOUBLE_EQ(c.getFloat("NEGOTIATOR_LOADAVG_INCREMENT"), 0.25);
    ASSERT_EQ(c.getList("WAVEQ_ADMIN").size(), 2u);
    EXPECT_EQ(s(c.getList("WAVEQ_ADMIN")[0]), "wqadmin");
    EXPECT_EQ(c.getList("ACCT").size(), 2u);
    EXPECT_EQ(s(c.getString("START_CLASS[small]")), "(small < 2) && (allclasses < 4)");
    EXPECT_EQ(s(c.getString("MASTER_DEBUG")), "D_FULLDEBUG D_LOCKING");
    EXPECT_EQ(s(c.getString("LOG")), "/tmp/waveq-fixture/node1/log");
    EXPECT_EQ(s(c.getString("MASTER")), "/opt/waveq/bin/Waveq_master");
    EXPECT_EQ(s(snap->adminPath()), fixture("Waveq_admin"));
    EXPECT_EQ(snap->files().size(), 3u);

    // Machines.
    std::vector<String> names = snap->machineNames();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(s(names[2]), "node3");
    std::vector<String> cms = snap->centralManagers();
    ASSERT_EQ(cms.size(), 2u);
    // The order matters as well as the members: node1 comes first and node2 second.
    EXPECT_EQ(s(cms[0]), "node1");
    EXPECT_EQ(s(cms[1]), "node2");
    EXPECT_EQ(s(snap->machineSettings("node2").getString("address")), "127.0.0.3");
    EXPECT_EQ(snap->machineSettings("node2").getInt("max_jobs_scheduled"), 2);
    EXPECT_EQ(snap->machineSettings("node3").getInt("max_jobs_scheduled"), 8);  // default machine stanza
    EXPECT_TRUE(snap->machineSettings("node3").getBool("submit_only"));
    // node2 has a log path of its own. node3 has none and gets the cluster-wide one, with the
    // node1 directory in it unchanged, so inherited values are not adapted to the machine that is
    // asked about.
    EXPECT_EQ(s(snap->machineSettings("node2").getString("SCHEDD_LOG")), "/tmp/waveq-fixture/node2/ScheddLog");
    EXPECT_EQ(s(snap->machineSettings("node3").getString("SCHEDD_LOG")), "/tmp/waveq-fixture/node1/log/ScheddLog");
    EXPECT_EQ(snap->machineSettings("node3").getInt("POLLING_FREQUENCY"), 10);
    // This process is node1, found by its alias.
    EXPECT_EQ(s(snap->machineSettings().getString("address")), "127.0.0.2");
    // Compares addresses: the alias and the name must lead to the same stanza, not to two stanzas
    // with equal content.
    EXPECT_EQ(snap->find_stanza("n1", StanzaType::Machine), snap->find_stanza("node1", StanzaType::Machine));
    EXPECT_EQ(snap->find_stanza("elsewhere", StanzaType::Machine), nullptr);
    const Stanza* eth = snap->find_stanza("node1-eth0", StanzaType::Adapter);
    ASSERT_NE(eth, nullptr);
    EXPECT_EQ(s(eth->getString("interface_address")), "127.0.0.2");

    // Classes, users, groups, with the default stanza filling in.
    const Stanza* small = snap->find_stanza("small", StanzaType::Class);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->getInt("maxjobs"), 4);
    EXPECT_EQ(s(small->getString("class_comment")), "short jobs");
    EXPECT_EQ(snap->find_stanza("large", StanzaType::Class)->getInt("priority"), 10);
    EXPECT_EQ(snap->find_stanza("alice", StanzaType::User)->getInt("maxjobs"), 10);
    EXPECT_EQ(snap->find_stanza("alice", StanzaType::User)->getList("default_class").size(), 2u);
    // bob gets the 3 of the default user stanza, the same number that carol gets below without a
    // stanza, while alice has her own 10.
    EXPECT_EQ(snap->find_stanza("bob", StanzaType::User)->getInt("maxjobs"), 3);
    // The two lookups differ for an unknown name. find_stanza returns null, so callers must check
    // it, while find_stanza_or_default returns a reference to the default stanza, which
    // isDefault() identifies.
    EXPECT_EQ(snap->find_stanza("carol", StanzaType::User), nullptr);
    const Stanza& carol = snap->find_stanza_or_default("carol", StanzaType::User);
    EXPECT_TRUE(carol.isDefault());
    EXPECT_EQ(carol.getInt("maxjobs"), 3);
    EXPECT_EQ(s(carol.getList("default_class")[0]), "small");
    EXPECT_EQ(snap->find_stanza("staff", StanzaType::Group)->getInt("maxjobs"), 20);
    EXPECT_EQ(snap->find_stanza("staff", StanzaType::Group)->getInt("max_total_tasks"), 100);
    EXPECT_EQ(snap->find_stanza_or_default("nobody", StanzaType::Group).getInt("maxjobs"), 20);
    const Stanza* remote = snap->find_stanza("remote", StanzaType::Cluster);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->getChoice("multicluster_security"), 1);
}

TEST(Snapshot, SecondPrimaryCentralManagerIsRefused) {
    ConfigErrors errors;
    // The first text is the configuration and the second the administration file. Errors in the
    // second are reported under the name that ADMIN_FILE gives, here "adm".
    auto snap = ConfigSnapshot::fromText("ADMIN_FILE = adm\n",
                                         "a: type = machine\n central_manager = true\n"
                                         "b: type = machine\n central_manager = true\n",
                                         ReadOptions{}, errors);
    EXPECT_EQ(snap, nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(s(errors[0].text()).rfind("adm:4: machine \"b\" is a second primary central manager", 0), 0u);
}

TEST(Snapshot, ErrorsOfBothFilesComeTogether) {
    ConfigErrors errors;
    auto snap =
        ConfigSnapshot::fromText("SCHEDD_INTERVAL = x\nADMIN_FILE = adm\n", "z: type = zebra\n", ReadOptions{}, errors);
    EXPECT_EQ(snap, nullptr);
    // A bad value in the configuration does not stop the administration text from being checked,
    // so both faults appear in one pass, those of the configuration first.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(s(errors[0].file), "Waveq_config");
    EXPECT_EQ(s(errors[1].text()), "adm:1: unknown stanza type \"zebra\"");
}

TEST(Snapshot, MissingAdministrationFileIsReported) {
    TempDir dir;
    // The name is relative, and the expected message shows it resolved against the directory of
    // the configuration file.
    std::string main = dir.write("Waveq_config", "ADMIN_FILE = nowhere\n");
    ReadOptions o;
    o.configPath = main.c_str();
    ConfigErrors errors;
    EXPECT_EQ(ConfigSnapshot::read(o, errors), nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(s(errors[0].text()).rfind(dir.path() + "/nowhere: cannot be opened", 0), 0u);
}

TEST(Snapshot, DefaultConfigPathComesFromTheEnvironment) {
    const char* old = getenv("WAVEQ_CONFIG");
    // The value is copied before the first setenv, because the pointer from getenv may no longer
    // be valid once the environment changes.
    std::string saved = old ? old : "";
    setenv("WAVEQ_CONFIG", "/srv/wq/Waveq_config", 1);
    EXPECT_EQ(s(default_config_path()), "/srv/wq/Waveq_config");
    // An empty variable counts as not set: the built-in path is used, the same as after unsetenv
    // below.
    setenv("WAVEQ_CONFIG", "", 1);
    EXPECT_EQ(s(default_config_path()), "/etc/waveq/Waveq_config");
    unsetenv("WAVEQ_CONFIG");
    EXPECT_EQ(s(default_config_path()), "/etc/waveq/Waveq_config");
    // The environment belongs to the whole process, so the old value is put back for later tests.
    // If there was none, the unsetenv above has already restored that state.
    if (old) setenv("WAVEQ_CONFIG", saved.c_str(), 1);
}

// A small cluster on disk that can be rewritten between rereads. write() must run before
// options(), because it sets the path that options() hands on.
struct Cluster {
    TempDir dir;
    std::string main;
    void write(int interval, const char* extra = "") {
        dir.write("admin", "m1: type = machine\n address = 127.0.0.2\n");
        main = dir.write("Waveq_config",
                         "ADMIN_FILE = admin\nSCHEDD_INTERVAL = " + std::to_string(interval) + "\n" + extra);
    }
    ReadOptions options() const {
        ReadOptions o;
        o.configPath = main.c_str();
        o.hostName = "m1";
        return o;
    }
};

TEST(Store, RereadRaisesTheGenerationAndOldSnapshotsStayReadable) {
    Cluster cl;
    cl.write(60);
    ConfigStore store;
    // Before anything is installed the generation is 0 and there is no current snapshot, so a
    // caller must be ready for null.
    EXPECT_EQ(store.generation(), 0);
    EXPECT_EQ(store.current(), nullptr);

    ConfigErrors errors;
    ASSERT_TRUE(store.reread(cl.options(), errors)) << config_errors_text(errors).c_str();
    std::shared_ptr<const ConfigSnapshot> first = store.current();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(store.generation(), 1);
    EXPECT_EQ(first->generation(), 1);
    EXPECT_TRUE(first->isCurrent());

    cl.write(75);
    ASSERT_TRUE(store.reread(cl.options(), errors));
    // Both shared pointers are now held: the store has moved on to the second snapshot, and the
    // first stays alive through its own pointer.
    std::shared_ptr<const ConfigSnapshot> second = store.current();
    EXPECT_EQ(store.generation(), 2);
    EXPECT_TRUE(second->isCurrent());
    EXPECT_FALSE(first->isCurrent());
    // The holder of the old snapshot still reads its values.
    EXPECT_EQ(first->cluster().getInt("SCHEDD_INTERVAL"), 60);
    EXPECT_EQ(second->cluster().getInt("SCHEDD_INTERVAL"), 75);
    EXPECT_EQ(s(first->machineSettings().getString("address")), "127.0.0.2");

    // A failed reread keeps the current snapshot and the generation.
    cl.write(80, "POLLS_PER_UPDATE = lots\n");
    EXPECT_FALSE(store.reread(cl.options(), errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(s(errors[0].text()), cl.main + ":3: value \"lots\" of POLLS_PER_UPDATE is not an integer");
    EXPECT_EQ(store.generation(), 2);
    // Compares pointers: the store still holds the very same snapshot, not one read again with
    // equal values.
    EXPECT_EQ(store.current(), second);
    EXPECT_TRUE(second->isCurrent());
}

TEST(Store, SnapshotsNeverInstalledAreNotCurrent) {
    ConfigErrors errors;
    // Empty texts are enough for a valid snapshot; without ADMIN_FILE no administration file is
    // asked for.
    auto snap = ConfigSnapshot::fromText("", "", ReadOptions{}, errors);
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->generation(), 0);
    EXPECT_FALSE(snap->isCurrent());
    ConfigStore store;
    // A snapshot has generation 0 until a store installs it and returns the new number. The move
    // hands over ownership, so later checks must go through store.current().
    EXPECT_EQ(store.install(std::move(snap)), 1);
    EXPECT_TRUE(store.current()->isCurrent());
}

// Readers hold and read snapshots while another thread rereads; run under
// ThreadSanitizer too.
TEST(Store, ReadersKeepOldSnapshotsWhileAnotherThreadRereads) {
    Cluster cl;
    cl.write(1);
    ConfigStore store;
    ConfigErrors errors;
    ASSERT_TRUE(store.reread(cl.options(), errors));
    // Taken before the readers start and kept to the end, so this snapshot of generation 1 with
    // interval 1 outlives all the installs below.
    std::shared_ptr<const ConfigSnapshot> held = store.current();

    constexpr int kRereads = 40;
    std::atomic<bool> done{false};
    std::atomic<int> readerRounds{0};
    // Readers only ever set this to false, so one bad round stays visible however many good ones
    // follow.
    std::atomic<bool> readerOk{true};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // The held snapshot never changes under the reader.
                if (held->cluster().getInt("SCHEDD_INTERVAL") != 1) readerOk = false;
                if (held->find_stanza("m1", StanzaType::Machine) == nullptr) readerOk = false;
                // A fresh snapshot is always complete.
                std::shared_ptr<const ConfigSnapshot> now = store.current();
                int v = now->cluster().getInt("SCHEDD_INTERVAL");
                // The first interval is 1 and the loop below installs 2 to 41, so a value outside
                // 1 to kRereads + 1 did not come from a complete snapshot.
                if (v < 1 || v > kRereads + 1) readerOk = false;
                // The snapshot is fetched before the store's generation is read. Since the
                // generation only grows, the store may be ahead by then but must not be behind.
                if (now->generation() > store.generation()) readerOk = false;
                readerRounds.fetch_add(1);
            }
        });
    }
    // Let the readers start before the rereads begin.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readerRounds.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();

    // Each reread writes a new file; the readers only touch snapshots.
    for (int i = 2; i <= kRereads + 1; ++i) {
        // Builds each snapshot from text under the host name of the cluster and installs it
        // directly. After the one with interval i the generation is i as well, which gives 41 at
        // the end.
        std::unique_ptr<ConfigSnapshot> next = ConfigSnapshot::fromText("SCHEDD_INTERVAL = " + std::to_string(i) + "\n",
                                                                        "m1: type = machine\n", cl.options(), errors);
        ASSERT_NE(next, nullptr);
        store.install(std::move(next));
    }
    // Waiting for three more rounds makes the readers run after the last install too. The wait
    // shares the deadline set before the installs, so a stuck reader cannot hold it up forever.
    int before = readerRounds.load();
    while (readerRounds.load() < before + 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Must come before the joins: the readers loop until they see it, and a join would otherwise
    // not return.
    done = true;
    for (auto& t : readers) t.join();

    EXPECT_TRUE(readerOk.load());
    EXPECT_EQ(store.generation(), kRereads + 1);
    EXPECT_FALSE(held->isCurrent());
    EXPECT_EQ(held->cluster().getInt("SCHEDD_INTERVAL"), 1);
    EXPECT_EQ(store.current()->cluster().getInt("SCHEDD_INTERVAL"), kRereads + 1);
}

TEST(ConfigurationLock, IsOneSharedReadWriteLock) {
    SemaphoreConfig& lock = SemaphoreConfig::global();
    // Two calls must give the same object, since a lock that differs between callers would protect
    // nothing.
    EXPECT_EQ(&lock, &SemaphoreConfig::global());
    EXPECT_STREQ(SemaphoreConfig::name(), "Configuration");
    lock.pr();
    std::thread other([&] {
        lock.pr();  // a second reader gets in while the first holds it
        lock.v();
    });
    // Joined while this thread has not yet made its next call on the lock. If the second reader
    // were kept waiting, the test would hang here instead of reporting a failure.
    other.join();
    lock.v();
    lock.p();
    lock.v();
}

}  // namespace

namespace {

TEST(GlobalStore, ParamReadsTheCurrentSnapshot) {
    ConfigErrors errors;
    auto snap = ConfigSnapshot::fromText("print_btree_info_cm = TRUE\nADMIN_FILE = /etc/waveq/admin\n", "",
                                         ReadOptions{}, errors);
    ASSERT_NE(snap, nullptr);
    // The global store is shared by the whole process and other tests may have installed snapshots
    // in it. The check therefore measures the step of one and not a fixed number.
    int before = ConfigStore::global().generation();
    ConfigStore::global().install(std::move(snap));
    EXPECT_EQ(ConfigStore::global().generation(), before + 1);
    // The free function takes no snapshot argument and reads from the one just installed. The
    // keyword is found without regard to case.
    EXPECT_EQ(s(*param("admin_file")), "/etc/waveq/admin");
    EXPECT_FALSE(param("NOT_SET").has_value());
    // The stored "TRUE" matches "true", so the value is compared without case too. A keyword that
    // is not set matches no value and simply gives false.
    EXPECT_TRUE(param_has_value_ic("print_btree_info_cm", "true"));
    EXPECT_FALSE(param_has_value_ic("print_btree_info_cm", "false"));
    EXPECT_FALSE(param_has_value_ic("NOT_SET", "true"));
}

}  // namespace
