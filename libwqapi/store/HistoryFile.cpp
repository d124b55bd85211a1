// Job and reservation history files (store/HistoryFile.h).
#include "store/HistoryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <shared_mutex>

#include "log/Debug.h"
#include "records/Job.h"
#include "records/Reservation.h"
#include "thread/LockTrace.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// Starts at 0, so under the default environment both kinds of accounting are off until
// setAccountingFlags turns them on.
std::atomic<unsigned> g_accounting{0};

HistoryFile::Environment& default_environment() {
    static HistoryFile::Environment env;
    return env;
}

std::atomic<HistoryFile::Environment*> g_environment{nullptr};

}  // namespace

// ---- environment ----------------------------------------------------------

unsigned HistoryFile::Environment::accountingFlags() {
    return g_accounting.load();
}

void HistoryFile::Environment::clearAccounting(unsigned bits) {
    // An atomic and-not, so a change another thread makes to other bits at the same time is not
    // lost: 0x9 with 0x8 cleared leaves 0x1.
    g_accounting.fetch_and(~bits);
}

void HistoryFile::setEnvironment(Environment* env) {
    g_environment.store(env);
}

HistoryFile::Environment& HistoryFile::environment() {
    // Loaded once, so the null test and the dereference see the same pointer even if
    // setEnvironment runs in between.
    Environment* e = g_environment.load();
    return e ? *e : default_environment();
}

unsigned HistoryFile::accountingFlags() {
    return g_accounting.load();
}

void HistoryFile::setAccountingFlags(unsigned flags) {
    g_accounting.store(flags);
}

void HistoryFile::failureMail(const Failure& f, const String& program, const String& host, String& subject,
                              std::vector<String>& lines) {
    const uint64_t kText = D_ALWAYS | D_NOHEADER;
    lines.clear();
    dprintfToBuf(subject, kText, 20, 50, "%s: Problem with history file.", program.c_str());
    String line;
    if (f.kind == Failure::JOB) {
        dprintfToBuf(line, kText, 20, 51, "%s: Error appending job %s to the history file, errno = %d.\n",
                     program.c_str(), f.name.c_str(), f.error);
        lines.push_back(line);
        // Nothing is switched off: the jobs wait in the job queue.
        dprintfToBuf(line, kText, 20, 58,
                     "%s: Jobs that end on machine %s stay in the job queue until their history records are written; "
                     "writing is retried every %d seconds and at every start of the daemon.\n",
                     program.c_str(), host.c_str(), kRetrySeconds);
        lines.push_back(line);
        return;
    } else {
        dprintfToBuf(line, kText, 20, 56,
                     "%s: Error appending reservation %s to the reservation history file, errno = %d.\n",
                     program.c_str(), f.id.c_str(), f.error);
        lines.push_back(line);
        dprintfToBuf(line, kText, 20, 57, "%s: Accounting for reservations has been disabled on machine: %s.\n",
                     program.c_str(), host.c_str());
        lines.push_back(line);
    }
    // Reached for a reservation only; the job branch has returned, since nothing was disabled that
    // would need enabling again.
    dprintfToBuf(line, kText, 20, 53, "%s: Re-enable with: wqctl -h %s reconfig or wqctl -h %s recycle.\n",
                 program.c_str(), host.c_str(), host.c_str());
    lines.push_back(line);
}

// ---- HistoryFile ----------------------------------------------------------

HistoryFile::HistoryFile(const String& path) : path_(path), lock_(1, 0) {}

HistoryFile::~HistoryFile() {
    // The subclasses closed the file under the lock; this only catches a
    // descriptor left behind.
    delete fd_;
}

FileDesc* HistoryFile::openFile(const char* path, int flags, int mode) {
    return FileDesc::open(path, flags, mode);
}

namespace {

void mode_not_changed(const String& path, int mode) {
    dprintfx(D_ALWAYS, 1, 23, "%1$s: 7831-031 Cannot change mode on file %2$s to %3$s.\n", dprintf_command(),
             path.c_str(), String::format("%03o", mode).c_str());
}

}  // namespace

// Works on the path, not on a descriptor, so it can run before the open: an owner shut out by the
// file's present mode bits gets access back first.
void HistoryFile::apply_mode(int mode) {
    if (::chmod(path_.c_str(), static_cast<mode_t>(mode)) != 0) mode_not_changed(path_, mode);
}

void HistoryFile::open() {
    static const char* const fn = "virtual void HistoryFile::open()";
    // A virtual call, so a job file drops its record stream too. It comes before the shutdown
    // test, which leaves the file closed rather than open on an old descriptor.
    close();
    if (environment().shuttingDown()) return;
    int mode = environment().historyMode() & 07777;
    // A file that does not exist yet fails here and is created below.
    apply_mode(mode);
    dprintfx(D_SCHEDD, "%s: Attempting to open %s with permission %03o\n", fn, path_.c_str(), mode);
    // O_APPEND puts each write at the end of the file wherever the position stands, so the seeks
    // of a read-out cannot make a later append overwrite records. With mode 0660 and a umask of
    // 027 a new file starts as 0640, and the fchmod below brings it to 0660.
    fd_ = openFile(path_.c_str(), O_RDWR | O_CREAT | O_APPEND, mode);
    if (!fd_) dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", path_.c_str(), errno);
    // A file made just now got the mode less the umask; the mode above is
    // what the file is to have.
    else if (::fchmod(fd_->fd(), static_cast<mode_t>(mode)) != 0)
        mode_not_changed(path_, mode);
    // Recorded even when the mode could not be set, so ensure_open does not repeat the attempt and
    // its message at each append while the file stays open.
    applied_mode_ = mode;
}

void HistoryFile::ensure_open() {
    if (environment().shuttingDown()) {
        close();
        return;
    }
    if (fd_) {
        struct stat named, held;
        // Inode numbers are unique only within one device, so both are compared. A stat that
        // fails, as after a removal, counts as a mismatch and leads to a fresh open.
        if (::stat(path_.c_str(), &named) == 0 && ::fstat(fd_->fd(), &held) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            int mode = environment().historyMode() & 07777;
            if (mode != applied_mode_) {
                apply_mode(mode);
                applied_mode_ = mode;
            }
            return;
        }
        dprintfx(D_SCHEDD, "History file %s was removed or moved away; it is opened again.\n", path_.c_str());
    }
    open();
}

void HistoryFile::close() {
    delete fd_;
    fd_ = nullptr;
}

int HistoryFile::init() {
    // Stays held on every return, -1 and -2 included, so the caller must call complete() whatever
    // init answers.
    WQ_WRITE_LOCK(lock_, "History File Lock");
    open();
    if (!fd_) return -2;
    off_t size = fd_->lseek(0, SEEK_END);
    if (size <= 0) return -1;
    fd_->lseek(0, SEEK_SET);
    // A size beyond int is capped: a file of 3 GiB gives 2147483647 instead of wrapping to a
    // negative number that would read as a failure. A result of INT_MAX is therefore a lower
    // bound, not an exact size.
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

void HistoryFile::complete(int truncate) {
    // Must come before the close and the unlock. If the file stays open, the next record still
    // lands at offset 0, because O_APPEND ignores the position the read-out left behind.
    if (truncate && fd_ && fd_->ftruncate(0) != 0)
        dprintfx(D_ALWAYS, "Cannot truncate history file %s. errno = %d\n", path_.c_str(), errno);
    if (!acctEnabled()) close();
    WQ_UNLOCK(lock_, "History File Lock");
}

// A negative size means the seek that should have found the record's start failed; nothing is cut
// then. The caller's errno is put back, so the error that led here is not replaced by one from the
// cut.
void HistoryFile::cut_back(off_t size) {
    if (!fd_ || size < 0) return;
    int e = errno;
    if (fd_->ftruncate(size) != 0 || fd_->sync() != 0)
        dprintfx(D_ALWAYS, "Cannot cut history file %s back to %lld bytes. errno = %d\n", path_.c_str(),
                 static_cast<long long>(size), errno);
    errno = e;
}

// ---- JobHistoryFile -------------------------------------------------------

JobHistoryFile::JobHistoryFile(const String& path) : HistoryFile(path) {
    WQ_WRITE_LOCK(lock_, "Job History File Lock");
    open();
    // Done before the lock is released, so no append can land behind a partial record. The reader
    // would take the new record's bytes for the rest of the broken fragment.
    repair_tail();
    WQ_UNLOCK(lock_, "Job History File Lock");
}

// Hops from mark to mark; `at` passes every complete fragment, `whole` only those that end a
// record. Take 150 bytes: the mark 0x80000064 at 0 gives length 100, so both become 104. A mark of
// 0x80000050 at 104 asks for 80 bytes but only 42 follow, so the loop stops and 104 is returned.
// pread leaves the file position alone.
off_t JobHistoryFile::whole_records_end(int fd, off_t size) {
    off_t at = 0, whole = 0;
    while (size - at >= 4) {
        unsigned char b[4];
        if (::pread(fd, b, 4, at) != 4) break;
        const uint32_t mark = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                              static_cast<uint32_t>(b[2]) << 8 | static_cast<uint32_t>(b[3]);
        const off_t len = static_cast<off_t>(mark & 0x7fffffffu);
        // No fragment of this writer is longer: these bytes are not its.
        if (len > static_cast<off_t>(kBufferSize - 4)) return -1;
        if (size - at - 4 < len) break;
        at += 4 + len;
        if (mark & 0x80000000u) whole = at;
    }
    return whole;
}

void JobHistoryFile::repair_tail() {
    if (!fd_) return;
    const off_t size = fd_->lseek(0, SEEK_END);
    if (size <= 0) return;
    const off_t whole = whole_records_end(fd_->fd(), size);
    if (whole == size) return;
    if (whole < 0) {
        dprintfx(D_ALWAYS, "History file %s is not a sequence of job records; it is left as it is.\n", path_.c_str());
        return;
    }
    dprintfx(D_ALWAYS, "History file %s ends in a partial record of %lld bytes; it is cut off.\n", path_.c_str(),
             static_cast<long long>(size - whole));
    // `whole` may be 0: a file holding nothing but one unfinished record is emptied.
    cut_back(whole);
}

void JobHistoryFile::ReadOutGate::lock_shared() {
    std::unique_lock<std::mutex> g(m_);
    // Also waits while a read-out is merely queued. A thread that holds the gate shared must
    // therefore not take it shared again: with a read-out waiting, each would wait for the other.
    // This means the callbacks given to appendOnce must not call appendOnce on the same file.
    cv_.wait(g, [&] { return !reading_ && waiting_ == 0; });
    ++appending_;
}

void JobHistoryFile::ReadOutGate::unlock_shared() {
    std::lock_guard<std::mutex> g(m_);
    if (--appending_ == 0) cv_.notify_all();
}

void JobHistoryFile::ReadOutGate::lock() {
    std::unique_lock<std::mutex> g(m_);
    // Raised before the wait, which holds new appends back while those already inside drain.
    ++waiting_;
    cv_.wait(g, [&] { return !reading_ && appending_ == 0; });
    --waiting_;
    reading_ = true;
}

void JobHistoryFile::ReadOutGate::unlock() {
    std::lock_guard<std::mutex> g(m_);
    reading_ = false;
    // Wakes appends and read-outs alike; if another read-out is queued, the appends see waiting_
    // above 0 and go back to sleep.
    cv_.notify_all();
}

int JobHistoryFile::init() {
    // The gate comes before the history lock, as in appendOnce. In the other order, a read-out
    // holding the history lock would wait for an append to leave the gate while that append waited
    // for the history lock. Like the lock, the gate stays held whatever is returned.
    read_out_gate_.lock();
    return HistoryFile::init();
}

void JobHistoryFile::complete(int truncate) {
    HistoryFile::complete(truncate);
    read_out_gate_.unlock();
}

int JobHistoryFile::holds(Job& job, const Job::HistoryMark& mark) {
    static const char* const fn = "int JobHistoryFile::holds(Job&, const Job::HistoryMark&)";
    const String id = job.id();
    const long long submitted = job.queueTime();
    // Taken here, so the caller must not hold the history lock already.
    WQ_WRITE_LOCK(lock_, "History File Lock");
    ensure_open();
    // With a mark at 8192 and the same file now 12288 bytes long, the search starts at 8192. If
    // that file has shrunk to 500 bytes, or the path names another inode, it starts at 0.
    off_t from = 0;
    struct stat held;
    if (fd_ && ::fstat(fd_->fd(), &held) == 0 && static_cast<long long>(held.st_dev) == mark.device &&
        static_cast<long long>(held.st_ino) == mark.inode && held.st_size >= mark.offset)
        from = static_cast<off_t>(mark.offset);
    int found = 0;
    // read opens the path on a descriptor of its own, so the position of fd_ is not disturbed. Its
    // result goes only into the log line; the answer is what the callback found.
    const int n = read(
        path_.c_str(),
        [&](Job* j) {
            if (j->id() == id && j->queueTime() == submitted) found = 1;
            // The job arrives with a reference count of 0, so taking and dropping one reference is
            // how the callback gives it up.
            j->get_ref(fn);
            j->rel_ref(fn);
            return 0;
        },
        from);
    WQ_UNLOCK(lock_, "History File Lock");
    dprintfx(D_SCHEDD, "%s: Job %s was being written to %s at offset %lld; %d records from offset %lld read, %s.\n", fn,
             id.c_str(), path_.c_str(), mark.offset, n, static_cast<long long>(from),
             found ? "its record is there" : "its record is not there");
    return found;
}

HistoryFile::AppendOutcome JobHistoryFile::appendOnce(Job* job,
                                                      const std::function<void(const Job::HistoryMark&)>& persist,
                                                      const std::function<void()>& after, int* error) {
    if (error) *error = 0;
    // A null job answers FOUND, as there is nothing to write; neither callback runs.
    if (!job) return FOUND;
    // Held until the function returns, so it covers `after` as well.
    std::shared_lock<ReadOutGate> gate(read_out_gate_);
    const Job::HistoryMark old = job->historyMark();
    // A negative offset means the job carries no mark. The file is searched only for a job that
    // has one, so an ordinary append pays for no read.
    if (old.offset >= 0 && holds(*job, old)) {
        dprintfx(D_ALWAYS, "The history file %s holds job %s already; it is not written again.\n", path_.c_str(),
                 job->id().c_str());
        // The earlier attempt wrote the record but did not get as far as dropping the job, so that
        // step is made up for now.
        if (after) after();
        return FOUND;
    }
    Job::HistoryMark mark;
    WQ_WRITE_LOCK(lock_, "History File Lock");
    ensure_open();
    struct stat held;
    // Under the history lock the size is the end of a whole record.
    if (fd_ && ::fstat(fd_->fd(), &held) == 0) {
        mark.offset = static_cast<long long>(held.st_size);
        mark.device = static_cast<long long>(held.st_dev);
        mark.inode = static_cast<long long>(held.st_ino);
    }
    WQ_UNLOCK(lock_, "History File Lock");
    // Other jobs may append once the lock is free, which only moves this record further back: with
    // a mark at 8192 and 600 bytes added by another job, it starts at 8792, and a search from 8192
    // still meets it. The gate keeps a read-out from emptying the file meanwhile.
    if (mark.offset >= 0 && persist) persist(mark);
    const int err = appendJob(job);
    if (err) {
        if (error) *error = err;
        return FAILED;
    }
    if (after) after();
    return WRITTEN;
}

JobHistoryFile::~JobHistoryFile() {
    WQ_WRITE_LOCK(lock_, "Job History File Lock");
    close();
    WQ_UNLOCK(lock_, "Job History File Lock");
}

FileDesc* JobHistoryFile::streamDesc(int fd) {
    // The stream and fd_ each own a descriptor, so each can be deleted without closing the
    // other's. The duplicate shares file position and O_APPEND with the original, and
    // close-on-exec keeps it out of programs the process starts.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? nullptr : new FileDesc(copy);
}

void JobHistoryFile::open() {
    // The base version calls the virtual close(), so an earlier stream is gone before a new one is
    // made below.
    HistoryFile::open();
    if (!fd_) return;
    FileDesc* sd = streamDesc(fd_->fd());
    // The file is then open without a stream; write_batch tests for this case separately.
    if (!sd) return;
    // The buffer size sets the longest fragment, 4 bytes of mark and 4092 of data, which is the
    // limit whole_records_end checks against. Change both together.
    stream_ = new WqStream(sd, kBufferSize, kBufferSize);
    stream_->encode();
}

void JobHistoryFile::close() {
    HistoryFile::close();
    delete stream_;
    stream_ = nullptr;
}

bool JobHistoryFile::acctEnabled() {
    return (environment().accountingFlags() & JOB_ACCOUNTING) != 0;
}

void JobHistoryFile::append(Context* item) {
    static const char* const fn = "virtual void JobHistoryFile::append(Context*)";
    Job* job = dynamic_cast<Job*>(item);
    if (!job) {
        dprintfx(D_ALWAYS, "%s: Not a job; nothing appended to %s.\n", fn, path_.c_str());
        return;
    }
    // The result is dropped here; a caller that needs to know whether the record was written uses
    // appendJob.
    appendJob(job);
}

// The first thread to find no batch in progress writes for all that wait. If A is writing when B
// and C arrive, both queue; when A is done, one of them, say B, takes {B, C}, writes both with one
// sync, and C wakes to find itself done. `mine` lives on this stack while batch_ points to it, so
// the function must not return before `done` is set.
int JobHistoryFile::appendJob(Job* job) {
    if (!job) return EINVAL;
    PendingAppend mine;
    mine.job = job;
    std::unique_lock<std::mutex> g(batch_mutex_);
    batch_.push_back(&mine);
    while (!mine.done) {
        if (batch_writing_) {
            batch_cv_.wait(g);
            continue;
        }
        std::vector<PendingAppend*> taken;
        // The swap leaves batch_ empty for later arrivals. It always includes `mine`, which is
        // still queued as long as it is not done and no batch is being written.
        taken.swap(batch_);
        batch_writing_ = true;
        // Released during the disk work so that others can queue up; batch_writing_ keeps them
        // from starting a second batch.
        g.unlock();
        write_batch(taken);
        g.lock();
        batch_writing_ = false;
        // Set under the mutex, which also publishes the error write_batch stored. Once the mutex
        // is released a waiter may return and its entry is gone, so `taken` must not be used after
        // that.
        for (PendingAppend* p : taken) p->done = true;
        batch_cv_.notify_all();
    }
    return mine.error;
}

void JobHistoryFile::write_batch(const std::vector<PendingAppend*>& batch) {
    static const char* const fn = "virtual void JobHistoryFile::append(Context*)";
    std::vector<Failure> failures;
    // Only collects the failure; the environment hears of it after the history lock is released.
    auto fail = [&](PendingAppend* p, int error) {
        Job* job = p->job;
        p->error = error;
        Failure f;
        f.kind = Failure::JOB;
        f.id = job->id();
        f.name = job->name();
        f.error = error;
        failures.push_back(f);
    };
    // The records written since the last sync, and where the first began.
    std::vector<PendingAppend*> unsynced;
    off_t unsynced_from = -1;

    // Traced as the append it does.
    wq_write_lock(lock_, fn, "History File Lock");
    for (PendingAppend* p : batch) {
        Job* job = p->job;
        // At the first record, and again after a failure closed the file.
        if (p == batch.front() || !fd_) ensure_open();
        if (!fd_) {
            fail(p, 2);
            continue;
        }
        if (!stream_) {
            dprintfx(D_ALWAYS, "%s: Failed to update job history file for job %s. historyStream = NULL.\n", fn,
                     job->id().c_str());
            // Not written: the caller keeps the job and tries again.
            p->error = EIO;
            continue;
        }
        // The start of this record, kept as the point to cut back to if it fails.
        off_t before = fd_->lseek(0, SEEK_END);
        stream_->set_route_flag(kRouteFlag);
        // Cleared so that an old value is not reported; if the failure sets no errno, EIO stands
        // in.
        errno = 0;
        // The record must leave the stream's buffer here, because the sync below covers only what
        // has reached the file.
        bool ok = job->route(*stream_) && stream_->endofrecord(true);
        // Saved before the trace call, which could change it.
        int err = errno;
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", stream_->get_fd());
        if (ok) {
            if (unsynced.empty()) unsynced_from = before;
            unsynced.push_back(p);
            continue;
        }
        fail(p, err ? err : EIO);
        // Whatever part of the record reached the file is cut off again
        // (the cut is synced, with the whole records before it), so the file
        // stays a sequence of whole records; the stream with its buffered
        // rest goes too.
        cut_back(before);
        close();
        // The remaining records start a new run: the next pass finds fd_ null and reopens the
        // file, and a later sync failure cuts back only to the first record written since.
        unsynced.clear();
    }
    // After a failed sync none of the run can be counted as stored, so all of them fail. With
    // records begun at 1000 and 1600, the file goes back to 1000 and both get the same error.
    if (!unsynced.empty() && fd_ && fd_->sync() != 0) {
        const int err = errno ? errno : EIO;
        for (PendingAppend* p : unsynced) fail(p, err);
        cut_back(unsynced_from);
        close();
    }
    // Job accounting stays on: the caller keeps each failed job and appends
    // it again (appendOnce), so nothing is lost while the file cannot grow.
    wq_unlock(lock_, fn, "History File Lock");

    // Runs before appendJob marks the batch done, so batch_writing_ is still set. The environment
    // must not append a job to this same file from these calls: the thread would wait for a batch
    // that it is itself writing.
    for (const Failure& f : failures) {
        if (environment().logFailure(f))
            dprintfx(D_ALWAYS, "Writing %s[%s] to history file FAILED, errno = %d.\n", f.id.c_str(), f.name.c_str(),
                     f.error);
        environment().appendFailed(f);
    }
}

int JobHistoryFile::read(const char* path, const std::function<int(Job*)>& fn, off_t from) {
    FileDesc* fd = FileDesc::open(path, O_RDONLY);
    if (!fd) return -1;
    if (from > 0 && fd->lseek(from, SEEK_SET) != from) {
        delete fd;
        return -1;
    }
    WqStream s(fd, kBufferSize, kBufferSize);
    s.decode();
    s.set_route_flag(kRouteFlag);
    int n = 0;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            // Running out of data at a record boundary is the normal end; any other decoding
            // failure is damage, and the count so far is given up for -1.
            if (s.at_eof()) return n;
            dprintfx(D_ALWAYS, "History file %s: record %d cannot be read.\n", path, n + 1);
            return -1;
        }
        Job* job = dynamic_cast<Job*>(e);
        if (!job) {
            if (auto* c = dynamic_cast<Context*>(e)) {
                c->get_ref("JobHistoryFile::read");
                c->rel_ref("JobHistoryFile::read");
            } else if (e) {
                e->deallocate();
            }
            dprintfx(D_ALWAYS, "History file %s: record %d holds no job.\n", path, n + 1);
            return -1;
        }
        ++n;
        // The callback's return value is not looked at, so it cannot stop the reading early.
        if (fn) fn(job);
        // Moves on to the next record, passing over whatever the decoder left unread in this one.
        s.skiprecord();
    }
}

// ---- ReservationHistoryFile -----------------------------------------------

ReservationHistoryFile::ReservationHistoryFile(const String& path) : HistoryFile(path) {
    WQ_WRITE_LOCK(lock_, "Reservation History File Lock");
    open();
    WQ_UNLOCK(lock_, "Reservation History File Lock");
}

ReservationHistoryFile::~ReservationHistoryFile() {
    WQ_WRITE_LOCK(lock_, "Reservation History File Lock");
    close();
    WQ_UNLOCK(lock_, "Reservation History File Lock");
}

bool ReservationHistoryFile::acctEnabled() {
    return (environment().accountingFlags() & RESERVATION_ACCOUNTING) != 0;
}

namespace {

// Replaces one character by one blank, so "a!b,c" becomes "a b c" and the field count of a line
// cannot change. The original text cannot be recovered from the file.
String clean(const String& s) {
    String out;
    for (int i = 0; i < s.length(); ++i) {
        char c = s[i];
        out += (c == '!' || c == ',' || c == '\n' || c == '\r') ? ' ' : c;
    }
    return out;
}

// An empty list gives an empty field, so the fields after it keep their places.
String list(const Vector<String>& v) {
    String out;
    for (int i = 0; i < v.size(); ++i) {
        if (i) out += ",";
        out += clean(v[i]);
    }
    return out;
}

}  // namespace

String ReservationHistoryFile::reservationHistoryText(Reservation& r) {
    String t;
    t += clean(r.reservation_id) + "!" + clean(r.owner) + "!" + clean(r.group) + "!" + clean(r.schedd_host);
    // The order here is the order in the file. Together with the texts and lists around it, a line
    // has 18 fields and 17 separators.
    int nums[] = {r.state,      r.mode,     r.creation_time,     r.start_time,
                  r.setup_time, r.duration, r.actual_start_time, r.actual_end_time};
    for (int v : nums) t += "!" + String(v);
    t += "!" + clean(r.modified_by) + "!" + String(r.modify_time);
    t += "!" + list(r.reserved_nodes) + "!" + list(r.users) + "!" + list(r.groups) + "!" + list(r.bound_steps);
    t += "\n";
    return t;
}

void ReservationHistoryFile::append(Context* item) {
    auto* r = dynamic_cast<Reservation*>(item);
    if (!r) {
        dprintfx(D_ALWAYS, "RES: Not a reservation; nothing appended to %s.\n", path_.c_str());
        return;
    }
    Failure failure;
    failure.kind = Failure::RESERVATION;
    failure.id = r->reservation_id;
    bool failed = false;

    WQ_WRITE_LOCK(lock_, "History File Lock");
    ensure_open();
    if (!fd_) {
        failure.error = 2;
        failed = true;
    } else {
        String text = reservationHistoryText(*r);
        off_t before = fd_->lseek(0, SEEK_END);
        errno = 0;
        ssize_t n = fd_->write(text.c_str(), static_cast<size_t>(text.length()));
        bool ok = n == text.length();
        // A short write may leave errno at 0: if 120 of 200 bytes are written, the error becomes
        // EIO and the 120 bytes are cut off below.
        if (!ok) failure.error = errno ? errno : EIO;
        // The sync is tried even after a bad write, but its error counts only when the write
        // succeeded, so the first cause is the one reported.
        if (fd_->sync() != 0 && ok) {
            ok = false;
            failure.error = errno ? errno : EIO;
        }
        if (!ok) {
            failed = true;
            cut_back(before);
            // The next append opens the file afresh.
            close();
        }
    }
    // Cleared while the lock is still held, so the next holder already sees reservation accounting
    // off. Job accounting has its own bit and is not touched.
    if (failed) environment().clearAccounting(RESERVATION_ACCOUNTING);
    WQ_UNLOCK(lock_, "History File Lock");

    if (failed) {
        dprintfx(D_ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n", failure.id.c_str(),
                 failure.error);
        environment().appendFailed(failure);
    }
}
