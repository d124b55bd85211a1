// Field dumps of decoded elements: one line per value, so that a test can
// grep what a daemon sent without a decoder of its own for every
// transaction.
//
//   record 30 Job                 a record: kind and kind name
//   22001 = 5                     a field: its number and value
//   22002 = "text"                texts quoted (escapes as in scripts)
//   25001 = [1, 2, 3]             an array of plain values
//   40000 = records 2             an array of records, then each member:
//   40000[0] = record 50 Step
//   40000[0].40006 = 3            fields of nested records by path
//   end-record 30
//
// A record of a kind that has a factory in this process is made by it (the
// model's own class, decoded by its own table) and its table fields are
// printed in table order. Every other record kind is made as a capturing
// record that keeps each field as it arrived, in wire order.
#pragma once

#include <string>
#include <vector>

#include "model/Context.h"

namespace wqpeer {

// Registers the capturing record for every record kind that has no
// factory yet; called once, before the first decode.
void install_capture_factories();

// The lines of one element: a record as above; a plain value as
// "<kind> <value>" (int 5, int64 7, float 1.5, string "x", null,
// undefined, array int [1, 2]).
std::vector<std::string> dump_element(Element* e);

// The value text of a plain element (5, "x", [1, 2], null).
std::string value_text(Element* e);

// Gives an element up: a record made by a decode (reference count 0) is
// deleted, a plain element too.
void release_element(Element* e);

// A record that keeps every field it is given, for kinds this process has
// no class for.
class CaptureRecord : public Context {
public:
    explicit CaptureRecord(int kind) : kind_(kind) {}
    ~CaptureRecord() override;
    int sub_type() const override { return kind_; }
    // Reads one field's value into the list, a null value included (the
    // model's own decode drops nulls before insert sees them).
    int decode(WQ_Specification spec, WqStream& s) override;
    // Keeps e (a record with a reference of its own); never refuses.
    int insert(WQ_Specification spec, Element* e) override;
    const std::vector<std::pair<int, Element*>>& captured() const { return fields_; }

private:
    int kind_;
    std::vector<std::pair<int, Element*>> fields_;
};

}  // namespace wqpeer
