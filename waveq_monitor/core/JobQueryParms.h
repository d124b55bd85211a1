// The job selection as the job query carries it to the daemons: which
// request the query makes (all jobs, the steps named, the jobs of users,
// the jobs submitted to machines) and what the monitor still filters
// itself (an owner expression, the group, running or not).
#pragma once

#include <string>
#include <vector>

#include "MonitorModel.h"

namespace xwq {

// Request flags of the job query.
enum QueryParmsFlags {
    kParmsAll = 1,
    kParmsSteps = 4,
    kParmsUsers = 8,
    kParmsHosts = 64,
};

// One job or step the identifier selection names; step -1 is the whole
// job.
struct StepTriple {
    int job = 0;
    int step = -1;
    std::string host;
};

struct QuParms {
    int flags = 0;
    std::vector<std::string> users;
    std::vector<std::string> hosts;
    std::vector<StepTriple> steps;
};

// The current selection: its code, the query's parameters and the texts
// that go with them.
struct JobQuerySelection {
    int code = 9;
    QuParms parms;
    // The steps of `parms` as host.job.step and host.job.
    std::vector<std::string> procstring;
    // Codes 0 to 2 with an expression: the owners to keep.
    std::string userExpression;
    // Codes 10 to 12: the groups to keep, as one expression.
    std::string groupCompare;
};

// Makes `sel` carry the selection `code` with its text (user names,
// machine names, groups or job identifiers; "(" starts an expression).
// `machines` are the names of the last machine query (a machine
// expression is matched against them), `shown` the job list shown (a step
// named by its step name is looked up there). False when the text names
// nothing usable; `messages` gets what the user is told.
bool parseQueryParms(JobQuerySelection& sel, int code, const std::string& text,
                     const std::vector<std::string>& machines, const std::vector<JobRow>& shown,
                     std::vector<std::string>* messages = nullptr);

// Rewrites host.job.stepname words to host.job.step with the step number
// of the shown record of that job and step name; words whose last part is
// a number stay, words that match no record are dropped. Each kept word is
// followed by one blank.
std::string convertStepname(const std::string& text, const std::vector<JobRow>& shown);

// One request of the job query: its flags and its words.
struct QueryRequest {
    int flags = 0;
    std::vector<std::string> words;
};
// The requests that `parms` and `procstring` make: the whole jobs and the
// single steps of an identifier selection, the users, the hosts, else the
// flags alone. None when the flags select nothing.
std::vector<QueryRequest> queryRequests(const JobQuerySelection& sel);

// Whether a record the daemons sent stays in the list: the owner
// expression, the group expression and the running filter of the code.
bool keptAfterQuery(const JobRow& r, const JobQuerySelection& sel);

// The lines Show Selection prints after "Show the following jobs:" for
// the identifier selection, one per step triple.
std::vector<std::string> selectedStepLines(const JobQuerySelection& sel);

}  // namespace xwq
