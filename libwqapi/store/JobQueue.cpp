// JobQueue and ReservationQueue: the records in their element form on the
// store engine (StoreEngine.h).
#include "store/JobQueue.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <string>

#include "internal/StoreEngine.h"
#include "log/Debug.h"
#include "records/Job.h"
#include "records/Reservation.h"
#include "records/Step.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

using wq::store::Engine;
using wq::store::Write;

namespace {

// Turns jobs, steps and reservations into byte records and back, and expresses each store
// operation as one Write or one read on an Engine. A write is encoded completely before run
// submits it, so an element that cannot be encoded does not reach the store. A job's row holds its
// own record as the body and its steps as parts in StepList order, which is why a single step is
// addressed by its position. Reads go the other way: decode makes an element, assemble or
// build_reservation checks its type, and discard disposes of what cannot be handed out.
int saturate(long long v) {
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// The element form of e as one record in memory.
bool encode(Element& e, StreamRoute::Filter filter, std::string& out) {
    WqStream s(new MemoryDesc());
    {
        StreamRoute route(s, JobQueue::kRouteFlag, std::move(filter));
        if (!e.route(s)) return false;
    }
    if (!s.endofrecord(true)) return false;
    datum d;
    // After take_buffer the bytes belong to this function, which copies them into out and frees
    // them with delete[]. A null buffer is swapped for "" so that assign gets no null pointer.
    if (!s.take_buffer(d)) return false;
    out.assign(d.bytes ? d.bytes : "", d.size);
    delete[] d.bytes;
    return true;
}

// Decodes one element from bytes written by encode; into `into` when given
// (then `into` is returned), else a new element made by the factories.
Element* decode(const std::string& bytes, Element* into = nullptr) {
    // The datum borrows the string's storage, and the const_cast is there because its pointer is
    // not const. The string must therefore stay alive and unchanged until decoding ends.
    datum d;
    d.size = static_cast<unsigned>(bytes.size());
    d.bytes = const_cast<char*>(bytes.data());
    WqStream s(d);
    StreamRoute route(s, JobQueue::kRouteFlag);
    // route_decode takes the pointer in and out: a null e asks for a new element, a set one is
    // filled in place. A failure returns null even when `into` was given.
    Element* e = into;
    if (!Element::route_decode(s, e)) return nullptr;
    return e;
}

// Gives up an element nobody took: a record of count 0 is deleted.
void discard(Element* e) {
    if (!e) return;
    // A Context is reference counted, so one reference is taken and released to bring the count
    // from 0 to 1 and back to 0. Other elements have no count and are deallocated directly.
    if (auto* c = dynamic_cast<Context*>(e)) {
        c->get_ref("JobQueue");
        c->rel_ref("JobQueue");
        return;
    }
    e->deallocate();
}

// A job's own record leaves its steps out: each step is a part of its own.
int not_a_step(Element* e) {
    return dynamic_cast<Step*>(e) == nullptr;
}

// A job of three steps becomes a body and parts[0] to parts[2]. A null step or a step that fails
// to encode fails the whole job, so no record with a gap in its positions is submitted.
bool encode_job(Job& job, Write& w) {
    w.key = job.id().c_str();
    w.with_parts = true;
    if (!encode(job, &not_a_step, w.body)) return false;
    StepList& steps = job.steps();
    w.parts.resize(static_cast<size_t>(steps.size()));
    for (int i = 0; i < steps.size(); ++i)
        if (!steps.step(i) || !encode(*steps.step(i), nullptr, w.parts[static_cast<size_t>(i)])) return false;
    return true;
}

// Builds the job of a stored row; null (logged) when it cannot be decoded.
Job* assemble(const Engine::Row& r, const char* file) {
    Element* e = decode(r.body);
    // The decoded element may be of another type than Job. The cast then gives null, and discard
    // copes both with that element and with a null one.
    Job* job = dynamic_cast<Job*>(e);
    if (!job) {
        discard(e);
        dprintfx(D_ALWAYS, "JobQueue: Cannot decode stored job %s in %s; it is left in the store.\n", r.id.c_str(),
                 file);
        return nullptr;
    }
    for (size_t i = 0; i < r.parts.size(); ++i) {
        Element* se = decode(r.parts[i]);
        Step* step = dynamic_cast<Step*>(se);
        // One bad part gives up the whole job. Were part 1 of three skipped, the step of part 2
        // would sit at position 1, and a later update of it would overwrite the wrong part.
        if (!step) {
            discard(se);
            discard(job);
            dprintfx(D_ALWAYS,
                     "JobQueue: Cannot decode step %d of stored job %s in %s; the job is left in the store.\n",
                     static_cast<int>(i), r.id.c_str(), file);
            return nullptr;
        }
        job->addStep(step);
    }
    return job;
}

// Submits and logs a failure.
int run(Engine& engine, Write& w, const char* what) {
    // The engine's result is passed through unchanged, so a positive "nothing done" reaches the
    // caller without a log line. Counter writes have no key, and the message then drops its " of
    // ..." piece.
    int rc = engine.submit(w);
    if (rc < 0) {
        std::string of = w.key.empty() ? std::string() : " of " + w.key;
        dprintfx(D_ALWAYS, "%s%s in %s failed: %s\n", what, of.c_str(), engine.file().c_str(), w.error.c_str());
    }
    return rc;
}

// Walks the store in batches of up to 64 rows, using the sequence number of the last row seen as
// the cursor. A hundred rows come as 64, then 36, then an empty batch that ends the scan. If a
// later batch fails to read the result is -1, though objects from earlier batches have already
// been handed over.
template <class T>
int scan_store(Engine& engine, const std::function<int(T*)>& fn, T* (*build)(const Engine::Row&, const char*)) {
    long long after = 0;
    int handed = 0;
    for (;;) {
        std::vector<Engine::Row> rows;
        // Read a batch under the store's lock, hand it over without it, so a
        // callback may write to the store.
        if (engine.readBatch(after, 64, rows) < 0) return -1;
        if (rows.empty()) return handed;
        for (const Engine::Row& r : rows) {
            // The cursor moves before the row is built, so a row that cannot be decoded is passed
            // over instead of being read again in the next batch.
            after = r.seq;
            T* obj = build(r, engine.file().c_str());
            if (!obj) continue;
            ++handed;
            if (fn) fn(obj);
        }
    }
}

// A reservation is a single record, so the row's parts are not looked at. An element of another
// type is discarded and null is returned, which makes scan_store skip the row.
Reservation* build_reservation(const Engine::Row& r, const char* file) {
    Element* e = decode(r.body);
    auto* res = dynamic_cast<Reservation*>(e);
    if (!res) {
        discard(e);
        dprintfx(D_ALWAYS, "ReservationQueue: Cannot decode stored reservation %s in %s; it is left in the store.\n",
                 r.id.c_str(), file);
    }
    return res;
}

}  // namespace

// ---- JobQueue -------------------------------------------------------------

JobQueue::JobQueue(const char* path, int flags, int mode)
    : path_(path ? path : ""), engine_(new Engine(path, flags, mode, "job_queue")) {}

JobQueue::~JobQueue() {
    delete engine_;
}

StoreError JobQueue::err() {
    return Engine::lastError();
}

int JobQueue::store(Job& job, int replace) {
    Write w;
    w.kind = Write::PUT_RECORD;
    w.replace = replace;
    // encode_job also sets the key, so nothing about the job has to be filled in here besides the
    // kind and the replace flag.
    if (!encode_job(job, w)) {
        dprintfx(D_ALWAYS, "JobQueue: Cannot encode job %s for %s.\n", job.id().c_str(), engine_->file().c_str());
        return -1;
    }
    return run(*engine_, w, "JobQueue: store");
}

int JobQueue::store(Step& step) {
    return update(step);
}

int JobQueue::update(Job& job) {
    return store(job, 1);
}

// Steps are kept out twice: the filter leaves them out of the body, and with_parts is not set as
// encode_job sets it.
int JobQueue::updateRecord(Job& job) {
    Write w;
    w.kind = Write::PUT_RECORD;
    w.key = job.id().c_str();
    w.only_existing = true;
    if (!encode(job, &not_a_step, w.body)) {
        dprintfx(D_ALWAYS, "JobQueue: Cannot encode job %s for %s.\n", job.id().c_str(), engine_->file().c_str());
        return -1;
    }
    return run(*engine_, w, "JobQueue: update of a job record");
}

int JobQueue::update(Step& step, Flush flush) {
    Job* job = step.job();
    if (!job) {
        dprintfx(D_ALWAYS, "JobQueue: Cannot update step %s: it belongs to no job.\n", step.id().c_str());
        return -1;
    }
    StepList& steps = job->steps();
    int pos = -1;
    // The step is matched by address, not by identifier, so a copy of a step is refused. The
    // position must still be the one it was stored at: after a step is inserted ahead of it, the
    // whole job has to be rewritten with update(Job&) first.
    for (int i = 0; i < steps.size() && pos < 0; ++i)
        if (steps.step(i) == &step) pos = i;
    if (pos < 0) {
        dprintfx(D_ALWAYS, "JobQueue: Cannot update step %s: it is not a step of job %s.\n", step.id().c_str(),
                 job->id().c_str());
        return -1;
    }
    Write w;
    w.kind = Write::PUT_PART;
    w.key = job->id().c_str();
    w.pos = pos;
    w.durable = flush == Flush::Now;
    if (!encode(step, nullptr, w.body)) {
        dprintfx(D_ALWAYS, "JobQueue: Cannot encode step %s for %s.\n", step.id().c_str(), engine_->file().c_str());
        return -1;
    }
    return run(*engine_, w, "JobQueue: update of a step");
}

// The identifier is all that is used of the job; its steps need not be loaded or match the stored
// ones.
int JobQueue::terminate(Job& job, Flush flush) {
    Write w;
    w.kind = Write::DELETE_RECORD;
    w.key = job.id().c_str();
    w.durable = flush == Flush::Now;
    return run(*engine_, w, "JobQueue: terminate");
}

Job* JobQueue::fetch(const String& jobId) {
    Engine::Row r;
    // Both a missing job and a failed read end here as null, so a caller cannot tell them apart by
    // the result.
    if (engine_->readOne(jobId.c_str(), r) <= 0) return nullptr;
    return assemble(r, engine_->file().c_str());
}

int JobQueue::fetch(Step& step) {
    Job* job = step.job();
    if (!job) return -1;
    StepList& steps = job->steps();
    int pos = -1;
    for (int i = 0; i < steps.size() && pos < 0; ++i)
        if (steps.step(i) == &step) pos = i;
    std::string body;
    if (pos < 0 || engine_->readPart(job->id().c_str(), pos, body) <= 0) return -1;
    // Decodes into the caller's own step, so the object keeps its address and its place in the
    // job.
    return decode(body, &step) ? 0 : -1;
}

int JobQueue::scan(int (*fn)(Job*)) {
    return scan_store<Job>(*engine_, fn ? std::function<int(Job*)>(fn) : nullptr, &assemble);
}

int JobQueue::scan(const std::function<int(Job*)>& fn) {
    return scan_store<Job>(*engine_, fn, &assemble);
}

int JobQueue::count() {
    return engine_->count();
}

int JobQueue::getCluster() {
    Write w;
    w.kind = Write::COUNTER_NEXT;
    if (run(*engine_, w, "JobQueue: getCluster") < 0) return -1;
    // The number comes back in w.out; the result of run tells success or failure and nothing more.
    return static_cast<int>(w.out);
}

int JobQueue::setCluster(int n) {
    Write w;
    w.kind = Write::COUNTER_RAISE;
    w.value = n;
    // Any result that is not negative becomes 0. With the counter at 40, setCluster(25) leaves it
    // at 40, while setCluster(100) makes 101 the next number.
    return run(*engine_, w, "JobQueue: setCluster") < 0 ? -1 : 0;
}

int JobQueue::dataSize() {
    // The engine counts in long long: 3221225472 bytes are reported as 2147483647, where a plain
    // cast could turn negative.
    return saturate(engine_->dataSize());
}

int JobQueue::fileSize() {
    return saturate(engine_->fileSize());
}

int JobQueue::efficiency() {
    return engine_->efficiency();
}

int JobQueue::compress() {
    return engine_->compress();
}

// ---- ReservationQueue -----------------------------------------------------

ReservationQueue::ReservationQueue(const char* path, int flags, int mode)
    : path_(path ? path : ""), engine_(new Engine(path, flags, mode, "reservation_queue")) {}

ReservationQueue::~ReservationQueue() {
    delete engine_;
}

int ReservationQueue::store(Reservation& r, int replace) {
    // The identifier becomes the row's key, so an empty one is refused before anything is encoded.
    if (r.reservation_id.empty()) {
        dprintfx(D_ALWAYS, "RES: ReservationQueue: Cannot store a reservation without an identifier.\n");
        return -1;
    }
    Write w;
    w.kind = Write::PUT_RECORD;
    w.replace = replace;
    w.key = r.reservation_id.c_str();
    if (!encode(r, nullptr, w.body)) {
        dprintfx(D_ALWAYS, "RES: ReservationQueue: Cannot encode reservation %s.\n", r.reservation_id.c_str());
        return -1;
    }
    return run(*engine_, w, "RES: ReservationQueue: store");
}

int ReservationQueue::update(Reservation& r) {
    return store(r, 1);
}

// Deletes by identifier alone; the rest of the reservation is not compared with what is stored.
int ReservationQueue::eliminate(Reservation& r) {
    Write w;
    w.kind = Write::DELETE_RECORD;
    w.key = r.reservation_id.c_str();
    return run(*engine_, w, "RES: ReservationQueue: eliminate");
}

Reservation* ReservationQueue::fetch(const String& id) {
    Engine::Row r;
    if (engine_->readOne(id.c_str(), r) <= 0) return nullptr;
    return build_reservation(r, engine_->file().c_str());
}

int ReservationQueue::scan(int (*fn)(Reservation*)) {
    return scan_store<Reservation>(*engine_, fn ? std::function<int(Reservation*)>(fn) : nullptr, &build_reservation);
}

int ReservationQueue::scan(const std::function<int(Reservation*)>& fn) {
    return scan_store<Reservation>(*engine_, fn, &build_reservation);
}

int ReservationQueue::count() {
    return engine_->count();
}

// Numbers come from this queue's own engine, so they run independently of the job numbers of a
// JobQueue.
int ReservationQueue::getCluster() {
    Write w;
    w.kind = Write::COUNTER_NEXT;
    if (run(*engine_, w, "RES: ReservationQueue: getCluster") < 0) return -1;
    return static_cast<int>(w.out);
}

int ReservationQueue::setCluster(int n) {
    Write w;
    w.kind = Write::COUNTER_RAISE;
    w.value = n;
    return run(*engine_, w, "RES: ReservationQueue: setCluster") < 0 ? -1 : 0;
}

int ReservationQueue::dataSize() {
    return saturate(engine_->dataSize());
}

int ReservationQueue::fileSize() {
    return saturate(engine_->fileSize());
}

int ReservationQueue::efficiency() {
    return engine_->efficiency();
}

int ReservationQueue::compress() {
    return engine_->compress();
}
