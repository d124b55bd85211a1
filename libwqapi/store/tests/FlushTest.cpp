// The store's flushes: writers queued behind a flush share the next one, in
// their order; a failed flush fails every write that shared it; writes
// without a flush of their own reach the disk with the next flushed one.
// A VFS between SQLite and the disk counts the flushes of the log, holds
// one back on demand and fails one on demand.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../internal/StoreEngine.h"
#include "StoreTestUtil.h"

namespace {

using wq::store::Engine;
using wq::store::Write;

// ---- the VFS: every call passed on, the log's flushes watched -----------

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int syncs = 0;         // flushes of the log begun
    bool hold = false;     // the next flush waits until released
    bool holding = false;  // a flush waits now
    int failAt = 0;        // the flush of that number fails (0: none)
};
Gate g_gate;

sqlite3_vfs* g_real = nullptr;

struct ShimFile {
    sqlite3_file base;
    bool wal;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

ShimFile* shim(sqlite3_file* f) {
    return reinterpret_cast<ShimFile*>(f);
}

int sync_log(ShimFile* f, int flags) {
    {
        std::unique_lock<std::mutex> lk(g_gate.m);
        int n = ++g_gate.syncs;
        if (g_gate.hold) {
            g_gate.hold = false;
            g_gate.holding = true;
            g_gate.cv.notify_all();
            g_gate.cv.wait(lk, [] { return !g_gate.holding; });
        }
        if (n == g_gate.failAt) return SQLITE_IOERR_FSYNC;
    }
    return f->real()->pMethods->xSync(f->real(), flags);
}

sqlite3_io_methods g_methods = {
    3,
    [](sqlite3_file* f) {
        int rc = shim(f)->real()->pMethods ? shim(f)->real()->pMethods->xClose(shim(f)->real()) : SQLITE_OK;
        return rc;
    },
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return shim(f)->real()->pMethods->xRead(shim(f)->real(), b, n, o);
    },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return shim(f)->real()->pMethods->xWrite(shim(f)->real(), b, n, o);
    },
    [](sqlite3_file* f, sqlite3_int64 s) { return shim(f)->real()->pMethods->xTruncate(shim(f)->real(), s); },
    [](sqlite3_file* f, int flags) {
        ShimFile* s = shim(f);
        return s->wal ? sync_log(s, flags) : s->real()->pMethods->xSync(s->real(), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* s) { return shim(f)->real()->pMethods->xFileSize(shim(f)->real(), s); },
    [](sqlite3_file* f, int l) { return shim(f)->real()->pMethods->xLock(shim(f)->real(), l); },
    [](sqlite3_file* f, int l) { return shim(f)->real()->pMethods->xUnlock(shim(f)->real(), l); },
    [](sqlite3_file* f, int* r) { return shim(f)->real()->pMethods->xCheckReservedLock(shim(f)->real(), r); },
    [](sqlite3_file* f, int op, void* a) { return shim(f)->real()->pMethods->xFileControl(shim(f)->real(), op, a); },
    [](sqlite3_file* f) { return shim(f)->real()->pMethods->xSectorSize(shim(f)->real()); },
    [](sqlite3_file* f) { return shim(f)->real()->pMethods->xDeviceCharacteristics(shim(f)->real()); },
    [](sqlite3_file* f, int r, int sz, int e, void volatile** p) {
        return shim(f)->real()->pMethods->xShmMap(shim(f)->real(), r, sz, e, p);
    },
    [](sqlite3_file* f, int o, int n, int fl) {
        return shim(f)->real()->pMethods->xShmLock(shim(f)->real(), o, n, fl);
    },
    [](sqlite3_file* f) { shim(f)->real()->pMethods->xShmBarrier(shim(f)->real()); },
    [](sqlite3_file* f, int d) { return shim(f)->real()->pMethods->xShmUnmap(shim(f)->real(), d); },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return shim(f)->real()->pMethods->xFetch(shim(f)->real(), o, n, p);
    },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) {
        return shim(f)->real()->pMethods->xUnfetch(shim(f)->real(), o, p);
    },
};

int shim_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
    ShimFile* s = shim(f);
    s->base.pMethods = nullptr;
    s->wal = (flags & SQLITE_OPEN_WAL) != 0;
    int rc = g_real->xOpen(g_real, name, s->real(), flags, out);
    if (rc == SQLITE_OK) s->base.pMethods = &g_methods;
    return rc;
}

sqlite3_vfs g_vfs;

// Installed once, as the default of the process, before any store opens.
void install_vfs() {
    static bool done = false;
    if (done) return;
    done = true;
    g_real = sqlite3_vfs_find(nullptr);
    g_vfs = *g_real;
    g_vfs.zName = "flushwatch";
    g_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
    g_vfs.xOpen = &shim_open;
    g_vfs.pNext = nullptr;
    sqlite3_vfs_register(&g_vfs, 1);
}

void reset_gate() {
    std::lock_guard<std::mutex> lk(g_gate.m);
    g_gate.syncs = 0;
    g_gate.hold = false;
    g_gate.holding = false;
    g_gate.failAt = 0;
}

int syncs() {
    std::lock_guard<std::mutex> lk(g_gate.m);
    return g_gate.syncs;
}

// Waits (on state, with a generous bound against a hang) for `pred`.
template <class P>
bool eventually(P pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class StoreFlush : public ::testing::Test {
protected:
    void SetUp() override {
        install_vfs();
        reset_gate();
    }
    void TearDown() override { reset_gate(); }

    // One writer whose flush is held back, then `n` writers queued behind
    // it one after the other (so their order is known); the flush is then
    // let go and every writer's result is given back, the first one's at 0.
    std::vector<int> heldThenQueued(Engine& e, int n, std::vector<std::string>* errors) {
        std::vector<Write> w(static_cast<size_t>(n) + 1);
        for (size_t i = 0; i < w.size(); ++i) {
            w[i].key = "w" + std::to_string(i);
            w[i].body = "body " + std::to_string(i);
        }
        {
            std::lock_guard<std::mutex> lk(g_gate.m);
            g_gate.hold = true;
        }
        std::vector<std::thread> threads;
        threads.emplace_back([&] { e.submit(w[0]); });
        {
            std::unique_lock<std::mutex> lk(g_gate.m);
            g_gate.cv.wait(lk, [] { return g_gate.holding; });
        }
        for (int i = 1; i <= n; ++i) {
            threads.emplace_back([&, i] { e.submit(w[static_cast<size_t>(i)]); });
            EXPECT_TRUE(eventually([&] { return e.queuedWrites() == static_cast<size_t>(i); }));
        }
        {
            std::lock_guard<std::mutex> lk(g_gate.m);
            g_gate.holding = false;
            g_gate.cv.notify_all();
        }
        for (auto& t : threads) t.join();
        std::vector<int> results;
        for (Write& x : w) {
            results.push_back(x.result);
            if (errors) errors->push_back(x.error);
        }
        return results;
    }
};

TEST_F(StoreFlush, WritersQueuedBehindAFlushShareTheNextInTheirOrder) {
    TempDir dir;
    const std::string path = dir.file("job_queue");
    constexpr int kQueued = 15;
    {
        Engine e(path.c_str(), O_RDWR | O_CREAT, 0660, "job_queue");
        reset_gate();
        std::vector<int> results = heldThenQueued(e, kQueued, nullptr);
        for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], 0) << "write " << i;
        // One flush for the first writer, one shared by all the others.
        EXPECT_EQ(syncs(), 2);
        EXPECT_EQ(e.flushedCommits(), 2);
    }
    Engine again(path.c_str(), O_RDWR, 0660, "job_queue");
    std::vector<Engine::Row> rows;
    ASSERT_EQ(again.readBatch(0, 100, rows), 0);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kQueued) + 1);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, "w" + std::to_string(i)) << "store order";
        EXPECT_EQ(rows[i].body, "body " + std::to_string(i));
    }
}

TEST_F(StoreFlush, AFailedFlushFailsEveryWriteThatSharedIt) {
    TempDir dir;
    const std::string path = dir.file("job_queue");
    constexpr int kQueued = 6;
    Engine e(path.c_str(), O_RDWR | O_CREAT, 0660, "job_queue");
    reset_gate();
    {
        std::lock_guard<std::mutex> lk(g_gate.m);
        g_gate.failAt = 2;
    }
    std::vector<std::string> errors;
    std::vector<int> results = heldThenQueued(e, kQueued, &errors);
    EXPECT_EQ(results[0], 0);
    for (size_t i = 1; i < results.size(); ++i) {
        EXPECT_EQ(results[i], -1) << "write " << i << " shared the failed flush";
        EXPECT_NE(errors[i].find("commit failed"), std::string::npos) << errors[i];
    }
    // The store carries on: the next write is flushed and kept.
    Write after;
    after.key = "after";
    after.body = "x";
    EXPECT_EQ(e.submit(after), 0);
    Engine::Row row;
    EXPECT_EQ(e.readOne("after", row), 1);
    EXPECT_EQ(e.readOne("w0", row), 1);
}

TEST_F(StoreFlush, UnflushedWritesReachTheDiskWithTheNextFlushedOne) {
    TempDir dir;
    const std::string path = dir.file("job_queue");
    constexpr int kLater = 10;
    {
        Engine e(path.c_str(), O_RDWR | O_CREAT, 0660, "job_queue");
        reset_gate();
        // One record rewritten each time, and one new record each time.
        for (int i = 0; i < kLater; ++i) {
            for (const std::string& key : {std::string("same"), "k" + std::to_string(i)}) {
                Write w;
                w.key = key;
                w.body = "v" + std::to_string(i);
                w.durable = false;
                ASSERT_EQ(e.submit(w), 0);
            }
        }
        EXPECT_EQ(syncs(), 0) << "a write without a flush of its own flushed the log";
        EXPECT_EQ(e.flushedCommits(), 0);
        EXPECT_EQ(e.unflushedCommits(), 2 * kLater);
        // Read back at once, before any flush.
        Engine::Row row;
        ASSERT_EQ(e.readOne("same", row), 1);
        EXPECT_EQ(row.body, "v" + std::to_string(kLater - 1));

        Write durable;
        durable.key = "durable";
        durable.body = "d";
        ASSERT_EQ(e.submit(durable), 0);
        EXPECT_EQ(syncs(), 1);
        EXPECT_EQ(e.flushedCommits(), 1);
        EXPECT_EQ(e.flush(), 0);
    }
    Engine again(path.c_str(), O_RDWR, 0660, "job_queue");
    EXPECT_EQ(again.count(), kLater + 2);
    Engine::Row row;
    ASSERT_EQ(again.readOne("same", row), 1);
    EXPECT_EQ(row.body, "v" + std::to_string(kLater - 1));
    std::vector<Engine::Row> rows;
    ASSERT_EQ(again.readBatch(0, 100, rows), 0);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kLater) + 2);
    EXPECT_EQ(rows[0].id, "same");
    for (int i = 0; i < kLater; ++i) EXPECT_EQ(rows[static_cast<size_t>(i) + 1].id, "k" + std::to_string(i));
    EXPECT_EQ(rows.back().id, "durable");
}

// A write that fails in a shared commit undoes itself alone; a write that
// fails alone leaves the store as it was.
TEST_F(StoreFlush, AFailingWriteUndoesItselfAloneInASharedCommit) {
    TempDir dir;
    const std::string path = dir.file("job_queue");
    Engine e(path.c_str(), O_RDWR | O_CREAT, 0660, "job_queue");
    reset_gate();
    {
        std::lock_guard<std::mutex> lk(g_gate.m);
        g_gate.hold = true;
    }
    Write first, before, bad, after;
    first.key = "first";
    before.key = "before";
    bad.kind = Write::PUT_PART;  // of a record that is not stored
    bad.key = "missing";
    after.key = "after";
    std::thread a([&] { e.submit(first); });
    {
        std::unique_lock<std::mutex> lk(g_gate.m);
        g_gate.cv.wait(lk, [] { return g_gate.holding; });
    }
    std::vector<std::thread> queued;
    size_t n = 0;
    for (Write* w : {&before, &bad, &after}) {
        queued.emplace_back([&e, w] { e.submit(*w); });
        ASSERT_TRUE(eventually([&] { return e.queuedWrites() == n + 1; }));
        ++n;
    }
    {
        std::lock_guard<std::mutex> lk(g_gate.m);
        g_gate.holding = false;
        g_gate.cv.notify_all();
    }
    a.join();
    for (auto& t : queued) t.join();
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(before.result, 0);
    EXPECT_EQ(bad.result, -1);
    EXPECT_FALSE(bad.error.empty());
    EXPECT_EQ(after.result, 0);
    EXPECT_EQ(e.count(), 3);

    Write alone;
    alone.kind = Write::PUT_PART;
    alone.key = "missing";
    EXPECT_EQ(e.submit(alone), -1);
    Write next;
    next.key = "next";
    EXPECT_EQ(e.submit(next), 0);
    EXPECT_EQ(e.count(), 4);
}

// A batch that mixes both kinds is flushed: the durable write is on disk
// when it returns, whatever shared its commit.
TEST_F(StoreFlush, ABatchWithOneDurableWriteIsFlushed) {
    TempDir dir;
    const std::string path = dir.file("job_queue");
    Engine e(path.c_str(), O_RDWR | O_CREAT, 0660, "job_queue");
    reset_gate();
    {
        std::lock_guard<std::mutex> lk(g_gate.m);
        g_gate.hold = true;
    }
    Write first, later, durable;
    first.key = "first";
    later.key = "later";
    later.durable = false;
    durable.key = "durable";
    std::thread a([&] { e.submit(first); });
    {
        std::unique_lock<std::mutex> lk(g_gate.m);
        g_gate.cv.wait(lk, [] { return g_gate.holding; });
    }
    std::thread b([&] { e.submit(later); });
    ASSERT_TRUE(eventually([&] { return e.queuedWrites() == 1; }));
    std::thread c([&] { e.submit(durable); });
    ASSERT_TRUE(eventually([&] { return e.queuedWrites() == 2; }));
    {
        std::lock_guard<std::mutex> lk(g_gate.m);
        g_gate.holding = false;
        g_gate.cv.notify_all();
    }
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(later.result, 0);
    EXPECT_EQ(durable.result, 0);
    EXPECT_EQ(syncs(), 2);
    EXPECT_EQ(e.flushedCommits(), 2);
    EXPECT_EQ(e.unflushedCommits(), 0);
}

}  // namespace
