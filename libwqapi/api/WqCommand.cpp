// The command objects (api/WqCommand.h): one authenticated connection,
// the transaction header, the record in its body, and the one-int answer.
#include "api/WqCommand.h"

#include <memory>
#include <vector>

#include "api/ApiProcess.h"
#include "api/WqQuery.h"
#include "cluster/BodiesRemoteCmd.h"
#include "cluster/MultiCluster.h"
#include "config/WqConfigRecords.h"
#include "internal/DaemonConnect.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Credential.h"
#include "records/Machine.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesUserCommand.h"
#include "trans/ReturnData.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

// Sets up the process object that verifyConfig and sendRemoteCommand later read through
// ApiProcess::theApiProcess.
WqCommand::WqCommand(const char* program, int code) : program_(program ? program : ""), code_(code) {
    ApiProcess::create(1);
}

WqCommand::~WqCommand() = default;

int WqCommand::verifyConfig() {
    ApiProcess* p = ApiProcess::theApiProcess;
    return p && p->theConfig() ? 0 : -1;
}

int WqCommand::sendTransaction(CmdParms* parms, int daemon, const char* host) {
    // Wipes the outcome of an earlier send, so one command object can be used again without
    // showing an old error or answer.
    error_ = String();
    answer_ = 0;
    // The transaction code decides which kind of record the body carries; a code that has none is
    // refused before any connection is made.
    if (!parms || wq::user_command_parms_kind(code_) == 0) {
        error_ = "no record to send";
        return NOT_SENT;
    }
    std::unique_ptr<WqStream> stream(wq::connect_daemon(daemon, host, error_));
    if (!stream) {
        dprintfx(D_FULLDEBUG, "%s: cannot reach the daemon: %s\n", program_.c_str(), error_.c_str());
        return NOT_SENT;
    }
    WqStream& s = *stream;
    std::unique_ptr<Credential> self(Credential::fromProcess());
    // Overwrites the text of the caller's record with the name of the user running this process,
    // so a value put there beforehand is lost.
    parms->text = self ? self->uname() : String();

    // The receiver goes in the top byte and the code in the 24 bits below: for the central manager
    // the flag is 0x03000000 combined with code_.
    const unsigned receiver = daemon == WQ_CM ? 3u : 2u;
    unsigned flag = (receiver << 24) | static_cast<unsigned>(code_);
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    wq::UserCommandBody body(code_);
    body.parms = parms;
    const bool sent = wq::route_trans_header(s, flag, version) && wq::encode_body(s, body);
    // The record stays the caller's, so the body lets go of it before any return below, on failure
    // as on success.
    body.parms = nullptr;
    if (!sent) {
        error_ = "the request could not be sent";
        return NOT_SENT;
    }
    wq::AckBody answer;
    if (!wq::decode_body(s, answer)) {
        error_ = "the daemon did not answer";
        return NOT_SENT;
    }
    // The raw number is kept next to the mapped result, since several answers below lead to the
    // same return value.
    answer_ = answer.value;
    // The end of the conversation.
    unsigned none = 0;
    s.encode();
    // The conversation is ended before the answer is judged, so a refusal closes it in the same
    // way as a success.
    if (wq::route_trans_header(s, none, version)) s.endofrecord(true);
    if (answer.value == 0) return SENT;
    if (answer.value == -1) return REFUSED;
    if (answer.value == -2) {
        error_ = "no job step matched";
        return NOTHING_MATCHED;
    }
    if (answer.value == kAnswerNothingChanged) {
        error_ = "no job step was changed";
        return NOTHING_CHANGED;
    }
    if (answer.value == kAnswerHeldWhenIdle) return HELD_WHEN_IDLE;
    if (answer.value == kAnswerNotStored || answer.value == kAnswerSpoolFull) {
        error_ = answer.value == kAnswerSpoolFull ? "the schedule daemon's spool is out of space"
                                                  : "the schedule daemon could not store the change";
        return NOT_STORED;
    }
    // An answer outside the known ones counts as NOT_SENT even though the daemon did reply; the
    // number in the text is what shows the difference.
    error_ = String::format("the daemon answered %d", answer.value);
    return NOT_SENT;
}

int WqCommand::sendRemoteCommand(CmdParms* parms, const char* cluster) {
    error_ = String();
    returnText_ = String();
    answer_ = 0;
    returnFlags_ = 0;
    if (!parms || !cluster || !*cluster) {
        error_ = "no record or no cluster to send";
        return NOT_SENT;
    }
    ApiProcess* proc = ApiProcess::theApiProcess;
    if (!proc || !wq::mc::enabled()) {
        error_ = "this cluster works with no other cluster";
        return NOT_SENT;
    }
    if (!wq::mc::is_remote_cluster(String(cluster))) {
        error_ = String::format("%s is not a configured remote cluster", cluster);
        return NOT_SENT;
    }
    // The relay: a schedule daemon of this cluster that sends to others.
    std::vector<String> relays;
    if (wq::mc::local_outbound_schedds(String(cluster), relays) != 0 || relays.empty()) {
        error_ = "this cluster names no outbound schedule daemon";
        return NOT_SENT;
    }
    // Only the first relay is tried; if it cannot be reached, the call fails without turning to
    // the next.
    const String relay = relays.front();
    WqMachine* m = WqConfigRecords::find_machine(relay.c_str());
    // The configured address is preferred and the bare name serves when there is none. It is
    // handed to the wait below, to go with the outcome expected from this relay.
    const String relayAddress = m && !m->address().empty() ? m->address() : relay;

    wq::ReturnDataListener waiting;
    String why;
    // Listening starts before the relay is contacted because the port is part of the request, and
    // the outcome arrives on a separate connection.
    if (waiting.listen(proc->myAddress(), &why) != 0) {
        error_ = String::format("cannot wait for the outcome: %s", why.c_str());
        return NOT_SENT;
    }
    std::unique_ptr<WqStream> stream(wq::connect_daemon(WQ_SCHEDD, m ? m->name().c_str() : relay.c_str(), error_));
    if (!stream) return NOT_SENT;
    WqStream& s = *stream;
    std::unique_ptr<Credential> self(Credential::fromProcess());
    parms->text = self ? self->uname() : String();
    auto remote = std::make_unique<RemoteCmdParms>();
    remote->localCluster = wq::mc::local_cluster();
    remote->remoteCluster = cluster;
    remote->origHost = proc->myAddress().empty() ? proc->hostName() : proc->myAddress();
    remote->socketPort = waiting.port();
    // A checkpoint order's outcomes, the checkpoint's own and any refusal
    // on its way, come back under the order's code.
    const bool ckpt = parms->sub_type() == WQ_TYPE_CKPT_PARMS;
    if (ckpt) remote->origCmd = wq::TC_CkptOrder;

    unsigned flag = (2u << 24) | static_cast<unsigned>(wq::TC_RemoteCmd);
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    wq::RemoteCmdBody body(wq::TC_RemoteCmd);
    body.parms = parms;
    body.remote = remote.get();
    const bool sent = wq::route_trans_header(s, flag, version) && wq::encode_body(s, body);
    // Both records have owners outside the body, the caller for parms and the unique_ptr for
    // remote, so both are detached here.
    body.parms = nullptr;
    body.remote = nullptr;
    if (!sent) {
        error_ = "the request could not be sent";
        return NOT_SENT;
    }
    // Starts at -1 because 0 means accepted here: an answer that was not filled in must not look
    // like success.
    wq::AckBody answer(-1);
    if (!wq::decode_body(s, answer)) {
        error_ = "the schedule daemon did not answer";
        return NOT_SENT;
    }
    unsigned none = 0;
    s.encode();
    if (wq::route_trans_header(s, none, version)) s.endofrecord(true);
    // Closes the connection to the relay before the wait, which can last up to waitMs_.
    stream.reset();
    answer_ = answer.value;
    if (answer.value != 0) {
        error_ = String::format("the schedule daemon answered %d", answer.value);
        return NOT_SENT;
    }
    ReturnData got;
    const int heard = waiting.wait(ckpt ? wq::TC_CkptOrder : wq::TC_RemoteCmd, relayAddress, waitMs_, got, &why);
    // Negative means the wait itself failed, zero that the time ran out. ckpt_elsewhere looks for
    // "no outcome came" in the second text to report a missing answer, so the wording is part of
    // the contract.
    if (heard <= 0) {
        error_ = heard < 0
                     ? String::format("cannot wait for the outcome: %s", why.c_str())
                     : String::format("no outcome came from cluster %s within %d seconds", cluster, waitMs_ / 1000);
        return NOT_SENT;
    }
    returnText_ = got.messages;
    returnFlags_ = got.flags;
    // Strips all trailing newlines, so "done" followed by two of them becomes "done" and the
    // caller decides how the line ends.
    while (!returnText_.empty() && returnText_.c_str()[returnText_.length() - 1] == '\n')
        returnText_ = returnText_.substr(0, returnText_.length() - 1);
    // A negative code is reported as NOT_SENT although an outcome did arrive. The text and flags
    // are already stored, and the text also becomes the error.
    if (got.rc < 0) {
        error_ = returnText_;
        return NOT_SENT;
    }
    return SENT;
}

// These classes differ only in the transaction code they fix; the sending and the reading of the
// answer stay in WqCommand. The code must be one that user_command_parms_kind knows, or
// sendTransaction refuses it.
WqHoldCommand::WqHoldCommand(const char* program) : WqCommand(program, wq::TC_Hold) {}
WqCancelCommand::WqCancelCommand(const char* program) : WqCommand(program, wq::TC_Remove) {}
WqPrioCommand::WqPrioCommand(const char* program) : WqCommand(program, wq::TC_Prio) {}
WqFavorjobCommand::WqFavorjobCommand(const char* program) : WqCommand(program, wq::TC_OrderJob) {}
WqFavoruserCommand::WqFavoruserCommand(const char* program) : WqCommand(program, wq::TC_OrderUser) {}
