// Helpers of the framework's tests: a temporary directory, a private munged,
// the test daemon as a child process, and a small client that speaks the
// connection opening and transaction headers.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/Socket.h"
#include "xdr/WqStream.h"

namespace fwtest {

// A fresh directory under $TMPDIR (mode 0755 so that a non-root peer can
// reach munged's socket in it), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);
// Polls until `pred` holds or `ms` passed (a bounded wait for an event,
// not a sleep); returns the last result.
template <class P>
bool wait_until(P pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return pred();
        ::poll(nullptr, 0, 10);
    }
}
bool wait_for_text(const std::string& file, const std::string& text, int ms);

// munged on a key of its own in `dir`, run in the foreground as our child.
class Munged {
public:
    explicit Munged(const std::string& dir);
    ~Munged();
    bool ok() const { return pid_ > 0; }
    const std::string& socket() const { return socket_; }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string socket_;
    std::string error_;
};

// The test daemon (wq_test_daemon) as a child process.
class Daemon {
public:
    // `env` entries "NAME=value" are added to the child's environment.
    Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& logFile);
    ~Daemon();
    // Waits for the READY line; false when the daemon ended first.
    bool ready(int ms = 10000);
    int tcp_port() const { return tcp_; }
    int udp_port() const { return udp_; }
    pid_t pid() const { return pid_; }
    bool alive();
    // Sends sig; with wait, returns the exit status (-1 unknown).
    int signal_and_wait(int sig, int ms = 10000);
    // Waits for the process to end by itself; its exit status or -1.
    int wait_exit(int ms = 10000);
    std::string log() const { return read_file(log_); }
    const std::string& stdout_text() const { return out_; }
    std::string stderr_text() const { return read_file(err_file_); }
    long rss_kib() const;

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string out_;
    std::string log_;
    std::string err_file_;
    int tcp_ = -1;
    int udp_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

std::string test_daemon_path();

// A connection to a daemon: opening done (MUNGE on TCP, peer credentials on
// Unix sockets).
class Client {
public:
    static std::unique_ptr<Client> tcp(const std::string& host, int port, const std::string& source = "",
                                       std::string* why = nullptr);
    static std::unique_ptr<Client> unix_socket(const std::string& path, std::string* why = nullptr);
    ~Client();

    WqStream& stream() { return *stream_; }
    // Writes a transaction header for `code` (ends nothing).
    bool header(unsigned code);
    bool end_record();
    // Ping: sends v, 1 with the answer in *out.
    bool ping(int v, int* out);
    bool eot();
    // True once the peer closed (a read gets end of file) within ms.
    bool closed_by_peer(int ms);

private:
    explicit Client(Socket* s);
    std::unique_ptr<WqStream> stream_;
    Socket* sock_;
};

}  // namespace fwtest
