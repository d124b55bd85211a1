// Identical executables stored once in the spool (SpoolShare.h).
#include "intake/SpoolShare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "log/Debug.h"
#include "store/SpoolFiles.h"

namespace {

// Closes on every path out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string sharedDir(const String& spool) {
    return std::string(spool.c_str()) + "/" + SpoolShare::kDir;
}

}  // namespace

SpoolShare& SpoolShare::instance() {
    // Never destroyed: arrivals on other threads may still use it at exit.
    static SpoolShare* share = new SpoolShare;
    return *share;
}

int SpoolShare::contentDigest(int fd, std::string& hex) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        errno = ENOMEM;
        return -1;
    }
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) {
            errno = EIO;
            return -1;
        }
        at += n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
        errno = EIO;
        return -1;
    }
    static const char digits[] = "0123456789abcdef";
    hex.clear();
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return 0;
}

std::string SpoolShare::sharedName(const String& spool, int fd, const struct stat& st) {
    std::string hex;
    if (contentDigest(fd, hex) != 0) return std::string();
    char tail[96];
    std::snprintf(tail, sizeof tail, ".%lld.%o.%u.%u", static_cast<long long>(st.st_size),
                  static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_gid));
    return sharedDir(spool) + "/" + hex + tail;
}

bool SpoolShare::share(const String& spool, const String& path, const String& tempName) {
    static const char* const who = "bool SpoolShare::share(const String&, const String&, const String&)";
    Fd job(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (job.fd < 0 || ::fstat(job.fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > kMaxBytes) return false;
    const std::string name = sharedName(spool, job.fd, st);
    if (name.empty()) return false;
    const std::string dir = sharedDir(spool);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        dprintfx(D_FULLDEBUG, "%s: Cannot make %s. errno = %d.\n", who, dir.c_str(), errno);
        return false;
    }
    // Read and compared outside the lock; linked to under it only if the
    // shared name still stands for the file compared.
    Fd shared(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (shared.fd < 0) {
        // The first of its content: its file becomes the shared copy.
        std::lock_guard<std::mutex> g(m_);
        if (::link(path.c_str(), name.c_str()) != 0) {
            dprintfx(D_FULLDEBUG, "%s: Cannot link %s to %s. errno = %d.\n", who, path.c_str(), name.c_str(), errno);
            return false;
        }
        return true;
    }
    struct stat sh;
    if (::fstat(shared.fd, &sh) != 0 || !S_ISREG(sh.st_mode) || sh.st_size != st.st_size ||
        (sh.st_mode & 07777) != (st.st_mode & 07777) || sh.st_uid != st.st_uid || sh.st_gid != st.st_gid ||
        !SpoolFiles::sameContent(job.fd, shared.fd))
        return false;
    std::lock_guard<std::mutex> g(m_);
    struct stat now;
    if (::lstat(name.c_str(), &now) != 0 || !sameFile(now, sh)) return false;
    ::unlink(tempName.c_str());
    if (::link(name.c_str(), tempName.c_str()) != 0) {
        dprintfx(D_FULLDEBUG, "%s: Cannot link %s to %s. errno = %d.\n", who, name.c_str(), tempName.c_str(), errno);
        return false;
    }
    if (::rename(tempName.c_str(), path.c_str()) != 0) {
        dprintfx(D_FULLDEBUG, "%s: Cannot rename %s to %s. errno = %d.\n", who, tempName.c_str(), path.c_str(), errno);
        ::unlink(tempName.c_str());
        return false;
    }
    return true;
}

int SpoolShare::release(const String& spool, const String& path) {
    std::lock_guard<std::mutex> g(m_);
    Fd job(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (job.fd < 0 || ::fstat(job.fd, &st) != 0) return 0;
    if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return 0;
    // Only with two names can the other be the shared copy's; with more,
    // other jobs still hold it and the content need not be read again.
    if (st.st_nlink == 2) {
        const std::string name = sharedName(spool, job.fd, st);
        struct stat sh;
        if (!name.empty() && ::lstat(name.c_str(), &sh) == 0 && sameFile(sh, st) && sh.st_nlink == 2) {
            // The last job of its content: the shared name goes first, and
            // the job's file, with one name again, is the caller's to remove
            // (or to keep as a spare, SpoolReuse.h). No arrival finds it any
            // more.
            if (::unlink(name.c_str()) == 0) return 0;
        }
    }
    if (::unlink(path.c_str()) != 0) return -1;
    return 1;
}

int SpoolShare::sweep(const String& spool) {
    static const char* const who = "int SpoolShare::sweep(const String&)";
    const std::string dir = sharedDir(spool);
    std::lock_guard<std::mutex> g(m_);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string name = dir + "/" + e->d_name;
        struct stat sh;
        if (::lstat(name.c_str(), &sh) == 0 && S_ISREG(sh.st_mode) && sh.st_nlink == 1) doomed.push_back(name);
    }
    ::closedir(d);
    int removed = 0;
    for (const std::string& name : doomed) {
        if (::unlink(name.c_str()) == 0)
            ++removed;
        else
            dprintfx(D_ALWAYS, "%s: Cannot remove %s. errno = %d.\n", who, name.c_str(), errno);
    }
    return removed;
}
