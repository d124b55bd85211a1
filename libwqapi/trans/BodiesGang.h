// The bodies of the gang matrix traffic between the central manager and
// the start daemons, and of the forwarded messages between masters. The
// wire form is listed in docs/protocol.md.
//
//   DeliverGangSchedulingMatrixCmd (104)      one matrix record
//   DeliverGangSchedulingMatrixListCmd (105)  a count and, when it is at
//   SendGangSchedulingMatrixCmd (109)         least 1, an opaque block of
//                                             that many matrix records
//   CancelGangSchedulingMatrixCmd (106)       one cancellation record
//   CannotSendGangSchedulingMatrixCmd (107)   one cancellation record that
//                                             names the undelivered matrix
//   HierarchicalMessage (103)                 the originator, the
//                                             destinations, and the data
//                                             (a matrix or a cancellation)
//   HierarchicalFailure (102)                 the originator, the data's
//                                             kind and id, the machines not
//                                             reached
//
// The matrix block is packed and unpacked here, once: a decoded matrix is
// handed on only when its shape is sound (GangSchedulingMatrix::wellFormed).
#pragma once

#include <string>
#include <vector>

#include "base/String.h"
#include "trans/TransBody.h"

class Element;
class GangSchedulingMatrix;

namespace wq {

// Route flag word of the packed matrices: version 3, kind 4, code 105.
inline constexpr unsigned kGangMatrixListRouteFlag = 0x34000069u;
// Most matrices and bytes a matrix block may hold.
inline constexpr int kMaxGangMatrices = 1024;
inline constexpr unsigned kMaxGangMatrixBytes = 16u << 20;
// Most destinations of a forwarded message.
inline constexpr int kMaxHierarchicalDestinations = 65536;

// 104: one GangSchedulingMatrix record.
struct GangMatrixBody : TransBody {
    Element* matrix = nullptr;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// 106 and 107: one GangSchedulingMatrixCancellation record.
struct GangMatrixCancelBody : TransBody {
    int code;
    Element* cancellation = nullptr;
    explicit GangMatrixCancelBody(int c) : code(c) {}
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// 105 and 109: the count, then (count at least 1) the packed block.
struct GangMatrixListBody : TransBody {
    int code;
    int count = 0;
    datum matrices{};
    explicit GangMatrixListBody(int c) : code(c) {}
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// 103: a message forwarded from master to master along a tree of its
// destinations. Each hop delivers the data to its own machine and sends the
// message on to the first machine of each part of the rest.
struct HierarchicalMessageBody : TransBody {
    String originator;
    std::vector<String> destinations;
    Element* data = nullptr;  // a GangSchedulingMatrix or a cancellation
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// 102: machines a forwarded message did not reach, reported back to the
// originator's master.
struct HierarchicalFailureBody : TransBody {
    String originator;
    int data_kind = 0;  // the record kind of the data
    String data_id;     // the data's identifier time, as text
    std::vector<String> unreached;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// Packs the matrices whose node list names `machine` (all of them when it
// is empty) into `bytes`; the count packed.
int pack_gang_matrices(const std::vector<GangSchedulingMatrix*>& matrices, const String& machine, std::string& bytes);
// Unpacks `count` matrices from the block. Each one kept holds the
// reference the decode made. False, with nothing kept, when the block does
// not hold that many well-formed matrices and nothing else; the reason in
// `why`.
bool unpack_gang_matrices(const datum& block, int count, std::vector<GangSchedulingMatrix*>& out, String& why);

// The parts a message to `destinations` is sent on in: the destinations
// cut into at most `fanout` runs of nearly equal length, in order. The
// first machine of each run receives the run.
std::vector<std::vector<String>> hierarchical_split(const std::vector<String>& destinations, int fanout);

}  // namespace wq
