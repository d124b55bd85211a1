// The two files a step keeps in the execute directory while it runs on this
// machine: the status file "job_status.<step id>", a store of numbered,
// typed records that the start daemon and the step's starter both append
// to, and the usage file "job_usage.<step id>" with the usage events of the
// dispatch.
//
// Record layout (ours alone; both files use it): a 20-byte header of
// big-endian words, the magic "WQSR", the record number, the value type
// (16 bits) and 16 reserved bits, the payload length, a CRC-32 over the
// first 16 header bytes and the payload; then the payload. A record is
// appended with one write under an fcntl lock of the whole file (O_APPEND
// as well), so two processes never interleave their records. A reader
// keeps every record whose header and checksum are sound and skips bytes
// that are not (the torn tail a crash leaves mid-write, or such a piece
// between later records) until the next sound header.
//
// Writes are not flushed to disk: the files serve a daemon or starter that
// restarts on a running machine, where the page cache holds them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "base/String.h"
#include "records/Status.h"

// Result codes of the file operations.
enum StatusFileResult {
    kSfOk = 0,
    kSfExists = 1,     // create(): the file was there already
    kSfIoError = 2,    // the file cannot be opened, read or written
    kSfWrongType = 3,  // the record holds a value of another type
    kSfNoRecord = 4,   // no record of that number
    kSfTooLarge = 5,   // a value above kMaxPayload
};

class StatusFile {
public:
    static constexpr const char* kPrefix = "job_status";
    // Largest payload of one record, and largest file a reader takes.
    static constexpr uint32_t kMaxPayload = 1u << 20;
    static constexpr off_t kMaxFileSize = off_t(64) << 20;
    // Record that holds the machine status code and the previous code.
    static constexpr int kStatusStateRecord = 1;

    enum ValueType : uint16_t { kInt = 1, kInt64 = 2, kText = 3, kRusage = 4, kIntPair = 5 };

    // One record as read back.
    struct Record {
        int number = 0;
        uint16_t type = 0;
        std::vector<char> payload;
    };

    // The status file of `stepId` in `directory`.
    StatusFile(const String& directory, const String& stepId);
    // The status file at `path`, a name "job_status.<step id>" with or
    // without a directory; the step id is taken from the name.
    explicit StatusFile(const String& path);
    ~StatusFile();
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;

    const String& path() const { return path_; }
    // "<schedd host>.<job number>.<step number>" and its parts (host
    // empty and numbers -1 when the name does not have that form).
    const String& stepId() const { return stepId_; }
    const String& scheddHost() const { return host_; }
    int jobNumber() const { return jobNumber_; }
    int stepNumber() const { return stepNumber_; }

    // Creates the file (mode 0600): kSfOk, kSfExists, or kSfIoError. The
    // file stays open for this object's writes from then on.
    int create();
    // 1 when the file exists, else 0.
    int fileExists() const;
    // Removes the file: kSfOk (also when it was not there) or kSfIoError.
    int remove();
    // Closes this object's descriptor (the next access opens the file again).
    void close();

    // Appends a record. The file must exist (create() or another process
    // made it); a file moved away since this object opened it is still
    // written where it now is. kSfOk, kSfIoError, kSfTooLarge.
    int save(int record, int value);
    int save(int record, long long value);
    int save(int record, const String& text);
    int save(int record, const Rusage& usage);
    int save(int record, int first, int second);
    // One text record of that number per entry, in order, appended in one
    // write under one lock: the same bytes as saving them one by one. An
    // entry above kMaxPayload is left out (kSfTooLarge); the rest is written.
    int save(int record, const std::vector<String>& texts);
    // The machine status code and previous code (record kStatusStateRecord).
    int saveState(const Status& status);

    // Records gathered to be saved together: save(batch) appends them in
    // one write under one lock, the same bytes as saving them one by one in
    // the order they were added.
    class Batch {
    public:
        Batch& add(int record, int value);
        Batch& add(int record, long long value);
        Batch& add(int record, const String& text);
        Batch& add(int record, int first, int second);
        Batch& addState(const Status& status);

    private:
        friend class StatusFile;
        std::vector<char> bytes_;
        int first_ = 0;  // the first record's number, for the log
        bool too_large_ = false;
    };
    // kSfOk, kSfIoError, or kSfTooLarge when a text above kMaxPayload was
    // left out (the rest is written).
    int save(const Batch& batch);

    // The value of the last record of that number: kSfOk, kSfNoRecord,
    // kSfWrongType, kSfIoError. The target is unchanged unless kSfOk.
    int restore(int record, int& value) const;
    int restore(int record, long long& value) const;
    int restore(int record, String& text) const;
    int restore(int record, Rusage& usage) const;
    int restore(int record, int& first, int& second) const;
    // Every record of that number, in the order saved (kSfNoRecord when
    // there is none). The list is replaced.
    int restore(int record, std::vector<String>& texts) const;
    int restore(int record, std::vector<std::pair<int, int>>& pairs) const;
    // Sets the status code and previous code from kStatusStateRecord.
    int restoreState(Status& status) const;

    // Every sound record in file order; `skipped` (when given) receives the
    // number of bytes passed over. kSfOk or kSfIoError.
    int readAll(std::vector<Record>& out, size_t* skipped = nullptr) const;

    // Payload codecs (also used by the usage file).
    static void putRusage(std::vector<char>& out, const Rusage& r);
    static bool getRusage(const char* p, size_t len, Rusage& r);

private:
    int append(int record, uint16_t type, const std::vector<char>& payload);
    int appendBytes(int record, const std::vector<char>& bytes);
    int last(int record, uint16_t type, Record& out) const;
    int openForAppend();
    void parseName();

    String path_;
    String stepId_;
    String host_;
    int jobNumber_ = -1;
    int stepNumber_ = -1;
    mutable std::mutex m_;
    int fd_ = -1;
};

// One usage event of a dispatch: what the step's processes and its starter
// had used at that moment.
struct UsageEvent {
    String name;  // "started", "vacated", ...
    int time = 0;
    Rusage job;
    Rusage starter;
    bool operator==(const UsageEvent& o) const;
};

class UsageFile {
public:
    static constexpr const char* kPrefix = "job_usage";
    static constexpr size_t kMaxEvents = 4096;

    // The usage file of `stepId` in `directory`.
    UsageFile(const String& directory, const String& stepId);
    UsageFile(const UsageFile&) = delete;
    UsageFile& operator=(const UsageFile&) = delete;

    const String& path() const { return path_; }
    int fileExists() const;
    int remove();

    // Replaces the file's contents with `events` (written to a new file and
    // renamed over the old one, so a reader sees the old or the new list).
    // kSfOk or kSfIoError.
    int fileWrite(const std::vector<UsageEvent>& events);
    // Appends one event (creating the file when needed).
    int append(const UsageEvent& event);
    // The events in file order: kSfOk, kSfIoError (no file or unreadable).
    int fileRead(std::vector<UsageEvent>& events) const;

private:
    String path_;
    mutable std::mutex m_;
};
