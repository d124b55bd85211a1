// The reservation calls of the commands (api/WqReservation.h): each
// request is filled from the command's parameters, checked for what can be
// checked here (texts, times, overflow), sent on one authenticated
// connection, and the answer turned into the call's code and messages.
#include "api/WqReservation.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "api/ApiProcess.h"
#include "api/WqCalls.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "api/WqSubmit.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "internal/DaemonConnect.h"
#include "net/TransactionCodes.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/MakeReservationParms.h"
#include "trans/BodiesReservation.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

// Hands the messages to the caller and to wq_error; returns `code`.
int fail(WqError** error, int code, const String& text) {
    // Two objects are made because they have two owners: the caller gets its own copy through
    // `error`, and the first one moves into wq_set_last_error for a later wq_error. A null `error`
    // only skips the copy.
    auto e = std::make_unique<WqError>();
    e->addText(WqError::ERROR, text);
    if (error) *error = new WqError(*e);
    wq_set_last_error(code, std::move(e));
    return code;
}

// A success also clears what an earlier call left, so wq_error does not print an old failure after
// a call that worked. The caller's pointer becomes null for the same reason.
int done(WqError** error) {
    if (error) *error = nullptr;
    wq_set_last_error(0, nullptr);
    return 0;
}

// ApiProcess::create reports failure by throwing a WqError pointer, which is deleted here. The
// result is then an empty string, and formFullRid tests for that before it builds an identifier.
String this_host() {
    ApiProcess* p = nullptr;
    try {
        p = ApiProcess::create(1);
    } catch (WqError* e) {
        delete e;
    }
    return p ? p->hostName() : String();
}

// Empty when no credential can be had for the process; default_group tests for that before it
// looks up a stanza.
String self_user() {
    std::unique_ptr<Credential> self(Credential::fromProcess());
    return self ? self->uname() : String();
}

// Nine digits at most keeps the value within an int: 999999999 is below INT_MAX (2147483647), so
// the later atoi in formFullRid cannot overflow. The empty string is refused, as is a sign or a
// blank.
bool all_digits(const std::string& w) {
    return !w.empty() && w.size() <= 9 && w.find_first_not_of("0123456789") == std::string::npos;
}

// A null list gives an empty vector and empty words are dropped, so a list holding only "" counts
// as no list. The callers rely on this when they test size() == 0.
Vector<String> words(char** list) {
    Vector<String> v;
    if (list)
        for (char** w = list; *w; ++w)
            if (**w) v.insert(String(*w));
    return v;
}

// What the answer code means, for the error object.
String answer_text(const char* call, int code) {
    const char* why;
    // These codes are the daemons' answers, but -18 is also given by the calls here for requests
    // they refuse before sending. A code without a case of its own gets the general wording, and
    // the reservation_rc text in the brackets still tells it apart.
    switch (code) {
        case -1:
            why = "the cluster's limit of reservations would be exceeded";
            break;
        case -2:
            why = "the start time is too close to the current time, or in the past";
            break;
        case -6:
            why = "the group's limit of reservations would be exceeded";
            break;
        case -7:
            why = "the user's limit of reservations would be exceeded";
            break;
        case -8:
            why = "the central manager did not answer the schedule daemon";
            break;
        case -9:
            why = "the schedule daemon has no reservation number to give";
            break;
        case -11:
            why = "a host is not a machine of this cluster";
            break;
        case -12:
            why = "a host may not be reserved";
            break;
        case -13:
            why = "not enough machines are free for the whole time of the reservation";
            break;
        case -14:
            why = "the scheduler of this cluster does not support reservations";
            break;
        case -15:
            why = "the job step does not exist";
            break;
        case -16:
            why = "the job step is not idle";
            break;
        case -17:
            why = "the reservation does not exist";
            break;
        case -18:
            why = "the request is not valid";
            break;
        case -19:
            why = "the requester has no permission for this request";
            break;
        case -20:
            why = "the reservation would be longer than allowed";
            break;
        case -21:
            why = "the reservation's state does not allow this request";
            break;
        default:
            why = "the request was refused";
            break;
    }
    return String::format("%s: %s (%s).", call, why, reservation_rc(code));
}

// Sends `body` as transaction `code` on a new connection to `daemon`, then
// reads the one-int answer into *answer. 0 read; -3 not sent; -5 sent but
// no answer read.
int exchange(int daemon, int code, wq::TransBody& body, int* answer, String& why,
             std::unique_ptr<WqStream>* keep = nullptr) {
    // `why` goes to connect_daemon so that outcome can show the reason for a failed connection.
    // The unique_ptr closes the stream on each early return below.
    std::unique_ptr<WqStream> s(wq::connect_daemon(daemon, nullptr, why));
    if (!s) return -3;
    // The top byte is 3 for the central manager and 2 for another daemon, and the transaction code
    // sits in the low bits. A request to WQ_SCHEDD thus carries 0x02000000 or-ed with its code.
    unsigned flag = ((daemon == WQ_CM ? 3u : 2u) << 24) | static_cast<unsigned>(code);
    int version = wq::kProtocolVersion;
    s->encode();
    s->set_route_flag(flag);
    if (!wq::route_trans_header(*s, flag, version) || !wq::encode_body(*s, body)) {
        why = "the request could not be sent";
        return -3;
    }
    s->decode();
    wq::AckBody ack;
    // From here on the request has been sent, so the daemon may have acted on it even if no answer
    // can be read. That is why this case has a code of its own, -5, and is not reported as -3.
    if (!wq::decode_body(*s, ack)) {
        why = "no answer came";
        return -5;
    }
    *answer = ack.value;
    // With `keep` the caller has more to read on this connection. It takes over the stream and
    // must also send the closing header itself, as wq_make_reservation does after the reservation
    // number.
    if (keep) {
        *keep = std::move(s);
        return 0;
    }
    // A header with code 0 closes the conversation. The answer is already held, so failing to send
    // it does not change the result.
    unsigned none = 0;
    s->encode();
    if (wq::route_trans_header(*s, none, version)) s->endofrecord(true);
    return 0;
}

// What an exchange with `daemon` came to: 0, or the code to return with
// its text.
int outcome(const char* call, int daemon, int sent, int answer, const String& why, String& text) {
    const char* who = daemon == WQ_CM ? "central manager" : "schedule daemon";
    // The sending result is tested before the answer: when nothing was read the answer is still
    // the caller's 0 and would otherwise pass for a success. `text` is left alone when 0 is
    // returned.
    if (sent == -3) {
        text = String::format("%s: Cannot reach the %s: %s.", call, who, why.c_str());
        return -3;
    }
    if (sent == -5) {
        text = String::format("%s: The %s did not answer: %s.", call, who, why.c_str());
        return -5;
    }
    if (answer != 0) {
        text = answer_text(call, answer);
        return answer;
    }
    return 0;
}

// The user's default group as the administration file gives it.
String default_group(const String& user) {
    // Only an ApiProcess that already exists is used; none is created here. The shared_ptr keeps
    // the configuration snapshot alive during the lookup. "No_Group" is the result without a
    // configuration, without a user name, or when the setting is empty.
    ApiProcess* p = ApiProcess::theApiProcess;
    std::shared_ptr<const ConfigSnapshot> cfg = p ? p->theConfig() : nullptr;
    String group = "No_Group";
    if (cfg && !user.empty()) {
        String g = cfg->find_stanza_or_default(user.c_str(), StanzaType::User).getString(wq::setting::DEFAULT_GROUP);
        if (!g.empty()) group = g;
    }
    return group;
}

// [host.]jobid.stepid to host.jobid.stepid; false for another text.
bool full_step(const char* text, String& out) {
    std::string w = text ? text : "";
    // The text is taken apart from its end, since a host name may itself contain dots. For
    // "node1.12.0" the last dot is at 8 and the one before at 5, so the step is "0" and the job is
    // the two characters from 6, "12".
    const size_t last = w.rfind('.');
    if (last == std::string::npos || !all_digits(w.substr(last + 1))) return false;
    const size_t prev = w.rfind('.', last - 1);
    const std::string job =
        w.substr(prev == std::string::npos ? 0 : prev + 1, last - (prev == std::string::npos ? 0 : prev + 1));
    if (!all_digits(job)) return false;
    // Only two numbers were given, as in "12.0": the job is taken to belong to this host, and the
    // host name is put in front. `out` is written only on success.
    if (prev == std::string::npos) w = std::string(this_host().c_str()) + "." + w;
    out = w.c_str();
    return true;
}

// The largest number of minutes that still fits an int as seconds: INT_MAX / 60 is 35791394, and
// 35791394 * 60 is 2147483640. Both calls that multiply minutes by 60 check against it first.
constexpr int kMaxMinutes = INT_MAX / 60;

// Successful with messages: what the caller prints after its own line.
int done_with(WqError** error, std::unique_ptr<WqError> notes) {
    // The call returns 0 here and yet may set *error to an object, so a caller has to judge
    // success by the code and not by a null error. The copy is made before `notes` is moved away.
    if (notes->empty()) return done(error);
    if (error) *error = new WqError(*notes);
    wq_set_last_error(0, std::move(notes));
    return 0;
}

int fail_with(WqError** error, int code, std::unique_ptr<WqError> notes, const String& text) {
    // The failure text is added last, so the messages of a job submission come before the reason
    // the reservation failed.
    notes->addText(WqError::ERROR, text);
    if (error) *error = new WqError(*notes);
    wq_set_last_error(code, std::move(notes));
    return code;
}

// The steps of a job that asks for the reservation being made from it.
const char kMakeRes[] = "MAKERES";

// The schedule daemon hands a new job on to the central manager on its
// own time: a reservation by the job's step can come before the step.
constexpr int kStepArrivalTries = 30;
// The last try is not followed by a pause, so 30 tries mean 29 pauses: about 29 seconds of
// waiting, plus the time of the exchanges.
constexpr std::chrono::milliseconds kStepArrivalPause{1000};

// Submits `file` as the caller, every step asking for the reservation
// being made; 0 with the job's and its first step's identifiers, else -3.
// The submission's messages go to `notes`.
int submit_for_reservation(const char* call, const char* file, String& job_id, String& first, WqError& notes) {
    JobManagement* mgmt = nullptr;
    Job* job = nullptr;
    WqError* e = nullptr;
    const int rc = wq_submit_for_reservation(file, kMakeRes, &mgmt, &job, &e);
    // Messages are taken over whatever `rc` says, so what a successful submission had to say
    // reaches the user too.
    if (e) {
        notes.append(*e);
        delete e;
    }
    delete mgmt;
    // The identifiers are copied out before the reference to the job is given back below. Only the
    // first step's identifier is kept, because the reservation is requested by that one step.
    if (rc == 0 && job && job->stepCount() > 0 && job->step(0)) {
        job_id = job->id();
        first = job->step(0)->id();
    }
    if (job) job->rel_ref("wq_submit_xtnd");
    // An empty `first` is the sign of failure, so callers must pass it in empty. A step left there
    // from before would make a failed submission look like a good one.
    if (first.empty()) {
        notes.addText(WqError::ERROR,
                      String::format("%s: The job command file \"%s\" could not be submitted.", call, file));
        return -3;
    }
    notes.addText(WqError::INFO, String::format("%s: The job \"%s\" has been submitted.", call, job_id.c_str()));
    return 0;
}

// What the user is told of a submitted job whose reservation request failed:
// its steps stay out of the queue, waiting for no reservation.
String left_behind(const char* call, const String& job_id) {
    return String::format(
        "%s: The steps of job \"%s\" are not bound to a reservation and are not queued; remove the job with "
        "wqcancel.",
        call, job_id.c_str());
}

}  // namespace

// ---- identifiers and times -----------------------------------------------------

int formFullRid(String& id) {
    std::string w = id.c_str();
    // The ending ".r" is optional on input and is put back at the end. "7", "7.r" and "node1.7"
    // are all accepted; the first two get this host's name, and the third becomes "node1.7.r".
    if (w.size() >= 2 && w.compare(w.size() - 2, 2, ".r") == 0) w.resize(w.size() - 2);
    const size_t dot = w.rfind('.');
    const std::string number = dot == std::string::npos ? w : w.substr(dot + 1);
    std::string host = dot == std::string::npos ? std::string() : w.substr(0, dot);
    // Reservation numbers start at 1, so "0" is refused along with anything that is not one to
    // nine digits.
    if (!all_digits(number) || std::atoi(number.c_str()) < 1) return -1;
    // A dot with nothing before it, as in ".7", is an error and not a request for the local host;
    // only a text without a dot gets that default.
    if (dot != std::string::npos && host.empty()) return -1;
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return -1;
    if (host.empty()) host = this_host().c_str();
    if (host.empty()) return -1;
    // The number is written anew from its value, so leading zeros vanish: "node1.007" becomes
    // "node1.7.r". `id` is changed only here, so a refused text stays as the caller gave it and
    // can be shown in the message.
    id = String((host + "." + std::to_string(std::atoi(number.c_str())) + ".r").c_str());
    return 0;
}

// Shortens in place and only when the text is longer than `width`. For "node1.example.com.12.r"
// and width 12 the domain is cut, giving "node1.12.r"; for width 8 that is still too long and the
// last 8 characters remain, "de1.12.r".
void trunc_reservation_id(char* id, int width) {
    if (!id || width <= 0) return;
    std::string w = id;
    if (static_cast<int>(w.size()) <= width) return;
    // host.domain.N.r: the domain goes first.
    const size_t first = w.find('.');
    // `tail` is where the ending ".r" begins, or the end of the text without one. Searching back
    // from tail - 1 skips the dot of ".r" and finds the dot before the number.
    size_t tail = w.size() >= 2 && w.compare(w.size() - 2, 2, ".r") == 0 ? w.size() - 2 : w.size();
    const size_t numdot = w.rfind('.', tail - 1);
    // When both searches find the same dot there is no domain between host and number, and nothing
    // is erased.
    if (first != std::string::npos && numdot != std::string::npos && first < numdot) w.erase(first, numdot - first);
    if (static_cast<int>(w.size()) > width) w = w.substr(w.size() - static_cast<size_t>(width));
    // The new text is shorter than the old one, so it fits in the caller's buffer together with
    // its closing null.
    std::memcpy(id, w.c_str(), w.size() + 1);
}

long cvt_dateTime_to_utc(const char* text, const char* command) {
    (void)command;
    if (!text) return -1;
    std::string t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(0, 1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    // The current local time supplies what the text leaves out: today's date when only a time is
    // given, and this year for a date such as 03/15.
    const time_t now = std::time(nullptr);
    struct tm when;
    if (!localtime_r(&now, &when)) return -1;
    std::string date, clock = t;
    const size_t blank = t.find(' ');
    if (blank != std::string::npos) {
        date = t.substr(0, blank);
        clock = t.substr(blank + 1);
        while (!clock.empty() && clock.front() == ' ') clock.erase(0, 1);
    }
    int hh = 0, mm = 0, ss = 0;
    char extra = 0;
    // The trailing %c catches leftovers: "10:30:15x" converts four items, and only exactly three
    // are accepted as a full time.
    const int n = std::sscanf(clock.c_str(), "%2d:%2d:%2d%c", &hh, &mm, &ss, &extra);
    if (n == 2) {
        // With two items the first scan stopped at the second colon's place and cannot tell
        // "10:30" from "10:30x". This second scan reads one character past the minutes, and
        // finding one means the text is refused.
        if (std::sscanf(clock.c_str(), "%*2d:%*2d%c", &extra) == 1) return -1;
        ss = 0;
    } else if (n != 3) {
        return -1;
    }
    if (hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 59) return -1;
    if (!date.empty()) {
        int mo = 0, dd = 0, yy = -1;
        const int k = std::sscanf(date.c_str(), "%2d/%2d/%4d%c", &mo, &dd, &yy, &extra);
        // As with the time, two items are either month and day or those with unwanted text behind
        // them. `yy` stays -1 in the good case, which leaves the current year in place.
        if (k == 2) {
            if (std::sscanf(date.c_str(), "%*2d/%*2d%c", &extra) == 1) return -1;
        } else if (k != 3) {
            return -1;
        }
        if (mo < 1 || mo > 12 || dd < 1 || dd > 31) return -1;
        when.tm_mon = mo - 1;
        when.tm_mday = dd;
        // tm_year counts from 1900, and a year below 100 is taken as 20yy: both 30 and 2030 give
        // 130.
        if (yy >= 0) when.tm_year = (yy < 100 ? yy + 2000 : yy) - 1900;
    }
    when.tm_hour = hh;
    when.tm_min = mm;
    when.tm_sec = ss;
    // -1 makes mktime work out daylight saving for the requested date. The value copied from the
    // current time could be wrong by an hour for a date in the other half of the year.
    when.tm_isdst = -1;
    const int mday = when.tm_mday;
    // mktime reads the fields as local time and normalizes them, so the day is compared with the
    // one saved before. The upper bound is there because the request stores the start time in an
    // int.
    const time_t at = std::mktime(&when);
    // 02/31 would roll over into March: refused.
    if (at < 0 || when.tm_mday != mday || at > INT_MAX) return -1;
    return static_cast<long>(at);
}

// ---- the calls ---------------------------------------------------------------------

int wq_init_reservation_param(int version, WqError** error, WQ_RESERVATION_PARAM* parms) {
    (void)version;
    // The zeroed block is a starting point and not yet a request: wq_make_reservation refuses its
    // null start time and its duration of 0, so the caller has to fill in at least those and a
    // node selection.
    if (!parms) return fail(error, -18, "wq_init_reservation_param: no parameters were given.");
    *parms = WQ_RESERVATION_PARAM{nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, nullptr};
    return done(error);
}

// The parameters are checked first, then a job command file is submitted if one was given, and
// only then is the schedule daemon asked. The order matters because a submitted job stays behind
// when the reservation fails.
int wq_make_reservation(int version, WqError** error, WQ_RESERVATION_PARAM* parms) {
    static const char call[] = "wq_make_reservation";
    (void)version;
    if (error) *error = nullptr;
    if (!parms) return fail(error, -18, String::format("%s: no parameters were given.", call));
    // Cleared before the checks, so after a failure the caller finds null here and not an
    // identifier of an earlier call.
    parms->ID = nullptr;
    const long start = cvt_dateTime_to_utc(parms->start_time, call);
    if (start < 0)
        return fail(error, -18,
                    String::format("%s: the start time \"%s\" is not valid.", call,
                                   parms->start_time ? parms->start_time : ""));
    if (parms->duration < 1 || parms->duration > kMaxMinutes)
        return fail(error, -18, String::format("%s: the duration of %d minutes is not valid.", call, parms->duration));
    if (parms->mode < 0 || parms->mode > 3)
        return fail(error, -18, String::format("%s: the mode %d is not valid.", call, parms->mode));
    // The record is reference counted: the reference taken here has to be given back on each way
    // out below, under the same name.
    auto* p = new WqMakeReservationParms;
    p->get_ref(call);
    p->start_time = static_cast<int>(start);
    p->duration = parms->duration * 60;
    p->data_type = parms->data_type;
    p->mode = parms->mode;
    p->users = words(parms->users);
    p->groups = words(parms->groups);
    p->owner = self_user();
    p->text = p->owner;
    p->group = parms->group && *parms->group ? String(parms->group) : default_group(p->owner);
    p->submit_host = this_host();
    int rc = 0;
    // The type of `data` follows from data_type: a pointer to int for a node count, a null-ended
    // array for hosts, a text for a step or a file. Errors are collected in `rc`, so that the
    // record is released in one place after the switch.
    switch (parms->data_type) {
        case WQ_RES_BY_NODE:
            if (!parms->data || *static_cast<int*>(parms->data) < 1)
                rc = fail(error, -18, String::format("%s: the number of nodes is not valid.", call));
            else
                p->num_nodes = *static_cast<int*>(parms->data);
            break;
        case WQ_RES_BY_HOSTLIST:
            p->hostlist = words(static_cast<char**>(parms->data));
            if (p->hostlist.size() == 0) rc = fail(error, -18, String::format("%s: the host list is empty.", call));
            break;
        case WQ_RES_BY_JOBSTEP:
            if (!full_step(static_cast<const char*>(parms->data), p->jobstep))
                rc = fail(error, -18,
                          String::format("%s: \"%s\" is not a job step.", call,
                                         parms->data ? static_cast<const char*>(parms->data) : ""));
            break;
        // Only the presence of a file name is checked here. The submission waits until the switch
        // is over and `rc` is known to be 0.
        case WQ_RES_BY_JCF:
            if (!parms->data || !*static_cast<const char*>(parms->data))
                rc = fail(error, -18, String::format("%s: no job command file was given.", call));
            break;
        default:
            rc = fail(error, -18, String::format("%s: the node selection %d is not known.", call, parms->data_type));
            break;
    }
    if (rc != 0) {
        p->rel_ref(call);
        return rc;
    }
    auto notes = std::make_unique<WqError>();
    const bool from_file = parms->data_type == WQ_RES_BY_JCF;
    String job_id;
    if (from_file) {
        // The job goes in first; the reservation is then made from its
        // first step, and the central manager binds every step of the job.
        if (submit_for_reservation(call, static_cast<const char*>(parms->data), job_id, p->jobstep, *notes) != 0) {
            p->rel_ref(call);
            return fail_with(error, -3, std::move(notes),
                             String::format("%s: The reservation has not been requested.", call));
        }
        // The daemon is asked for a reservation by job step, with the step the submission put into
        // p->jobstep. `from_file` was taken from the caller's parameters, so it still tells the
        // two cases apart.
        p->data_type = RESERVATION_BY_JOBSTEP;
    }
    wq::MakeReservationRequestBody body;
    body.parms = p;
    String why;
    int answer = 0;
    int sent = 0;
    bool got = false;
    wq::ReservationNumberBody number;
    // Each try uses a new connection. Another try is made only if the job was submitted by this
    // call and the answer is -15, the step being unknown so far; for a step the user named, -15 is
    // final at once.
    for (int tries = 1;; ++tries) {
        std::unique_ptr<WqStream> s;
        answer = 0;
        sent = exchange(WQ_SCHEDD, wq::TC_MakeReservation, body, &answer, why, &s);
        if (sent == 0) {
            // The reservation number comes in a record of its own after the one-int answer, so the
            // rest of the first record is skipped. `got` counts only when the answer was 0.
            s->skiprecord();
            got = wq::decode_body(*s, number) != 0;
            unsigned none = 0;
            int v = wq::kProtocolVersion;
            s->encode();
            if (wq::route_trans_header(*s, none, v)) s->endofrecord(true);
        }
        if (!from_file || sent != 0 || answer != -15 || tries >= kStepArrivalTries) break;
        std::this_thread::sleep_for(kStepArrivalPause);
    }
    // The pointer is taken out of the body before the reference is given back, so the body does
    // not hold on to a record that may be gone.
    body.parms = nullptr;
    p->rel_ref(call);
    String text;
    int code = outcome(call, WQ_SCHEDD, sent, answer, why, text);
    // The daemon agreed but its number could not be read. The code is the same -5 as for a missing
    // answer, since here too the reservation may exist.
    if (code == 0 && !got) {
        code = -5;
        text = String::format("%s: The reservation's identifier was not received.", call);
    }
    if (code != 0) {
        // After -5 the reservation may still have been made and the steps
        // bound: only a refused request leaves them waiting for nothing.
        if (from_file && code != -5) {
            notes->addText(WqError::ERROR, text);
            return fail_with(error, code, std::move(notes), left_behind(call, job_id));
        }
        return fail_with(error, code, std::move(notes), text);
    }
    const String rid = String::format("%s.%d.r", number.host.c_str(), number.number);
    // Two zeroed pointers make a null-ended array of one identifier. The array comes from calloc
    // and the text from strdup, so both are released with free and not with delete.
    parms->ID = static_cast<char**>(std::calloc(2, sizeof(char*)));
    if (parms->ID) parms->ID[0] = strdup(rid.c_str());
    if (from_file)
        notes->addText(WqError::INFO, String::format("%s: The steps of job \"%s\" are bound to reservation %s.", call,
                                                     job_id.c_str(), rid.c_str()));
    return done_with(error, std::move(notes));
}

int wq_change_reservation(int version, WqError** error, char** id, WQ_RES_CHANGE_PARAM** changes) {
    static const char call[] = "wq_change_reservation";
    (void)version;
    if (error) *error = nullptr;
    if (!id || !*id) return fail(error, -18, String::format("%s: no reservation was named.", call));
    // formFullRid works on a copy, so the caller's *id is not altered and the error message shows
    // the text as typed.
    String rid = *id;
    if (formFullRid(rid) != 0)
        return fail(error, -18, String::format("%s: \"%s\" is not a reservation identifier.", call, *id));
    if (!changes || !*changes) return fail(error, -18, String::format("%s: no change was given.", call));
    auto* p = new WqChangeReservationParms;
    p->get_ref(call);
    p->reservation_id = rid;
    p->text = self_user();
    String bad;
    const char* jcf = nullptr;
    auto number = [](void* d, int& out) {
        if (!d) return false;
        out = *static_cast<int*>(d);
        return true;
    };
    // The loop stops at the first bad change, and that one is reported. Changes are gathered in
    // one record, so a later entry of the same kind overwrites an earlier one.
    for (WQ_RES_CHANGE_PARAM** it = changes; *it && bad.empty(); ++it) {
        const int type = (*it)->type;
        void* d = (*it)->data;
        int n = 0;
        switch (type) {
            case 0: {
                const long t = cvt_dateTime_to_utc(static_cast<const char*>(d), call);
                // An invalid time still stores -1 below, but with `bad` set the record is released
                // without being sent.
                if (t < 0) bad = "the start time is not valid";
                p->start_time_kind = RESERVATION_START_TIME;
                p->start_time = static_cast<int>(t);
                break;
            }
            case 1:
            case 2:
            case 3:
                // The limit is checked on both sides because types 1 and 3 are differences and may
                // be negative. Type 1 moves the start time, 2 sets the duration and 3 changes it;
                // for example -30 with type 1 sends -1800 seconds.
                if (!number(d, n) || n > kMaxMinutes || n < -kMaxMinutes) {
                    bad = "a number of minutes is not valid";
                } else if (type == 1) {
                    p->start_time_kind = RESERVATION_ADD_START_TIME;
                    p->start_time = n * 60;
                } else {
                    p->duration_kind = type == 2 ? RESERVATION_DURATION : RESERVATION_ADD_DURATION;
                    p->duration = n * 60;
                }
                break;
            case 4:
            case 5:
                if (!number(d, n)) bad = "the number of nodes is missing";
                p->node_kind = type;
                p->num_nodes = n;
                break;
            case 6:
            case 7:
            case 8:
                p->node_kind = type;
                p->node_list = words(static_cast<char**>(d));
                if (p->node_list.size() == 0) bad = "the host list is empty";
                break;
            case 9:
                p->node_kind = RESERVATION_BY_JOBSTEP;
                // Forgets a job command file from an earlier entry, so that the step named here is
                // used and no job is submitted.
                jcf = nullptr;
                if (!full_step(static_cast<const char*>(d), p->jobstep)) bad = "the job step is not valid";
                break;
            case 10:
                p->node_kind = RESERVATION_BY_JOBSTEP;
                // A step left by an earlier type 9 entry must go: submit_for_reservation takes a
                // non-empty step as the sign that the submission worked.
                p->jobstep = String();
                jcf = static_cast<const char*>(d);
                if (!jcf || !*jcf) bad = "no job command file was given";
                break;
            case 11:
            case 12:
            case 13:
                p->users_kind = type - 10;  // 1 set, 2 add, 3 remove
                p->users = words(static_cast<char**>(d));
                if (p->users.size() == 0) bad = "the user list is empty";
                break;
            case 14:
            case 15:
            case 16:
                // Gives the same 1, 2 and 3 as for the users: type 14 sets, 15 adds and 16
                // removes.
                p->groups_kind = type - 13;
                p->groups = words(static_cast<char**>(d));
                if (p->groups.size() == 0) bad = "the group list is empty";
                break;
            case 17:
            case 18:
                if (!number(d, n) || (n != 0 && n != 1)) bad = "a yes or no value is not valid";
                (type == 17 ? p->shared : p->remove_on_idle) = n;
                break;
            case 19:
            case 20: {
                const char* w = static_cast<const char*>(d);
                if (!w || !*w) bad = "the owner or group is empty";
                if (type == 19) {
                    p->owner_change = 1;
                    p->owner = w ? w : "";
                } else {
                    p->group_change = 1;
                    p->group = w ? w : "";
                }
                break;
            }
            default:
                bad = String::format("the change type %d is not known", type);
                break;
        }
    }
    // All changes have been checked by now and no job has been submitted yet, so a bad entry
    // anywhere in the list leaves nothing behind.
    if (!bad.empty()) {
        p->rel_ref(call);
        return fail(error, -18, String::format("%s: %s.", call, bad.c_str()));
    }
    auto notes = std::make_unique<WqError>();
    // A later node selection replaces an earlier one: the file counts only
    // when it is the last.
    const bool from_file = jcf != nullptr && p->node_kind == RESERVATION_BY_JOBSTEP;
    String job_id;
    // The submission runs only when `from_file` is true, and it fills p->jobstep with the new
    // job's first step.
    if (from_file && submit_for_reservation(call, jcf, job_id, p->jobstep, *notes) != 0) {
        p->rel_ref(call);
        return fail_with(error, -3, std::move(notes), String::format("%s: The change has not been requested.", call));
    }
    wq::ChangeReservationRequestBody body;
    body.parms = p;
    String why;
    int answer = 0;
    int sent = 0;
    // The same wait as in wq_make_reservation, but the central manager is asked directly. There is
    // nothing to read after the answer, so exchange closes the conversation itself.
    for (int tries = 1;; ++tries) {
        answer = 0;
        sent = exchange(WQ_CM, wq::TC_ChangeReservation, body, &answer, why);
        if (!from_file || sent != 0 || answer != -15 || tries >= kStepArrivalTries) break;
        std::this_thread::sleep_for(kStepArrivalPause);
    }
    body.parms = nullptr;
    p->rel_ref(call);
    String text;
    const int code = outcome(call, WQ_CM, sent, answer, why, text);
    if (code != 0) {
        // After -5 the change may have taken effect, so the user is not told to remove the job;
        // the other codes mean the steps are bound to nothing.
        if (from_file && code != -5) {
            notes->addText(WqError::ERROR, text);
            return fail_with(error, code, std::move(notes), left_behind(call, job_id));
        }
        return fail_with(error, code, std::move(notes), text);
    }
    if (from_file)
        notes->addText(WqError::INFO, String::format("%s: The steps of job \"%s\" are bound to reservation %s.", call,
                                                     job_id.c_str(), rid.c_str()));
    return done_with(error, std::move(notes));
}

int wq_remove_reservation(int version, WqError** error, char** ids, char** users, char** hosts, char** groups) {
    static const char call[] = "wq_remove_reservation";
    (void)version;
    if (error) *error = nullptr;
    auto* p = new WqRemoveReservationParms;
    p->get_ref(call);
    p->text = self_user();
    p->users = words(users);
    p->hosts = words(hosts);
    p->groups = words(groups);
    const Vector<String> given = words(ids);
    for (int i = 0; i < given.size(); ++i) {
        String rid = given[i];
        // The word "all" is passed on as it is; formFullRid would refuse it for having no number.
        if (rid == "all") {
            p->ids.insert(rid);
            continue;
        }
        if (formFullRid(rid) != 0) {
            p->rel_ref(call);
            return fail(error, -18,
                        String::format("%s: \"%s\" is not a reservation identifier.", call, given[i].c_str()));
        }
        p->ids.insert(rid);
    }
    // At least one selection is required, so a command whose lists are missing or hold only empty
    // words is refused here and does not reach the central manager.
    if (p->ids.size() == 0 && p->users.size() == 0 && p->hosts.size() == 0 && p->groups.size() == 0) {
        p->rel_ref(call);
        return fail(error, -18, String::format("%s: no reservation was selected.", call));
    }
    wq::RemoveReservationRequestBody body;
    body.parms = p;
    String why;
    int answer = 0;
    const int sent = exchange(WQ_CM, wq::TC_RemoveReservation, body, &answer, why);
    body.parms = nullptr;
    p->rel_ref(call);
    String text;
    const int code = outcome(call, WQ_CM, sent, answer, why, text);
    return code != 0 ? fail(error, code, text) : done(error);
}

int wq_bind(int version, WqError** error, WQ_BIND_PARAM** binds) {
    static const char call[] = "wq_bind";
    (void)version;
    if (error) *error = nullptr;
    if (!binds || !*binds) return fail(error, -18, String::format("%s: no request was given.", call));
    // Only the first entry of the array is read; its step list may name several jobs and steps,
    // which travel in one request.
    const WQ_BIND_PARAM& b = **binds;
    if (b.unbind != 0 && b.unbind != 1)
        return fail(error, -18, String::format("%s: the unbind flag %d is not valid.", call, b.unbind));
    auto* p = new WqBindParms;
    p->get_ref(call);
    p->text = self_user();
    p->unbind = b.unbind;
    // An identifier is needed only for binding. When unbinding, b.ID is not looked at and the
    // request names no reservation.
    if (!b.unbind) {
        String rid = b.ID ? b.ID : "";
        if (formFullRid(rid) != 0) {
            p->rel_ref(call);
            return fail(error, -18,
                        String::format("%s: \"%s\" is not a reservation identifier.", call, b.ID ? b.ID : ""));
        }
        p->reservation_id = rid;
    }
    const Vector<String> given = words(b.jobsteplist);
    for (int i = 0; i < given.size(); ++i) {
        // host.jobid.stepid is a step, [host.]jobid a job.
        std::string w = given[i].c_str();
        std::vector<std::string> parts;
        // Splits at each dot: "node1.12.0" gives "node1", "12" and "0". The last part is added
        // before the loop ends, so a text without a dot gives one part.
        for (size_t at = 0;;) {
            const size_t dot = w.find('.', at);
            parts.push_back(w.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
            if (dot == std::string::npos) break;
            at = dot + 1;
        }
        size_t trailing = 0;
        // Counts the numeric parts from the end back to the first other part: 2 for "node1.12.0",
        // 1 for "node1.12". Numbers inside a host name, before a part with letters, are not
        // counted.
        for (size_t k = parts.size(); k > 0 && all_digits(parts[k - 1]); --k) ++trailing;
        if (trailing == 0) {
            p->rel_ref(call);
            return fail(error, -18, String::format("%s: \"%s\" is not a job or job step.", call, given[i].c_str()));
        }
        // All parts are numbers, so no host was given. "12" then becomes a job and "12.0" a step,
        // both with this host's name in front; "node1.12" is a job and "node1.12.0" a step as they
        // stand.
        const bool hostless = trailing == parts.size();
        if (hostless) w = std::string(this_host().c_str()) + "." + w;
        // Without a host, jobid.stepid is a step and jobid a job; with one,
        // two trailing numbers make a step.
        if ((hostless && parts.size() >= 2) || (!hostless && trailing >= 2))
            p->steps.insert(String(w.c_str()));
        else
            p->jobs.insert(String(w.c_str()));
    }
    if (p->steps.size() == 0 && p->jobs.size() == 0) {
        p->rel_ref(call);
        return fail(error, -18, String::format("%s: no job step was given.", call));
    }
    wq::JobBindRequestBody body;
    body.parms = p;
    String why;
    int answer = 0;
    const int sent = exchange(WQ_CM, wq::TC_JobBind, body, &answer, why);
    body.parms = nullptr;
    p->rel_ref(call);
    String text;
    const int code = outcome(call, WQ_CM, sent, answer, why, text);
    return code != 0 ? fail(error, code, text) : done(error);
}
