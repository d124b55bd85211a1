// Emptied spool files kept for the next arrivals.
//
// Making a file can cost far more than writing it: the file system may step
// over every inode freed in the last seconds before it finds one to hand
// out, and a busy spool frees two for every job that ends. So the executable
// and the job command file of an ended job are not removed but renamed to a
// spare name (".reuse.<n>" in the spool); an arriving job's file is then
// received into a spare under the spare's name, and settles under its own
// name as any file received under a temporary name does (a reception a
// crash cut short leaves a spare, which start-up removes). A spare of at
// most kKeptBytes keeps its bytes: the arriving file is written over them
// from the start, so its blocks are neither freed nor found again, and is
// cut where it ends before it takes its name (SpoolFiles::settleReceived);
// a larger one is emptied when kept.
// A spare never bears a job's name, so the store and the spool agree as
// before; start-up removes the spares a stopped daemon left (their names are
// no job's).
//
// At most kMaxSpares are kept for each spool directory; a file beyond that
// is removed as before.
//
// Where no ended job left a spare (a queue that only grows), a reception
// takes a file made ahead of time instead: a file without a name (O_TMPFILE)
// that the pool's own threads make, kUnnamedAhead at most for each spool
// directory, as arrivals take them. It is linked under its name once
// received, as a new file is; so the arrival no longer waits while the file
// system finds an inode. Having no name, such a file is gone when the
// process ends, and no start-up has to look for it. A file taken and not
// needed comes back (giveBack) rather than being freed, so the pool may
// hold up to kAheadThreads more while its threads replace one taken.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/String.h"

class FileDesc;

class SpoolReuse {
public:
    // For each directory and kind.
    static constexpr size_t kMaxSpares = 64;
    // The most a kept spare holds (so each kind's pool holds at most
    // kMaxSpares times this of the file system).
    static constexpr off_t kKeptBytes = 1 << 20;
    static constexpr const char* kPrefix = ".reuse.";

    // The process's spares.
    static SpoolReuse& instance();

    // Takes the spool file `path` of directory `dir` out of its name, as a
    // removal would, and keeps it as a spare of `kind` (files of one kind,
    // an executable or a job command file, are of like sizes: one written
    // over another of its kind neither grows much nor is cut much). False
    // when it is not kept (the pool of that kind is full, or it is not a
    // plain file of this process's user with one name): the caller removes
    // it.
    bool keep(const String& dir, const String& path, const char* kind = "");
    // A spare of `dir`, open for reading and writing at its start, its name
    // in `name` (a file is received into it under that name, cut where the
    // reception ended and then renamed to its own); it may still hold bytes
    // of the file it was, and has no permission beyond `mode`. Null when
    // there is none of `kind` (errno untouched).
    FileDesc* take(const String& dir, int mode, String& name, const char* kind = "");
    // A file taken for a reception that was not needed (its bytes were
    // found in the spool already, SpoolShare::adopt) goes back: `fd` as
    // take, takeUnnamed or SpoolFiles::createReceiving gave it, `name` the
    // name it was taken under (a spare's or the reception's temporary
    // name; empty for a file made without a name), `mode` and `kind` as
    // asked for. Kept where there is room, else removed (a named file only
    // while it still has a name); fd is deleted.
    void giveBack(const String& dir, FileDesc* fd, const String& name, int mode, const char* kind = "");
    // Whether `name` (a directory entry) is a spare's name.
    static bool isSpareName(const char* name);
    // The spares kept for `dir`, of every kind.
    size_t count(const String& dir);
    // Forgets the spares of `dir` (its files stay; start-up removes them)
    // and closes its files made ahead.
    void forget(const String& dir);

    static constexpr size_t kUnnamedAhead = 16;
    // Threads that make them: a file system that steps over many freed
    // inodes makes a file in about a millisecond, while busy submitters
    // take two per job at a thousand jobs a second.
    static constexpr int kAheadThreads = 2;
    // A new empty file without a name in `dir`, made ahead with permission
    // `mode`, and the next one asked for; null when none is ready (errno
    // untouched): the caller makes its own, as the threads then do for the
    // next arrivals (none where the file system cannot make such files).
    FileDesc* takeUnnamed(const String& dir, int mode);
    // Files made ahead and ready for `dir`.
    size_t unnamedCount(const String& dir);

private:
    // The files made ahead for one directory and mode.
    struct Ahead {
        std::string dir;
        int mode = 0;
        std::deque<FileDesc*> ready;
        bool unsupported = false;  // the file system makes no unnamed files
        bool failed = false;       // the last try failed; tried again when asked
        size_t making = 0;         // files the threads are making now
    };
    Ahead* aheadFor(const std::string& dir, int mode);
    // The list of the spares of `kind` in `dir`.
    static std::string listKey(const String& dir, const char* kind);
    void makeAhead();

    std::mutex m_;
    std::unordered_map<std::string, std::vector<std::string>> spares_;
    unsigned long long next_ = 0;

    std::condition_variable aheadCv_;
    std::vector<Ahead*> ahead_;  // never freed: the thread may hold one
    bool aheadThreads_ = false;
};
