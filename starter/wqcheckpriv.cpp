// wqcheckpriv: can the step's owner open the step's standard files? The
// starter runs it as the owner, after the owner's identity and umask are
// taken, with the initial directory and the input, output and error file
// names. It opens the input file for reading, then the output and error
// files for writing (created when missing), each closed again at once, and
// answers with its exit status: 0 all three, 255 the input file, 254 the
// output file, 253 the error file. The first failure is written to
// standard error as "<path>: <reason> (<errno>)".
//
// There is no option that skips the check: "-v" prints the release banner
// only when it is the one argument. A check made as root proves nothing
// about the owner, so the program refuses to run as root, or with real and
// effective ids that differ (status 2).
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kAttempts = 30;

// The directory that is to hold `path` must exist and be a directory; 0,
// or an errno.
int checkParentDirectory(const std::string& path) {
    std::string copy = path;
    std::string dir = ::dirname(copy.data());
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return 0;
}

bool openFile(const char* initialDir, const char* name, int flags, mode_t mode) {
    std::string path = name[0] == '/' ? std::string(name) : std::string(initialDir) + "/" + name;
    if (path.size() >= 4096) {
        std::fprintf(stderr, "%s: %s (%d)\n", path.c_str(), std::strerror(ENAMETOOLONG), ENAMETOOLONG);
        return false;
    }
    int err = 0;
    for (int attempt = 1;; ++attempt) {
        err = 0;
        if (flags & (O_WRONLY | O_RDWR)) err = checkParentDirectory(path);
        if (err == 0) {
            int fd = ::open(path.c_str(), flags | O_NOCTTY, mode);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            err = errno;
        }
        if ((err == EINTR || err == EIO || err == ETIMEDOUT) && attempt < kAttempts) {
            ::sleep(1);
            continue;
        }
        break;
    }
    std::fprintf(stderr, "%s: %s (%d)\n", path.c_str(), std::strerror(err), err);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
        std::printf("%-16s %s  %s  %s  %s  %d\n", "wqcheckpriv", "Waveq 1.0", "waveq", "2026/12/26", "Linux", 110);
        return 0;
    }
    if (argc != 5) {
        std::fprintf(stderr, "Usage: wqcheckpriv <initial directory> <input> <output> <error>\n");
        return 2;
    }
    if (::getuid() == 0 || ::geteuid() == 0 || ::getuid() != ::geteuid() || ::getgid() != ::getegid()) {
        std::fprintf(stderr, "wqcheckpriv: runs only as the owner it checks for, not as uid %d (effective %d).\n",
                     static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
        return 2;
    }
    if (!openFile(argv[1], argv[2], O_RDONLY, 0)) return 255;
    if (!openFile(argv[1], argv[3], O_WRONLY | O_CREAT, 0666)) return 254;
    if (!openFile(argv[1], argv[4], O_WRONLY | O_CREAT, 0666)) return 253;
    return 0;
}
