// libFuzzer target for the record decoder: any bytes, read as a sequence of
// records through a memory stream, must decode or fail cleanly (no crash,
// no leak, no read past the input). What decodes must encode again and read
// back the same, so the decoders and encoders agree on every wire form.
//
// The first input byte chooses the order in which the value kinds are read;
// the rest is the record-marked stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "log/Printer.h"
#include "model/Element.h"
#include "xdr/NetStream.h"
#include "xdr/Vector.h"
#include "xdr/WqStream.h"

namespace {

enum Kind { kInt, kInt64, kBool, kDouble, kString, kText, kOpaque, kIntVector, kStringVector, kElement, kKinds };

// One decoded value of any kind.
struct Value {
    Kind kind = kInt;
    int i = 0;
    long long ll = 0;
    bool b = false;
    double d = 0;
    String s;
    char* text = nullptr;
    datum blob;
    Vector<int> ints;
    Vector<String> names;
    Element* e = nullptr;

    explicit Value(Kind k) : kind(k) {}
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

    int route(WqStream& st) {
        switch (kind) {
            case kInt:
                return st.route(i);
            case kInt64:
                return st.route(ll);
            case kBool:
                return st.route(b);
            case kDouble:
                return st.route(d);
            case kString:
                return st.route(s);
            case kText:
                return st.route(text);
            case kOpaque:
                return st.route(blob);
            case kIntVector:
                return st.route(ints);
            case kStringVector:
                return st.route(names);
            case kElement:
                return st.route(e);
            case kKinds:
                break;
        }
        return 0;
    }
    // Releases what decoding allocated, through the stream's free mode.
    void release(WqStream& st) {
        st.free_mode();
        route(st);
        st.decode();
    }
    bool same_as(const Value& o) const {
        switch (kind) {
            case kInt:
                return i == o.i;
            case kInt64:
                return ll == o.ll;
            case kBool:
                return b == o.b;
            case kDouble:
                return std::memcmp(&d, &o.d, sizeof d) == 0;
            case kString:
                return s == o.s;
            case kText:
                return std::strcmp(text, o.text) == 0;
            case kOpaque:
                // An empty blob may have no bytes at all (memcmp must not see null).
                return blob.size == o.blob.size &&
                       (blob.size == 0 || std::memcmp(blob.bytes, o.blob.bytes, blob.size) == 0);
            case kIntVector:
                if (ints.size() != o.ints.size()) return false;
                for (int k = 0; k < ints.size(); ++k)
                    if (ints[k] != o.ints[k]) return false;
                return true;
            case kStringVector:
                if (names.size() != o.names.size()) return false;
                for (int k = 0; k < names.size(); ++k)
                    if (!(names[k] == o.names[k])) return false;
                return true;
            case kElement:
                return (e == nullptr) == (o.e == nullptr);
            case kKinds:
                break;
        }
        return false;
    }
};

constexpr int kMaxRecords = 8;
constexpr int kMaxValuesPerRecord = 6;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        // Log lines are formatted (their code runs) but written nowhere.
        Printer::setDefPrinter(new Printer(nullptr, D_ALWAYS | D_STREAM));
        return true;
    }();
    (void)quiet;
    if (size < 1 || size > (1u << 20)) return 0;
    const unsigned plan = data[0];
    datum in{static_cast<unsigned>(size - 1), const_cast<char*>(reinterpret_cast<const char*>(data + 1))};

    // Pass 1: decode, keeping what succeeded record by record.
    std::vector<std::vector<Value*>> records;
    {
        WqStream r(in);
        for (int rec = 0; rec < kMaxRecords; ++rec) {
            std::vector<Value*> got;
            for (int k = 0; k < kMaxValuesPerRecord; ++k) {
                auto* v = new Value(static_cast<Kind>((plan + rec * 7 + k * 3) % kKinds));
                if (!v->route(r)) {
                    v->release(r);  // a failed decode leaves nothing behind, whatever it read
                    delete v;
                    break;
                }
                got.push_back(v);
            }
            records.push_back(std::move(got));
            if (r.at_eof() || !r.skiprecord()) break;
        }
    }

    // Pass 2: encode what was decoded, one record each, and read it back.
    WqStream w(new MemoryDesc());
    for (auto& rec : records) {
        for (Value* v : rec)
            if (!v->route(w)) __builtin_trap();  // a decoded value always encodes
        if (!w.endofrecord(false)) __builtin_trap();
    }
    datum out;
    if (!w.take_buffer(out)) __builtin_trap();
    {
        WqStream r(out);
        for (auto& rec : records) {
            for (Value* v : rec) {
                Value again(v->kind);
                if (!again.route(r) || !again.same_as(*v)) __builtin_trap();
                again.release(r);
            }
            if (!r.skiprecord()) __builtin_trap();
        }
        // Free what pass 1 allocated.
        r.free_mode();
        for (auto& rec : records)
            for (Value* v : rec) {
                v->route(r);
                delete v;
            }
    }
    delete[] out.bytes;
    return 0;
}
