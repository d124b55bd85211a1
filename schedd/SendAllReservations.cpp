// The central manager's request for this daemon's reservations
// (SendAllReservations.h).
#include "SendAllReservations.h"

#include "KxDaemon.h"
#include "util/Debug.h"
#include "util/Machine.h"
#include "util/WqStream.h"

void SendAllReservationsInboundTransaction::do_command() {
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqStream* s = stream();
    if (s) s->skiprecord();
    const char* cm = machine() ? machine()->name().c_str() : "(unknown)";
    status_ = s && KxDaemon::send_ack(*s, 1) > 0 ? 1 : 0;
    if (status_ <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to send acknowledgement to %s.\n", __PRETTY_FUNCTION__, cm);
        return;
    }
    dprintfx(D_ALWAYS, "RES: SendAllReservations from %s answered; %d reservations here are not sent back.\n", cm,
             d ? d->reservationCount() : 0);
}
