// The command objects (util/WqCommand.h): one authenticated connection,
// the transaction header, the record in its body, and the one-int answer.
#include "util/WqCommand.h"

#include <memory>

#include "DaemonConnect.h"
#include "fwork/BodiesSchedd.h"
#include "fwork/BodiesUserCommand.h"
#include "fwork/TransAction.h"
#include "util/ApiProcess.h"
#include "util/CmdParms.h"
#include "util/Credential.h"
#include "util/Debug.h"
#include "util/TransactionCodes.h"
#include "util/WqQuery.h"
#include "util/WqStream.h"

WqCommand::WqCommand(const char* program, int code) : program_(program ? program : ""), code_(code) {
    ApiProcess::create(1);
}

WqCommand::~WqCommand() = default;

int WqCommand::verifyConfig() {
    ApiProcess* p = ApiProcess::theApiProcess;
    return p && p->theConfig() ? 0 : -1;
}

int WqCommand::sendTransaction(CmdParms* parms, int daemon, const char* host) {
    error_ = String();
    answer_ = 0;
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
    parms->text = self ? self->uname() : String();

    const unsigned receiver = daemon == WQ_CM ? 3u : 2u;
    unsigned flag = (receiver << 24) | static_cast<unsigned>(code_);
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    wq::UserCommandBody body(code_);
    body.parms = parms;
    const bool sent = wq::route_trans_header(s, flag, version) && wq::encode_body(s, body);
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
    answer_ = answer.value;
    // The end of the conversation.
    unsigned none = 0;
    s.encode();
    if (wq::route_trans_header(s, none, version)) s.endofrecord(true);
    if (answer.value == 0) return SENT;
    if (answer.value == -1) return REFUSED;
    if (answer.value == -2) {
        error_ = "no job step matched";
        return NOTHING_MATCHED;
    }
    error_ = String::format("the daemon answered %d", answer.value);
    return NOT_SENT;
}

int WqCommand::sendRemoteCommand(CmdParms*, const char*) {
    error_ = "commands to other clusters are not available in this release";
    return NOT_SENT;
}

WqHoldCommand::WqHoldCommand(const char* program) : WqCommand(program, wq::TC_Hold) {}
WqCancelCommand::WqCancelCommand(const char* program) : WqCommand(program, wq::TC_Remove) {}
WqPrioCommand::WqPrioCommand(const char* program) : WqCommand(program, wq::TC_Prio) {}
WqFavorjobCommand::WqFavorjobCommand(const char* program) : WqCommand(program, wq::TC_OrderJob) {}
WqFavoruserCommand::WqFavoruserCommand(const char* program) : WqCommand(program, wq::TC_OrderUser) {}
