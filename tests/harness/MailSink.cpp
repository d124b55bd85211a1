// wqtestmail: the mail program of test clusters (MAIL). It takes what a
// sendmail-compatible program takes (recipients as arguments, the message
// on standard input) and leaves each message as one file "mail.<n>" in
// $WQ_TEST_MAIL_DIR (else ../../mail from where it was started, which is
// the cluster's mail directory when started as RELEASEDIR/bin/wqtestmail).
// The file holds one line "argv: <arguments>", then the message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
    // The name sorts by arrival: nanoseconds, then the process id.
    long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    char name[96];
    std::snprintf(name, sizeof name, "mail.%020lld.%d", ns, static_cast<int>(::getpid()));
    std::string tmp = dir + "/.tmp." + name, path = dir + "/" + name;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "wqtestmail: cannot write %s: %s\n", tmp.c_str(), std::strerror(errno));
        return 1;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) < 0) {
        std::fprintf(stderr, "wqtestmail: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return 1;
    }
    return 0;
}
