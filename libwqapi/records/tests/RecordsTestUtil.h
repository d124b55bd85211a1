// Helpers of the record tests: streams (memory and socket pair), a log
// capture, a field-by-field comparison of records and the sample job.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/Context.h"
#include "records/Job.h"

// Records the lines logged while it exists, with `flags` enabled.
class Capture {
public:
    explicit Capture(uint64_t flags = D_ALWAYS);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<std::string> lines() const;
    int count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The element form of e as one record in memory (record marks included),
// on a stream of route flag word *flag when one is given.
std::string encode_memory(Element* e, const unsigned* flag = nullptr);
// Decodes one element from bytes written by encode_memory; `consumed` tells
// whether the record held nothing more.
Element* decode_memory(const std::string& bytes, bool* consumed = nullptr);
// Sends e through a socket pair (a writer thread, this thread reads) and
// returns what arrived; `consumed` as above.
Element* socket_round_trip(Element* e, bool* consumed = nullptr);

// The XDR words of the element form, without record marks.
std::string encode_plain(Element* e);
std::string hex(const std::string& bytes);
std::string word(uint32_t w);
std::string text(const std::string& s);  // XDR string: length, bytes, padding

// Compares two elements field by field through their field tables, records
// and arrays recursively. Empty when equal, else where they differ.
std::string difference(Element* a, Element* b, const std::string& path = "");

// A three-step job of schedd host "sched.example.com", number 42: each step
// with step variables, two nodes (a master and a parallel task each), task
// instances, resource requirements, machine usages with adapter usages and
// a machine list with statuses, on the machines m1..m3.example.com (made
// here when missing).
Job* make_sample_job();
