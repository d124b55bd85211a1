// An element's wire form kept in memory, so that a record guarded by a lock
// can be sent without holding the lock across the network write: encode it
// under the lock, release, then write the copy. The copy is what a direct
// route on the destination stream would send at that moment: it is made
// with that stream's route flag, protocol level, peer identity, list mode,
// directives and field filter, and with the route filter stamped on it
// (StreamRoute).
//
//   EncodedElement copy;
//   m->machine_lock().pr();
//   bool ok = copy.encode(stream, m);
//   m->machine_lock().v();
//   if (ok) ok = copy.write(stream);
#pragma once

#include <cstddef>
#include <vector>

class Element;
class WqStream;

class EncodedElement {
public:
    // Largest copy kept: what the destination stream accepts as one block.
    static constexpr size_t kMaxSize = size_t(64) << 20;

    // Encodes e as `like` would now; replaces an earlier copy. False (and
    // an empty copy) when the element cannot be encoded or is larger than
    // kMaxSize.
    bool encode(WqStream& like, Element* e);
    // Appends the copy to the record `to` is encoding. False when the
    // write fails or there is no copy.
    bool write(WqStream& to) const;

    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    const std::vector<char>& bytes() const { return bytes_; }
    void clear() { std::vector<char>().swap(bytes_); }

private:
    std::vector<char> bytes_;
};
