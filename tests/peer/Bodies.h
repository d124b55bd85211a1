// Transaction bodies in peer scripts: the library's own body types
// (trans/TransBody.h), written from `field=value` words and printed field
// by field, so that a script says `send JobNotRun step=s1.7.0` instead of
// typing each item, and reads `body JobNotRun step="s1.7.0" dispatch_time=0`.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "trans/TransBody.h"

namespace wqpeer {

using BodyFields = std::vector<std::pair<std::string, std::string>>;

// The body a script word names: a transaction code (decimal or 0x) or a
// body name (a code's name, or an answer's: Ack, GetJobidAnswer, JcfFlag).
// Null with `why` when there is none; `code` gets its code (-1 for an
// answer).
std::unique_ptr<wq::TransBody> body_named(const std::string& word, int& code, std::string& why);

// Whether `fields` can be written into the body: every name is one of its
// settable items (numbers and texts; records are written with `record`
// lines instead) and every value fits its item.
bool check_body_fields(wq::TransBody& body, const BodyFields& fields, std::string& why);
// Sets the named items; the others keep their defaults.
bool set_body_fields(wq::TransBody& body, const BodyFields& fields, std::string& why);

// The lines of a decoded body: "body NAME item=value ...", then the field
// dump of each element item that is a record.
std::vector<std::string> body_lines(wq::TransBody& body);
// Whether every name in `fields` is an item of the body.
bool check_body_names(wq::TransBody& body, const BodyFields& fields, std::string& why);
// Whether each named item of a decoded body has the given value; false
// with the first difference in `why`.
bool body_matches(wq::TransBody& body, const BodyFields& fields, std::string& why);

}  // namespace wqpeer
