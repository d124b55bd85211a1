// The job command file parser: a shell script whose comment lines
//
//     # @ keyword = value
//
// are directives, one group per job step, each group closed by "# @ queue".
// The parser turns the file into a new Job with its steps, nodes, tasks and
// step variables, or refuses it with every fault it found (file, line,
// keyword and what is wrong); a refused file gives no Job at all, so nothing
// half-built can be submitted.
//
// Keywords are matched without regard to case. A step starts with the
// defaults below and inherits from the step before it only its
// notification, checkpoint, restart, restart_from_ckpt,
// restart_on_same_nodes and job_type; job_name and cluster_list belong to
// the whole job and may only stand before the first "# @ queue".
//
// Values and what they become (T: TaskVars, V: StepVars of the step):
//   job_name              Job::name (default empty)
//   job_type              serial | parallel; pvm3 is refused by this edition
//   executable, arguments T::executable / T::execArgs of every task; without
//                         an executable the job command file itself runs
//   input, output, error  V::inputFile / outputFile / errorFile (default
//                         "/dev/null"); relative names are the starter's,
//                         below the initial directory
//   initialdir            V::initialDir (default: the submitter's directory;
//                         relative to it)
//   class, group          V::jobClass / V::group (defaults from the owner's
//                         user stanza: default_class, default_group)
//   notification          always | error | start | never | complete
//                         (default complete)
//   hold                  user | system | usersys: the step is submitted held
//   startdate             "MM/DD/YYYY", "HH:MM[:SS]" or both, in either
//                         order; a later time defers the step
//   user_priority         0 to 100 (default 50)
//   step_name             a name (letters, digits, '_'; default the step
//                         number); unique in the job
//   dependency            an expression over earlier steps' names and their
//                         return codes, e.g. (s1 == 0) && (s2 != CC_NOTRUN)
//   requirements,
//   preferences           expressions over machine attributes
//   Cpu_Limit ... Rss_Limit, job_cpu_limit, wall_clock_limit, ckpt_time_limit
//                         "hard[,soft]"; times as [[hh:]mm:]ss, sizes as a
//                         number with an optional unit (b, w, kb, kw, mb,
//                         mw, gb, gw, tb, tw, pb, pw, eb, ew; default bytes);
//                         "unlimited" for none; the class's limits cut them
//   node                  "min[,max]" (a single number is exact)
//   tasks_per_node, total_tasks, blocking (a number or unlimited),
//   task_geometry         "{(0,1) (2,3)}", min_processors, max_processors:
//                         the shape of a parallel step
//   network.MPI, network.XCPI, network.MPI_XCPI
//                         "type[,shared|not_shared][,ip|us][,low|average|
//                         high][,instances=N|max]"
//   environment           "COPY_ALL; $NAME; !NAME; NAME=value" items
//   resources             "Name(value) ..." consumable resources per task
//   checkpoint            no | yes | interval | user_initiated |
//                         system_initiated
//   and account_no, comment, notify_user, shell, image_size, node_usage,
//   large_page, bulkxfer, env_copy, rset, mcm_affinity_options, ckpt_dir,
//   ckpt_file, ckpt_execute_dir, restart, restart_from_ckpt,
//   restart_on_same_nodes, number, cluster_list, cluster_input_file,
//   cluster_output_file.
//
// Values of the path keywords, arguments and comment may use the macros
// $(host), $(hostname), $(domain), $(user), $(jobid) (also $(cluster)),
// $(stepid) (also $(process)), $(job_name), $(step_name), $(class),
// $(schedd_host), $(schedd_hostname), $(executable) and $(base_executable).
// A macro whose value is not known yet (the job number before the schedule
// daemon gave one) stays as written.
//
// Bounds: the file size, the length of each line and the number of steps
// (JcfOptions); the error list stops after kJcfMaxErrors entries.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string_view>
#include <vector>

#include "base/String.h"
#include "xdr/Vector.h"

class ConfigSnapshot;
class Credential;
class Job;

inline constexpr size_t kJcfMaxFileSize = 8u << 20;
inline constexpr int kJcfMaxLineLength = 65536;
inline constexpr int kJcfMaxSteps = 1000;
inline constexpr int kJcfMaxErrors = 100;
// AdapterReq::instances of "instances=max": as many as the adapter offers,
// decided where the step is placed.
inline constexpr int kJcfInstancesMax = -1;
// StepVars::checkpoint of "checkpoint = interval".
inline constexpr int kJcfCheckpointInterval = 5;
// StepVars::blocking of an integer blocking factor (1 is unlimited).
inline constexpr int kJcfBlockingByFactor = 2;

// One fault of a refused file.
struct JcfError {
    String file;
    int line = 0;    // 1-based; 0 when the fault is the whole file's
    String keyword;  // as written in the file; empty when no keyword is at fault
    String message;

    // "<file>:<line>: <keyword>: <message>", leaving out what is absent.
    String text() const;
};
using JcfErrors = std::vector<JcfError>;
// All errors, one text a line.
String jcf_errors_text(const JcfErrors& errors);

// What the submission needs besides the Job, per step in step order.
struct JcfStepInfo {
    // No executable was given: the job command file is the step's program.
    bool executableIsJcf = false;
    Vector<String> clusterInputFiles;   // "local,remote" as written
    Vector<String> clusterOutputFiles;  // likewise
    String envCopy;                     // "all", "master" or empty
    Vector<String> mcmAffinityOptions;  // lower case, in file order
    int number = 0;                     // the "number" keyword
};

struct JcfInfo {
    String text;    // the job command file as read
    String script;  // its lines that are not directives, each with its newline
    Vector<String> clusterList;
    std::vector<JcfStepInfo> steps;
    // Some value uses $(jobid), $(cluster), $(schedd_host) or
    // $(schedd_hostname) and the options did not know it: parsing again
    // with the job's number and daemon would give another job.
    bool identityLeft = false;
};

struct JcfOptions {
    // Classes, groups, users, scheduler type and consumable resources; null
    // skips every check that needs the configuration.
    const ConfigSnapshot* config = nullptr;
    // The submitter, who owns the job (the file cannot say otherwise).
    // Required.
    const Credential* owner = nullptr;
    String submitHost;   // empty: this host's name
    String scheddHost;   // the schedule daemon that takes the job, when known
    int jobNumber = -1;  // when known; -1 leaves $(jobid) unexpanded
    String submitCwd;    // empty: the current directory
    // "NAME=value" texts that COPY_ALL and $NAME read, ended by a null
    // entry; null: this process's environment.
    const char* const* environment = nullptr;
    time_t now = 0;  // 0: the current time
    // The mask the job's files are created with; -1: this process's umask.
    int umask = -1;
    // Check that executables and initial directories exist (off for a job
    // whose files were already sent from another cluster).
    bool checkFiles = true;
    // Also log every error (D_ALWAYS) as it is found.
    bool report = false;
    size_t maxFileSize = kJcfMaxFileSize;
    int maxLineLength = kJcfMaxLineLength;
    int maxSteps = kJcfMaxSteps;
};

// Parses the file `path`, or standard input for "-". On success returns 0
// and stores in *job a new Job on which the caller holds one reference
// (give it back with rel_ref); `info`, when given, receives the rest. On any
// fault returns -1, leaves *job null and lists the faults in `errors`.
int jcf_parse_file(const char* path, const JcfOptions& options, Job** job, JcfErrors& errors, JcfInfo* info = nullptr);
// The same for a text already in memory; `name` stands for the file in the
// messages and in the default executable.
int jcf_parse_text(std::string_view text, const char* name, const JcfOptions& options, Job** job, JcfErrors& errors,
                   JcfInfo* info = nullptr);

// The entry the submit path and the user proxy call: parses `file` ("-" for
// standard input) as the calling process's user, printing every fault on
// standard error. `job_number` and `schedd_host` are the job's when known
// (-1 and null otherwise), `config` may be null, `errors` (optional)
// receives the faults, `submit_cwd` (optional) is the directory the job was
// submitted from, and a nonzero `remote_submission` marks a job submitted
// in another cluster, whose files are not checked here. The arguments
// `unused_*` and `flags` are accepted for the callers' sake and not used.
// Returns 0 and a new Job (one reference for the caller), or nonzero.
int wqparseM(const char* file, Job** job, const char* unused_1, const char* unused_2, int flags, const char* unused_3,
             int job_number, const char* schedd_host, const ConfigSnapshot* config, JcfErrors* errors, int unused_4,
             const char* submit_cwd, int remote_submission);
