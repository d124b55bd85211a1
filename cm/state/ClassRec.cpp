/*
 * Keeps the scheduling records of job classes: limits read from the configuration, rules parsed
 * from text, and counters of free initiators for the real state and the virtual spaces. A class
 * takes its limits on construction; its rules are read by separate calls, since they look up other
 * classes through the class index, and reconfig repeats both. A machine's record for a class moves
 * its own count and passes the change in usable slots on to the counters of the class it points
 * to. VirtualWindow decides which spaces are touched, and its last interfering space is shared
 * static state, so it must be set before a change is applied.
 */
#include "state/ClassRec.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "config/Expr.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "state/cmModel.h"
#include "state/cmStep.h"

void (*ClassRec::step_visit)(cmStep*, void*, void*) = nullptr;
int VirtualWindow::last_interfering = -1;

namespace {
constexpr int kQueueWidth = 32;

bool is_allclasses(const String& name) {
    return stricmp(name.c_str(), "allclasses") == 0;
}

// Ignores case and gives -1 for an unknown word; callers test for a negative value, which no
// PreemptMethod has.
int method_of(const String& word) {
    static const struct {
        const char* name;
        int method;
    } methods[] = {{"SUSPEND", PM_SUSPEND},
                   {"VACATE", PM_VACATE},
                   {"REMOVE", PM_REMOVE},
                   {"SYSTEM_HOLD", PM_SYSTEM_HOLD},
                   {"USER_HOLD", PM_USER_HOLD}};
    for (const auto& m : methods)
        if (stricmp(word.c_str(), m.name) == 0) return m.method;
    return -1;
}

// Words of a PREEMPT_CLASS text; braces are words of their own.
std::vector<String> words(const char* text) {
    std::vector<String> out;
    String cur;
    for (const char* p = text; *p; ++p) {
        // The cast is needed because isspace is undefined for a negative char. A brace ends the
        // current word even without a space, so "ALL{a b}" gives ALL, {, a, b and }.
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == '{' || *p == '}') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (*p == '{' || *p == '}') out.push_back(String(p, 1));
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

void add_change(ResourceAmount<int>& a, int k, int n, int delta) {
    // Spaces outside 0 .. n - 1 are skipped, so callers can cancel a change at last + 1 without
    // testing for the end. With n = 4 and last = 3 the change at 4 is dropped, as no space follows
    // the window.
    if (delta != 0 && k >= 0 && k < n) a.addChange(k, delta);
}
}  // namespace

int default_preempt_method() {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (!c) return PM_SUSPEND;
    int m = method_of(c->getString(wq::setting::DEFAULT_PREEMPT_METHOD));
    return m < 0 ? PM_SUSPEND : m;
}

int preempt_method_termination_kind(int method) {
    // Indexed by PreemptMethod, so the order must follow the enum: PM_REMOVE (2) gives 0 and
    // PM_USER_HOLD (4) gives 2. SUSPEND and values outside the enum give -1.
    static const int kinds[] = {-1, 1, 0, 3, 2};
    return method >= 0 && method <= 4 ? kinds[method] : -1;
}

// Walks the words group by group. "ALL { a b } ENOUGH:VACATE { d }" gives a and b with type 0 and
// default_method, then d with type 1 and PM_VACATE. Text without words is accepted with no
// entries. On false, out may still hold entries of earlier groups, so the caller must go by the
// result.
bool parse_preempt_class(const char* text, int default_method, std::vector<PreemptEntry>& out, String& why) {
    out.clear();
    std::vector<String> w = words(text ? text : "");
    size_t i = 0;
    while (i < w.size()) {
        String kind = w[i], method_word;
        int colon = kind.find(':');
        // The method must be joined to the kind, as a space would make it a word of its own. In
        // "ENOUGH:VACATE" the colon is at 6, which leaves ENOUGH and VACATE.
        if (colon >= 0) {
            method_word = kind.substr(colon + 1);
            kind = kind.substr(0, colon);
        }
        int type = stricmp(kind.c_str(), "ALL") == 0 ? 0 : (stricmp(kind.c_str(), "ENOUGH") == 0 ? 1 : -1);
        if (type < 0) {
            why = String::format("\"%s\" is neither ALL nor ENOUGH", w[i].c_str());
            return false;
        }
        int method = default_method;
        // The lookup runs only when a colon was written; otherwise default_method stays as passed
        // in.
        if (colon >= 0 && (method = method_of(method_word)) < 0) {
            why = String::format("\"%s\" is no preemption method", method_word.c_str());
            return false;
        }
        if (++i >= w.size() || w[i] != "{") {
            why = String::format("%s is not followed by {", kind.c_str());
            return false;
        }
        size_t names = 0;
        // Stops at the closing brace or when the words run out; the test after the loop tells the
        // two apart.
        for (++i; i < w.size() && w[i] != "}"; ++i, ++names) {
            if (w[i] == "{") {
                why = "a { inside a group";
                return false;
            }
            out.push_back(PreemptEntry{w[i], type, method});
        }
        if (i >= w.size()) {
            why = "a group without its }";
            return false;
        }
        if (names == 0) {
            why = String::format("an empty %s group", kind.c_str());
            return false;
        }
        ++i;
    }
    return true;
}

// Checks the rule in postfix order while counting finished limits in terms. "(a < 2) && (b < 4)"
// arrives as a 2 < b 4 < &&, so terms goes to 1, to 2, and back to 1 at the &&. A refused text
// leaves out empty.
bool parse_start_class(const char* text, std::vector<StartEntry>& out, String& why) {
    out.clear();
    // The text is only the right-hand side, so the keyword and the = are put in front to give the
    // scanner a full statement.
    String stmt("START_CLASS = ");
    stmt += text ? text : "";
    Expr* e = scan(stmt.c_str(), &why);
    if (!e) return false;
    std::vector<ExprToken> t = expr_postfix(e);
    free_expr(e);
    int terms = 0;
    for (size_t i = 0; i < t.size() && t[i].kind != ExprToken::Kind::End; ++i) {
        // The range test protects the cast to int: a limit above INT_MAX is refused, not cut
        // short. Other comparisons, such as <=, end in the refusal below.
        if (t[i].kind == ExprToken::Kind::Name && i + 2 < t.size() && t[i + 1].kind == ExprToken::Kind::Literal &&
            t[i + 1].value.kind() == ExprValue::Kind::Int && t[i + 2].kind == ExprToken::Kind::Operator &&
            t[i + 2].text == "<" && t[i + 1].value.intValue() >= INT_MIN && t[i + 1].value.intValue() <= INT_MAX) {
            out.push_back(StartEntry{t[i].text, static_cast<int>(t[i + 1].value.intValue())});
            ++terms;
            // Together with the loop's own step this passes the name, the number and the operator.
            i += 2;
        } else if (t[i].kind == ExprToken::Kind::Operator && t[i].text == "&&" && terms >= 2) {
            --terms;
        } else {
            why = String::format("\"%s\" is not of the form (class < number) && ...", text ? text : "");
            out.clear();
            return false;
        }
    }
    if (terms != 1) {
        why = "no limit";
        out.clear();
        return false;
    }
    return true;
}

// ---- ClassRec ------------------------------------------------------------------

ClassRec::ClassRec(const char* name)
    : class_queue(step_prio_compare_v, kQueueWidth),
      class_not_queued_queue(step_prio_compare_v, kQueueWidth),
      name_(name ? name : "") {
    // The selector is 1 for amounts in use and 0 for amounts available.
    init_counter(steps_running, 1);
    init_counter(num_node_avail, 0);
    init_counter(num_init_avail, 0);
    init_counter(cur_total_tasks, 1);
    bool master = false;
    // The result can be ignored: without a stanza, master stays false and both limits keep their
    // default of -1.
    read_stanza(master);
    if (master) flags |= MASTER_NODE_REQUIREMENT;
    dprintfx(D_FULLDEBUG, "Classrec %s, max_total_tasks = %d\n", name_.c_str(), max_total_tasks);
}

ClassRec::~ClassRec() = default;

bool ClassRec::read_stanza(bool& master_node) {
    RecordRef<WqClassStanza> s = WqConfigRecords::find_class(name_.c_str());
    if (!s) return false;  // no configuration yet: no limits
    maxjobs = s->maxjobs();
    max_total_tasks = s->max_total_tasks();
    master_node = s->master_node_requirement() != 0;
    return true;
}

void ClassRec::readPreemptClass() {
    preempt_rule_unresolved = 0;
    // The old rule goes first, so a removed or refused text leaves the class with no rule, not an
    // outdated one.
    preempt_class_rule.reset();
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (!c) return;
    std::optional<String> text = c->preempt_class_text(name_.c_str());
    if (!text) return;
    std::vector<PreemptEntry> entries;
    String why;
    if (!parse_preempt_class(text->c_str(), default_preempt_method(), entries, why)) {
        dprintfx(D_ALWAYS, "PREEMPT_CLASS[%s] is not understood and is ignored: %s\n", name_.c_str(), why.c_str());
        return;
    }
    if (entries.empty()) return;
    auto rule = std::make_unique<PreemptClassRec>();
    for (size_t i = 0; i < entries.size(); ++i) {
        // The vectors are parallel and size() counts only the names, so each entry must add one
        // element to every vector, even a null record.
        rule->preempt_class_name.push_back(entries[i].name);
        rule->preemption_type.push_back(entries[i].type);
        rule->preemption_method.push_back(entries[i].method);
        // Priority is the position across all groups: for ALL { a b } ENOUGH { d }, a gets 0, b
        // gets 1 and d gets 2.
        rule->preemption_priority.push_back(static_cast<int>(i));
        rule->preempt_class_rec.push_back(strcmpx(entries[i].name.c_str(), "allclasses") == 0
                                              ? nullptr
                                              : cmModel::current().classpath.do_get(entries[i].name.c_str()));
    }
    preempt_class_rule = std::move(rule);
}

void ClassRec::readStartClass() {
    start_class_rule.reset();
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (!c) return;
    std::optional<String> text = c->start_class_text(name_.c_str());
    if (!text) return;
    std::vector<StartEntry> entries;
    String why;
    if (!parse_start_class(text->c_str(), entries, why)) {
        dprintfx(D_ALWAYS, "START_CLASS[%s] is not understood and is ignored: %s\n", name_.c_str(), why.c_str());
        return;
    }
    if (entries.empty()) return;
    auto rule = std::make_unique<StartClassRec>();
    for (const StartEntry& e : entries) {
        rule->startclass_constraint_name.push_back(e.name);
        rule->startclass_constraint_value.push_back(e.value);
        // A null record alone does not tell "allclasses" from a class that was not found; the name
        // stored beside it does.
        rule->startclass_constraint_rec.push_back(
            is_allclasses(e.name) ? nullptr : cmModel::current().classpath.do_find(e.name.c_str()));
    }
    start_class_rule = std::move(rule);
}

// Steps in class_queue get a new stamp, each under its own write lock; those in
// class_not_queued_queue keep theirs. RESCAN stays set until set_scan_off clears it.
void ClassRec::rescan_class() {
    flags |= RESCAN;
    class_queue.for_each([](cmStep* s) {
        Step::writeLock(s, "void ClassRec::rescan_class()", __LINE__);
        s->step_stamp = cmModel::current().stamp_now();
        Step::unlock(s, "void ClassRec::rescan_class()", __LINE__);
    });
}

// A class without a stanza keeps its old maxjobs and max_total_tasks but loses the master-node
// requirement, because wants is then false. Both rules are read again in either case.
void ClassRec::reconfig(ClassRec* c, void* a, void* b) {
    if (!c || a || b) WQEXCEPT("Invalid entry to ClassRec::reconfig (%p %p %p).", static_cast<void*>(c), a, b);
    RecordRef<WqClassStanza> s = WqConfigRecords::find_class(c->name());
    if (s) c->maxjobs = s->maxjobs();
    dprintfx(D_FULLDEBUG, "ClassRec::reconfig:: class name = %s\n", c->name());
    if (s) c->max_total_tasks = s->max_total_tasks();
    dprintfx(D_FULLDEBUG, "Classrec::reconfig %s, max_total_tasks = %d\n", c->name(), c->max_total_tasks);
    c->readPreemptClass();
    c->readStartClass();
    const bool wants = s && s->master_node_requirement() != 0;
    const bool has = (c->flags & MASTER_NODE_REQUIREMENT) != 0;
    if (wants != has) {
        c->rescan_class();
        // The test above makes this flip end at the wanted value, and the RESCAN bit just set is
        // left alone.
        c->flags ^= MASTER_NODE_REQUIREMENT;
    }
}

void ClassRec::set_scan_off(ClassRec* c, void* a, void* b) {
    if (!c || a || b) WQEXCEPT("Invalid entry to ClassRec::set_scan_off (%p %p %p).", static_cast<void*>(c), a, b);
    c->flags &= ~static_cast<unsigned>(RESCAN);
}

// Both arguments are required here, the reverse of reconfig and set_scan_off. Until a step_visit
// is installed the scan does nothing.
void ClassRec::scan(ClassRec* c, void* a, void* b) {
    if (!c || !a || !b) WQEXCEPT("Invalid entry to ClassRec::scan (%p %p %p).", static_cast<void*>(c), a, b);
    if (!step_visit) return;
    c->class_queue.for_each([a, b](cmStep* s) { step_visit(s, a, b); });
    c->class_not_queued_queue.for_each([a, b](cmStep* s) { step_visit(s, a, b); });
}

// ---- RunClassRec -------------------------------------------------------------------

RunClassRec::RunClassRec(ClassRec* cls) : class_rec(cls), top_dog_start_limit(INT_MAX) {
    init_counter(count, 1);
}

VirtualWindow VirtualWindow::current() {
    VirtualWindow w;
    w.cur = ResourceAmountTime::currentVirtualSpace;
    w.n = std::max(ResourceAmountTime::numberVirtualSpaces, w.cur + 1);
    // Keeps cur <= last < n, so last + 1 is the first space after the window. With cur 0 and n 4,
    // a last_interfering of -1 gives 0 and one of 9 gives 3.
    w.last = last_interfering < w.cur ? w.cur : std::min(last_interfering, w.n - 1);
    return w;
}

// sign +1: the requirement is taken off count (slots come free), -1: put on.
void RunClassRec::virtual_change(int sign, int before_cur, int after_cur, int before_last, int after_last) {
    // A release traced: max 4, count 4, requirement 2, machine slots free 1 before and 3 after.
    // count falls to 2 and the usable slots go from min(0, 1) = 0 to min(2, 3) = 2. num_init_avail
    // gains 2, and num_node_avail gains 1.
    const VirtualWindow w = VirtualWindow::current();
    const int r = std::max(count.getRequirement(), 0);
    // The last space gets figures of its own only when the window starts at space 0 and reaches
    // further.
    const bool two = w.cur == 0 && w.last > 0;
    // Must be read before count changes, since the same expressions are read again below to find
    // the difference.
    const int fb_cur = max - count.value(w.cur);
    const int fb_last = two ? max - count.value(w.last) : 0;
    // An amount in use (selector nonzero) falls when slots come free.
    const int dir = count.extreme() ? -sign : sign;
    add_change(count, w.cur, w.n, dir * r);
    add_change(count, w.last + 1, w.n, -dir * r);
    const int fa_cur = max - count.value(w.cur);
    const int fa_last = two ? max - count.value(w.last) : 0;
    // A slot is usable only when both the class limit and the machine allow it, so the smaller
    // figure counts.
    const int fb = std::min(fb_cur, before_cur), fa = std::min(fa_cur, after_cur);
    const int lb = std::min(fb_last, before_last), la = std::min(fa_last, after_last);
    ClassRec* c = class_rec;
    // Free slots gained (sign +1) or lost (sign -1) at the current space.
    const int dc = std::max(sign * (fa - fb), 0);
    // The machine counts once, when its usable slots cross zero: 0 to 2 adds a node, 2 to 3 adds
    // none.
    const bool node_cur = sign > 0 ? (fb <= 0 && fa > 0) : (fb > 0 && fa <= 0);
    if (node_cur) {
        add_change(c->num_node_avail, w.cur, w.n, sign);
        // Limits the node change to space cur, whereas the initiator change below runs from cur
        // through last.
        add_change(c->num_node_avail, w.cur + 1, w.n, -sign);
    }
    add_change(c->num_init_avail, w.cur, w.n, sign * dc);
    add_change(c->num_init_avail, w.last + 1, w.n, -sign * dc);
    if (!two) return;
    const int dl = std::max(sign * (la - lb), 0);
    const bool node_last = sign > 0 ? (lb <= 0 && la > 0) : (lb > 0 && la <= 0);
    if (node_last) {
        add_change(c->num_node_avail, w.last, w.n, sign);
        add_change(c->num_node_avail, w.last + 1, w.n, -sign);
    }
    // Space last already received dc above, so only the difference is added: on a release with dc
    // 2 and dl 1 it gets -1 and ends with 1.
    add_change(c->num_init_avail, w.last, w.n, sign * (dl - dc));
    add_change(c->num_init_avail, w.last + 1, w.n, -sign * (dl - dc));
}

void RunClassRec::increaseVirtualResourcesByRequirements(int bc, int ac, int bl, int al) {
    virtual_change(+1, bc, ac, bl, al);
}

void RunClassRec::decreaseVirtualResourcesByRequirements(int bc, int ac, int bl, int al) {
    virtual_change(-1, bc, ac, bl, al);
}

void RunClassRec::decreaseRealResourcesByRequirements(int before_real, int after_real, int before_zero,
                                                      int after_zero) {
    const VirtualWindow w = VirtualWindow::current();
    const int r = std::max(count.getRequirement(), 0);
    const int rb_free = max - count.getReal(), zb_free = max - count.value(0);
    // The virtual spaces move with the real value, so the next step takes r off again after the
    // window.
    count.setReal(count.getReal() + r);
    add_change(count, w.last + 1, w.n, -r);
    const int ra_free = max - count.getReal(), za_free = max - count.value(0);
    const int rb = std::min(rb_free, before_real), ra = std::min(ra_free, after_real);
    const int zb = std::min(zb_free, before_zero), za = std::min(za_free, after_zero);
    ClassRec* c = class_rec;
    const bool real_step = rb > 0 && ra <= 0, zero_step = zb > 0 && za <= 0;
    if (real_step) {
        c->num_node_avail.setReal(c->num_node_avail.getReal() - 1);
        add_change(c->num_node_avail, w.last + 1, w.n, 1);
    }
    // Space 0 moves with the real value; put back what it should not do.
    const int node_fix = (real_step ? 1 : 0) - (zero_step ? 1 : 0);
    add_change(c->num_node_avail, 0, w.n, node_fix);
    add_change(c->num_node_avail, 1, w.n, -node_fix);
    const int real_drop = std::max(rb - ra, 0), zero_drop = std::max(zb - za, 0);
    c->num_init_avail.setReal(c->num_init_avail.getReal() - real_drop);
    add_change(c->num_init_avail, w.last + 1, w.n, real_drop);
    // The same correction for slots: a real drop of 2 and a space 0 drop of 1 give +1 at space 0
    // and -1 at space 1.
    add_change(c->num_init_avail, 0, w.n, real_drop - zero_drop);
    add_change(c->num_init_avail, 1, w.n, zero_drop - real_drop);
}

// ---- AuxClassRec and the orders -------------------------------------------------------

AuxClassRec::AuxClassRec(ClassRec* cls, int (*order)(void*, void*))
    : class_rec(cls), class_queue(order, kQueueWidth), class_not_queued_queue(order, kQueueWidth) {}

int class_name_compare(ClassRec* rec, const char* key) {
    return strcmpx(rec->name(), key);
}
int auxclass_name_compare(AuxClassRec* rec, const char* key) {
    return strcmpx(rec->class_rec->name(), key);
}
int runclass_name_compare(RunClassRec* rec, const char* key) {
    return strcmpx(rec->class_rec->name(), key);
}
