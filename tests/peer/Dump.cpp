// Field dumps of decoded elements and the capturing record.
#include "Dump.h"

#include <charconv>
#include <deque>
#include <mutex>

#include "Script.h"

namespace wqpeer {

namespace {

// Decoded elements are turned into lines of text here, and record kinds without a class of their
// own are captured field by field. The factory below makes a CaptureRecord for such a kind, and
// install_capture_factories has to run before the first decode for that to happen. dump_element
// writes the outer line and hands records to dump_fields, which calls dump_value for each field,
// which in turn goes back to dump_fields for nested records. Plain values end in value_text. A
// caller that owns the element gives it up with release_element after the dump.
class CaptureFactory : public ElementFactory {
public:
    explicit CaptureFactory(int kind) : ElementFactory(kind) {}
    ~CaptureFactory() override = default;
    Context* make() const override { return new CaptureRecord(kind()); }
};

// Kinds that stand for plain values and so must not get a record factory.
bool is_value_kind(int k) {
    return k == WQ_TYPE_INTEGER || k == WQ_TYPE_STRING || (k >= WQ_TYPE_INT64 && k <= WQ_TYPE_UNDEFINED);
}

std::string number_text(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Built with the length, so a zero byte inside the text does not cut it short.
std::string string_of(const String& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

const char* member_name(int k) {
    switch (k) {
        case WQ_TYPE_INTEGER:
            return "int";
        case WQ_TYPE_INT64:
            return "int64";
        case WQ_TYPE_FLOAT:
            return "float";
        case WQ_TYPE_STRING:
            return "string";
        default:
            return type_to_string(k);
    }
}

std::string record_head(Context* c) {
    return "record " + std::to_string(c->sub_type()) + " " + c->type_name();
}

// Declared ahead because dump_value and dump_fields call each other.
void dump_fields(Context* c, const std::string& prefix, std::vector<std::string>& out, int depth);

// One field (or array member) at `path`: its line, then what it holds.
void dump_value(Element* e, const std::string& path, std::vector<std::string>& out, int depth) {
    // Records are told apart by class, so captured ones and the model's own take the same path.
    if (auto* c = dynamic_cast<Context*>(e)) {
        out.push_back(path + " = " + record_head(c));
        dump_fields(c, path + ".", out, depth + 1);
        return;
    }
    auto* a = dynamic_cast<ArrayElement*>(e);
    if (a && a->member_type() == WQ_TYPE_CONTEXT) {
        out.push_back(path + " = records " + std::to_string(a->size()));
        // The array does not add a level by itself; a member that is a record does, when
        // dump_value descends into it.
        for (int i = 0; i < a->size(); ++i) dump_value(a->at(i), path + "[" + std::to_string(i) + "]", out, depth);
        return;
    }
    out.push_back(path + " = " + value_text(e));
}

void dump_fields(Context* c, const std::string& prefix, std::vector<std::string>& out, int depth) {
    // Decoders stop at Element::kMaxDepth; the dump follows no deeper.
    if (depth > Element::kMaxDepth) {
        out.push_back(prefix + "... (deeper than " + std::to_string(Element::kMaxDepth) + " levels)");
        return;
    }
    if (const FieldTable* t = c->fields()) {
        t->for_each([&](const FieldTable::Field& f) {
            // A fetched value is released after its lines are made, which works because the lines
            // are text and keep no pointer to it. A field with no value gives no line.
            Element* v = c->fetch(static_cast<WQ_Specification>(f.spec));
            if (!v) return;
            dump_value(v, prefix + std::to_string(f.spec), out, depth);
            v->deallocate();
        });
    }
    // Captured values stay the property of the record, so unlike the fetched ones above they are
    // not released here.
    if (auto* cap = dynamic_cast<CaptureRecord*>(c))
        for (const auto& [spec, v] : cap->captured()) dump_value(v, prefix + std::to_string(spec), out, depth);
}

}  // namespace

// The counterpart of insert(): a record gives back the reference taken there, and any other
// element is deleted outright.
CaptureRecord::~CaptureRecord() {
    for (auto& f : fields_) {
        if (auto* c = dynamic_cast<Context*>(f.second))
            c->rel_ref("CaptureRecord");
        else
            delete f.second;
    }
}

int CaptureRecord::decode(WQ_Specification spec, WqStream& s) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    // A null pointer after a good decode means a null value came in. It is stored as a null
    // element, since insert() turns a null pointer down and the field would be lost.
    return insert(spec, e ? e : Element::allocate_null());
}

// From here the record is responsible for e. A field number that comes twice is kept twice, in
// order of arrival.
int CaptureRecord::insert(WQ_Specification spec, Element* e) {
    if (!e) return 0;
    if (auto* c = dynamic_cast<Context*>(e)) c->get_ref("CaptureRecord");
    fields_.emplace_back(static_cast<int>(spec), e);
    return 1;
}

void install_capture_factories() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The factories live as long as the process: the registry keeps them.
        static std::deque<CaptureFactory> factories;
        for (int k = 1; k < WQ_TYPE_BOUND; ++k) {
            // A kind that already has a factory keeps it, so its records are decoded by the
            // model's own class.
            if (is_value_kind(k) || ElementFactory::find(k)) continue;
            factories.emplace_back(k);
        }
    });
}

// Makes one line of text and never descends into records: a record, alone or in an array, is shown
// by its kind and name only.
std::string value_text(Element* e) {
    if (!e) return "null";
    if (auto* i = dynamic_cast<IntegerElement*>(e)) return std::to_string(i->value());
    if (auto* l = dynamic_cast<Int64Element*>(e)) return std::to_string(l->value());
    if (auto* f = dynamic_cast<FloatElement*>(e)) return number_text(f->value());
    if (auto* s = dynamic_cast<StringElement*>(e)) return quote(string_of(s->value()));
    if (auto* a = dynamic_cast<ArrayElement*>(e)) {
        std::string t = "[";
        for (int i = 0; i < a->size(); ++i) {
            if (i) t += ", ";
            Element* m = a->at(i);
            t += dynamic_cast<Context*>(m) ? record_head(static_cast<Context*>(m)) : value_text(m);
        }
        return t + "]";
    }
    if (auto* c = dynamic_cast<Context*>(e)) return record_head(c);
    if (e->type() == WQ_TYPE_UNDEFINED) return "undefined";
    if (e->type() == WQ_TYPE_NULL) return "null";
    return std::string("? kind ") + std::to_string(e->type());
}

// A single record gets a closing line, while records in an array are told apart by their index.
// The caller still owns e.
std::vector<std::string> dump_element(Element* e) {
    std::vector<std::string> out;
    if (auto* c = dynamic_cast<Context*>(e)) {
        out.push_back(record_head(c));
        dump_fields(c, "", out, 1);
        out.push_back("end-record " + std::to_string(c->sub_type()));
        return out;
    }
    if (!e) {
        out.push_back("null");
        return out;
    }
    auto* a = dynamic_cast<ArrayElement*>(e);
    if (a && a->member_type() == WQ_TYPE_CONTEXT) {
        out.push_back("records " + std::to_string(a->size()));
        for (int i = 0; i < a->size(); ++i) {
            Element* m = a->at(i);
            auto* c = dynamic_cast<Context*>(m);
            std::string path = "[" + std::to_string(i) + "]";
            if (!c) {
                out.push_back(path + " = " + value_text(m));
                continue;
            }
            out.push_back(path + " = " + record_head(c));
            // Depth 2, because the members already sit one level below the array, the same depth
            // dump_value would give them.
            dump_fields(c, path + ".", out, 2);
        }
        return out;
    }
    std::string v = value_text(e);
    switch (e->type()) {
        case WQ_TYPE_INTEGER:
            out.push_back("int " + v);
            break;
        case WQ_TYPE_INT64:
            out.push_back("int64 " + v);
            break;
        case WQ_TYPE_FLOAT:
            out.push_back("float " + v);
            break;
        case WQ_TYPE_STRING:
            out.push_back("string " + v);
            break;
        case WQ_TYPE_ARRAY:
            // An empty array still shows its member kind, as in "array int []".
            out.push_back(std::string("array ") + (a ? member_name(a->member_type()) : "?") + " " + v);
            break;
        default:
            out.push_back(v);
    }
    return out;
}

void release_element(Element* e) {
    if (!e) return;
    if (auto* c = dynamic_cast<Context*>(e)) {
        // A decoded record starts with no reference: one taken and given
        // back deletes it; one that somebody else holds stays.
        c->get_ref("wqtestpeer");
        c->rel_ref("wqtestpeer");
        return;
    }
    e->deallocate();
}

}  // namespace wqpeer
