/*
 * Exercises BTreeManager with three main kinds of element: one counted by references, one created
 * by the manager from its key and one found by a C string. Each comparator receives the key first
 * and the stored element second, both untyped, so a test must pair an element type with the
 * comparator that casts to the same key type. The counted tests read the reference count after a
 * call, because the manager holds one reference per stored element and a find adds one for the
 * caller. The log tests install a printer that collects the texts, and the death tests run the
 * failing call in a child process.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "log/Printer.h"
#include "thread/BTreeManager.h"
#include "thread/Semaphore.h"

namespace {

// A reference-counted element, keyed by its identifier.
struct Job {
    explicit Job(const char* i) : id(i) {}
    String id;
    // Starts at zero, so the count shows just what the manager and the finds have taken. rel_ref
    // only decrements and never deletes, which lets the tests keep jobs on the stack and read them
    // after their last release.
    std::atomic<int> refs{0};
    void get_ref() { ++refs; }
    void rel_ref() { --refs; }
    static const char* tree_label() { return "cmJob"; }
    void tree_scan_log() const { tree_log_step(id.c_str()); }
};

// The key is a String, not a Job, so callers pass the address of an id.
int cmp_job(void* key, void* elem) {
    return compare(*static_cast<String*>(key), static_cast<Job*>(elem)->id);
}

// Held without references, created by do_get from its name.
struct ClassRec {
    explicit ClassRec(const String& n) : name(n) {}
    String name;
    // Owns the records, since the manager holds them without references. The vector stores
    // pointers so that a record keeps its address when the vector grows. Being static, it outlives
    // every local manager and keeps the records of earlier tests.
    static std::vector<std::unique_ptr<ClassRec>>& made() {
        static std::vector<std::unique_ptr<ClassRec>> m;
        return m;
    }
    static ClassRec* create_from_key(const String& n) {
        made().push_back(std::make_unique<ClassRec>(n));
        return made().back().get();
    }
    void tree_scan_log() const { tree_log_class(name.c_str()); }
};

int cmp_class(void* key, void* elem) {
    return compare(*static_cast<String*>(key), static_cast<ClassRec*>(elem)->name);
}

// Found by a char name; logs itself under its own lock.
struct Machine {
    explicit Machine(const char* n, double p, double l) : name(n), priority(p), loadavg(l) {}
    String name;
    double priority;
    double loadavg;
    Semaphore lock{1, 0};
    // The values are read in a callback rather than passed as arguments, so that they can be
    // fetched after the lock has been acquired.
    void tree_scan_log() {
        tree_log_machine(name.c_str(), lock, [this](double& p, double& l) {
            p = priority;
            l = loadavg;
        });
    }
};

// Here the key is the character text itself, which is why the manager is declared with char as its
// key type; a String address passed as key would be misread.
int cmp_machine(void* key, void* elem) {
    return strcmpx(static_cast<const char*>(key), static_cast<Machine*>(elem)->name.c_str());
}

// The manager's behaviour depends on which members the element type offers. These checks stop the
// build if Job loses its counting or if another type is taken for a counted or creatable one.
static_assert(BTreeRefPolicy<Job>::counted);
static_assert(!BTreeRefPolicy<ClassRec>::counted);
static_assert(!BTreeRefPolicy<Machine>::counted);
static_assert(BTreeCreate<ClassRec, String>::possible);
static_assert(!BTreeCreate<Job, String>::possible);

// Collects what dprintfx writes while a test runs.
class Capture : public PrinterObj {
public:
    explicit Capture(std::vector<String>* out) : out_(out) {}
    int open(char*) override { return 0; }
    // Takes ownership of the text: it is copied into the list and then deleted, so the length has
    // to be read first.
    int dprintfx(String* text) override {
        int n = text->length();
        out_->push_back(*text);
        delete text;
        return n;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }

private:
    // Borrowed from the fixture, which must outlive the use of this printer.
    std::vector<String>* out_;
};

class Logged : public ::testing::Test {
protected:
    // D_LOCKING is needed besides D_ALWAYS for the LOCK lines that the machine scan is expected to
    // write.
    void SetUp() override { Printer::setDefPrinter(new Printer(new Capture(&lines), D_ALWAYS | D_LOCKING)); }
    void TearDown() override { Printer::setDefPrinter(nullptr); }
    // The captured texts without their headers.
    std::vector<std::string> messages(const std::vector<std::string>& wanted) const {
        std::vector<std::string> out;
        for (const String& l : lines) {
            std::string s(l.c_str());
            // Only the end of a captured text is compared, as a header may precede it. The size
            // test comes first because the unsigned subtraction would wrap for a text shorter than
            // w. Matches keep the order of capture, and texts that match nothing are dropped.
            for (const std::string& w : wanted)
                if (s.size() >= w.size() && s.compare(s.size() - w.size(), w.size(), w) == 0) out.push_back(w);
        }
        return out;
    }
    std::vector<String> lines;
};

TEST(BTreeManager, EnqueueRefusesAnEqualKeyAndLeavesReferencesAlone) {
    Job a("a.1"), a2("a.1"), b("b.1");
    BTreeManager<Job, String> m(cmp_job);
    EXPECT_EQ(m.enqueue(&a, &a.id), 1);
    EXPECT_EQ(m.enqueue(&b, &b.id), 1);
    EXPECT_EQ(a.refs, 1);
    // A different object with an equal key is refused just like the same object entered twice, and
    // neither attempt may take a reference.
    EXPECT_EQ(m.enqueue(&a2, &a2.id), 0);
    EXPECT_EQ(m.enqueue(&a, &a.id), 0);
    EXPECT_EQ(a.refs, 1);
    EXPECT_EQ(a2.refs, 0);
    EXPECT_EQ(m.count(), 2);
    EXPECT_EQ(m.enqueue(nullptr, &a.id), 0);
}

TEST(BTreeManager, FindHandsTheCallerAReference) {
    Job a("a.1");
    BTreeManager<Job, String> m(cmp_job);
    m.enqueue(&a, &a.id);
    String key("a.1"), other("zz");
    EXPECT_EQ(m.find(&key), &a);
    // One reference is the manager's and one the caller's, which the caller must give back with
    // rel_ref.
    EXPECT_EQ(a.refs, 2);
    a.rel_ref();
    BTreeManager<Job, String>::Path mine(0, 5);
    EXPECT_EQ(m.find(mine, &key), &a);
    EXPECT_EQ(a.refs, 2);
    a.rel_ref();
    EXPECT_EQ(m.find(&other), nullptr);
    EXPECT_EQ(m.do_find(&other), nullptr);
    EXPECT_EQ(a.refs, 1);
}

TEST(BTreeManager, DequeueReleasesTheManagersReference) {
    Job a("a.1"), b("b.1");
    BTreeManager<Job, String> m(cmp_job);
    m.enqueue(&a, &a.id);
    m.enqueue(&b, &b.id);
    String absent("c.1");
    EXPECT_EQ(m.dequeue(&absent), 0);
    EXPECT_EQ(m.dequeue(&a.id), 1);
    EXPECT_EQ(a.refs, 0);
    EXPECT_EQ(m.dequeue(&a.id), 0);
    EXPECT_EQ(m.count(), 1);
    EXPECT_EQ(b.refs, 1);
}

TEST(BTreeManager, DestructionReleasesTheRemainingReferences) {
    Job a("a"), b("b");
    {
        BTreeManager<Job, String> m(cmp_job);
        m.enqueue(&a, &a.id);
        m.enqueue(&b, &b.id);
        EXPECT_EQ(a.refs + b.refs, 2);
    }
    EXPECT_EQ(a.refs, 0);
    EXPECT_EQ(b.refs, 0);
}

TEST(BTreeManager, EnqueueWithoutAKeyLocatesByTheObject) {
    struct Plain {
        int v;
    };
    // Key and element have the same type here, so the object can serve as its own key when the key
    // is null. The two comparisons yield -1, 0 or 1 without the overflow a subtraction could
    // cause: 3 against 1 gives 1 - 0 = 1.
    auto cmp = [](void* a, void* b) {
        int x = static_cast<Plain*>(a)->v, y = static_cast<Plain*>(b)->v;
        return (x > y) - (x < y);
    };
    BTreeManager<Plain, Plain> m(+cmp);
    Plain p[3] = {{3}, {1}, {2}};
    for (Plain& x : p) EXPECT_EQ(m.do_enqueue(&x, nullptr), 1);
    Plain same{2};
    EXPECT_EQ(m.do_enqueue(&same, nullptr), 0);
    std::vector<int> order;
    m.do_scan([](Plain* e, void* a, void*) { static_cast<std::vector<int>*>(a)->push_back(e->v); }, &order, nullptr);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(m.do_find(&same), &p[2]);
}

TEST(BTreeManager, ScanCallsTheFunctionInTreeOrder) {
    Job c("c"), a("a"), b("b");
    BTreeManager<Job, String> m(cmp_job);
    for (Job* j : {&c, &a, &b}) m.enqueue(j, &j->id);
    struct Seen {
        String ids;
        void* second = nullptr;
    } seen;
    int marker = 0;
    m.scan(
        [](Job* j, void* s, void* x) {
            auto* out = static_cast<Seen*>(s);
            out->ids += j->id;
            out->second = x;
        },
        &seen, &marker);
    EXPECT_EQ(seen.ids, "abc");
    EXPECT_EQ(seen.second, &marker);
    // A function may dequeue the element it is given.
    m.do_scan([](Job* j, void* mgr, void*) { static_cast<BTreeManager<Job, String>*>(mgr)->do_dequeue(&j->id); }, &m,
              nullptr);
    EXPECT_EQ(m.count(), 0);
    EXPECT_EQ(a.refs + b.refs + c.refs, 0);
}

TEST(BTreeManager, ScanOfAnEmptyTreeCallsNothing) {
    BTreeManager<Job, String> m(cmp_job);
    int calls = 0;
    m.scan([](Job*, void* n, void*) { ++*static_cast<int*>(n); }, &calls, nullptr);
    EXPECT_EQ(calls, 0);
}

TEST(BTreeManager, GetOfAnAbsentClassCreatesItOnce) {
    BTreeManager<ClassRec, String> m(cmp_class);
    String name("small");
    ClassRec* made = m.do_get(&name);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->name, "small");
    EXPECT_EQ(m.do_get(&name), made);
    EXPECT_EQ(m.count(), 1);
    String other("large");
    EXPECT_NE(m.do_get(&other), made);
    EXPECT_EQ(m.count(), 2);
}

TEST(BTreeManager, GetOfAPresentJobIsAFind) {
    Job a("a");
    BTreeManager<Job, String> m(cmp_job);
    m.enqueue(&a, &a.id);
    EXPECT_EQ(m.do_get(&a.id), &a);
    EXPECT_EQ(a.refs, 2);
    a.rel_ref();
}

TEST(BTreeManagerDeath, GetOfAnAbsentJobRaisesSigbus) {
    // The child runs the test binary afresh instead of continuing from a bare fork, which matters
    // when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BTreeManager<Job, String> m(cmp_job);
    String key("host.7");
    // The default action (sanitizer builds install a handler of their own).
    EXPECT_EXIT(
        {
            signal(SIGBUS, SIG_DFL);
            m.do_get(&key);
        },
        ::testing::KilledBySignal(SIGBUS), "Invalid use of get function for cmJob host.7\\.");
}

// An ignored SIGBUS does not end the process, so control goes on to the fatal routine, which exits
// with 1. The pattern leaves the line number open.
TEST(BTreeManagerDeath, WithSigbusIgnoredTheFatalRoutineEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BTreeManager<Job, String> m(cmp_job);
    String key("host.8");
    EXPECT_EXIT(
        {
            signal(SIGBUS, SIG_IGN);
            m.do_get(&key);
        },
        ::testing::ExitedWithCode(1),
        "EXCEPT: Invalid use of get function for cmJob host.8 \\(file lib/util/BTreeManager, line [0-9]+\\)");
}

TEST_F(Logged, ScanWithoutAFunctionLogsStepsClassesAndMachines) {
    Job a("host.1.0"), b("host.2.0");
    BTreeManager<Job, String> jobs(cmp_job);
    // Entered in reverse, so that the expected log order can come only from the tree.
    jobs.enqueue(&b, &b.id);
    jobs.enqueue(&a, &a.id);
    jobs.scan(nullptr, nullptr, nullptr);
    EXPECT_EQ(messages({"\t\t\tFound step host.1.0\n", "\t\t\tFound step host.2.0\n"}),
              (std::vector<std::string>{"\t\t\tFound step host.1.0\n", "\t\t\tFound step host.2.0\n"}));

    lines.clear();
    BTreeManager<ClassRec, String> classes(cmp_class);
    String n("batch");
    classes.do_get(&n);
    classes.scan(nullptr, nullptr, nullptr);
    EXPECT_EQ(messages({"\t\tClass batch\n"}), (std::vector<std::string>{"\t\tClass batch\n"}));

    lines.clear();
    Machine node("node01", 1.5, 0.25);
    BTreeManager<Machine, char> machines(cmp_machine);
    machines.enqueue(&node, "node01");
    machines.scan(nullptr, nullptr, nullptr);
    const std::vector<std::string> want = {
        " LOCK: Requested shared lock for cmMachine for machine node01 in print_contents\n",
        " LOCK: Acquired shared lock for cmMachine for machine node01 in print_contents\n",
        "\t\tmachine node01   priority=1.500000   loadavg=0.250000\n",
        " LOCK: Released shared lock for cmMachine for machine node01 in print_contents\n\n",
    };
    EXPECT_EQ(messages(want), want);
    EXPECT_EQ(machines.find("node01"), &node);
    EXPECT_EQ(machines.find("node02"), nullptr);
}

TEST(BTreeManager, CallerWalksWithItsOwnPathUnderASharedLock) {
    std::vector<std::unique_ptr<Job>> jobs;  // outlive the manager, which releases them
    BTreeManager<Job, String> m(cmp_job);
    // The zero padding makes text order equal numeric order; without it "j10" would sort before
    // "j2" and the indexes checked below would not match.
    for (int i = 0; i < 300; ++i) {
        jobs.push_back(std::make_unique<Job>(String::format("j%04d", i).c_str()));
        m.enqueue(jobs.back().get(), &jobs.back()->id);
    }
    BTreeManager<Job, String>::Path path(0, 5);
    // The walk uses the cursor directly, so the test itself holds the shared lock from the first
    // step to the last.
    m.lock().pr();
    int n = 0;
    String prev;
    for (void* e = m.cursor().locate_first(path); e; e = m.cursor().locate_next(path), ++n) {
        // Strictly less, so a repeated element fails as well as a misplaced one.
        EXPECT_LT(prev, static_cast<Job*>(e)->id);
        prev = static_cast<Job*>(e)->id;
    }
    String from("j0100");
    // The position lives in path: this call moves it to element 100, and the next steps back from
    // there to 99.
    EXPECT_EQ(m.cursor().locate_value(path, &from), jobs[100].get());
    EXPECT_EQ(m.cursor().locate_previous(path), jobs[99].get());
    m.lock().v();
    EXPECT_EQ(n, 300);
}

}  // namespace
