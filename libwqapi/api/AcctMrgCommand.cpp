// The history collection of wqacctmrg (api/AcctMrgCommand.h).
#include "api/AcctMrgCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "api/ApiProcess.h"
#include "api/WqQuery.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "internal/DaemonConnect.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/Credential.h"
#include "store/FileTransfer.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStepData.h"
#include "trans/TransAction.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// The history kinds of the request.
constexpr int kJobHistory = 0;
constexpr int kReservationHistory = 1;

// Appends the whole of `from` to `to` and flushes it; false (to cut back
// to its old end) on any failure.
bool append_file(int from, int to) {
    // The caller has just received into this descriptor, so its offset may stand at the end;
    // without the rewind the first read could return 0 and an append that copied nothing would
    // count as done.
    if (lseek(from, 0, SEEK_SET) < 0) return false;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        // A write may take less than was asked: of 65536 bytes read, a write of 40000 leaves done
        // at 40000, and the next pass sends the remaining 25536 from there.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            // Zero counts as a failure too, since done would not advance and the loop could spin.
            if (w <= 0) return false;
            done += w;
        }
    }
    return fsync(to) == 0;
}

}  // namespace

// The process object made here is what verifyConfig and scheddMachines read the configuration
// from.
AcctMrgCommand::AcctMrgCommand(const String& program, bool reservation) : program_(program), reservation_(reservation) {
    ApiProcess::create(1);
}

AcctMrgCommand::~AcctMrgCommand() = default;

int AcctMrgCommand::verifyConfig() {
    ApiProcess* p = ApiProcess::theApiProcess;
    std::shared_ptr<const ConfigSnapshot> config = p ? p->theConfig() : nullptr;
    if (!config) return -1;
    // Filled before the administrator checks, so the directory is set even when -2 or -3 is
    // returned.
    directory_ = config->machineSettings().getString(wq::setting::GLOBAL_HISTORY);
    std::vector<String> admins = config->cluster().getList(wq::setting::WAVEQ_ADMIN);
    if (admins.empty()) return -2;
    // A process whose credential cannot be made gets the same -3 as a user who is not listed.
    std::unique_ptr<Credential> self(Credential::fromProcess());
    if (!self) return -3;
    for (const String& a : admins)
        if (a == self->uname()) return 0;
    return -3;
}

// The stamp stops at the minute: 14:07 local time on 5 March 2024 gives globalhist.202403051407,
// and a second run within that minute gets the same name.
String AcctMrgCommand::fileNameFor(bool reservation, long long time) {
    time_t t = static_cast<time_t>(time);
    struct tm tm {};
    localtime_r(&t, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &tm);
    return String::format("%s%s", reservation ? "reservation_globalhist." : "globalhist.", stamp);
}

// Needs the directory from verifyConfig or setOutputDirectory. The name stays fixed until the next
// call, so the hosts collected in between all go into one file.
void AcctMrgCommand::buildFileName() {
    file_ = directory_ + "/" + fileNameFor(reservation_, static_cast<long long>(::time(nullptr)));
}

// An empty list means either no configuration or no machine with the setting on; verifyConfig
// tells the first case apart by its -1.
std::vector<String> AcctMrgCommand::scheddMachines() {
    std::vector<String> out;
    ApiProcess* p = ApiProcess::theApiProcess;
    std::shared_ptr<const ConfigSnapshot> config = p ? p->theConfig() : nullptr;
    if (!config) return out;
    for (const String& m : config->machineNames())
        if (config->machineSettings(m.c_str()).getBool(wq::setting::SCHEDD_RUNS_HERE)) out.push_back(m);
    return out;
}

void AcctMrgCommand::sendTransaction(int daemon, const char* host) {
    // Reset for each host, so that an early return cannot leave the previous host's result behind.
    bytes_ = 0;
    status_ = NO_CONNECTION;
    String error;
    std::unique_ptr<WqStream> stream(wq::connect_daemon(daemon, host, error));
    if (!stream) {
        dprintfx(D_FULLDEBUG, "%s: cannot reach the schedule daemon of %s: %s\n", program_.c_str(), host ? host : "",
                 error.c_str());
        return;
    }
    WqStream& s = *stream;
    unsigned flag = (2u << 24) | static_cast<unsigned>(wq::TC_GetHistory);
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    wq::GetHistoryBody request;
    request.kind = reservation_ ? kReservationHistory : kJobHistory;
    if (!wq::route_trans_header(s, flag, version) || !wq::encode_body(s, request)) {
        status_ = SEND_FAILED;
        return;
    }
    wq::AckBody size(-99);
    if (!wq::decode_body(s, size)) {
        status_ = RECEIVE_FAILED;
        return;
    }
    if (size.value == -1) {
        status_ = EMPTY;
        return;
    }
    if (size.value == -2) {
        status_ = NO_FILE;
        return;
    }
    if (size.value == -3) {
        status_ = REFUSED;
        return;
    }
    // Negative answers without a status of their own end here; zero or more lets the transfer go
    // on.
    if (size.value < 0) {
        status_ = RECEIVE_FAILED;
        return;
    }
    // First into a file of this host's own: the global file gets only
    // whole transfers.
    const String part = file_ + String::format(".part.%d", static_cast<int>(getpid()));
    // Opened for reading as well, because append_file reads the bytes back through this
    // descriptor. The process id in the name keeps concurrent runs apart, and O_TRUNC clears a
    // leftover of the same name.
    std::unique_ptr<FileDesc> partDesc(
        new FileDesc(::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
    const int partFd = partDesc->fd();
    if (partFd < 0) {
        status_ = errno == ENOSPC ? NO_SPACE : RECEIVE_FAILED;
        return;
    }
    auto dropPart = [&]() {
        partDesc.reset();
        ::unlink(part.c_str());
    };
    long long got = -1;
    {
        // The inner scope ends the NetFile before dropPart can delete the descriptor it points to.
        NetFile file(part, partDesc.get());
        file.setSpaceCheck(directory_);
        got = file.receive(s);
    }
    if (got < 0) {
        status_ = errno == ENOSPC ? NO_SPACE : RECEIVE_FAILED;
        dropPart();
        return;
    }
    // Set before the append, so bytes can be above zero although the status reports a failure.
    bytes_ = static_cast<long>(got);
    int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    bool added = false;
    off_t before = -1;
    if (out >= 0) {
        // The old end is where a failed append is cut back to: with 1000 bytes before and 300
        // copied, the file returns to 1000.
        before = lseek(out, 0, SEEK_END);
        // The part file is flushed first; if that fails, the global file is not touched.
        added = fsync(partFd) == 0 && append_file(partFd, out);
        if (!added && before >= 0) {
            if (ftruncate(out, before) != 0)
                dprintfx(D_ALWAYS, "%s: cannot cut %s back after a failed append, errno = %d\n", program_.c_str(),
                         file_.c_str(), errno);
        }
        ::close(out);
    }
    // Kept now because removing the part file and sending the answer may change errno.
    const int saved = errno;
    dropPart();
    // Emptied by the daemon only once the bytes are in the global file.
    s.encode();
    // The daemon is answered after a failed append too, with 0 in place of 1.
    wq::AckBody ack(added ? 1 : 0);
    const bool acked = wq::encode_body(s, ack);
    if (!added) {
        status_ = saved == ENOSPC ? NO_SPACE : RECEIVE_FAILED;
        return;
    }
    status_ = acked ? TRANSFERRED : RECEIVE_FAILED;
}
