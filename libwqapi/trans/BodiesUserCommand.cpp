// The user-command bodies (trans/BodiesUserCommand.h).
#include "trans/BodiesUserCommand.h"

#include "model/WqRecordNumbers.h"
#include "net/TransactionCodes.h"
#include "records/MakeReservationParms.h"
#include "trans/BodiesMoveJob.h"

namespace wq {

// Ties each user command's transaction code to the kind of its one parameter record, and moves
// that record over the wire. UserCommandBody keeps only the code; route and name both derive what
// they need from it on each call. The switch also covers codes such as TC_Hold and
// TC_MakeReservation, which the body catalogue gives to other body classes.
int user_command_parms_kind(int code) {
    switch (code) {
        case TC_Prio:
            return WQ_TYPE_PRIO_PARMS;
        case TC_Remove:
            return WQ_TYPE_CANCEL_PARMS;
        case TC_Hold:
            return WQ_TYPE_HOLD_PARMS;
        case TC_OrderUser:
            return WQ_TYPE_FAVORUSER_PARMS;
        case TC_OrderJob:
            return WQ_TYPE_FAVORJOB_PARMS;
        case TC_Start:
            return WQ_TYPE_START_PARMS;
        case TC_PreemptJob:
            return WQ_TYPE_PREEMPT_PARMS;
        case TC_RemoveReservation:
            return WQ_TYPE_REMOVE_RESERVATION_PARMS;
        case TC_MakeReservation:
            return WQ_TYPE_MAKE_RESERVATION_PARMS;
        case TC_ChangeReservation:
            return WQ_TYPE_CHANGE_RESERVATION_PARMS;
        case TC_JobBind:
            return WQ_TYPE_BIND_PARMS;
        case TC_CkptOrder:
            return WQ_TYPE_CKPT_PARMS;
        case TC_MoveJob:
            return WQ_TYPE_MOVE_JOB_PARMS;
        default:
            return 0;
    }
}

const char* UserCommandBody::name() const {
    return trans_code_label(code);
}

// Kind 0 stops the route before the stream item is touched, so a body built with a code that has
// no case above fails without moving data. A new user command therefore needs its case there
// first.
bool UserCommandBody::route(BodyRoute& r) {
    const int kind = user_command_parms_kind(code);
    return kind != 0 && r.item("parms", parms, kind);
}

}  // namespace wq
