// The files a schedule daemon keeps for each job in its spool directory,
// named by the spool directory and the job's job queue key (at least six
// digits, zero-filled):
//   "%s/job%06d.ickpt.%d"   executable i of the job (i from 0)
//   "%s/job%06d.jcf"        the user's job command file
//   "%s/job%06d.ckpt.%d"    checkpoint file of the step at position i
// A file being received is written under its name with ".tmp" appended and
// moved to its name once it is complete and on disk, so a name in the spool
// always stands for a whole file, also after a crash.
//
// Also the small file helpers the stores share: atomic replacement of a file
// and the directory fsync that makes a rename durable.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/String.h"

class FileDesc;
class WqStream;

class SpoolFiles {
public:
    // Files of the spool are created with this permission (the process's
    // umask applies).
    static constexpr int kFileMode = 0700;

    static String executableName(const String& spool, int key, int index);
    static String executableTempName(const String& spool, int key, int index);
    static String jcfName(const String& spool, int key);
    static String jcfTempName(const String& spool, int key);
    static String checkpointName(const String& spool, int key, int index);

    // Opens `path` for writing (read-write, create, truncate) with `mode`;
    // null with errno set on failure.
    static FileDesc* create(const String& path, int mode = kFileMode);
    // Makes a fully written temporary file the file `finalName`: flushes it
    // to disk, closes it (deleting fd), renames it and flushes the
    // directory. On failure the temporary file is removed. 0, or -1 with
    // errno set.
    static int commit(FileDesc* fd, const String& tempName, const String& finalName);
    // commit without the directory flush, for a caller that places several
    // files and then flushes the directory once (syncParentDir) before it
    // reports them as stored. With `flush` false the file's write-back is
    // only started: the caller flushes the file itself before it counts.
    static int settle(FileDesc* fd, const String& tempName, const String& finalName, bool flush = true);
    // A file to receive into, for the name `finalName` in directory `dir`:
    // one without a name in `dir` where the file system makes one (O_TMPFILE:
    // its inode is made without the directory's lock, so receptions into one
    // directory do not wait on each other, and a crash leaves nothing),
    // otherwise `tempName`, created. Null with errno set on failure.
    static FileDesc* createReceiving(const String& dir, const String& tempName, int mode = kFileMode);
    // Makes a fully written file from createReceiving (or one written from
    // its start over an older file under `tempName`) the file `finalName`
    // (replacing one of that name): cut where the writing ended, its
    // write-back started but not waited for, as settle(..., false); closes
    // it (deleting fd). 0, or -1 with errno set, neither name left then.
    static int settleReceived(FileDesc* fd, const String& tempName, const String& finalName);
    // Writes `len` bytes as the whole new content of `path`, atomically
    // (a temporary file beside it, then commit). 0, or -1 with errno set.
    static int writeFileAtomic(const char* path, const void* data, size_t len, int mode);
    // Reads a file of at most `max` bytes; 0, or -1 with errno set.
    static int readSmallFile(const char* path, std::string& out, size_t max);
    // Flushes the directory that holds `path`, so that a file created,
    // renamed or removed there stays so after a crash. 0, or -1.
    static int syncParentDir(const char* path);
    // Removes `path`: 1 removed, 0 it was not there, -1 error (errno set).
    static int removeFile(const String& path);
    // Whether the open files `a` and `b` hold the same bytes (both read from
    // their start in large reads, the offsets untouched).
    static bool sameContent(int a, int b);
    // Whether two statuses are of one file (device and inode).
    static bool sameFile(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    // Whether the open file `fd` holds exactly the `len` bytes at `data`.
    static bool sameContent(int fd, const void* data, size_t len);

    // Receives one file, framed as NetFile frames it, from the current
    // record of `s` into `finalName` through `tempName` (see commit). The
    // byte count, or -1 with errno set; on failure neither name is left.
    static long long receiveFile(WqStream& s, const String& tempName, const String& finalName, int mode = kFileMode);

    // The executables of a job as a submission (or another cluster) sends
    // them: `count` files, the first in the current record of `s`, each
    // further one in the next record. On success every executable is under
    // its name and 1 is returned; on any failure every executable of the job
    // received so far is removed again and the result is 0 (also for a job
    // with no executables). `received` gets the names on success.
    static int receiveExecutables(WqStream& s, const String& spool, int key, int count,
                                  std::vector<String>* received = nullptr);
    // The job command file from the current record of `s`; 1 received, 0
    // failed (nothing is left under its name then).
    static int receiveJcf(WqStream& s, const String& spool, int key);

    // Identical executables are stored once: a job's executable may be a
    // hard link to a copy named by its content in the spool's "shared"
    // directory, "<spool>/shared/<sha256>.<size>.<mode>.<uid>.<gid>" (the
    // schedule daemon's intake/SpoolShare.h makes and checks them).
    static constexpr const char* kSharedDir = "shared";
    static std::string sharedDir(const String& spool);
    // The shared name in `spool` of a file of status `st` whose bytes have
    // the SHA-256 `hex` (64 lower-case hex digits).
    static std::string sharedName(const String& spool, const std::string& hex, const struct stat& st);
    // Finds the shared name of the file `fd` (of status `st`) in `spool`:
    // empty when it has none or its content cannot be read.
    using SharedNameOf = std::string (*)(const String& spool, int fd, const struct stat& st);
    // Removes the job's executable `path` when other jobs share it: 1
    // removed, -1 error (errno set). 0 when it has one name or is not there,
    // or when it is the last job of its content: then its shared name is
    // removed and the job's file, with one name again, is left to the
    // caller to remove (or to keep as a spare). `nameOf` computes the
    // shared name from the content; without it, the shared directory is
    // searched for a name of the file's size, permission, owner and group
    // that stands for the same file. Either way a shared name goes only
    // when it is the file's other name. A caller that runs beside arrivals
    // holds the lock they link under.
    static int releaseExecutable(const String& spool, const String& path, SharedNameOf nameOf = nullptr);

    // Removes the job's checkpoint files and executables for step positions
    // 0 .. steps-1 and its job command file; missing files are skipped. An
    // executable shared with other jobs loses this job's name only, and the
    // shared copy goes with the last job that named it (releaseExecutable).
    // The number of job files removed. (The schedule daemon removes a
    // step's files itself under that step's executable lock and its sharing
    // lock; this is for tools, on the spool of a stopped daemon.)
    static int clearJob(const String& spool, int key, int steps);
};
