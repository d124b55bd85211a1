// Loaded into a command (LD_PRELOAD) by the harness, it makes the command's
// connections come from another loopback address than its machine's: a bind
// of IPv4 address $WQ_TEST_SOURCE_FROM becomes a bind of
// $WQ_TEST_SOURCE_TO, port and all. So a test can play a host that the
// administration file does not list while the command still finds its
// machine's daemons by the configuration.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

using bind_fn = int (*)(int, const sockaddr*, socklen_t);

extern "C" int bind(int fd, const sockaddr* addr, socklen_t len) noexcept {
    static bind_fn real = reinterpret_cast<bind_fn>(dlsym(RTLD_NEXT, "bind"));
    const char* from = std::getenv("WQ_TEST_SOURCE_FROM");
    const char* to = std::getenv("WQ_TEST_SOURCE_TO");
    if (addr && from && to && addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        in_addr want;
        sockaddr_in moved;
        std::memcpy(&moved, addr, sizeof moved);
        if (inet_pton(AF_INET, from, &want) == 1 && moved.sin_addr.s_addr == want.s_addr &&
            inet_pton(AF_INET, to, &moved.sin_addr) == 1)
            return real(fd, reinterpret_cast<const sockaddr*>(&moved), sizeof moved);
    }
    return real(fd, addr, len);
}
