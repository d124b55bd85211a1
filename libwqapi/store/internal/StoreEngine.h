// The engine under JobQueue and ReservationQueue: one SQLite connection per
// store, a write queue with group commit, and the reads the stores need.
//
// Tables of the database (N.pag):
//   records(seq, id, body)   one row per job or reservation; seq gives store
//                            order and is never reused (AUTOINCREMENT)
//   parts(rec, pos, body)    the steps of a job, by position (a rowid table:
//                            a step updated rewrites its own leaf page)
//   meta(name, value)        "kind", "format" and the number "counter"
//
// Group commit. A writer queues its write and waits. A writer that finds no
// commit under way becomes the committer: it takes every queued write (up
// to kMaxBatch), applies them in queue order in one transaction, each under
// its own savepoint so that one failing write does not undo the others,
// commits once, and wakes the writers of the batch, each alone. Once its
// own write is done it hands the next batch to the oldest writer still
// waiting, and wakes that one only.
//
// Flushes. A batch holding a durable write commits with synchronous=FULL:
// the log is flushed before its writers return. A write that needs no flush
// of its own (durable = false: what nobody is told of, and what the daemon
// learns again after a power loss) is committed to the log without one; a
// batch of such writes alone flushes nothing. They reach the disk with the
// next flushed commit, which flushes the whole log before it, or by the
// engine's thread within kLaterFlushMs. The log keeps commit order across a
// power loss: a commit survives only with every commit before it. A killed
// process loses none of them, flushed or not.
//
// The write-ahead log is folded back into the database file by a thread of
// the engine's own, on a connection of its own, each time the log grew by
// kCheckpointPages pages: no commit waits for the bulk of it, only for the
// few commits made meanwhile, copied with the writers held off so that the
// log starts over. Should the log still grow to kInlineCheckpointPages (the
// thread cannot keep up), the committer folds it back itself, so that it
// stays bounded.
//
// Locks: q_mutex_ (the queue) is never held while db_mutex_ (the
// connection) is taken or the database is used; db_mutex_ is innermost but
// for ck_mutex_, which guards only the folding thread's flags (that thread
// takes db_mutex_ without ck_mutex_ held).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/JobQueue.h"

namespace wq::store {

// One write, as a caller hands it to the engine.
struct Write {
    enum Kind {
        PUT_RECORD,     // store or replace a record (and, with_parts, all its parts)
        PUT_PART,       // replace one part of a stored record
        DELETE_RECORD,  // remove a record and its parts
        COUNTER_NEXT,   // raise the counter by one and return it
        COUNTER_RAISE,  // raise the counter to `value` when below
    };
    Kind kind = PUT_RECORD;
    std::string key;
    int replace = 1;
    bool with_parts = false;
    // PUT_RECORD of a record that must be stored already (failed otherwise).
    bool only_existing = false;
    std::string body;
    std::vector<std::string> parts;
    int pos = 0;
    long long value = 0;
    // False: returns once committed to the log, before the log is flushed.
    bool durable = true;

    // Filled by the committer.
    int result = -1;      // 0 done, 1 nothing to do, -1 failed
    long long out = 0;    // COUNTER_NEXT: the number
    long long delta = 0;  // change of the live data size
    std::string error;    // why it failed
    bool done = false;
};

class Engine {
public:
    // 2: steps in a rowid table (a store of format 1 is rebuilt so when it
    // is opened for writing).
    static constexpr int kFormat = 2;
    static constexpr int kFirstFormat = 1;
    static constexpr size_t kMaxBatch = 512;
    static constexpr int kCheckpointPages = 1000;
    static constexpr int kInlineCheckpointPages = 16000;
    // The longest a commit without a flush of its own waits for one.
    static constexpr int kLaterFlushMs = 200;

    // Opens or creates the store `path` of kind `kind` ("job_queue",
    // "reservation_queue"); throws StoreError.
    Engine(const char* path, int flags, int mode, const char* kind);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Queues the write and returns once it is durable (or failed): its
    // result.
    int submit(Write& w);

    struct Row {
        long long seq = 0;
        std::string id;
        std::string body;
        std::vector<std::string> parts;
    };
    // Up to `limit` records after store position `after`, in store order,
    // with their parts. 0, or -1 on error.
    int readBatch(long long after, int limit, std::vector<Row>& out);
    // The record of that identifier: 1 found, 0 none, -1 error.
    int readOne(const std::string& id, Row& out);
    // One part: 1 found, 0 none, -1 error.
    int readPart(const std::string& id, int pos, std::string& out);
    int count();

    long long dataSize() const { return data_size_.load(); }
    long long fileSize();
    int efficiency();
    int compress();

    const std::string& file() const { return pag_; }
    const char* kind() const { return kind_.c_str(); }

    // The last open failure in this process.
    static StoreError lastError();

    // Foldings of the log done by the engine's thread, and by committers.
    long long backgroundCheckpoints() const { return ck_done_.load(); }
    long long inlineCheckpoints() const { return ck_inline_.load(); }

    // Transactions committed: with a flush of the log, and without one.
    long long flushedCommits() const { return commits_flushed_.load(); }
    long long unflushedCommits() const { return commits_later_.load(); }
    // Writes waiting for a committer (not those of the commit under way).
    size_t queuedWrites();
    // Flushes the log now: every write that returned is on disk after it.
    // 0, or -1 (logged) when the flush failed.
    int flush();

private:
    class Stmt;
    [[noreturn]] void fail_open(int code, const std::string& text);
    void open_database(int flags, int mode);
    void write_dir_file(int mode);
    // The meta rows "kind" and "format" (left as they are when missing).
    bool read_kind_format(std::string& kind, long long& format);
    bool exec(const char* sql, std::string* error = nullptr);
    // Runs a cached statement whose rows are not wanted (BEGIN, COMMIT).
    bool run(const char* sql, std::string* error = nullptr);
    sqlite3_stmt* prepare(const char* sql);
    std::string errmsg() const;

    void commit(std::vector<Write*>& batch);
    bool apply(Write& w);
    bool lookup(const std::string& key, long long& seq, long long& size, bool& found);
    bool parts_size(long long seq, long long& size);
    long long pragma_int(const char* sql);

    static int wal_hook(void* self, sqlite3* db, const char* name, int pages);
    void checkpoint_loop();
    void fold_back(sqlite3* ck);
    void stop_checkpointer();
    void start_thread_locked();
    bool set_synchronous(bool full);

    std::string path_;
    std::string pag_;
    std::string dir_;
    std::string wal_;
    std::string kind_;
    bool writable_ = false;
    sqlite3* db_ = nullptr;
    std::map<const char*, sqlite3_stmt*> stmts_;
    bool sync_full_ = true;   // the connection's synchronous setting
    int ck_asked_pages_ = 0;  // the log's size at the last folding asked for

    std::mutex db_mutex_;
    std::atomic<long long> data_size_{0};

    // A queued write and the writer waiting for it.
    struct Waiter {
        Write* write = nullptr;
        std::condition_variable cv;
        bool lead = false;  // this writer commits the next batch
    };
    std::mutex q_mutex_;
    std::deque<Waiter*> queue_;
    bool committing_ = false;

    std::mutex ck_mutex_;
    std::condition_variable ck_cv_;
    std::thread ck_thread_;
    bool ck_wanted_ = false;
    bool ck_stop_ = false;
    bool later_wanted_ = false;  // commits wait for the thread's flush
    std::chrono::steady_clock::time_point later_due_;
    std::atomic<long long> ck_done_{0};
    std::atomic<long long> ck_inline_{0};

    std::atomic<long long> commits_flushed_{0};
    std::atomic<long long> commits_later_{0};
    // commits_later_ as it was at the last flush that covered it.
    std::atomic<long long> later_flushed_{0};
};

}  // namespace wq::store
