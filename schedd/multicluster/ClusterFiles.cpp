// Cluster files as their owner (ClusterFiles.h): the child that does each
// file operation as the user, the relay between schedule daemons, and the
// return tickets.
#include "multicluster/ClusterFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "log/Debug.h"
#include "proc/Process.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "store/FileTransfer.h"
#include "trans/BodiesProtocol.h"
#include "trans/BodiesSchedd.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace cf {

namespace {

// Only blanks and tabs are cut, and only at the ends: " /a/b c " becomes "/a/b c". A text of
// nothing but blanks gives an empty string, which plain_path later refuses as not absolute.
String trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return String();
    size_t e = s.find_last_not_of(" \t");
    return String(s.substr(b, e - b + 1).c_str());
}

// The path split into its components, NUL-terminated in one buffer, made
// before the child is forked (the child allocates nothing).
struct Walk {
    std::string buf;
    // Offsets into buf, not pointers, one for each component. For "/a/bc" buf holds "\0a\0bc" and
    // parts is {1, 3}, so part(1) reads "bc".
    std::vector<size_t> parts;
    const char* part(size_t i) const { return buf.data() + parts[i]; }
    // Needs at least one part. split guarantees that, since plain_path refuses "/" alone, and
    // as_user sets one part by hand for a rename.
    const char* last() const { return part(parts.size() - 1); }
};

// Turns a checked path into a Walk. The path must pass plain_path first, because the child takes
// the components as they are and does not test for "..", empty names or length itself.
bool split(const String& path, Walk& w, String& why) {
    if (!plain_path(path, why)) return false;
    w.buf.assign(path.c_str());
    w.parts.clear();
    for (size_t i = 0; i < w.buf.size(); ++i) {
        if (w.buf[i] != '/') continue;
        // Each slash becomes the terminator of the component before it. The last component ends at
        // the string's own terminator.
        w.buf[i] = '\0';
        w.parts.push_back(i + 1);
    }
    return true;
}

// The operation fixes how many descriptors a good reply carries: Read one, Create two (directory,
// then file), Rename and Unlink none. as_user compares that number with its nfds, so the two must
// change together.
enum class Op { Read, Create, Rename, Unlink };

// What the child tells: the errno of the step that failed (0: done) and
// which check refused.
struct Reply {
    // The reply crosses the socket as raw bytes. That works because both ends are the same program
    // image, split by fork.
    int err = 0;
    int what = 0;
};
enum What {
    kDone = 0,
    kIdentity = 1,  // the user's identity could not be taken on
    kDirectory,     // a directory of the path could not be opened as the user
    kLink,          // a link in the path or in the place
    kNotRegular,    // the place holds no regular file
    kOtherOwner,    // the place holds a file of another user
    kOpen,          // the file could not be opened or made
    kRename,
    kUnlink,
};

const char* what_text(int what) {
    switch (what) {
        case kIdentity:
            return "the user's identity could not be taken on";
        case kDirectory:
            return "a directory of the path cannot be searched by the user";
        case kLink:
            return "the path holds a link";
        case kNotRegular:
            return "it is no regular file";
        case kOtherOwner:
            return "the file there belongs to another user";
        case kOpen:
            return "the user cannot open or make the file";
        case kRename:
            return "the file cannot be renamed into place";
        case kUnlink:
            return "the file cannot be removed";
        default:
            return "failed";
    }
}

// Child side: only system calls from here on.
void tell(int sock, int err, int what, const int* fds, int nfds) {
    Reply r;
    r.err = err;
    r.what = what;
    iovec iov{&r, sizeof r};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // Room for the two descriptors that Create sends, which is the most a reply holds. The
    // alignment is needed because the buffer is accessed as a cmsghdr.
    alignas(cmsghdr) char ctl[CMSG_SPACE(2 * sizeof(int))];
    if (nfds > 0) {
        std::memset(ctl, 0, sizeof ctl);
        m.msg_control = ctl;
        // The length covers just the descriptors sent, not the whole buffer. With one descriptor
        // the control data is shorter than ctl.
        m.msg_controllen = CMSG_SPACE(static_cast<size_t>(nfds) * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(static_cast<size_t>(nfds) * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, static_cast<size_t>(nfds) * sizeof(int));
    }
    // An interrupted send is repeated. MSG_NOSIGNAL turns a vanished parent into an error instead
    // of SIGPIPE. Other errors are dropped here: the parent then gets no full reply and reports
    // that the process ended without an answer.
    while (::sendmsg(sock, &m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// Reports the current errno, so a caller that refuses for a reason of its own sets errno first. A
// zero errno is sent as EPERM, because the parent reads err 0 as success.
[[noreturn]] void fail_child(int sock, int what) {
    tell(sock, errno ? errno : EPERM, what, nullptr, 0);
    // _exit and not exit: the child shares copies of the daemon's stdio buffers and exit handlers,
    // and these must not run or be flushed a second time.
    _exit(1);
}

// Runs in the forked child and never returns. It takes on the identity, walks to the parent
// directory, looks at the last component without following it, does the one operation, replies on
// sock and exits. dirFd matters only for Rename, temp only for Create and Rename.
[[noreturn]] void child(const UserIdentity& who, const Walk& w, Op op, int sock, int dirFd, const char* temp) {
    // The identity comes before the first file call, so that the kernel checks each later step
    // against the user's rights. If it cannot be taken on, the child ends without touching the
    // path.
    if (who.uid == 0 || setpcred(who) != 0) fail_child(sock, kIdentity);
    int dir = dirFd;
    // A rename starts from the directory that Create opened, not from the path. Even if a
    // directory on the path was exchanged in the meantime, the file goes into the directory where
    // it was made.
    if (op != Op::Rename) {
        dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) fail_child(sock, kDirectory);
        // Stops before the last component. For "/data/run/out" it opens "/", then "data", then
        // "run", and leaves "out" to the operation below. For "/out" the loop does not run and the
        // directory is "/".
        for (size_t i = 0; i + 1 < w.parts.size(); ++i) {
            // One component per call, because O_NOFOLLOW guards only the final component of the
            // name it is given. With a whole path the kernel would follow links in the middle.
            int next = ::openat(dir, w.part(i), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                // The walk has already failed here; this lookup only picks the message. A link is
                // reported as ELOOP whichever error openat gave for it.
                struct stat st {};
                const bool link = ::fstatat(dir, w.part(i), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
                if (link) errno = ELOOP;
                fail_child(sock, link ? kLink : kDirectory);
            }
            ::close(dir);
            dir = next;
        }
    }
    const char* last = w.last();
    struct stat st {};
    // False both when nothing is there and when the lookup failed. AT_SYMLINK_NOFOLLOW makes st
    // describe a link itself and not its target, which the next test relies on.
    const bool exists = ::fstatat(dir, last, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        fail_child(sock, kLink);
    }
    switch (op) {
        case Op::Read: {
            // errno still holds the reason of the failed fstatat, for example ENOENT.
            if (!exists) fail_child(sock, kOpen);
            // Without O_NONBLOCK, opening a FIFO would hang the child, and the waiting daemon with
            // it, until a writer came. The flag is taken off again once the file is known to be
            // regular.
            int fd = ::openat(dir, last, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) fail_child(sock, errno == ELOOP ? kLink : kOpen);
            // The type is read from the open descriptor, so it belongs to the very file that is
            // handed over, even if the name was changed after the lookup above.
            if (::fstat(fd, &st) != 0) fail_child(sock, kOpen);
            if (!S_ISREG(st.st_mode)) {
                errno = EINVAL;
                fail_child(sock, kNotRegular);
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // The descriptor in the message stays valid for the parent after this child exits. The
            // user's rights were checked at the open, so the daemon can read through it
            // afterwards.
            tell(sock, 0, kDone, &fd, 1);
            _exit(0);
        }
        // The checks on the existing entry come before anything is made, so a place that cannot be
        // replaced is refused before any data is carried. The entry itself is left untouched; only
        // the later rename replaces it.
        case Op::Create: {
            if (exists && !S_ISREG(st.st_mode)) {
                errno = EISDIR;
                fail_child(sock, kNotRegular);
            }
            if (exists && st.st_uid != who.uid) {
                errno = EPERM;
                fail_child(sock, kOtherOwner);
            }
            // O_EXCL demands a fresh name: an existing entry, a link included, makes the open
            // fail. Mode 0600 keeps the partial file private to the user until the caller sets the
            // final mode.
            int fd = ::openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) fail_child(sock, kOpen);
            // create_beside relies on this order: the directory first, the file second.
            int fds[2] = {dir, fd};
            tell(sock, 0, kDone, fds, 2);
            _exit(0);
        }
        case Op::Rename: {
            // The place is checked again, since it may have been filled or exchanged while the
            // data was being written. An empty place passes.
            if (exists && (!S_ISREG(st.st_mode) || st.st_uid != who.uid)) {
                errno = EPERM;
                fail_child(sock, S_ISREG(st.st_mode) ? kOtherOwner : kNotRegular);
            }
            if (::renameat(dir, temp, dir, last) != 0) {
                // The cleanup may overwrite errno, so the rename's own error is kept for the
                // reply.
                const int e = errno;
                ::unlinkat(dir, temp, 0);
                errno = e;
                fail_child(sock, kRename);
            }
            tell(sock, 0, kDone, nullptr, 0);
            _exit(0);
        }
        case Op::Unlink: {
            if (exists && !S_ISREG(st.st_mode)) {
                errno = EISDIR;
                fail_child(sock, kNotRegular);
            }
            // A missing file is no error: the child skips the call and reports success.
            if (exists && ::unlinkat(dir, last, 0) != 0) fail_child(sock, kUnlink);
            tell(sock, 0, kDone, nullptr, 0);
            _exit(0);
        }
    }
    // Each case above ends the process. This line keeps the promise of [[noreturn]] should op hold
    // some other value.
    _exit(2);
}

// Runs one operation in a child as `who`: 0 with the descriptors it sent
// (up to two), or -1 with the reason.
int as_user(const UserIdentity& who, const String& path, Op op, int dirFd, const char* temp, int* fds, int nfds,
            String& why) {
    Walk w;
    // For a rename, path is the bare name from NewFile, not an absolute path, so split would
    // refuse it. One part at offset 0 makes last() return the whole name.
    if (op == Op::Rename) {
        w.buf.assign(path.c_str());
        w.parts = {0};
    } else if (!split(path, w, why)) {
        return -1;
    }
    // Uid -1 is refused too: calls such as setreuid take it as "leave unchanged", which would keep
    // the daemon's own identity.
    if (who.uid == 0 || who.uid == static_cast<uid_t>(-1)) {
        why = String::format("%s: no file is handled as the super-user on a job's behalf", path.c_str());
        return -1;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        why = String::format("%s: socketpair failed: %s", path.c_str(), strerror(errno));
        return -1;
    }
    Process p;
    // The Walk is complete by now, so the child needs no heap memory. A lock held by another
    // thread at the time of the fork would stay locked in the child.
    const int pid = p.fork();
    if (pid == 0) {
        ::close(sv[0]);
        // child never returns, so all code below runs in the daemon only.
        child(who, w, op, sv[1], dirFd, temp);
    }
    ::close(sv[1]);
    if (pid < 0) {
        why = String::format("%s: fork failed: %s", path.c_str(), strerror(errno));
        ::close(sv[0]);
        return -1;
    }
    Reply r;
    // Filled in as a failure beforehand, so that an absent reply cannot look like success.
    r.err = EPROTO;
    r.what = -1;
    iovec iov{&r, sizeof r};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char ctl[CMSG_SPACE(2 * sizeof(int))];
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t n;
    // The parent has closed its copy of the child's end, so a child that dies silently gives end
    // of file (n is 0) here and not an endless wait.
    do {
        // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec as they arrive, so a
        // program started at the same time by another thread does not inherit them.
        n = ::recvmsg(sv[0], &m, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    ::close(sv[0]);
    int got[2] = {-1, -1};
    int ngot = 0;
    if (n == static_cast<ssize_t>(sizeof r))
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                // The count comes from the message length: two 4-byte descriptors make 8 bytes of
                // data, 8 / 4 = 2. It is capped at the size of got.
                ngot = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
                if (ngot > 2) ngot = 2;
                std::memcpy(got, CMSG_DATA(c), static_cast<size_t>(ngot) * sizeof(int));
            }
    // Reaps the child after its answer is read. Success needs all of it together: a full reply,
    // err 0, exactly nfds descriptors and exit status 0.
    const int status = p.wait();
    const bool ok = n == static_cast<ssize_t>(sizeof r) && r.err == 0 && ngot == nfds && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
    if (!ok) {
        // Descriptors that arrived are already open in the daemon, so a refused answer must close
        // them or they would leak.
        for (int i = 0; i < ngot; ++i) ::close(got[i]);
        if (n == static_cast<ssize_t>(sizeof r) && r.err != 0)
            why = String::format("%s: %s (%s)", path.c_str(), what_text(r.what), strerror(r.err));
        else
            why = String::format("%s: the user's file process ended without an answer", path.c_str());
        return -1;
    }
    // From here the caller owns the descriptors and has to close them.
    for (int i = 0; i < nfds; ++i) fds[i] = got[i];
    return 0;
}

// Together with the process id it makes temporary names distinct. Atomic, so that two threads
// making files at once draw different numbers.
std::atomic<unsigned> temp_counter{0};

}  // namespace

// Looks only at the text and never at the file system; links and rights are judged later by the
// child's walk.
bool plain_path(const String& path, String& why) {
    const std::string p = path.c_str();
    if (p.empty() || p[0] != '/') {
        why = String::format("\"%s\" is not an absolute path", p.c_str());
        return false;
    }
    // PATH_MAX counts the terminating NUL, hence >=. Line ends are refused because tickets store
    // one file pair per line.
    if (p.size() >= PATH_MAX || p.find('\n') != std::string::npos || p.find('\r') != std::string::npos) {
        why = String::format("\"%s\" is too long or holds a line end", p.c_str());
        return false;
    }
    size_t start = 1;
    // The <= lets a trailing slash show up as an empty component: in "/a/" the second round starts
    // at 3, equal to the size, finds "" and refuses. "/a" ends after one round, with start at 3
    // and size 2.
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        const std::string part = p.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.size() > NAME_MAX) {
            why = String::format("\"%s\" has an empty, \".\" or \"..\" component", p.c_str());
            return false;
        }
        start = end + 1;
    }
    return true;
}

// An empty list is valid and gives no pairs. After a failure, out still holds the pairs parsed
// before the bad text, so callers should use it only on true.
bool parse_pairs(const Vector<String>& texts, std::vector<FilePair>& out, String& why) {
    out.clear();
    for (int i = 0; i < texts.size(); ++i) {
        const std::string t = texts[i].c_str();
        // Splits at the first comma, so a local name cannot contain one but a remote name can:
        // "/a,/b,c" gives "/a" and "/b,c".
        const size_t comma = t.find(',');
        if (comma == std::string::npos) {
            why = String::format("\"%s\" is not of the form local_file,remote_file", t.c_str());
            return false;
        }
        FilePair p;
        p.local = trimmed(t.substr(0, comma));
        p.remote = trimmed(t.substr(comma + 1));
        if (!plain_path(p.local, why) || !plain_path(p.remote, why)) return false;
        out.push_back(p);
    }
    return true;
}

// Closes the descriptors but does not remove the temporary file. Whoever fills a NewFile must end
// with commit or abandon.
NewFile::~NewFile() {
    if (fd >= 0) ::close(fd);
    if (dirFd >= 0) ::close(dirFd);
}

int open_for_reading(const UserIdentity& who, const String& path, String& why) {
    int fd = -1;
    if (as_user(who, path, Op::Read, -1, nullptr, &fd, 1, why) != 0) return -1;
    return fd;
}

int create_beside(const UserIdentity& who, const String& path, NewFile& f, String& why) {
    Walk w;
    // Split here only to learn the last component for the temporary name; as_user splits the path
    // again for the walk.
    if (!split(path, w, why)) return -1;
    const std::string last = w.last();
    // For example ".wq4711.0.out.dat" for process 4711, counter 0 and the name "out.dat". The
    // added text takes at most 25 characters with ten-digit numbers, so cutting the name to
    // NAME_MAX - 32 keeps the result within NAME_MAX.
    const std::string temp = ".wq" + std::to_string(::getpid()) + "." + std::to_string(temp_counter.fetch_add(1)) +
                             "." + last.substr(0, NAME_MAX - 32);
    int fds[2] = {-1, -1};
    if (as_user(who, path, Op::Create, -1, temp.c_str(), fds, 2, why) != 0) return -1;
    f.dirFd = fds[0];
    f.fd = fds[1];
    f.temp = temp.c_str();
    f.name = last.c_str();
    return 0;
}

int commit(const UserIdentity& who, NewFile& f, String& why) {
    if (f.fd >= 0) {
        ::fsync(f.fd);
        ::close(f.fd);
        // Marks the descriptor as closed, so the destructor does not close a number that may
        // meanwhile belong to another file. dirFd stays open for the rename and is closed by the
        // destructor.
        f.fd = -1;
    }
    // The child renames within the directory the walk opened.
    int none = -1;
    // With nfds 0 as_user writes nothing through the pointer; none only fills the parameter.
    return as_user(who, f.name, Op::Rename, f.dirFd, f.temp.c_str(), &none, 0, why);
}

// Gives no result, since it is called on paths that already failed and keep their own reason in
// why.
void abandon(const UserIdentity& who, NewFile& f) {
    if (f.fd >= 0) {
        ::close(f.fd);
        f.fd = -1;
    }
    // Nothing was made, or it was abandoned before: no child is started. Clearing temp at the end
    // is what makes a second call stop here.
    if (f.dirFd < 0 || f.temp.empty()) return;
    // As the user, in the walked directory: a name made by this daemon.
    Process p;
    const int pid = p.fork();
    if (pid == 0) {
        if (setpcred(who) != 0) _exit(1);
        _exit(::unlinkat(f.dirFd, f.temp.c_str(), 0) == 0 ? 0 : 1);
    }
    if (pid > 0) p.wait();
    f.temp = String();
}

int remove_file(const UserIdentity& who, const String& path, String& why) {
    int none = -1;
    return as_user(who, path, Op::Unlink, -1, nullptr, &none, 0, why);
}

int copy_file(const UserIdentity& who, const String& from, const String& to, String& why) {
    // The source is opened first, so an unreadable source leaves no temporary file beside the
    // target.
    const int in = open_for_reading(who, from, why);
    if (in < 0) return -1;
    FileDesc src(in);
    struct stat st {};
    ::fstat(in, &st);
    NewFile f;
    if (create_beside(who, to, f, why) != 0) return -1;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = String::format("%s: %s", from.c_str(), strerror(errno));
            abandon(who, f);
            return -1;
        }
        if (n == 0) break;
        // write may take less than asked. If 40000 of 65536 bytes went out, the next round writes
        // the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(f.fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                why = String::format("%s: %s", to.c_str(), strerror(errno));
                abandon(who, f);
                return -1;
            }
            done += w;
        }
    }
    ::fchmod(f.fd, st.st_mode & 0777);
    // The source's permission bits are put on while the file still has its temporary name, so it
    // appears in place with its final mode. The mask drops set-uid, set-gid and sticky bits: 04755
    // becomes 0755.
    return commit(who, f, why);
}

// Fills who for the functions above. The name is looked up on this machine, then the uid found
// must equal the one in the credential.
int owner_of(Job* job, UserIdentity& who, String& why) {
    Credential* c = job ? job->credential() : nullptr;
    if (!c || c->uname().empty()) {
        why = "the job names no owner";
        return -1;
    }
    if (lookupUser(c->uname().c_str(), who) != 0) {
        why = String::format("user %s is not known here", c->uname().c_str());
        return -1;
    }
    if (who.uid == 0) {
        why = String::format("user %s is the super-user", c->uname().c_str());
        return -1;
    }
    // The same name may belong to a different account elsewhere. Without this comparison the files
    // would be handled as whoever has that name here.
    if (static_cast<uid_t>(c->uid()) != who.uid) {
        why = String::format("user %s has uid %ld here, not %ld", c->uname().c_str(), static_cast<long>(who.uid),
                             static_cast<long>(c->uid()));
        return -1;
    }
    return 0;
}

// ---- the relay ----

namespace {

int put_flag(WqStream& s, int v) {
    wq::AckBody flag(v);
    return wq::encode_body(s, flag);
}

// Returns 1 for success and 0 for failure, unlike the 0 and -1 of the file functions. v is set
// only on success.
int get_flag(WqStream& s, int& v) {
    s.decode();
    wq::AckBody flag;
    // skiprecord moves past the end of the flag's record, so that the next read starts at the next
    // record.
    if (!wq::decode_body(s, flag) || !s.skiprecord()) return 0;
    v = flag.value;
    return 1;
}

}  // namespace

int refuse_relay(WqStream& s) {
    return put_flag(s, 0);
}

int send_files(WqStream& s, const UserIdentity& who, const std::vector<String>& names, String& why) {
    for (const String& name : names) {
        String openWhy;
        const int fd = open_for_reading(who, name, openWhy);
        std::unique_ptr<FileDesc> file(fd >= 0 ? new FileDesc(fd) : nullptr);
        // The flag goes out even when the open failed, because the receiver is waiting for it. A 0
        // lets it end the relay too.
        if (!put_flag(s, file ? 1 : 0)) {
            why = String::format("Cannot send the ready flag for file %s.", name.c_str());
            return -2;
        }
        if (!file) {
            why = String::format("Cannot read file %s: %s.", name.c_str(), openWhy.c_str());
            return -2;
        }
        int ready = 0;
        if (!get_flag(s, ready)) {
            why = String::format("Cannot read the receiver's ready flag for file %s.", name.c_str());
            return -2;
        }
        // The receiver has refused in the agreed order, so this is -1 and not -2. Files earlier in
        // the list have already gone.
        if (ready != 1) {
            why = String::format("The receiver is not ready to take file %s.", name.c_str());
            return -1;
        }
        // get_flag left the stream in decode mode; it must be turned round before the file's frame
        // is written.
        s.encode();
        NetFile nf(name, file.get());
        nf.setMode(-1);
        if (nf.send(s, true) < 0) {
            why = String::format("Cannot send file %s: %s.", name.c_str(), strerror(errno));
            return -2;
        }
        dprintfx(D_FULLDEBUG, "(VEVEZO) Cluster file %s sent.\n", name.c_str());
    }
    return 0;
}

int receive_files(WqStream& s, const UserIdentity& who, const std::vector<String>& names, String& why) {
    // Each file is finished before the next begins. If the third of five fails, the first two are
    // already in place and stay there.
    for (const String& name : names) {
        int ready = 0;
        if (!get_flag(s, ready)) {
            why = String::format("Cannot read the sender's ready flag for file %s.", name.c_str());
            return -2;
        }
        if (ready != 1) {
            why = String::format("The sender is not ready to send file %s.", name.c_str());
            return -1;
        }
        NewFile f;
        String makeWhy;
        // The file is made before the answer is sent, so "ready" means that the user could really
        // create it in that directory.
        const bool made = create_beside(who, name, f, makeWhy) == 0;
        if (!put_flag(s, made ? 1 : 0)) {
            // The sender never got the answer, so no data will follow and the empty temporary file
            // is removed.
            if (made) abandon(who, f);
            why = String::format("Cannot send the ready flag for file %s.", name.c_str());
            return -2;
        }
        if (!made) {
            why =
                String::format("Cannot write file %s as user %s: %s.", name.c_str(), who.name.c_str(), makeWhy.c_str());
            return -1;
        }
        s.decode();
        // Only lends the descriptor to NetFile; f remains its owner. detach_fd below takes it
        // back, since f.fd is still needed for the mode and for commit or abandon.
        FileDesc out(f.fd);
        NetFile nf(name, &out);
        nf.setMaxSize(kMaxFileSize);
        const long long n = nf.receive(s);
        // Kept at once, because the calls before the message is built may change errno.
        const int err = errno;
        out.detach_fd();
        s.skiprecord();
        if (n < 0) {
            abandon(who, f);
            why = String::format("Cannot receive file %s: %s.", name.c_str(), strerror(err));
            return -2;
        }
        // Only the permission bits of the sender's mode are used, for example 0100750 gives 0750.
        // If none are left, the file gets 0644.
        const int mode = nf.remoteMode() & 0777;
        ::fchmod(f.fd, mode ? mode : 0644);
        if (commit(who, f, why) != 0) return -2;
        dprintfx(D_ALWAYS, "(VEVEZO) Cluster file %s (%lld bytes) written as user %s.\n", name.c_str(), n,
                 who.name.c_str());
    }
    return 0;
}

// ---- tickets ----

namespace {

std::string ticket_dir(const String& spool) {
    return std::string(spool.c_str()) + "/cluster_returns";
}

// Does no check of its own: jobId becomes a file name as it stands, so callers run ticket_name_ok
// first.
std::string ticket_path(const String& spool, const String& jobId) {
    return ticket_dir(spool) + "/" + jobId.c_str();
}

// A ticket is read back line by line, so a line end within a value would start a new line and
// could pass for another key.
bool one_line(const String& s) {
    return std::strchr(s.c_str(), '\n') == nullptr && std::strchr(s.c_str(), '\r') == nullptr;
}

}  // namespace

bool ticket_name_ok(const String& jobId) {
    const std::string id = jobId.c_str();
    // Refusing a leading dot rules out "." and "..", and the character list below rules out the
    // slash, so the name stays within the ticket directory. The limit of 200 leaves room for the
    // ".new" suffix.
    if (id.empty() || id[0] == '.' || id.size() > 200) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

int write_ticket(const String& spool, const ReturnTicket& t, String& why) {
    if (!ticket_name_ok(t.jobId)) {
        why = String::format("job identifier %s cannot name a file", t.jobId.c_str());
        return -1;
    }
    bool lines = one_line(t.cluster) && one_line(t.owner);
    for (int i = 0; i < t.outputFiles.size(); ++i) lines = lines && one_line(t.outputFiles[i]);
    if (!lines) {
        why = "a name holds a line end";
        return -1;
    }
    const std::string dir = ticket_dir(spool);
    // The first ticket makes the directory; later ones find it there. Only this last level is
    // made, so the spool itself must exist.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = String::format("cannot make %s: %s", dir.c_str(), strerror(errno));
        return -1;
    }
    const std::string path = ticket_path(spool, t.jobId);
    // Written under a second name and renamed when complete, so a reader finds the former ticket
    // or the whole new one, never half of one.
    const std::string temp = path + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = String::format("cannot write %s: %s", temp.c_str(), strerror(errno));
        return -1;
    }
    // One "key value" pair per line, the form read_ticket expects: "cluster east", "owner u1",
    // "uid 501", then one "file /a,/b" line per output file.
    std::string text = std::string("cluster ") + t.cluster.c_str() + "\nowner " + t.owner.c_str() + "\nuid " +
                       std::to_string(static_cast<long>(t.uid)) + "\n";
    for (int i = 0; i < t.outputFiles.size(); ++i) text += std::string("file ") + t.outputFiles[i].c_str() + "\n";
    // A short write counts as a failure, and the data is flushed before the rename gives the
    // ticket its real name.
    const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!wrote || ::rename(temp.c_str(), path.c_str()) != 0) {
        why = String::format("cannot write %s: %s", path.c_str(), strerror(errno));
        ::unlink(temp.c_str());
        return -1;
    }
    return 0;
}

int read_ticket(const String& spool, const String& jobId, ReturnTicket& t, String& why) {
    if (!ticket_name_ok(jobId)) {
        why = String::format("job identifier %s names no job of this cluster", jobId.c_str());
        return -1;
    }
    const std::string path = ticket_path(spool, jobId);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = String::format("no job %s left this cluster with cluster output files", jobId.c_str());
        return -1;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    t = ReturnTicket();
    t.jobId = jobId;
    // Notes that a uid line was seen, because the number alone cannot tell a missing line from a
    // stored value.
    bool uid = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        // Cut at the first space only, so values keep their own spaces: "file /a b,/c" gives the
        // key "file" and the value "/a b,/c". Unknown keys are ignored.
        const std::string key = line.substr(0, sp), value = line.substr(sp + 1);
        if (key == "cluster") t.cluster = value.c_str();
        if (key == "owner") t.owner = value.c_str();
        if (key == "uid") {
            t.uid = static_cast<uid_t>(std::strtol(value.c_str(), nullptr, 10));
            uid = true;
        }
        if (key == "file") t.outputFiles.insert(String(value.c_str()));
    }
    // A ticket without file lines passes here; check_return refuses it later.
    if (t.cluster.empty() || t.owner.empty() || !uid) {
        why = String::format("the return ticket of job %s is damaged", jobId.c_str());
        return -1;
    }
    return 0;
}

void remove_ticket(const String& spool, const String& jobId) {
    // An unfit identifier does nothing, and a ticket that is already gone is not reported.
    if (ticket_name_ok(jobId)) ::unlink(ticket_path(spool, jobId).c_str());
}

int check_return(const ReturnTicket& t, const String& fromCluster, const Vector<String>& claimed, String& why) {
    // An empty sender name is refused by itself, so it cannot match a ticket whose cluster is
    // empty as well.
    if (fromCluster.empty() || fromCluster != t.cluster) {
        why = String::format("job %s went to cluster %s, not to cluster %s", t.jobId.c_str(), t.cluster.c_str(),
                             fromCluster.c_str());
        return -1;
    }
    std::vector<FilePair> named, sent;
    // Both lists are compared as parsed pairs, not as texts, so blanks do not matter: "/a, /b"
    // equals "/a,/b".
    if (!parse_pairs(t.outputFiles, named, why)) return -1;
    if (!parse_pairs(claimed, sent, why)) return -1;
    if (named.empty() || named.size() != sent.size()) {
        why = String::format("job %s names %d output files here, the return %d", t.jobId.c_str(),
                             static_cast<int>(named.size()), static_cast<int>(sent.size()));
        return -1;
    }
    // Compared position by position. The return must list the files in the ticket's order; a
    // swapped, repeated or replaced pair fails at the first place that differs.
    for (size_t i = 0; i < named.size(); ++i) {
        if (named[i].local != sent[i].local || named[i].remote != sent[i].remote) {
            why = String::format("output file %s,%s of the return is not one the owner of job %s named",
                                 sent[i].local.c_str(), sent[i].remote.c_str(), t.jobId.c_str());
            return -1;
        }
    }
    return 0;
}

}  // namespace cf
