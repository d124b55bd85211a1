// The store engine: SQLite in WAL mode, one connection per store, writes
// gathered into shared commits, flushed when one of them needs it (see
// StoreEngine.h).
#include "internal/StoreEngine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "log/Debug.h"
#include "store/SpoolFiles.h"

namespace wq::store {

namespace {

std::mutex g_err_mutex;
StoreError g_last_error(0, String());

void set_last_error(const StoreError& e) {
    std::lock_guard<std::mutex> g(g_err_mutex);
    g_last_error = e;
}

// A rowid table: a step of a few KiB stays on its leaf page, where an
// update of it rewrites that page alone. Keyed by (rec, pos) alone, as the
// first format had it, a step spilled to an overflow page that each update
// allocated anew, freeing (and zeroing) the old one: three pages a write.
#define WQ_STORE_PARTS_COLUMNS "(rec INTEGER NOT NULL, pos INTEGER NOT NULL, body BLOB NOT NULL, PRIMARY KEY(rec, pos))"
const char* const kCreateParts = "CREATE TABLE IF NOT EXISTS parts" WQ_STORE_PARTS_COLUMNS;
// The first format's parts table rebuilt as the second's, in the
// transaction that opens the store: a crash leaves it as it was.
const char* const kUpgradeParts[] = {
    "CREATE TABLE parts_new" WQ_STORE_PARTS_COLUMNS,
    "INSERT INTO parts_new(rec, pos, body) SELECT rec, pos, body FROM parts ORDER BY rec, pos",
    "DROP TABLE parts",
    "ALTER TABLE parts_new RENAME TO parts",
};
#undef WQ_STORE_PARTS_COLUMNS

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS records(seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE,"
    " body BLOB NOT NULL)",
    kCreateParts,
};

const char* const kSelectSeq = "SELECT seq, length(body) FROM records WHERE id = ?1";
const char* const kPartsSize = "SELECT total(length(body)) FROM parts WHERE rec = ?1";
const char* const kPartSize = "SELECT length(body) FROM parts WHERE rec = ?1 AND pos = ?2";
const char* const kInsertRecord = "INSERT INTO records(id, body) VALUES(?1, ?2)";
const char* const kUpdateRecord = "UPDATE records SET body = ?2 WHERE seq = ?1";
const char* const kDeleteRecord = "DELETE FROM records WHERE seq = ?1";
const char* const kDeleteParts = "DELETE FROM parts WHERE rec = ?1";
const char* const kPutPart = "INSERT OR REPLACE INTO parts(rec, pos, body) VALUES(?1, ?2, ?3)";
// In place: the row keeps its rowid, the key's index is left alone.
const char* const kUpdatePart = "UPDATE parts SET body = ?3 WHERE rec = ?1 AND pos = ?2";
const char* const kGetCounter = "SELECT value FROM meta WHERE name = 'counter'";
const char* const kSetCounter = "UPDATE meta SET value = ?1 WHERE name = 'counter'";
const char* const kBatch = "SELECT seq, id, body FROM records WHERE seq > ?1 ORDER BY seq LIMIT ?2";
const char* const kOne = "SELECT seq, id, body FROM records WHERE id = ?1";
const char* const kParts = "SELECT pos, body FROM parts WHERE rec = ?1 ORDER BY pos";
const char* const kOnePart =
    "SELECT p.body FROM parts p JOIN records r ON p.rec = r.seq WHERE r.id = ?1 AND p.pos = ?2";
const char* const kCount = "SELECT count(*) FROM records";
// The transaction's own statements, prepared once like the others.
const char* const kBegin = "BEGIN IMMEDIATE";
const char* const kCommit = "COMMIT";
const char* const kRollback = "ROLLBACK";
const char* const kSavepoint = "SAVEPOINT w";
const char* const kRelease = "RELEASE w";
const char* const kRollbackTo = "ROLLBACK TO w";

// Raises `a` to `v` when below.
void raise_to(std::atomic<long long>& a, long long v) {
    long long cur = a.load();
    while (cur < v && !a.compare_exchange_weak(cur, v)) {
    }
}

std::string column_blob(sqlite3_stmt* st, int col) {
    const void* p = sqlite3_column_blob(st, col);
    int n = sqlite3_column_bytes(st, col);
    return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

}  // namespace

// A cached statement, reset and unbound when the scope ends.
class Engine::Stmt {
public:
    Stmt(Engine& e, const char* sql) : st_(e.prepare(sql)) {}
    ~Stmt() {
        if (st_) {
            sqlite3_reset(st_);
            sqlite3_clear_bindings(st_);
        }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    explicit operator bool() const { return st_ != nullptr; }
    sqlite3_stmt* get() const { return st_; }
    bool bind(int i, long long v) { return sqlite3_bind_int64(st_, i, v) == SQLITE_OK; }
    bool bind(int i, const std::string& text) {
        return sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) == SQLITE_OK;
    }
    bool bind_blob(int i, const std::string& b) {
        return sqlite3_bind_blob(st_, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC) == SQLITE_OK;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(st_); }

private:
    sqlite3_stmt* st_;
};

StoreError Engine::lastError() {
    std::lock_guard<std::mutex> g(g_err_mutex);
    return g_last_error;
}

Engine::Engine(const char* path, int flags, int mode, const char* kind)
    : path_(path ? path : ""), pag_(path_ + ".pag"), dir_(path_ + ".dir"), wal_(pag_ + "-wal"), kind_(kind) {
    if (path_.empty()) fail_open(EINVAL, "no store path given");
    open_database(flags, mode);
}

Engine::~Engine() {
    stop_checkpointer();
    // What was committed without a flush is on disk before the store closes.
    if (commits_later_.load() > later_flushed_.load()) flush();
    std::lock_guard<std::mutex> g(db_mutex_);
    for (auto& s : stmts_) sqlite3_finalize(s.second);
    stmts_.clear();
    // The last connection to close folds the write-ahead log back into the
    // database file and removes it.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Engine::fail_open(int code, const std::string& text) {
    std::string msg = "Cannot open store " + path_ + ": " + text;
    StoreError e(code, String(msg.c_str()));
    set_last_error(e);
    dprintfx(D_ALWAYS, "%s\n", msg.c_str());
    for (auto& s : stmts_) sqlite3_finalize(s.second);
    stmts_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw e;
}

std::string Engine::errmsg() const {
    return db_ ? std::string(sqlite3_errmsg(db_)) : std::string("no database");
}

bool Engine::exec(const char* sql, std::string* error) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        if (error) *error = msg ? msg : sqlite3_errstr(rc);
        sqlite3_free(msg);
        return false;
    }
    return true;
}

bool Engine::run(const char* sql, std::string* error) {
    Stmt st(*this, sql);
    int rc = st ? st.step() : SQLITE_ERROR;
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    if (error) *error = errmsg();
    return false;
}

sqlite3_stmt* Engine::prepare(const char* sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        dprintfx(D_ALWAYS, "Store %s: cannot prepare a statement: %s\n", pag_.c_str(), errmsg().c_str());
        return nullptr;
    }
    stmts_[sql] = st;
    return st;
}

long long Engine::pragma_int(const char* sql) {
    sqlite3_stmt* st = nullptr;
    long long v = -1;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

void Engine::open_database(int flags, int mode) {
    int acc = flags & O_ACCMODE;
    writable_ = acc == O_RDWR || acc == O_WRONLY;
    bool create = writable_ && (flags & O_CREAT);
    bool created = false;
    if (create) {
        // Made here rather than by SQLite so that it gets the caller's mode;
        // the write-ahead log and its index take the same mode.
        int fd = ::open(pag_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            created = true;
            ::close(fd);
        } else if (errno != EEXIST) {
            int e = errno;
            fail_open(e, "cannot create " + pag_ + ": " + std::strerror(e));
        }
    }
    int sflags = (writable_ ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    struct stat sb;
    if (::stat(pag_.c_str(), &sb) != 0) {
        int e = errno;
        fail_open(e, pag_ + ": " + std::strerror(e));
    }
    if (!S_ISREG(sb.st_mode)) fail_open(EINVAL, pag_ + " is not a regular file");
    int rc = sqlite3_open_v2(pag_.c_str(), &db_, sflags, nullptr);
    if (rc != SQLITE_OK) fail_open(-1, pag_ + ": " + errmsg());
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 10000);

    std::string err;
    if (writable_) {
        sqlite3_stmt* st = nullptr;
        std::string jm;
        if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            jm = t ? reinterpret_cast<const char*>(t) : "";
        }
        sqlite3_finalize(st);
        if (jm != "wal") fail_open(-1, pag_ + ": cannot use a write-ahead log: " + errmsg());
    }
    if (!exec("PRAGMA synchronous=FULL", &err)) fail_open(-1, pag_ + ": " + err);
    exec("PRAGMA cache_size=-256");  // KiB: the pages a commit touches; more only holds memory per queued job
    sync_full_ = true;
    // The log is folded back by the engine's own thread (wal_hook), never
    // by a commit, whatever a process-wide setting says.
    exec("PRAGMA wal_autocheckpoint=0");
    if (writable_) sqlite3_wal_hook(db_, &Engine::wal_hook, this);

    if (writable_) {
        if (!exec("BEGIN IMMEDIATE", &err)) fail_open(-1, pag_ + ": " + err);
        for (const char* sql : kSchema)
            if (!exec(sql, &err)) {
                exec("ROLLBACK");
                fail_open(-1, pag_ + ": " + err);
            }
        std::string seed = "INSERT OR IGNORE INTO meta(name, value) VALUES('kind', '" + kind_ + "'), ('format', " +
                           std::to_string(kFormat) + "), ('counter', 0)";
        bool ok = exec(seed.c_str(), &err);
        std::string k;
        long long fmt = -1;
        if (ok && read_kind_format(k, fmt) && k == kind_ && fmt == kFirstFormat) {
            for (const char* sql : kUpgradeParts)
                if (ok) ok = exec(sql, &err);
            const std::string set = "UPDATE meta SET value = " + std::to_string(kFormat) + " WHERE name = 'format'";
            if (ok) ok = exec(set.c_str(), &err);
        }
        if (!ok || !exec("COMMIT", &err)) {
            exec("ROLLBACK");
            fail_open(-1, pag_ + ": " + err);
        }
    }
    // Whatever the file holds must be a store of this kind and format; a
    // reader reads the first format as well (its queries fit both).
    {
        std::string k;
        long long fmt = -1;
        if (!read_kind_format(k, fmt)) fail_open(-1, pag_ + " is not a store: " + errmsg());
        if (k != kind_) fail_open(-1, pag_ + " holds a store of kind \"" + k + "\", not " + kind_);
        if (fmt != kFormat && !(fmt == kFirstFormat && !writable_))
            fail_open(-1, pag_ + " has store format " + std::to_string(fmt));
    }
    long long size = pragma_int(
        "SELECT (SELECT total(length(body)) FROM records) + "
        "(SELECT total(length(body)) FROM parts)");
    if (size < 0) fail_open(-1, pag_ + ": cannot read the records: " + errmsg());
    data_size_.store(size);

    if (writable_) write_dir_file(mode);
    if (created) SpoolFiles::syncParentDir(pag_.c_str());
}

bool Engine::read_kind_format(std::string& kind, long long& format) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT name, value FROM meta WHERE name IN ('kind', 'format')", -1, &st, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(st);
        return false;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* n = sqlite3_column_text(st, 0);
        std::string name = n ? reinterpret_cast<const char*>(n) : "";
        if (name == "kind") {
            const unsigned char* t = sqlite3_column_text(st, 1);
            kind = t ? reinterpret_cast<const char*>(t) : "";
        } else {
            format = sqlite3_column_int64(st, 1);
        }
    }
    sqlite3_finalize(st);
    return true;
}

void Engine::write_dir_file(int mode) {
    std::string want = "waveq " + kind_ + " format " + std::to_string(kFormat) + " sqlite3\n";
    std::string have;
    if (SpoolFiles::readSmallFile(dir_.c_str(), have, 4096) == 0 && have == want) return;
    if (SpoolFiles::writeFileAtomic(dir_.c_str(), want.data(), want.size(), mode) != 0)
        dprintfx(D_ALWAYS, "Store %s: cannot write %s. errno = %d\n", path_.c_str(), dir_.c_str(), errno);
}

// ---- folding the log back ----------------------------------------------

// Called by SQLite after each commit on the writing connection, which the
// committer holds (db_mutex_).
int Engine::wal_hook(void* self, sqlite3* db, const char*, int pages) {
    auto* e = static_cast<Engine*>(self);
    if (pages >= kInlineCheckpointPages) {
        // The thread fell behind: fold everything back now, before the next
        // write, so that the next transaction starts the log over.
        if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK)
            e->ck_inline_.fetch_add(1);
        return SQLITE_OK;
    }
    // Once per kCheckpointPages pages the log grew by: a log that is not
    // started over between commits would ask at every commit otherwise.
    if (pages < e->ck_asked_pages_) e->ck_asked_pages_ = 0;
    if (pages - e->ck_asked_pages_ < kCheckpointPages) return SQLITE_OK;
    e->ck_asked_pages_ = pages;
    std::lock_guard<std::mutex> g(e->ck_mutex_);
    if (e->ck_stop_) return SQLITE_OK;
    e->ck_wanted_ = true;
    e->start_thread_locked();
    return SQLITE_OK;
}

// With ck_mutex_ held and the engine not stopping.
void Engine::start_thread_locked() {
    if (!ck_thread_.joinable())
        ck_thread_ = std::thread([this] { checkpoint_loop(); });
    else
        ck_cv_.notify_one();
}

void Engine::checkpoint_loop() {
    sqlite3* ck = nullptr;
    if (sqlite3_open_v2(pag_.c_str(), &ck, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        dprintfx(D_ALWAYS, "Store %s: cannot open a connection to fold the log back: %s\n", pag_.c_str(),
                 ck ? sqlite3_errmsg(ck) : "out of memory");
        if (ck) sqlite3_close_v2(ck);
        ck = nullptr;
    } else {
        sqlite3_busy_timeout(ck, 10000);
        sqlite3_exec(ck, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        sqlite3_exec(ck, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    }
    std::unique_lock<std::mutex> lk(ck_mutex_);
    for (;;) {
        // The commits without a flush of their own wait up to kLaterFlushMs
        // for one, so that those of the next moments share it; a flushed
        // commit meanwhile makes it needless.
        auto later_due = [this] { return later_wanted_ && std::chrono::steady_clock::now() >= later_due_; };
        if (later_wanted_)
            ck_cv_.wait_until(lk, later_due_, [&] { return ck_wanted_ || ck_stop_ || later_due(); });
        else
            ck_cv_.wait(lk, [this] { return ck_wanted_ || ck_stop_ || later_wanted_; });
        if (ck_stop_) break;
        const bool fold = ck_wanted_ && ck;  // without ck the committers fold it back (wal_hook)
        const bool later = later_due();
        ck_wanted_ = false;
        if (later) later_wanted_ = false;
        if (!fold && !later) continue;
        lk.unlock();
        if (later && commits_later_.load() > later_flushed_.load()) flush();
        if (fold) fold_back(ck);
        lk.lock();
    }
    lk.unlock();
    if (ck) sqlite3_close_v2(ck);
}

void Engine::fold_back(sqlite3* ck) {
    // Passive: it copies what no reader needs and never holds up a writer.
    int rc = sqlite3_wal_checkpoint_v2(ck, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        // The commits made meanwhile, few, are copied with the writers held
        // off, so that the log is whole in the file and the next commit
        // starts it over. The pass above cannot tell whether any were made
        // (what it reports is the log as it began), so this one always runs;
        // with nothing left to copy it writes nothing. A log that starts over
        // is written over in place: a flush of it then changes no size and
        // costs the file system no journal commit, where one that only grows
        // costs one at every flushed commit.
        std::lock_guard<std::mutex> g(db_mutex_);
        rc = sqlite3_wal_checkpoint_v2(ck, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    if (rc == SQLITE_OK)
        ck_done_.fetch_add(1);
    else if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
        dprintfx(D_ALWAYS, "Store %s: folding the log back failed: %s\n", pag_.c_str(), sqlite3_errmsg(ck));
}

void Engine::stop_checkpointer() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(ck_mutex_);
        ck_stop_ = true;
        t = std::move(ck_thread_);
        ck_cv_.notify_all();
    }
    // Once stopped, no hook starts the thread again.
    if (t.joinable()) t.join();
}

// ---- writes -------------------------------------------------------------

int Engine::submit(Write& w) {
    Waiter me;
    me.write = &w;
    std::unique_lock<std::mutex> lk(q_mutex_);
    queue_.push_back(&me);
    if (committing_) {
        me.cv.wait(lk, [&] { return w.done || me.lead; });
        // Taken along in another writer's batch.
        if (w.done) return w.result;
    } else {
        committing_ = true;
    }
    // The committer: its own write is at the head of the queue, so the
    // first batch holds it.
    while (!w.done) {
        std::vector<Waiter*> taken;
        while (!queue_.empty() && taken.size() < kMaxBatch) {
            taken.push_back(queue_.front());
            queue_.pop_front();
        }
        std::vector<Write*> batch;
        batch.reserve(taken.size());
        for (Waiter* t : taken) batch.push_back(t->write);
        lk.unlock();
        commit(batch);
        lk.lock();
        // Woken one by one, under the lock: a waiter's condition lives on
        // its own stack and is gone once it has seen its write done.
        for (Waiter* t : taken) {
            t->write->done = true;
            if (t != &me) t->cv.notify_one();
        }
    }
    // The next committer is the oldest writer still waiting; the others
    // sleep on until their batch is done.
    if (queue_.empty()) {
        committing_ = false;
    } else {
        queue_.front()->lead = true;
        queue_.front()->cv.notify_one();
    }
    return w.result;
}

size_t Engine::queuedWrites() {
    std::lock_guard<std::mutex> g(q_mutex_);
    return queue_.size();
}

int Engine::flush() {
    // Every commit counted here has written its log frames already.
    const long long upto = commits_later_.load();
    int fd = ::open(wal_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No log: it was folded back and removed, nothing waits in it.
        if (errno == ENOENT) {
            raise_to(later_flushed_, upto);
            return 0;
        }
        dprintfx(D_ALWAYS, "Store %s: cannot open the log to flush it. errno = %d\n", pag_.c_str(), errno);
        return -1;
    }
    int rc = ::fdatasync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Store %s: flushing the log failed. errno = %d\n", pag_.c_str(), e);
        return -1;
    }
    raise_to(later_flushed_, upto);
    return 0;
}

bool Engine::set_synchronous(bool full) {
    if (full == sync_full_) return true;
    if (!exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) return false;
    sync_full_ = full;
    return true;
}

void Engine::commit(std::vector<Write*>& batch) {
    std::lock_guard<std::mutex> g(db_mutex_);
    std::string err;
    bool durable = false;
    for (Write* w : batch) durable = durable || w->durable;
    if (!writable_) err = "the store is open read-only";
    // Without a durable write the batch commits unflushed; should that
    // setting fail, it is flushed as ever.
    if (err.empty() && !set_synchronous(durable) && durable) err = "cannot flush the log: " + errmsg();
    if (err.empty() && !run(kBegin, &err)) err = "cannot begin: " + err;
    if (!err.empty()) {
        for (Write* w : batch) {
            w->result = -1;
            w->error = err;
        }
        return;
    }
    // A write alone needs no savepoint: its failure undoes the transaction.
    const bool alone = batch.size() == 1;
    for (Write* w : batch) {
        w->delta = 0;
        w->result = -1;
        if (!alone && !run(kSavepoint, &err)) {
            w->error = err;
            continue;
        }
        if (apply(*w)) {
            if (!alone) run(kRelease);
        } else {
            if (w->error.empty()) w->error = errmsg();
            w->result = -1;
            if (alone) {
                run(kRollback);
                return;
            }
            run(kRollbackTo);
            run(kRelease);
        }
    }
    if (!run(kCommit, &err)) {
        if (!sqlite3_get_autocommit(db_)) run(kRollback);
        for (Write* w : batch) {
            if (w->result >= 0) w->error = "commit failed: " + err;
            w->result = -1;
        }
        return;
    }
    if (sync_full_) {
        // The flush covered the whole log: every commit before it, too.
        commits_flushed_.fetch_add(1);
        raise_to(later_flushed_, commits_later_.load());
    } else {
        commits_later_.fetch_add(1);
        std::lock_guard<std::mutex> ck(ck_mutex_);
        if (!ck_stop_ && !later_wanted_) {
            later_wanted_ = true;
            later_due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLaterFlushMs);
            start_thread_locked();
        }
    }
    long long total = 0;
    for (Write* w : batch)
        if (w->result >= 0) total += w->delta;
    data_size_.fetch_add(total);
}

bool Engine::lookup(const std::string& key, long long& seq, long long& size, bool& found) {
    Stmt st(*this, kSelectSeq);
    if (!st || !st.bind(1, key)) return false;
    int rc = st.step();
    found = rc == SQLITE_ROW;
    if (found) {
        seq = sqlite3_column_int64(st.get(), 0);
        size = sqlite3_column_int64(st.get(), 1);
        return true;
    }
    return rc == SQLITE_DONE;
}

bool Engine::parts_size(long long seq, long long& size) {
    Stmt st(*this, kPartsSize);
    if (!st || !st.bind(1, seq) || st.step() != SQLITE_ROW) return false;
    size = static_cast<long long>(sqlite3_column_double(st.get(), 0));
    return true;
}

bool Engine::apply(Write& w) {
    long long seq = 0, old = 0, psize = 0;
    bool found = false;
    switch (w.kind) {
        case Write::PUT_RECORD: {
            if (!lookup(w.key, seq, old, found)) return false;
            if (found && !w.replace) {
                w.result = 1;
                return true;
            }
            if (!found && w.only_existing) {
                w.error = "it is not stored";
                return false;
            }
            if (found) {
                if (w.with_parts) {
                    if (!parts_size(seq, psize)) return false;
                    old += psize;
                }
                Stmt up(*this, kUpdateRecord);
                if (!up || !up.bind(1, seq) || !up.bind_blob(2, w.body) || up.step() != SQLITE_DONE) return false;
                if (w.with_parts) {
                    Stmt del(*this, kDeleteParts);
                    if (!del || !del.bind(1, seq) || del.step() != SQLITE_DONE) return false;
                }
            } else {
                old = 0;
                Stmt ins(*this, kInsertRecord);
                if (!ins || !ins.bind(1, w.key) || !ins.bind_blob(2, w.body) || ins.step() != SQLITE_DONE) return false;
                seq = sqlite3_last_insert_rowid(db_);
            }
            long long now = static_cast<long long>(w.body.size());
            if (w.with_parts) {
                for (size_t i = 0; i < w.parts.size(); ++i) {
                    Stmt put(*this, kPutPart);
                    if (!put || !put.bind(1, seq) || !put.bind(2, static_cast<long long>(i)) ||
                        !put.bind_blob(3, w.parts[i]) || put.step() != SQLITE_DONE)
                        return false;
                    now += static_cast<long long>(w.parts[i].size());
                }
            }
            w.delta = now - old;
            w.result = 0;
            return true;
        }
        case Write::PUT_PART: {
            if (!lookup(w.key, seq, old, found)) return false;
            if (!found) {
                w.error = "its record is not stored";
                return false;
            }
            old = 0;
            bool stored = false;
            {
                Stmt sz(*this, kPartSize);
                if (!sz || !sz.bind(1, seq) || !sz.bind(2, static_cast<long long>(w.pos))) return false;
                int rc = sz.step();
                stored = rc == SQLITE_ROW;
                if (stored)
                    old = sqlite3_column_int64(sz.get(), 0);
                else if (rc != SQLITE_DONE)
                    return false;
            }
            Stmt put(*this, stored ? kUpdatePart : kPutPart);
            if (!put || !put.bind(1, seq) || !put.bind(2, static_cast<long long>(w.pos)) || !put.bind_blob(3, w.body) ||
                put.step() != SQLITE_DONE)
                return false;
            w.delta = static_cast<long long>(w.body.size()) - old;
            w.result = 0;
            return true;
        }
        case Write::DELETE_RECORD: {
            if (!lookup(w.key, seq, old, found)) return false;
            if (!found) {
                w.result = 1;
                return true;
            }
            if (!parts_size(seq, psize)) return false;
            Stmt del(*this, kDeleteParts);
            if (!del || !del.bind(1, seq) || del.step() != SQLITE_DONE) return false;
            Stmt rec(*this, kDeleteRecord);
            if (!rec || !rec.bind(1, seq) || rec.step() != SQLITE_DONE) return false;
            w.delta = -(old + psize);
            w.result = 0;
            return true;
        }
        case Write::COUNTER_NEXT:
        case Write::COUNTER_RAISE: {
            long long cur = 0;
            {
                Stmt get(*this, kGetCounter);
                if (!get || get.step() != SQLITE_ROW) return false;
                cur = sqlite3_column_int64(get.get(), 0);
            }
            long long next = cur;
            if (w.kind == Write::COUNTER_NEXT) {
                if (cur >= INT_MAX) {
                    w.error = "the number counter is exhausted";
                    return false;
                }
                next = cur + 1;
            } else if (w.value > cur) {
                next = w.value;
            }
            if (next != cur) {
                Stmt set(*this, kSetCounter);
                if (!set || !set.bind(1, next) || set.step() != SQLITE_DONE) return false;
            }
            w.out = next;
            w.result = 0;
            return true;
        }
    }
    return false;
}

// ---- reads --------------------------------------------------------------

namespace {
// A read transaction, so that a record and its parts are read from one
// state of the database.
struct ReadTxn {
    explicit ReadTxn(sqlite3* db) : db_(db) { ok = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK; }
    ~ReadTxn() {
        if (ok) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3* db_;
    bool ok;
};
}  // namespace

int Engine::readBatch(long long after, int limit, std::vector<Row>& out) {
    out.clear();
    std::lock_guard<std::mutex> g(db_mutex_);
    ReadTxn txn(db_);
    if (!txn.ok) return -1;
    {
        Stmt st(*this, kBatch);
        if (!st || !st.bind(1, after) || !st.bind(2, limit)) return -1;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            Row r;
            r.seq = sqlite3_column_int64(st.get(), 0);
            const unsigned char* t = sqlite3_column_text(st.get(), 1);
            r.id = t ? reinterpret_cast<const char*>(t) : "";
            r.body = column_blob(st.get(), 2);
            out.push_back(std::move(r));
        }
        if (rc != SQLITE_DONE) {
            dprintfx(D_ALWAYS, "Store %s: cannot read records: %s\n", pag_.c_str(), errmsg().c_str());
            return -1;
        }
    }
    for (Row& r : out) {
        Stmt st(*this, kParts);
        if (!st || !st.bind(1, r.seq)) return -1;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) r.parts.push_back(column_blob(st.get(), 1));
        if (rc != SQLITE_DONE) return -1;
    }
    return 0;
}

int Engine::readOne(const std::string& id, Row& out) {
    std::lock_guard<std::mutex> g(db_mutex_);
    ReadTxn txn(db_);
    if (!txn.ok) return -1;
    {
        Stmt st(*this, kOne);
        if (!st || !st.bind(1, id)) return -1;
        int rc = st.step();
        if (rc == SQLITE_DONE) return 0;
        if (rc != SQLITE_ROW) return -1;
        out.seq = sqlite3_column_int64(st.get(), 0);
        out.id = id;
        out.body = column_blob(st.get(), 2);
    }
    out.parts.clear();
    Stmt st(*this, kParts);
    if (!st || !st.bind(1, out.seq)) return -1;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) out.parts.push_back(column_blob(st.get(), 1));
    return rc == SQLITE_DONE ? 1 : -1;
}

int Engine::readPart(const std::string& id, int pos, std::string& out) {
    std::lock_guard<std::mutex> g(db_mutex_);
    Stmt st(*this, kOnePart);
    if (!st || !st.bind(1, id) || !st.bind(2, static_cast<long long>(pos))) return -1;
    int rc = st.step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return -1;
    out = column_blob(st.get(), 0);
    return 1;
}

int Engine::count() {
    std::lock_guard<std::mutex> g(db_mutex_);
    Stmt st(*this, kCount);
    if (!st || st.step() != SQLITE_ROW) return -1;
    return static_cast<int>(sqlite3_column_int64(st.get(), 0));
}

long long Engine::fileSize() {
    std::lock_guard<std::mutex> g(db_mutex_);
    long long pages = pragma_int("PRAGMA page_count");
    long long size = pragma_int("PRAGMA page_size");
    return pages < 0 || size < 0 ? -1 : pages * size;
}

int Engine::efficiency() {
    std::lock_guard<std::mutex> g(db_mutex_);
    long long pages = pragma_int("PRAGMA page_count");
    long long free_pages = pragma_int("PRAGMA freelist_count");
    if (pages <= 0 || free_pages < 0) return 100;
    return static_cast<int>((pages - free_pages) * 100 / pages);
}

int Engine::compress() {
    std::lock_guard<std::mutex> g(db_mutex_);
    if (!writable_) return -1;
    std::string err;
    // VACUUM is one transaction: a crash leaves the old file intact.
    if (!exec("VACUUM", &err)) {
        dprintfx(D_ALWAYS, "Store %s: compression failed: %s\n", pag_.c_str(), err.c_str());
        return -1;
    }
    // Fold the rewritten pages into the file so that it really shrinks.
    if (!exec("PRAGMA wal_checkpoint(TRUNCATE)", &err))
        dprintfx(D_ALWAYS, "Store %s: checkpoint after compression failed: %s\n", pag_.c_str(), err.c_str());
    return 0;
}

}  // namespace wq::store
