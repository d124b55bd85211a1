// One reading of the configuration: the configuration file, its local files
// and the administration file, parsed together and never changed afterwards.
// Readers share a snapshot through std::shared_ptr, so a thread that holds an
// old snapshot keeps reading it safely while a reread installs a new one.
//
// The process has one current snapshot (ConfigStore::global()). Each install
// raises the store's generation; a snapshot is current while its generation
// equals the store's, and older ones report isCurrent() false.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/String.h"
#include "config/AdminFile.h"
#include "config/ConfigError.h"
#include "config/ConfigFile.h"

struct ReadOptions {
    // The main configuration file; empty means default_config_path().
    String configPath;
    // The configured machine this process is (its $(host) and the machine
    // machineSettings() without a name reads); empty means this host's name.
    String hostName;
};

// $WAVEQ_CONFIG when it is set and not empty, else "/etc/waveq/Waveq_config".
String default_config_path();
// Where default_config_path() looked, and why there, for the line after
// "Could not obtain configuration data.": a user without the file needs to
// know which path to create or to name.
String config_location_text();
// This host's name as gethostname gives it.
String local_host_name();

class ConfigSnapshot {
public:
    // Reads the files. Returns nullptr and fills `errors` when any line is
    // bad; the snapshot has generation 0 until a store installs it.
    static std::unique_ptr<ConfigSnapshot> read(const ReadOptions& options, ConfigErrors& errors);
    // The same from texts (tests, fuzzing): `adminText` stands for the
    // administration file whatever ADMIN_FILE says.
    static std::unique_ptr<ConfigSnapshot> fromText(std::string_view configText, std::string_view adminText,
                                                    const ReadOptions& options, ConfigErrors& errors);

    ConfigSnapshot(const ConfigSnapshot&) = delete;
    ConfigSnapshot& operator=(const ConfigSnapshot&) = delete;

    // The generation this snapshot was installed in (0: never installed).
    int generation() const { return generation_; }
    // True while no later snapshot has been installed in its store.
    bool isCurrent() const;

    // Cluster-wide settings: the configuration file with the table defaults.
    const SettingSource& cluster() const { return config_; }
    const ConfigFile& configFile() const { return config_; }
    std::optional<String> param(const char* keyword) const { return config_.param(keyword); }

    // The stanza of that name and kind, or nullptr when the file has none.
    const Stanza* find_stanza(const char* name, StanzaType type) const { return admin_.find(name, type); }
    // The stanza of that name, or the kind's "default" stanza.
    const Stanza& find_stanza_or_default(const char* name, StanzaType type) const {
        return admin_.findOrDefault(name, type);
    }
    std::vector<const Stanza*> stanzas(StanzaType type) const { return admin_.stanzas(type); }
    // Settings of one machine: its stanza (by name or alias), the "default"
    // machine stanza, then the configuration file. Without a name, the
    // machine this process is; a machine without a stanza reads "default".
    const SettingSource& machineSettings(const char* machine = nullptr) const;
    // The configured machine names in file order.
    std::vector<String> machineNames() const;
    // Machines whose stanza says central_manager = true, then those that say
    // alternate, each in file order. The first is the primary.
    std::vector<String> centralManagers() const;

    const String& hostName() const { return hostName_; }
    const String& configPath() const { return configPath_; }
    const String& adminPath() const { return admin_.path(); }
    // Files read, main configuration file first, administration file last.
    std::vector<String> files() const;
    // Unknown stanza keywords and the like: reported, not fatal.
    const ConfigErrors& warnings() const { return admin_.warnings(); }

private:
    friend class ConfigStore;
    ConfigSnapshot();
    bool finish(ConfigErrors& errors);

    int generation_ = 0;
    std::shared_ptr<const std::atomic<int>> counter_;
    String hostName_;
    String configPath_;
    ConfigFile config_;
    AdminFile admin_;
    std::vector<String> centralManagers_;  // made by finish
};

class ConfigStore {
public:
    ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // The process's store.
    static ConfigStore& global();

    // The current snapshot, or nullptr before the first successful read.
    std::shared_ptr<const ConfigSnapshot> current() const;
    // Number of snapshots installed so far (0 before the first).
    int generation() const { return counter_->load(std::memory_order_acquire); }

    // Parses anew. On success installs the new snapshot, raises the
    // generation and returns true; on failure keeps the current snapshot and
    // returns false with the errors. Does not take the "Configuration" lock:
    // daemons call it while they hold that lock for writing.
    bool reread(const ReadOptions& options, ConfigErrors& errors);
    // Installs a snapshot parsed elsewhere; returns its generation.
    int install(std::unique_ptr<ConfigSnapshot> snapshot);

private:
    mutable std::mutex mutex_;  // guards current_ and the raising of the counter
    std::shared_ptr<std::atomic<int>> counter_;
    std::shared_ptr<const ConfigSnapshot> current_;
};

// The configuration file's expanded value of `keyword` in the process's
// current snapshot, or none (also before the first read).
std::optional<String> param(const char* keyword);
// True when that value equals `value` without regard to case.
bool param_has_value_ic(const char* keyword, const char* value);
