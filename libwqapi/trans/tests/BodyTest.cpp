// Transaction bodies: for every body of the catalogue, its golden bytes, a
// decode of those bytes that consumes every one and encodes back to them,
// and a record-stream round trip; then the failures a decoder must report
// by item (a short record, a text above its bound, an element of the wrong
// kind) without keeping anything.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "model/Element.h"
#include "net/TransactionCodes.h"
#include "records/CkptParms.h"
#include "records/CmdParms.h"
#include "records/Credential.h"
#include "records/GangSchedulingMatrix.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/MakeReservationParms.h"
#include "records/Reservation.h"
#include "records/StartdPerfData.h"
#include "records/Status.h"
#include "records/Step.h"
#include "trans/BodiesClassQuery.h"
#include "trans/BodiesCmAdmin.h"
#include "trans/BodiesCmMonitor.h"
#include "trans/BodiesCmOrders.h"
#include "trans/BodiesGang.h"
#include "trans/BodiesMaster.h"
#include "trans/BodiesModify.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesPreempt.h"
#include "trans/BodiesProtocol.h"
#include "trans/BodiesQuery.h"
#include "trans/BodiesRelay.h"
#include "trans/BodiesRemoteMail.h"
#include "trans/BodiesReservation.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStartd.h"
#include "trans/BodiesStarter.h"
#include "trans/BodiesStarterChild.h"
#include "trans/BodiesStatus.h"
#include "trans/BodiesStepData.h"
#include "trans/BodiesUserCommand.h"
#include "trans/ReturnData.h"
#include "trans/TransAction.h"
#include "trans/TransBody.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

using Bytes = std::string;

// The four bytes XDR gives an integer, most significant first whatever the host's own order:
// word(42) is 00 00 00 2a. A negative value is written by its 32-bit pattern, so -1 appears in the
// table as word(0xffffffff).
Bytes word(uint32_t w) {
    char b[4] = {static_cast<char>(w >> 24), static_cast<char>(w >> 16), static_cast<char>(w >> 8),
                 static_cast<char>(w)};
    // The length is given explicitly because a word may hold zero bytes: built as a C string,
    // word(7) would stop at its first byte and come out empty.
    return Bytes(b, 4);
}

// The form of an XDR string: a length word, the bytes themselves, then zeros up to a multiple of
// four. text("s1.7.0") is a length of 6, six bytes and two zeros, 12 bytes in all; the length word
// does not count the zeros.
Bytes text(const std::string& s) {
    Bytes out = word(static_cast<uint32_t>(s.size())) + s;
    // The outer % 4 is for sizes that are already a multiple of four: "s1.7" has size 4, so (4 -
    // 0) % 4 gives no padding, where 4 - 0 alone would add a whole word of zeros. An empty text
    // stays a bare length word for the same reason.
    out.append((4 - s.size() % 4) % 4, '\0');
    return out;
}

// The tests compare bodies through this form, so a mismatch prints as two readable texts in which
// the differing word can be found, eight digits to a word.
std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned char matters: as a signed char the byte 0xf3 would be negative, and c >> 4
    // would index in front of digits.
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses hex for the lines of the golden file. Two digits are taken at a time and a lone last
// digit is dropped by the i + 1 test; an empty text gives no bytes. A pair such as "zz" makes
// std::stoi throw, which fails the test that asked for the bytes.
Bytes unhex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// The route flag a sender stamps before records are written: sender kind,
// receiver kind, code.
unsigned flag_of(int sender, int receiver, int code) {
    // flag_of(2, 3, 7) is 0x23000007. The casts come before the shifts because a sender of 8
    // shifted by 28 does not fit a signed int. Nothing is masked here, unlike in
    // OutboundTransAction::routeFlag, so both kinds must stay within 0 to 15 and the code below 1
    // << 24, or the fields would run into each other.
    return (static_cast<unsigned>(sender) << 28) | (static_cast<unsigned>(receiver) << 24) |
           static_cast<unsigned>(code);
}

// Plain XDR in memory, no record marks: the body's own bytes.
// `version` is the peer's protocol version (0: not known).
Bytes encode_plain(wq::TransBody& b, unsigned flag, int version = 0) {
    // The buffer bounds what a body may encode to, one mebibyte. A write past its end is refused
    // by the memory stream, the route then fails and the result stays empty.
    std::vector<char> buf(1 << 20);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    Bytes out;
    {
        // The inner scope ends the stream before xdr_destroy, since the stream works on x and must
        // not outlive it.
        WqStream s(&x);
        // Set before the first item is routed: a record's route may leave fields out depending on
        // the flag, so a flag set later would give the bytes of another transaction.
        s.set_route_flag(flag);
        // This must come before the route is made: StreamBodyRoute copies the stream's protocol
        // level in its constructor and does not look at it again, so a level set afterwards would
        // not reach since().
        s.set_protocol_level(version);
        wq::StreamBodyRoute r(s);
        // The bytes are taken only when each item went through; xdr_getpos then gives the length
        // written, so the unused rest of the buffer is left out. A body that fails half way yields
        // nothing instead of a plausible beginning.
        if (b.route(r)) out.assign(buf.data(), xdr_getpos(&x));
    }
    xdr_destroy(&x);
    return out;
}

// What decode_plain found. Read consumed together with ok: JobStarted given only text("s1.7.0")
// uses up all 12 bytes and then fails at dispatch_time, so consumed can be true for a failed
// decode. failed stays null on success and is otherwise the pointer decode_body handed back, not a
// copy of the name.
struct Decoded {
    bool ok = false;
    bool consumed = false;
    const char* failed = nullptr;
};

// Decodes `bytes` into `b`; `consumed` says whether every byte was read.
Decoded decode_plain(const Bytes& bytes, wq::TransBody& b, unsigned flag, int version = 0) {
    // A private copy, because xdrmem_create wants a writable buffer even for decoding. Empty input
    // is fine: the buffer has size 0 and the first item that wants a word is refused, while a body
    // without items succeeds.
    std::vector<char> buf(bytes.begin(), bytes.end());
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    Decoded d;
    {
        WqStream s(&x);
        s.set_route_flag(flag);
        s.set_protocol_level(version);
        // decode_body turns the stream to decoding itself and builds its own StreamBodyRoute, so
        // the level set above is the one it uses. On failure it has already freed what the body
        // had filled; after a success the caller must free the body.
        d.ok = wq::decode_body(s, b, &d.failed) != 0;
        d.consumed = xdr_getpos(&x) == buf.size();
    }
    xdr_destroy(&x);
    return d;
}

// ---- the records some bodies carry --------------------------------------------

// Each test builds its own records and gives them back at its end.
struct Held {
    // One of c and e is set, by the constructor chosen, and the destructor gives back that one: a
    // record by its reference count, a plain value by deallocate. The tests keep each Held behind
    // a unique_ptr, so a growing keep list moves pointers and never copies a Held, which would
    // give its record back twice.
    Context* c = nullptr;
    Element* e = nullptr;  // a plain value, deallocated
    // Takes a reference of its own, which the destructor returns under the same label. It keeps
    // the record alive while a body merely points at it.
    explicit Held(Context* p) : c(p) { c->get_ref("BodyTest"); }
    // The unnamed bool is never read; it only tells this constructor from the counted one, so a
    // plain value cannot be reference counted by mistake.
    Held(Element* p, bool) : e(p) {}
    ~Held() {
        if (c) c->rel_ref("BodyTest");
        if (e) e->deallocate();
    }
};

// A plain element the test gives back at its end.
Element* kept(Element* e, std::vector<std::unique_ptr<Held>>& keep) {
    // From here on keep owns the element and the returned pointer is only for filling a body's
    // field. It is valid until keep is destroyed, so the body must have been encoded by then.
    keep.push_back(std::make_unique<Held>(e, true));
    return e;
}

// One job with one step, shared by many cases. Its values are pinned through the golden lines
// JobNew and JobArrived, so changing any of them here means changing both lines. It is returned
// with no reference taken by this function: the caller wraps it in a Held at once.
Job* small_job() {
    auto* job = new Job;
    job->setNumber(7);
    job->setName("j");
    job->setScheddHost("s1");
    job->setSubmitHost("s1");
    // A fixed time, since the current one would change the encoded bytes with every run.
    job->setQueueTime(1700000000);
    job->setCredential(new Credential("alice", 1001, "staff", 50));
    Step* step = Step::_allocFcn();
    step->setName("0");
    step->setNumber(0);
    job->addStep(step);
    return job;
}

// A step with its machine assignment as a start order carries it.
Step* assigned_step() {
    // The JobStart and ZreEvent cases both carry this step, so a change here alters both golden
    // lines. As with small_job, the caller has to put the result into a Held.
    Step* step = Step::_allocFcn();
    step->setName("0");
    step->setNumber(0);
    step->dispatchTime = 1700000200;
    step->addMachine(Machine::get_machine("node12"));
    return step;
}

// The record behind the query cases. query_of and the QueryMatrix case set command to their own
// code after this returns, which is why queries that are otherwise alike are pinned by separate
// golden lines. The new record must go into a Held.
QueryParms* query_parms() {
    auto* q = new QueryParms(31);
    q->flags = QueryParms::QUERY_USER;
    q->users.insert("alice");
    q->text = "alice";
    return q;
}

// Three cases carry this record: Hold by itself, RemoteCmd and ScheddRemoteCmd together with the
// routing of the command. A changed value here therefore alters three golden lines.
WqHoldParms* hold_parms() {
    auto* h = new WqHoldParms(4);
    h->holdType = WqHoldParms::SYSTEM;
    h->steps.insert("s1.7.0");
    return h;
}

// One parameter record of each user command that changes steps.
Context* user_command_parms(int code) {
    // Called through user_command_of with the codes 38, 39, 41, 42, 84 and 94. The default branch
    // builds the record for OrderJob, but it would also take any code without a branch of its own,
    // so a new user command needs its own case here or it gets a WqFavorjobParms without any
    // notice.
    switch (code) {
        case wq::TC_Prio: {
            auto* p = new WqPrioParms;
            p->prioType = 1;
            // A negative value, so that the pinned bytes cover the sign as well.
            p->value = -5;
            p->steps.insert("s1.7.0");
            p->text = "alice";
            return p;
        }
        case wq::TC_Remove: {
            auto* p = new WqCancelParms;
            p->jobs.insert("s1.7");
            p->text = "alice";
            return p;
        }
        case wq::TC_Start: {
            auto* p = new StartParms;
            p->name = "s1.7.0";
            p->list0.insert("node2");
            p->list0.insert("node3");
            p->list1.insert("sw0");
            p->list1.insert("sw0");
            p->list2.insert("MPI");
            p->list2.insert("MPI");
            p->list3.insert("US");
            p->list3.insert("US");
            p->numberList.insert(3);
            p->numberList.insert(4);
            // 1LL << 33 is 8589934592, more than 32 bits can hold, so the pinned bytes show that
            // these entries travel at their full width.
            p->wideNumbers.insert(1LL << 33);
            p->wideNumbers.insert(1LL << 33);
            p->text = "root";
            return p;
        }
        case wq::TC_CkptOrder: {
            auto* p = new CkptParms(wq::TC_CkptOrder);
            p->stepId = "s1.7.0";
            p->replyPort = 40123;
            p->type = CkptParms::CKPT_AND_HOLD;
            p->ckptTimeLimit.set(600, 300);
            p->text = "alice";
            return p;
        }
        case wq::TC_OrderUser: {
            auto* p = new WqFavoruserParms;
            p->users.insert("alice");
            return p;
        }
        default: {
            auto* p = new WqFavorjobParms;
            p->favorType = 1;
            p->steps.insert("s1.7.0");
            return p;
        }
    }
}

// The pinned bytes of the bodies that carry records (small_job() as JobNew
// and JobArrived write it, hold_parms() as Hold does): one line each in
// BodyGolden.txt, "NAME HEX". They follow the model's field numbers.
Bytes golden_file(const std::string& name) {
    // WQ_TEST_SRCDIR names the source root; when it is unset the path is taken from the current
    // directory. A file that cannot be opened is not reported as such: the loop reads no line, and
    // the test fails below with the name that was not found.
    const char* dir = std::getenv("WQ_TEST_SRCDIR");
    std::ifstream in(std::string(dir ? dir : ".") + "/libwqapi/trans/tests/BodyGolden.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t sp = line.find(' ');
        // The compare sets the first sp characters of the line against the whole name, so asking
        // for "JobNew" does not match a line for "JobNewer", nor the reverse. The first match wins
        // and a later line of the same name is not reached; a line without a space is passed over.
        if (sp != std::string::npos && line.compare(0, sp, name) == 0) return unhex(line.substr(sp + 1));
    }
    // ADD_FAILURE marks the test as failed but does not leave it, so the caller goes on with the
    // empty bytes returned here, and its own comparison may then fail as well. The message to look
    // at is this one.
    ADD_FAILURE() << "no golden bytes for " << name;
    return Bytes();
}

// ---- the table -----------------------------------------------------------------------

struct Case {
    const char* name;  // the body's catalogue name
    unsigned flag;     // the route flag the sender stamps
    // Fills a fresh body of that name as a sender would; the records it
    // points at are kept in `keep`.
    std::function<void(wq::TransBody&, std::vector<std::unique_ptr<Held>>& keep)> fill;
    // The golden bytes: words and texts, or the hex of a record-carrying
    // body (its record's field numbers are the model's).
    std::function<Bytes()> golden;
};

template <class B>
B& as(wq::TransBody& b) {
    // A dynamic_cast to a reference throws std::bad_cast when the body is of another type. A case
    // whose fill names the wrong class thus fails at once instead of writing into unrelated
    // fields.
    return dynamic_cast<B&>(b);
}

// Fills the step reports that consist of a step and a dispatch time only; JobCompleted and
// JobRejected set one more field and have fills of their own. The lambda copies the pointer and
// not the text, so step has to be a literal or something else that lives as long as the table.
auto report(const char* step, int dispatch) {
    return [=](wq::TransBody& b, auto&) {
        auto& r = as<wq::StepReportBody>(b);
        r.step = step;
        r.dispatch_time = dispatch;
    };
}

// Only the code is captured. The record is made when the fill runs, so both tests of a case get a
// record of their own and give it back at their end, and building the table makes none.
auto user_command_of(int code) {
    return [=](wq::TransBody& b, auto& keep) {
        Context* p = user_command_parms(code);
        // The record gets its owner before as<> runs, so a fill that throws over a wrong body type
        // does not lose it.
        keep.push_back(std::make_unique<Held>(p));
        as<wq::UserCommandBody>(b).parms = p;
    };
}

// Works like user_command_of, but overwrites the command that query_parms left in the record. That
// has to happen before the body is encoded, since each query's golden line is for its own code.
auto query_of(int code) {
    return [=](wq::TransBody& b, auto& keep) {
        QueryParms* q = query_parms();
        q->command = code;
        keep.push_back(std::make_unique<Held>(q));
        as<wq::QueryRequestBody>(b).parms = q;
    };
}

// JobCheck and ApiCompleteJob share this body, which names a whole job such as "s1.7" rather than
// a step, followed by the time as one word.
auto job_time(const char* job, int when) {
    return [=](wq::TransBody& b, auto&) {
        auto& j = as<wq::JobTimeBody>(b);
        j.job = job;
        j.submit_time = when;
    };
}

// For the bodies that hold a step identifier and nothing else. The golden bytes are then just
// text(step), 12 bytes for "s1.7.0".
auto step_id(const char* step) {
    return [=](wq::TransBody& b, auto&) { as<wq::StepIdBody>(b).step = step; };
}

// A machine's status of a step with some usage, as a usage report carries it.
Status* usage_status() {
    // Only the AcctUpdate case uses this record, and its golden line pins the bytes. Every value
    // set here is therefore a constant, the times and the processor usage included.
    auto* st = new Status;
    st->state(Status::RUNNING);
    st->startTime(1700000300);
    Rusage r;
    r.usage.ru_utime.tv_sec = 12;
    r.usage.ru_stime.tv_sec = 3;
    r.usage.ru_maxrss = 2048;
    st->setRusage(r);
    st->setMachineName("node12");
    return st;
}

// To add a body to the catalogue, add its entry here too, or
// EveryBodyHasACaseAndRequestsCarryTheirCodesName fails. The table is built once, on the first
// call. Its fills and golden bytes are functions, so no record is made and no file is read until a
// test of that case runs. A null fill leaves the body as make_body made it.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"StartdJobStart", flag_of(2, 4, 3),
         [](wq::TransBody& b, auto& keep) {
             Job* j = small_job();
             // A body does not own what it points at while sending, so the Held is what gives the
             // job back. This pattern repeats in the cases below: make the record, put it into
             // keep, then point the body at it.
             keep.push_back(std::make_unique<Held>(j));
             as<wq::StartdJobStartBody>(b).job = j;
         },
         // The small job has nothing the start order's route leaves out.
         [] { return golden_file("JobArrived"); }},
        {"JobNew", flag_of(2, 3, 7),
         [](wq::TransBody& b, auto& keep) {
             Job* j = small_job();
             keep.push_back(std::make_unique<Held>(j));
             // JobNew has a golden line separate from JobArrived because its body closes with an
             // integer marker after the job. JobNewWithAnotherEndMarkerIsRefusedAndTheJobFreed
             // below alters exactly that marker.
             as<wq::JobNewBody>(b).job = j;
         },
         [] { return golden_file("JobNew"); }},
        {"JobRemoved", flag_of(2, 3, 8), report("s1.7.0", 0), [] { return text("s1.7.0") + word(0); }},
        {"JobFlags", flag_of(3, 2, 4),
         [](wq::TransBody& b, auto&) {
             auto& f = as<wq::JobFlagsBody>(b);
             f.step = "s1.7.0";
             f.flags = 0x10;
         },
         [] { return text("s1.7.0") + word(0x10); }},
        {"JobPrio", flag_of(3, 2, 5),
         [](wq::TransBody& b, auto&) {
             auto& p = as<wq::JobPrioBody>(b);
             p.step = "s1.7.0";
             p.priority = 42;
         },
         [] { return text("s1.7.0") + word(42); }},
        {"JobRemove", flag_of(3, 2, 6),
         [](wq::TransBody& b, auto&) {
             auto& r = as<wq::JobRemoveBody>(b);
             r.step = "s1.7.0";
             r.user = "alice";
         },
         [] { return text("s1.7.0") + text("alice"); }},
        // between a start daemon and its starters
        {"StarterStatus", flag_of(5, 4, 63),
         [](wq::TransBody& b, auto&) {
             auto& st = as<wq::StarterStatusBody>(b);
             // Static because the body stores only the pointer and the bytes are read after this
             // lambda has returned. The three bytes are one short of a word, so the golden block
             // shows a length of 3 and one zero of padding that the length does not count.
             static char block[] = {1, 2, 3};
             st.step = "s1.7.0";
             st.status.bytes = block;
             st.status.size = sizeof block;
         },
         [] { return text("s1.7.0") + word(3) + Bytes("\1\2\3\0", 4); }},
        {"StarterInitiateExec", flag_of(4, 5, 64), nullptr, [] { return Bytes(); }},
        {"StarterPing", flag_of(4, 5, 75), nullptr, [] { return Bytes(); }},
        {"StarterSendJob", flag_of(4, 5, 88), nullptr, [] { return Bytes(); }},
        {"StarterCompleteJob", flag_of(4, 5, 89), nullptr, [] { return Bytes(); }},
        {"StarterPreempt", flag_of(4, 5, 95), nullptr, [] { return Bytes(); }},
        {"StarterResume", flag_of(4, 5, 96), nullptr, [] { return Bytes(); }},
        {"StarterSendJobStep", flag_of(5, 4, 88),
         [](wq::TransBody& b, auto&) { as<wq::StarterStepBody>(b).step = "s1.7.0"; }, [] { return text("s1.7.0"); }},
        {"UserTasksTerminatedTx", flag_of(5, 4, 117),
         [](wq::TransBody& b, auto&) { as<wq::StarterStepBody>(b).step = "s1.7.0"; }, [] { return text("s1.7.0"); }},
        {"PassOpenSocketStartd", flag_of(0, 4, 76),
         [](wq::TransBody& b, auto&) { as<wq::StarterStepBody>(b).step = "s1.7.0"; }, [] { return text("s1.7.0"); }},
        {"SpawnParallelTaskManager", flag_of(0, 4, 130),
         [](wq::TransBody& b, auto&) { as<wq::StarterStepBody>(b).step = "s1.7.0"; }, [] { return text("s1.7.0"); }},
        {"MasterTaskStartedCmd", flag_of(5, 4, 116),
         [](wq::TransBody& b, auto&) {
             auto& m = as<wq::MasterTaskStartedBody>(b);
             m.step = "s1.7.0";
             m.pid = 4242;
         },
         [] { return text("s1.7.0") + word(4242); }},
        // from a step's own processes to its starter
        {"StarterFailure", flag_of(5, 5, 87),
         [](wq::TransBody& b, auto&) {
             auto& f = as<wq::StarterFailureBody>(b);
             f.pid = 4242;
             f.message = "no exec";
         },
         [] { return word(4242) + text("no exec"); }},
        {"TaskInstancePidsUpdateCmd", flag_of(1, 5, 122),
         [](wq::TransBody& b, auto&) {
             // A list travels as its count and then its entries: words 2, 11 and 12, 12 bytes in
             // all. The failure cases further down cut such a list after its first entry.
             as<wq::TaskPidsBody>(b).pids = {11, 12};
         },
         [] { return word(2) + word(11) + word(12); }},
        {"AvailableStarterCmd", flag_of(5, 4, 129),
         [](wq::TransBody& b, auto&) { as<wq::AvailableStarterBody>(b).pid = 77; }, [] { return word(77); }},
        {"SwitchTableFailureCmd", flag_of(5, 4, 92),
         [](wq::TransBody& b, auto&) {
             auto& f = as<wq::SwitchTableFailureBody>(b);
             f.adapter = "sn0";
             // The same form of list after a text: "sn0" takes 8 bytes with its padding, then come
             // the count 2 and the windows 3 and 9.
             f.windows = {3, 9};
         },
         [] { return text("sn0") + word(2) + word(3) + word(9); }},
        {"JobLimit", flag_of(4, 5, 78),
         [](wq::TransBody& b, auto&) {
             auto& l = as<wq::JobLimitBody>(b);
             l.limit_kind = wq::JobLimitBody::kTaskCpuSoft;
             l.resource = 0;
             // The two halves differ so that a swap would show: 0x100000002 goes out as the high
             // word 1 and then the low word 2. The soft limit of -1 is all ones in both halves,
             // which pins the sign.
             l.hard = 0x100000002LL;
             l.soft = -1;
         },
         [] { return word(1) + word(0) + word(1) + word(2) + word(0xffffffff) + word(0xffffffff); }},
        {"JobStepCmd", flag_of(4, 5, 128),
         [](wq::TransBody& b, auto& keep) {
             Job* j = small_job();
             keep.push_back(std::make_unique<Held>(j));
             as<wq::StarterJobBody>(b).job = j;
         },
         // The small job has nothing the starter's route leaves out.
         [] { return golden_file("JobArrived"); }},
        {"StarterJob", flag_of(4, 5, 88),
         [](wq::TransBody& b, auto& keep) {
             Job* j = small_job();
             keep.push_back(std::make_unique<Held>(j));
             as<wq::StarterJobBody>(b).job = j;
         },
         [] { return golden_file("JobArrived"); }},
        // The central manager's modify answers.
        {"ModifyRefusal", flag_of(3, 2, 35),
         [](wq::TransBody& b, auto&) {
             auto& r = as<wq::ModifyRefusalBody>(b);
             // A negative code travels as its 32-bit pattern: 2 to the power 32 less 13 is
             // 0xfffffff3, the first word of the golden bytes.
             r.code = -13;
             r.subject = "s1.7.0";
         },
         [] { return word(0xfffffff3) + text("s1.7.0"); }},
        {"SendAllJobs", flag_of(0, 2, 25), nullptr, [] { return Bytes(); }},
        {"RequestMatrixCmd", flag_of(4, 3, 108), nullptr, [] { return Bytes(); }},
        {"EnableNegotiatorQueue", flag_of(3, 2, 118), nullptr, [] { return Bytes(); }},
        {"JobNotRunOrder", flag_of(3, 2, 65),
         [](wq::TransBody& b, auto&) {
             auto& n = as<wq::JobNotRunOrderBody>(b);
             n.step = "s1.7.0";
             n.message = "no class";
         },
         [] { return text("s1.7.0") + text("no class"); }},
        {"RemoveDuplicateRemoteJobCmd", flag_of(3, 2, 148),
         [](wq::TransBody& b, auto&) { as<wq::RemoveDuplicateRemoteJobBody>(b).job = "s1.7"; },
         [] { return text("s1.7"); }},
        {"JobBind", flag_of(3, 2, 126),
         [](wq::TransBody& b, auto&) {
             auto& j = as<wq::JobBindBody>(b);
             j.step = "s1.7.0";
             // Two different texts, so that golden bytes with the step and the reservation
             // exchanged would not match.
             j.reservation = "s1.3.r";
         },
         [] { return text("s1.7.0") + text("s1.3.r"); }},
        {"RemoveReservation", flag_of(3, 2, 125),
         [](wq::TransBody& b, auto&) {
             auto& r = as<wq::RemoveReservationBody>(b);
             r.reservation = "s1.3.r";
             r.end_time = 1700000900;
         },
         [] { return text("s1.3.r") + word(1700000900); }},
        {"ChangeReservation", flag_of(3, 2, 124),
         [](wq::TransBody& b, auto& keep) {
             // The same reservation is built again for ReservationSync and QueryReservationsItem,
             // and all three compare with the golden line ChangeReservation. A value changed in
             // one of them has to be changed in the other two and in that line.
             auto* r = new Reservation;
             r->reservation_id = "s1.3.r";
             r->schedd_host = "s1";
             r->owner = "alice";
             r->start_time = 1700000000;
             r->duration = 600;
             keep.push_back(std::make_unique<Held>(r));
             as<wq::ChangeReservationBody>(b).reservation = r;
         },
         [] { return golden_file("ChangeReservation"); }},
        // One record of the job list: a job (the last record holds the
        // integer element 29 instead).
        {"SendAllJobsAnswer", flag_of(2, 3, 25),
         [](wq::TransBody& b, auto& keep) {
             Job* j = small_job();
             keep.push_back(std::make_unique<Held>(j));
             as<wq::SendAllJobsAnswer>(b).item = j;
         },
         [] { return golden_file("JobArrived"); }},
        {"JobStarted", flag_of(2, 3, 9), report("s1.7.0", 1700000100),
         [] { return text("s1.7.0") + word(1700000100); }},
        {"JobCompleted", flag_of(2, 3, 10),
         [](wq::TransBody& b, auto&) {
             // The step reports share one body class, and which item follows the dispatch time
             // depends on the transaction: here the completion word, for JobRejected the machine's
             // name, for JobStarted nothing. The golden bytes would show an extra item if a report
             // wrote a field that is not its own.
             auto& r = as<wq::StepReportBody>(b);
             r.step = "s1.7.0";
             r.dispatch_time = 5;
             r.completion = 256;
         },
         [] { return text("s1.7.0") + word(5) + word(256); }},
        {"JobRejected", flag_of(2, 3, 11),
         [](wq::TransBody& b, auto&) {
             auto& r = as<wq::StepReportBody>(b);
             r.step = "s1.7.0";
             r.dispatch_time = 5;
             r.machine = "node12";
         },
         [] { return text("s1.7.0") + word(5) + text("node12"); }},
        {"JobVacated", flag_of(2, 3, 12), report("s1.7.1", 3), [] { return text("s1.7.1") + word(3); }},
        {"ScheddInfo", flag_of(2, 3, 19),
         [](wq::TransBody& b, auto&) {
             auto& r = as<wq::ScheddInfoBody>(b);
             // Any bytes: the receiver decodes the block later.
             static char block[] = {1, 2, 3, 4, 5};
             // Five bytes leave three zeros to fill the second word: a length of 5 and then eight
             // bytes. The block is static, as in StarterStatus, and the body must let go of it
             // before it is destroyed; the tests do that at their end.
             r.record.bytes = block;
             r.record.size = sizeof block;
         },
         [] { return word(5) + Bytes("\1\2\3\4\5\0\0\0", 8); }},
        {"StartdInfo", flag_of(4, 3, 20),
         [](wq::TransBody& b, auto&) {
             auto& r = as<wq::StartdInfoBody>(b);
             static char block[] = {9, 8, 7, 6};
             // Four bytes fill a word exactly, so unlike the five of ScheddInfo they are followed
             // by no padding.
             r.record.bytes = block;
             r.record.size = sizeof block;
         },
         [] { return word(4) + Bytes("\x09\x08\x07\x06", 4); }},
        {"ScheddReset", flag_of(2, 3, 22), nullptr, [] { return Bytes(); }},
        // Requests of the header alone.
        {"GetActiveScheddsCmd", flag_of(1, 3, 14), nullptr, [] { return Bytes(); }},
        {"GetScheddListTx", flag_of(0, 1, 15), nullptr, [] { return Bytes(); }},
        {"RequestSchedType", flag_of(0, 1, 51), nullptr, [] { return Bytes(); }},
        {"DisableSavelog", flag_of(2, 1, 121), nullptr, [] { return Bytes(); }},
        {"QueryMClusterCmd", flag_of(0, 2, 141), nullptr, [] { return Bytes(); }},
        {"JobUpdate", flag_of(2, 3, 13),
         [](wq::TransBody& b, auto& keep) {
             Job* j = small_job();
             keep.push_back(std::make_unique<Held>(j));
             as<wq::JobNewBody>(b).job = j;
         },
         [] { return golden_file("JobNew"); }},
        {"SendAllAdapters", flag_of(4, 3, 120),
         [](wq::TransBody& b, auto&) {
             auto& r = as<wq::SendAllAdaptersBody>(b);
             static char block[] = {1, 2, 3, 4, 5};
             r.record.bytes = block;
             r.record.size = sizeof block;
         },
         [] { return word(5) + Bytes("\x01\x02\x03\x04\x05\0\0\0", 8); }},
        {"CleanMachCmd", flag_of(0, 3, 21),
         [](wq::TransBody& b, auto& keep) {
             Vector<String> names;
             names.insert(String("node12"));
             names.insert(String("node13"));
             // An array element is a plain value without a reference count, so it is handed to
             // kept rather than to the counted form of Held.
             as<wq::CleanMachBody>(b).machines = kept(Element::allocate_array(names), keep);
         },
         [] { return golden_file("CleanMachCmd"); }},
        {"ScheddInfoRecord", flag_of(2, 3, 23),
         [](wq::TransBody& b, auto& keep) {
             auto* m = new WqMachine;
             m->init("node12");
             keep.push_back(std::make_unique<Held>(m));
             as<wq::ScheddInfoRecordBody>(b).record = m;
         },
         [] { return golden_file("ScheddInfoRecord"); }},
        {"ReservationSync", flag_of(2, 3, 132),
         [](wq::TransBody& b, auto& keep) {
             auto* r = new Reservation;
             r->reservation_id = "s1.3.r";
             r->schedd_host = "s1";
             r->owner = "alice";
             r->start_time = 1700000000;
             r->duration = 600;
             keep.push_back(std::make_unique<Held>(r));
             as<wq::ReservationSyncItem>(b).item = r;
         },
         [] { return golden_file("ChangeReservation"); }},
        {"ControlAccounting", flag_of(1, 2, 113),
         [](wq::TransBody& b, auto& keep) {
             // The switch goes as an element and not as a bare int: the type word 29 stands before
             // the value, which makes eight bytes where an int item has four.
             // ControlReservationAccounting pins the value 0 in the same form.
             as<wq::ControlSwitchBody>(b).value = kept(Element::allocate_int(1), keep);
         },
         [] { return word(29) + word(1); }},
        {"ControlReservationAccounting", flag_of(1, 2, 145),
         [](wq::TransBody& b, auto& keep) {
             as<wq::ControlSwitchBody>(b).value = kept(Element::allocate_int(0), keep);
         },
         [] { return word(29) + word(0); }},
        {"SchedulerTypeAnswer", 0,
         [](wq::TransBody& b, auto&) {
             auto& a = as<wq::SchedulerTypeAnswer>(b);
             // Each value of this answer goes out behind a word of its own and the integer type
             // word 29: 1 follows 17038 and 2 follows 17080. A single word 4001 closes the body,
             // seven words or 28 bytes in all. The two values differ, so exchanging them would be
             // noticed.
             a.scheduler_type = 1;
             a.preempt_support = 2;
         },
         [] { return word(17038) + word(29) + word(1) + word(17080) + word(29) + word(2) + word(4001); }},
        {"ScheddListAnswer", 0,
         [](wq::TransBody& b, auto& keep) {
             Vector<String> names;
             names.insert(String("s1"));
             as<wq::ScheddListAnswer>(b).schedds = kept(Element::allocate_array(names), keep);
         },
         [] { return golden_file("ScheddListAnswer"); }},
        {"StartdShutdown", flag_of(4, 3, 27), nullptr, [] { return Bytes(); }},
        {"ScheddShutdown", flag_of(2, 3, 24), nullptr, [] { return Bytes(); }},
        {"XEvent", flag_of(0, 4, 28), nullptr, [] { return Bytes(); }},
        {"GetJobid", flag_of(0, 2, 30), nullptr, [] { return Bytes(); }},
        {"JobArrived", flag_of(0, 2, 34),
         [](wq::TransBody& b, auto& keep) {
             Job* j = small_job();
             keep.push_back(std::make_unique<Held>(j));
             as<wq::JobArrivedBody>(b).job = j;
         },
         [] { return golden_file("JobArrived"); }},
        // A job of one cluster travels to another as it arrives here.
        {"RemoteJobCmd", flag_of(2, 2, 137),
         [](wq::TransBody& b, auto& keep) {
             Job* j = small_job();
             keep.push_back(std::make_unique<Held>(j));
             as<wq::RemoteJobBody>(b).job = j;
         },
         [] { return golden_file("JobArrived"); }},
        // And from a schedule daemon of a cluster to its outbound one.
        {"ForwardRemoteJobCmd", flag_of(2, 2, 138),
         [](wq::TransBody& b, auto& keep) {
             Job* j = small_job();
             keep.push_back(std::make_unique<Held>(j));
             as<wq::ForwardRemoteJobBody>(b).job = j;
         },
         [] { return golden_file("JobArrived"); }},
        // And the job back home with its output files.
        {"CopyOutputFilesCmd", flag_of(2, 2, 58),
         [](wq::TransBody& b, auto& keep) {
             // Compared with the JobArrived line, like the two cases before it: for the small job,
             // the routes these different flags select write the same bytes. A job with more in it
             // need not behave that way.
             Job* j = small_job();
             keep.push_back(std::make_unique<Held>(j));
             as<wq::CopyOutputFilesBody>(b).job = j;
         },
         [] { return golden_file("JobArrived"); }},
        {"Hold", flag_of(2, 3, 40),
         [](wq::TransBody& b, auto& keep) {
             WqHoldParms* h = hold_parms();
             keep.push_back(std::make_unique<Held>(h));
             as<wq::HoldBody>(b).parms = h;
         },
         [] { return golden_file("Hold"); }},
        {"QueryClusters", flag_of(0, 3, 18), query_of(18), [] { return golden_file("QueryClusters"); }},
        {"QueryJobs", flag_of(0, 3, 31), query_of(31), [] { return golden_file("QueryJobs"); }},
        {"QueryMachines", flag_of(0, 3, 32), query_of(32), [] { return golden_file("QueryMachines"); }},
        {"QueryJobSchedd", flag_of(0, 3, 147), query_of(147), [] { return golden_file("QueryJobSchedd"); }},
        {"QueryClasses", flag_of(0, 3, 119), query_of(119), [] { return golden_file("QueryClasses"); }},
        // The expanded flag, then the request record.
        {"QueryMatrix", flag_of(0, 3, 100),
         [](wq::TransBody& b, auto& keep) {
             QueryParms* q = query_parms();
             q->command = 100;
             keep.push_back(std::make_unique<Held>(q));
             auto& m = as<wq::QueryMatrixRequestBody>(b);
             // The flag is a bare int in front of the record. The line in the golden file holds
             // the record alone, so the expected bytes put word(0) before it.
             m.expanded = 0;
             m.parms = q;
         },
         [] { return word(0) + golden_file("QueryMatrix"); }},
        {"RemoveReservationRequest", flag_of(0, 3, 125),
         [](wq::TransBody& b, auto& keep) {
             // Code 125 stands for two bodies, told apart by the receiver: with receiver 2 it is
             // the RemoveReservation order above, with receiver 3 this user request. The catalogue
             // therefore lists this one under a name of its own, and the tests reach it by that
             // name.
             auto* p = new WqRemoveReservationParms;
             p->text = "alice";
             p->users.insert("bob");
             p->ids.insert("s1.3.r");
             keep.push_back(std::make_unique<Held>(p));
             as<wq::UserCommandBody>(b).parms = p;
         },
         [] { return golden_file("RemoveReservationRequest"); }},
        {"MakeReservationRequest", flag_of(2, 3, 123),
         [](wq::TransBody& b, auto& keep) {
             auto* p = new WqMakeReservationParms;
             p->start_time = 1700000000;
             p->duration = 600;
             p->data_type = RESERVATION_BY_NODE;
             p->num_nodes = 2;
             p->owner = "alice";
             p->group = "crew";
             p->schedd_host = "s1";
             p->submit_host = "s1";
             p->reservation_number = 3;
             keep.push_back(std::make_unique<Held>(p));
             as<wq::UserCommandBody>(b).parms = p;
         },
         [] { return golden_file("MakeReservationRequest"); }},
        {"ChangeReservationRequest", flag_of(0, 3, 124),
         [](wq::TransBody& b, auto& keep) {
             auto* p = new WqChangeReservationParms;
             p->reservation_id = "s1.3.r";
             // Shares code 124 with ChangeReservation but carries the parameters of a change
             // instead of a whole reservation, so it has its own golden line.
             p->node_list.insert("m2");
             p->duration = 600;
             p->duration_kind = RESERVATION_ADD_DURATION;
             p->node_kind = RESERVATION_ADD_HOSTS;
             keep.push_back(std::make_unique<Held>(p));
             as<wq::UserCommandBody>(b).parms = p;
         },
         [] { return golden_file("ChangeReservationRequest"); }},
        {"JobBindRequest", flag_of(0, 3, 126),
         [](wq::TransBody& b, auto& keep) {
             auto* p = new WqBindParms;
             p->steps.insert("s1.7.0");
             p->reservation_id = "s1.3.r";
             keep.push_back(std::make_unique<Held>(p));
             as<wq::UserCommandBody>(b).parms = p;
         },
         [] { return golden_file("JobBindRequest"); }},
        {"MakeReservationNumber", flag_of(2, 8, 123),
         [](wq::TransBody& b, auto&) {
             // The third use of code 123 would be easy to confuse with the request above: this one
             // goes to receiver 8 and holds just a number and a host, 4 bytes and then 8 for "s1".
             auto& n = as<wq::ReservationNumberBody>(b);
             n.number = 3;
             n.host = "s1";
         },
         [] { return word(3) + text("s1"); }},
        {"QueryReservations", flag_of(0, 3, 127), query_of(127), [] { return golden_file("QueryReservations"); }},
        {"QueryReservationsCount", flag_of(3, 8, 127),
         [](wq::TransBody& b, auto&) { as<wq::ReservationCountBody>(b).count = 2; }, [] { return word(2); }},
        // One reservation, as ChangeReservation carries it.
        {"QueryReservationsItem", flag_of(3, 8, 127),
         [](wq::TransBody& b, auto& keep) {
             // Must stay equal to the reservations built for ChangeReservation and
             // ReservationSync, whose golden line it shares.
             auto* r = new Reservation;
             r->reservation_id = "s1.3.r";
             r->schedd_host = "s1";
             r->owner = "alice";
             r->start_time = 1700000000;
             r->duration = 600;
             keep.push_back(std::make_unique<Held>(r));
             as<wq::ReservationItemBody>(b).reservation = r;
         },
         [] { return golden_file("ChangeReservation"); }},
        {"Prio", flag_of(0, 3, 38), user_command_of(38), [] { return golden_file("Prio"); }},
        {"Remove", flag_of(0, 3, 39), user_command_of(39), [] { return golden_file("Remove"); }},
        {"OrderUser", flag_of(0, 3, 41), user_command_of(41), [] { return golden_file("OrderUser"); }},
        {"OrderJob", flag_of(0, 3, 42), user_command_of(42), [] { return golden_file("OrderJob"); }},
        {"Start", flag_of(0, 3, 84), user_command_of(84), [] { return golden_file("Start"); }},
        {"CkptOrder", flag_of(0, 2, 94), user_command_of(94), [] { return golden_file("CkptOrder"); }},
        {"DrainSchedd", flag_of(0, 4, 45), nullptr, [] { return Bytes(); }},
        {"ResumeSchedd", flag_of(0, 4, 46), nullptr, [] { return Bytes(); }},
        {"FlushSchedd", flag_of(0, 4, 47), nullptr, [] { return Bytes(); }},
        {"SuspendStartd", flag_of(0, 4, 48), nullptr, [] { return Bytes(); }},
        {"VerifyStartdCmd", flag_of(3, 4, 50), nullptr, [] { return Bytes(); }},
        {"JobStatus", flag_of(4, 2, 63),
         [](wq::TransBody& b, auto& keep) {
             auto* st = new Status;
             st->state(Status::RUNNING);
             st->startTime(1700000200);
             st->setMachineName("node2");
             st->setMessage("ready", 1);
             keep.push_back(std::make_unique<Held>(st));
             auto& r = as<wq::JobStatusBody>(b);
             // The golden file pins only the status record of this case; the step and the dispatch
             // time are spelled out in front of it. AcctUpdate differs here: its line covers the
             // whole body, the step included.
             r.step = "s1.7.0";
             r.dispatch_time = 1700000100;
             r.status = st;
         },
         [] { return text("s1.7.0") + word(1700000100) + golden_file("JobStatus"); }},
        {"JobNotRun", flag_of(2, 3, 65), report("s1.7.0", 0), [] { return text("s1.7.0") + word(0); }},
        {"CMtimeout", flag_of(2, 1, 66),
         [](wq::TransBody& b, auto&) { as<wq::CMtimeoutBody>(b).central_manager = "cm1"; }, [] { return text("cm1"); }},
        {"PreemptJob", flag_of(3, 2, 95),
         [](wq::TransBody& b, auto&) {
             auto& p = as<wq::PreemptJobBody>(b);
             p.step = "s1.7.0";
             // The step to be preempted comes first and the preempting one second. The identifiers
             // differ in every part, so a body that exchanged them could not match.
             p.preempting_step = "s2.3.1";
         },
         [] { return text("s1.7.0") + text("s2.3.1"); }},
        {"SendContextCmd", flag_of(3, 4, 80), nullptr, [] { return Bytes(); }},
        {"StepLimitCmd", flag_of(3, 4, 90),
         [](wq::TransBody& b, auto&) {
             auto& r = as<wq::StepLimitBody>(b);
             r.step = "s1.7.0";
             r.limit_type = 2;
         },
         [] { return text("s1.7.0") + word(2); }},
        {"PreemptedJob", flag_of(2, 3, 98), report("s1.7.0", 9), [] { return text("s1.7.0") + word(9); }},
        {"ResumedJob", flag_of(2, 3, 99), report("s1.7.0", 9), [] { return text("s1.7.0") + word(9); }},
        {"StartingJob", flag_of(2, 3, 114), report("s1.7.0", 9), [] { return text("s1.7.0") + word(9); }},
        {"CMnotify", flag_of(1, 2, 67),
         [](wq::TransBody& b, auto&) { as<wq::CMnotifyBody>(b).central_manager = "cm2"; }, [] { return text("cm2"); }},
        {"CMheartbeat", flag_of(1, 1, 68), nullptr, [] { return Bytes(); }},
        {"CMrequest", flag_of(1, 1, 69), nullptr, [] { return Bytes(); }},
        {"CMretiring", flag_of(1, 1, 70), nullptr, [] { return Bytes(); }},
        // The master's orders to its start daemon carry the control record.
        {"DrainClass", flag_of(1, 4, 85),
         [](wq::TransBody& b, auto& keep) {
             // The next four cases build the same control record and compare with the one golden
             // line Control, although their codes and route flags differ. They show that this
             // record is written alike for all four, and a value changed in one must be changed in
             // all.
             auto* p = new CtlParms(0);
             p->operation = 7;
             p->classes.insert(String("small"));
             keep.push_back(std::make_unique<Held>(p));
             as<wq::ControlBody>(b).parms = p;
         },
         [] { return golden_file("Control"); }},
        {"ResumeClass", flag_of(1, 4, 86),
         [](wq::TransBody& b, auto& keep) {
             auto* p = new CtlParms(0);
             p->operation = 7;
             p->classes.insert(String("small"));
             keep.push_back(std::make_unique<Held>(p));
             as<wq::ControlBody>(b).parms = p;
         },
         [] { return golden_file("Control"); }},
        {"AcctEventStartd", flag_of(1, 4, 61),
         [](wq::TransBody& b, auto& keep) {
             auto* p = new CtlParms(0);
             p->operation = 7;
             p->classes.insert(String("small"));
             keep.push_back(std::make_unique<Held>(p));
             as<wq::ControlBody>(b).parms = p;
         },
         [] { return golden_file("Control"); }},
        {"Control", flag_of(0, 1, 71),
         [](wq::TransBody& b, auto& keep) {
             auto* p = new CtlParms(0);
             p->operation = 7;
             p->classes.insert(String("small"));
             keep.push_back(std::make_unique<Held>(p));
             as<wq::ControlBody>(b).parms = p;
         },
         [] { return golden_file("Control"); }},
        {"JobStart", flag_of(3, 2, 3),
         [](wq::TransBody& b, auto& keep) {
             Step* st = assigned_step();
             keep.push_back(std::make_unique<Held>(st));
             auto& o = as<wq::JobStartBody>(b);
             // The golden line holds the whole body, the text of the step as well as the record
             // after it, so nothing is put in front of it here.
             o.step = "s1.7.0";
             o.step_record = st;
         },
         [] { return golden_file("JobStart"); }},
        {"MachineFailure", flag_of(3, 2, 2),
         [](wq::TransBody& b, auto&) {
             auto& d = as<wq::MachineDownBody>(b);
             d.step = "s1.7.0";
             // A count and then each name as a text: word 2, "node2" and "node3" with 12 bytes
             // each. The count is what the decoder checks against kMaxDownMachines before it makes
             // a name.
             d.machines = {"node2", "node3"};
         },
         [] { return text("s1.7.0") + word(2) + text("node2") + text("node3"); }},
        {"JobTerminate", flag_of(3, 2, 133),
         [](wq::TransBody& b, auto&) {
             auto& t = as<wq::JobTerminateBody>(b);
             t.step = "s1.7.0";
             t.user = "alice";
             t.type = 2;
         },
         [] { return text("s1.7.0") + text("alice") + word(2); }},
        // The traffic with start daemons and starters.
        {"RmStartdFilesTx", flag_of(2, 4, 17), step_id("s1.7.0"), [] { return text("s1.7.0"); }},
        {"KillJob", flag_of(2, 4, 53), step_id("s1.7.0"), [] { return text("s1.7.0"); }},
        {"VacateJob", flag_of(2, 4, 56), step_id("s1.7.1"), [] { return text("s1.7.1"); }},
        {"SendExecutable", flag_of(5, 2, 59), step_id("s1.7.0"), [] { return text("s1.7.0"); }},
        {"InitiateExec", flag_of(2, 4, 64), step_id("s1.7.0"), [] { return text("s1.7.0"); }},
        {"SendCredentials", flag_of(5, 2, 81), step_id("s1.7.0"), [] { return text("s1.7.0"); }},
        {"SendJobStep", flag_of(5, 2, 88), step_id("s1.7.0"), [] { return text("s1.7.0"); }},
        {"CompleteJob", flag_of(2, 4, 89), step_id("s1.7.0"), [] { return text("s1.7.0"); }},
        {"StartdPreempt", flag_of(2, 4, 95), step_id("s1.7.0"), [] { return text("s1.7.0"); }},
        {"JobResume", flag_of(2, 4, 96), step_id("s1.7.0"), [] { return text("s1.7.0"); }},
        {"SendJobObject", flag_of(4, 2, 115), step_id("s1.7.0"), [] { return text("s1.7.0"); }},
        {"GetHistory", flag_of(1, 2, 49), [](wq::TransBody& b, auto&) { as<wq::GetHistoryBody>(b).kind = 1; },
         [] { return word(1); }},
        {"JobCheck", flag_of(8, 2, 72), job_time("s1.7", 1700000000), [] { return text("s1.7") + word(1700000000); }},
        {"ApiCompleteJob", flag_of(8, 2, 89), job_time("s1.8", 1700000001),
         [] { return text("s1.8") + word(1700000001); }},
        {"VerifyJob", flag_of(2, 4, 55),
         [](wq::TransBody& b, auto&) {
             auto& v = as<wq::VerifyJobBody>(b);
             v.step = "s1.7.0";
             v.dispatch_time = 1700000200;
         },
         [] { return text("s1.7.0") + word(1700000200); }},
        {"ExtendWallClock", flag_of(2, 4, 35),
         [](wq::TransBody& b, auto&) {
             auto& x = as<wq::ExtendWallClockBody>(b);
             x.step = "s1.7.0";
             x.increment = 600;
             // hard and soft get different values, because with equal ones the bytes would not
             // show which of the two words comes first.
             x.hard = 1;
             x.soft = 0;
         },
         [] { return text("s1.7.0") + word(600) + word(1) + word(0); }},
        {"ZreEvent", flag_of(2, 8, 29),
         [](wq::TransBody& b, auto& keep) {
             Step* st = assigned_step();
             keep.push_back(std::make_unique<Held>(st));
             auto& z = as<wq::ZreEventBody>(b);
             // The job, the step and the step's record all travel, and the golden line covers all
             // three. The step record comes from assigned_step, as in JobStart.
             z.job = "s1.7";
             z.step = "s1.7.0";
             z.step_record = st;
         },
         [] { return golden_file("ZreEvent"); }},
        {"DaemonInfo", flag_of(0, 2, 82), query_of(82), [] { return golden_file("DaemonInfo"); }},
        {"QueryRxgStatCmd", flag_of(0, 4, 97), query_of(97), [] { return golden_file("QueryRxgStatCmd"); }},
        {"PerfData", 0,
         [](wq::TransBody& b, auto& keep) {
             auto* p = new ScheddPerfData;
             keep.push_back(std::make_unique<Held>(p));
             p->idleSteps = 2;
             p->knownSteps = 3;
             p->inTransactions = 9;
             as<wq::PerfDataBody>(b).record = p;
         },
         [] { return golden_file("PerfData"); }},
        {"ModifyJob", flag_of(3, 2, 35),
         [](wq::TransBody& b, auto& keep) {
             auto* m = new WqModifyParms;
             keep.push_back(std::make_unique<Held>(m));
             // Two flags are combined in a single entry, so one change is described here and not
             // two; numberValues and textValues get one entry each as well.
             m->kinds.insert(WqModifyParms::WALL_CLOCK | WqModifyParms::EXTEND_HARD);
             m->numberValues.insert(30);
             m->textValues.insert("");
             m->steps.insert("s1.7.0");
             as<wq::JobModifyBody>(b).parms = m;
         },
         [] { return golden_file("ModifyJob"); }},
        {"AcctUpdate", flag_of(4, 2, 60),
         [](wq::TransBody& b, auto& keep) {
             Status* st = usage_status();
             keep.push_back(std::make_unique<Held>(st));
             auto& a = as<wq::AcctUpdateBody>(b);
             a.step = "s1.7.0";
             a.status = st;
         },
         [] { return golden_file("AcctUpdate"); }},
        {"StepJob", flag_of(2, 5, 88),
         [](wq::TransBody& b, auto& keep) {
             Job* j = small_job();
             keep.push_back(std::make_unique<Held>(j));
             as<wq::StepJobBody>(b).job = j;
         },
         // The small job has one step: nothing is left out.
         [] { return golden_file("JobArrived"); }},
        {"Credentials", flag_of(2, 5, 81),
         [](wq::TransBody& b, auto& keep) {
             auto* c = new Credential("alice", 1001, "staff", 50);
             keep.push_back(std::make_unique<Held>(c));
             as<wq::CredentialsBody>(b).credential = c;
         },
         [] { return golden_file("Credentials"); }},
        // the central manager's administration requests
        {"RunScheduler", flag_of(0, 3, 134),
         [](wq::TransBody& b, auto& keep) {
             auto* p = new WqRunSchedulerParms;
             p->text = "alice";
             keep.push_back(std::make_unique<Held>(p));
             as<wq::RunSchedulerBody>(b).parms = p;
         },
         [] { return golden_file("RunScheduler"); }},
        {"CkptUpdate", flag_of(2, 3, 93),
         [](wq::TransBody& b, auto& keep) {
             // RemoteCkptUpdate builds the same record and shares this golden line, so the two
             // blocks of values have to stay alike.
             auto* u = new CkptUpdateData;
             u->stepId = "s1.7.0";
             u->event = CkptUpdateData::END;
             u->startTime = 1700000000;
             u->endTime = 1700000030;
             keep.push_back(std::make_unique<Held>(u));
             as<wq::CkptUpdateBody>(b).update = u;
         },
         [] { return golden_file("CkptUpdate"); }},
        // The same record with the routing back to another cluster's command.
        {"RemoteCkptUpdate", flag_of(2, 2, 146),
         [](wq::TransBody& b, auto& keep) {
             auto* u = new CkptUpdateData;
             u->stepId = "s1.7.0";
             u->event = CkptUpdateData::END;
             u->startTime = 1700000000;
             u->endTime = 1700000030;
             keep.push_back(std::make_unique<Held>(u));
             as<wq::CkptUpdateBody>(b).update = u;
         },
         [] { return golden_file("CkptUpdate"); }},
        {"SendAllReservationsCmd", flag_of(3, 2, 131), nullptr, [] { return Bytes(); }},
        // the protocol reset
        {"ProtocolReset", flag_of(1, 3, 36),
         [](wq::TransBody& b, auto&) {
             auto& r = as<wq::ProtocolResetBody>(b);
             r.machine = "node2";
             // This 90 is an item of the body and has no bearing on the layout: the test encodes
             // and decodes with a peer version of 0, which takes the newest layout.
             r.protocol_version = 90;
         },
         [] { return text("node2") + word(90); }},
        // the start daemon's purge order and performance data
        {"PurgeJobCmd", flag_of(2, 4, 16),
         [](wq::TransBody& b, auto&) {
             auto& p = as<wq::PurgeJobBody>(b);
             p.step = "s1.7.0";
             p.port = 9999;
         },
         [] { return text("s1.7.0") + word(9999); }},
        {"StartdPerfData", 0,
         [](wq::TransBody& b, auto& keep) {
             auto* p = new StartdPerfData;
             keep.push_back(std::make_unique<Held>(p));
             p->completedStatuses = 2;
             p->inTransactions = 9;
             p->totalSteps = 1;
             as<wq::StartdPerfDataBody>(b).record = p;
         },
         [] { return golden_file("StartdPerfData"); }},
        // the move request of a job to another cluster
        {"MoveJob", flag_of(3, 2, 143),
         [](wq::TransBody& b, auto& keep) {
             auto* p = new WqMoveJobParms;
             keep.push_back(std::make_unique<Held>(p));
             p->text = "root";
             p->jobId = "node1.7";
             p->targetCluster = "west";
             auto* r = new RemoteCmdParms;
             r->localCluster = "east";
             r->remoteCluster = "west";
             r->origHost = "node1";
             r->socketPort = 9612;
             // reset hands the routing record over to p, so it gets no Held of its own; one would
             // give it back a second time. In RemoteCmd below the body points at the routing
             // record directly, and there the test has to hold it.
             p->remoteParms.reset(r);
             as<wq::MoveJobBody>(b).parms = p;
         },
         [] { return golden_file("MoveJob"); }},
        {"RemoveMovedJobCmd", flag_of(2, 2, 144),
         [](wq::TransBody& b, auto&) {
             auto& m = as<wq::RemoveMovedJobBody>(b);
             m.jobId = "node1.7";
             m.rc = 0;
             m.answeredBy = "west";
         },
         [] { return text("node1.7") + word(0) + text("west"); }},
        {"RemoteMailCmd", flag_of(2, 2, 139),
         [](wq::TransBody& b, auto&) {
             auto& m = as<wq::MailBody>(b);
             m.cluster = "west";
             m.user = "alice";
             m.submitHost = "node1";
             m.subject = "job7";
             // The percent sign has to come out as it went in, which would not happen if a text
             // were used as a format on its way to the wire.
             m.message = "100% done";
             m.job = "node1.7";
         },
         [] {
             return text("west") + text("alice") + text("node1") + text("job7") + text("100% done") + text("node1.7");
         }},
        {"ForwardMailCmd", flag_of(2, 2, 149),
         [](wq::TransBody& b, auto&) {
             auto& m = as<wq::MailBody>(b);
             // The three texts left unset still travel, each as a zero length word, so the job
             // keeps its place: 12 bytes of zeros stand between "bob" and "node1.8" and its
             // length.
             m.cluster = "west";
             m.user = "bob";
             m.job = "node1.8";
         },
         [] { return text("west") + text("bob") + text("") + text("") + text("") + text("node1.8"); }},
        // a command for another cluster: the parameter record and where the
        // command waits, on both hops; the return data that answers it
        {"RemoteCmd", flag_of(0, 2, 135),
         [](wq::TransBody& b, auto& keep) {
             WqHoldParms* h = hold_parms();
             keep.push_back(std::make_unique<Held>(h));
             auto* r = new RemoteCmdParms;
             // Two records, two holders: the body only points at the parameters and at the
             // routing, and neither record owns the other here.
             keep.push_back(std::make_unique<Held>(r));
             r->localCluster = "east";
             r->remoteCluster = "west";
             r->origHost = "10.0.0.7";
             r->socketPort = 9612;
             auto& body = as<wq::RemoteCmdBody>(b);
             body.parms = h;
             body.remote = r;
         },
         [] { return golden_file("RemoteCmd"); }},
        {"ScheddRemoteCmd", flag_of(0, 0, 142),
         [](wq::TransBody& b, auto& keep) {
             WqHoldParms* h = hold_parms();
             keep.push_back(std::make_unique<Held>(h));
             auto* r = new RemoteCmdParms;
             keep.push_back(std::make_unique<Held>(r));
             r->localCluster = "east";
             r->remoteCluster = "west";
             r->origHost = "10.0.0.7";
             // The one value that RemoteCmd does not set; with it the routing record differs, and
             // so this case has a golden line of its own.
             r->localSchedd = "10.0.0.1";
             r->socketPort = 9612;
             auto& body = as<wq::RemoteCmdBody>(b);
             body.parms = h;
             body.remote = r;
         },
         [] { return golden_file("ScheddRemoteCmd"); }},
        {"RemoteReturnCmd", flag_of(0, 0, 136),
         [](wq::TransBody& b, auto& keep) {
             auto* d = new ReturnData;
             keep.push_back(std::make_unique<Held>(d));
             d->rc = 1;
             d->destHostname = "10.0.0.7";
             d->socketPort = 9612;
             d->cmd = 135;
             d->flags = 1;
             // Given as a constant so that the pinned bytes hold from run to run.
             d->timestamp = 1798450000;
             d->messages = "RemoteCmd: Remote command has been sent to CM in west.\n";
             as<wq::ReturnDataBody>(b).data = d;
         },
         [] { return golden_file("RemoteReturnCmd"); }},
        {"Ack", 0, [](wq::TransBody& b, auto&) { as<wq::AckBody>(b).value = 1; }, [] { return word(1); }},
        {"GetJobidAnswer", 0,
         [](wq::TransBody& b, auto&) {
             auto& a = as<wq::GetJobidAnswer>(b);
             a.host = "s1";
             a.number = 7;
         },
         [] { return text("s1") + word(7); }},
        {"JcfFlag", 0, [](wq::TransBody& b, auto&) { as<wq::JcfFlagBody>(b).flag = 1; }, [] { return word(1); }},
        // An answer with its objects is pinned with a job in the query tests;
        // here the framing alone: no object, the ending integer element.
        {"ClassSlotsAnswer", wq::kQueryClassesRouteFlag,
         [](wq::TransBody& b, auto&) {
             auto& a = as<wq::ClassSlotsAnswer>(b);
             // Each of the four lists carries its own count, so 2 appears four times in the golden
             // bytes. "small" needs three zeros to fill its second word, while "No_Class" has
             // exactly eight characters and gets none; the pair covers both forms of a text.
             a.names = {String("small"), String("No_Class")};
             a.maximum = {6, 2};
             a.free = {1, 0};
             a.constraints = {3, 4};
             a.ending = 1;
         },
         // Each list its count, then its entries; the ending integer.
         [] {
             return word(2) + word(5) + Bytes{'s', 'm', 'a', 'l', 'l', 0, 0, 0} + word(8) +
                    Bytes{'N', 'o', '_', 'C', 'l', 'a', 's', 's'} + word(2) + word(6) + word(2) + word(2) + word(1) +
                    word(0) + word(2) + word(3) + word(4) + word(1);
         }},
        // The gang matrices: a matrix record, a count and its packed block,
        // a cancellation record naming the matrix's identifier time.
        {"DeliverGangSchedulingMatrixCmd", flag_of(3, 4, 104),
         [](wq::TransBody& b, auto& keep) {
             auto* m = new GangSchedulingMatrix(2, 5000, 30);
             keep.push_back(std::make_unique<Held>(m));
             as<wq::GangMatrixBody>(b).matrix = m;
         },
         [] {
             // Builders for one field of a record: i gives the field's number, the type word 29
             // and a 32-bit value; l gives the number, 201 and a wide value in two words. l always
             // writes a high word of 0, so it serves only for values that fit in 32 bits and are
             // not negative.
             auto i = [](int spec, int v) { return word(spec) + word(29) + word(v); };
             auto l = [](int spec, int v) { return word(spec) + word(201) + word(0) + word(v); };
             // The constructor's arguments can be found again in the fields: 2 under 52004, 30
             // under 52005, and 5000 under 52001, 52006 and 52007. The record opens with 17 and
             // 76, where the cancellation in the cases below opens with 17 and 78.
             return word(17) + word(76) + l(52001, 5000) + i(52002, 0) + i(52003, 0) + i(52004, 2) + i(52005, 30) +
                    l(52006, 5000) + l(52007, 5000) + word(52008) + word(203) + word(17) + word(0) + word(5) + word(0);
         }},
        {"DeliverGangSchedulingMatrixListCmd", flag_of(3, 4, 105),
         [](wq::TransBody& b, auto&) {
             auto& l = as<wq::GangMatrixListBody>(b);
             // Static for the same reason as the other blocks. The number of matrices is a word of
             // its own before the block's length, so the expected bytes begin with 1 and then 4.
             // The contents need not be real matrices, since this body carries them as opaque
             // bytes.
             static char block[] = {1, 2, 3, 4};
             l.count = 1;
             l.matrices.bytes = block;
             l.matrices.size = sizeof block;
         },
         [] { return word(1) + word(4) + Bytes("\1\2\3\4", 4); }},
        {"SendGangSchedulingMatrixCmd", flag_of(3, 4, 109), nullptr, [] { return word(0); }},
        {"CancelGangSchedulingMatrixCmd", flag_of(3, 4, 106),
         [](wq::TransBody& b, auto& keep) {
             // The constructor's time is a wide value, so it travels as a high word of 0 and then
             // 1700000000. CannotSendGangSchedulingMatrixCmd sends the same record the other way
             // and expects the same bytes.
             auto* c = new GangSchedulingMatrixCancellation(1700000000);
             keep.push_back(std::make_unique<Held>(c));
             as<wq::GangMatrixCancelBody>(b).cancellation = c;
         },
         [] { return word(17) + word(78) + word(52201) + word(201) + word(0) + word(1700000000) + word(0); }},
        {"CannotSendGangSchedulingMatrixCmd", flag_of(4, 3, 107),
         [](wq::TransBody& b, auto& keep) {
             auto* c = new GangSchedulingMatrixCancellation(1700000000);
             keep.push_back(std::make_unique<Held>(c));
             as<wq::GangMatrixCancelBody>(b).cancellation = c;
         },
         [] { return word(17) + word(78) + word(52201) + word(201) + word(0) + word(1700000000) + word(0); }},
        {"HierarchicalMessage", flag_of(3, 9, 103),
         [](wq::TransBody& b, auto& keep) {
             auto& h = as<wq::HierarchicalMessageBody>(b);
             // The carried record is the cancellation of the cases above, with 7 for the time: its
             // seven words follow the originator and the two counted destinations unchanged, with
             // only the value differing.
             auto* c = new GangSchedulingMatrixCancellation(7);
             keep.push_back(std::make_unique<Held>(c));
             h.originator = "cm1";
             h.destinations = {String("node2"), String("node3")};
             h.data = c;
         },
         [] {
             return text("cm1") + word(2) + text("node2") + text("node3") + word(17) + word(78) + word(52201) +
                    word(201) + word(0) + word(7) + word(0);
         }},
        {"HierarchicalFailure", flag_of(9, 9, 102),
         [](wq::TransBody& b, auto&) {
             auto& f = as<wq::HierarchicalFailureBody>(b);
             f.originator = "cm1";
             // 78 is the number that follows 17 at the start of a cancellation record, and the
             // identifier is the 7 from HierarchicalMessage, but as a text: a length of 1, the
             // digit and three zeros.
             f.data_kind = 78;
             f.data_id = "7";
             f.unreached = {String("node3")};
         },
         [] { return text("cm1") + word(78) + text("7") + word(1) + text("node3"); }},
        {"QueryAnswer", wq::kQueryJobsRouteFlag, [](wq::TransBody& b, auto&) { as<wq::QueryAnswerBody>(b).ending = 1; },
         [] { return word(29) + word(1); }},
    };
    return table;
}

// gtest finds this overload through the argument's namespace when it prints a parameter. Without
// it a failing case would be described by the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class BodyWire : public ::testing::TestWithParam<Case> {};

// Looks the body up by name and not by code, because several bodies can share a code. The check is
// an EXPECT since gtest's ASSERT macros only work in functions that return void; callers have to
// test the result for null before they use it.
std::unique_ptr<wq::TransBody> fresh(const char* name) {
    auto b = wq::make_body(name);
    EXPECT_NE(b, nullptr) << name;
    return b;
}

// Takes one case through the plain form, without record marks. The filled body must encode to the
// golden bytes; those bytes, decoded into a fresh body, must be used up completely and encode back
// to themselves; finally the same bytes less one word must be refused. Encoding alone would not
// catch a decoder that skips or misplaces a field.
TEST_P(BodyWire, GoldenBytesDecodeWholeAndEncodeBack) {
    const Case& c = GetParam();
    // Declared before sent so that it is destroyed after it: the records stay alive as long as the
    // body that points at them.
    std::vector<std::unique_ptr<Held>> keep;
    auto sent = fresh(c.name);
    ASSERT_NE(sent, nullptr);
    EXPECT_STREQ(sent->name(), c.name);
    if (c.fill) c.fill(*sent, keep);
    Bytes want = c.golden();
    Bytes got = encode_plain(*sent, c.flag);
    // An ASSERT, because the steps that follow take the golden bytes as their reference and say
    // little once the encoder disagrees with them.
    ASSERT_EQ(hex(got), hex(want));

    // A second, untouched body, so that nothing filled in for sending can hide a field the decoder
    // failed to set.
    auto back = fresh(c.name);
    Decoded d = decode_plain(want, *back, c.flag);
    ASSERT_TRUE(d.ok) << (d.failed ? d.failed : "");
    EXPECT_TRUE(d.consumed) << "bytes left over after the body";
    // What was decoded writes the same bytes again.
    EXPECT_EQ(hex(encode_plain(*back, c.flag)), hex(want));
    // Only the decoded body is freed: the decode made its elements and they belong to it. The
    // elements in sent belong to keep, and freeing them through the body as well would give them
    // back twice.
    wq::free_body(*back);
    // A short record fails, names an item and keeps nothing.
    if (!want.empty()) {
        // Four bytes are one XDR word, so the cut always falls into the last item. The 16 bytes of
        // JobFlags become 12, the step is read and the flags are missing. Bodies without items are
        // left out: they have no word to lose and would decode without error. The failed decode
        // has freed what it had read, so cut needs no free_body.
        auto cut = fresh(c.name);
        Decoded s = decode_plain(want.substr(0, want.size() - 4), *cut, c.flag);
        EXPECT_FALSE(s.ok);
        EXPECT_NE(s.failed, nullptr);
    }
    // A body that points at the test's static block must not free it.
    if (auto* info = dynamic_cast<wq::ScheddInfoBody*>(sent.get())) info->record = datum();
    if (auto* st = dynamic_cast<wq::StarterStatusBody*>(sent.get())) st->status = datum();
}

// Sends the case through a socket pair with the record marks that the plain form lacks. One thread
// does both halves, the whole record being written before any of it is read, so a case has to fit
// into the socket's buffer; a larger one would leave encode_body waiting for a reader that never
// starts.
TEST_P(BodyWire, RoundTripOverARecordStream) {
    const Case& c = GetParam();
    std::vector<std::unique_ptr<Held>> keep;
    auto sent = fresh(c.name);
    ASSERT_NE(sent, nullptr);
    if (c.fill) c.fill(*sent, keep);
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    // The writer lives behind a pointer so that it can be ended in the middle of the test, while
    // the reader stays until the end.
    auto out = std::make_unique<WqStream>(new FileDesc(sv[0]));
    WqStream in(new FileDesc(sv[1]));
    // Both ends get the flag by hand, as no transaction header travels here that could bring it to
    // the reader.
    out->set_route_flag(c.flag);
    in.set_route_flag(c.flag);
    // With its default arguments encode_body also ends the record and flushes it, so everything is
    // on the socket before the writer goes.
    ASSERT_EQ(wq::encode_body(*out, *sent), 1);
    // Ending the writer closes its end. The extra read at the bottom then meets the end of the
    // data instead of waiting for more.
    out.reset();
    auto back = fresh(c.name);
    // Declared after back and so destroyed before it, while the body still exists. It also frees
    // the body when one of the ASSERTs below leaves the test early.
    wq::BodyFree freed(*back);
    ASSERT_EQ(wq::decode_body(in, *back), 1);
    // The decoded body is written once more in the plain form, because the golden bytes contain no
    // record marks.
    EXPECT_EQ(hex(encode_plain(*back, c.flag)), hex(c.golden()));
    // Nothing of the record is left (the writer is gone: no wait).
    int extra = 0;
    // A successful read here would mean that the body had left a word of its record unread, which
    // the plain test reports through consumed.
    EXPECT_FALSE(in.route(extra));
    if (auto* info = dynamic_cast<wq::ScheddInfoBody*>(sent.get())) info->record = datum();
    if (auto* st = dynamic_cast<wq::StarterStatusBody*>(sent.get())) st->status = datum();
}

// The body's name becomes the last part of the test's name, so one case can be picked out with a
// filter. gtest accepts only letters, digits and underscores there and wants each name once, which
// the name of every case must respect.
INSTANTIATE_TEST_SUITE_P(Catalogue, BodyWire, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Keeps the table above and the library's catalogue in step. The names are collected into two sets
// and compared, so a body without a case fails as surely as a case without a body. For requests it
// also checks that the catalogue, the shared code table and the body itself agree on the name.
TEST(BodyCatalogue, EveryBodyHasACaseAndRequestsCarryTheirCodesName) {
    std::set<std::string> tested;
    for (const Case& c : cases()) tested.insert(c.name);
    int n = 0;
    const wq::BodyKind* kinds = wq::body_kinds(&n);
    ASSERT_GT(n, 0);
    std::set<std::string> listed;
    for (int i = 0; i < n; ++i) {
        listed.insert(kinds[i].name());
        // Entries with an answer name are skipped here: an answer has no code, and a request
        // listed under a name of its own has a body that differs from the one its code leads to.
        if (kinds[i].code >= 0 && !kinds[i].answer) {
            EXPECT_STREQ(kinds[i].name(), wq::trans_code_label(kinds[i].code));
            auto b = wq::make_body(kinds[i].code);
            ASSERT_NE(b, nullptr);
            // The name is checked twice because it has two sources, the catalogue entry and the
            // body's own name function, and log lines use the latter.
            EXPECT_STREQ(b->name(), kinds[i].name());
        }
    }
    EXPECT_EQ(listed, tested);
    // An unknown code or name gives null and not some empty body, so a caller can tell that
    // nothing is declared for it.
    EXPECT_EQ(wq::make_body(999), nullptr);
    EXPECT_EQ(wq::make_body("NoSuchBody"), nullptr);
}

// ---- layouts by the peer's protocol version ------------------------------------------

// A stream route takes the peer's version from its stream; a layout that
// changed with a version is declared in the body, both ways.
struct VersionCase {
    int version;  // the peer's (0: not known, the newest layout)
    Bytes bytes;  // the body's bytes for that peer
    int kind;     // what a decode leaves in the kind
};

class GetHistoryVersions : public ::testing::TestWithParam<VersionCase> {};

// Encodes and decodes the same body for one peer version. A peer at 89 gets no bytes at all, and
// its decode succeeds on empty input; from 90 on the kind travels as one word. Both directions are
// checked because since() decides in the routing function they share.
TEST_P(GetHistoryVersions, CarryTheKindFromVersion90On) {
    const VersionCase& v = GetParam();
    const unsigned flag = flag_of(1, 2, 49);
    wq::GetHistoryBody sent;
    sent.kind = 1;
    EXPECT_EQ(hex(encode_plain(sent, flag, v.version)), hex(v.bytes));
    wq::GetHistoryBody back;
    // Starts from 0 while the sender has 1, so the final check can tell a kind that arrived from
    // one that was left alone: 0 remains for version 89, 1 comes in for the others.
    back.kind = 0;
    Decoded d = decode_plain(v.bytes, back, flag, v.version);
    ASSERT_TRUE(d.ok) << (d.failed ? d.failed : "");
    EXPECT_TRUE(d.consumed);
    EXPECT_EQ(back.kind, v.kind);
}

// 89 and 90 lie on either side of the change, so a comparison that is off by one fails in one of
// them. The other two show the newest layout for this library's own version and for a peer whose
// version is not known.
INSTANTIATE_TEST_SUITE_P(Peers, GetHistoryVersions,
                         ::testing::Values(VersionCase{89, Bytes(), 0}, VersionCase{90, word(1), 1},
                                           VersionCase{wq::kProtocolVersion, word(1), 1}, VersionCase{0, word(1), 1}));

// Looks at the version logic without any body. With a level of 89 since(90) is false, and
// since(89) is true because the version itself counts as included.
TEST(BodyRoute, StreamRouteTakesThePeerVersionFromItsStream) {
    XDR x{};
    // Free mode reads and writes nothing, so a zeroed handle without a buffer is enough to build
    // the stream.
    x.x_op = XDR_FREE;
    WqStream s(&x);
    s.set_protocol_level(89);
    wq::StreamBodyRoute r(s);
    EXPECT_EQ(r.peerVersion(), 89);
    EXPECT_FALSE(r.since(90));
    EXPECT_TRUE(r.since(89));
    // Changes only the route's copy of the version; the stream keeps its level of 89.
    r.setPeerVersion(0);
    EXPECT_TRUE(r.since(wq::kProtocolVersion + 1));  // not known: the newest layout
}

// ---- failures by item ----------------------------------------------------------------

struct Failure {
    const char* name;  // the body
    unsigned flag;     // its route flag
    Bytes bytes;       // what arrives
    const char* item;  // the item that must be named
};

// Names the body and the item, since one body can appear in several failures.
void PrintTo(const Failure& f, std::ostream* os) {
    *os << f.name << " failing at " << f.item;
}

class BodyFailure : public ::testing::TestWithParam<Failure> {};

// Feeds a body bytes that must be refused and checks which item gets the blame. The name matters
// because the failure lines of the callers are built from it: a decoder that stopped one item too
// early or too late would still fail, but under another name.
TEST_P(BodyFailure, NamesTheItemAndKeepsNothing) {
    const Failure& f = GetParam();
    auto b = fresh(f.name);
    ASSERT_NE(b, nullptr);
    // An over-long text and an element of the wrong kind are reported under D_ALWAYS, so the
    // capture has to be in place before the decode. A record that merely ends too soon is not
    // logged at that level by the route.
    LogCapture log(D_ALWAYS);
    Decoded d = decode_plain(f.bytes, *b, f.flag);
    EXPECT_FALSE(d.ok);
    ASSERT_NE(d.failed, nullptr);
    EXPECT_STREQ(d.failed, f.item);
    // For a job body the element was decoded in full before its kind was found wrong. It is
    // discarded before the field is assigned, so the field must still be null.
    if (auto* j = dynamic_cast<wq::JobArrivedBody*>(b.get())) {
        EXPECT_EQ(j->job, nullptr);
    }
}

// The bytes run up to the item that is to fail. For JobRejected the step and the word 5 are read
// as step and dispatch_time, and the machine's length word is then missing. For JobArrived the
// words 29 and 5 make a valid integer element, which is refused for its kind and not for its
// length.
INSTANTIATE_TEST_SUITE_P(Items, BodyFailure,
                         ::testing::Values(
                             // The record ends before the dispatch time, before the completion code.
                             Failure{"JobStarted", flag_of(2, 3, 9), text("s1.7.0"), "dispatch_time"},
                             Failure{"JobCompleted", flag_of(2, 3, 10), text("s1.7.0") + word(5), "completion"},
                             Failure{"JobRejected", flag_of(2, 3, 11), text("s1.7.0") + word(5), "machine"},
                             // A step identifier longer than any name is refused by its length
                             // word alone, before a byte of it is read or allocated.
                             Failure{"JobRemoved", flag_of(2, 3, 8), word(wq::kMaxBodyNameLength + 1), "step"},
                             Failure{"GetJobidAnswer", 0, word(0x7fffffff), "host"},
                             // A job body that holds a plain integer, or a null element.
                             Failure{"JobArrived", flag_of(0, 2, 34), word(29) + word(5), "job"},
                             Failure{"JobArrived", flag_of(0, 2, 34), word(WQ_TYPE_NULL), "job"},
                             // JobNew's end marker must be the integer 9.
                             Failure{"JobNew", flag_of(2, 3, 7), Bytes(), "job"},
                             Failure{"Hold", flag_of(2, 3, 40), word(29) + word(1), "parms"},
                             Failure{"CMtimeout", flag_of(2, 1, 66), Bytes(), "central_manager"}),
                         [](const ::testing::TestParamInfo<Failure>& p) {
                             // The index is added because a body may be listed more than once, as
                             // JobArrived is, and gtest wants distinct names.
                             return std::string(p.param.name) + std::to_string(p.index);
                         });

// The protocol reset: the record ends before the version; a machine
// name longer than any name is refused by its length word.
INSTANTIATE_TEST_SUITE_P(
    ProtocolReset, BodyFailure,
    ::testing::Values(Failure{"ProtocolReset", flag_of(1, 3, 36), text("node2"), "protocol_version"},
                      Failure{"ProtocolReset", flag_of(1, 3, 36), word(wq::kMaxBodyNameLength + 1), "machine"}),
    [](const ::testing::TestParamInfo<Failure>& p) { return std::string(p.param.name) + std::to_string(p.index); });

// The central manager's orders: two names announced, one sent; no step.
INSTANTIATE_TEST_SUITE_P(
    CmOrders, BodyFailure,
    ::testing::Values(Failure{"MachineFailure", flag_of(3, 2, 2), text("s1.7.0") + word(2) + text("node2"), "machine"},
                      Failure{"StepLimitCmd", flag_of(3, 4, 90), text("s1.7.0"), "limit_type"}),
    [](const ::testing::TestParamInfo<Failure>& p) { return std::string(p.param.name) + std::to_string(p.index); });

// A starter's reports: a status buffer above its bound is refused by its
// length word; a switch-table failure ends inside its window list.
INSTANTIATE_TEST_SUITE_P(
    StarterReports, BodyFailure,
    ::testing::Values(Failure{"StarterStatus", flag_of(5, 4, 63),
                              text("s1.7.0") + word(wq::kMaxStarterStatusBuffer + 1), "status"},
                      Failure{"SwitchTableFailureCmd", flag_of(5, 4, 92), text("sn0") + word(2) + word(3), "window"},
                      Failure{"MasterTaskStartedCmd", flag_of(5, 4, 116), text("s1.7.0"), "pid"},
                      Failure{"StarterFailure", flag_of(5, 5, 87), word(7), "message"},
                      Failure{"TaskInstancePidsUpdateCmd", flag_of(1, 5, 122), word(2) + word(11), "pid"},
                      Failure{"JobLimit", flag_of(4, 5, 78), word(1) + word(0) + word(0), "hard_low"}),
    [](const ::testing::TestParamInfo<Failure>& p) { return std::string(p.param.name) + std::to_string(p.index); });

// Covers the failure that comes after something has been decoded: the job is read completely and
// stored in the body, and only then does the marker turn out wrong. decode_body has to give the
// job back through free_body, which leaves the field null.
TEST(BodyFailure, JobNewWithAnotherEndMarkerIsRefusedAndTheJobFreed) {
    std::vector<std::unique_ptr<Held>> keep;
    wq::JobNewBody sent;
    Job* j = small_job();
    keep.push_back(std::make_unique<Held>(j));
    sent.job = j;
    Bytes good = encode_plain(sent, flag_of(2, 3, 7));
    // Makes sure there is a whole marker to alter, and that the subtraction on the next line
    // cannot wrap around.
    ASSERT_GE(good.size(), 8u);
    // The marker is an integer element, a type word and its value. Only the last word is replaced,
    // so what arrives is still a proper integer, 8 in place of 9, and it is the comparison of the
    // value that refuses it.
    Bytes bad = good.substr(0, good.size() - 4) + word(8);
    wq::JobNewBody back;
    Decoded d = decode_plain(bad, back, flag_of(2, 3, 7));
    EXPECT_FALSE(d.ok);
    EXPECT_STREQ(d.failed, "end");
    EXPECT_EQ(back.job, nullptr);
}

// A machine count beyond the bound is refused before any name is made.
TEST(BodyFailure, MachineFailureWithTooManyMachinesIsRefused) {
    // The first count is one above the bound, the nearest value that must fail. The second has all
    // bits set and would be -1 in a signed comparison, where it would pass as less than the bound.
    for (uint32_t count : {static_cast<uint32_t>(wq::kMaxDownMachines + 1), 0xffffffffu}) {
        wq::MachineDownBody b;
        Decoded d = decode_plain(text("s1.7.0") + word(count) + text("node2"), b, flag_of(3, 2, 2));
        EXPECT_FALSE(d.ok) << count;
        // This check tells the refusal from a record that is merely short. One name does follow
        // the count, so a decoder that began its loop would have made "node2" before it ran out of
        // bytes, and it too would have reported a failure.
        EXPECT_TRUE(b.machines.empty()) << count;
    }
}

// The sender's side of the kind check: item compares the element's kind before writing it, and a
// null job has none. The caller learns the item's name just as it does after a failed decode.
TEST(BodySending, AnElementOfTheWrongKindIsNotWritten) {
    wq::JobNewBody b;
    b.job = nullptr;
    const char* failed = nullptr;
    // A memory stream takes the place of a socket, since only the refusal is of interest and no
    // peer reads the result.
    WqStream s(new MemoryDesc());
    EXPECT_EQ(wq::encode_body(s, b, &failed), 0);
    EXPECT_STREQ(failed, "job");
}

// The bound holds in both directions, so a sender cannot produce a name that the receiving decoder
// would refuse. The limit itself is allowed: 4096 bytes pass and the 4097 made here do not.
TEST(BodySending, ATextAboveItsBoundIsNotWritten) {
    wq::StepReportBody b(wq::TC_JobRemoved);
    b.step = String(std::string(wq::kMaxBodyNameLength + 1, 'x').c_str());
    const char* failed = nullptr;
    WqStream s(new MemoryDesc());
    EXPECT_EQ(wq::encode_body(s, b, &failed), 0);
    EXPECT_STREQ(failed, "step");
}

// set_machine turns the machine into a block of encoded bytes inside the body. The test reads the
// block back through a stream of its own, checks that a machine comes out, and returns both the
// decoded record and the block.
TEST(BodySending, TheMachineRecordIsEncodedIntoTheBody) {
    WqMachine* m = Machine::get_machine("body-test-machine");
    ASSERT_NE(m, nullptr);
    wq::ScheddInfoBody b;
    // The flag is handed in because the record is encoded right here, before any transaction
    // stream with a flag of its own is involved.
    ASSERT_EQ(b.set_machine(m, flag_of(2, 3, 19)), 1);
    EXPECT_GT(b.record.size, 0u);
    // The block is records of its own: a record stream decodes the machine.
    WqStream in(b.record);
    Element* e = nullptr;
    ASSERT_EQ(Element::route_decode(in, e), 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->sub_type(), WQ_TYPE_MACHINE);
    // The decoded machine is a counted record, so it is not deleted directly: routing it through a
    // stream in free mode gives it back, in the same way as the library's discard does.
    XDR x{};
    x.x_op = XDR_FREE;
    WqStream f(&x);
    f.route(e);
    // Unlike the static blocks of the table, this block was made by the body's own set_machine, so
    // it is released and not just replaced with an empty datum. The pointer must be null
    // afterwards, so that nothing is left to give back a second time.
    b.release();
    EXPECT_EQ(b.record.bytes, nullptr);
}

}  // namespace

// A window count beyond the bound is refused before any window is made.
TEST(BodyFailure, SwitchTableFailureWithTooManyWindowsIsRefused) {
    // The same two counts as for MachineFailure: one above the bound, and all bits set, which a
    // signed comparison would take for -1.
    for (uint32_t count : {static_cast<uint32_t>(wq::kMaxFailedWindows + 1), 0xffffffffu}) {
        wq::SwitchTableFailureBody b;
        Decoded d = decode_plain(text("sn0") + word(count) + word(1), b, flag_of(5, 4, 92));
        EXPECT_FALSE(d.ok) << count;
        // One window does follow the count, so an empty list shows that the count was refused
        // before the loop began.
        EXPECT_TRUE(b.windows.empty()) << count;
    }
}
