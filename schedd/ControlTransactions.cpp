// Control orders from this machine's master (ControlTransactions.h).
#include "ControlTransactions.h"

#include "KxDaemon.h"
#include "fwork/BodiesSchedd.h"
#include "util/Debug.h"
#include "util/WqStream.h"

// Orders are carried out by the daemon object found through KxDaemon::theKxDaemon, and have no
// effect while that is null. Only the central manager notice reads a body; drain, resume and flush
// set their status and call the daemon directly.
CMnotifyInboundTransaction::~CMnotifyInboundTransaction() = default;

void CMnotifyInboundTransaction::do_command() {
    wq::CMnotifyBody body;
    if (!wq::decode_body(*stream(), body)) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive CM name from master.\n");
        status_ = 0;
        return;
    }
    // Status 1 means that the name was received, not that the daemon accepted it.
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
