// The monitor's two lists as the central manager gives them, read through
// the library's query calls, and the rights of the user from the
// configuration. The process object and configuration must exist first
// (startMonitorProcess).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "JobQueryParms.h"
#include "MonitorAdmin.h"
#include "MonitorModel.h"

class ConfigSnapshot;

namespace xwq {

// Reads the configuration as the command programs do; false (with why)
// when there is none, when it names no administration file (7846-039) or
// no central manager (7846-041).
bool startMonitorProcess(const char* name, std::string* error);
// Why the monitor cannot go on with this configuration (7846-039: no
// administration file, 7846-041: no central manager), or empty.
std::string configProblem(const ConfigSnapshot& config);

struct QueryResult {
    bool ok = false;
    std::string error;  // why not, when not ok
};

// Where the queries go: `query` names a schedule daemon's host that
// answers for its own jobs; `override` a central manager's host that
// stands in for the configured one. Empty: the configured central manager.
struct QueryHosts {
    std::string query;
    std::string override;
};

// Reads the configuration files again (after the daemons were started,
// reconfigured or recycled) and makes them the ones every later query and
// setting reads; false, with why and the old configuration kept, when
// they cannot be read.
bool rereadMonitorConfig(std::string* error);

// The job steps the daemon asked sends for the selection's request
// (none: every step); the monitor's own filters of the selection are the
// caller's (keptAfterQuery).
QueryResult queryJobs(std::vector<JobRow>& rows, const QueryHosts& hosts = {},
                      const JobQuerySelection* selection = nullptr);
// The machines the configuration names.
std::vector<std::string> configuredMachines();
// A made-up "Down" record, after the reported ones, for every configured
// machine that did not report (its architecture and operating system from
// the configuration, "(Unknown)" without).
void addMadeUpMachines(std::vector<MachineRow>& rows, const std::vector<std::string>& configured);
// Every machine of the central manager, and the configured ones that did
// not report, in name order.
QueryResult queryMachines(std::vector<MachineRow>& rows, const QueryHosts& hosts = {});

// Every reservation of the central manager, with its identifier and
// state; nothing to report is an empty answer.
QueryResult queryReservations(std::vector<ReservationRow>& rows);

// Whether the configuration turns DCE security on, and its administrators'
// group (empty: none).
struct DceSettings {
    bool enabled = false;
    std::string adminGroup;
};
DceSettings dceSettings();

// The master daemon program the configuration names for this machine
// (empty: none).
std::string masterPath();

// Where the configuration puts the central managers, their port, the
// public schedule daemons and which scheduler runs.
ClusterPlaces clusterPlaces();

// The local cluster's name (empty: not a multicluster configuration) and
// every configured cluster's, in configuration order.
std::string localClusterName();
std::vector<std::string> clusterNames();

// The address the configuration gives a machine (its own, else what its
// name resolves to); the name itself when the configuration has none.
std::string addressOf(const std::string& machine);

// The login of this process and whether the configuration makes it an
// administrator (of the cluster, of classes, of groups).
UserRights currentUser();
// The class and group administrator rights the administration file gives
// `login` (the stanzas whose admin list names it).
void addStanzaRights(UserRights& user, const ConfigSnapshot& config);
// The user's default group from the administration file (the user's
// stanza, else the default one); "Unix_Group" in any case stands for the
// user's primary Unix group, which `unixGroup` gives. Empty when none.
std::string defaultGroup(const ConfigSnapshot& config, const std::string& login,
                         const std::function<std::string(const std::string&)>& unixGroup);
// The name of the login's primary Unix group, or empty.
std::string primaryGroupOf(const std::string& login);
// This user's default group in the configuration the monitor read.
std::string currentDefaultGroup(const std::string& login);

// This machine's official name (a job's submitting machine is named so)
// and the name of the user's own group.
std::string localHost();
std::string userGroup();

}  // namespace xwq
