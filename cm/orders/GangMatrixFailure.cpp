// The delivery failure of a gang matrix (GangMatrixFailure.h).
#include "orders/GangMatrixFailure.h"

#include "core/cm.h"
#include "gang/GangScheduler.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "net/TransactionCodes.h"
#include "records/GangSchedulingMatrix.h"
#include "records/Machine.h"
#include "trans/BodiesGang.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

// Takes in the notice that a gang matrix was not delivered and passes its id to the gang
// scheduler. matrix_failure_handler supplies the driver that runs the inbound class; its
// do_command decodes the body and calls cm::failedToSendGangSchedulingMatrix, which forwards to
// the running Gang or logs.
class CannotSendGangSchedulingMatrixIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        WqStream* s = stream();
        if (!s) return;
        wq::GangMatrixCancelBody body(wq::TC_CannotSendGangSchedulingMatrixCmd);
        // Tied to this scope, so it covers the return after a failed decode too. Only the id is
        // passed on from the record, not a pointer into the body.
        wq::BodyFree freed(body);
        const char* failed = nullptr;
        if (!wq::decode_body(*s, body, &failed)) {
            dprintfx(D_ALWAYS, "CannotSendGangSchedulingMatrix: Cannot read the matrix id from %s (%s).\n",
                     machine() ? machine()->name().c_str() : "(unknown)", failed ? failed : "?");
            return;
        }
        // A missing record or one of another type gives null here, and the notice is dropped
        // without a log line.
        auto* c = dynamic_cast<GangSchedulingMatrixCancellation*>(body.cancellation);
        if (!c || !cm::thecm) return;
        status_ = 1;
        cm::thecm->failedToSendGangSchedulingMatrix(static_cast<long>(c->idTime()));
    }
};

}  // namespace

namespace cmgang {

CommandRun matrix_failure_handler() {
    return &CommandDriver<CannotSendGangSchedulingMatrixIn>::run;
}

}  // namespace cmgang

// The gang scheduler takes the matrix back, cancels it on its machines and
// sends it again (or discards it); without one the notice is ignored.
void cm::failedToSendGangSchedulingMatrix(long id) {
    if (Gang* g = running_gang()) {
        g->matrix_delivery_failed(static_cast<long long>(id));
        return;
    }
    dprintfx(D_ALWAYS,
             "cm::failedToSendGangSchedulingMatrix - gang matrix with id = %s could not be sent, but CM is not "
             "running the Gang Scheduler.  Notification ignored.\n",
             String::format("%ld", id).c_str());
}
