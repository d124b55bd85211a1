// The purge program's model (PurgeModel.h).
#include "PurgeModel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/String.h"
#include "log/Debug.h"

namespace purge {

// The pointer leads into the vector itself, so it holds only until machines is next added to or
// removed from.
StepMachine* PurgeStep::machine(const std::string& name) {
    for (StepMachine& m : machines)
        if (m.name == name) return &m;
    return nullptr;
}

// An unknown name marks nothing, but completion is still tested. With machines A and B, letting A
// go gives false, B then gives true, and B again gives false.
bool PurgeStep::letGo(const std::string& name) {
    if (StepMachine* m = machine(name)) m->state = kRemoved;
    return completeIfDone();
}

// A step without machines completes at the first call. Testing and setting the flag under the
// caller's lock is what gives true to one thread only.
bool PurgeStep::completeIfDone() {
    if (completed) return false;
    for (const StepMachine& m : machines)
        if (m.state != kRemoved) return false;
    completed = true;
    return true;
}

void Gate::post() {
    std::lock_guard<std::mutex> g(m_);
    ++posted_;
    cv_.notify_all();
}

// The count is tested before sleeping, so posts made earlier are not lost and a gate of 0 opens at
// once. With ms 0 it only tests.
bool Gate::wait(long long ms) {
    std::unique_lock<std::mutex> g(m_);
    auto done = [&] { return posted_ >= count_; };
    if (ms < 0) {
        cv_.wait(g, done);
        return true;
    }
    return cv_.wait_for(g, std::chrono::milliseconds(ms), done);
}

bool PurgeIndex::insertStep(std::shared_ptr<PurgeStep> step) {
    std::lock_guard<std::mutex> g(globalScheddTreeLock_);
    // A duplicate must be turned away before the count below rises; otherwise its job would wait
    // for a removal that never comes.
    if (!step || steps_.count(step->id)) return false;
    ++jobs_[step->jobId].stepCount;
    // The move only hands over the pointer; the step, and with it the id used as key, stays where
    // it is.
    steps_.emplace(step->id, std::move(step));
    return true;
}

// The returned pointer shares ownership, so the step outlives its removal from the index.
std::shared_ptr<PurgeStep> PurgeIndex::findStep(const std::string& id) const {
    std::lock_guard<std::mutex> g(globalScheddTreeLock_);
    auto it = steps_.find(id);
    return it == steps_.end() ? nullptr : it->second;
}

// The order is that of text: "node2.10.0" comes before "node2.2.0". The copy holds pointers to the
// same steps, whose own locks still apply.
std::vector<std::shared_ptr<PurgeStep>> PurgeIndex::steps() const {
    std::lock_guard<std::mutex> g(globalScheddTreeLock_);
    std::vector<std::shared_ptr<PurgeStep>> out;
    for (const auto& [id, s] : steps_) out.push_back(s);
    return out;
}

size_t PurgeIndex::jobCount() const {
    std::lock_guard<std::mutex> g(globalScheddTreeLock_);
    return jobs_.size();
}

// Call it once per step, as repeats are counted too. Of two steps, the first leaves both filed and
// the second erases them. The caller must own a reference, since step.jobId is read while entries
// are erased.
void PurgeIndex::stepRemoved(const PurgeStep& step) {
    std::lock_guard<std::mutex> g(globalScheddTreeLock_);
    auto j = jobs_.find(step.jobId);
    if (j == jobs_.end()) return;
    if (++j->second.removed < j->second.stepCount) return;
    for (auto it = steps_.begin(); it != steps_.end();)
        it = it->second->jobId == step.jobId ? steps_.erase(it) : std::next(it);
    jobs_.erase(j);
}

// "7.0" gives 7 and 0; "7", "7." and "7.0.1" fail, the last because its second part holds a dot.
// On failure job and step keep their values.
bool split_job_step(const std::string& tail, int& job, int& step) {
    const size_t dot = tail.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= tail.size()) return false;
    const std::string a = tail.substr(0, dot), b = tail.substr(dot + 1);
    for (const std::string* t : {&a, &b})
        for (char c : *t)
            if (c < '0' || c > '9') return false;
    // Nine digits at most keep atoi within a 32-bit int.
    if (a.size() > 9 || b.size() > 9) return false;
    job = std::atoi(a.c_str());
    step = std::atoi(b.c_str());
    return true;
}

std::vector<std::string> target_step_ids(const std::string& host, const std::vector<std::string>& running) {
    std::vector<std::string> out;
    for (const std::string& id : running) {
        // The host, then its dot: "node2" is no prefix of "node20.1.0".
        if (id.size() <= host.size() + 1 || id.compare(0, host.size(), host) != 0 || id[host.size()] != '.') continue;
        int j = 0, s = 0;
        const std::string tail = id.substr(host.size() + 1);
        // The numbers themselves are dropped; the call only checks the form. For host "node2",
        // "node2.x.7.0" leaves "x.7.0" and is passed over.
        if (split_job_step(tail, j, s)) out.push_back(tail);
    }
    return out;
}

std::string summary_text(const std::string& host, const std::vector<std::shared_ptr<PurgeStep>>& steps) {
    // The catalogue's texts, in this process's language.
    constexpr uint64_t kText = D_NOHEADER | D_NLS;
    String out, line;
    if (steps.size() == 1)
        dprintfToBuf(line, kText, 8, 22, "\nThe following job step, which was scheduled from %1$s, was purged:\n",
                     host.c_str());
    else
        dprintfToBuf(line, kText, 8, 23,
                     "\nThe following %1$d job steps, which were scheduled from %2$s, were purged:\n",
                     static_cast<int>(steps.size()), host.c_str());
    out += line;
    for (const auto& s : steps) {
        line = String();
        // Without machines there is no node list to head, so the step gets a line with its
        // identifier alone.
        if (s->machines.empty()) {
            dprintfToBuf(line, D_NOHEADER, "\t%s\n", s->id.c_str());
            out += line;
            continue;
        }
        dprintfToBuf(line, kText, 8, 24, "\t%1$s was running on the following nodes:\n", s->id.c_str());
        out += line;
        for (const StepMachine& m : s->machines) {
            line = String();
            if (m.unconfirmed)
                dprintfToBuf(line, kText, 8, 25, "\t\t%s - PURGE NOT CONFIRMED\n", m.name.c_str());
            else
                dprintfToBuf(line, D_NOHEADER, "\t\t%s\n", m.name.c_str());
            out += line;
        }
    }
    return out.c_str();
}

// A negative duration counts as zero. 90061 seconds give 1 day and 01:01:01; a line longer than
// 127 characters is cut.
std::string format_duration(const std::string& label, long long seconds) {
    if (seconds < 0) seconds = 0;
    char line[128];
    std::snprintf(line, sizeof line, "%25s %3lld %02lld:%02lld:%02lld\n", label.c_str(), seconds / 86400,
                  seconds % 86400 / 3600, seconds % 3600 / 60, seconds % 60);
    return line;
}

}  // namespace purge
