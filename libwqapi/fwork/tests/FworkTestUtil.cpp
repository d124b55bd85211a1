/*
 * Starts helper processes and network clients for tests and bounds each wait on them with a
 * polling deadline. Munged and Daemon start children through spawn and collect them through reap;
 * Daemon records the outcome in reaped_ and status_, so a pid already collected is not waited for
 * or signalled again. ready() has to succeed before the daemon's ports are usable, because it
 * parses them from the child's stdout. The Client factories hand out an object only after the
 * connection opening succeeded; a request is then a header, an optional body and end_record().
 */
#include "FworkTestUtil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/Auth.h"
#include "net/TransactionCodes.h"
#include "trans/TransAction.h"

namespace fwtest {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/wqfw.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer ending in a null byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
    ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
    std::ofstream f(file(name));
    f << text;
}

std::string read_file(const std::string& path) {
    // A file that can't be opened reads as an empty string, so wait_for_text can start before the
    // file exists.
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool wait_for_text(const std::string& file, const std::string& text, int ms) {
    return wait_until([&] { return read_file(file).find(text) != std::string::npos; }, ms);
}

namespace {

// fork + exec of argv with extra environment; stdout/stderr as given (-1
// keeps ours).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd, int err_fd) {
    // Everything the child needs is built before fork: the child only
    // calls async-signal-safe functions.
    std::vector<std::string> envs;
    // An inherited variable is left out when env sets the same name: with A=1 inherited and A=2 in
    // env, the child sees only A=2.
    for (char** e = environ; *e; ++e) {
        std::string cur(*e);
        std::string name = cur.substr(0, cur.find('='));
        bool replaced = false;
        for (const std::string& o : env) replaced = replaced || o.substr(0, o.find('=')) == name;
        if (!replaced) envs.push_back(cur);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // Pointers are taken only once envs is complete, since a later insertion could move the
    // strings.
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The copy made by dup2 does not inherit close-on-exec, so it survives execve while the
    // original descriptor closes.
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    // The signal mask survives fork and exec; without this reset, a SIGTERM blocked in the parent
    // would stay pending in the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails; _exit avoids running the parent's exit handlers or flushing
    // its copied stdio buffers.
    _exit(127);
}

// Gives the exit code, or 128 plus the signal number: a child ended by SIGKILL (9) gives 137. On
// timeout it returns -1 and leaves *reaped as it was, so the caller can try again.
int reap(pid_t pid, int ms, bool* reaped) {
    int status = -1;
    bool done = wait_until(
        [&] {
            pid_t r = waitpid(pid, &status, WNOHANG);
            return r == pid || (r < 0 && errno == ECHILD);
        },
        ms);
    if (!done) return -1;
    *reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

// ---- munged ----------------------------------------------------------------

Munged::Munged(const std::string& dir) {
    std::string key = dir + "/munge.key";
    socket_ = dir + "/munge.sock";
    // The key must be complete before munged starts, because munged is pointed at this file.
    pid_t k = spawn({"/usr/sbin/mungekey", "-c", "-k", key}, {}, -1, -1);
    bool reaped = false;
    if (k < 0 || reap(k, 10000, &reaped) != 0) {
        error_ = "mungekey failed";
        return;
    }
    int devnull = ::open("/dev/null", O_WRONLY);
    pid_ =
        spawn({"/usr/sbin/munged", "-F", "-f", "-S", socket_, "--key-file=" + key, "--log-file=" + dir + "/munged.log",
               "--pid-file=" + dir + "/munged.pid", "--seed-file=" + dir + "/munged.seed"},
              {}, devnull, devnull);
    ::close(devnull);
    struct stat st;
    // The socket's appearance is the sign of readiness. On timeout pid_ goes back to -1, which
    // makes ok() false and leaves the destructor nothing to do.
    if (!wait_until([&] { return ::stat(socket_.c_str(), &st) == 0; }, 10000)) {
        error_ = "munged did not create its socket: " + read_file(dir + "/munged.log");
        kill(pid_, SIGTERM);
        reap(pid_, 5000, &reaped);
        pid_ = -1;
    }
}

Munged::~Munged() {
    if (pid_ <= 0) return;
    bool reaped = false;
    kill(pid_, SIGTERM);
    if (reap(pid_, 5000, &reaped) < 0 && !reaped) {
        kill(pid_, SIGKILL);
        reap(pid_, 5000, &reaped);
    }
}

// ---- the test daemon -------------------------------------------------------

std::string test_daemon_path() {
    const char* bin = std::getenv("WQ_TEST_BINDIR");
    return std::string(bin ? bin : ".") + "/libwqapi/fwork/wq_test_daemon";
}

Daemon::Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& logFile)
    : log_(logFile), err_file_(logFile + ".stderr") {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> argv{test_daemon_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The parent's write end is closed right after this, otherwise ready() would never see end of
    // file when the daemon dies.
    pid_ = spawn(argv, env, p[1], err);
    ::close(p[1]);
    if (err >= 0) ::close(err);
    out_fd_ = p[0];
    // Non-blocking reads let ready() get back to its deadline check when the pipe is empty.
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
}

Daemon::~Daemon() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        reap(pid_, 5000, &reaped_);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

bool Daemon::ready(int ms) {
    bool got = wait_until(
        [&] {
            char buf[512];
            ssize_t n;
            while ((n = ::read(out_fd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
            // An empty pipe gives n = -1 and polling goes on; 0 means end of file. Waiting for the
            // newline avoids parsing half a port number.
            return out_.find('\n') != std::string::npos || n == 0;
        },
        ms);
    size_t at = out_.find("READY ");
    if (!got || at == std::string::npos) return false;
    // "READY pid=12 tcp=4000 udp=4001" sets tcp_ to 4000 and udp_ to 4001; %*d skips the pid.
    std::sscanf(out_.c_str() + at, "READY pid=%*d tcp=%d udp=%d", &tcp_, &udp_);
    return true;
}

bool Daemon::alive() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    // A successful waitpid uses up the child's status, so it is saved here for a later
    // wait_exit().
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int Daemon::signal_and_wait(int sig, int ms) {
    if (pid_ <= 0 || reaped_) return status_;
    kill(pid_, sig);
    return wait_exit(ms);
}

int Daemon::wait_exit(int ms) {
    if (reaped_) return status_;
    // After a timeout reaped_ stays false, so a further call can wait again and the destructor
    // still kills the child.
    status_ = reap(pid_, ms, &reaped_);
    return status_;
}

long Daemon::rss_kib() const {
    std::string s = read_file("/proc/" + std::to_string(pid_) + "/status");
    size_t at = s.find("VmRSS:");
    if (at == std::string::npos) return -1;
    // Skips the six characters of "VmRSS:"; strtol passes over the blanks and stops at the unit.
    return std::strtol(s.c_str() + at + 6, nullptr, 10);
}

// ---- client ----------------------------------------------------------------

Client::Client(Socket* s) : stream_(std::make_unique<WqStream>(s)), sock_(s) {
    s->set_timeout(10000);
}

Client::~Client() = default;

std::unique_ptr<Client> Client::tcp(const std::string& host, int port, const std::string& source, std::string* why) {
    String w;
    Socket* s = Socket::connect_inet(String(host.c_str()), port, String(source.c_str()), 10000, &w);
    if (!s) {
        if (why) *why = w.c_str();
        return nullptr;
    }
    std::unique_ptr<Client> c(new Client(s));
    if (!wq::auth_client_open(c->stream(), false)) {
        if (why) *why = "opening refused";
        return nullptr;
    }
    return c;
}

std::unique_ptr<Client> Client::unix_socket(const std::string& path, std::string* why) {
    String w;
    Socket* s = Socket::connect_unix(String(path.c_str()), 10000, &w);
    if (!s) {
        if (why) *why = w.c_str();
        return nullptr;
    }
    std::unique_ptr<Client> c(new Client(s));
    if (!wq::auth_client_open(c->stream(), true)) {
        if (why) *why = "opening refused";
        return nullptr;
    }
    return c;
}

bool Client::header(unsigned code) {
    // ping() leaves the stream decoding, so each header switches it back to encoding.
    stream_->encode();
    int version = wq::kProtocolVersion;
    return wq::route_trans_header(*stream_, code, version) != 0;
}

bool Client::end_record() {
    return stream_->endofrecord(true) != 0;
}

bool Client::ping(int v, int* out) {
    if (!header(wq::TC_Ping) || !stream_->route(v) || !end_record()) return false;
    // The answer comes back on the same stream, which must change direction once the request
    // record is ended.
    stream_->decode();
    int got = 0;
    if (!stream_->route(got)) return false;
    if (out) *out = got;
    return true;
}

bool Client::eot() {
    return header(0) && end_record();
}

bool Client::closed_by_peer(int ms) {
    char c;
    // Reads the socket directly, past stream_. A reset counts as closed; a byte that arrives gives
    // false and is consumed.
    ssize_t n = sock_->FileDesc::read(&c, 1, ms);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace fwtest
