// Identical executables stored once in the spool.
//
// Many jobs of one submission carry the same executable; a copy per job
// costs far more disk than the job's record. So once a job's executable is
// complete under its own name, it is linked to a copy named by its content
// in the spool's "shared" directory ("<spool>/shared/<sha256>.<size>.<mode>.
// <uid>.<gid>", SpoolFiles::sharedName): where that name already exists (the
// same bytes, size, permission, owner and group), the job's name is made a
// hard link to it (linked to the job's ".tmp" name first, then renamed over
// the job's name, so the job's name always names a complete file);
// otherwise the shared name is linked to the job's file. Nothing that reads
// the spool changes: the job's file name stands for its executable as
// before.
//
// The digest is made as the file arrives (Digest, a NetFile observer). A
// file of at most kHeldBytes is received into memory (NetFile::setHold) and
// compared with the shared copy from there (adopt): when they match, the
// job's file is never written, and the file it would have been written to
// goes back to the pool (SpoolReuse::giveBack). Making and freeing a file
// for every job whose executable is shared costs the file system more than
// anything else an arrival does.
//
// A linked file is never written over or emptied: it is not kept as a spare
// (SpoolReuse keeps only files with one name), and a job's executable is only
// ever replaced by renaming a new file over its name. When a job's linked
// executable is removed, the shared name goes with the last job that named
// it (before that job's own name, which is then removed, or kept as a spare,
// as an unshared file is; SpoolFiles::releaseExecutable, which the tools'
// removal of a job uses too). The shared names a crash or a stop left
// without a job are removed at start-up (sweep).
//
// Arrivals and removals take one mutex for the linking and the removal of
// names, so a shared name is never removed while a job is linked to it; the
// reading and comparing are done before it. On any error the job keeps its
// own copy.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/String.h"
#include "store/FileTransfer.h"
#include "store/SpoolFiles.h"

class SpoolShare {
public:
    static constexpr const char* kDir = SpoolFiles::kSharedDir;
    // Larger files are not shared: their content would be read once more
    // at arrival and at removal.
    static constexpr off_t kMaxBytes = off_t{256} << 20;
    // Files up to this size are received into memory (adopt).
    static constexpr size_t kHeldBytes = size_t{1} << 20;

    // The SHA-256 of the bytes a receive sees.
    class Digest : public NetFile::Observer {
    public:
        Digest();
        ~Digest() override;
        Digest(const Digest&) = delete;
        Digest& operator=(const Digest&) = delete;
        void bytes(const void* data, size_t len) override;
        // 64 lower-case hex digits; empty when the digest failed.
        std::string hex();

    private:
        void* ctx_;
        bool ok_;
    };

    static SpoolShare& instance();

    // The job's complete executable `path` in spool directory `spool`,
    // `tempName` a free name beside it (the job's ".tmp" name): shares it
    // with the identical executables of other jobs. `hex` is its digest when
    // known (Digest); empty, it is read to make it. True when the job's name
    // now stands for a shared copy; false when it keeps its own (no error is
    // reported: the file is whole either way).
    bool share(const String& spool, const String& path, const String& tempName, const std::string& hex = {});
    // A job's executable received into memory (`bytes`, of digest `hex`),
    // `st` the status of the file it would be written to: where the shared
    // copy of those bytes and that file's permission, owner and group holds
    // the same bytes, the job's name `path` is made a link to it (through
    // `tempName`) and true is returned; the file is then not needed. False:
    // the caller writes the file and shares it as usual.
    bool adopt(const String& spool, const struct stat& st, const std::vector<char>& bytes, const std::string& hex,
               const String& path, const String& tempName);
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
    // Links the job's name `path` to the shared copy `name` (status `sh`,
    // already compared) through `tempName`, if the name still stands for it.
    bool linkTo(const std::string& name, const struct stat& sh, const String& path, const String& tempName);

    std::mutex m_;
};
