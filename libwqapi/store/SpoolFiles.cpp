// Spool file names, atomic file replacement and the reception of a job's
// files (store/SpoolFiles.h).
#include "store/SpoolFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "log/Debug.h"
#include "store/FileTransfer.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

// Builds the names of a job's files in the spool directory, puts new files in place, and compares
// or removes them. New content is written under a temporary name, or under none at all, and gets
// its final name once complete: settle and settleReceived do that step, and commit adds a sync of
// the directory. The receive functions read files from a stream and pass through this path. An
// executable may be a hard link to a copy in the shared directory, so its removal goes by link
// count. Cleanup code saves errno first, so callers see the error that caused the failure.
String SpoolFiles::executableName(const String& spool, int key, int index) {
    return String::format("%s/job%06d.ickpt.%d", spool.c_str(), key, index);
}

// The final name plus a suffix: spool /s, key 42 and index 1 give /s/job000042.ickpt.1.tmp. Both
// names lie in one directory, as rename cannot cross file systems. Six digits are a minimum width,
// so a longer key is printed in full.
String SpoolFiles::executableTempName(const String& spool, int key, int index) {
    return String::format("%s/job%06d.ickpt.%d.tmp", spool.c_str(), key, index);
}

String SpoolFiles::jcfName(const String& spool, int key) {
    return String::format("%s/job%06d.jcf", spool.c_str(), key);
}

String SpoolFiles::jcfTempName(const String& spool, int key) {
    return String::format("%s/job%06d.jcf.tmp", spool.c_str(), key);
}

String SpoolFiles::checkpointName(const String& spool, int key, int index) {
    return String::format("%s/job%06d.ckpt.%d", spool.c_str(), key, index);
}

// O_TRUNC empties a temporary file left by an earlier attempt, so its old bytes cannot trail the
// new ones.
FileDesc* SpoolFiles::create(const String& path, int mode) {
    return FileDesc::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
}

// Makes a rename or removal durable, which syncing the file itself does not do. The directory of
// "/s/a" is "/s", that of "/a" is "/", and that of a bare "a" is ".".
int SpoolFiles::syncParentDir(const char* path) {
    String p(path);
    int slash = p.rfind('/');
    String dir = slash < 0 ? String(".") : (slash == 0 ? String("/") : p.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    errno = e;
    return rc == 0 ? 0 : -1;
}

// Takes over fd and deletes it whatever the outcome. On failure the temporary name is removed, the
// final name keeps what it had, and errno holds the first error.
int SpoolFiles::settle(FileDesc* fd, const String& tempName, const String& finalName, bool flush) {
    int rc = 0, e = 0;
    if (!fd) {
        e = EBADF;
        rc = -1;
    } else {
        // Without flush, writeback is merely started and not waited for, so success then does not
        // mean the data is on disk.
        if (!flush) {
            ::sync_file_range(fd->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
        } else if (fd->sync() != 0) {
            e = errno;
            rc = -1;
        }
        // close can report a write error that came late, so it is checked before the rename. An
        // error already recorded by the sync is kept.
        if (fd->close() != 0 && rc == 0) {
            e = errno;
            rc = -1;
        }
        delete fd;
    }
    // rename replaces an existing file in one step: a reader opening the final name gets either
    // the old file or the whole new one.
    if (rc == 0 && ::rename(tempName.c_str(), finalName.c_str()) != 0) {
        e = errno;
        rc = -1;
    }
    if (rc != 0) {
        ::unlink(tempName.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

// Prefers a file without a name, which vanishes by itself if the process dies before it is linked.
// Where O_TMPFILE does not work the named temporary file is used, and settleReceived tells the two
// apart by link count.
FileDesc* SpoolFiles::createReceiving(const String& dir, const String& tempName, int mode) {
    if (FileDesc* fd = FileDesc::open(dir.c_str(), O_TMPFILE | O_RDWR, mode)) return fd;
    return create(tempName, mode);
}

namespace {

// Links the file open at `fd`, which has no name, as `name`.
int link_unnamed(int fd, const char* name) {
    if (::linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
    // Linking by descriptor needs a privilege; its name under /proc does not.
    if (errno != ENOENT && errno != EPERM) return -1;
    // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open file and
    // not the entry itself.
    String self = String::format("/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

}  // namespace

// Gives a received file its final name without waiting for the disk, and takes over fd like
// settle. A file that has a name goes through settle; an unnamed one, with link count 0, is linked
// here.
int SpoolFiles::settleReceived(FileDesc* fd, const String& tempName, const String& finalName) {
    struct stat st;
    if (!fd || ::fstat(fd->fd(), &st) != 0) return settle(fd, tempName, finalName, false);
    // A file written over an older one's bytes ends where its writing did.
    const off_t end = ::lseek(fd->fd(), 0, SEEK_CUR);
    // The descriptor's offset marks the end of the new content, so it must still stand where
    // writing stopped. If 6 bytes were written over an older 10, the offset is 6 and the last 4
    // are cut off.
    if (end >= 0 && st.st_size > end && ::ftruncate(fd->fd(), end) != 0) {
        const int e = errno;
        delete fd;
        if (st.st_nlink != 0) ::unlink(tempName.c_str());
        errno = e;
        return -1;
    }
    if (st.st_nlink != 0) return settle(fd, tempName, finalName, false);
    ::sync_file_range(fd->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    int rc = link_unnamed(fd->fd(), finalName.c_str());
    int e = errno;
    // linkat refuses an existing name where rename would replace it, hence the detour through a
    // second name.
    if (rc != 0 && e == EEXIST) {
        // A file of that name (left by a reception a crash cut short) is
        // replaced at once, through the temporary name.
        ::unlink(tempName.c_str());
        rc = link_unnamed(fd->fd(), tempName.c_str());
        if (rc != 0) {
            e = errno;
        } else if (::rename(tempName.c_str(), finalName.c_str()) != 0) {
            e = errno;
            rc = -1;
            ::unlink(tempName.c_str());
        }
    }
    // By now the file may already have its final name, so a failing close takes that name away
    // again.
    if (fd->close() != 0 && rc == 0) {
        e = errno;
        rc = -1;
        ::unlink(finalName.c_str());
    }
    delete fd;
    errno = e;
    return rc;
}

// The order matters: the file gets its final name first, and then the directory is synced so that
// the name survives a crash. If that last sync fails the result is -1 although the new file is
// already in place.
int SpoolFiles::commit(FileDesc* fd, const String& tempName, const String& finalName) {
    if (settle(fd, tempName, finalName) != 0) return -1;
    return syncParentDir(finalName.c_str()) != 0 ? -1 : 0;
}

int SpoolFiles::writeFileAtomic(const char* path, const void* data, size_t len, int mode) {
    String final(path);
    String temp = final + ".tmp";
    FileDesc* fd = create(temp, mode);
    if (!fd) return -1;
    // A short write counts as a failure, so a truncated temporary file is not renamed over the old
    // content.
    if (len > 0 && fd->write(data, len) != static_cast<ssize_t>(len)) {
        int e = errno;
        delete fd;
        ::unlink(temp.c_str());
        errno = e;
        return -1;
    }
    return commit(fd, temp, final);
}

int SpoolFiles::readSmallFile(const char* path, std::string& out, size_t max) {
    out.clear();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            return n == 0 ? 0 : -1;
        }
        // The limit is inclusive and is checked before appending: with max 4096 a file of 4096
        // bytes is accepted, and one of 4097 fails with EFBIG on its second read. After a failure
        // out may hold the part already read.
        if (out.size() + static_cast<size_t>(n) > max) {
            ::close(fd);
            errno = EFBIG;
            return -1;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// Returns 1 when a file was removed, 0 when there was none, and -1 on other errors. lstat looks at
// a symbolic link itself, so a dangling one is still removed. A file that disappears between the
// two calls counts as absent.
int SpoolFiles::removeFile(const String& path) {
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0) return errno == ENOENT ? 0 : -1;
    if (::unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : -1;
    return 1;
}

// Returns the bytes received, and 0 is a valid result for an empty file, so callers test for a
// negative value. The data goes to the temporary name and commit moves it into place.
long long SpoolFiles::receiveFile(WqStream& s, const String& tempName, const String& finalName, int mode) {
    FileDesc* fd = create(tempName, mode);
    if (!fd) return -1;
    NetFile nf(tempName, fd);
    long long n = nf.receive(s);
    if (n < 0) {
        int e = errno;
        delete fd;
        ::unlink(tempName.c_str());
        errno = e;
        return -1;
    }
    if (commit(fd, tempName, finalName) != 0) return -1;
    return n;
}

// Returns 1 for success and 0 for failure, unlike the -1 used elsewhere here. A count of 0 or less
// is a failure, and nothing is read from the stream then.
int SpoolFiles::receiveExecutables(WqStream& s, const String& spool, int key, int count,
                                   std::vector<String>* received) {
    std::vector<String> done;
    bool ok = count > 0;
    for (int i = 0; ok && i < count; ++i) {
        String finalName = executableName(spool, key, i);
        String tempName = executableTempName(spool, key, i);
        dprintfx(D_FULLDEBUG, "(VEVEZO)initReceiveSubmitExecutable: fname =%s job_number = %d\n", finalName.c_str(),
                 key);
        // Each executable after the first comes in a record of its own.
        if (i > 0 && !s.skiprecord()) {
            ok = false;
            break;
        }
        long long n = receiveFile(s, tempName, finalName);
        if (n < 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", tempName.c_str(), errno);
            ok = false;
            break;
        }
        dprintfx(D_FULLDEBUG, "RECEIVE_EXECUTABLES: Received file %s, %lld bytes read.\n", finalName.c_str(), n);
        done.push_back(finalName);
    }
    if (!ok) {
        // A failed reception leaves no executable of the job behind.
        for (const String& f : done) removeFile(f);
        // All the names share the spool directory, so one sync through the first of them covers
        // every removal.
        if (!done.empty()) syncParentDir(done.front().c_str());
        return 0;
    }
    // The caller's list is filled on success alone; after a failure it keeps its former content.
    if (received) *received = done;
    return 1;
}

int SpoolFiles::receiveJcf(WqStream& s, const String& spool, int key) {
    String finalName = jcfName(spool, key);
    dprintfx(D_FULLDEBUG, "(VEVEZO) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n", finalName.c_str(), key);
    if (receiveFile(s, jcfTempName(spool, key), finalName) < 0) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n",
                 "int SpoolFiles::receiveJcf(WqStream&, const String&, int)", finalName.c_str(), errno);
        return 0;
    }
    return 1;
}

std::string SpoolFiles::sharedDir(const String& spool) {
    return std::string(spool.c_str()) + "/" + kSharedDir;
}

namespace {

// ".<size>.<mode>.<uid>.<gid>": what follows the digest in a shared name.
std::string shared_tail(const struct stat& st) {
    char tail[96];
    std::snprintf(tail, sizeof tail, ".%lld.%o.%u.%u", static_cast<long long>(st.st_size),
                  static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_gid));
    return tail;
}

// The name in the shared directory that stands for the file of status
// `st`, found by its tail and its inode; empty when there is none.
std::string find_shared_name(const String& spool, const struct stat& st) {
    const std::string dir = SpoolFiles::sharedDir(spool);
    const std::string tail = shared_tail(st);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::string();
    std::string found;
    while (dirent* e = ::readdir(d)) {
        const size_t len = std::strlen(e->d_name);
        // Comparing the end of the name first spares an lstat for entries that cannot match. A
        // name no longer than the tail has no digest in front and is skipped.
        if (len <= tail.size() || tail.compare(0, tail.size(), e->d_name + len - tail.size()) != 0) continue;
        const std::string name = dir + "/" + e->d_name;
        struct stat sh;
        if (::lstat(name.c_str(), &sh) == 0 && SpoolFiles::sameFile(sh, st)) {
            found = name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

std::string SpoolFiles::sharedName(const String& spool, const std::string& hex, const struct stat& st) {
    return sharedDir(spool) + "/" + hex + shared_tail(st);
}

// Returns 1 when the job's name was removed here, 0 when the file is left for the caller to
// remove, and -1 on error. With jobs A and B on one shared copy the link count is 3: releasing A
// unlinks its name and returns 1; releasing B finds 2, removes the shared name and returns 0.
int SpoolFiles::releaseExecutable(const String& spool, const String& path, SharedNameOf nameOf) {
    // O_NOFOLLOW makes a symbolic link fail to open, so it is left to the caller and its target is
    // not examined.
    const int job = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (job < 0) return 0;
    struct stat st;
    const bool shared = ::fstat(job, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink >= 2;
    // Only with two names can the other be the shared copy's; with more,
    // other jobs still hold it and the shared name need not be looked for.
    std::string name;
    if (shared && st.st_nlink == 2) name = nameOf ? nameOf(spool, job, st) : find_shared_name(spool, st);
    ::close(job);
    if (!shared) return 0;
    if (!name.empty()) {
        struct stat sh;
        // The status is read again because another job may have linked the copy since the first
        // look. If the count has risen to 3 the shared name stays, and just this job's name is
        // removed below.
        if (::lstat(name.c_str(), &sh) == 0 && SpoolFiles::sameFile(sh, st) && sh.st_nlink == 2) {
            // The last job of its content: the shared name goes first, and
            // the job's file, with one name again, is the caller's. No
            // arrival finds it any more.
            if (::unlink(name.c_str()) == 0) return 0;
        }
    }
    if (::unlink(path.c_str()) != 0) return -1;
    return 1;
}

// Returns how many of the job's files were removed. Checkpoints and executables are tried for
// indexes 0 to steps - 1, so files with a higher index are not touched; missing ones are simply
// not counted.
int SpoolFiles::clearJob(const String& spool, int key, int steps) {
    int removed = 0;
    for (int i = 0; i < steps; ++i) {
        if (removeFile(checkpointName(spool, key, i)) > 0) ++removed;
        const String exe = executableName(spool, key, i);
        const int released = releaseExecutable(spool, exe);
        // A result of 0 leaves the file to removeFile, while a negative one means that unlinking
        // has already failed and is not tried again.
        if (released > 0 || (released == 0 && removeFile(exe) > 0)) ++removed;
    }
    if (removeFile(jcfName(spool, key)) > 0) ++removed;
    // One directory sync at the end covers all removals, and it is skipped when nothing was
    // removed.
    if (removed > 0) syncParentDir(jcfName(spool, key).c_str());
    return removed;
}

namespace {

// Large reads: a whole small file in one, up to this much of a large one.
constexpr size_t kCompareStep = size_t{1} << 20;

// Reads up to `len` bytes of `fd` at `at`, all of them unless the file ends
// first: the count, or -1.
ssize_t read_at(int fd, char* into, size_t len, off_t at) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd, into + got, len - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

bool SpoolFiles::sameContent(int fd, const void* data, size_t len) {
    // One byte more than `data` holds, to see that the file ends there too.
    const size_t step = std::min(len + 1, kCompareStep);
    std::unique_ptr<char[]> buf(new char[step]);
    const auto* want = static_cast<const char*>(data);
    for (size_t at = 0;;) {
        // For len 5 the first request is 6 bytes: a file of 5 returns 5 and matches, one of 6
        // exceeds len and fails, one of 3 ends early with at different from len. When len equals
        // kCompareStep, a second request of one byte checks for the end.
        const size_t ask = std::min(step, len + 1 - at);
        const ssize_t n = read_at(fd, buf.get(), ask, static_cast<off_t>(at));
        if (n < 0 || at + static_cast<size_t>(n) > len) return false;
        if (std::memcmp(buf.get(), want + at, static_cast<size_t>(n)) != 0) return false;
        at += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < ask) return at == len;
    }
}

bool SpoolFiles::sameContent(int a, int b) {
    struct stat st;
    if (::fstat(a, &st) != 0 || st.st_size < 0) return false;
    // The size of a sets just the buffer size; the end is found by reading. With a of 5 bytes the
    // step is 6, so a longer b returns 6 against 5 and differs, and equal files end on a short
    // read.
    const size_t step = std::min(static_cast<size_t>(st.st_size) + 1, kCompareStep);
    std::unique_ptr<char[]> x(new char[step]), y(new char[step]);
    for (off_t at = 0;;) {
        const ssize_t n = read_at(a, x.get(), step, at);
        // Requiring equal counts catches a difference in length as well as a read error on b,
        // since n is not negative here.
        if (n < 0 || read_at(b, y.get(), step, at) != n) return false;
        if (std::memcmp(x.get(), y.get(), static_cast<size_t>(n)) != 0) return false;
        if (static_cast<size_t>(n) < step) return true;
        at += n;
    }
}
