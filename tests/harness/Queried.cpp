#include "Queried.h"

#include <cstdlib>
#include <set>
#include <sstream>

namespace wqtest {

std::string query_program() {
    return WQ_HARNESS_QUERY;
}

namespace {

// "step <id> state=<n> name=<text> prio=<n> flags=<n> start=<n>"
bool parse_step(const std::string& line, QueriedStep* s) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word != "step" || !(in >> s->id)) return false;
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        if (key == "state")
            s->state = std::atoi(value.c_str());
        else if (key == "name")
            s->stateName = value;
        else if (key == "prio")
            s->prio = std::atoi(value.c_str());
        else if (key == "flags")
            s->flags = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "start")
            s->start = std::atoll(value.c_str());
    }
    return true;
}

}  // namespace

bool query_steps(Cluster& c, const std::string& machine, QueryFrom from, std::map<std::string, QueriedStep>* steps,
                 std::string* why) {
    RunResult r = c.run(machine, {query_program(), from == QueryFrom::Schedd ? "schedd" : "cm"}, Ms(30000));
    if (!r.status.ok()) {
        if (why) *why = r.describe();
        return false;
    }
    std::map<std::string, QueriedStep> got;
    bool answered = false;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        QueriedStep s;
        if (parse_step(line, &s))
            got[s.id] = s;
        else if (line.rfind("count=", 0) == 0)
            answered = true;
    }
    if (!answered) {
        if (why) *why = "no answer: " + r.describe();
        return false;
    }
    if (steps) *steps = std::move(got);
    return true;
}

::testing::AssertionResult wait_for_step(Cluster& c, const std::string& machine, QueryFrom from,
                                         const std::string& step, const std::function<bool(const QueriedStep&)>& holds,
                                         const std::string& what, Ms timeout, Process* watch) {
    std::string last = "no answer yet";
    auto r = wait_until(
        [&] {
            std::map<std::string, QueriedStep> steps;
            std::string why;
            if (!query_steps(c, machine, from, &steps, &why)) {
                last = why;
                return false;
            }
            auto it = steps.find(step);
            if (it == steps.end()) {
                last = "the answer has no step " + step + " (" + std::to_string(steps.size()) + " steps)";
                return false;
            }
            const QueriedStep& s = it->second;
            last = "step " + s.id + " state=" + std::to_string(s.state) + " (" + s.stateName +
                   ") prio=" + std::to_string(s.prio) + " flags=" + std::to_string(s.flags);
            return holds(s);
        },
        timeout, what, watch);
    if (!r) return r << "; the last answer: " << last;
    return ::testing::AssertionSuccess() << last;
}

::testing::AssertionResult wait_for_step_state(Cluster& c, const std::string& machine, QueryFrom from,
                                               const std::string& step, int state, Ms timeout, Process* watch) {
    return wait_for_step(
        c, machine, from, step, [state](const QueriedStep& s) { return s.state == state; },
        "step " + step + " in state " + std::to_string(state), timeout, watch);
}

::testing::AssertionResult wait_for_history(const std::string& path, const std::vector<std::string>& steps, Ms timeout,
                                            Process* watch, std::vector<HistoryJob>* jobs) {
    std::set<std::string> missing;
    auto r = wait_until(
        [&] {
            std::vector<HistoryJob> read = read_history(path);
            missing = std::set<std::string>(steps.begin(), steps.end());
            for (const HistoryJob& j : read)
                for (const HistoryStep& s : j.steps) missing.erase(s.id);
            if (jobs) *jobs = std::move(read);
            return missing.empty();
        },
        timeout, "the history records of " + std::to_string(steps.size()) + " steps in " + path, watch);
    if (!r) {
        for (const std::string& s : missing) r << "; no record of " << s;
        return r;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace wqtest
