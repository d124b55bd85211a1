// The gang matrix orders (GangMatrices.h) and the daemon's two gang hooks.
#include "gang/GangMatrices.h"

#include <ctime>
#include <string>
#include <vector>

#include "core/Startd.h"
#include "gang/Gee.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "net/TransactionCodes.h"
#include "records/GangSchedulingMatrix.h"
#include "records/Machine.h"
#include "trans/BodiesGang.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

const char* sender_of(const InboundTransAction& t) {
    return t.machine() ? t.machine()->name().c_str() : "(unknown)";
}

void hand_over(GangSchedulingMatrix* m) {
    if (Startd::theStartd)
        Startd::theStartd->newGangSchedulingMatrix(m);
    else
        m->rel_ref("GangMatrix");
}

// 104: one matrix.
class DeliverGangSchedulingMatrixIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        WqStream* s = stream();
        if (!s) return;
        wq::GangMatrixBody body;
        wq::BodyFree freed(body);
        const char* failed = nullptr;
        if (!wq::decode_body(*s, body, &failed)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive gang scheduling matrix from central manager at %s (%s).\n",
                     startdName, sender_of(*this), failed ? failed : "?");
            return;
        }
        auto* m = dynamic_cast<GangSchedulingMatrix*>(body.matrix);
        if (!m || !m->wellFormed()) {
            dprintfx(D_ALWAYS, "%s: The gang scheduling matrix from %s is not well formed; it is dropped.\n",
                     startdName, sender_of(*this));
            return;
        }
        // A decoded record belongs to no one yet: the reference taken here
        // is the one the daemon's hook takes over.
        m->get_ref("GangMatrix");
        body.matrix = nullptr;
        hand_over(m);
        status_ = 1;
    }
};

// 105 and 109: the count and the packed matrices.
template <int Code>
class GangSchedulingMatrixListIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        WqStream* s = stream();
        if (!s) return;
        wq::GangMatrixListBody body(Code);
        wq::BodyFree freed(body);
        const char* failed = nullptr;
        if (!wq::decode_body(*s, body, &failed)) {
            if (failed && std::string(failed) == "count")
                dprintfx(D_ALWAYS, "%s: Cannot receive gang scheduling matrix count from central manager at %s\n",
                         startdName, sender_of(*this));
            else
                dprintfx(D_ALWAYS, "Cannot receive gang scheduling matrix buffer from central manager at %s\n",
                         sender_of(*this));
            return;
        }
        std::vector<GangSchedulingMatrix*> matrices;
        String why;
        dprintfx(D_FULLDEBUG, "%s: Reading matricies from buffer\n", __PRETTY_FUNCTION__);
        if (!wq::unpack_gang_matrices(body.matrices, body.count, matrices, why)) {
            dprintfx(D_ALWAYS, "Unable to read gang scheduling matrix from buffer (%s) sent by %s\n", why.c_str(),
                     sender_of(*this));
            return;
        }
        for (GangSchedulingMatrix* m : matrices) hand_over(m);
        status_ = 1;
    }
};

// 106: the cancellation of one matrix.
class CancelGangSchedulingMatrixIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        WqStream* s = stream();
        if (!s) return;
        wq::GangMatrixCancelBody body(wq::TC_CancelGangSchedulingMatrixCmd);
        wq::BodyFree freed(body);
        const char* failed = nullptr;
        if (!wq::decode_body(*s, body, &failed)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive gang scheduling matrix cancellation from %s (%s).\n", startdName,
                     sender_of(*this), failed ? failed : "?");
            return;
        }
        auto* c = dynamic_cast<GangSchedulingMatrixCancellation*>(body.cancellation);
        if (!c) return;
        if (Startd::theStartd) Startd::theStartd->cancelGangSchedulingMatrix(static_cast<long>(c->idTime()));
        status_ = 1;
    }
};

std::string when(long t) {
    time_t tt = static_cast<time_t>(t);
    char buf[64];
    if (!ctime_r(&tt, buf)) return std::to_string(t);
    std::string out(buf);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

namespace startd {

CommandRun gang_matrix_handler(int code) {
    switch (code) {
        case wq::TC_DeliverGangSchedulingMatrixCmd:
            return &CommandDriver<DeliverGangSchedulingMatrixIn>::run;
        case wq::TC_DeliverGangSchedulingMatrixListCmd:
            return &CommandDriver<GangSchedulingMatrixListIn<wq::TC_DeliverGangSchedulingMatrixListCmd>>::run;
        case wq::TC_SendGangSchedulingMatrixCmd:
            return &CommandDriver<GangSchedulingMatrixListIn<wq::TC_SendGangSchedulingMatrixCmd>>::run;
        case wq::TC_CancelGangSchedulingMatrixCmd:
            return &CommandDriver<CancelGangSchedulingMatrixIn>::run;
        default:
            return nullptr;
    }
}

}  // namespace startd

// The slots a matrix gives one machine, CPU by CPU, slice by slice ("-"
// for an idle slot): "cpu 0: node1.2.0 -, cpu 1: - -".
static std::string row_text(const GangSchedulingMatrix& m, const String& machine) {
    const NodeSchedule* row = m.node(machine);
    if (!row) return "no row";
    std::string out;
    for (int c = 0; c < row->cpuCount(); ++c) {
        if (c > 0) out += ", ";
        out += "cpu " + std::to_string(c) + ":";
        for (int k = 0; k < row->timeSliceCount(c); ++k) {
            const String& step = row->sliceStep(c, k);
            out += " " + std::string(step.length() > 0 ? step.c_str() : "-");
        }
    }
    return out;
}

void Startd::newGangSchedulingMatrix(GangSchedulingMatrix* matrix) {
    if (!matrix) return;
    // What the central manager's slots say of this machine, executor or not.
    if (Machine* me = myMachine())
        dprintfx(D_FULLDEBUG, "Startd: Gang Scheduling Matrix %s gives %s: %s\n", when(matrix->idTime()).c_str(),
                 me->name().c_str(), row_text(*matrix, me->name()).c_str());
    if (!gee_) {
        dprintfx(D_ALWAYS, "%s: Gang Scheduling Matrix received by Startd but no GEE is present\n",
                 __PRETTY_FUNCTION__);
        matrix->rel_ref("Startd");
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: Gang Scheduling Matrix received by Startd\n", __PRETTY_FUNCTION__);
    gee_->newGangSchedulingMatrix(matrix);
}

void Startd::cancelGangSchedulingMatrix(long time) {
    // Logged executor or not, as a matrix given is.
    dprintfx(D_FULLDEBUG, "Startd: Gang Scheduling Matrix %s is cancelled\n", when(time).c_str());
    if (!gee_) {
        dprintfx(D_ALWAYS, "%s: Cancel Gang Scheduling Matrix command received by Startd but no GEE is present\n",
                 __PRETTY_FUNCTION__);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: Cancel Gang Scheduling Matrix command received by Startd for: %s\n", __PRETTY_FUNCTION__,
             when(time).c_str());
    gee_->cancelGangSchedulingMatrix(time);
}
