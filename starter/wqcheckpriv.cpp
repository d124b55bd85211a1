// wqcheckpriv: can the step's owner open the step's standard files? Run as
// the owner, with the owner's umask, it takes the initial directory and the
// input, output and error file names. (The starter makes the same check,
// PrivCheck.h, in a child that lives in its memory, without a program
// start.) It opens the input file for reading, then the output and error
// files for writing (created when missing), each closed again at once, and
// answers with its exit status: 0 all three, 255 the input file, 254 the
// output file, 253 the error file. The first failure is written to
// standard error as "<path>: <reason> (<errno>)".
//
// There is no option that skips the check: "-v" prints the release banner
// only when it is the one argument. A check made as root proves nothing
// about the owner, so the program refuses to run as root, or with real and
// effective ids that differ (status 2).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "PrivCheck.h"

namespace {

bool openFile(const char* initialDir, const char* name, const privcheck::File& f) {
    const std::string path = privcheck::composePath(initialDir, name);
    const std::string parent = privcheck::parentDirectory(path);
    const int err = privcheck::checkFile(path.c_str(), parent.c_str(), f.flags, f.mode);
    if (err == 0) return true;
    std::fputs(privcheck::failureText(path, err).c_str(), stderr);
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
    for (int i = 0; i < 3; ++i)
        if (!openFile(argv[1], argv[2 + i], privcheck::kFiles[i])) return privcheck::kFiles[i].status;
    return 0;
}
