// wqq -s: gathers the picture of the cluster the analysis reads (the jobs
// of the central manager and of the schedule daemons that hold active
// steps, the machines, the cluster record) and analyses every selected
// step. Only queries are sent.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "WqqAnalysis.h"
#include "WqqListing.h"
#include "api/WqQuery.h"
#include "common/CmdFrame.h"
#include "config/ConfigSnapshot.h"
#include "config/Expr.h"
#include "config/ExprContexts.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "records/Adapter.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/QueryRecords.h"
#include "records/Reservation.h"

namespace {

// The field codes handed to setDataFilter for the query over all jobs. The later queries to the
// schedule daemons and for the selected steps set no filter.
const std::vector<WQ_Specification>& standardFields() {
    static const std::vector<WQ_Specification> fields = {
        static_cast<WQ_Specification>(22013), static_cast<WQ_Specification>(22001),
        static_cast<WQ_Specification>(22003), static_cast<WQ_Specification>(22002),
        static_cast<WQ_Specification>(22010), static_cast<WQ_Specification>(22009),
        static_cast<WQ_Specification>(6001),  static_cast<WQ_Specification>(40006),
        static_cast<WQ_Specification>(40012), static_cast<WQ_Specification>(23004),
        static_cast<WQ_Specification>(42003), static_cast<WQ_Specification>(40051),
        static_cast<WQ_Specification>(40052), static_cast<WQ_Specification>(40010),
        static_cast<WQ_Specification>(40048)};
    return fields;
}

// A null first object still counts as an answer when err is not negative or equals
// kQueryNothingToReport. A caller that needs at least one object must therefore test first and
// count itself after this returns true.
bool received(Context* first, int err) {
    return first || err >= 0 || err == kQueryNothingToReport;
}

// Prints the message and returns, so the caller decides whether the failure is fatal:
// gatherReservations carries on, receiveError exits.
void receiveMessage(const char* daemon, const char* host) {
    CmdErrorOutput toStderr;
    dprintfx(kCmdMsg, 15, 112,
             "%1$s: 7831-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
             daemon, host ? host : "");
}

[[noreturn]] void receiveError(const char* daemon, const char* host) {
    receiveMessage(daemon, host);
    cmd_exit(1);
}

// The reservations the central manager knows; one that does not answer
// leaves none, and the analysis goes on without them.
void gatherReservations(WqqCluster& c) {
    WqQuery q(WQ_QUERY_RESERVATIONS);
    // A request that cannot be set up leaves c.reservations as it was, without a message.
    if (q.setRequest(QUERY_ALL, nullptr, QUERY_FILTER_ALL, 0) != 0) return;
    int count = 0, err = 0;
    CmdPrinters& p = cmd_printers();
    // The default printer is switched to the null printer, when there is one, for the length of
    // the query. It has to be back on p.out before receiveMessage below, or that message would be
    // lost as well.
    if (p.null) Printer::setDefPrinter(p.null);
    Context* first = q.getObjs(WQ_CM, activeCM, &count, &err);
    Printer::setDefPrinter(p.out);
    if (!received(first, err)) {
        receiveMessage("Waveq_negotiator", activeCM);
        return;
    }
    int seen = 0;
    for (Context* o = first; o && seen < count; o = q.nextObj(), ++seen) {
        auto* r = dynamic_cast<Reservation*>(o);
        // A record of another type or without an id is skipped, but it still counts towards seen,
        // so the loop keeps step with count.
        if (!r || r->reservation_id.empty()) continue;
        WqqReservation w;
        w.id = r->reservation_id;
        w.state = r->state;
        w.start = r->start_time;
        w.duration = r->duration;
        w.owner = r->owner;
        for (int i = 0; i < r->users.size(); ++i) w.users.push_back(r->users[i]);
        for (int i = 0; i < r->groups.size(); ++i) w.groups.push_back(r->groups[i]);
        c.reservations.push_back(w);
    }
}

// Ends the command with the given status: 1 when the central manager reports no jobs at all, 0
// when only the selection matches none.
[[noreturn]] void noJobStatus(int status) {
    dprintfx(kCmdMsg, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    cmd_exit(status);
}

// Host, job number and step number of a step record.
String stepName(const _wqq_step* s) {
    // Job 12, step 0 of host node1 becomes "node1.12.0". Names built here from the central
    // manager's records are compared with names built here from the schedule daemons' records, so
    // both sides must keep using this one format.
    return String(
        (std::string(s->scheddHost.c_str()) + "." + std::to_string(s->jobNumber) + "." + std::to_string(s->stepNumber))
            .c_str());
}

// Decides which steps make their schedule daemon worth asking. It is applied to the central
// manager's records only; the daemon's own copy of a step is later matched by name, without
// testing its state again.
bool isActive(int state) {
    return state == 1 || state == 2 || state == 3 || state == 22;
}

// One schedule daemon to query, with the names of the active steps expected from it.
struct Schedd {
    String host;
    std::vector<String> steps;
};

// Keeps one entry per host and each step name once within it. That way a daemon is queried once,
// and a step record is not entered twice among the active steps because of a repeated name.
void addStepToSchedds(std::vector<Schedd>& schedds, const String& name, const String& host) {
    if (name.empty() || host.empty()) return;
    for (Schedd& s : schedds)
        if (s.host == host) {
            for (const String& n : s.steps)
                if (n == name) return;
            s.steps.push_back(name);
            return;
        }
    schedds.push_back({host, {name}});
}

// Parsed expressions by text, kept for the whole run.
std::map<std::string, Expr*>& parsed() {
    static std::map<std::string, Expr*> m;
    return m;
}

// Returns the cached expression for the text, scanning it on first use. A null result is cached
// too, so a statement that does not parse is scanned once and keeps giving null. The map keeps the
// pointers, so callers must not free what they get.
Expr* parse(const std::string& statement) {
    auto& m = parsed();
    auto it = m.find(statement);
    if (it != m.end()) return it->second;
    Expr* e = scan(statement.c_str());
    m[statement] = e;
    return e;
}

// Evaluates a requirement against one machine. Returns 0 with the answer in *result, -1 when there
// is no machine, no START text or the evaluation fails, and -2 when the text does not parse. The
// exact text "START" stands for the machine's own START expression; anything else is taken as the
// requirement itself.
int evaluate(const String& text, const WqqMachInfo& m, const _wqq_step&, int* result) {
    if (!m.machine) return -1;
    std::string statement;
    if (text == String("START")) {
        const String& start = m.machine->expression_text(WqMachine::ME_START);
        if (start.empty()) return -1;
        statement = std::string("START = ") + start.c_str();
    } else {
        statement = std::string("STEP_REQUIREMENTS = ") + text.c_str();
    }
    // The whole statement is the cache key, so machines with the same START text share one parsed
    // expression, and a step's requirement is scanned once however many machines it is tried on.
    Expr* e = parse(statement);
    if (!e) return -2;
    // The library's messages about names the machine does not know stay
    // out of the answer.
    CmdPrinters& p = cmd_printers();
    if (p.null) Printer::setDefPrinter(p.null);
    int rc = evaluate_bool(e, result, m.machine);
    // Nothing may return between the switch to the null printer and this line, or later output of
    // the command would vanish.
    Printer::setDefPrinter(p.out);
    return rc < 0 ? -1 : 0;
}

// Looks up the limit in the stanza of the given type and name, or in the default stanza. Each kind
// other than WQQ_MAXJOBS yields max_total_tasks. On -1, meaning no record or one that is not a
// class, group or user stanza, *value is left untouched.
int stanzaLimit(int type, const String& name, int kind, int* value) {
    RecordRef<WqConfig> r = WqConfigRecords::find_stanza_or_default(name.c_str(), static_cast<StanzaType>(type));
    if (!r) return -1;
    if (auto* c = dynamic_cast<WqClassStanza*>(r.get())) {
        *value = kind == WQQ_MAXJOBS ? c->maxjobs() : c->max_total_tasks();
        return 0;
    }
    if (auto* g = dynamic_cast<WqGroupStanza*>(r.get())) {
        *value = kind == WQQ_MAXJOBS ? g->maxjobs() : g->max_total_tasks();
        return 0;
    }
    if (auto* u = dynamic_cast<WqUserStanza*>(r.get())) {
        *value = kind == WQQ_MAXJOBS ? u->maxjobs() : u->max_total_tasks();
        return 0;
    }
    return -1;
}

// START_CLASS of a class as (class < limit) pairs joined by &&; false when
// the class has none or the text is not of that form.
bool startClassPairs(const String& cls, std::vector<std::pair<String, int>>& pairs) {
    pairs.clear();
    RecordRef<WqCluster> cl = WqConfigRecords::cluster();
    if (!cl) return false;
    std::optional<String> text = cl->start_class_text(cls.c_str());
    if (!text || text->empty()) return false;
    String why;
    // Scanned directly and not through parse(), because this expression is freed below while those
    // in the cache must stay valid.
    Expr* e = scan((std::string("START_CLASS = ") + text->c_str()).c_str(), &why);
    if (!e) return false;
    std::vector<ExprToken> t = expr_postfix(e);
    free_expr(e);
    int terms = 0;
    // Walks the postfix form, with terms counting the comparisons not yet joined. "(a < 3) && (b <
    // 2)" arrives as a 3 < b 2 < &&: the two comparisons raise terms to 2 and the && brings it
    // back to 1, giving the pairs (a, 3) and (b, 2). Any other token rejects the whole text.
    for (size_t i = 0; i < t.size() && t[i].kind != ExprToken::Kind::End; ++i) {
        // The literal must fit an int, since it is narrowed when the pair is stored.
        if (t[i].kind == ExprToken::Kind::Name && i + 2 < t.size() && t[i + 1].kind == ExprToken::Kind::Literal &&
            t[i + 1].value.kind() == ExprValue::Kind::Int && t[i + 2].kind == ExprToken::Kind::Operator &&
            t[i + 2].text == "<" && t[i + 1].value.intValue() >= INT_MIN && t[i + 1].value.intValue() <= INT_MAX) {
            pairs.emplace_back(String(t[i].text.c_str()), static_cast<int>(t[i + 1].value.intValue()));
            ++terms;
            // Together with the loop's own increment this passes the name, the literal and the
            // operator.
            i += 2;
        } else if (t[i].kind == ExprToken::Kind::Operator && t[i].text == "&&" && terms >= 2) {
            --terms;
        } else {
            pairs.clear();
            return false;
        }
    }
    // More than one term left means comparisons that no && joined, so the text is not of the
    // accepted form.
    if (terms != 1) pairs.clear();
    return !pairs.empty();
}

}  // namespace

// An adapter as the analysis judges it. The machine's adapter record
// carries its name, network type and windows: an adapter of network type
// "switch" is a switch adapter on fabric 0 with its one link up, one of
// type "multilink" bundles links, any other is a plain adapter. The
// records carry no fabric numbers, link states, adapter memory or
// aggregates, so a cluster has at most the one fabric.
WqqAdapterInfo WqqAdapterFromRecord(const WqAdapter& a) {
    WqqAdapterInfo r;
    r.name = a.adapterName();
    r.network = a.networkType();
    if (strcasecmp(r.network.c_str(), "switch") == 0) {
        // Kind 67 is what chargeAdapterUsages looks for, so only adapters set up here have windows
        // and exclusive use charged to them.
        r.kind = 67;
        r.fabric = 0;
        r.linksUp = {1};
        // A negative window count is taken as 0. Both figures start equal; the windows held by
        // active steps are taken off availableWindows later.
        r.totalWindows = r.availableWindows = std::max(0, a.windows());
    } else if (strcasecmp(r.network.c_str(), "multilink") == 0) {
        // A non-empty multilink name is how machineInfo recognises a bundling adapter.
        r.multilink = r.name;
    }
    return r;
}

namespace {

// The windows and exclusive use the active steps hold on each machine's
// switch adapters, from the usages their nodes record.
void chargeAdapterUsages(WqqCluster& c) {
    for (const WqqActiveJobStep& as : c.active) {
        if (!as.step) continue;
        for (const _wqq_node& n : as.step->nodes)
            for (const _wqq_mach& um : n.machines) {
                WqqMachInfo* m = c.find(um.name);
                if (!m) continue;
                for (const _wqq_adapter& u : um.adapters)
                    for (WqqAdapterInfo& a : m->adapterObjs) {
                        if (a.kind != 67 || !(a.name == u.name)) continue;
                        // A negative window means the usage holds none, though it may still mark
                        // the adapter exclusive. The count stops at 0 even if more usages are
                        // recorded than the adapter has windows.
                        if (u.window >= 0 && a.availableWindows > 0) --a.availableWindows;
                        if (u.exclusive) a.exclusive = 1;
                    }
            }
    }
}

// PREEMPT_CLASS of a class: groups "ALL { names }" and "ENOUGH { names }",
// each kind word perhaps followed by ":method". False when the class has
// none or the text is not of that form.
bool preemptClassNames(const String& cls, std::vector<std::pair<String, int>>& names) {
    // Names come out paired with 0 for ALL and 1 for ENOUGH: "ALL:x { a b } ENOUGH { c }" gives
    // (a, 0), (b, 0) and (c, 1). On any error the list is emptied, so a caller never sees part of
    // a malformed text.
    names.clear();
    RecordRef<WqCluster> cl = WqConfigRecords::cluster();
    if (!cl) return false;
    std::optional<String> text = cl->preempt_class_text(cls.c_str());
    if (!text || text->empty()) return false;
    std::vector<std::string> words;
    std::string cur;
    // Braces become words of their own even without blanks around them, so "ALL{a}" splits into
    // ALL, {, a and }.
    for (const char* p = text->c_str(); *p; ++p) {
        if (*p == '{' || *p == '}' || *p == ' ' || *p == '\t') {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
            if (*p == '{' || *p == '}') words.emplace_back(1, *p);
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) words.push_back(cur);
    for (size_t i = 0; i < words.size();) {
        // Without a colon, find gives npos and substr keeps the whole word.
        const std::string kind = words[i].substr(0, words[i].find(':'));
        const int type = strcasecmp(kind.c_str(), "ALL") == 0 ? 0 : strcasecmp(kind.c_str(), "ENOUGH") == 0 ? 1 : -1;
        // The increment inside the condition moves from the kind word to the brace that must
        // follow it.
        if (type < 0 || ++i >= words.size() || words[i] != "{") {
            names.clear();
            return false;
        }
        for (++i; i < words.size() && words[i] != "}"; ++i) names.emplace_back(String(words[i].c_str()), type);
        // The words ran out before the closing brace.
        if (i >= words.size()) {
            names.clear();
            return false;
        }
        ++i;
    }
    // Groups that are well formed but empty, such as "ALL { }", also count as having no names.
    return !names.empty();
}

// Copies what the analysis reads from a machine record. The result also keeps the pointer m, which
// evaluate uses later, so the record must outlive it. index is the position the entry is about to
// take in c.all.
WqqMachInfo machineInfo(const WqqCluster& c, WqMachine* m, int index) {
    WqqMachInfo r;
    r.index = index;
    r.machine = m;
    r.name = m->name();
    r.state = m->startd_state();
    r.startdAvailable = m->startd_runs_here();
    r.runningSteps = m->step_list().size();
    r.maxStarters = m->max_starters();
    r.machineMode = m->machine_mode();
    r.disk = m->disk();
    r.virtualMemory = m->swap();
    r.freeRealMemory = m->free_real_memory();
    r.largePageFree = m->large_page_free();
    r.largePageSize = m->large_page_size();
    // The class names set the length; the limit and flag lists may be shorter. A class without a
    // limit entry gets 0, and one without a flag entry counts as not drained.
    const int n = m->run_class_names().size();
    for (int i = 0; i < n; ++i) {
        WqqMachInfo::RunClass rc;
        rc.name = m->run_class_names()[i];
        rc.configured = i < m->run_class_max().size() ? m->run_class_max()[i] : 0;
        rc.drained = i < m->run_class_flags().size() && (m->run_class_flags()[i] & WqMachine::kRunClassDrained) ? 1 : 0;
        r.runClasses.push_back(rc);
    }
    for (int i = 0; i < m->adapters().size(); ++i) {
        WqAdapter* a = m->adapters()[i];
        if (!a) continue;
        r.adapterObjs.push_back(WqqAdapterFromRecord(*a));
        const WqqAdapterInfo& info = r.adapterObjs.back();
        if (!info.multilink.empty())
            r.multilinkAdapters.emplace_back(a->adapterName(), a->networkType());
        else if (info.kind == 66)
            r.adapters.emplace_back(a->adapterName(), a->networkType());
    }
    // The list may be null, in which case the machine holds no reservations.
    const Vector<String>* held = m->get_reservation_list();
    for (int i = 0; held && i < held->size(); ++i) r.reservations.push_back((*held)[i]);
    for (int i = 0; i < m->resources().size(); ++i) {
        WqResource* res = m->resources()[i];
        // Resources the cluster does not schedule by are left out. This relies on the cluster
        // settings having been put into c before any machine is converted.
        if (!res || !c.scheduledBy(res->name())) continue;
        r.resources.push_back({res->name(), (long double)res->total(), (long double)res->available()});
    }
    return r;
}

}  // namespace

// Fills one WqqCluster step by step and then analyses each selected step against it. The order
// matters: cluster settings come before machines, active steps and machines before the derived
// pictures, and everything before AnalyseStep. A null hosts means no host list was given. A failed
// query ends the command, except the one for reservations.
void Process_WQQDS_Query(const std::vector<String>& jobs, const std::vector<String>& steps,
                         const std::vector<String>* hosts) {
    WqqCluster c;
    c.limit = stanzaLimit;
    c.eval = evaluate;
    c.startClass = startClassPairs;
    c.preemptClass = preemptClassNames;
    // The start daemons hold no step to its consumable resources (their
    // statistics query answers "not enforced"), so neither does the
    // cluster and no machine is bound to the 64 steps of enforcement.
    CmdPrinters& p = cmd_printers();

    // The cluster record: the scheduler in use and the priority floor.
    {
        WqQuery q(WQ_QUERY_CLUSTER);
        q.setRequest(QUERY_ALL, nullptr, QUERY_FILTER_ALL, 0);
        int count = 0, err = 0;
        Context* first = q.getObjs(WQ_CM, activeCM, &count, &err);
        if (!received(first, err)) receiveError("Waveq_negotiator", activeCM);
        auto* cl = dynamic_cast<WqCluster*>(first);
        RecordRef<WqCluster> local = WqConfigRecords::cluster();
        if (std::shared_ptr<const ConfigSnapshot> cfg = WqConfigRecords::snapshot()) {
            // Set from the local configuration before the floating resources below, which are
            // filtered through scheduledBy.
            c.scheduleBy = cfg->cluster().getList(wq::setting::SCHEDULE_BY_RESOURCES);
            c.freePagingPlusRealMemory = cfg->cluster().getString(wq::setting::VM_IMAGE_ALGORITHM) ==
                                         String("free_paging_space_plus_free_real_memory");
        }
        // The central manager's record is used only when exactly one came back. Otherwise the
        // scheduler type comes from the local configuration, if there is one, and the threshold
        // and floating resources stay unset.
        if (cl && count == 1) {
            c.setScheduler(cl->scheduler_type());
            c.sysprioThreshold = cl->sysprio_threshold();
            c.reservationCanBeExceeded = cl->reservation_can_be_exceeded() != 0;
            for (int i = 0; i < cl->floating_resources().size(); ++i) {
                WqFloatingResource* f = cl->floating_resources()[i];
                if (f && !f->name().empty() && c.scheduledBy(f->name()))
                    c.floating.push_back({f->name(), (long double)f->total(), (long double)f->available()});
            }
        } else if (local) {
            c.setScheduler(local->scheduler_type());
        }
    }

    // Every job, for the names of the active steps and their schedule daemons.
    std::vector<Schedd> schedds;
    {
        WqQueryJobs q;
        q.setRequest(QUERY_ALL, nullptr, QUERY_FILTER_ALL, 0);
        q.setDataFilter(standardFields());
        int count = 0, err = 0;
        Context* first = q.getObjs(WQ_CM, activeCM, &count, &err);
        if (!received(first, err)) receiveError("Waveq_negotiator", activeCM);
        // With no jobs known, the command ends here before any schedule daemon or machine is
        // queried.
        if (!first || count == 0) noJobStatus(1);
        int seen = 0;
        for (Context* o = first; o && seen < count; o = q.nextObj(), ++seen) {
            Job* job = dynamic_cast<Job*>(o);
            if (!job) continue;
            _wqq_job* r = Create_WQQ_JOB(job);
            for (_wqq_step* s : r->steps)
                if (s && isActive(s->state)) addStepToSchedds(schedds, stepName(s), s->scheddHost);
            // The converted job can go at once, because schedds keeps names and hosts as Strings
            // and no pointers into r.
            Free_WQQ_JOB(r);
        }
    }

    // The active steps as their schedule daemons hold them: where each
    // task instance runs. The records stay for the whole analysis.
    static std::vector<std::unique_ptr<WqQueryJobs>> keepQueries;
    static std::vector<_wqq_job*> keepJobs;
    for (const Schedd& sd : schedds) {
        keepQueries.push_back(std::make_unique<WqQueryJobs>());
        WqQueryJobs& q = *keepQueries.back();
        q.setRequest(QUERY_ALL, nullptr, QUERY_FILTER_ALL, 0);
        int count = 0, err = 0;
        // Messages from the query itself are kept quiet. The printer is restored before
        // receiveError, which reports a daemon that did not answer and ends the command.
        if (p.null) Printer::setDefPrinter(p.null);
        Context* first = q.getObjs(WQ_SCHEDD, sd.host.c_str(), &count, &err);
        Printer::setDefPrinter(p.out);
        if (!received(first, err)) receiveError("Waveq_schedd", sd.host.c_str());
        int seen = 0;
        for (Context* o = first; o && seen < count; o = q.nextObj(), ++seen) {
            Job* job = dynamic_cast<Job*>(o);
            if (!job) continue;
            _wqq_job* r = Create_WQQ_JOB(job);
            keepJobs.push_back(r);
            for (_wqq_step* s : r->steps) {
                if (!s) continue;
                String name = stepName(s);
                // The daemon was asked for all its jobs, so only steps the central manager showed
                // as active are picked out here.
                for (const String& n : sd.steps)
                    if (n == name) c.active.push_back({name, s});
            }
        }
    }

    // The machines.
    static WqQueryMachines machines;
    {
        if (machines.setRequest(QUERY_ALL, nullptr, QUERY_FILTER_ALL, 0) < 0) InternalErrors();
        int count = 0, err = 0;
        Context* first = machines.getObjs(WQ_CM, activeCM, &count, &err);
        if (!received(first, err)) receiveError("Waveq_negotiator", activeCM);
        if (!first || count == 0) {
            dprintfx(kCmdMsg, 7, 33,
                     "%1$s: 7831-177 Unable to obtain machine status information from the central manager.\n", MyName);
            cmd_exit(1);
        }
        int seen = 0;
        for (Context* o = first; o && seen < count; o = machines.nextObj(), ++seen)
            if (auto* m = dynamic_cast<WqMachine*>(o)) c.all.push_back(machineInfo(c, m, (int)c.all.size()));
    }
    // These calls build on the active steps and machines gathered above. The adapter usages are
    // charged before buildAdapterPicture, so that the picture is drawn from the windows still
    // available.
    c.addActiveSteps();
    c.computeInitiators();
    chargeAdapterUsages(c);
    c.buildAdapterPicture();
    // setHostList hands back the names it does not know. Each gets a warning and is ignored; the
    // run stops only if a list was given and no machine of it remains.
    for (const String& h : c.setHostList(hosts))
        dprintfx(kCmdMsg, 14, 574,
                 "%1$s: 7831-425 Machine \"%2$s\" specified in the host list is not known to the Central Manager. "
                 "Ignored.\n",
                 MyName, h.c_str());
    if (hosts && c.hostlist.empty()) {
        dprintfx(kCmdMsg, 14, 575,
                 "%1$s: 7831-426 None of the machines in the specified host list is known to the Central Manager.\n",
                 MyName);
        dprintfx(kCmdMsg, 14, 572,
                 "%1$s: 7831-281 This operation did not terminate normally since a severe error had been detected.\n",
                 MyName);
        cmd_exit(1);
    }

    c.buildFabricHostlists();
    gatherReservations(c);

    // The selected steps.
    WqQueryJobs q;
    std::vector<std::string> keep;
    std::vector<char*> jobWords, stepWords;
    for (const String& j : jobs) keep.emplace_back(j.c_str());
    for (const String& s : steps) keep.emplace_back(s.c_str());
    // The words point into the strings of keep, so they are collected only after keep has its
    // final size; growing it could move the strings and leave the pointers dangling. With two jobs
    // and one step, keep[0] and keep[1] go to jobWords and keep[2] to stepWords.
    for (size_t i = 0; i < jobs.size(); ++i) jobWords.push_back(keep[i].data());
    for (size_t i = jobs.size(); i < keep.size(); ++i) stepWords.push_back(keep[i].data());
    // The request receives no length, so a null entry closes each list.
    jobWords.push_back(nullptr);
    stepWords.push_back(nullptr);
    if (!jobs.empty()) q.setRequest(QUERY_JOBID, jobWords.data(), QUERY_FILTER_ALL, 0);
    if (!steps.empty()) q.setRequest(QUERY_STEPID, stepWords.data(), QUERY_FILTER_ALL, 0);
    int count = 0, err = 0;
    Context* first = q.getObjs(WQ_CM, activeCM, &count, &err);
    if (!received(first, err)) receiveError("Waveq_negotiator", activeCM);
    if (!first || count == 0) noJobStatus(0);
    // Taken once, so that all steps are judged against the same moment.
    const long long now = (long long)time(nullptr);
    int seen = 0;
    for (Context* o = first; o && seen < count; o = q.nextObj(), ++seen) {
        Job* job = dynamic_cast<Job*>(o);
        if (!job) continue;
        _wqq_job* r = Create_WQQ_JOB(job);
        for (_wqq_step* s : r->steps) AnalyseStep(c, s, now);
        // Unlike the active steps' jobs, a selected job is released as soon as its steps have been
        // analysed.
        Free_WQQ_JOB(r);
    }
}
