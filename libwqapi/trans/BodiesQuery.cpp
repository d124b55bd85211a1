// The query bodies (trans/BodiesQuery.h).
#include "trans/BodiesQuery.h"

#include "model/Context.h"
#include "model/Element.h"
#include "model/WqRecordNumbers.h"
#include "net/TransactionCodes.h"
#include "xdr/WqStream.h"

namespace wq {

const char* QueryRequestBody::name() const {
    return trans_code_label(code);
}

bool QueryRequestBody::route(BodyRoute& r) {
    return r.item("parms", parms, WQ_TYPE_QUERY_PARMS);
}

const char* QueryMatrixRequestBody::name() const {
    return trans_code_label(TC_QueryMatrix);
}

bool QueryMatrixRequestBody::route(BodyRoute& r) {
    return r.item("expanded", expanded) && r.item("parms", parms, WQ_TYPE_QUERY_PARMS);
}

// The objects already held are written (or printed, or freed) in order;
// past them one more element is offered as the ending integer. A decode
// replaces that element with what it read: a record joins the objects (or
// goes to `each`) and the walk goes on, an integer element is the ending and ends the walk.
bool QueryAnswerBody::route(BodyRoute& r) {
    for (size_t i = 0;; ++i) {
        if (i < objects.size()) {
            if (!r.item("object", objects[i], 0)) return false;
            continue;
        }
        if (objects.size() + received >= static_cast<size_t>(kQueryMaxObjects)) return false;
        Element* given = Element::allocate_int(ending);
        Element* e = given;
        bool ok = r.item("ending", e, 0);
        if (e == given) {
            // Written, printed, or a decode that failed: still ours.
            given->deallocate();
            return ok;
        }
        // Freed (e null), or decoded: the offered element is gone.
        if (!ok) return false;
        if (!e) return true;
        int v = 0;
        if (e->type() == WQ_TYPE_INTEGER && e->to_int(v)) {
            ending = v;
            e->deallocate();
            return true;
        }
        auto* c = dynamic_cast<Context*>(e);
        if (!c) {
            e->deallocate();
            return false;
        }
        if (each) {
            ++received;
            if (!each(c)) return false;
            continue;
        }
        objects.push_back(e);
    }
}

QueryAnswerWriter::QueryAnswerWriter(WqStream& s) : s_(s) {
    s_.encode();
}

bool QueryAnswerWriter::object(Element* e) {
    return e && s_.route(e);
}

bool QueryAnswerWriter::ending(int indicator) {
    Element* m = Element::allocate_int(indicator);
    int ok = s_.route(m);
    m->deallocate();
    return ok != 0;
}

bool QueryAnswerWriter::finish() {
    return s_.endofrecord(true) != 0;
}

}  // namespace wq
