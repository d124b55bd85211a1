// The protocol reset (ProtocolReset, 36): a machine's protocol version is
// set anew in the daemons of a machine. An administrator or a daemon sends
// it to a master, which forwards it to its own central manager, start
// daemon and schedule daemon in that order; each of them sets the version
// it records for the named machine (WqMachine::setVersion), the version
// its outbound transactions to that machine go by.
//
// Here: the body, declared once for its senders, its receivers and the test
// peer; the receiving end (InProtocolResetCommand), which reads the body
// and answers what its act() decides; the sending end
// (OutProtocolResetCommand); and the receivers' common act, which records
// the version. The wire form is listed in docs/protocol.md.
#pragma once

#include "base/String.h"
#include "trans/TransAction.h"
#include "trans/TransBody.h"

namespace wq {

// ProtocolReset (36): the machine whose version is reset, by its
// configured name, and the protocol version to record for it (0 forgets
// what was recorded: the library's own version is then used). Answered
// with an Ack: 1 done (recorded, or forwarded by a master), 0 nothing
// changed (an unknown machine, a negative version), -1 refused (a master's
// sender is neither an administrator nor a daemon).
struct ProtocolResetBody : TransBody {
    String machine;
    int protocol_version = 0;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// The answers of a protocol reset.
enum ProtocolResetAnswer : int { kResetDone = 1, kResetUnchanged = 0, kResetRefused = -1 };

// Records `version` as the protocol version of the configured machine
// `machine` in this process: kResetDone, or kResetUnchanged (logged) when
// the machine is unknown here or the version is negative.
int record_protocol_version(const String& machine, int version);

}  // namespace wq

// The receiving end: reads the request whole and answers act()'s value.
// A request that cannot be read is logged and answered with nothing.
class InProtocolResetCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;

protected:
    // What the receiver does with the request (machine_, version_); the
    // answer's value. By default the version is recorded.
    virtual int act();
    String machine_;
    int version_ = 0;
};

// The sending end: the machine's name and version, then the receiver's
// answer is read. A failed send is tried again at most kRetries times.
class OutProtocolResetCommand : public OutboundTransAction {
public:
    static constexpr int kRetries = 3;
    OutProtocolResetCommand(const String& machine, int version);
    void do_command() override;
    int reInit(int failures) override;
    // The receiver's answer (kResetDone ...); -2 until one was read.
    int answer() const { return answer_; }

private:
    String machine_;
    int version_;
    int answer_ = -2;
    int retries_ = kRetries;
};
