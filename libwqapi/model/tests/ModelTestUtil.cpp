/*
 * Gives the model tests their streams in memory and their sample records. EncodeBuffer and
 * DecodeBuffer each put a WqStream over an XDR memory stream, so a test can route a record, take
 * the bytes and decode them again, or build the expected bytes with put_word and put_text. The
 * records describe their fields in tables built on first use, and those tables drive routing,
 * fetch and insert. DaemonJob adds a word outside its table, and NewerJob extends the table of
 * TestJob.
 */
#include "ModelTestUtil.h"

std::atomic<int> g_live_records{0};

// The XDR stream keeps a pointer into buf_, so buf_ must not be resized afterwards. The capacity
// is fixed: encoding past it fails and the buffer does not grow.
EncodeBuffer::EncodeBuffer(size_t capacity) : buf_(capacity) {
    xdrmem_create(&xdr_, buf_.data(), static_cast<u_int>(capacity), XDR_ENCODE);
    stream_ = std::make_unique<WqStream>(&xdr_);
}

EncodeBuffer::~EncodeBuffer() {
    // The WqStream points at xdr_, so it has to go before xdr_ is destroyed.
    stream_.reset();
    xdr_destroy(&xdr_);
}

std::vector<uint8_t> EncodeBuffer::bytes() const {
    // xdr_getpos takes a non-const pointer although it only reads the position. Only the bytes
    // written so far are returned, not the whole capacity.
    u_int n = xdr_getpos(const_cast<XDR*>(&xdr_));
    return std::vector<uint8_t>(buf_.begin(), buf_.begin() + n);
}

// Decodes from its own copy, so the caller's vector may change or go away.
DecodeBuffer::DecodeBuffer(const std::vector<uint8_t>& bytes) : buf_(bytes.begin(), bytes.end()) {
    // xdrmem wants a non-null buffer even for no bytes.
    if (buf_.empty()) buf_.reserve(1);
    // The length is that of the input, so with no bytes the first read fails even though memory
    // was reserved.
    xdrmem_create(&xdr_, buf_.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    stream_ = std::make_unique<WqStream>(&xdr_);
}

DecodeBuffer::~DecodeBuffer() {
    stream_.reset();
    xdr_destroy(&xdr_);
}

// True only when decoding stopped exactly at the end, which exposes a decoder that leaves bytes
// unread.
bool DecodeBuffer::consumed() const {
    return xdr_getpos(const_cast<XDR*>(&xdr_)) == buf_.size();
}

// Highest byte first, as XDR does: 0x01020304 becomes 01 02 03 04.
void put_word(std::vector<uint8_t>& out, uint32_t w) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(w >> shift));
}

// Length, characters, then zeros up to a multiple of 4: "abc" becomes 00 00 00 03 61 62 63 00. The
// padding counts from the start of out, so out must already be a multiple of 4 long.
void put_text(std::vector<uint8_t>& out, const std::string& s) {
    put_word(out, static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    while (out.size() % 4) out.push_back(0);
}

// ---- fixtures -------------------------------------------------------------

AllocFcn<TestMachine> TestMachine::_allocFcn(kTestMachine, &TestMachine::allocate);
// Entries like this register while static objects are constructed, before main runs, so tests can
// decode these kinds without any setup.
AllocFcn<TestStep> TestStep::_allocFcn(kTestStep, &TestStep::allocate);
AllocFcn<TestJob> TestJob::_allocFcn(kTestJob, &TestJob::allocate);
AllocFcn<TestNested> TestNested::_allocFcn(kTestNested, &TestNested::allocate);

const FieldTable* TestMachine::fields() const {
    // Built once, on the first call, and shared by all objects of the class. The names are
    // literals because the name registry keeps the pointers.
    static const FieldTable table = [] {
        FieldTable t;
        t.add<&TestMachine::name>(kSpecMachineName, "machine_name");
        return t;
    }();
    return &table;
}

const FieldTable* TestStep::fields() const {
    static const FieldTable table = [] {
        FieldTable t;
        t.add<&TestStep::id>(kSpecStepId, "step_id");
        t.add<&TestStep::machine>(kSpecStepMachine, "step_machine");
        return t;
    }();
    return &table;
}

// Static, so a test can register the names without a job, and NewerJob can start from the same
// table.
const FieldTable* TestJob::table() {
    static const FieldTable table = [] {
        FieldTable t;
        t.add<&TestJob::number>(kSpecJobNumber, "job_number");
        t.add<&TestJob::name>(kSpecJobName, "job_name");
        t.add<&TestJob::big>(kSpecJobBig, "job_big");
        t.add<&TestJob::load>(kSpecJobLoad, "job_load");
        t.add<&TestJob::hosts>(kSpecJobHosts, "job_hosts");
        t.add<&TestJob::pools>(kSpecJobPools, "job_pools");
        t.add<&TestJob::sizes>(kSpecJobSizes, "job_sizes");
        t.add<&TestJob::steps>(kSpecJobSteps, "job_steps");
        t.add<&TestJob::machine>(kSpecJobMachine, "job_machine");
        // The argument is a mask with one bit per receiver kind; bit 4 is the start daemon, so
        // other receivers do not get this field.
        t.add<&TestJob::startdOnly>(kSpecJobStartdOnly, "job_startd_only").to_receivers(1u << 4);
        return t;
    }();
    return &table;
}

int DaemonJob::encode(WqStream& s) {
    if (!TestJob::encode(s)) return 0;
    // The extra word follows the job's fields only under exactly this route flag; otherwise the
    // record is complete and this is a success.
    if (StreamRoute::flag(s) != 0x26000000) return 1;
    return route_variable(s, static_cast<WQ_Specification>(kSpecDaemonWord));
}

// The word is not in the field table, so fetch and insert must handle its number themselves and
// pass the rest on.
Element* DaemonJob::fetch(WQ_Specification spec) {
    if (spec == kSpecDaemonWord) return Element::allocate_int64(word);
    return TestJob::fetch(spec);
}

int DaemonJob::insert(WQ_Specification spec, Element* e) {
    if (spec != kSpecDaemonWord) return TestJob::insert(spec, e);
    int ok = e && e->to_int64(word);
    // Consumed even when the conversion failed, as insert promises; a null element just gives 0.
    if (e) e->deallocate();
    return ok;
}

const FieldTable* UnknownRecord::fields() const {
    static const FieldTable table = [] {
        FieldTable t;
        t.add<&UnknownRecord::text>(60401, "unknown_text");
        t.add<&UnknownRecord::list>(60402, "unknown_list");
        return t;
    }();
    return &table;
}

const FieldTable* NewerJob::fields() const {
    static const FieldTable table = [] {
        // Works on a copy, so the added fields do not show up in TestJob's own table.
        FieldTable t(TestJob::table());
        t.add<&NewerJob::extraInt>(kSpecNewerInt, "newer_int");
        t.add<&NewerJob::extraRecord>(kSpecNewerRecord, "newer_record");
        t.add<&NewerJob::extraList>(kSpecNewerList, "newer_list");
        t.add<&NewerJob::extraSteps>(kSpecNewerRecords, "newer_records");
        t.add<&NewerJob::extraUnknowns>(kSpecNewerUnknowns, "newer_unknowns");
        return t;
    }();
    return &table;
}

const FieldTable* TestNested::fields() const {
    static const FieldTable table = [] {
        FieldTable t;
        t.add<&TestNested::child>(kSpecNestedChild, "nested_child");
        return t;
    }();
    return &table;
}

// Returned with count 0: the caller takes a reference, and its last rel_ref deletes the job. The
// values 1 << 40 and -(1 << 33) do not fit in 32 bits, so a narrowed field would show. The second
// step has no machine, which covers an empty record field.
TestJob* make_sample_job() {
    auto* job = new TestJob;
    job->number = 42;
    job->name = "node1.42";
    job->big = 1LL << 40;
    job->load = 2.5;
    job->hosts.insert("node1");
    job->hosts.insert("node22");
    job->pools.insert(1);
    job->pools.insert(-7);
    job->sizes.insert(-(1LL << 33));
    job->startdOnly = 9;
    auto* m = new TestMachine;
    m->name = "node1";
    job->machine.reset(m);
    auto* s1 = new TestStep;
    s1->id = "node1.42.0";
    auto* m2 = new TestMachine;
    m2->name = "node22";
    s1->machine.reset(m2);
    auto* s2 = new TestStep;
    s2->id = "node1.42.1";
    job->steps.insert(s1);
    job->steps.insert(s2);
    return job;
}
