// The answers of queries given for another cluster (trans/QueryReturnData.h).
#include "trans/QueryReturnData.h"

#include "model/Element.h"

// Ties five query answer types to their allocators by WQ_TYPE number and gives each a field table
// that is built over ReturnData's own and pairs field ids with members. The two functions in wq
// work beside them: one tells whether a ReturnData is of these five types by its sub type, the
// other routes a counted list of records through a BodyRoute.
AllocFcn<QJobReturnData> QJobReturnData::_allocFcn(WQ_TYPE_QJOB_RETURN_DATA, &QJobReturnData::allocate);
AllocFcn<QclusterReturnData> QclusterReturnData::_allocFcn(WQ_TYPE_QCLUSTER_RETURN_DATA, &QclusterReturnData::allocate);
AllocFcn<QmachineReturnData> QmachineReturnData::_allocFcn(WQ_TYPE_QMACHINE_RETURN_DATA, &QmachineReturnData::allocate);
AllocFcn<QclassReturnData> QclassReturnData::_allocFcn(WQ_TYPE_QCLASS_RETURN_DATA, &QclassReturnData::allocate);
AllocFcn<QMclusterReturnData> QMclusterReturnData::_allocFcn(WQ_TYPE_QMCLUSTER_RETURN_DATA,
                                                             &QMclusterReturnData::allocate);

const FieldTable* QJobReturnData::fields() const {
    // The qualified call reaches the parent's table; a plain fields() here would call this method
    // again without end.
    const FieldTable* base = ReturnData::fields();
    // The lambda runs on the first call only, and C++ lets one thread run it while others wait.
    // The table is never deleted, so the returned pointer stays good for the life of the process.
    static const FieldTable* table = [base] {
        auto* t = new FieldTable(base);
        t->add<&QJobReturnData::jobs>(WQ_QRETURN_JOBS, "jobs");
        return t;
    }();
    return table;
}

const FieldTable* QclusterReturnData::fields() const {
    const FieldTable* base = ReturnData::fields();
    static const FieldTable* table = [base] {
        auto* t = new FieldTable(base);
        t->add<&QclusterReturnData::clusters>(WQ_QRETURN_CLUSTERS, "clusters");
        return t;
    }();
    return table;
}

const FieldTable* QmachineReturnData::fields() const {
    const FieldTable* base = ReturnData::fields();
    static const FieldTable* table = [base] {
        auto* t = new FieldTable(base);
        t->add<&QmachineReturnData::machines>(WQ_QRETURN_MACHINES, "machines");
        return t;
    }();
    return table;
}

const FieldTable* QclassReturnData::fields() const {
    const FieldTable* base = ReturnData::fields();
    static const FieldTable* table = [base] {
        auto* t = new FieldTable(base);
        t->add<&QclassReturnData::classNames>(WQ_QRETURN_CLASS_NAMES, "class_names");
        t->add<&QclassReturnData::maximumSlots>(WQ_QRETURN_CLASS_MAXIMUM, "maximum_slots");
        t->add<&QclassReturnData::freeSlots>(WQ_QRETURN_CLASS_FREE, "free_slots");
        t->add<&QclassReturnData::constraints>(WQ_QRETURN_CLASS_CONSTRAINTS, "constraints");
        t->add<&QclassReturnData::configClassNames>(WQ_QRETURN_CONFIG_CLASS_NAMES, "config_class_names");
        t->add<&QclassReturnData::configClasses>(WQ_QRETURN_CONFIG_CLASSES, "config_classes");
        return t;
    }();
    return table;
}

const FieldTable* QMclusterReturnData::fields() const {
    const FieldTable* base = ReturnData::fields();
    static const FieldTable* table = [base] {
        auto* t = new FieldTable(base);
        t->add<&QMclusterReturnData::mclusters>(WQ_QRETURN_MCLUSTERS, "mclusters");
        return t;
    }();
    return table;
}

namespace wq {

// A further answer type needs a case here besides its allocator and field table, or it gets false.
bool is_query_return_data(const ReturnData& data) {
    switch (data.sub_type()) {
        case WQ_TYPE_QJOB_RETURN_DATA:
        case WQ_TYPE_QCLUSTER_RETURN_DATA:
        case WQ_TYPE_QMACHINE_RETURN_DATA:
        case WQ_TYPE_QCLASS_RETURN_DATA:
        case WQ_TYPE_QMCLUSTER_RETURN_DATA:
            return true;
        default:
            return false;
    }
}

bool MclusterRecordsBody::route(BodyRoute& r) {
    // Must come before the cast below, where -1 would turn into a huge size; the upper limit
    // bounds what assign allocates.
    if (expected < 0 || expected > kMaxMclusterRecords) return false;
    // A decode fills as many as the count said; a sender names them all.
    if (records.size() != static_cast<size_t>(expected)) {
        // With expected 3, an empty list becomes three null slots to fill, while a list of 2 fails
        // before any record is routed. With expected 0 an empty list passes and routes nothing.
        if (!records.empty()) return false;
        records.assign(static_cast<size_t>(expected), nullptr);
    }
    // By reference, so that a pointer set by item lands in the list. A failure stops at once and
    // leaves the earlier entries in place.
    for (Element*& e : records)
        if (!r.item("mcluster", e, WQ_TYPE_MCLUSTER)) return false;
    return true;
}

}  // namespace wq
