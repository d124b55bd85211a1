// Control orders from this machine's master (ControlTransactions.h).
#include "requests/ControlTransactions.h"

#include <memory>

#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "core/KxDaemon.h"
#include "log/Debug.h"
#include "model/Context.h"
#include "model/Element.h"
#include "model/WqRecordNumbers.h"
#include "net/PeerIdentity.h"
#include "records/CmdParms.h"
#include "store/HistoryFile.h"
#include "trans/BodiesMaster.h"
#include "trans/BodiesSchedd.h"
#include "xdr/WqStream.h"

// Each do_command() here reads what its order carries, if anything, and passes the change to the
// one daemon object, KxDaemon::theKxDaemon; with no daemon nothing changes. status_ tells whether
// the exchange on the stream worked, not what came of the order, so a drain with no daemon still
// ends with 1. Purge and the two accounting switches also answer with one int: purge sends it
// before it acts, the switches after.
CMnotifyInboundTransaction::~CMnotifyInboundTransaction() = default;

void CMnotifyInboundTransaction::do_command() {
    wq::CMnotifyBody body;
    if (!wq::decode_body(*stream(), body)) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive CM name from master.\n");
        status_ = 0;
        return;
    }
    status_ = 1;
    dprintfx(D_SCHEDD, "CM_NOTIFY: Received new central manager %s.\n", body.central_manager.c_str());
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->takeNewCentralManager(body.central_manager);
}

void DrainInboundTransaction::do_command() {
    status_ = 1;
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->drainCommand();
}

void ResumeInboundTransaction::do_command() {
    status_ = 1;
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->resumeCommand();
}

void FlushInboundTransaction::do_command() {
    status_ = 1;
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->flushCommand();
}

// ---- purge ---------------------------------------------------------------------------

namespace {

// A decoded element nobody else holds: a record goes with its last
// reference, any other element is deallocated.
void discard_element(Element* e) {
    if (!e) return;
    if (auto* c = dynamic_cast<Context*>(e)) {
        // The reference is taken only to be dropped again: with no other holder the count goes
        // from 0 to 1 and back to 0, and that last release ends the record.
        c->get_ref(nullptr);
        c->rel_ref(nullptr);
    } else {
        e->deallocate();
    }
}

}  // namespace

ControlInboundTransaction::~ControlInboundTransaction() = default;

void ControlInboundTransaction::do_command() {
    WqStream& s = *stream();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) {
        dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from wqctl.\n");
        status_ = 0;
        return;
    }
    // From here on each return frees the element through discard_element(). parms below is a typed
    // view of the same object and must not outlive held.
    std::unique_ptr<Element, void (*)(Element*)> held(e, &discard_element);
    // Null for an element of another kind. The method goes on all the same, because the refusal is
    // answered further down.
    auto* parms = dynamic_cast<CtlParms*>(e);
    KxDaemon* d = KxDaemon::theKxDaemon;
    std::shared_ptr<const ConfigSnapshot> cfg = d ? d->theConfig() : nullptr;
    Vector<String> admins;
    if (cfg)
        for (const String& a : cfg->cluster().getList(wq::setting::WAVEQ_ADMIN)) admins.insert(a);
    const PeerIdentity* id = s.peer_identity();
    // Serves the log line only; admin_match() makes the decision. An unauthenticated connection
    // shows as -1.
    const long uid = id && id->authenticated ? static_cast<long>(id->uid) : -1;
    const bool allowed = admin_match(&admins);
    if (!allowed) dprintfx(D_ALWAYS, "PURGE: Only WQ admin is permitted to issue control commands (uid %ld).\n", uid);
    // The answer is 1 only for an administrator who sent CtlParms. status_ records the sending: a
    // refused user gets 0, yet status_ is 1 if that 0 went out.
    status_ = KxDaemon::send_ack(s, allowed && parms ? 1 : 0) ? 1 : 0;
    if (!allowed || !parms || !d) return;
    // The answer 1 has already gone out here, so an empty host list shows only in the log.
    if (parms->hosts.size() == 0) {
        dprintfx(D_ALWAYS, "PURGE: No host specified.\n");
        return;
    }
    for (int i = 0; i < parms->hosts.size(); ++i) {
        dprintfx(D_ALWAYS, "PURGE: Purging machine %s.\n", parms->hosts[i].c_str());
        d->purgeCommand(parms->hosts[i].c_str());
    }
}

// ---- accounting switches -------------------------------------------------------------

namespace {

// Reads the switch and answers; the bit is set or cleared for an integer.
int accounting_switch(WqStream& s, int code, unsigned bit, const char* who, const char* off, const char* on) {
    wq::ControlSwitchBody body(code);
    wq::BodyFree freed(body);
    if (!wq::decode_body(s, body) || !body.value) {
        // The bit picks the name in this message, so a third switch built on this function would
        // be logged as the reservation one.
        dprintfx(
            D_ALWAYS, "%s: Error routing control value for %s\n", who,
            bit == HistoryFile::JOB_ACCOUNTING ? "ControlAccountingCommand" : "ControlReservationAccountingCommand");
        return 0;
    }
    int value = 0;
    KxDaemon* d = KxDaemon::theKxDaemon;
    // on_off() fills value and tells whether the element could be read as a switch: 0 clears the
    // bit, 5 sets it. When it returns false the bits stay as they are, and the answer below is
    // still 1.
    if (d && body.on_off(value)) {
        dprintfx(D_ALWAYS, "%s\n", value == 0 ? off : on);
        if (value == 0)
            d->clearAccountingBits(bit);
        else
            d->setAccountingBits(bit);
    }
    return KxDaemon::send_ack(s, 1) ? 1 : 0;
}

}  // namespace

void ControlAccountingCommand::do_command() {
    status_ = accounting_switch(*stream(), wq::TC_ControlAccounting, HistoryFile::JOB_ACCOUNTING,
                                "virtual void ControlAccountingCommand::do_command()",
                                "Request received to disable accounting", "Request received to resume accounting");
}

void ControlReservationAccountingCommand::do_command() {
    status_ = accounting_switch(*stream(), wq::TC_ControlReservationAccounting, HistoryFile::RESERVATION_ACCOUNTING,
                                "virtual void ControlReservationAccountingCommand::do_command()",
                                "Request received to disable reservation accounting",
                                "Request received to resume reservation accounting");
}
