// One fuzzer input run as an inbound transaction of a daemon in memory:
// the first byte is the code (so that seeds keep their meaning), the second
// picks the sending machine and, by its high bit, a daemon (uid 0) or a
// user; the rest is the record the handler reads. Shared by the daemons'
// inbound fuzzers.
#pragma once

#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/PeerIdentity.h"
#include "records/Machine.h"
#include "trans/CommandDriver.h"
#include "xdr/WqStream.h"

namespace wqfuzz {

// False when the input names no code of the table (nothing ran).
inline bool run_inbound(const CommandTable& table, const std::vector<Machine*>& senders, const uint8_t* data,
                        size_t size) {
    if (size < 2 || senders.empty()) return false;
    const CommandTableEntry* entry = table.lookup(data[0]);
    if (!entry) return false;
    Machine* sender = senders[(data[1] & 0x7f) % senders.size()];
    PeerIdentity id;
    id.authenticated = true;
    id.method = PeerIdentity::kMunge;
    id.uid = (data[1] & 0x80) ? 1000 : 0;
    id.gid = id.uid;
    std::vector<char> buf(data + 2, data + size);
    buf.resize(buf.size() + 4096);  // room for the handler's answer
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    {
        WqStream s(&x);
        s.set_peer_identity(&id);
        s.set_record_limit(1 << 20);
        entry->run(s, sender, nullptr);
        s.set_peer_identity(nullptr);
    }
    xdr_destroy(&x);
    return true;
}

}  // namespace wqfuzz
