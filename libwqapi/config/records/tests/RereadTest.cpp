// Rereads: a new generation makes the older records not current while their
// holders still read them, machines follow the configuration, a bad reread
// changes nothing, and readers keep working while another thread rereads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "RecordsTestFiles.h"
#include "config/Expr.h"
#include "records/Machine.h"

namespace {

// Installs small configurations in turn and checks what is seen through records taken earlier and
// through new lookups. An install replaces the user, class and cluster records as a set and raises
// the generation by one; a RecordRef keeps an old record alive and unchanged. Machine records are
// kept and updated in place, so an old pointer to one shows the new values, and reading it beside
// a rereading thread needs the configuration lock. The records are global to the process, so the
// tests compare generations with one they took themselves and not with fixed numbers.
const char* const kConfigA = "SCHEDD_INTERVAL = 60\nMACHPRIO = 10 - LoadAvg\n";
// MACHPRIO is left out so that the default applies. At a load of 0.5 that gives -0.5 where the
// first configuration gives 10 - 0.5 = 9.5, so a result tells which of the two was in force.
const char* const kConfigB = "SCHEDD_INTERVAL = 90\n";

const char* const kAdminA =
    "r1: type = machine\n  address = 127.0.0.31\n"
    "r2: type = machine\n  address = 127.0.0.32\n  feature = old\n"
    "alice: type = user\n  maxjobs = 2\n"
    "c1: type = class\n  priority = 3\n";
// Differs from the first text in each way a reread must handle: r1 changes its address and gains a
// speed, r2 with its feature and the class c1 disappear, r3 is new, and alice's limit goes from 2
// to 5.
const char* const kAdminB =
    "r1: type = machine\n  address = 127.0.0.33\n  speed = 2.0\n"
    "r3: type = machine\n  address = 127.0.0.34\n"
    "alice: type = user\n  maxjobs = 5\n";

TEST(Reread, OlderRecordsAreNotCurrentAndStillReadable) {
    int ga = install_locked(snapshot_from_text(kConfigA, kAdminA));
    ASSERT_GT(ga, 0);
    EXPECT_EQ(WqConfig::global_config_count.load(), ga);
    // These references have to be taken before the second install; they are what keeps the first
    // generation's records readable after it.
    RecordRef<WqUserStanza> oldAlice = WqConfigRecords::find_user("alice");
    RecordRef<WqCluster> oldCluster = WqConfigRecords::cluster();
    RecordRef<WqClassStanza> oldClass = WqConfigRecords::find_class("c1");
    WqMachine* r2 = WqConfigRecords::find_machine("r2");
    ASSERT_TRUE(oldAlice && oldCluster && oldClass && r2);
    EXPECT_TRUE(oldAlice->isCurrent());
    EXPECT_TRUE(r2->isCurrent());
    EXPECT_TRUE(oldAlice->inUse());  // the records' set holds one reference, this holder the other
    // One reference is this test's and one belongs to the installed set. The next install drops
    // the set's, after which inUse() turns false although the record is still held.
    EXPECT_EQ(oldAlice->display_ref(), 2);

    int gb = install_locked(snapshot_from_text(kConfigB, kAdminB));
    EXPECT_EQ(gb, ga + 1);
    EXPECT_EQ(WqConfigRecords::generation(), gb);

    // The holders keep what they read; the records are of the old generation.
    for (WqConfig* r : std::vector<WqConfig*>{oldAlice.get(), oldCluster.get(), oldClass.get()}) {
        EXPECT_FALSE(r->isCurrent()) << r->type_name();
        EXPECT_EQ(r->generation(), ga);
    }
    EXPECT_FALSE(oldAlice->inUse());  // only this holder is left
    EXPECT_EQ(oldAlice->maxjobs(), 2);
    EXPECT_EQ(element_text(oldAlice->fetch("maxjobs")), "2");
    EXPECT_EQ(oldCluster->schedd_interval(), 60);
    EXPECT_EQ(s(oldCluster->machprio_text()), "10 - LoadAvg");
    // The parsed expression belongs to the held cluster record, so it outlives the install just as
    // the text does.
    ASSERT_NE(oldCluster->machprio(), nullptr);
    EXPECT_EQ(oldClass->priority(), 3);

    // The new records.
    RecordRef<WqUserStanza> alice = WqConfigRecords::find_user("alice");
    ASSERT_TRUE(alice);
    EXPECT_NE(alice.get(), oldAlice.get());
    EXPECT_TRUE(alice->isCurrent());
    EXPECT_EQ(alice->maxjobs(), 5);
    EXPECT_EQ(WqConfigRecords::cluster()->schedd_interval(), 90);
    EXPECT_EQ(s(WqConfigRecords::cluster()->machprio_text()), WqCluster::kDefaultMachprio);
    EXPECT_FALSE(WqConfigRecords::find_stanza("c1", StanzaType::Class));
    // find_stanza() reports a missing class as empty, whereas find_class() falls back to a default
    // record, so a caller can't use the latter to test whether a class is configured.
    EXPECT_TRUE(WqConfigRecords::find_class("c1")->isDefault());

    // Machines: r2 left (its record stays, no longer current and without its
    // address), r1 moved to another address, r3 joined.
    EXPECT_FALSE(r2->isCurrent());
    EXPECT_FALSE(WqConfigRecords::is_configured(r2));
    EXPECT_EQ(WqConfigRecords::find_machine("r2"), nullptr);
    // The general machine lookup still knows r2 by name and returns the same record, while its
    // address is gone from the lookup. Pointers taken earlier thus stay usable, and the address is
    // free for another machine.
    EXPECT_EQ(Machine::find_machine("r2"), r2);
    EXPECT_EQ(Machine::find_machine("127.0.0.32"), nullptr);
    WqMachine* r1 = WqConfigRecords::find_machine("r1");
    ASSERT_NE(r1, nullptr);
    EXPECT_TRUE(r1->isCurrent());
    EXPECT_EQ(s(r1->address()), "127.0.0.33");
    EXPECT_EQ(Machine::find_machine("127.0.0.33"), r1);
    EXPECT_EQ(Machine::find_machine("127.0.0.31"), nullptr);
    EXPECT_DOUBLE_EQ(r1->speed(), 2.0);
    EXPECT_NE(WqConfigRecords::find_machine("127.0.0.34"), nullptr);
    EXPECT_FALSE(WqConfigRecords::find_stanza("old", StanzaType::Feature));

    // Back to A: the machine returns with its address and is current again.
    int gc = install_locked(snapshot_from_text(kConfigA, kAdminA));
    EXPECT_EQ(gc, gb + 1);
    // r2 is the pointer taken in the first generation, so this shows that the returning machine
    // got its old record back and not a second one.
    EXPECT_TRUE(r2->isCurrent());
    EXPECT_EQ(WqConfigRecords::find_machine("127.0.0.32"), r2);
    // The first text gives no speed, so the 2.0 from the second must go back to the default of
    // 1.0. Because the record is updated in place, a value left over from the previous generation
    // would show here.
    EXPECT_DOUBLE_EQ(WqConfigRecords::find_machine("r1")->speed(), 1.0);
    EXPECT_FALSE(alice->isCurrent());
    EXPECT_EQ(alice->maxjobs(), 5);
}

class Files {
public:
    Files() {
        // mkdtemp() writes the generated name over the X's, so the template must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/wq-records-test-XXXXXX";
        const char* d = mkdtemp(tmpl);
        dir_ = d ? d : "/tmp";
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = dir_ + "/" + name;
        // The unnamed stream is closed at the end of this statement, so the text is fully written
        // before a reader opens the path. Truncating lets a test replace a file under the same
        // name.
        std::ofstream(p, std::ios::trunc) << text;
        return p;
    }

private:
    std::string dir_;
};

TEST(Reread, BadFilesChangeNothing) {
    Files f;
    std::string config = f.write("Waveq_config", std::string("ADMIN_FILE = Waveq_admin\n") + kConfigA);
    f.write("Waveq_admin", kAdminA);
    ReadOptions o;
    o.configPath = config.c_str();
    o.hostName = "r1";
    ConfigErrors errors;
    ASSERT_TRUE(WqConfigRecords::reread(o, errors)) << config_errors_text(errors).c_str();
    int g = WqConfigRecords::generation();
    EXPECT_EQ(g, WqConfig::global_config_count.load());
    // Holding this reference also makes the pointer comparison in the loop sound: the record can't
    // be freed, so a newly built one can't turn up at the same address.
    RecordRef<WqCluster> before = WqConfigRecords::cluster();

    // The first two cases spoil the configuration file and keep a good administration file; the
    // third does the reverse. A failure in either file must stop the reread.
    struct Bad {
        const char* what;
        std::string config;
        std::string admin;
    } bads[] = {
        {"no equals sign", "ADMIN_FILE = Waveq_admin\nSCHEDD_INTERVAL 60\n", kAdminA},
        {"not an integer", "ADMIN_FILE = Waveq_admin\nSCHEDD_INTERVAL = soon\n", kAdminA},
        {"bad stanza", "ADMIN_FILE = Waveq_admin\n", "r9: type = spaceship\n"},
    };
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.what);
        f.write("Waveq_config", b.config);
        f.write("Waveq_admin", b.admin);
        ConfigErrors bad;
        EXPECT_FALSE(WqConfigRecords::reread(o, bad));
        EXPECT_FALSE(bad.empty());
        EXPECT_EQ(WqConfigRecords::generation(), g);
        EXPECT_EQ(WqConfigRecords::cluster().get(), before.get());
        EXPECT_TRUE(before->isCurrent());
        // r2 is in none of the third case's files, so finding it shows that the machines of the
        // last good reread are still configured.
        EXPECT_NE(WqConfigRecords::find_machine("r2"), nullptr);
    }
}

// Readers take records, hold some across rereads and read them, while the
// main thread rereads between two configurations.
TEST(Reread, ReadersHoldOldRecordsWhileAnotherThreadRereads) {
    auto a = snapshot_from_text(kConfigA, kAdminA);
    auto b = snapshot_from_text(kConfigB, kAdminB);
    ASSERT_TRUE(a && b);
    // Installed before the threads start, so that a reader's first lookup of alice, the cluster
    // and r1 already has something to find.
    install_locked(a);

    constexpr int kReaders = 4;
    constexpr int kRereads = 60;
    std::atomic<int> started{0};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&] {
            std::vector<RecordRef<WqUserStanza>> held;
            ExprMapContext load;
            load.set("LoadAvg", ExprValue::real(0.5));
            started.fetch_add(1);
            bool last = false;
            while (!last) {
                // The flag is read before the pass and not after it, so a reader makes one full
                // pass after the rereads end. It also gives each reader at least one pass, which
                // the final check on reads counts on.
                last = done.load();
                RecordRef<WqUserStanza> alice = WqConfigRecords::find_user("alice");
                if (!alice || (alice->maxjobs() != 2 && alice->maxjobs() != 5)) bad.fetch_add(1);
                // Keeps the first eight references for the rest of the run. They come from early
                // generations and are checked again in each pass, while the limit keeps the list
                // from growing with the loop.
                if (held.size() < 8) held.push_back(alice);
                for (const RecordRef<WqUserStanza>& h : held)
                    if (h->maxjobs() != 2 && h->maxjobs() != 5) bad.fetch_add(1);
                RecordRef<WqCluster> c = WqConfigRecords::cluster();
                float prio = 0;
                if (!c || evaluate_float(c->machprio(), &prio, &load) != EXPR_OK || (prio != 9.5f && prio != -0.5f))
                    bad.fetch_add(1);
                // Machine records change in place: read them under the lock.
                SemaphoreConfig& lock = SemaphoreConfig::global();
                WQ_READ_LOCK(lock, SemaphoreConfig::name());
                WqMachine* r1 = WqConfigRecords::find_machine("r1");
                // Both configurations contain r1, so under the lock it must be present and current
                // whichever is installed. A speed other than 1.0 or 2.0 would mean a half-made
                // update was seen.
                if (!r1 || !r1->isCurrent() || (r1->speed() != 1.0 && r1->speed() != 2.0)) bad.fetch_add(1);
                WQ_UNLOCK(lock, SemaphoreConfig::name());
                reads.fetch_add(1);
            }
            for (const RecordRef<WqUserStanza>& h : held)
                if (h->name() != "alice") bad.fetch_add(1);
        });
    }
    // A bounded wait for the readers to run before the rereads begin.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started.load() < kReaders && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Only this thread installs, so the generation can't move between this line and the loop, and
    // the end value is exactly 60 higher.
    int first = WqConfigRecords::generation();
    // Starts with b because a is already installed; alternating makes each install a real change
    // of values.
    for (int i = 0; i < kRereads; ++i) install_locked(i % 2 ? a : b);
    done.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(reads.load(), kReaders);
    EXPECT_EQ(WqConfigRecords::generation(), first + kRereads);
}

}  // namespace
