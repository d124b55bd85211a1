// The protocol reset's body and its two ends (trans/BodiesProtocol.h).
#include "trans/BodiesProtocol.h"

#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "trans/BodiesSchedd.h"
#include "xdr/WqStream.h"

namespace wq {

// Carries a protocol reset from its sender to the version recorded for a machine.
// OutProtocolResetCommand encodes the body and waits for an Ack; InProtocolResetCommand decodes
// the body, calls act() and sends its value back as that Ack. Unless a subclass overrides act(),
// the value comes from record_protocol_version.
const char* ProtocolResetBody::name() const {
    return trans_code_label(TC_ProtocolReset);
}

bool ProtocolResetBody::route(BodyRoute& r) {
    return r.item("machine", machine, kMaxBodyNameLength) && r.item("protocol_version", protocol_version);
}

int record_protocol_version(const String& machine, int version) {
    // The name is the sender's word: only a machine this process already
    // knows is changed, and no record is made for it.
    WqMachine* m = machine.empty() ? nullptr : Machine::find_machine(machine.c_str());
    // An empty name ends here too, without a lookup.
    if (!m) {
        dprintfx(D_ALWAYS, "ProtocolReset: machine %s is unknown here; nothing changed.\n", machine.c_str());
        return kResetUnchanged;
    }
    // Zero passes this test, since it is the request to forget the recorded version.
    if (version < 0) {
        dprintfx(D_ALWAYS, "ProtocolReset: protocol version %d for machine %s is no version; nothing changed.\n",
                 version, m->name().c_str());
        return kResetUnchanged;
    }
    const int was = m->getVersion();
    m->setVersion(version);
    dprintfx(D_ALWAYS, "ProtocolReset: the protocol version of machine %s is now %d (was %d).\n", m->name().c_str(),
             version, was);
    return kResetDone;
}

}  // namespace wq

void InProtocolResetCommand::do_command() {
    WqStream* s = stream();
    wq::ProtocolResetBody body;
    const char* failed = nullptr;
    // With no stream, failed stays null and the log line says "record".
    if (!s || !wq::decode_body(*s, body, &failed)) {
        dprintfx(D_ALWAYS, "ProtocolReset: Cannot receive the %s of the protocol reset.\n", failed ? failed : "record");
        status_ = 0;
        return;
    }
    // The rest of the request record is passed over before the stream turns to the answer.
    s->skiprecord();
    machine_ = body.machine;
    version_ = body.protocol_version;
    // act() takes no arguments, so machine_ and version_ must be set before this call.
    wq::AckBody ack(act());
    status_ = wq::encode_body(*s, ack);
}

int InProtocolResetCommand::act() {
    return wq::record_protocol_version(machine_, version_);
}

OutProtocolResetCommand::OutProtocolResetCommand(const String& machine, int version)
    : OutboundTransAction(wq::TC_ProtocolReset, WQ_STREAM_SOCKET), machine_(machine), version_(version) {}

void OutProtocolResetCommand::do_command() {
    WqStream* s = stream();
    wq::ProtocolResetBody body;
    body.machine = machine_;
    body.protocol_version = version_;
    if (!s || !wq::encode_body(*s, body)) {
        dprintfx(D_ALWAYS, "ProtocolReset: Cannot send the protocol reset of machine %s to %s.\n", machine_.c_str(),
                 getQueueMachineName().c_str());
        setStatus(0);
        return;
    }
    wq::AckBody ack;
    // Both the Ack and the end of its record must be read before answer_ is set; otherwise it
    // keeps its earlier value, -2 at first.
    if (!wq::decode_body(*s, ack) || !s->skiprecord()) {
        dprintfx(D_ALWAYS, "ProtocolReset: No answer from %s to the protocol reset of machine %s.\n",
                 getQueueMachineName().c_str(), machine_.c_str());
        setStatus(0);
        return;
    }
    answer_ = ack.value;
    dprintfx(D_FULLDEBUG, "ProtocolReset: %s answered %d to the protocol reset of machine %s.\n",
             getQueueMachineName().c_str(), answer_, machine_.c_str());
}

int OutProtocolResetCommand::reInit(int) {
    // The count of failures passed in is ignored; retries_ does the counting. Starting at 3, it
    // allows three resends, and the fourth call gives up.
    if (retries_-- > 0) return REINIT_RESEND;
    dprintfx(D_ALWAYS, "ProtocolReset: the protocol reset of machine %s to %s is given up.\n", machine_.c_str(),
             getQueueMachineName().c_str());
    return REINIT_GIVE_UP;
}
