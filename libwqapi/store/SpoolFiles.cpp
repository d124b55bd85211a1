// Spool file names, atomic file replacement and the reception of a job's
// files (store/SpoolFiles.h).
#include "store/SpoolFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/Debug.h"
#include "store/FileTransfer.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

String SpoolFiles::executableName(const String& spool, int key, int index) {
    return String::format("%s/job%06d.ickpt.%d", spool.c_str(), key, index);
}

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

FileDesc* SpoolFiles::create(const String& path, int mode) {
    return FileDesc::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
}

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

int SpoolFiles::settle(FileDesc* fd, const String& tempName, const String& finalName, bool flush) {
    int rc = 0, e = 0;
    if (!fd) {
        e = EBADF;
        rc = -1;
    } else {
        if (!flush) {
            ::sync_file_range(fd->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
        } else if (fd->sync() != 0) {
            e = errno;
            rc = -1;
        }
        if (fd->close() != 0 && rc == 0) {
            e = errno;
            rc = -1;
        }
        delete fd;
    }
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
    String self = String::format("/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

}  // namespace

int SpoolFiles::settleReceived(FileDesc* fd, const String& tempName, const String& finalName) {
    struct stat st;
    if (!fd || ::fstat(fd->fd(), &st) != 0) return settle(fd, tempName, finalName, false);
    // A file written over an older one's bytes ends where its writing did.
    const off_t end = ::lseek(fd->fd(), 0, SEEK_CUR);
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
    if (fd->close() != 0 && rc == 0) {
        e = errno;
        rc = -1;
        ::unlink(finalName.c_str());
    }
    delete fd;
    errno = e;
    return rc;
}

int SpoolFiles::commit(FileDesc* fd, const String& tempName, const String& finalName) {
    if (settle(fd, tempName, finalName) != 0) return -1;
    return syncParentDir(finalName.c_str()) != 0 ? -1 : 0;
}

int SpoolFiles::writeFileAtomic(const char* path, const void* data, size_t len, int mode) {
    String final(path);
    String temp = final + ".tmp";
    FileDesc* fd = create(temp, mode);
    if (!fd) return -1;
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
        if (out.size() + static_cast<size_t>(n) > max) {
            ::close(fd);
            errno = EFBIG;
            return -1;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

int SpoolFiles::removeFile(const String& path) {
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0) return errno == ENOENT ? 0 : -1;
    if (::unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : -1;
    return 1;
}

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
        if (!done.empty()) syncParentDir(done.front().c_str());
        return 0;
    }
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

int SpoolFiles::clearJob(const String& spool, int key, int steps) {
    int removed = 0;
    for (int i = 0; i < steps; ++i) {
        if (removeFile(checkpointName(spool, key, i)) > 0) ++removed;
        if (removeFile(executableName(spool, key, i)) > 0) ++removed;
    }
    if (removeFile(jcfName(spool, key)) > 0) ++removed;
    if (removed > 0) syncParentDir(jcfName(spool, key).c_str());
    return removed;
}

bool SpoolFiles::sameContent(int a, int b) {
    char x[32768], y[32768];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(a, x, sizeof x, at);
        if (n < 0) return false;
        ssize_t got = 0;
        while (got < n) {
            const ssize_t m = ::pread(b, y + got, static_cast<size_t>(n - got), at + got);
            if (m <= 0) return false;
            got += m;
        }
        if (n == 0) {
            // b must end here too.
            return ::pread(b, y, 1, at) == 0;
        }
        if (std::memcmp(x, y, static_cast<size_t>(n)) != 0) return false;
        at += n;
    }
}
