// The names machines, steps and jobs answer in expressions.
#include "config/ExprContexts.h"

#include <strings.h>

#include "config/WqConfigRecords.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"

namespace {

// Compares without regard to case, so "opsys" and "OPSYS" both match "OpSys". Both pointers must
// be non-null, which is why the lookups test name before they call this.
bool is(const char* name, const char* word) {
    return stricmp(name, word) == 0;
}

ExprValue known_text(const String& s) {
    return ExprValue::text(s);
}

ExprValue texts(const Vector<String>& v) {
    std::vector<ExprValue> items;
    for (int i = 0; i < v.size(); ++i) items.push_back(ExprValue::text(v[i]));
    return ExprValue::list(std::move(items));
}

ExprValue numbers(const Vector<int>& v) {
    std::vector<ExprValue> items;
    for (int i = 0; i < v.size(); ++i) items.push_back(ExprValue::integer(v[i]));
    return ExprValue::list(std::move(items));
}

// The step's variables without making them: a step that has none answers
// none of their names.
const StepVars* vars_of(Step* s) {
    Element* e = s->fetch(WQ_JOBSTEP_STEP_VARS);
    auto* v = dynamic_cast<StepVars*>(e);
    // An element of another type is released here, because the caller gets nullptr and could no
    // longer do it. A StepVars is handed on unreleased.
    if (e && !v) e->deallocate();
    return v;
}

// A name an expression can use for a step: a letter or '_' first.
bool named(const String& n) {
    // Only the first character counts: "step1" and "_a" pass, "0" and "1step" do not.
    // JobExprContext::lookup skips steps whose names fail.
    char c = n[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

}  // namespace

// Returns true with out set, or false with out untouched, which means the name is not known. The
// kinds of value are tried in turn: texts, integers, reals, then lists.
bool MachineExprContext::lookup(const char* name, ExprValue& out) const {
    const WqMachine* m = machine_;
    if (!m || !name) return false;
    // Texts the machine has not reported yet are not known.
    auto text = [&](const String& v) {
        if (v.empty()) return false;
        out = known_text(v);
        return true;
    };
    if (is(name, "Machine")) return text(m->name());
    if (is(name, "Arch")) return text(m->architecture());
    if (is(name, "OpSys")) return text(m->opsys());
    if (is(name, "Subnet")) return text(m->subnet());
    if (is(name, "WQ_Version")) return text(m->startd_wqversion());
    struct Number {
        const char* name;
        long long value;
    };
    // The table is filled before any name is compared, so all nine getters run even when the name
    // turns out to be "Speed" or "Pool". A 0 from any of them is a known value, unlike an empty
    // text.
    const Number ints[] = {
        {"Memory", m->real_memory()},
        {"TotalMemory", m->total_real_memory()},
        {"FreeRealMemory", m->free_real_memory()},
        {"VirtualMemory", m->swap()},
        {"LargePageMemory", m->large_page_memory()},
        {"Disk", m->disk()},
        {"Cpus", m->cpus()},
        {"CustomMetric", m->custom_metric()},
        {"KeyboardIdle", m->keyboard_idle()},
    };
    for (const Number& n : ints)
        if (is(name, n.name)) {
            out = ExprValue::integer(n.value);
            return true;
        }
    if (is(name, "LoadAvg")) {
        out = ExprValue::real(m->load_average());
        return true;
    }
    if (is(name, "Speed")) {
        out = ExprValue::real(m->speed());
        return true;
    }
    // A machine without features still answers, with an empty list. Only the single texts above
    // treat empty as not known; "Pool" below follows the same rule as this.
    if (is(name, "Feature")) {
        out = texts(m->feature_list());
        return true;
    }
    if (is(name, "Pool")) {
        out = numbers(m->pool_list());
        return true;
    }
    return false;
}

// Looks up the priorities once and keeps them in prios_, so later lookups of the three Sysprio
// names need no configuration access. Without a step it changes nothing.
void StepExprContext::usePrioritiesFromConfig() {
    if (!step_) return;
    Job* j = step_->job();
    Credential* c = j ? j->credential() : nullptr;
    const StepVars* v = vars_of(step_);
    Priorities p{};
    // A missing job, credential or set of step variables is passed on as an empty name, so the
    // call is made with whatever is known.
    WqConfigRecords::priorities(c ? c->uname().c_str() : "", v ? v->group.c_str() : "", v ? v->jobClass.c_str() : "",
                                p.user, p.group, p.cls);
    // Set as a whole: from here on lookup prefers these three numbers to the step's own fields,
    // even where one of them is 0.
    prios_ = p;
}

bool StepExprContext::lookup(const char* name, ExprValue& out) const {
    Step* s = step_;
    if (!s || !name) return false;
    Job* j = s->job();
    auto integer = [&](long long v) {
        out = ExprValue::integer(v);
        return true;
    };
    const StepVars* v = vars_of(s);
    if (is(name, "Class") || is(name, "Group")) {
        // The pointer is null when the step has no variables. That case and an empty text both
        // make the name unknown rather than equal to "".
        const String* t = !v ? nullptr : is(name, "Class") ? &v->jobClass.str() : &v->group.str();
        if (!t || t->empty()) return false;
        out = ExprValue::text(*t);
        return true;
    }
    if (is(name, "Owner") || is(name, "User")) {
        Credential* c = j ? j->credential() : nullptr;
        if (!c || c->uname().empty()) return false;
        out = ExprValue::text(c->uname());
        return true;
    }
    if (is(name, "StepName")) {
        out = ExprValue::text(s->name());
        return true;
    }
    // The queue time counts from qdate_base_: a job queued at 1600 with a base of 1000 answers
    // 600. A step without a job leaves the name unknown.
    if (is(name, "QDate")) return j ? integer(j->queueTime() - qdate_base_) : false;
    if (is(name, "UserPrio")) return v ? integer(v->userPriority) : false;
    if (is(name, "UserSysprio")) return integer(prios_ ? prios_->user : s->userSysprio);
    if (is(name, "GroupSysprio")) return integer(prios_ ? prios_->group : s->groupSysprio);
    if (is(name, "ClassSysprio")) return integer(prios_ ? prios_->cls : s->classSysprio);
    struct Count {
        const char* name;
        // A reference to the member, so nothing is copied and the table must not outlive the call.
        // An unset optional makes its three names unknown instead of 0.
        const std::optional<Counts>& from;
        int Counts::*field;
    };
    const Count counts[] = {
        {"UserQueuedJobs", user_, &Counts::queued},     {"UserRunningJobs", user_, &Counts::running},
        {"UserTotalJobs", user_, &Counts::total},       {"GroupQueuedJobs", group_, &Counts::queued},
        {"GroupRunningJobs", group_, &Counts::running}, {"GroupTotalJobs", group_, &Counts::total},
    };
    for (const Count& c : counts)
        if (is(name, c.name)) return c.from ? integer((*c.from).*c.field) : false;
    return false;
}

// Gives a code only for steps that have come to an end. In any other state it returns false and
// leaves rc alone, and lookup takes that as not finished.
bool JobExprContext::return_code(const Step& step, int& rc) {
    switch (step.state()) {
        case Step::REMOVE_PENDING:
        case Step::REMOVED:
        case Step::CANCELED:
            rc = EXPR_CC_REMOVED;
            return true;
        case Step::NOT_RUN:
            rc = EXPR_CC_NOTRUN;
            return true;
        case Step::COMPLETED: {
            // The two special codes are kept as they are before any bits are looked at. Otherwise
            // 256 has its low seven bits clear and gives 256 >> 8 = 1, while 9 has some of them
            // set and stays 9.
            int code = step.completionCode;
            // A normal exit publishes its exit status; a signal its wait status.
            rc = (code != EXPR_CC_REMOVED && code != EXPR_CC_NOTRUN && (code & 0x7f) == 0) ? (code >> 8) & 0xff : code;
            return true;
        }
        default:
            return false;
    }
}

bool JobExprContext::lookup(const char* name, ExprValue& out) const {
    if (!name) return false;
    // The extra names go first, so one of them hides a step of the same name. They also work when
    // there is no job.
    if (extra_.lookup(name, out)) return true;
    if (!job_) return false;
    static constexpr char kMachinePrefix[] = "machine.";
    // sizeof counts the closing zero, so one is taken off to leave the 8 characters of "machine.".
    // With them skipped, "machine.step1" looks for the step "step1".
    const size_t prefix = sizeof kMachinePrefix - 1;
    bool where = strncasecmp(name, kMachinePrefix, prefix) == 0;
    const char* stepName = where ? name + prefix : name;
    ContextVector<Step>& steps = job_->steps().steps();
    for (int i = 0; i < steps.size(); ++i) {
        Step* s = steps[i];
        // The first step that matches decides the answer, since every path after this line
        // returns. Later steps of the same name are never reached.
        if (!s || !named(s->name()) || stricmp(s->name().c_str(), stepName) != 0) continue;
        int rc = 0;
        bool finished = return_code(*s, rc);
        if (where) {
            WqMachine* m = s->getFirstMachine();
            // An unfinished step without a machine is unknown, but a finished one without a
            // machine, such as a step that was not run, answers with an empty text.
            if (!m && !finished) return false;
            out = ExprValue::text(m ? m->name() : String());
            return true;
        }
        if (!finished) return false;
        out = ExprValue::integer(rc);
        return true;
    }
    return false;
}

// The contexts live only for this call. A null object is passed on as a null context, not as a
// context around nothing. The inner call picks the overload that takes contexts, so this does not
// call itself.
int evaluate_bool(const Expr* expr, int* result, WqMachine* machine, Step* step, Job* job) {
    MachineExprContext m(machine);
    StepExprContext s(step);
    JobExprContext j(job);
    return evaluate_bool(expr, result, machine ? &m : nullptr, step ? &s : nullptr, job ? &j : nullptr);
}

int evaluate_int(const Expr* expr, int* result, WqMachine* machine, Step* step, Job* job) {
    MachineExprContext m(machine);
    StepExprContext s(step);
    JobExprContext j(job);
    return evaluate_int(expr, result, machine ? &m : nullptr, step ? &s : nullptr, job ? &j : nullptr);
}

int evaluate_float(const Expr* expr, float* result, WqMachine* machine, Step* step, Job* job) {
    MachineExprContext m(machine);
    StepExprContext s(step);
    JobExprContext j(job);
    return evaluate_float(expr, result, machine ? &m : nullptr, step ? &s : nullptr, job ? &j : nullptr);
}
