// A sample of every process of the machine from the process file system
// ("<root>/proc/<pid>/stat", the same root seam as the machine sampling),
// and the usage of the process tree below a starter summed from it: the
// starter's own usage, and for the step everything below the starter
// (each live descendant's own usage and that of its ended children, and
// the starter's ended children).
//
// A stat line is read whole into a buffer that grows as needed; the
// command name is what lies between the first "(" and the last ")", so a
// name with blanks or parentheses never shifts the fields after it. A
// process that vanishes while the directory is read, or whose line is
// torn, is left out of the sample; it never fails the whole sample.
//
// The start daemon's own samples read only the trees below given roots
// (itself and the starters). Where the kernel lists each thread's children
// the sample follows those lists down from the roots and reads nothing
// else; elsewhere it reads the process directory, and a process once found
// outside every such tree is passed over while its directory entry stays
// the same. A process never
// comes below a root later: an orphan goes to an ancestor of its own (init
// or a subreaper), never into another tree, and a new process is a new
// entry. What a step's usage sums is therefore what the whole sample gives.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/String.h"
#include "records/Status.h"
#include "thread/RankedMutex.h"

struct ProcInfo {
    int pid = 0;
    int ppid = 0;
    char state = '?';
    unsigned flags = 0;
    unsigned long minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0;
    long utime = 0, stime = 0, cutime = 0, cstime = 0;  // clock ticks
    unsigned long nswap = 0, cnswap = 0;
    long threads = 0;  // 0: not told
    std::string comm;  // at most 15 characters
    // "*zombie*" for a zombie, "*kernel*" for pid 0, else the command.
    std::string name() const;
};

class ProcessTable {
public:
    // The fields a stat line must have (through the children's swaps).
    static constexpr int kStatItems = 41;

    explicit ProcessTable(String root = "/");

    // Takes a new sample of every process: false only when the process
    // directory cannot be read at all.
    bool walk_tree();
    // Takes a new sample of the processes below `roots` and the roots
    // themselves (and of those whose place could not be told, such as a
    // process whose parent ended during the read); processes known from
    // earlier samples to lie outside those trees are not read. A root
    // that was known outside (a starter taken back after a restart) makes
    // this sample read everything again. False as walk_tree.
    //
    // `daemon`, when not 0, is the root of every other root (this start
    // daemon, whose starters are the other roots): where the kernel's
    // children lists are followed its own line is read, but the processes
    // below it are reached only through the roots below it, so that its
    // many threads' lists are not read at each sample.
    bool walk_trees(const std::vector<int>& roots, int daemon = 0);
    const std::vector<ProcInfo>& sample() const { return sample_; }
    // Processes passed over in the last sample (vanished or torn).
    int skipped() const { return skipped_; }
    // Processes passed over in the last sample as known outside the trees.
    int passed() const { return passed_; }
    const String& root() const { return root_; }

    // One stat line: false when it is torn (no ")" or too few fields).
    static bool parseStat(const std::string& line, ProcInfo& out);
    // Clock ticks as a time value.
    static struct timeval ticks(long t, long clk);

    // The starter's own usage into `starter`, the step's (everything
    // below the starter) into `job`; both from the last sample.
    void collect_job_usage(int starterPid, Rusage& starter, Rusage& job) const;

    // Held around a sample and its use.
    RankedMutex& lock() { return lock_; }

private:
    bool walk(const std::vector<int>* roots, int daemon);
    // The sample of the trees below `roots` read down the kernel's lists
    // of each thread's children ("<pid>/task/<tid>/children"): false,
    // with nothing changed, when this /proc has no such lists.
    bool walk_down(const std::vector<int>& roots, int daemon);
    // Marks each process of the sample found outside the trees below
    // `roots` in `outside`, under its directory entry's inode.
    void learnOutside(const std::vector<int>& roots, const std::vector<ino_t>& inodes,
                      std::unordered_map<int, ino_t>& outside) const;

    String root_;
    std::vector<ProcInfo> sample_;
    int skipped_ = 0;
    int passed_ = 0;
    // Pid -> inode of its /proc entry, for processes outside every tree.
    std::unordered_map<int, ino_t> outside_;
    long clk_ = 100;
    RankedMutex lock_{"ProcessTable"};
};
