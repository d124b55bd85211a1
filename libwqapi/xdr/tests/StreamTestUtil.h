// Helpers of the stream tests: descriptor pairs, temporary files, byte
// pictures of records, and a sample record holding every routed type.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "xdr/FileDesc.h"
#include "xdr/NetStream.h"
#include "xdr/Vector.h"
#include "xdr/WqStream.h"

// Two connected descriptors: [0] and [1].
struct DescPair {
    FileDesc* d[2] = {nullptr, nullptr};
};
DescPair make_socketpair(int type = SOCK_STREAM);
DescPair make_pipe();  // [0] reads, [1] writes

// A fresh path in a private temporary directory, removed with it at exit.
std::string temp_path(const char* name);

// Big-endian 32-bit words as bytes, the way XDR lays them out.
std::string words(std::initializer_list<uint32_t> w);
std::string hex(const std::string& bytes);
std::string bytes_of(const datum& d);

// Encodes with `fill` into a memory stream, ends the record with flush and
// returns the bytes.
std::string encode_record(const std::function<void(WqStream&)>& fill);

// One value of every type the streams route.
struct Sample {
    int i = 0;
    unsigned u = 0;
    long long ll = 0;
    unsigned long long ull = 0;
    long l = 0;
    unsigned long ul = 0;
    bool b = false;
    float f = 0;
    double d = 0;
    String s;
    String empty;
    char* text = nullptr;
    datum blob;
    char fixed[6] = {};
    Vector<int> ints;
    Vector<String> names;

    Sample() = default;
    Sample(const Sample&) = delete;
    Sample& operator=(const Sample&) = delete;
    ~Sample();

    // A sample whose texts and blob have the given sizes.
    static void fill(Sample& s, int seed, int text_len, unsigned blob_len);
    // Routes every field in order; 1 when all succeeded.
    int route(WqStream& st);
    bool same_as(const Sample& o) const;
};
