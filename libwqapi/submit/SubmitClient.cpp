// The submitting side of GetJobid (code 30) and JobArrived (code 34), as the
// schedule daemon reads them (the bodies of trans/BodiesSchedd.h):
//
//   GetJobid    header; end of record.  Back: string host (or "Drained"),
//               int number (or -1), end of record.
//   JobArrived  header, the job as one element; end of record.
//               Back: int 1 accepted / 0 refused.
//               Then (not for an API job) each executable as one file
//               frame in a record of its own, an int record with the job
//               command file flag, and the file's own record when the flag
//               is 1.  Back: int 1 / 0.
//
// Every executable is opened before anything is sent, so a missing file
// fails the call without the daemon seeing half a job.
#include "submit/SubmitClient.h"

#include <errno.h>
#include <fcntl.h>

#include <cstring>

#include <memory>

#include "fwork/NetProcess.h"
#include "model/Element.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "store/FileTransfer.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// Receiver kind of the schedule daemon in the route flag word.
constexpr unsigned kScheddKind = 2;

// What the stream gathers before it writes: a job's record and a small
// executable leave in one write each instead of one per 4 KiB fragment,
// which is a wake-up of the daemon each. The reader takes fragments of any
// length, so only their count changes on the wire. (The record handle
// clears its buffer when it is made: a larger one costs every connection
// more, and whether the allocator maps it fresh instead depends on what the
// process allocated before.)
constexpr unsigned kSendBufferSize = 64 * 1024;

unsigned route_flag_for(int code) {
    return ((kScheddKind << 24) & 0x0F000000u) | (static_cast<unsigned>(code) & 0x00FFFFFFu);
}

// One connection to the daemon, opened and authenticated; null with the
// reason in `error`, and `refused` set when the daemon said at the opening
// that the connection's address is none of its machines' (`name` is the
// daemon's host the reason names).
std::unique_ptr<WqStream> open_connection(const String& host, const String& name, int port, const String& source,
                                          int timeout, String& error, bool& refused) {
    String from = source;
    if (from.empty() && WqNetProcess::theWqNetProcess) from = WqNetProcess::theWqNetProcess->myAddress();
    String why;
    Socket* sock = Socket::connect_inet(host, port, from, timeout, &why);
    if (!sock) {
        error =
            String::format("cannot connect to the schedule daemon at %s port %d: %s", host.c_str(), port, why.c_str());
        return nullptr;
    }
    sock->set_timeout(timeout);
    auto s = std::make_unique<WqStream>(sock, kSendBufferSize, WqStream::kBufferSize);
    errno = 0;
    bool stranger = false;
    if (!wq::auth_client_open_to(*s, false, static_cast<char>(wq::Program::Schedd), &why, &stranger)) {
        if (errno == ETIMEDOUT || errno == EAGAIN)
            error =
                String::format("the schedule daemon at %s:%d did not answer within %d seconds (it took the connection)",
                               host.c_str(), port, timeout / 1000);
        else
            error = why;
        return nullptr;
    }
    if (stranger) {
        // Whatever is sent would only be refused: say so now.
        error = wq::auth_stranger_refusal("schedule daemon", name, s->get_fd());
        refused = true;
        return nullptr;
    }
    return s;
}

int start_transaction(WqStream& s, int code) {
    unsigned flag = route_flag_for(code);
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    return wq::route_trans_header(s, flag, version);
}

// Reads one acknowledgement record.
int read_answer(WqStream& s, int& value) {
    wq::AckBody ack(-1);
    value = -1;
    if (!wq::decode_body(s, ack)) return 0;
    value = ack.value;
    s.skiprecord();
    return 1;
}

// The end-of-transmission header, in a record of its own; flushed or left
// to leave with what follows it. 1 on success.
int write_end(WqStream& s, bool flush) {
    unsigned flag = 0;
    int version = wq::kProtocolVersion;
    s.encode();
    return wq::route_trans_header(s, flag, version) && s.endofrecord(flush);
}

}  // namespace

SubmitClient::SubmitClient(const String& host, int port) : host_(host), port_(port) {}

SubmitClient::~SubmitClient() {
    close();
}

WqStream* SubmitClient::connection(String& error) {
    refused_ = false;
    if (!stream_)
        stream_ = open_connection(host_, name_.empty() ? host_ : name_, port_, source_, timeout_ms_, error, refused_)
                      .release();
    return stream_;
}

void SubmitClient::close() {
    if (!stream_) return;
    // Ends the connection politely, unless the end already went out.
    if (!end_sent_) write_end(*stream_, true);
    delete stream_;
    stream_ = nullptr;
    end_sent_ = false;
}

int SubmitClient::getJobid(String& scheddHost, int& number, String& error) {
    scheddHost = String();
    number = -1;
    String host;
    int n = -1;
    // A kept connection may have been closed by the daemon meanwhile (a
    // restart): then the request is asked once more on a new connection.
    // Asking again is harmless; a number the daemon handed out and that is
    // never used is only a gap.
    for (int attempt = 0;; ++attempt) {
        const bool reused = stream_ != nullptr;
        WqStream* s = connection(error);
        if (!s) return -1;
        wq::EmptyBody request(wq::TC_GetJobid);
        if (!start_transaction(*s, wq::TC_GetJobid) || !wq::encode_body(*s, request)) {
            error = String::format("cannot send the job number request to %s port %d", host_.c_str(), port_);
            close();
            if (reused && attempt == 0) continue;
            return -1;
        }
        wq::GetJobidAnswer answer;
        errno = 0;
        if (!wq::decode_body(*s, answer)) {
            if (errno == ETIMEDOUT || errno == EAGAIN)
                error = String::format(
                    "the schedule daemon at %s port %d did not answer the job number request within %d seconds (it "
                    "took the connection)",
                    host_.c_str(), port_, timeout_ms_ / 1000);
            else
                error = String::format("no job number from the schedule daemon at %s port %d", host_.c_str(), port_);
            close();
            if (reused && attempt == 0) continue;
            return -1;
        }
        s->skiprecord();
        host = answer.host;
        n = answer.number;
        break;
    }
    if (host == wq::GetJobidAnswer::kDrained && n == -1) {
        scheddHost = host;
        error = "the schedule daemon is drained";
        return 1;
    }
    if (n == -1 && host.empty()) {
        // What the daemon answers a machine the configuration does not know.
        error = String::format(
            "the schedule daemon at %s port %d refused the request: this machine is not one of "
            "its configured machines",
            host_.c_str(), port_);
        close();
        return -1;
    }
    if (n < 0 || host.empty()) {
        error = String::format("the schedule daemon at %s port %d has no job number to give", host_.c_str(), port_);
        return -1;
    }
    scheddHost = host;
    number = n;
    return 0;
}

namespace {

// What a refusal adds when the daemon said its spool has no room.
const char* spool_full_reason(int answer) {
    return answer == wq::AckBody::kAckSpoolFull ? ": the schedule daemon's spool is out of space" : "";
}

}  // namespace

int SubmitClient::sendJob(Job& job, const std::vector<String>& executables, const String& jcfPath, String& error) {
    const bool files = !job.isInteractive();
    std::vector<std::unique_ptr<FileDesc>> exes;
    std::unique_ptr<FileDesc> jcf;
    if (files) {
        if (static_cast<int>(executables.size()) != job.stepCount()) {
            error = String::format("the job has %d steps but %d executables were given", job.stepCount(),
                                   static_cast<int>(executables.size()));
            return -1;
        }
        for (const String& path : executables) {
            FileDesc* fd = FileDesc::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (!fd) {
                error = String::format("cannot open executable %s: %s", path.c_str(), strerror(errno));
                return -1;
            }
            exes.emplace_back(fd);
        }
        if (!jcfPath.empty()) {
            jcf.reset(FileDesc::open(jcfPath.c_str(), O_RDONLY | O_CLOEXEC));
            if (!jcf) {
                error = String::format("cannot open job command file %s: %s", jcfPath.c_str(), strerror(errno));
                return -1;
            }
        }
    }

    WqStream* s = connection(error);
    if (!s) return -1;
    auto broken = [&](const char* what) {
        error = String::format("%s (schedule daemon at %s port %d)", what, host_.c_str(), port_);
        close();
        return -1;
    };
    if (!start_transaction(*s, wq::TC_JobArrived)) return broken("cannot send the job");
    {
        StreamRoute stamp(*s, route_flag_for(wq::TC_JobArrived));
        wq::JobArrivedBody body;
        body.job = &job;
        if (!wq::encode_body(*s, body)) return broken("cannot send the job");
    }
    int ack = -1;
    if (!read_answer(*s, ack)) return broken("no answer to the job");
    if (ack != 1) {
        error = String::format("the schedule daemon refused job %s.%d", job.scheddHost().c_str(), job.number());
        return 1;
    }
    // The daemon may refuse a file at its header (too large, no room in
    // its spool) and end the conversation: its answer then stands in the
    // connection before the end, and is the reason to show.
    auto refusedOrBroken = [&](const char* what) {
        int answer = -1;
        if (read_answer(*s, answer) && answer != 1) {
            error = String::format("the schedule daemon refused job %s.%d while its files were sent%s",
                                   job.scheddHost().c_str(), job.number(), spool_full_reason(answer));
            close();
            return 1;
        }
        return broken(what);
    };
    if (files) {
        // The files' records leave together, flushed with the last one:
        // the daemon reads them in turn whatever writes they came in, and
        // each write it is woken for costs both sides. (A buffer that
        // fills on the way is written out as it fills.)
        for (size_t i = 0; i < exes.size(); ++i) {
            NetFile f(executables[i], exes[i].get());
            if (f.send(*s, false) < 0 || !s->endofrecord(false)) return refusedOrBroken("cannot send an executable");
        }
        // A job that ends its connection: the end follows the files at
        // once (the daemon reads it after its answer), not in a write and
        // a wake-up of its own after the answer.
        const bool flushFiles = !one_job_;
        wq::JcfFlagBody flag;
        flag.flag = jcf ? 1 : 0;
        if (!wq::encode_body(*s, flag, nullptr, false) || !s->endofrecord(!jcf && flushFiles))
            return refusedOrBroken("cannot send the job command file flag");
        if (jcf) {
            NetFile f(jcfPath, jcf.get());
            if (f.send(*s, false) < 0 || !s->endofrecord(flushFiles))
                return refusedOrBroken("cannot send the job command file");
        }
        if (one_job_) {
            if (!write_end(*s, true)) return refusedOrBroken("cannot send the end of the connection");
            end_sent_ = true;
        }
    }
    if (!read_answer(*s, ack)) return broken("no answer after the job's files");
    // Nothing more goes on a connection whose end is sent.
    if (end_sent_) close();
    if (ack != 1) {
        error = String::format("the schedule daemon refused job %s.%d after its files%s", job.scheddHost().c_str(),
                               job.number(), spool_full_reason(ack));
        // The daemon may have stopped reading in the middle of the files.
        close();
        return 1;
    }
    return 0;
}
