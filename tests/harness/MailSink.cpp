// wqtestmail: the mail program of test clusters (MAIL). It takes what a
// sendmail-compatible program takes (recipients as arguments, the message
// on standard input) and appends each message to the file "mailbox" in
// $WQ_TEST_MAIL_DIR (else ../../mail from where it was started, which is
// the cluster's mail directory when started as RELEASEDIR/bin/wqtestmail).
// A message is one line "argv: <arguments>", then the text; in the mailbox
// it follows a line "wqtestmail-message <bytes>\n" and is written in one
// piece under an exclusive lock, so messages arrive whole and in order.
// One file for all: a daemon runs this for every job's mail, and making a
// file each time cost more than the rest of a run.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxMessage = 16u << 20;

std::string mail_dir(const char* argv0) {
    if (const char* d = std::getenv("WQ_TEST_MAIL_DIR"); d && *d) return d;
    std::string self = argv0 ? argv0 : "";
    size_t slash = self.rfind('/');
    if (slash == std::string::npos) return std::string();
    return self.substr(0, slash) + "/../../mail";
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = mail_dir(argv[0]);
    if (dir.empty()) {
        std::fprintf(stderr, "wqtestmail: no mail directory (WQ_TEST_MAIL_DIR)\n");
        return 1;
    }
    std::string text = "argv:";
    for (int i = 1; i < argc; ++i) {
        text += ' ';
        text += argv[i];
    }
    text += '\n';
    char buf[65536];
    size_t body = 0;
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        body += static_cast<size_t>(n);
        if (body <= kMaxMessage) text.append(buf, static_cast<size_t>(n));
    }
    if (body > kMaxMessage)
        text += "\n[wqtestmail: the message was cut at " + std::to_string(kMaxMessage) + " bytes]\n";
    const std::string path = dir + "/mailbox";
    // Daemons of any user of the cluster append to it.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        std::fprintf(stderr, "wqtestmail: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0666) ::fchmod(fd, 0666);
    const std::string entry = "wqtestmail-message " + std::to_string(text.size()) + "\n" + text;
    bool ok = ::flock(fd, LOCK_EX) == 0 && write_all(fd, entry.data(), entry.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "wqtestmail: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
