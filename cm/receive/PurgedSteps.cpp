/*
 * Keeps an in-memory map of purged steps in line with a text file and compares it with the jobs a
 * returning schedule daemon reports. open() is called first, since it sets the path and replaces
 * what the map held; add() and forget() then change the map and rewrite the file through
 * write_locked(). One mutex guards the map, the path and the arrival counter.
 * settle_purged_steps() reads a daemon's entries, sorts them into ended and still open, and drops
 * the ended ones, while file_received_job() asks holds() before filing a step.
 */
#include "receive/PurgedSteps.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "log/Debug.h"
#include "model/Element.h"
#include "records/Step.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"

namespace wq {

namespace {

// write() may take only part of the text: if 4 of 10 bytes go out, the next call starts at offset
// 4 with 6 left. An interrupted call is repeated from the same offset.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool purged_word(const std::string& w) {
    if (w.empty() || w.size() > 1024) return false;
    // A blank inside a word would split it when the list is read back, so it is refused here.
    // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned.
    return std::all_of(w.begin(), w.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

PurgedSteps& PurgedSteps::instance() {
    static PurgedSteps store;
    return store;
}

bool PurgedSteps::open(const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    path_ = path;
    steps_.clear();
    next_ = 0;
    if (path.empty()) return true;
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT) return true;
        dprintfx(D_ALWAYS, "Cannot read the list of purged steps %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    int skipped = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string schedd, step, extra;
        // The third read must fail: "hostA s.1 x" has a word too many and is skipped.
        if (!(words >> schedd >> step) || (words >> extra) || !purged_word(schedd) || !purged_word(step)) {
            ++skipped;
            continue;
        }
        // Numbers restart at 0 in line order, which is the order of age that write_locked() wrote.
        // A step listed twice keeps its later line.
        steps_[step] = {schedd, next_++};
    }
    if (skipped > 0)
        dprintfx(D_ALWAYS, "The list of purged steps %s: %d malformed lines skipped.\n", path.c_str(), skipped);
    dprintfx(D_ALWAYS, "%d purged steps are remembered from %s.\n", static_cast<int>(steps_.size()), path.c_str());
    return true;
}

// The caller holds lock_, which is not recursive, so it is not taken here.
bool PurgedSteps::write_locked() const {
    if (path_.empty()) return true;
    // In the order of arrival, so that a reread keeps which are oldest.
    std::vector<std::pair<unsigned long, const std::string*>> order;
    order.reserve(steps_.size());
    for (const auto& [step, v] : steps_) order.push_back({v.second, &step});
    // Arrival numbers are unique, so the pointers in the pairs never decide the order.
    std::sort(order.begin(), order.end());
    std::string text;
    for (const auto& [n, step] : order) text += steps_.at(*step).first + " " + *step + "\n";
    const std::string tmp = path_ + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot write the list of purged steps %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    const bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    // close() may change errno, so the cause of a failed write is saved first.
    const int err = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
        dprintfx(D_ALWAYS, "Cannot write the list of purged steps %s: %s\n", path_.c_str(), strerror(ok ? errno : err));
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool PurgedSteps::add(const std::string& schedd, const std::string& step) {
    if (!purged_word(schedd) || !purged_word(step)) return false;
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(step);
    // A repeated purge keeps its first arrival number and needs no rewrite. The same step under
    // another host falls through and counts as newly arrived.
    if (it != steps_.end() && it->second.first == schedd) return true;
    steps_[step] = {schedd, next_++};
    while (steps_.size() > kMaxSteps) {
        // The lowest arrival number is the oldest entry: with 5, 8 and 9 held, 5 goes.
        auto oldest = std::min_element(steps_.begin(), steps_.end(),
                                       [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
        dprintfx(D_ALWAYS, "The list of purged steps is full; step %s is forgotten.\n", oldest->first.c_str());
        steps_.erase(oldest);
    }
    return write_locked();
}

bool PurgedSteps::holds(const std::string& step) const {
    std::lock_guard<std::mutex> g(lock_);
    return steps_.count(step) != 0;
}

std::vector<std::string> PurgedSteps::of_schedd(const std::string& schedd) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto& [step, v] : steps_)
        if (v.first == schedd) out.push_back(step);
    return out;
}

void PurgedSteps::forget(const std::vector<std::string>& steps) {
    std::lock_guard<std::mutex> g(lock_);
    size_t gone = 0;
    for (const std::string& s : steps) gone += steps_.erase(s);
    // Identifiers that were not held erase nothing, and then the file is left untouched.
    if (gone > 0) write_locked();
}

size_t PurgedSteps::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return steps_.size();
}

void PurgedSteps::reset() {
    std::lock_guard<std::mutex> g(lock_);
    steps_.clear();
    path_.clear();
    next_ = 0;
}

}  // namespace wq

namespace {

// Any other state, REMOVE_PENDING included, counts as still open at the daemon.
bool final_state(int st) {
    return st == Step::COMPLETED || st == Step::REMOVED || st == Step::CANCELED || st == Step::NOT_RUN;
}

}  // namespace

namespace wq {

// `jobs` must be the daemon's complete answer, because a step missing from it is taken as ended;
// an empty list forgets all of that daemon's steps. The steps returned stay in the store, so
// holds() keeps refusing them until a later answer shows them ended.
std::vector<std::string> settle_purged_steps(cmMachine* from, const std::vector<Element*>& jobs) {
    std::vector<std::string> order;
    if (!from) return order;
    PurgedSteps& store = PurgedSteps::instance();
    const std::vector<std::string> purged = store.of_schedd(from->name().c_str());
    if (purged.empty()) return order;
    const std::set<std::string> wanted(purged.begin(), purged.end());
    std::set<std::string> open;
    for (Element* e : jobs) {
        auto* job = dynamic_cast<cmJob*>(e);
        if (!job) continue;
        for (int i = 0; i < job->stepCount(); ++i) {
            Step* s = job->step(i);
            if (!s) continue;
            const std::string id = s->id().c_str();
            if (!wanted.count(id)) continue;
            if (final_state(s->state())) {
                dprintfx(D_ALWAYS, "Purged step %s has ended at schedd %s (%s).\n", id.c_str(), from->name().c_str(),
                         s->stateName());
            } else {
                open.insert(id);
            }
        }
    }
    std::vector<std::string> ended;
    // With s.1, s.2 and s.3 purged, and an answer holding s.1 running and s.2 completed, s.1 is
    // returned while s.2 and s.3 are forgotten.
    for (const std::string& id : purged) {
        if (open.count(id)) {
            order.push_back(id);
        } else {
            ended.push_back(id);
        }
    }
    if (!ended.empty()) {
        dprintfx(D_ALWAYS, "%d purged steps of schedd %s are ended there; they are forgotten.\n",
                 static_cast<int>(ended.size()), from->name().c_str());
        store.forget(ended);
    }
    std::sort(order.begin(), order.end());
    for (const std::string& id : order)
        dprintfx(D_ALWAYS,
                 "Step %s was purged while schedd %s was away; it is not filed again and the schedd is told "
                 "to end it.\n",
                 id.c_str(), from->name().c_str());
    return order;
}

}  // namespace wq
