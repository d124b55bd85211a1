// Shared by the bodies of the record model.
#pragma once

#include "log/Debug.h"
#include "model/Element.h"

namespace model {

// Nesting depth of records and arrays being routed on this thread.
class DepthGuard {
public:
    DepthGuard();
    ~DepthGuard();
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    // False (after one log line) when the nesting is too deep.
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// The program name for the first argument of catalogued messages.
const char* program();

// The catalogued line for a field that failed to travel.
void log_route_failure(int spec, const char* where);

// Kinds that may be members of an array.
bool array_member_kind(int kind);

// Makes an empty plain element of a kind (not records); null for a kind
// that is no plain value.
Element* make_plain(int kind);

// Reads the body of an element whose kind word was read; unknown record
// kinds are skipped when `lenient`, leaving `e` null. `e` is the new
// element (null for a null element).
int decode_new(WqStream& s, int kind, Element*& e, bool lenient);

// Skips the body of an element whose kind word was read.
int skip_body(WqStream& s, int kind);
// Skips the fields of a record and its end marker (the sub_type was read).
int skip_fields(WqStream& s);

}  // namespace model
