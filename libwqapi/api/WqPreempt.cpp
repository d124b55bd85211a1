// The preempt call (api/WqPreempt.h): each request becomes a preempt
// record sent to the central manager as PreemptJob (95) over the command
// objects' connection; the job list's words are split into steps and jobs.
#include "api/WqPreempt.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/WqCommand.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"

namespace {

// Starts the texts that this call makes itself; the command object is given the program name
// wqpreempt.
constexpr const char* kCall = "wq_preempt_jobs";

// A null list gives an empty vector, and empty words are left out. A list of nothing but empty
// words therefore counts as not given when the request is checked below.
Vector<String> words(char** list) {
    Vector<String> v;
    if (list)
        for (char** w = list; *w; ++w)
            if (**w) v.insert(String(*w));
    return v;
}

// Empty when there is no process object.
String this_host() {
    ApiProcess* p = ApiProcess::theApiProcess;
    return p ? p->hostName() : String();
}

// An empty part is no number, so in "nodea..1" just the last part counts as one.
bool number(const std::string& w) {
    if (w.empty()) return false;
    for (char c : w)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// host.jobid.stepid is a step, host.jobid a job; a word that starts with
// the job number (no host part) is this machine's.
void split_job_word(const String& word, Vector<String>& steps, Vector<String>& jobs) {
    // The word is split at its dots: "nodea.12.0" gives nodea, 12 and 0. Even an empty word gives
    // one (empty) part, so parts.front() below is valid.
    std::vector<std::string> parts;
    std::string w = word.c_str();
    for (size_t at = 0;;) {
        const size_t dot = w.find('.', at);
        parts.push_back(w.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    // On host nodea, "12.0" becomes "nodea.12.0". The parts are not split again, as the count
    // below looks at the numeric end, which the added host name leaves alone.
    if (number(parts.front())) w = std::string(this_host().c_str()) + "." + w;
    // Numeric parts are counted from the end, up to two: "nodea.12.0" has two and is a step,
    // "nodea.12" has one and is a job. A word without a numeric end goes to the jobs as well.
    size_t trailing = 0;
    for (size_t i = parts.size(); i > 0 && trailing < 2 && number(parts[i - 1]); --i) ++trailing;
    if (trailing >= 2)
        steps.insert(String(w.c_str()));
    else
        jobs.insert(String(w.c_str()));
}

// Stores the text as the library's last error for wq_error and returns the code, so that a caller
// can write return fail(...).
int fail(int* error, int code, const String& text) {
    auto e = std::make_unique<WqError>();
    e->addText(WqError::ERROR, text);
    wq_set_last_error(code, std::move(e));
    if (error) *error = code;
    return code;
}

}  // namespace

// One command object sends the requests in list order, and the first failure ends the call. A
// request is checked just before it is sent, so a bad third request is reported after the first
// two have gone out.
int wq_preempt_jobs(int version, int* error, WQ_PREEMPT_PARAM** list) {
    if (error) *error = 0;
    wq_set_last_error(0, nullptr);
    if (version != kWqPreemptVersion)
        return fail(error, -3, String::format("%s: interface version %d is not supported.", kCall, version));
    if (!list || !*list) return fail(error, -3, String::format("%s: no request was given.", kCall));
    std::unique_ptr<WqCommand> command;
    try {
        command = std::make_unique<WqCommand>("wqpreempt", wq::TC_PreemptJob);
    } catch (WqError* e) {
        // The thrown object belongs to the catcher; handing it on as the last error keeps the
        // configuration's messages for wq_error.
        std::unique_ptr<WqError> owned(e);
        if (error) *error = -2;
        wq_set_last_error(-2, std::move(owned));
        return -2;
    }
    if (command->verifyConfig() != 0)
        return fail(error, -2, String::format("%s: the configuration could not be read.", kCall));
    for (WQ_PREEMPT_PARAM** it = list; *it; ++it) {
        const WQ_PREEMPT_PARAM& r = **it;
        if (r.type != 0 && r.type != 1)
            return fail(error, -3,
                        String::format("%s: request type %d is not preempt (0) or resume (1).", kCall, r.type));
        // -1 is the one negative value let through, and it becomes PREEMPT_SUSPEND below.
        if (r.method < -1 || r.method > PREEMPT_USER_HOLD)
            return fail(error, -3, String::format("%s: preempt method %d is not known.", kCall, r.method));
        auto owned = std::make_unique<WqPreemptParms>();
        WqPreemptParms* p = owned.get();
        p->word = r.type;
        p->method = r.method < 0 ? PREEMPT_SUSPEND : r.method;
        // The record's lists are users (list0), hosts (list1), steps (list2) and jobs (list3); the
        // job words are spread over the last two.
        p->list0 = words(r.user_list);
        p->list1 = words(r.host_list);
        const Vector<String> given = words(r.job_list);
        for (int i = 0; i < given.size(); ++i) split_job_word(given[i], p->list2, p->list3);
        // Taken before the defaults are filled in, so they tell what the caller gave. With both
        // lists, or with job words alone, nothing is added; users with job words still get this
        // host.
        const bool users = p->list0.size() != 0, hosts = p->list1.size() != 0;
        if (!users && !hosts && p->list2.size() == 0 && p->list3.size() == 0)
            return fail(error, -3, String::format("%s: a user list, host list or job list must be given.", kCall));
        // Users alone: their jobs monitored by this machine; hosts alone:
        // the caller's own jobs there.
        if (users && !hosts) p->list1.insert(this_host());
        if (hosts && !users) {
            // getuid gives the real user, so a set-user-id program still selects the jobs of the
            // person who ran it.
            if (struct passwd* pw = getpwuid(getuid())) p->list0.insert(String(pw->pw_name));
        }
        // The answer decides the return value: refused gives -1, nothing matched -4, and whatever
        // else is not SENT gives -2 with the command's own reason.
        const int sent = command->sendTransaction(p, WQ_CM, nullptr);
        if (sent == WqCommand::REFUSED)
            return fail(error, -1, String::format("%s: Waveqor administrator must issue PREEMPT command.", kCall));
        // The central manager found no step it could do this to.
        if (sent == WqCommand::NOTHING_MATCHED)
            return fail(error, -4,
                        String::format(r.type == 1 ? "%s: no job step of the request could be resumed."
                                                   : "%s: no job step of the request could be preempted.",
                                       kCall));
        if (sent != WqCommand::SENT)
            return fail(error, -2,
                        String::format("%s: the request was not sent to the central manager: %s.", kCall,
                                       command->error().c_str()));
    }
    return 0;
}
