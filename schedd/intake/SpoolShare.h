// Identical executables stored once in the spool.
//
// Many jobs of one submission carry the same executable; a copy per job
// costs far more disk than the job's record. So once a job's executable is
// complete under its own name, it is linked to a copy named by its content
// in the spool's "shared" directory ("<spool>/shared/<sha256>.<size>.<mode>.
// <uid>.<gid>"): where that name already exists (the same bytes, size,
// permission, owner and group), the job's name is made a hard link to it
// (linked to the job's ".tmp" name first, then renamed over the job's name,
// so the job's name always names a complete file); otherwise the shared name
// is linked to the job's file. Nothing that reads the spool changes: the
// job's file name stands for its executable as before.
//
// A linked file is never written over or emptied: it is not kept as a spare
// (SpoolReuse keeps only files with one name), and a job's executable is only
// ever replaced by renaming a new file over its name. When a job's linked
// executable is removed, the shared name goes with the last job that named
// it (before that job's own name, which is then removed, or kept as a spare,
// as an unshared file is). The shared names a crash or a stop left
// without a job are removed at start-up (sweep).
//
// Arrivals and removals take one mutex for the look-up and the linking, so
// a shared name is never removed while a job is linked to it. On any error
// the job keeps its own copy.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

#include "base/String.h"

class SpoolShare {
public:
    static constexpr const char* kDir = "shared";
    // Larger files are not shared: their content would be read once more
    // at arrival and at removal.
    static constexpr off_t kMaxBytes = off_t{256} << 20;

    static SpoolShare& instance();

    // The job's complete executable `path` in spool directory `spool`,
    // `tempName` a free name beside it (the job's ".tmp" name): shares it
    // with the identical executables of other jobs. True when the job's
    // name now stands for a shared copy; false when it keeps its own (no
    // error is reported: the file is whole either way).
    bool share(const String& spool, const String& path, const String& tempName);
    // Removes the job's executable `path` when other jobs share it: 1
    // removed, -1 error (errno set). 0 when it has one name or is not there,
    // or when it is the last job of its content: then its shared name is
    // removed and the job's file, with one name again, is left to the
    // caller to remove as before (or keep as a spare, SpoolReuse.h).
    int release(const String& spool, const String& path);
    // Removes the shared copies that no job names any more; the number
    // removed.
    int sweep(const String& spool);

    // The SHA-256 of what the open file `fd` holds from its start (read
    // with pread, the offset untouched), as 64 lower-case hex digits. 0, or
    // -1 with errno set.
    static int contentDigest(int fd, std::string& hex);
    // The shared name of the file `fd` (of status `st`) in `spool`; empty
    // when its content cannot be read.
    static std::string sharedName(const String& spool, int fd, const struct stat& st);

private:
    std::mutex m_;
};
