// The schedule daemon's persistent stores: JobQueue (every job it owns, with
// its steps) and ReservationQueue (every advance reservation), each with a
// number counter that never hands out a number twice.
//
// Files. A store named N (for example "<spool>/job_queue") is the pair
//   N.pag   the records: an SQLite 3 database in WAL mode (N.pag-wal and
//           N.pag-shm sit beside it while the store is open)
//   N.dir   one line naming the store's kind and format version
// Renaming both files moves the store; it must be closed meanwhile (closing
// folds the write-ahead log back into N.pag).
//
// Records are kept in their element form (docs/wire-format.md), written with
// the route flag word kRouteFlag. A job is kept as its own record without
// its steps plus one record per step, so that a step update writes that
// step alone. Scans and fetches rebuild the objects through the process's
// factories (Job::_allocFcn, Step::_allocFcn, Reservation::_allocFcn), so a
// daemon gets its own subclasses back.
//
// Durability. Every write returns only once it is on disk (synchronous=FULL);
// writers that arrive while a commit is under way are gathered into the
// next transaction and share one commit, so many writers need few fsyncs.
// A write given Flush::Later returns once it is committed, before it is on
// disk: it gets there with the next write that is flushed, or within a
// moment by the store's own thread. Commits reach the disk in their order.
// A failed write changes nothing. A process killed at any moment reopens to
// a store that holds every write that had returned.
//
// Threads. Every operation may be called from any thread; the store keeps
// one database connection and serialises its use. Encoding happens on the
// caller's thread, before the write is queued: a caller that holds a step's
// lock while it updates the step gets its updates applied in its order.
//
// Results follow the old dbm convention the callers expect: 0 success,
// negative failure (with a log line), 1 for "nothing done" where noted.
#pragma once

#include <functional>
#include <stdexcept>

#include "base/String.h"

class Job;
class Step;
class Reservation;

namespace wq::store {
class Engine;
}

// What the constructors throw when a store cannot be opened or created.
class StoreError : public std::runtime_error {
public:
    StoreError(int code, const String& text) : std::runtime_error(text.c_str()), code_(code), text_(text) {}
    // An errno value, or -1 when the failure has none (a damaged file, a
    // store of another kind).
    int code() const { return code_; }
    const String& text() const { return text_; }

private:
    int code_;
    String text_;
};

class JobQueue {
public:
    // Now: the write returns once it is on disk. Later: once committed; for
    // what nobody is told of and what the daemon learns again should a
    // power loss take it.
    enum class Flush { Now, Later };

    // The route flag word of the records: the schedule daemon writing its
    // job queue. The job history file carries 0x27000000 instead, so what
    // the daemon keeps only for itself (a job's cluster file marks) is
    // written here and nowhere else.
    static constexpr unsigned kRouteFlag = 0x26000000;

    // Opens the store `path` (files path.dir and path.pag). flags are
    // open(2)'s: O_RDONLY, or O_RDWR with O_CREAT to create a missing store
    // with permission `mode` (the process's umask applies). O_TRUNC is
    // ignored: a store is never emptied by opening it. Throws StoreError.
    JobQueue(const char* path, int flags, int mode);
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // The last open failure of any store in this process (code 0 and an
    // empty text when there was none).
    static StoreError err();

    // Stores the job with every step, keyed by its identifier. An existing
    // job of that identifier is replaced when `replace` is non-zero (it keeps
    // its place in store order) and left alone otherwise (result 1).
    int store(Job& job, int replace = 1);
    // The same as update(Step&): writes the step of a stored job.
    int store(Step& step);
    // Rewrites the job and all its steps; a job not yet stored is stored.
    int update(Job& job);
    // Rewrites the job's own record of a stored job, its steps left as they
    // are; -1 when the job is not stored.
    int updateRecord(Job& job);
    // Rewrites one step of a stored job (found through the step's job and
    // its position there); -1 when its job is not stored.
    int update(Step& step, Flush flush = Flush::Now);
    // Removes the job and its steps; 1 when it was not stored.
    int terminate(Job& job, Flush flush = Flush::Now);

    // The stored job of that identifier, newly made (reference count 0, the
    // caller's), with its steps; null when there is none.
    Job* fetch(const String& jobId);
    // Reads the stored form of the step back into `step`; -1 when there is
    // none.
    int fetch(Step& step);

    // Calls fn once for each stored job, in store order (the order of their
    // first store), handing over a newly made job with its steps (reference
    // count 0; the callback owns it). fn's result is not used. Writes made
    // while a scan runs (by the callback or other threads) are allowed; a
    // job stored meanwhile may or may not be seen. A job whose record cannot
    // be decoded is logged and skipped (it stays in the store). Returns the
    // number of jobs handed over, or -1 when the store could not be read.
    int scan(int (*fn)(Job*));
    int scan(const std::function<int(Job*)>& fn);
    // Number of stored jobs; -1 on error.
    int count();

    // A job number that this store has never handed out: 1, 2, ... The
    // counter is durable before the number is returned, survives reopening
    // and compression, and never wraps (-1 once it reached INT_MAX, or on
    // failure).
    int getCluster();
    // Raises the counter to `n` when it is below (so the next number is
    // above n); never lowers it. 0, or -1 on failure.
    int setCluster(int n);

    // Bytes of live records, and bytes of the store's file (pages in use
    // and free); efficiency() is the per cent of the file's pages that hold
    // live data (100 for an empty store). Each saturates at INT_MAX.
    int dataSize();
    int fileSize();
    int efficiency();
    // Rewrites the file without its free space (crash-safe: an interrupted
    // compression leaves the store as it was). 0, or -1.
    int compress();

    const String& path() const { return path_; }

private:
    String path_;
    wq::store::Engine* engine_;
};

class ReservationQueue {
public:
    static constexpr unsigned kRouteFlag = JobQueue::kRouteFlag;

    // As JobQueue's; the files are path.dir and path.pag.
    ReservationQueue(const char* path, int flags, int mode);
    ~ReservationQueue();
    ReservationQueue(const ReservationQueue&) = delete;
    ReservationQueue& operator=(const ReservationQueue&) = delete;

    static StoreError err() { return JobQueue::err(); }

    // Keyed by the reservation identifier; as JobQueue::store.
    int store(Reservation& r, int replace = 1);
    // Rewrites the reservation; stores it when it is not there yet.
    int update(Reservation& r);
    // Removes it; 1 when it was not stored.
    int eliminate(Reservation& r);
    // A newly made reservation (reference count 0), or null.
    Reservation* fetch(const String& id);

    // As JobQueue::scan.
    int scan(int (*fn)(Reservation*));
    int scan(const std::function<int(Reservation*)>& fn);
    int count();

    // The reservation number counter, as JobQueue's.
    int getCluster();
    int setCluster(int n);

    int dataSize();
    int fileSize();
    int efficiency();
    int compress();

    const String& path() const { return path_; }

private:
    String path_;
    wq::store::Engine* engine_;
};
