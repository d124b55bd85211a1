// The privilege check of a step's standard files, as the step's owner: the
// input file opened for reading, then the output and error files for
// writing (created when missing, mode 0666 under the umask, their directory
// checked first), each closed again at once. An open that fails with EINTR,
// EIO or ETIMEDOUT is tried again after a second, up to kAttempts tries.
//
// Shared by the program wqcheckpriv and the starter, which runs the same
// check in a child that lives in its memory (TaskLaunch): checkFile makes
// system calls only (no allocation, no lock); the paths are made before.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace privcheck {

inline constexpr int kAttempts = 30;
inline constexpr size_t kPathMax = 4096;

struct File {
    int flags;
    mode_t mode;
    // The exit status that names this file as the one that failed.
    int status;
};
// Input, output, error: in this order.
inline constexpr File kFiles[3] = {
    {O_RDONLY, 0, 255}, {O_WRONLY | O_CREAT, 0666, 254}, {O_WRONLY | O_CREAT, 0666, 253}};

// A name that does not begin with "/" is taken below the initial directory.
inline std::string composePath(const char* initialDir, const char* name) {
    return name[0] == '/' ? std::string(name) : std::string(initialDir) + "/" + name;
}

// The directory that is to hold `path`, as dirname(3) gives it.
inline std::string parentDirectory(const std::string& path) {
    std::string copy = path;
    return std::string(::dirname(copy.data()));
}

// The check of one file: 0, or the errno of the last try. `parent` (the
// directory of a file opened for writing) must exist and be a directory.
inline int checkFile(const char* path, const char* parent, int flags, mode_t mode) {
    if (std::strlen(path) >= kPathMax) return ENAMETOOLONG;
    for (int attempt = 1;; ++attempt) {
        int err = 0;
        struct stat st;
        if ((flags & (O_WRONLY | O_RDWR)) && parent) {
            if (::stat(parent, &st) != 0)
                err = errno;
            else if (!S_ISDIR(st.st_mode))
                err = ENOTDIR;
        }
        if (err == 0) {
            const int fd = ::open(path, flags | O_NOCTTY, mode);
            if (fd >= 0) {
                ::close(fd);
                return 0;
            }
            err = errno;
        }
        if ((err == EINTR || err == EIO || err == ETIMEDOUT) && attempt < kAttempts) {
            ::sleep(1);
            continue;
        }
        return err;
    }
}

// What a failed check reports: "<path>: <reason> (<errno>)\n".
inline std::string failureText(const std::string& path, int err) {
    char tail[64];
    std::snprintf(tail, sizeof tail, " (%d)\n", err);
    return path + ": " + std::strerror(err) + tail;
}

}  // namespace privcheck
