// Answers shared by the schedule daemon's handlers: one int acknowledgement,
// and the end-of-list marker that closes a list of jobs (an integer element
// of value 9, which no record kind uses as a first item).
#include "core/KxDaemon.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "trans/BodiesSchedd.h"
#include "xdr/WqStream.h"

int KxDaemon::send_ack(WqStream& s, int ack) {
    wq::AckBody answer(ack);
    return wq::encode_body(s, answer);
}

int KxDaemon::sendEndingInteger(WqStream& s) {
    Element* marker = Element::allocate_int(9);
    int rc = s.route(marker);
    if (marker) marker->deallocate();
    if (!rc) {
        dprintfx(D_ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
        return 0;
    }
    rc = s.endofrecord(true);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", s.get_fd());
    if (!rc) dprintfx(D_ALWAYS, "sendEndingInteger: Error routing end of record.\n");
    return rc;
}
