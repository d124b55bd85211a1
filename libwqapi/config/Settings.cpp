// The settings table and the value checks that every reader shares.
#include "config/Settings.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Short names that keep the table's rows narrow. They are bit masks: a row joins several with |,
// as "type" does with MS | CL | U | G | A | CU, and find_setting tests them with &. A row is found
// only by a caller whose mask shares a bit with it.
constexpr unsigned C = kScopeConfig;
constexpr unsigned M = kScopeMachine;
constexpr unsigned MS = kScopeMachineStanza;
constexpr unsigned CL = kScopeClass;
constexpr unsigned U = kScopeUser;
constexpr unsigned G = kScopeGroup;
constexpr unsigned A = kScopeAdapter;
constexpr unsigned CU = kScopeCluster;

using T = SettingType;

// The log settings of one program: its log file, debug categories, maximum
// size, truncation on open and core-dump directory.
#define WQ_LOG_SETTINGS(NAME, FILE, WHO)                                                                                 \
    {NAME "_LOG", T::String, "$(LOG)/" FILE, M, true, nullptr, "log file of the " WHO},                                  \
        {NAME "_DEBUG", T::String, "", M, true, nullptr, "debug categories (D_ names) of the " WHO "'s log"},            \
        {"MAX_" NAME "_LOG", T::Int, "67108864", M, true, nullptr, "largest size in bytes of the " WHO "'s log"},        \
        {"TRUNC_" NAME "_LOG_ON_OPEN", T::Bool, "false", M, true, nullptr, "empty the " WHO "'s log when it is opened"}, \
    {                                                                                                                    \
        NAME "_COREDIR", T::String, "", M, false, nullptr, "core-dump directory of the " WHO " (-C); empty: none"        \
    }

// Each row gives keyword, type, default text, scopes, a flag, the words of a Choice and a
// description. A null default means "no value", so a typed getter returns its 0, false, empty or
// -1, while "" on a String or List is a default that happens to be empty. Defaults are text and go
// through the same parsers as written values. The order of a Choice's words is its numbering:
// HOLD_AND_DEFER is 3 because three words precede it, so a new word belongs at the end unless the
// code that uses the index changes too.
constexpr SettingDef kSettings[] = {
    // Files and directories.
    {"ADMIN_FILE", T::String, nullptr, C, true, nullptr,
     "path of the administration file; a relative path is taken from the configuration file's directory"},
    {"LOCAL_CONFIG", T::List, nullptr, C, false, nullptr,
     "local configuration files read after this one, each overriding what came before"},
    {"RELEASEDIR", T::String, nullptr, M, true, nullptr, "installation directory; the start daemon needs it"},
    {"BIN", T::String, "$(RELEASEDIR)/bin", M, true, nullptr, "directory of the programs"},
    {"LIB", T::String, "$(RELEASEDIR)/lib", M, false, nullptr, "directory of the libraries and the message catalogue"},
    {"LOG", T::String, "/var/waveq/log", M, false, nullptr,
     "log directory; also holds the central-manager host file \"Waveq_CM\""},
    {"SPOOL", T::String, "/var/waveq/spool", M, false, nullptr,
     "spool directory of the schedule daemon (job and reservation queues, executables)"},
    {"EXECUTE", T::String, "/var/waveq/execute", M, false, nullptr,
     "execute directory of the start daemon (status files, step directories)"},
    {"COMM", T::String, "/var/waveq/comm", M, true, nullptr,
     "communication directory (Unix-domain sockets); every user must be able to use it"},
    {"HISTORY", T::String, "$(SPOOL)/history", M, false, nullptr, "job history file of the schedule daemon"},
    {"RESERVATION_HISTORY", T::String, "$(SPOOL)/reservation_history", M, false, nullptr,
     "reservation history file of the schedule daemon"},
    {"HISTORY_PERMISSION", T::String, "rw-rw----", M, false, nullptr, "permission of the history files"},
    {"GLOBAL_HISTORY", T::String, "$(SPOOL)", C, true, nullptr,
     "directory into which wqacctmrg gathers the history files"},

    // Programs.
    {"MASTER", T::String, "$(BIN)/Waveq_master", M, true, nullptr, "the master program; required and executable"},
    {"NEGOTIATOR", T::String, "$(BIN)/Waveq_negotiator", M, false, nullptr, "the central manager program"},
    {"SCHEDD", T::String, "$(BIN)/Waveq_schedd", M, false, nullptr, "the schedule daemon program"},
    {"STARTD", T::String, "$(BIN)/Waveq_startd", M, false, nullptr, "the start daemon program"},
    {"STARTER", T::String, "$(BIN)/Waveq_starter", M, false, nullptr,
     "the starter program; its directory also holds wqcheckpriv and wqckptstarter"},
    {"KBDD", T::String, "$(BIN)/Waveq_kbdd", M, false, nullptr, "the keyboard daemon program"},
    {"SCHEDD_RUNS_HERE", T::Bool, "true", M, false, nullptr, "the master runs a schedule daemon on this machine"},
    {"STARTD_RUNS_HERE", T::Bool, "true", M, false, nullptr, "the master runs a start daemon on this machine"},
    {"KBDD_RUNS_HERE", T::Bool, "false", M, false, nullptr, "the master runs a keyboard daemon on this machine"},
    {"START_DAEMONS", T::Bool, "true", M, true, nullptr, "false ends the master at start-up"},

    // Logs.
    WQ_LOG_SETTINGS("MASTER", "MasterLog", "master"),
    WQ_LOG_SETTINGS("NEGOTIATOR", "NegotiatorLog", "central manager"),
    WQ_LOG_SETTINGS("SCHEDD", "ScheddLog", "schedule daemon"),
    WQ_LOG_SETTINGS("STARTD", "StartLog", "start daemon"),
    WQ_LOG_SETTINGS("STARTER", "StarterLog", "starters"),
    WQ_LOG_SETTINGS("KBDD", "KbdLog", "keyboard daemon"),

    // Ports.
    {"NEGOTIATOR_STREAM_PORT", T::Int, "9614", M, false, nullptr, "central manager stream port"},
    {"NEGOTIATOR_COLLECTOR_PORT", T::Int, "9612", M, false, nullptr,
     "central manager second stream port, for machine reports"},
    {"SCHEDD_STREAM_PORT", T::Int, "9605", M, false, nullptr, "schedule daemon stream port"},
    {"SCHEDD_STATUS_PORT", T::Int, "9606", M, false, nullptr, "schedule daemon status stream port"},
    {"STARTD_STREAM_PORT", T::Int, "9611", M, false, nullptr, "start daemon stream port"},
    {"STARTD_DGRAM_PORT", T::Int, "9615", M, false, nullptr, "start daemon datagram port"},
    {"MASTER_STREAM_PORT", T::Int, "9616", M, false, nullptr, "master stream port"},
    {"MASTER_DGRAM_PORT", T::Int, "9617", M, false, nullptr, "master datagram port (central-manager heartbeats)"},

    // Connections a daemon serves (per listener unless said otherwise).
    {"MAX_CONNECTIONS_PER_LISTENER", T::Int, "1024", M, false, nullptr,
     "most connections one listener serves at once once they authenticated; more are closed"},
    {"MAX_CONNECTION_OPENINGS", T::Int, "128", M, false, nullptr,
     "most connections of one listener that have not yet authenticated (half of them from unconfigured addresses); "
     "more are closed at once"},
    {"MAX_CONNECTIONS_PER_ADDRESS", T::Int, "64", M, false, nullptr,
     "most connections from one IP address on one listener that have not yet authenticated"},
    {"MAX_CONNECTIONS_PER_USER", T::Int, "64", M, false, nullptr,
     "most authenticated connections of one user on one listener; the daemons' own count apart"},
    {"CONNECTION_OPENING_TIMEOUT", T::Int, "5", M, false, nullptr,
     "seconds a new connection has for its whole authentication before it is closed"},
    {"TRANSACTION_TIMEOUT", T::Int, "300", M, false, nullptr,
     "seconds a transaction has from its first bytes to its end before its connection is closed"},
    {"MAX_RECORD_SIZE", T::Int, "16777216", M, false, nullptr,
     "most bytes of one record a peer sends (at least 65536); a larger one is refused and its connection closed"},
    {"MAX_TRANSFER_FILE_SIZE", T::Int, "8589934592", M, false, nullptr,
     "most bytes of one file a peer sends (a job's executables and command file, the starter's fetch of an "
     "executable); the file goes to disk as it arrives, so MAX_RECORD_SIZE does not bound it; a larger file, or "
     "one larger than the free space where it goes, is refused"},

    // Administrators and security.
    {"WAVEQ_ADMIN", T::List, nullptr, C, true, nullptr,
     "administrator user names; the master refuses to start without them"},
    {"MACHINE_AUTHENTICATE", T::Bool, "false", C, false, nullptr,
     "only machines of the administration file may run the daemons"},
    {"SEC_ENABLEMENT", T::String, "", C, false, nullptr,
     "security mechanism; DCE and NCSEC are refused by this edition"},
    {"DCE_ENABLEMENT", T::Bool, "false", C, false, nullptr, "DCE security switch; refused by this edition"},
    {"DCE_AUTHENTICATION_PAIR", T::List, "", C, false, nullptr, "DCE authentication pair (two words)"},
    {"SEC_ADMIN_GROUP", T::String, "", C, true, nullptr, "administrator group of the cluster security services"},
    {"SEC_SERVICES_GROUP", T::String, "", C, true, nullptr, "services group of the cluster security services"},
    {"DCE_ADMIN_GROUP", T::String, "", C, true, nullptr, "DCE administrator group"},
    {"DCE_SERVICES_GROUP", T::String, "", C, true, nullptr, "DCE services group"},
    {"MUNGE_SOCKET", T::String, "", M, false, nullptr,
     "socket of the munged that authenticates connections; empty: the MUNGE library's default"},

    // Central manager.
    {"SCHEDULER_TYPE", T::Choice, "HOLD_AND_DEFER", C, true, "GANG BACKFILL API HOLD_AND_DEFER",
     "scheduler: GANG (0, refused by the master; a central manager started directly runs it), BACKFILL (1), API (2, "
     "external), HOLD_AND_DEFER (3, default); "
     "chosen at start-up, a reread keeps it"},
    {"MACHPRIO", T::Expression, nullptr, C, true, nullptr, "machine priority expression; none: \"0 - (LoadAvg)\""},
    {"SCHEDULE_BY_RESOURCES", T::List, "", C, true, nullptr,
     "consumable resources the central manager schedules by (names compared without case)"},
    {"FLOATING_RESOURCES", T::List, "", C, false, nullptr,
     "the cluster's own consumable resources, held by no machine, e.g. Licenses(4); a step's requirement of a "
     "resource its machine does not have is charged here"},
    {"PREEMPTABLE_RESOURCES", T::List, "ALL", C, false, nullptr,
     "consumable resources (machine and floating) that a preempted step gives back; ALL: every one; the others "
     "stay held until the step ends"},
    {"ADMIT_CHECKPOINT_STEPS", T::Bool, "false", C, false, nullptr,
     "true lets the start daemons take steps that ask for checkpoints (for tests of checkpoint and restart; "
     "this edition refuses them otherwise)"},
    {"ENFORCE_REPORTED_RESOURCES", T::Bool, "false", C, false, nullptr,
     "a machine's configured ConsumableCpus or ConsumableMemory above what its start daemon reports is lowered to "
     "the report (machines whose resources_held_to_report is true)"},
    {"VM_IMAGE_ALGORITHM", T::String, "", C, true, nullptr,
     "how a step's image size is compared with a machine's memory; \"free_paging_space_plus_free_real_memory\" also "
     "admits steps asking for large pages"},
    {"SYSPRIO", T::Expression, nullptr, C, true, nullptr, "step system priority expression; none: \"0\""},
    {"NEGOTIATOR_CYCLE_DELAY", T::Int, "0", C, false, nullptr,
     "least seconds between two negotiation cycles (Min_CM_cycle_delay)"},
    {"NEGOTIATOR_INTERVAL", T::Int, "60", C, false, nullptr,
     "most seconds between two negotiation cycles (Max_CM_cycle_delay); 0: only on request"},
    {"NEGOTIATOR_RESCAN_QUEUE", T::Int, "90", C, false, nullptr,
     "seconds between rescans of the waiting steps (CM Rescan Queue Interval); below NEGOTIATOR_CYCLE_DELAY: 3 "
     "times that"},
    {"NEGOTIATOR_PARALLEL_HOLD", T::Int, "300", C, false, nullptr,
     "seconds a partly assigned parallel step is held (Negotiator Parallel Hold Interval); below "
     "NEGOTIATOR_CYCLE_DELAY: 5 times that"},
    {"NEGOTIATOR_REMOVE_COMPLETED", T::Int, "0", C, false, nullptr,
     "seconds a completed job is kept (CM Remove Completed Interval)"},
    {"NEGOTIATOR_REJECT_DEFER", T::Int, "120", C, false, nullptr,
     "seconds a machine that rejected a step is passed over for it (CM Reject Defer Interval)"},
    {"NEGOTIATOR_LOADAVG_INCREMENT", T::Float, "0.5", C, false, nullptr,
     "load average added to a machine per assigned step (CM Loadavg Increment)"},
    {"MACHINE_UPDATE_INTERVAL", T::Int, "300", C, false, nullptr,
     "seconds after which a silent machine is taken as down (Machine Update Interval)"},
    {"NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", T::Int, "120", C, false, nullptr,
     "seconds between SYSPRIO recalculations; 0: never (CM Recalculate sysprio Interval)"},
    {"NEGOTIATOR_CYCLE_TIME_LIMIT", T::Int, "0", C, true, nullptr, "time budget of one cycle in seconds; 0: none"},
    {"SYSPRIO_THRESHOLD_TO_IGNORE_STEP", T::Int, "-2147483648", C, true, nullptr,
     "steps whose system priority is below this are not scheduled"},
    {"GANG_MATRIX_NODE_SUBSET_SIZE", T::Int, "1024", C, false, nullptr, "gang matrix node subset size"},
    {"GANG_MATRIX_BROADCAST_CYCLE", T::Int, "300", C, false, nullptr, "gang matrix broadcast cycle"},
    {"GANG_MATRIX_REORG_CYCLE", T::Int, "16", C, false, nullptr, "gang matrix reorganisation cycle"},
    {"GANG_MATRIX_TIME_SLICES", T::Int, "2", C, false, nullptr, "time slices of a gang matrix"},
    {"RXG_WORKLOAD_MANAGER", T::Bool, "false", C, false, nullptr,
     "RXG workload manager: at most 64 running steps per machine"},
    {"RECHECK_MACHINES_ON_RECONFIG", T::Bool, "false", C, false, nullptr,
     "a reconfiguration takes down machines that left the configuration"},
    {"PREEMPTION_SUPPORT", T::Int, "0", C, false, nullptr,
     "preempt support type (PmptSupType); 3 releases adapter windows first"},
    {"DEFAULT_PREEMPT_METHOD", T::Choice, "SUSPEND", C, false, "REMOVE VACATE SYSTEM_HOLD USER_HOLD SUSPEND",
     "how a preempted step is stopped by default"},
    {"PREEMPT_FOR_RESERVATIONS", T::Bool, "false", C, false, nullptr,
     "steps may be preempted on behalf of reservations"},
    {"PREEMPT_CLASS[]", T::String, nullptr, C, true, nullptr,
     "PREEMPT_CLASS[class]: which classes the class preempts (allclasses for all)"},
    {"START_CLASS[]", T::Expression, nullptr, C, true, nullptr,
     "START_CLASS[class]: when a step of the class may start (allclasses for all)"},
    {"MAX_RESERVATIONS", T::Int, "-1", C, true, nullptr, "most reservations in the cluster; -1: no limit"},
    {"RESERVATION_MIN_ADVANCE_TIME", T::Int, "0", C, true, nullptr,
     "least minutes between making a reservation and its start"},
    {"RESERVATION_SETUP_TIME", T::Int, "60", C, true, nullptr, "seconds before its start a reservation is set up"},
    {"RESERVATION_PRIORITY", T::Choice, "NONE", C, false, "NONE HIGH",
     "HIGH lets reservations preempt non-preemptable steps at their start"},
    {"RESERVATION_CAN_BE_EXCEEDED", T::Bool, "true", C, false, nullptr,
     "a step bound to a reservation may run past its end"},
    {"print_btree_info", T::String, "", C, true, nullptr, "\"true\" (any case) writes every daemon's tree dumps"},
    {"print_btree_info_cm", T::String, "", C, true, nullptr,
     "\"true\" writes CM.WqReservation and CM.WqStep in the central manager's LOG directory"},
    {"print_btree_info_schedd", T::String, "", C, true, nullptr,
     "\"true\" writes /tmp/SCHEDD.WqReservation and /tmp/SCHEDD.WqStep at SIGHUP"},
    {"print_btree_info_startd", T::String, "", C, false, nullptr, "\"true\" writes the start daemon's dumps"},
    {"print_btree_info_master", T::String, "", C, false, nullptr, "\"true\" writes the master's dumps"},

    // Schedule daemon.
    {"SCHEDD_INTERVAL", T::Int, "120", C, true, nullptr, "seconds between machine reports of the schedule daemon"},
    {"SCHEDD_CM_RETRY_DELAY", T::Int, "1000", C, false, nullptr,
     "milliseconds of the first pause after a failed send to the central manager; it doubles per failure up to "
     "60000"},
    {"SCHEDD_CLUSTER_RETRY_DELAY", T::Int, "1000", C, false, nullptr,
     "milliseconds of the first pause after a failed send to another cluster's schedule daemon; it doubles per "
     "failure up to 60000"},
    {"CKPT_CLEANUP_INTERVAL", T::Int, "-1", C, true, nullptr, "seconds between checkpoint cleanups; -1: none"},
    {"CKPT_CLEANUP_PROGRAM", T::String, "", C, false, nullptr, "checkpoint cleanup program; empty: none"},
    {"MAX_JOB_REJECT", T::Int, "-1", C, false, nullptr, "rejects of a step before its reject action; -1: no limit"},
    {"ACTION_ON_MAX_REJECT", T::Choice, "HOLD", C, false, "HOLD CANCEL",
     "what is done to a step that reached MAX_JOB_REJECT"},
    {"ACCT", T::List, "", C, true, nullptr,
     "accounting words: A_ON (job accounting), A_DETAIL, A_VALIDATE, A_RES (reservation accounting)"},
    {"ACCT_VALIDATION", T::String, "$(BIN)/wqacctval", C, true, nullptr, "account validation program"},
    {"CLUSTER_METRIC", T::String, "", C, true, nullptr,
     "program that chooses the cluster of a job submitted to several"},
    {"CLUSTER_USER_MAPPER", T::String, "", C, false, nullptr, "program that maps user names of other clusters"},
    {"TOKEN_RENEWAL_PROGRAM", T::String, "", M, false, nullptr,
     "token renewal program (an absolute path), run with the owner's name and the step at each start; empty: none"},
    {"MAIL", T::String, "/usr/sbin/sendmail", C, false, nullptr,
     "sendmail-compatible program for mail to users and administrators"},

    // Start daemon and starter.
    {"POLLING_FREQUENCY", T::Int, "5", M, true, nullptr, "seconds between polls of the start and keyboard daemons"},
    {"POLLS_PER_UPDATE", T::Int, "24", M, true, nullptr, "polls between two machine reports"},
    {"JOB_ACCT_Q_POLICY", T::Int, "300", M, true, nullptr, "seconds between accounting updates of running steps"},
    {"JOB_LIMIT_POLICY", T::Int, "0", M, true, nullptr,
     "seconds between limit checks; 0: POLLING_FREQUENCY * POLLS_PER_UPDATE"},
    {"MAX_STARTERS", T::Int, "-1", M, true, nullptr, "most starters at once; -1: the CPU count"},
    {"PRESTARTED_STARTERS", T::Int, "1", M, false, nullptr, "starters started ahead of need (0 to MAX_STARTERS)"},
    {"CLASS", T::List, "", M, false, nullptr,
     "classes the machine runs, each name(starters) or a name per starter; empty: every class, MAX_STARTERS each"},
    {"ARCH", T::String, "", M, false, nullptr, "the architecture the machine reports; empty: what uname says"},
    {"OPSYS", T::String, "", M, false, nullptr, "the operating system the machine reports; empty: what uname says"},
    {"JOB_PROLOG", T::String, "", M, false, nullptr, "job prolog program; empty: none"},
    {"JOB_EPILOG", T::String, "", M, false, nullptr, "job epilog program; empty: none"},
    {"JOB_USER_PROLOG", T::String, "", M, false, nullptr, "user-environment prolog program; empty: none"},
    {"JOB_USER_EPILOG", T::String, "", M, false, nullptr, "user-environment epilog program; empty: none"},
    {"ACTION_ON_SWITCH_TABLE_ERROR", T::String, "", C, true, nullptr,
     "program (an absolute path) and its arguments, split at blanks, run on a switch-table error, never "
     "through a shell; empty: none"},
    {"DRAIN_ON_SWITCH_TABLE_ERROR", T::Bool, "false", C, false, nullptr,
     "the start daemon drains itself when a switch table cannot be used"},
    {"RESUME_ON_SWITCH_TABLE_ERROR_CLEAR", T::Bool, "false", C, false, nullptr,
     "a start daemon drained only by a switch-table error resumes once its adapters work again"},
    {"START", T::Expression, "T", M, false, nullptr, "when the machine accepts a step"},
    {"SUSPEND", T::Expression, "F", M, false, nullptr, "when running steps are suspended"},
    {"CONTINUE", T::Expression, "T", M, false, nullptr, "when suspended steps continue"},
    {"VACATE", T::Expression, "F", M, false, nullptr, "when running steps are vacated"},
    {"KILL", T::Expression, "F", M, false, nullptr, "when vacating steps are killed"},
    {"CUSTOM_METRIC", T::Int, "0", M, false, nullptr, "fixed custom machine metric"},
    {"CUSTOM_METRIC_COMMAND", T::String, "", M, false, nullptr,
     "program whose exit status is the custom metric; empty: CUSTOM_METRIC"},
    {"KEYBOARD_DEVICE", T::String, "", M, false, nullptr,
     "a device under /dev (e.g. input/event0) whose last access counts as use of the machine for its keyboard idle "
     "time; empty: none"},
    {"MOUSE_DEVICE", T::String, "", M, false, nullptr, "a second such device (e.g. input/mice); empty: none"},
    {"X_AUTHORITY", T::String, "", M, false, nullptr, "X authority file of the keyboard daemon"},
    {"USERPROXY_DEBUG", T::String, "", M, false, nullptr,
     "debug categories (D_ names) of wquserproxy's log lines, which the schedule daemon collects"},
    {"nqs_dir", T::String, "", M, true, nullptr, "NQS directory; a value is refused by this edition"},
    {"pvm_root", T::String, "", M, true, nullptr, "PVM root; a value is refused by this edition"},

    // Master.
    {"RESTARTS_PER_HOUR", T::Int, "12", M, true, nullptr, "restarts of a dead daemon allowed per hour (at most 120)"},
    {"PUBLISH_OBITUARIES", T::Bool, "true", C, false, nullptr, "mail the administrators when a daemon dies"},
    {"OBITUARY_LOG_LENGTH", T::Int, "25", C, false, nullptr, "lines of the dead daemon's log in the obituary mail"},
    {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", T::Int, "300", C, true, nullptr,
     "seconds between central-manager heartbeats; below 1: 300"},
    {"CENTRAL_MANAGER_TIMEOUT", T::Int, "6", C, true, nullptr,
     "missed heartbeats before an alternate takes over; below 1: 6"},
    {"SAVELOGS", T::String, "", C, false, nullptr, "directory for saved logs; empty: logs are not saved"},
    {"FS_INTERVAL", T::Int, "5", C, false, nullptr, "minutes between file-system checks; below 1: none"},
    {"FS_NOTIFY", T::List, "-1 -1", C, false, nullptr,
     "free-space low and high marks in bytes (K, M, G suffixes) for mail; -1: off"},
    {"FS_SUSPEND", T::List, "-1 -1", C, false, nullptr, "free-space marks that suspend scheduling on the machine"},
    {"FS_TERMINATE", T::List, "-1 -1", C, false, nullptr, "free-space marks that stop the daemons"},
    {"INODE_NOTIFY", T::List, "-1 -1", C, false, nullptr, "free-inode low and high marks for mail; -1: off"},
    {"INODE_SUSPEND", T::List, "-1 -1", C, false, nullptr, "free-inode marks that suspend scheduling"},
    {"INODE_TERMINATE", T::List, "-1 -1", C, false, nullptr, "free-inode marks that stop the daemons"},

    // Every stanza.
    {"type", T::String, nullptr, MS | CL | U | G | A | CU, true, nullptr,
     "kind of the stanza: machine, class, user, group, adapter or cluster"},

    // Machine stanzas.
    {"address", T::Address, nullptr, MS, false, nullptr,
     "address the machine's daemons bind to and send from (several machines can share a host)"},
    {"alias", T::List, "", MS, true, nullptr, "further names of the machine"},
    {"adapter_stanzas", T::List, "", MS, true, nullptr, "adapter stanzas of the machine"},
    {"central_manager", T::Choice, "false", MS, false, "false true alternate",
     "true: the primary central manager; alternate: takes over when it fails"},
    {"schedd_host", T::Bool, "false", MS, false, nullptr, "the machine's schedule daemon takes jobs of other machines"},
    {"submit_only", T::Bool, "false", MS, false, nullptr, "the machine only submits jobs"},
    {"schedd_fenced", T::Bool, "false", MS, true, nullptr,
     "the central manager discards reports of the machine's schedule daemon"},
    {"max_jobs_scheduled", T::Int, "-1", MS, false, nullptr,
     "most running steps of the machine's schedule daemon; -1: no limit"},
    {"master_node_exclusive", T::Bool, "false", MS, false, nullptr,
     "the machine is only used as the master node of parallel steps"},
    {"machine_mode", T::Choice, "general", MS, false, "general batch interactive", "which jobs the machine runs"},
    {"pool_list", T::List, "", MS, false, nullptr, "pool numbers of the machine"},
    {"feature", T::List, "", MS, false, nullptr, "features of the machine"},
    {"speed", T::Float, "1.0", MS, false, nullptr, "relative CPU speed (the machine factor)"},
    {"resources", T::List, "", MS, false, nullptr,
     "consumable resources, e.g. ConsumableCpus(4); ConsumableCpus(ALL) and ConsumableMemory(ALL) take what the "
     "machine's start daemon reports"},
    {"resources_held_to_report", T::Bool, "true", MS, false, nullptr,
     "with ENFORCE_REPORTED_RESOURCES, the machine's ConsumableCpus and ConsumableMemory are held to what its start "
     "daemon reports"},
    {"reservation_permitted", T::Bool, "true", MS, false, nullptr, "the machine may be reserved"},
    {"gateway", T::Bool, "false", MS, false, nullptr, "the machine's schedule daemon talks to other clusters"},
    {"exclusive_accounting", T::Bool, "false", MS, false, nullptr, "exclusive-accounting switch of the starter"},

    // Class, user and group stanzas.
    {"priority", T::Int, "0", CL | U | G, false, nullptr, "priority of the class, user or group in SYSPRIO"},
    {"maxjobs", T::Int, "-1", CL | U | G, true, nullptr, "most running steps; -1: no limit"},
    {"max_total_tasks", T::Int, "-1", CL | U | G, true, nullptr, "most tasks of running steps; -1: no limit"},
    {"maxqueued", T::Int, "-1", U | G, false, nullptr, "most steps queued for scheduling; -1: no limit"},
    {"maxidle", T::Int, "-1", U | G, false, nullptr, "most idle steps considered; -1: no limit"},
    {"max_node", T::Int, "-1", CL | U | G, false, nullptr, "most nodes per step; -1: no limit"},
    {"max_processors", T::Int, "-1", CL | U | G, false, nullptr, "most processors per step; -1: no limit"},
    {"max_reservations", T::Int, "-1", U | G, true, nullptr, "most reservations it may own; negative: it grants none"},
    {"max_reservation_duration", T::Int, "-1", U | G, true, nullptr, "longest reservation in minutes; -1: no limit"},
    {"include_users", T::List, "", CL | G | CU, false, nullptr, "only these users"},
    {"exclude_users", T::List, "", CL | G | CU, false, nullptr, "not these users"},
    {"include_groups", T::List, "", CL | CU, false, nullptr, "only these groups"},
    {"exclude_groups", T::List, "", CL | CU, false, nullptr, "not these groups"},
    {"admin", T::List, "", CL | G, false, nullptr, "administrators of the class or group"},
    {"class_comment", T::String, "", CL, false, nullptr, "text shown by wqclass"},
    {"master_node_requirement", T::Bool, "false", CL, false, nullptr,
     "the master task runs on a master_node_exclusive machine"},
    {"nice", T::Int, "0", CL, false, nullptr, "nice value of the class's tasks"},
    {"wall_clock_limit", T::String, "", CL, false, nullptr, "hard[,soft] wall-clock limit of a step"},
    {"def_wall_clock_limit", T::String, "", CL, false, nullptr, "wall-clock limit of a step that gives none"},
    {"ckpt_time_limit", T::String, "", CL, false, nullptr, "hard[,soft] checkpoint time limit"},
    {"cpu_limit", T::String, "", CL, false, nullptr, "hard[,soft] CPU limit per process"},
    {"job_cpu_limit", T::String, "", CL, false, nullptr, "hard[,soft] CPU limit of the step"},
    {"core_limit", T::String, "", CL, false, nullptr, "hard[,soft] core file size limit"},
    {"data_limit", T::String, "", CL, false, nullptr, "hard[,soft] data segment limit"},
    {"file_limit", T::String, "", CL, false, nullptr, "hard[,soft] file size limit"},
    {"stack_limit", T::String, "", CL, false, nullptr, "hard[,soft] stack size limit"},
    {"rss_limit", T::String, "", CL, false, nullptr, "hard[,soft] resident set size limit"},
    {"default_class", T::List, "No_Class", U, false, nullptr,
     "classes the user may use; the first is the default class"},
    {"default_group", T::String, "No_Group", U, false, nullptr,
     "default group of the user; Unix_Group: the user's Unix group"},
    {"account", T::List, "", U, false, nullptr, "account numbers the user may charge"},

    // Adapter stanzas.
    {"adapter_name", T::String, "", A, true, nullptr, "device name of the adapter (eth0, sxa0, ...)"},
    {"network_type", T::String, "", A, true, nullptr, "ethernet, token_ring, switch, fddi, multilink or unknown"},
    {"interface_address", T::Address, nullptr, A, true, nullptr, "address of the interface"},
    {"interface_name", T::String, "", A, true, nullptr, "host name of the interface"},
    {"multilink_address", T::Address, nullptr, A, true, nullptr, "multilink address of a switch adapter"},
    {"multilink_list", T::List, "", A, true, nullptr, "switch adapters of a multilink adapter"},
    {"logical_id", T::Int, "-1", A, true, nullptr, "logical id of the adapter"},
    {"adapter_type", T::String, "", A, true, nullptr, "adapter type"},
    {"sxa_type", T::String, "", A, true, nullptr, "switch adapter type"},
    {"device_driver_name", T::String, "", A, true, nullptr, "device driver name"},
    {"network_id", T::Int, "-1", A, true, nullptr, "network id of the adapter"},
    {"switch_node_number", T::Int, "-1", A, false, nullptr, "switch node number"},

    // Cluster stanzas (other clusters and this one, for multicluster work).
    {"local", T::Bool, "false", CU, false, nullptr, "this stanza describes the local cluster"},
    {"outbound_hosts", T::List, "", CU, false, nullptr, "the cluster's schedule daemons that send to other clusters"},
    {"inbound_hosts", T::List, "", CU, false, nullptr,
     "the cluster's schedule daemons that receive from other clusters"},
    {"inbound_schedd_port", T::Int, "9605", CU, false, nullptr, "schedule daemon port of the cluster"},
    {"secure_schedd_port", T::Int, "0", CU, false, nullptr, "SSL schedule daemon port; 0: none"},
    {"multicluster_security", T::Choice, "NONE", CU, false, "NONE SSL", "security between clusters"},
    {"ssl_cipher_list", T::String, "", CU, false, nullptr, "OpenSSL cipher list for SSL between clusters"},
    {"ssl_library_path", T::String, "", CU, false, nullptr, "directory of the SSL keys"},
    {"include_classes", T::List, "", CU, false, nullptr, "only these classes travel to the cluster"},
    {"exclude_classes", T::List, "", CU, false, nullptr, "these classes do not travel to the cluster"},
};

#undef WQ_LOG_SETTINGS

// Used for the words of a bool, not for keywords, which go through fold(). A null pointer gives an
// empty string. The cast to unsigned char is needed because std::tolower is undefined for negative
// values, which a plain char above 127 can be.
std::string lower(const char* s) {
    std::string r(s ? s : "");
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// ASCII case folding: every keyword of the table is ASCII, and a locale must
// not change which row a keyword finds.
constexpr char fold(char c) {
    // Being constexpr, the same function folds the table's keywords while compiling and the
    // caller's keyword at run time. If the two folded differently, a keyword would hash to another
    // slot and not be found.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Mixes in one byte at a time by xor and multiplication. The product wraps around, which is well
// defined for unsigned numbers. Going through unsigned char keeps the result the same whether
// plain char is signed or not. The key has to be folded already, because "LOG" and "log" hash
// differently. The hash is neither stored nor sent, so its constants matter only in that the build
// of kIndex and find_setting share them.
constexpr uint64_t key_hash(std::string_view key) {
    uint64_t h = 1469598103934665603ull;
    for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// Counts the rows the macro expands to as well, so adding a row resizes the index by itself.
constexpr size_t kRows = sizeof kSettings / sizeof kSettings[0];
// The size is a power of two so that "& (kSlots - 1)" can stand for the remainder. It is at least
// four times the number of rows: 250 rows ask for 1000 and get 1024. At most a quarter of the
// slots is therefore taken, which keeps probes short and guarantees the empty slot at which a
// search for an unknown keyword ends.
constexpr size_t kSlots = [] {
    size_t size = 16;
    while (size < 4 * kRows) size *= 2;
    return size;
}();
// The sum of all keyword lengths without terminators, the exact size of SettingIndex::text. A
// keyword with two rows is counted twice, because each row stores its own copy.
constexpr size_t kKeywordBytes = [] {
    size_t n = 0;
    for (const SettingDef& d : kSettings) n += std::string_view(d.keyword).size();
    return n;
}();
// Row numbers are kept in int16_t, where -1 is reserved for "none", and offsets into text in
// uint16_t. A table that outgrew them would have its numbers cut short by the casts below, so the
// build stops here instead. Widening the index means changing the member types, the casts and
// these limits together.
static_assert(kRows < 32767 && kKeywordBytes < 65535, "row numbers and keyword offsets fit the index");

// The table's keywords in lower case in an open-addressed hash table, each
// slot the first row of one keyword and the rows of that keyword chained in
// the table's order: every command and daemon looks settings up by the
// hundred as it reads its configuration, so a lookup neither allocates nor
// walks a tree of strings. Built by the compiler: no process spends its
// start-up on it.
struct SettingIndex {
    char text[kKeywordBytes];  // every row's keyword, folded, one after another
    uint16_t at[kRows];        // per row: where its keyword starts in text
    uint8_t length[kRows];     // per row: its keyword's length
    int16_t slots[kSlots];     // the first row of a keyword, or -1
    int16_t next[kRows];       // per row: the next row of its keyword, or -1

    // The view points into this object and has no terminating NUL: the next row's keyword follows
    // directly. Compare it as a string_view and do not pass its data() to a C string function.
    constexpr std::string_view key(size_t row) const { return std::string_view(text + at[row], length[row]); }
};

// Built in three passes whose order matters: first the folded text of every row, then all links
// set to -1, then the rows entered one by one. The last pass hashes and compares through key(),
// which reads what the first pass stored. Since this is a constexpr variable, a mistake such as
// writing past an array stops the compilation.
constexpr SettingIndex kIndex = [] {
    // The braces set every member to zero, since a constexpr object may not keep uninitialised
    // parts. Zero is a valid row number, though, so slots and next still need their own fill with
    // -1.
    SettingIndex x{};
    size_t used = 0;
    for (size_t i = 0; i < kRows; ++i) {
        const std::string_view k(kSettings[i].keyword);
        // The length has to fit the uint8_t of `length`. A throw reached while a constant is being
        // computed is a compile error, so this cannot happen in a running program.
        if (k.size() > 255) throw "a keyword is longer than the index holds";
        x.at[i] = static_cast<uint16_t>(used);
        x.length[i] = static_cast<uint8_t>(k.size());
        // `used` runs through the same lengths that kKeywordBytes adds up, so it ends exactly at
        // the end of text.
        for (char c : k) x.text[used++] = fold(c);
    }
    // With 0 left in the slots, every one would look taken by row 0, no row would find a free
    // place and the search loop below would not end.
    for (int16_t& s : x.slots) s = -1;
    for (int16_t& n : x.next) n = -1;
    // Rows go in by rising number. That makes the slot hold the first row of a keyword and the
    // chain follow the table, which decides the row find_setting returns when several match.
    for (size_t i = 0; i < kRows; ++i) {
        const std::string_view key = x.key(i);
        // Linear probing: start at the hash and step to the next slot, wrapping at the end, until
        // the keyword or an empty slot turns up. find_setting has to walk in exactly this way, so
        // a change of the start, the step or the mask has to be made in both places.
        for (size_t at = key_hash(key) & (kSlots - 1);; at = (at + 1) & (kSlots - 1)) {
            int16_t& slot = x.slots[at];
            // An empty slot shows that no earlier row has this keyword, so this row becomes its
            // first.
            if (slot < 0) {
                slot = static_cast<int16_t>(i);
                break;
            }
            // The keyword is already there, so the row joins its chain and takes no slot.
            // MAX_RESERVATIONS for the configuration and max_reservations for users and groups
            // fold to the same key: the slot holds the first of them and its next leads to the
            // second.
            if (x.key(static_cast<size_t>(slot)) == key) {
                // Walks to the last row of the chain and links the new one behind it. Linking it
                // in front would turn the table's order around.
                int16_t last = slot;
                while (x.next[static_cast<size_t>(last)] >= 0) last = x.next[static_cast<size_t>(last)];
                x.next[static_cast<size_t>(last)] = static_cast<int16_t>(i);
                break;
            }
        }
    }
    return x;
}();

// Takes off everything std::isspace accepts at both ends, line ends included, and leaves blanks
// inside alone. The result is a copy of its own, so the parsers can use its c_str() and size() for
// as long as they need. Text of nothing but blanks becomes empty, which the callers test for.
std::string trimmed(const String& s) {
    std::string_view v(s.c_str(), static_cast<size_t>(s.length()));
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return std::string(v);
}

}  // namespace

// A view of the static table itself, valid for the life of the program. It lists rows, not
// keywords, so a keyword with several rows turns up once for each of them.
std::span<const SettingDef> all_settings() {
    return std::span<const SettingDef>(kSettings, sizeof kSettings / sizeof kSettings[0]);
}

// Returns a row of the static table, which the caller must not free, or nullptr. A null or empty
// keyword, an unknown one, and one whose rows all belong to other scopes give the same nullptr.
// The scopes choose between rows of one keyword: "max_reservations" asked with kScopeConfig gives
// the limit of the whole cluster, with kScopeUser the limit of one user. A mask of 0 matches no
// row.
const SettingDef* find_setting(const char* keyword, unsigned scopes) {
    if (!keyword || !*keyword) return nullptr;
    const size_t length = std::strlen(keyword);
    // The folded copy normally lives on the stack, so a usual lookup allocates nothing. A keyword
    // of 128 characters or more goes into `large` instead, whose storage has to outlive `key`;
    // that is why it is declared out here and not inside the if. No terminator is written, because
    // only the view with its length is used.
    char small[128];
    std::string large;
    char* k = small;
    if (length >= sizeof small) {
        large.resize(length);
        k = large.data();
    }
    for (size_t i = 0; i < length; ++i) k[i] = fold(keyword[i]);
    std::string_view key(k, length);
    // "name[anything]" is the keyword "name[]".
    const size_t open = key.find('[');
    // The rewrite is done in place: for "START_CLASS[batch]" the bracket is at 11, k[12] becomes
    // ']' and the key is the first 13 characters, "start_class[]". The closing bracket at the end
    // guarantees that position open + 1 exists. A keyword that starts with '[' has no name in
    // front and is looked up unchanged, as is one with text after its ']'. With several brackets
    // the first '[' counts. The text between the brackets is lost here, so a caller who needs it
    // has to take it from its own copy.
    if (open != std::string_view::npos && open > 0 && key.back() == ']') {
        k[open + 1] = ']';
        key = std::string_view(k, open + 2);
    }
    // The same walk as in the build of kIndex. The loop has no bound of its own and relies on the
    // empty slots that kSlots guarantees.
    for (size_t at = key_hash(key) & (kSlots - 1);; at = (at + 1) & (kSlots - 1)) {
        const int first = kIndex.slots[at];
        // An empty slot ends the search: had the keyword been entered, it would have been put here
        // at the latest.
        if (first < 0) return nullptr;
        // Another keyword that landed in this slot, so the search goes on with the next one.
        if (kIndex.key(static_cast<size_t>(first)) != key) continue;
        // Sharing one bit is enough, and the first such row in the table's order wins. Two rows of
        // one keyword should therefore not share a scope, or the later one would not be found
        // through it.
        for (int row = first; row >= 0; row = kIndex.next[static_cast<size_t>(row)])
            if (kSettings[row].scopes & scopes) return &kSettings[row];
        // All rows of a keyword hang on one slot, so probing further could not find another.
        return nullptr;
    }
    return nullptr;
}

// The names are static strings that the caller must not free. There is no default label, so that a
// compiler can warn when a new type has no case here; "?" is left for a value outside the
// enumeration.
const char* setting_type_name(SettingType t) {
    switch (t) {
        case SettingType::Int:
            return "int";
        case SettingType::Float:
            return "float";
        case SettingType::Bool:
            return "bool";
        case SettingType::String:
            return "string";
        case SettingType::List:
            return "list";
        case SettingType::Expression:
            return "expression";
        case SettingType::Address:
            return "address";
        case SettingType::Choice:
            return "choice";
    }
    return "?";
}

// Reads an optional sign and decimal digits, with blanks allowed around but not between them.
// "0x10", "64K" and "1 000" are refused, and "007" is 7. As in the other parsers, `out` is written
// only on success and `why` only on failure. The reason is worded as the end of a sentence, since
// SettingSource puts it behind: value "64K" of MAX_RECORD_SIZE.
bool parse_int_value(const String& text, long long& out, String& why) {
    std::string s = trimmed(text);
    if (s.empty()) {
        why = "is empty, an integer is needed";
        return false;
    }
    size_t i = 0;
    bool neg = false;
    // Only one sign is taken. In "+-5" the loop below meets the '-' where a digit is due and
    // refuses it.
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    // A sign alone would otherwise pass the digit loop without a single turn and be read as 0.
    if (i >= s.size()) {
        why = "is not an integer";
        return false;
    }
    unsigned long long v = 0;
    // The negative side reaches one further than the positive, so -9223372036854775808 is accepted
    // and 9223372036854775808 is not.
    const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') {
            why = "is not an integer";
            return false;
        }
        unsigned d = static_cast<unsigned>(s[i] - '0');
        // Tests before multiplying whether v * 10 + d would pass the limit, because afterwards the
        // unsigned number could have wrapped to a small one. With v = 922337203685477580 and the
        // positive limit, d = 7 gives a bound of 922337203685477580 and passes; d = 8 gives
        // 922337203685477579 and is refused.
        if (v > (limit - d) / 10) {
            why = "is out of range";
            return false;
        }
        v = v * 10 + d;
    }
    // The sign is applied in unsigned arithmetic, because the size of the smallest number,
    // 9223372036854775808, does not fit long long and could not be negated there.
    out = neg ? static_cast<long long>(0ULL - v) : static_cast<long long>(v);
    return true;
}

// Takes what strtod takes, exponents such as "1e3" included, as long as the whole text is used up.
// The decimal point strtod expects follows the process's numeric locale.
bool parse_float_value(const String& text, double& out, String& why) {
    std::string s = trimmed(text);
    // This test is needed for more than its message: on an empty text strtod reads nothing and
    // leaves `end` at the start, which is also the end, so the check below would accept it as 0.
    if (s.empty()) {
        why = "is empty, a number is needed";
        return false;
    }
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Three separate refusals: text left over, as in "1.5x"; "inf" and "nan", which strtod reads
    // without complaint; and numbers out of range, such as "1e999".
    if (end != s.c_str() + s.size() || !std::isfinite(v) || errno == ERANGE) {
        why = "is not a number";
        return false;
    }
    out = v;
    return true;
}

// The return value says whether the text was understood, and `out` carries the truth value, so
// "off" returns true with `out` false. Upper and lower case are alike. Of the numbers only 1 and 0
// are known; "2" is refused.
bool parse_bool_value(const String& text, bool& out, String& why) {
    std::string s = lower(trimmed(text).c_str());
    static const char* const kTrue[] = {"true", "yes", "on", "1", "t", "y"};
    static const char* const kFalse[] = {"false", "no", "off", "0", "f", "n"};
    // The return uses the comma operator: it first assigns `out`, then returns the true behind the
    // comma. The loop for the false words does the same, and there the two values differ.
    for (const char* w : kTrue)
        if (s == w) return out = true, true;
    for (const char* w : kFalse)
        if (s == w) return out = false, true;
    why = "is not true or false";
    return false;
}

// Accepts a word of the setting, in any case, or its number counted from 0. For SCHEDULER_TYPE,
// "backfill" and "1" both give 1, while "4" is refused because its four words end at 3. The words
// come from the row alone, so central_manager knows "true" but not "yes". A row without choices
// has no words and refuses everything.
bool parse_choice_value(const SettingDef& def, const String& text, int& index_out, String& why) {
    std::string s = trimmed(text);
    std::vector<String> words = split_list_value(def.choices ? def.choices : "");
    // Words are tried before numbers, so a choice that is itself written in digits would be taken
    // by its text and not by its position.
    for (size_t i = 0; i < words.size(); ++i) {
        if (stricmp(words[i].c_str(), s.c_str()) == 0) {
            index_out = static_cast<int>(i);
            return true;
        }
    }
    long long n = 0;
    // The reason of the number parser is dropped. For a misspelt word "is not an integer" would
    // mislead, so the message below lists the words instead.
    String ignored;
    if (!s.empty() && parse_int_value(String(s.c_str()), n, ignored) && n >= 0 &&
        n < static_cast<long long>(words.size())) {
        index_out = static_cast<int>(n);
        return true;
    }
    String all;
    // Joins the words as in a sentence, with " or " before the last one: "GANG, BACKFILL, API or
    // HOLD_AND_DEFER", or just "HOLD or CANCEL" for two.
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) all += i + 1 == words.size() ? " or " : ", ";
        all += words[i];
    }
    why = String::format("is not one of %s", all.c_str());
    return false;
}

// Checks only that there is some text and that its quotes and parentheses pair up. Names,
// operators and their order are not looked at, so "a + + b" passes here and is left to whoever
// evaluates the expression.
bool check_expression_value(const String& text, String& why) {
    std::string s = trimmed(text);
    if (s.empty()) {
        why = "is empty, an expression is needed";
        return false;
    }
    int depth = 0;
    bool quoted = false;
    for (char c : s) {
        // Inside quotes only the closing quote counts, so the parenthesis in (Arch == "x)") does
        // not change the depth. A backslash has no special meaning: a quote after it still ends
        // the text.
        if (quoted) {
            if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // Tested at every step, because the final count alone would let ")(" through: its
            // depth goes to -1 and back to 0.
            if (--depth < 0) {
                why = "has a \")\" without its \"(\"";
                return false;
            }
        }
    }
    // Comes before the depth test because an open quote swallows the parentheses behind it. In
    // ("a) both are left open, and the missing quote is the cause to report.
    if (quoted) {
        why = "has an unterminated quoted text";
        return false;
    }
    if (depth != 0) {
        why = "has a \"(\" without its \")\"";
        return false;
    }
    return true;
}

// Takes numeric addresses only: inet_pton does not look up names, so a host name is refused and no
// name server is asked. The check does not say which of the two families matched.
bool check_address_value(const String& text, String& why) {
    std::string s = trimmed(text);
    // 16 bytes hold an IPv6 address, the larger of the two. The converted bytes are not used, only
    // whether the conversion worked.
    unsigned char buf[16];
    if (!s.empty() && (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1))
        return true;
    why = "is not an IPv4 or IPv6 address";
    return false;
}

// Blanks, tabs and commas separate the items, and any run of them counts as one, so "a, b,,c"
// gives three items and an empty text none. Parentheses and quotes are not special: "Licenses(4)"
// is one item, but "Licenses( 4 )" becomes three. The table's own `choices` are split here too,
// which is why a choice word cannot contain a blank or a comma.
std::vector<String> split_list_value(const String& text) {
    std::vector<String> out;
    const char* p = text.c_str();
    const char* end = p + text.length();
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == ',')) ++p;
        const char* start = p;
        while (p < end && *p != ' ' && *p != '\t' && *p != ',') ++p;
        // Separators at the end of the text leave `start` at `end`; without this test they would
        // add an empty item.
        if (p > start) out.emplace_back(start, static_cast<int>(p - start));
    }
    return out;
}

// Checks a value without keeping it, using the parsers the typed getters use, so both agree on
// what a bool, number or choice looks like. `why` is set only when the result is false.
bool check_setting_value(const SettingDef& def, const String& text, String& why) {
    // An empty value of a typed setting means "not set": the default applies.
    if (def.type != SettingType::String && def.type != SettingType::List && trimmed(text).empty()) return true;
    switch (def.type) {
        // The range tested is that of 64 bits, since MAX_TRANSFER_FILE_SIZE needs more than an
        // int. A value such as 5000000000 therefore passes here even for a setting that is read
        // with getInt, which then applies its narrower range itself.
        case SettingType::Int: {
            long long v;
            return parse_int_value(text, v, why);
        }
        case SettingType::Float: {
            double v;
            return parse_float_value(text, v, why);
        }
        case SettingType::Bool: {
            bool v;
            return parse_bool_value(text, v, why);
        }
        case SettingType::Choice: {
            int v;
            return parse_choice_value(def, text, v, why);
        }
        case SettingType::Expression:
            return check_expression_value(text, why);
        case SettingType::Address:
            return check_address_value(text, why);
        // Every text is a valid string, and every text can be split into a list, so there is
        // nothing to refuse. Rules for a single setting, such as the two marks of FS_NOTIFY, are
        // not checked here.
        case SettingType::String:
        case SettingType::List:
            return true;
    }
    return true;
}
