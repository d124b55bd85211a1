// The steps that the purge program removed for a fenced schedule daemon.
// That daemon was away when they were removed and still holds them; when
// it is heard again it sends them with its other jobs, and the central
// manager, which has dropped them, would file them as new. The store keeps
// each removed step's identifier with the name of its schedule daemon, in
// a file of the central manager's spool, so that a restart of the central
// manager remembers them too: such a step is never filed again, and the
// returning daemon is told to end it (PurgeResync.h).
//
// The file holds one step a line, "<schedd host> <step id>", and is
// rewritten whole (a temporary file, flushed, then renamed over the old
// one) at each change, so a crash leaves the old list or the new one.
// Lines that are not two plain words are skipped when it is read.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

class cmMachine;
class Element;

namespace wq {

class PurgedSteps {
public:
    // The one store of the central manager.
    static PurgedSteps& instance();

    // Reads the list kept at `path` (none there: an empty list) and keeps
    // it there from now on. An empty path keeps the list in memory only.
    // False when a file exists and cannot be read.
    bool open(const std::string& path);

    // Remembers that `step` of the schedule daemon `schedd` was purged.
    // False when the identifier or the host is no plain word, or the list
    // could not be written (it is kept in memory all the same).
    bool add(const std::string& schedd, const std::string& step);
    bool holds(const std::string& step) const;
    // The purged steps of that schedule daemon.
    std::vector<std::string> of_schedd(const std::string& schedd) const;
    // Forgets the steps (the daemon ended them, or holds them no more).
    void forget(const std::vector<std::string>& steps);
    size_t size() const;
    // Empties the list in memory and detaches it from its file (tests).
    void reset();

    // At most this many steps are kept; the oldest go first beyond it.
    static constexpr size_t kMaxSteps = 100000;

private:
    bool write_locked() const;

    mutable std::mutex lock_;
    std::string path_;
    // step id -> (schedd host, order of arrival)
    std::map<std::string, std::pair<std::string, unsigned long>> steps_;
    unsigned long next_ = 0;
};

// Holds the answer `jobs` of schedule daemon `from` to SendAllJobs against
// its purged steps: a purged step the answer holds in a final state
// (Completed, Removed, Canceled, Not Run), or does not hold at all, has
// been ended there and is forgotten; the identifiers of the others, which
// the daemon must be ordered to end, are returned in identifier order.
std::vector<std::string> settle_purged_steps(cmMachine* from, const std::vector<Element*>& jobs);

// Whether a word can be kept in the list: not empty, at most 1024
// characters, printable, no blank.
bool purged_word(const std::string& w);

}  // namespace wq
