// Mail to users and administrators (see proc/Mailer.h).
#include "proc/Mailer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "config/ConfigSnapshot.h"
#include "log/Debug.h"
#include "proc/Process.h"
#include "proc/UserCred.h"
#include "thread/Thread.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// Process-wide state shared by the mailers: the override is read and written only under this
// mutex, while the forwarder pointer is atomic and needs no lock.
std::mutex g_override_m;
String g_override;
std::atomic<RemoteMailer::Forwarder> g_forwarder{nullptr};

// Cuts the text at blanks, tabs, commas, CR and LF. A run of separators yields no empty word: "a,
// b" gives "a" and "b", because the blank after the comma finds cur empty.
void split_recipients(const String& to, std::vector<String>& out) {
    String cur;
    auto flush = [&] {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
    };
    for (int i = 0; i < to.length(); ++i) {
        char c = to[i];
        if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n')
            flush();
        else
            cur += c;
    }
    // The last word usually has no separator after it.
    flush();
}

// The program's standard error, kept for the log (bounded).
constexpr size_t kMaxCapture = 2048;

}  // namespace

// ---------------------------------------------------------------- Mailer

Mailer::~Mailer() = default;

// max counts the bytes kept, so removed line ends cost nothing: "ab\ncd" with max 3 gives "abc".
String Mailer::headerSafe(const String& text, int max) {
    String out;
    for (int i = 0; i < text.length() && out.length() < max; ++i) {
        char c = text[i];
        if (c != '\r' && c != '\n') out += c;
    }
    return out;
}

// Resets the recipients, body and cut mark, so nothing of an earlier mail carries over. Returns -1
// when no usable recipient is left, although host and subject are set by then.
int Mailer::initialize(const String& to, const String& host, const String& subject) {
    to_.clear();
    body_.clear();
    truncated_ = false;
    toText_ = to;
    host_ = headerSafe(host, kMaxAddress);
    subject_ = headerSafe(subject, kMaxSubject);
    std::vector<String> words;
    split_recipients(to, words);
    for (String& w : words) {
        if (static_cast<int>(to_.size()) >= kMaxRecipients) {
            dprintfx(D_ALWAYS, "Mail: more than %d recipients, the rest are dropped\n", kMaxRecipients);
            break;
        }
        // The host is added before the length test, so kMaxAddress covers the complete address:
        // "bob" with host "h1" is measured as "bob@h1".
        if (!host_.empty() && w.find('@') < 0) w = w + "@" + host_;
        if (w.length() > kMaxAddress) {
            dprintfx(D_ALWAYS, "Mail: a recipient of %d characters is dropped\n", w.length());
            continue;
        }
        to_.push_back(w);
    }
    return to_.empty() ? -1 : 0;
}

// A text that would take the body past kMaxBody is refused whole, not split. The first refusal
// adds the notice, which may itself carry the body slightly over the limit. The -1 does not
// prevent a later send() of what was collected.
int Mailer::vappend_line(const char* format, va_list ap) {
    if (!format) return -1;
    String text = String::vformat(format, ap);
    if (!text.endsWith("\n")) text += '\n';
    if (body_.length() + text.length() > kMaxBody) {
        if (!truncated_) {
            dprintfx(D_ALWAYS, "Mail: the body exceeds %d bytes and is cut\n", kMaxBody);
            body_ += "[... the rest of this message was cut ...]\n";
            truncated_ = true;
        }
        return -1;
    }
    body_ += text;
    return 0;
}

int Mailer::append_line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int rc = vappend_line(format, ap);
    va_end(ap);
    return rc;
}

// ----------------------------------------------------------- LocalMailer

void LocalMailer::setProgramOverride(const String& program) {
    std::lock_guard<std::mutex> g(g_override_m);
    g_override = program;
}

std::vector<String> LocalMailer::programWords() {
    String text;
    {
        // The lock covers just the copy, so the configuration lookup below runs without it.
        std::lock_guard<std::mutex> g(g_override_m);
        text = g_override;
    }
    if (text.empty()) {
        std::optional<String> v = param("MAIL");
        if (v) text = *v;
    }
    // Stripping comes before the second test for empty, so a setting of nothing but blanks also
    // falls back to the default.
    text.strip();
    if (text.empty()) text = "/usr/sbin/sendmail";
    std::vector<String> words;
    // An empty result tells send() that the text could not be split; a partial list must not be
    // run as a command.
    if (!splitCommandLine(text.c_str(), words)) words.clear();
    return words;
}

// The blank line after Subject ends the headers, so whatever the body holds stays body text. The
// subject was already made header-safe by initialize().
String LocalMailer::message() const {
    String m = "To: ";
    for (size_t i = 0; i < to_.size(); ++i) {
        if (i) m += ", ";
        m += headerSafe(to_[i], kMaxAddress);
    }
    m += "\nSubject: ";
    m += subject_;
    m += "\n\n";
    m += body_;
    return m;
}

// Runs the mail program, feeds it message() and waits for its end, all against one deadline of
// kTimeoutMs. Success means the program took the whole message and exited with 0.
int LocalMailer::send() {
    if (to_.empty()) {
        dprintfx(D_ALWAYS, "Mail \"%s\" has no recipient and is not sent\n", subject_.c_str());
        return -1;
    }
    std::vector<String> words = programWords();
    if (words.empty()) {
        dprintfx(D_ALWAYS, "Mail: the MAIL setting cannot be split into words\n");
        return -1;
    }
    SpawnOptions o;
    o.path = words[0];
    // The program's own words stay in front: a setting of "/opt/m -x" runs /opt/m with the
    // arguments "/opt/m", "-x", "-oi", "--" and then the recipients.
    o.argv = words;
    o.argv.emplace_back("-oi");
    // Everything after "--" is a recipient, whatever it starts with.
    o.argv.emplace_back("--");
    for (const String& r : to_) o.argv.push_back(r);
    o.stdio[0] = SpawnOptions::kPipe;
    o.stdio[1] = SpawnOptions::kNull;
    o.stdio[2] = SpawnOptions::kPipe;
    // A process group of its own lets killpg() below reach helpers the program started, without
    // signalling this process.
    o.processGroup = 1;
    o.noHooks = true;

    Process child;
    FileDesc* pipes[3] = {nullptr, nullptr, nullptr};
    if (child.spawn(o, nullptr, pipes) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "Mail: cannot run %s, errno = %d [%s]\n", o.path.c_str(), e, strerror(e));
        return -1;
    }
    // Both descriptors belong to this function from here on; a null pointer marks one as closed,
    // and the loop ends when both are null.
    FileDesc* in = pipes[0];
    FileDesc* err = pipes[2];
    String msg = message();
    const char* p = msg.c_str();
    size_t left = static_cast<size_t>(msg.length());
    String captured;
    bool writeFailed = false;
    size_t unwritten = 0;  // what the program did not take when it stopped reading
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    int had = Thread::loseControl();
    // Feed standard input while draining standard error, so that neither
    // side can block the other.
    while (in || err) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // With less than a millisecond left this rounds down to 0, so poll only looks once and
        // does not wait.
        int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        struct pollfd fds[2];
        int n = 0, inIdx = -1, errIdx = -1;
        if (in) fds[inIdx = n++] = {in->fd(), POLLOUT, 0};
        if (err) fds[errIdx = n++] = {err->fd(), POLLIN, 0};
        int r = poll(fds, static_cast<nfds_t>(n), wait);
        if (r < 0 && errno == EINTR) continue;
        // Nothing ready in time, or poll failed: a pipe is still open, which timedOut picks up
        // after the loop.
        if (r <= 0) break;
        if (errIdx >= 0 && fds[errIdx].revents) {
            char buf[512];
            ssize_t k = err->read(buf, sizeof buf, 0);
            if (k > 0) {
                // Once enough is kept, further output is still read but discarded; otherwise the
                // program could block on a full pipe.
                if (static_cast<size_t>(captured.length()) < kMaxCapture)
                    captured.append(buf, static_cast<int>(std::min<size_t>(static_cast<size_t>(k), kMaxCapture)));
            } else if (k == 0 || (errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT)) {
                delete err;
                err = nullptr;
            }
        }
        if (inIdx >= 0 && fds[inIdx].revents) {
            size_t chunk = left < 4096 ? left : 4096;
            if (chunk > 0 && in->write(p, chunk, 1000) != static_cast<ssize_t>(chunk)) {
                writeFailed = true;
                // Counts the refused chunk as unwritten. For 10000 bytes with the second chunk
                // failing, unwritten is 5904 and the log reports 4096 of 10000. Clearing left then
                // closes the pipe through the branch below.
                unwritten = left;
                left = 0;
            } else {
                p += chunk;
                left -= chunk;
            }
            if (left == 0) {
                // Closing the write end gives the program its end of file; without it, a program
                // reading to the end would wait until the deadline.
                delete in;  // end of the message
                in = nullptr;
            }
        }
    }
    if (had) Thread::gainControl();
    bool timedOut = in || err;
    delete in;
    delete err;
    int status = -1;
    // The program gets only what the exchange left over: after 50 of the 120 seconds, 70 remain
    // for it to exit.
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int restMs = static_cast<int>(std::max<long long>(0, rest.count()));
    if (timedOut || !child.wait_for(restMs, &status)) {
        dprintfx(D_ALWAYS, "Mail: %s did not finish in %d seconds and is killed\n", o.path.c_str(), kTimeoutMs / 1000);
        child.killpg(SIGKILL);
        child.kill(SIGKILL);
        // Collects the killed child before the Process object goes out of scope; the status is not
        // used, as the timeout is already logged.
        status = child.wait();
        return -1;
    }
    captured.strip();
    // A negative status, as stored when other code reaped the child, counts as failure because
    // success cannot be shown.
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || writeFailed) {
        const size_t total = static_cast<size_t>(msg.length());
        dprintfx(D_ALWAYS, "Mail to %s failed: %s %s%s%s\n", toText_.c_str(), o.path.c_str(),
                 failureText(status, writeFailed, total - unwritten, total).c_str(), captured.empty() ? "" : ": ",
                 headerSafe(captured, 512).c_str());
        return -1;
    }
    dprintfx(D_FULLDEBUG, "Mail \"%s\" handed to %s for %d recipient(s)\n", subject_.c_str(), o.path.c_str(),
             static_cast<int>(to_.size()));
    return 0;
}

// Expects the raw wait status, not an exit code: on Linux 19200 (75 * 256) reads as "exited with
// status 75". The byte counts matter only when inputRefused is set.
String LocalMailer::failureText(int waitStatus, bool inputRefused, size_t written, size_t total) {
    String how;
    if (waitStatus < 0)
        how = "ended with no status";
    else if (WIFEXITED(waitStatus))
        how = String::format("exited with status %d", WEXITSTATUS(waitStatus));
    else if (WIFSIGNALED(waitStatus))
        how = String::format("was killed by signal %d", WTERMSIG(waitStatus));
    else
        how = String::format("ended with wait status %d", waitStatus);
    if (!inputRefused) return how;
    // A program that ends well but left the message unread did not send it.
    return String::format("stopped reading the message after %zu of %zu bytes (broken pipe) and %s", written, total,
                          how.c_str());
}

// ------------------------------------------------------------ remote mail

int RemoteMail::route(WqStream& s) {
    // Stops at the first text that fails, leaving the later ones unrouted. Changing the order
    // changes the record for both sender and receiver.
    return s.route(cluster) && s.route(user) && s.route(submitHost) && s.route(subject) && s.route(message) ? 1 : 0;
}

// user takes the recipients as given to initialize(), neither split nor completed with the host,
// which travels separately in submitHost.
RemoteMail ClusterMailer::remoteMail() const {
    RemoteMail m;
    m.cluster = cluster_;
    m.user = toText_;
    m.submitHost = host_;
    m.subject = subject_;
    m.message = body_;
    return m;
}

void RemoteMailer::setForwarder(Forwarder f) {
    // Release here pairs with acquire in forwarder(): a thread that sees the pointer also sees
    // what the installing thread wrote before it.
    g_forwarder.store(f, std::memory_order_release);
}

RemoteMailer::Forwarder RemoteMailer::forwarder() {
    return g_forwarder.load(std::memory_order_acquire);
}

int RemoteMailer::send() {
    // Loaded once into a local, so a forwarder removed by another thread cannot turn null between
    // the test and the call.
    Forwarder f = forwarder();
    if (!f) {
        dprintfx(D_ALWAYS, "Mail for %s in cluster %s is not sent: this program cannot forward mail\n", toText_.c_str(),
                 cluster_.c_str());
        return -1;
    }
    if (f(remoteMail()) != 0) {
        dprintfx(D_ALWAYS, "Mail for %s in cluster %s could not be forwarded\n", toText_.c_str(), cluster_.c_str());
        return -1;
    }
    return 0;
}
