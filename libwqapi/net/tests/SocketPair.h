// Test helpers of the descriptor-passing tests: a connected pair of Unix
// stream sockets, and whether two descriptors open the same file.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nettest {

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

inline bool same_file(int x, int y) {
    struct stat sx {
    }, sy{};
    return ::fstat(x, &sx) == 0 && ::fstat(y, &sy) == 0 && sx.st_dev == sy.st_dev && sx.st_ino == sy.st_ino;
}

}  // namespace nettest
