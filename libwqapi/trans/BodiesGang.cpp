// The gang matrix and forwarded-message bodies (trans/BodiesGang.h), and
// the packing of matrices into the opaque block of 105 and 109.
#include "trans/BodiesGang.h"

#include "model/Element.h"
#include "model/WqRecordNumbers.h"
#include "net/TransactionCodes.h"
#include "records/GangSchedulingMatrix.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace wq {

namespace {

// Routes the bodies of the matrix and forwarded-message traffic, and turns lists of matrices into
// one opaque block and back. A sender calls pack_gang_matrices and puts the bytes and the returned
// count into a GangMatrixListBody; the receiver passes that count and block to
// unpack_gang_matrices, which keeps all of the matrices or none. Both sides set the same route
// flag on their stream. Name lists go through one helper that bounds the count before sizing the
// vector.
bool names(BodyRoute& r, const char* what, std::vector<String>& v) {
    int count = static_cast<int>(v.size());
    if (!r.item("count", count)) return false;
    // The count is bounded before anything is made for it.
    if (count < 0 || count > kMaxHierarchicalDestinations) return false;
    v.resize(static_cast<size_t>(count));
    for (String& s : v)
        if (!r.item(what, s, kMaxBodyNameLength)) return false;
    return true;
}

}  // namespace

const char* GangMatrixBody::name() const {
    return trans_code_label(TC_DeliverGangSchedulingMatrixCmd);
}

bool GangMatrixBody::route(BodyRoute& r) {
    return r.item("matrix", matrix, WQ_TYPE_GANG_SCHEDULING_MATRIX);
}

const char* GangMatrixCancelBody::name() const {
    return trans_code_label(code);
}

bool GangMatrixCancelBody::route(BodyRoute& r) {
    return r.item("cancellation", cancellation, WQ_TYPE_GANG_MATRIX_CANCELLATION);
}

const char* GangMatrixListBody::name() const {
    return trans_code_label(code);
}

bool GangMatrixListBody::route(BodyRoute& r) {
    if (!r.item("count", count)) return false;
    if (count < 0 || count > kMaxGangMatrices) return false;
    // An empty list is the count alone, both when written and when read, so a sender with matrices
    // to deliver must set the count as well as the block.
    if (count == 0) return true;
    return r.item("matrices", matrices, kMaxGangMatrixBytes);
}

const char* HierarchicalMessageBody::name() const {
    return trans_code_label(TC_HierarchicalMessage);
}

bool HierarchicalMessageBody::route(BodyRoute& r) {
    return r.item("originator", originator, kMaxBodyNameLength) && names(r, "destination", destinations) &&
           r.item("data", data, 0);
}

const char* HierarchicalFailureBody::name() const {
    return trans_code_label(TC_HierarchicalFailure);
}

bool HierarchicalFailureBody::route(BodyRoute& r) {
    return r.item("originator", originator, kMaxBodyNameLength) && r.item("data_kind", data_kind) &&
           r.item("data_id", data_id, kMaxBodyNameLength) && names(r, "unreached", unreached);
}

// Returns 0 both when no matrix matches and when the stream fails; bytes is empty in either case,
// since it is filled only at the end.
int pack_gang_matrices(const std::vector<GangSchedulingMatrix*>& matrices, const String& machine, std::string& bytes) {
    bytes.clear();
    WqStream s(new MemoryDesc());
    s.set_route_flag(kGangMatrixListRouteFlag);
    int count = 0;
    for (GangSchedulingMatrix* m : matrices) {
        if (!m) continue;
        if (machine.length() > 0 && !m->node(machine)) continue;
        if (!m->route(s)) return 0;
        ++count;
    }
    if (count == 0) return 0;
    // The record has to be closed before the buffer is taken, so that the block holds a complete
    // record.
    if (!s.endofrecord(true)) return 0;
    datum d;
    if (!s.take_buffer(d)) return 0;
    bytes.assign(d.bytes ? d.bytes : "", d.size);
    // The taken buffer belongs to this function, and bytes already holds its own copy.
    delete[] d.bytes;
    return count;
}

bool unpack_gang_matrices(const datum& block, int count, std::vector<GangSchedulingMatrix*>& out, String& why) {
    out.clear();
    // Each failure inside or after the loop runs this, so the references on matrices already
    // accepted are dropped and the caller never sees a partial list.
    auto give_back = [&out] {
        for (GangSchedulingMatrix* m : out) m->rel_ref("unpack");
        out.clear();
    };
    if (count < 0 || count > kMaxGangMatrices) {
        why = String::format("a count of %d matrices", count);
        return false;
    }
    if (count == 0) return true;
    if (!block.bytes || block.size == 0) {
        why = "an empty matrix block";
        return false;
    }
    WqStream s(block);
    s.set_route_flag(kGangMatrixListRouteFlag);
    for (int i = 0; i < count; ++i) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            why = String::format("matrix %d of %d could not be read", i + 1, count);
            give_back();
            return false;
        }
        auto* m = dynamic_cast<GangSchedulingMatrix*>(e);
        if (!m) {
            why = String::format("an element of kind %d (%s) where a matrix was expected", e->sub_type(),
                                 type_to_string(e->sub_type()));
            // This element has not been given a reference yet, so it is discarded rather than
            // released; the matrices before it go through give_back.
            discard_element(e);
            give_back();
            return false;
        }
        m->get_ref("unpack");  // a decoded record comes without one
        if (!m->wellFormed()) {
            why = String::format("matrix %d of %d is not well formed", i + 1, count);
            // The malformed matrix is not in out yet, so give_back would miss it and its reference
            // is dropped here.
            m->rel_ref("unpack");
            give_back();
            return false;
        }
        out.push_back(m);
    }
    // This read is meant to fail. With a count of 2 and a block of three matrices, the loop stops
    // after two, an integer can still be read, and the whole block is refused.
    int extra = 0;
    if (s.route(extra)) {
        why = "bytes after the announced matrices";
        give_back();
        return false;
    }
    return true;
}

// A fanout below 1 counts as 1, and one above the number of destinations is cut to that number, so
// no run is empty.
std::vector<std::vector<String>> hierarchical_split(const std::vector<String>& destinations, int fanout) {
    std::vector<std::vector<String>> parts;
    if (destinations.empty()) return parts;
    if (fanout < 1) fanout = 1;
    size_t n = destinations.size();
    size_t k = static_cast<size_t>(fanout) < n ? static_cast<size_t>(fanout) : n;
    size_t at = 0;
    for (size_t i = 0; i < k; ++i) {
        // The first n % k runs take one extra name: 7 destinations with fanout 3 give runs of 3, 2
        // and 2, starting at 0, 3 and 5.
        size_t len = n / k + (i < n % k ? 1 : 0);
        parts.emplace_back(destinations.begin() + static_cast<long>(at),
                           destinations.begin() + static_cast<long>(at + len));
        at += len;
    }
    return parts;
}

}  // namespace wq
