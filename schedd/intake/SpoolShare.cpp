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
        // A failed open leaves -1 here, which callers test and which is not closed.
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Whether the shared copy of status `sh` is a plain file of the size,
// permission, owner and group of `st`.
bool sameKind(const struct stat& sh, const struct stat& st) {
    // Once linked, the job's file is the shared inode, permission and owner included, so a
    // difference in any of these rules sharing out.
    return S_ISREG(sh.st_mode) && sh.st_size == st.st_size && (sh.st_mode & 07777) == (st.st_mode & 07777) &&
           sh.st_uid == st.st_uid && sh.st_gid == st.st_gid;
}

EVP_MD_CTX* ctx_of(void* p) {
    return static_cast<EVP_MD_CTX*>(p);
}

}  // namespace

SpoolShare::Digest::Digest() : ctx_(EVP_MD_CTX_new()), ok_(false) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) == 1;
}

SpoolShare::Digest::~Digest() {
    EVP_MD_CTX_free(ctx_of(ctx_));
}

// A failure sticks in ok_: later bytes are skipped and hex returns an empty string, so callers
// need check only the end result.
void SpoolShare::Digest::bytes(const void* data, size_t len) {
    if (ok_ && EVP_DigestUpdate(ctx_of(ctx_), data, len) != 1) ok_ = false;
}

std::string SpoolShare::Digest::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_of(ctx_), md, &len) != 1) return std::string();
    // Once: the context is spent.
    ok_ = false;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // High half of the byte first: 0xa7 gives "a7", and the 32 bytes of a SHA-256 digest give
        // 64 characters.
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

SpoolShare& SpoolShare::instance() {
    // Never destroyed: arrivals on other threads may still use it at exit.
    static SpoolShare* share = new SpoolShare;
    return *share;
}

// Reads with pread from offset 0, so the descriptor's own position neither matters nor moves.
// Returns 0 with the digest in `hex`, or -1 with errno set.
int SpoolShare::contentDigest(int fd, std::string& hex) {
    Digest digest;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        digest.bytes(buf, static_cast<size_t>(n));
        at += n;
    }
    hex = digest.hex();
    if (hex.empty()) {
        // A failed digest need not set errno, so one is supplied for the caller.
        errno = EIO;
        return -1;
    }
    return 0;
}

// Works the name out from the open file alone, reading all of it; empty when it cannot be read or
// digested. release also passes this function on, to find the shared name of a job's file.
std::string SpoolShare::sharedName(const String& spool, int fd, const struct stat& st) {
    std::string hex;
    if (contentDigest(fd, hex) != 0) return std::string();
    return SpoolFiles::sharedName(spool, hex, st);
}

// Puts a link to the shared copy in place of `path`, by way of `tempName`: link refuses an
// existing name, while rename replaces it in one step, so `path` is never missing or half made. On
// failure `path` is left as it was.
bool SpoolShare::linkTo(const std::string& name, const struct stat& sh, const String& path, const String& tempName) {
    static const char* const who =
        "bool SpoolShare::linkTo(const std::string&, const struct stat&, const String&, const String&)";
    std::lock_guard<std::mutex> g(m_);
    struct stat now;
    // `sh` is the status of the file the caller compared and still holds open. The name may have
    // been removed or made anew since, so it is checked again under the lock that release and
    // sweep also take.
    if (::lstat(name.c_str(), &now) != 0 || !SpoolFiles::sameFile(now, sh)) return false;
    int rc = ::link(name.c_str(), tempName.c_str());
    if (rc != 0 && errno == EEXIST) {
        // Left by a reception a crash cut short.
        ::unlink(tempName.c_str());
        rc = ::link(name.c_str(), tempName.c_str());
    }
    if (rc != 0) {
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

// True when the job's file and the shared name end up as one inode, whichever of the two came
// first. False leaves the job with its own file. A caller that already has the digest passes it in
// `hex` and saves a read of the whole file.
bool SpoolShare::share(const String& spool, const String& path, const String& tempName, const std::string& hex) {
    static const char* const who =
        "bool SpoolShare::share(const String&, const String&, const String&, const std::string&)";
    Fd job(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (job.fd < 0 || ::fstat(job.fd, &st) != 0) return false;
    // A file with a second name is refused, as one already shared would be: renaming one link over
    // another of the same inode does nothing and would leave `tempName` behind.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > kMaxBytes) return false;
    const std::string name = hex.empty() ? sharedName(spool, job.fd, st) : SpoolFiles::sharedName(spool, hex, st);
    if (name.empty()) return false;
    // Read and compared outside the lock; linked to under it only if the
    // shared name still stands for the file compared.
    Fd shared(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (shared.fd < 0) {
        // The first of its content: its file becomes the shared copy.
        std::lock_guard<std::mutex> g(m_);
        // Should two arrivals of the same content both get here, the second link fails with EEXIST
        // and that job simply keeps its own file.
        int rc = ::link(path.c_str(), name.c_str());
        // The directory is made only when first needed, then the link is tried once more. EEXIST
        // from mkdir means it appeared meanwhile, which serves as well.
        if (rc != 0 && errno == ENOENT) {
            const std::string dir = SpoolFiles::sharedDir(spool);
            if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
                dprintfx(D_FULLDEBUG, "%s: Cannot make %s. errno = %d.\n", who, dir.c_str(), errno);
                return false;
            }
            rc = ::link(path.c_str(), name.c_str());
        }
        if (rc != 0) {
            dprintfx(D_FULLDEBUG, "%s: Cannot link %s to %s. errno = %d.\n", who, path.c_str(), name.c_str(), errno);
            return false;
        }
        return true;
    }
    struct stat sh;
    // A matching name is not enough: status and content are compared too before the job's file is
    // replaced.
    if (::fstat(shared.fd, &sh) != 0 || !sameKind(sh, st) || !SpoolFiles::sameContent(job.fd, shared.fd)) return false;
    return linkTo(name, sh, path, tempName);
}

// Like share, but for content still in memory: on true, `path` is a link to an existing shared
// copy. It never creates one, so the first arrival of some content gets false here.
bool SpoolShare::adopt(const String& spool, const struct stat& st, const std::vector<char>& bytes,
                       const std::string& hex, const String& path, const String& tempName) {
    if (hex.empty() || !S_ISREG(st.st_mode) || bytes.size() > static_cast<size_t>(kMaxBytes)) return false;
    // The status the job's file would have once written.
    struct stat want = st;
    // The size in `st` is replaced by that of the bytes, since sameKind compares sizes.
    want.st_size = static_cast<off_t>(bytes.size());
    const std::string name = SpoolFiles::sharedName(spool, hex, want);
    Fd shared(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (shared.fd < 0) return false;
    struct stat sh;
    if (::fstat(shared.fd, &sh) != 0 || !sameKind(sh, want) ||
        !SpoolFiles::sameContent(shared.fd, bytes.data(), bytes.size()))
        return false;
    return linkTo(name, sh, path, tempName);
}

int SpoolShare::release(const String& spool, const String& path) {
    // Held throughout, so that linkTo cannot add a link to the shared copy while the release is
    // deciding about it.
    std::lock_guard<std::mutex> g(m_);
    return SpoolFiles::releaseExecutable(spool, path, &SpoolShare::sharedName);
}

// Removes shared copies that no job links to and returns how many went; 0 when the directory
// cannot be opened. The lock spans both the count of links and the removal, so a copy found unused
// cannot gain a job in between.
int SpoolShare::sweep(const String& spool) {
    static const char* const who = "int SpoolShare::sweep(const String&)";
    const std::string dir = SpoolFiles::sharedDir(spool);
    std::lock_guard<std::mutex> g(m_);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    // Collected first and removed after closedir, so the directory does not change under readdir.
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string name = dir + "/" + e->d_name;
        struct stat sh;
        // A link count of 1 means only the shared name is left; one job using the copy would make
        // it 2.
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
