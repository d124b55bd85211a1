/*
 * Starts, signals and winds up the child programs of a step, and reads what two kinds of them
 * write to a pipe. A reaped child is posted to the dispatcher, where ended() picks the job
 * manager's callback by kind. For the two kinds with a pipe, process end and end of output come in
 * either order, so each side sets a flag and whichever comes second makes the callback. One of
 * them is parsed as text lines that set variables, the other as a fixed binary header followed by
 * a message.
 */
#include "StarterProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "Environment.h"
#include "JobMgr.h"
#include "Starter.h"
#include "log/Debug.h"
#include "records/Task.h"

StarterProcess::StarterProcess(int kind, JobMgr* mgr) : mgr_(mgr), kind_(kind) {}

StarterProcess::~StarterProcess() {
    // Unregister before closing: once closed, the number can be reused by another open and the old
    // registration would then watch the wrong file.
    if (pipe_[0] >= 0 && Starter::theStarter) Starter::theStarter->unregisterFd(pipe_[0]);
    closePipe(0);
    closePipe(1);
}

// Indexed by the Kind values, so the order must follow the enum. CKPT_STARTER (9) lies past the
// table and gets the empty string.
const char* StarterProcess::kindName(int kind) {
    static const char* const names[] = {"start ZX exclusive accounting",
                                        "prolog",
                                        "user environment prolog",
                                        "check privilege program",
                                        "program",
                                        "task",
                                        "epilog",
                                        "user environment epilog",
                                        "stop ZX exclusive accounting"};
    return kind >= 0 && kind < 9 ? names[kind] : "";
}

String StarterProcess::name() {
    if (name_.empty()) name_ = kindName(kind_);
    return name_;
}

namespace {

// Signals with the effective user raised to root for the moment.
int sendWithCont(pid_t target, int sig, bool group) {
    // A value of 0 later means there is nothing to switch back: either the caller was root
    // already, or the switch failed and the signals go out under the present uid.
    uid_t was = geteuid();
    if (was != 0 && seteuid(0) != 0) was = 0;
    auto send = [&](int s) { return group ? ::killpg(target, s) : ::kill(target, s); };
    // A stopped process acts on most signals only once it is continued. The result of this extra
    // signal is ignored; the caller gets that of sig.
    if (sig != SIGCONT) send(SIGCONT);
    int rc = send(sig);
    if (was != 0 && seteuid(was) != 0)
        dprintfx(D_ALWAYS, "Cannot return to effective uid %d.\n", static_cast<int>(was));
    return rc;
}

}  // namespace

int StarterProcess::signalProcess(int sig) {
    // Before the child starts its pid is -1, and kill() with -1 would reach every process the
    // starter may signal.
    if (!running()) return -1;
    return sendWithCont(pid(), sig, false);
}

int StarterProcess::signalProcessGroup(int sig) {
    if (!running()) return -1;
    // Only a group leader's pid names a group. A child still in an inherited group is signalled
    // alone, which also spares the other members of that group.
    if (::getpgid(pid()) == pid()) return sendWithCont(pid(), sig, true);
    return signalProcess(sig);
}

int StarterProcess::initPipe() {
    // Both ends close at exec, so other programs started meanwhile do not hold the write end open
    // and delay the end of output. The child has to dup its end to keep it.
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return -1;
    return 0;
}

void StarterProcess::closePipe(int index) {
    if (index < 0 || index > 1 || pipe_[index] < 0) return;
    ::close(pipe_[index]);
    // -1 marks the end as closed, so a second call, such as the destructor's after readPipe(),
    // does nothing.
    pipe_[index] = -1;
}

int StarterProcess::forkChild(void (*childSide)(StarterProcess*)) {
    int rc = fork(nullptr);
    if (rc == 0) {
        childSide(this);
        // Reached only if childSide returns; the copy of the starter must not run on in the
        // parent's code.
        _exit(255);
    }
    return rc < 0 ? -1 : 0;
}

int StarterProcess::initialize() {
    return mgr_->initSpawnedChild(this);
}

// The posted call holds a bare pointer, so this object must live until the dispatcher has run it.
int StarterProcess::terminated() {
    // On the signal thread: the job manager hears of it on the dispatcher.
    if (Starter::theStarter) Starter::theStarter->post([this] { ended(); });
    return 0;
}

void StarterProcess::ended() {
    switch (kind_) {
        case ZX_ACCT_START:
            mgr_->zxAcctEnableExit(this);
            break;
        case PROLOG:
            mgr_->prologExit(this);
            break;
        case UE_PROLOG:
            mgr_->uePrologExit(this);
            break;
        case CHECK_PRIV:
            mgr_->checkPrivExit(this);
            break;
        case MASTER_TASK:
            mgr_->masterTaskExit(this);
            break;
        case TASK:
            mgr_->taskExit(this);
            break;
        case EPILOG:
            mgr_->epilogExit(this);
            break;
        case UE_EPILOG:
            mgr_->ueEpilogExit(this);
            break;
        case ZX_ACCT_STOP:
            mgr_->zxAcctDisableExit(this);
            break;
        // CKPT_STARTER has no case because its class overrides ended() and calls the job manager
        // itself.
        default:
            break;
    }
}

// ---- the user-environment prolog --------------------------------------------

PrologProcess::PrologProcess(JobMgr* mgr, Environment* env, StatusFile* sf)
    : StarterProcess(UE_PROLOG, mgr), env_(env), sf_(sf) {}

void PrologProcess::ended() {
    process_ended_ = 1;
    if (pipe_ended_) StarterProcess::ended();
}

void PrologProcess::apply(char* line) {
    dprintfx(D_FULLDEBUG, "%s Command from user environment prolog : %s\n", Starter::stepPrefix(), line);
    if (std::strncmp(line, "env", 3) != 0) {
        dprintfx(D_ALWAYS, "%s Unknown command from user environment prolog: %s\n", Starter::stepPrefix(), line);
        return;
    }
    char* p = line;
    while (*p && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_')) ++p;
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // For "env A_1=x y", def points at "A_1=x y". The scan only checks that '=' directly follows
    // the name; the whole rest, blanks included, is handed on.
    char* def = p;
    while (*p && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_')) ++p;
    if (*p != '=') {
        dprintfx(D_ALWAYS, "%s env command syntax error (expecting id=value) : %s\n", Starter::stepPrefix(), line);
        return;
    }
    env_->addUserVar(String(def), sf_);
}

void PrologProcess::consumeLines() {
    // held_ is at most kMaxLine (1023), so the NUL still fits in the 1024 bytes.
    buf_[held_] = '\0';
    char* start = buf_;
    for (;;) {
        // Searching by length, not up to a NUL, still finds newlines behind a NUL byte in the
        // output.
        char* nl = static_cast<char*>(std::memchr(start, '\n', held_ - (start - buf_)));
        if (!nl) break;
        *nl = '\0';
        // The tail of a line that was cut is dropped up to its end.
        if (discarding_)
            discarding_ = false;
        else
            apply(start);
        start = nl + 1;
    }
    int left = held_ - static_cast<int>(start - buf_);
    // With 20 bytes held and a first line of 12 including its newline, the last 8 move to the
    // front and the next read appends to them.
    std::memmove(buf_, start, left);
    held_ = left;
    buf_[held_] = '\0';
    // A full buffer must be emptied here, or readPipe() would ask for 0 bytes and take the answer
    // 0 for the end of the output.
    if (held_ >= kMaxLine) {
        // A line longer than the buffer: cut, logged, and the rest of it
        // skipped, so the reader keeps reading and the prolog never blocks.
        buf_[kMaxLine] = '\0';
        dprintfx(D_ALWAYS,
                 "%s A line of the user environment prolog longer than %d bytes is cut and ignored: %.64s...\n",
                 Starter::stepPrefix(), kMaxLine, buf_);
        held_ = 0;
        discarding_ = true;
    } else if (held_ > 0) {
        dprintfx(D_FULLDEBUG, "%s Command data left in pipe buffer : %d %s\n", Starter::stepPrefix(), held_, buf_);
    }
}

void PrologProcess::readPipe() {
    ssize_t n = ::read(pipe_[0], buf_ + held_, kMaxLine - held_);
    if (n <= 0) {
        if (n < 0 && errno == EINTR) return;
        if (n < 0)
            dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", Starter::stepPrefix(), errno,
                     std::strerror(errno));
        // A last line without a newline is dropped, not applied.
        held_ = 0;
        pipe_ended_ = 1;
        if (Starter::theStarter) Starter::theStarter->unregisterFd(pipe_[0]);
        closePipe(0);
        if (process_ended_) StarterProcess::ended();
        return;
    }
    held_ += static_cast<int>(n);
    consumeLines();
}

// ---- tasks --------------------------------------------------------------------

TaskProcess::TaskProcess(int kind, JobMgr* mgr, TaskInstance* instance)
    : StarterProcess(kind, mgr), instance_(instance) {}

TaskProcess::~TaskProcess() = default;

// ---- the checkpoint starter ----------------------------------------------------------

void CkptStarterProcess::ended() {
    process_ended_ = 1;
    if (pipe_ended_) mgr_->ckptStarterExit(this);
}

void CkptStarterProcess::take(const char* data, long n) {
    if (n <= 0) {
        endOfOutput();
        return;
    }
    long used = 0;
    if (header_bytes_ < kHeaderBytes) {
        // The header may come in pieces. After 10 bytes, a chunk of 20 gives its first 6 to the
        // header and the other 14 to the message.
        long want = std::min<long>(n, kHeaderBytes - header_bytes_);
        std::memcpy(reinterpret_cast<char*>(header_) + header_bytes_, data, static_cast<size_t>(want));
        header_bytes_ += static_cast<int>(want);
        used = want;
    }
    if (used < n) {
        // The text after the header; a NUL in it ends what is kept of it.
        String more(std::string(data + used, static_cast<size_t>(n - used)).c_str());
        message_ += more;
    }
}

void CkptStarterProcess::endOfOutput() {
    // The results and the callback belong to the first end seen; a repeated one must not report
    // the child twice.
    if (pipe_ended_) return;
    pipe_ended_ = 1;
    // Stands when fewer than 4 bytes came, so a child that died silently does not look like a
    // success.
    result_[0] = -1;
    result_[1] = result_[2] = result_[3] = 0;
    if (header_bytes_ >= 4) {
        result_[0] = header_[0];
        // The error words mean something only for a checkpoint that failed.
        if (result_[0] != 0) {
            // Each word counts only if it arrived whole: with 10 bytes and a non-zero return code,
            // this one is taken and the next two stay 0.
            if (header_bytes_ >= 8) result_[1] = header_[1];
            if (header_bytes_ >= 12) result_[2] = header_[2];
            if (header_bytes_ >= 16) result_[3] = header_[3];
        }
    }
    if (pipe_[0] >= 0) {
        if (Starter::theStarter) Starter::theStarter->unregisterFd(pipe_[0]);
        closePipe(0);
    }
    if (process_ended_) mgr_->ckptStarterExit(this);
}

void CkptStarterProcess::readPipe() {
    char buf[kReadBytes];
    const size_t want =
        header_bytes_ < kHeaderBytes ? static_cast<size_t>(kHeaderBytes - header_bytes_) : kReadBytes - 1;
    ssize_t n = ::read(pipe_[0], buf, want);
    // No data yet is not the end; passing -1 on to take() would close the pipe.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n < 0)
        dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", Starter::stepPrefix(), errno,
                 std::strerror(errno));
    take(buf, n);
}
