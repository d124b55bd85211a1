// The central manager's step orders and the job list of a resynchronisation
// (fwork/BodiesCmOrders.h).
#include "fwork/BodiesCmOrders.h"

#include "util/Element.h"
#include "util/TransactionCodes.h"
#include "util/WqSpecification.h"

namespace wq {

const char* JobRemoveBody::name() const {
    return trans_code_label(TC_JobRemove);
}

const char* JobPrioBody::name() const {
    return trans_code_label(TC_JobPrio);
}

const char* JobFlagsBody::name() const {
    return trans_code_label(TC_JobFlags);
}

const char* RemoveDuplicateRemoteJobBody::name() const {
    return trans_code_label(TC_RemoveDuplicateRemoteJobCmd);
}

const char* JobBindBody::name() const {
    return trans_code_label(TC_JobBind);
}

const char* ChangeReservationBody::name() const {
    return trans_code_label(TC_ChangeReservation);
}

bool ChangeReservationBody::route(BodyRoute& r) {
    return r.item("reservation", reservation, WQ_TYPE_RESERVATION);
}

const char* RemoveReservationBody::name() const {
    return trans_code_label(TC_RemoveReservation);
}

namespace {

bool is_end(Element* e, int value) {
    int v = 0;
    return e && e->type() == WQ_TYPE_INTEGER && e->to_int(v) && v == value;
}

}  // namespace

bool SendAllJobsAnswer::route(BodyRoute& r) {
    // A decode does not know the count: it reads elements until the marker,
    // and the marker is told from a job by its kind.
    if (outgoing || !jobs.empty()) {
        for (Element*& j : jobs) {
            if (guard) guard(j, true);
            const bool ok = r.item("job", j, WQ_TYPE_JOB);
            if (guard) guard(j, false);
            if (!ok) return false;
        }
        return r.marker("end", kEndOfList);
    }
    for (;;) {
        Element* e = nullptr;
        if (!r.item("job", e, 0)) return false;
        if (is_end(e, kEndOfList)) {
            e->deallocate();
            return true;
        }
        if (!e || e->sub_type() != WQ_TYPE_JOB || static_cast<int>(jobs.size()) >= kMaxJobs) {
            // What was decoded so far goes when the failed body is freed.
            if (e) jobs.push_back(e);
            return false;
        }
        jobs.push_back(e);
    }
}

}  // namespace wq
