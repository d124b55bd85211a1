// Printers: where log lines and program output go.
//
// A Printer holds the enabled category word, the catalogue and the line
// header, and writes through one PrinterObj (a file, standard output or
// error, a daemon's log). dprintfx writes to the process's default printer.
// A line of a category that is off costs no lock: dprintfx first tests a
// word the default printer publishes (Printer::mayPrint).
//
// Locks, in the order they are taken (never the other way round):
//   1. the default-printer lock (process-wide, guards which printer is the
//      default);
//   2. a printer's reference lock (its count);
// and, taken alone: a printer's state lock (catalogue, prefix, printer
// object), a printer's write lock, and a PrinterToFile's own lock, which is
// taken inside the write lock.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include "base/String.h"
#include "base/UiList.h"
#include "log/Catalog.h"
#include "log/Debug.h"
#include "log/RefCount.h"

// Root of the output objects. The first four operations are the object's
// own; the last three default to no file and no work.
class PrinterObj {
public:
    PrinterObj() = default;
    virtual ~PrinterObj() = default;
    PrinterObj(const PrinterObj&) = delete;
    PrinterObj& operator=(const PrinterObj&) = delete;

    virtual int open(char* path) = 0;
    // Writes `text` and deletes it (the printer owns what it is given);
    // returns the number of characters written, negative on failure.
    virtual int dprintfx(String* text) = 0;
    // Copies what was written to the file `path`; -1 when not possible.
    virtual int dcopy(char* path) = 0;
    virtual const char* getName() = 0;
    virtual FILE* get_fp() { return nullptr; }
    virtual void disablePrint() {}
    virtual void flushPrint() {}
    virtual void dequeueMsgList(UiList<String>& out) {}
};

// Writes to a FILE*, one text at a time, flushing after each.
class PrinterToFile : public PrinterObj {
public:
    // `withLock` non-zero gives the printer a lock that serialises writers.
    // With `ownsFile` the FILE* is closed when the printer is deleted or
    // opens another file.
    PrinterToFile(FILE* fp, const char* name, int withLock, bool ownsFile = false);
    ~PrinterToFile() override;

    // Opens `path` for appending and writes there from now on; 0 on success,
    // -1 (the old file kept) on failure.
    int open(char* path) override;
    int dprintfx(String* text) override;
    int dcopy(char* path) override { return -1; }
    const char* getName() override { return name_.c_str(); }
    FILE* get_fp() override { return fp_; }
    // After this every text is discarded unwritten.
    void disablePrint() override { disabled_.store(true); }
    void flushPrint() override {}

protected:
    // Writes under the lock; the caller keeps ownership of `text`.
    int write(const String& text);
    std::mutex* lock() const { return lock_; }

    String name_;
    String path_;  // the file opened by open(), empty for a given FILE*
    FILE* fp_;
    std::mutex* lock_;
    bool ownsFile_;
    std::atomic<bool> disabled_{false};
};

// Standard output; open() does nothing.
class PrinterToStdout : public PrinterToFile {
public:
    explicit PrinterToStdout(FILE* fp = stdout, const char* name = "stdout", int withLock = 1)
        : PrinterToFile(fp, name, withLock) {}
    ~PrinterToStdout() override = default;
    int open(char* path) override { return 0; }
};

// Standard error; open() does nothing.
class PrinterToStderr : public PrinterToFile {
public:
    explicit PrinterToStderr(FILE* fp = stderr, const char* name = "stderr", int withLock = 1)
        : PrinterToFile(fp, name, withLock) {}
    ~PrinterToStderr() override = default;
    int open(char* path) override { return 0; }
};

// The log settings of one daemon, read from the configuration keywords
// "<NAME>_LOG", "<NAME>_DEBUG", "MAX_<NAME>_LOG" and
// "TRUNC_<NAME>_LOG_ON_OPEN".
struct DaemonLog {
    // A missing MAX_<NAME>_LOG caps the log at this many bytes.
    static constexpr long long kDefaultMaxSize = 64LL * 1024 * 1024;

    String name;     // keyword stem, for example "STARTD"
    String program;  // shown in the header of each line, may be empty
    String path;     // the log file
    uint64_t debugFlags = D_ALWAYS;
    long long maxSize = kDefaultMaxSize;  // 0: no cap
    bool truncOnOpen = false;
    bool withPid = false;  // the file is path "." pid (the starter's logs)

    // Looks one keyword up; returns false when it is not set.
    using Lookup = std::function<bool(const char* keyword, String& value)>;

    // Fills the settings of daemon `name` through `lookup`. Returns false
    // when "<NAME>_LOG" is not set. Values that cannot be used (an unknown
    // category, a bad size or switch) are described in `problems` (one line
    // each) and replaced by their defaults.
    bool configure(const char* name, const Lookup& lookup, String* problems = nullptr);
    // The file written: path, or path "." pid with withPid.
    String fileName() const;
};

// Parses a log size: bytes, or a number followed by K, M or G (powers of
// 1024). Returns false for anything else, or a value beyond 2^62.
bool parseLogSize(const char* text, long long* bytes);

// A daemon's log file with a size cap. When a write would take the file
// above the cap, the file is renamed to "<file>.old" (replacing an older
// one) and a fresh file is started; a single text larger than the cap is
// still written whole, to the fresh file, so no message is ever cut or
// lost. A cap of 0 means no cap.
class PrinterToLog : public PrinterToFile {
public:
    PrinterToLog(const char* name, long long maxSize, bool truncOnOpen);
    ~PrinterToLog() override = default;

    // Opens (creating, mode 0644 less the umask) the log at `path`,
    // truncating it when truncOnOpen is set. 0 on success, -1 on failure.
    int open(char* path) override;
    int dprintfx(String* text) override;
    // Copies the current log into `path`; 0 on success, -1 on failure.
    int dcopy(char* path) override;

    long long maxSize() const;
    void setMaxSize(long long bytes);
    void setTruncOnOpen(bool on);
    // Bytes in the current file.
    long long size() const;
    const char* path() const { return path_.c_str(); }

private:
    void rotate();  // called with the lock held

    long long maxSize_;
    bool truncOnOpen_;
    long long size_ = 0;
};

// The last `lines` lines of the log `path` (fewer when the log is shorter;
// lines from "<path>.old" come first when the current file holds fewer than
// asked, as after a rotation). At most `maxBytes` bytes are read in all.
// Returns false when neither file can be read.
bool readLogTail(const char* path, int lines, String& out, long long maxBytes = 256 * 1024);

// While one lives, the lines this thread prints through a counted printer
// (the default one) are kept and written together, in the order printed,
// when the outermost ends or release() is called: a few lines in a row cost
// the log one write instead of one each. Hold nothing across a wait, or
// past a hand-off to another thread or process that may log in turn: what
// is held would come after the other side's lines.
class HeldLines {
public:
    HeldLines();
    ~HeldLines();
    HeldLines(const HeldLines&) = delete;
    HeldLines& operator=(const HeldLines&) = delete;

    // Writes what this thread holds now; holding goes on.
    static void release();
};

class Printer {
public:
    // Takes ownership of `obj` (may be null: the printer prints nothing until
    // it has one). `flags` is the enabled category word.
    explicit Printer(PrinterObj* obj = nullptr, uint64_t flags = D_ALWAYS);
    virtual ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // The process's default printer, where dprintfx writes. The default
    // printer holds a counted reference of its own, taken here and released
    // when another printer (or none) takes its place. With none, nothing is
    // printed; until a program first sets one, lines of D_ALWAYS go to
    // standard error so that early failures are seen.
    static void setDefPrinter(Printer* p);
    // The current default printer, or null. The pointer stays valid while
    // the caller holds a reference or nobody replaces the default.
    static Printer* getDefPrinter();
    // The default printer with a reference taken for the caller (release
    // with rel_ref), or null.
    static Printer* holdDefPrinter();
    // False when a line of `flags` cannot be printed by the default printer
    // now: read without a lock from a word the default printer publishes
    // whenever it, or its categories, change. True sends the caller on to
    // the printer's own test.
    static bool mayPrint(uint64_t flags);

    // Counted references (log/RefCount.h). rel_ref
    // deletes the printer when the count reaches zero and aborts the process
    // when it would fall below zero. A printer starts with count 0; both
    // return the new count.
    int get_ref();
    int rel_ref();
    int refCount() const;

    // Opens the message catalogue for this printer (see Catalog::open) and
    // makes `program` the program name of catalogued messages
    // (dprintf_command). Returns 0 when a catalogue was opened, -1 when the
    // compiled-in texts will be used.
    int catalog(const char* name, const char* program, int flag);
    // The catalogue descriptor for catgets, (nl_catd)-1 without one.
    nl_catd catd() const;
    std::shared_ptr<const Catalog> getCatalog() const;
    // Takes the catalogue another printer opened (none when it has none),
    // so a process with several printers reads the file once.
    void shareCatalog(const Printer& from);

    // The enabled category word. D_ALWAYS lines are printed whenever the
    // word is not 0; other lines when they share a category with it.
    uint64_t debugFlags() const { return flags_.load(std::memory_order_relaxed); }
    void setDebugFlags(uint64_t flags);
    // enablePrint(0) keeps the word aside and sets it to 0; enablePrint(on)
    // with on not 0 puts the kept word back.
    void enablePrint(int on);
    // Stops all printing for good (as before a process runs a user's program).
    void disablePrint();
    bool isEnabled(uint64_t flags) const;

    // The text between the time and the message in each line's header; " "
    // unless set (a daemon's log sets " <program> ").
    void setPrefix(const char* prefix);
    String header() const;

    // Replaces the printer object (deleting the old one).
    void setPrinterObj(PrinterObj* obj);
    PrinterObj* printerObj() const;

    // Formats and writes one text when `flags` is enabled; returns the count
    // written, 0 when filtered, negative on failure.
    int vprint(uint64_t flags, const char* fmt, va_list ap);
    int vprint(uint64_t flags, int set, int number, const char* fmt, va_list ap);
    int print(uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    int print(uint64_t flags, int set, int number, const char* fmt, ...);
    // Formats without printing (dprintfToBuf): header unless D_NOHEADER.
    String vformat(uint64_t flags, const char* fmt, va_list ap) const;
    String vformat(uint64_t flags, int set, int number, const char* fmt, va_list ap) const;
    void flushPrint();

private:
    friend class HeldLines;
    int write(const String& text);
    // Hands `line` (taken over) to the printer object, or drops it when
    // there is none; kept instead while this thread holds its lines.
    int hand(String* line);
    int handNow(String* line);
    // Publishes this printer's categories for mayPrint when it is the default.
    void publish() const;
    String lineHeader(uint64_t flags) const;

    std::atomic<uint64_t> flags_;
    uint64_t keptFlags_ = 0;
    std::atomic<bool> disabled_{false};

    RefCount refs_;

    mutable std::mutex stateLock_;
    std::shared_ptr<const Catalog> catalog_;
    String prefix_;

    mutable std::mutex writeLock_;
    PrinterObj* obj_;
};

// The printer of the system's own programs; adds the daemon log set-up.
class WqPrinter : public Printer {
public:
    explicit WqPrinter(PrinterObj* obj = nullptr, uint64_t flags = D_ALWAYS) : Printer(obj, flags) {}
    ~WqPrinter() override = default;

    // Opens the log described by `log` (kind 1: a log file) and makes it
    // this printer's object, with the log's categories (D_ALWAYS always on),
    // its program in the header and the catalogue "waveq.cat". Used again at
    // a reconfiguration it reopens with the new settings. 0 on success; -1
    // when the file cannot be opened (the old object is kept).
    int initialize(int kind, const DaemonLog& log);
};

// Sets the program name that catalogued messages take as "%1$s" (copied).
void dprintf_set_command(const char* program);
