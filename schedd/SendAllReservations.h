// SendAllReservationsInboundTransaction (131, only from the central manager
// that runs now): the central manager asks for this daemon's reservations
// after either of them restarted. Answered 1, so that the central manager's
// queue to this daemon goes on; the reservations themselves would travel
// in a ReservationSync (132) of this daemon's own, which is not built: the
// count it holds is logged instead.
#pragma once

#include "fwork/TransAction.h"

class SendAllReservationsInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
