// The schedule daemon's accounting files: the job history file (one XDR
// record per job that left the system) and the reservation history file
// (one text per removed reservation). Only the schedule daemon writes them;
// the history request reads either out whole (init ... complete), and the
// accounting commands read the job records back (JobHistoryFile::read).
//
// Job history file: a plain sequence of XDR records (record marking: each
// fragment starts with a 4-byte big-endian mark, its top bit set on the
// last fragment of a record, its low 31 bits the fragment's length); each
// record holds exactly one job in its element form, written with the route
// flag word kRouteFlag through a stream with 4096-byte buffers, so a longer
// record spans several fragments. No header, no count, no padding.
//
// Reservation history file: the history texts of the reservations, one
// after the other, nothing added (reservationHistoryText gives the text).
//
// Every append, read-out, construction and destruction of one file holds its
// history lock ("History File Lock"), so an append waits while a read-out is
// sending the file. An append that fails leaves the file as it was before
// (the partial record is cut off again) and reports the failure to the
// environment, which tells the administrators. A failed reservation append
// switches reservation accounting off; a failed job append leaves job
// accounting on, and its caller keeps the job until a later append of it
// succeeds (appendOnce answers Failed), so no job's record is lost.
//
// The file stays open between appends while its path still names it; a
// file removed or renamed away (rotated) is opened, and so made, again.
//
// Once across crashes: JobHistoryFile::appendOnce hands the job's mark (the
// file's size before the append, its device and inode) to the caller to be
// made durable before the record is written; a job that comes back with a
// mark (its writer died before it dropped the job) is looked for in the file
// from there and appended only when it is not found. A job history file
// that ends in a partial record (its writer died during an append) is cut
// back to its last whole record when it is opened.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base/String.h"
#include "records/Job.h"
#include "thread/Semaphore.h"

class Context;
class FileDesc;
class Job;
class Reservation;
class WqStream;

class HistoryFile {
public:
    // Bits of the process's accounting flags word.
    enum : unsigned { JOB_ACCOUNTING = 0x1, RESERVATION_ACCOUNTING = 0x8 };
    static constexpr int kDefaultMode = 0660;
    // How often the schedule daemon tries again to write the records of the
    // jobs that wait for them.
    static constexpr int kRetrySeconds = 10;

    // A failed append, as the environment is told of it (after the history
    // lock was released).
    struct Failure {
        enum Kind { JOB, RESERVATION } kind = JOB;
        String id;    // job or reservation identifier
        String name;  // job name (empty for a reservation)
        int error = 0;
    };

    // What appendOnce did with a job.
    enum AppendOutcome { FOUND = 0, WRITTEN = 1, FAILED = -1 };

    // What the history files need of the process they run in. The default
    // keeps its own accounting word (see accountingFlags), never shuts down,
    // uses mode 0660 and only logs a failure; the schedule daemon installs
    // one bound to its process object, its configuration and its mailer.
    class Environment {
    public:
        virtual ~Environment() = default;
        virtual unsigned accountingFlags();
        virtual void clearAccounting(unsigned bits);
        // True once the daemon began to shut down: no file is opened then.
        virtual bool shuttingDown() { return false; }
        // The permission the file is given at every open.
        virtual int historyMode() { return kDefaultMode; }
        // Whether the failure's line is logged: the schedule daemon logs a
        // job's first failure, not every retry of it.
        virtual bool logFailure(const Failure&) { return true; }
        virtual void appendFailed(const Failure&) {}
    };
    // Installs `env` (not owned; it must outlive every history file); null
    // puts the default back.
    static void setEnvironment(Environment* env);
    static Environment& environment();

    // The accounting word of the default environment.
    static unsigned accountingFlags();
    static void setAccountingFlags(unsigned flags);

    // The mail about a failed append: subject and body lines (each line
    // taken verbatim, never as a format), for the program and host names.
    static void failureMail(const Failure& f, const String& program, const String& host, String& subject,
                            std::vector<String>& lines);

    virtual ~HistoryFile();
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

    // Closes the file when open and opens it again (read-write, create,
    // append), first applying the mode with chmod; stays closed while the
    // process shuts down or when the open fails (both logged).
    virtual void open();
    virtual void close();
    // Appends one record: a Job to the job file, a Reservation to the
    // reservation file.
    virtual void append(Context* item) = 0;
    // Begins a read-out: takes the history lock (held until complete),
    // re-opens the file and returns its size with the file positioned at its
    // start; -1 for an empty file, -2 when it could not be opened.
    virtual int init();
    // Ends a read-out: empties the file when `truncate`, closes it when this
    // kind of accounting is off, releases the history lock.
    virtual void complete(int truncate);
    virtual bool acctEnabled() = 0;

    const String& path() const { return path_; }
    // The open file (null while closed); during a read-out the caller reads
    // it from its start.
    FileDesc* descriptor() const { return fd_; }

protected:
    explicit HistoryFile(const String& path);
    // Opens the file; tests replace it.
    virtual FileDesc* openFile(const char* path, int flags, int mode);
    // Cuts the file back to `size` after a failed append; logs a failure.
    void cut_back(off_t size);
    // Before an append, under the history lock: keeps the open file while
    // the path names it (applying a changed mode), else opens it again;
    // closed while the process shuts down.
    void ensure_open();
    // chmod of the path to `mode` (logged when it fails).
    void apply_mode(int mode);

    String path_;
    FileDesc* fd_ = nullptr;
    Semaphore lock_;
    int applied_mode_ = -1;
};

class JobHistoryFile : public HistoryFile {
public:
    // The route flag word of the job records.
    static constexpr unsigned kRouteFlag = 0x27000000;
    // Send and receive buffer size of the record stream (one fragment).
    static constexpr unsigned kBufferSize = 4096;

    explicit JobHistoryFile(const String& path);
    ~JobHistoryFile() override;

    // Also builds the record stream over a new descriptor of the file.
    void open() override;
    void close() override;
    void append(Context* item) override;
    // As append, with the result: 0 when the record is on disk, else the
    // error number of the failure.
    int appendJob(Job* job);
    bool acctEnabled() override;

    // Reads the job records of a history file in order, handing each newly
    // made job (reference count 0, the callback's) to fn. The number of
    // records read; -1 when the file cannot be opened or a record is
    // damaged (the jobs before it were handed over). `from` is the offset
    // of the first record read (a record boundary).
    static int read(const char* path, const std::function<int(Job*)>& fn, off_t from = 0);

    // Appends the job's record unless the job's mark (Job::historyMark)
    // shows it is in the file already. Before the append, persist gets the
    // new mark (the caller stores it with the job; it runs without the
    // history lock, so marks of several jobs may be stored together). Then
    // `after` runs (the caller drops the job from its store), once the
    // record is in the file: not when the append failed. No read-out
    // empties the file between the mark and the end of `after`. FOUND when
    // the record was there already (nothing appended), WRITTEN, or FAILED
    // (the file is as it was; `error`, when given, gets the error number).
    AppendOutcome appendOnce(Job* job, const std::function<void(const Job::HistoryMark&)>& persist,
                             const std::function<void()>& after = nullptr, int* error = nullptr);
    // Whether the file holds a record of the job (its identifier and
    // submission time) at or after the mark: 1 yes, 0 no. When the path
    // names another file than the mark's, or the file is shorter than the
    // mark's offset (replaced or emptied since), the whole file is searched.
    int holds(Job& job, const Job::HistoryMark& mark);
    // The read-out also keeps marks and appends of appendOnce out.
    int init() override;
    void complete(int truncate) override;
    // The end of the last whole record of a file of `size` bytes (reading
    // only the fragment marks); -1 when a fragment is longer than this
    // writer makes them (the bytes are not its records).
    static off_t whole_records_end(int fd, off_t size);

protected:
    // The descriptor the record stream writes through (a duplicate of the
    // file's); tests replace it.
    virtual FileDesc* streamDesc(int fd);

    // Cuts a partial record at the end off (under the history lock).
    void repair_tail();

    WqStream* stream_ = nullptr;
    // Shared by appendOnce from its mark to the end of its `after`;
    // exclusive from a read-out's init to its complete. Taken before the
    // history lock. A waiting read-out goes before new appends, so a steady
    // stream of ending jobs cannot keep it out.
    class ReadOutGate {
    public:
        void lock_shared();
        void unlock_shared();
        void lock();
        void unlock();

    private:
        std::mutex m_;
        std::condition_variable cv_;
        int appending_ = 0;
        int waiting_ = 0;
        bool reading_ = false;
    };
    ReadOutGate read_out_gate_;

private:
    // Appends that come while others are being written wait, and the next
    // of them writes all that wait and syncs the file once for them: every
    // append still returns only once its record is on disk.
    struct PendingAppend {
        Job* job = nullptr;
        bool done = false;
        int error = 0;  // 0: on disk
    };
    // Writes and syncs `batch`, under the history lock; each failed record
    // is cut back and reported as a single append's failure was.
    void write_batch(const std::vector<PendingAppend*>& batch);
    std::mutex batch_mutex_;
    std::condition_variable batch_cv_;
    std::vector<PendingAppend*> batch_;
    bool batch_writing_ = false;
};

class ReservationHistoryFile : public HistoryFile {
public:
    explicit ReservationHistoryFile(const String& path);
    ~ReservationHistoryFile() override;

    void append(Context* item) override;
    bool acctEnabled() override;

    // The history text of a reservation: one line of fields separated by
    // "!" (identifier, owner, group, schedd host, state, mode, creation
    // time, start time, setup time, duration, actual start time, actual end
    // time, modified by, modify time, then the reserved nodes, users, groups
    // and bound steps, each list comma separated), ended by a newline. "!",
    // "," and line ends inside a text become blanks.
    static String reservationHistoryText(Reservation& r);
};
