#include "RecordsTestUtil.h"

#include <sys/socket.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "log/Printer.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

struct Capture::State {
    std::mutex m;
    std::vector<std::string> lines;
};

namespace {

class CaptureObj : public PrinterObj {
public:
    explicit CaptureObj(std::shared_ptr<Capture::State> s) : s_(std::move(s)) {}
    int open(char*) override { return 0; }
    int dprintfx(String* t) override {
        int n = t->length();
        {
            std::lock_guard<std::mutex> g(s_->m);
            s_->lines.emplace_back(t->c_str());
        }
        delete t;
        return n;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }

private:
    std::shared_ptr<Capture::State> s_;
};

}  // namespace

Capture::Capture(uint64_t flags) : state_(std::make_shared<State>()) {
    Printer::setDefPrinter(new Printer(new CaptureObj(state_), flags | D_ALWAYS));
}

Capture::~Capture() {
    Printer::setDefPrinter(nullptr);
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard<std::mutex> g(state_->m);
    return state_->lines;
}

int Capture::count(const std::string& t) const {
    std::lock_guard<std::mutex> g(state_->m);
    int n = 0;
    for (const auto& l : state_->lines)
        if (l.find(t) != std::string::npos) ++n;
    return n;
}

std::string encode_memory(Element* e, const unsigned* flag) {
    WqStream s(new MemoryDesc());
    {
        std::optional<StreamRoute> stamp;
        if (flag) stamp.emplace(s, *flag);
        if (!e->route(s)) return std::string();
    }
    if (!s.endofrecord(true)) return std::string();
    datum d;
    if (!s.take_buffer(d)) return std::string();
    std::string out(d.bytes ? d.bytes : "", d.size);
    delete[] d.bytes;
    return out;
}

namespace {
// After the element: nothing more may be read from its record.
bool at_record_end(WqStream& s) {
    int extra = 0;
    return !s.route(extra);
}
}  // namespace

Element* decode_memory(const std::string& bytes, bool* consumed) {
    datum d;
    d.size = static_cast<unsigned>(bytes.size());
    d.bytes = const_cast<char*>(bytes.data());
    WqStream s(d);
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return nullptr;
    if (consumed) *consumed = at_record_end(s);
    return e;
}

Element* socket_round_trip(Element* e, bool* consumed) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
    auto* wfd = new FileDesc(sv[0]);
    auto* rfd = new FileDesc(sv[1]);
    wfd->set_timeout(10000);
    rfd->set_timeout(10000);
    int sent = 0;
    std::thread writer([&] {
        WqStream w(wfd);
        sent = e->route(w) && w.endofrecord(true);
        // Closing the writer ends the data after the one record.
    });
    WqStream r(rfd);
    r.decode();
    Element* got = nullptr;
    int ok = Element::route_decode(r, got);
    writer.join();
    if (consumed) *consumed = ok && at_record_end(r);
    if (!ok || !sent) {
        if (got) got->deallocate();
        return nullptr;
    }
    return got;
}

std::string encode_plain(Element* e) {
    std::vector<char> buf(1 << 20);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    std::string out;
    {
        WqStream s(&x);
        if (e->route(s)) out.assign(buf.data(), xdr_getpos(&x));
    }
    xdr_destroy(&x);
    return out;
}

std::string hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
        out += b;
        if (i % 4 == 3) out += ' ';
    }
    return out;
}

std::string word(uint32_t w) {
    std::string s(4, '\0');
    s[0] = static_cast<char>(w >> 24);
    s[1] = static_cast<char>(w >> 16);
    s[2] = static_cast<char>(w >> 8);
    s[3] = static_cast<char>(w);
    return s;
}

std::string text(const std::string& s) {
    std::string out = word(static_cast<uint32_t>(s.size())) + s;
    while (out.size() % 4) out += '\0';
    return out;
}

std::string difference(Element* a, Element* b, const std::string& path) {
    if (!a && !b) return {};
    if (!a || !b) return path + ": one side missing";
    if (a->type() != b->type()) return path + ": kinds differ";
    if (a->type() == WQ_TYPE_CONTEXT) {
        auto* ca = static_cast<Context*>(a);
        auto* cb = static_cast<Context*>(b);
        if (ca->sub_type() != cb->sub_type()) return path + ": record kinds differ";
        const FieldTable* t = ca->fields();
        if (!t) return {};
        std::string why;
        t->for_each([&](const FieldTable::Field& f) {
            if (!why.empty()) return;
            Element* ea = ca->fetch(static_cast<WQ_Specification>(f.spec));
            Element* eb = cb->fetch(static_cast<WQ_Specification>(f.spec));
            why = difference(ea, eb, path + "/" + ca->type_name() + "." + f.name);
            if (ea) ea->deallocate();
            if (eb) eb->deallocate();
        });
        return why;
    }
    if (a->type() == WQ_TYPE_ARRAY) {
        auto* xa = static_cast<ArrayElement*>(a);
        auto* xb = static_cast<ArrayElement*>(b);
        if (xa->member_type() != xb->member_type()) return path + ": member kinds differ";
        if (xa->size() != xb->size())
            return path + ": " + std::to_string(xa->size()) + " members against " + std::to_string(xb->size());
        for (int i = 0; i < xa->size(); ++i) {
            std::string why = difference(xa->at(i), xb->at(i), path + "[" + std::to_string(i) + "]");
            if (!why.empty()) return why;
        }
        return {};
    }
    if (a->type() == WQ_TYPE_FLOAT) {
        double x = 0, y = 0;
        a->to_float(x);
        b->to_float(y);
        return x == y ? std::string() : path + ": " + std::to_string(x) + " against " + std::to_string(y);
    }
    String x, y;
    a->to_string(x);
    b->to_string(y);
    return x == y ? std::string() : path + ": '" + x.c_str() + "' against '" + y.c_str() + "'";
}

Job* make_sample_job() {
    WqMachine* machines[3];
    for (int i = 0; i < 3; ++i) {
        machines[i] = Machine::get_machine(String::format("m%d.example.com", i + 1).c_str());
        machines[i]->set_cpus(4 + i);
    }
    auto* job = new Job;
    job->setNumber(42);
    job->setName("sample");
    job->setScheddHost("sched.example.com");
    job->setSubmitHost("submit.example.com");
    job->setQueueTime(1700000000);
    job->setJobType(Job::BATCH);
    job->setApiPort(-1);
    job->environments().insert("PATH=/bin");
    auto* cred = new Credential("alice", 1001, "staff", 50);
    Vector<int> groups;
    groups.insert(50);
    groups.insert(60);
    cred->setGroups(groups);
    job->setCredential(cred);
    job->steps().setOrder(StepList::SEQUENTIAL);
    for (int s = 0; s < 3; ++s) {
        Step* step = Step::_allocFcn();
        step->setName(String::format("step%d", s));
        step->setNumber(s);
        step->setMode(s == 0 ? Step::SERIAL : Step::PARALLEL);
        step->setState(Step::IDLE);
        step->setState(s == 2 ? Step::RUNNING : Step::IDLE);
        step->setFlags(USER_HOLD | (s == 2 ? static_cast<unsigned>(MAX_STEPS_SCHEDULED) : 0u));
        step->prio = 10 + s;
        step->sysprio = -5;
        step->execFactor = 1.5;
        step->accountKey = (1LL << 40) + s;
        step->dependency = s ? "step0 == 0" : "";
        step->reservationId = "res.1";
        StepVars& v = step->stepVars();
        v.jobClass = "small";
        v.account = "acct-7";
        v.outputFile = String::format("/tmp/out.%d", s);
        v.notification = StepVars::NOTIFY_ALWAYS;
        v.wallClockLimit.set(3600, 3000);
        v.cpuLimit.set(100, 90);
        v.cpuLimit.edit()->word1 = 7;
        v.env.insert("HOME=/home/alice");
        step->adapterReqs().insert(new AdapterReq("sxa0", "MPI", AdapterReq::NOT_SHARED, AdapterReq::US, 2, 1));
        for (int n = 0; n < 2; ++n) {
            auto* node = new Node;
            node->setName(String::format("node%d", n));
            node->setIndex(n);
            node->setInstances(1, 2);
            node->setRequirements("(Arch == \"x86\")");
            for (int t = 0; t < 2; ++t) {
                auto* task = new Task;
                task->setIndex(t);
                task->setParallelType(t == 0 ? Task::MASTER : Task::PARALLEL);
                task->setNumTasks(t == 0 ? 1 : 4);
                task->taskVars().executable = "/bin/prog";
                task->taskVars().execArgs = "-x 1";
                task->taskVars().execSize = 12345 + t;
                task->addResourceReq("ConsumableCpus", 1 + t);
                task->addResourceReq("ConsumableMemory", 1ULL << 33);
                TaskInstance* ti = task->addInstance(machines[(n + t) % 3]->name(), t);
                ti->setPid(1000 + t);
                Vector<int> cpus;
                cpus.insert(t);
                ti->setCpus(cpus);
                node->addTask(task);
            }
            UiLink* link = node->addMachine(machines[n]);
            node->addMachine(machines[n]);
            auto* au = new WqAdapterUsage;
            au->adapter_name = "sxa0";
            au->window = 3;
            MachineUsageList::attribute(link)->addAdapter(au);
            node->addMachine(machines[2]);
            step->addNode(node);
        }
        for (WqMachine* m : machines) {
            Status* st = step->addMachine(m);
            st->state(Status::RUNNING);
            st->setMessage("started", 1);
        }
        job->addStep(step);
    }
    return job;
}
