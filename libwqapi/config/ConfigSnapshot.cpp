// Snapshots of the configuration and the process's current one.
#include "config/ConfigSnapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "internal/TextUtil.h"

using namespace wqconfig;

// Builds immutable snapshots of the configuration and hands the process's current one to readers.
// A snapshot is parsed by read from files or by fromText from texts; both go through prepare, the
// two parsers and then finish, and give nullptr if any step adds an error. ConfigStore numbers a
// finished snapshot and publishes it under its mutex, and the free functions at the end read from
// whichever one is current. The store and its snapshots share one atomic counter, which is how an
// old snapshot learns that it has been replaced.
String default_config_path() {
    const char* env = std::getenv("WAVEQ_CONFIG");
    if (env && *env) return String(env);
    return String("/etc/waveq/Waveq_config");
}

// Looks at the environment and the file system afresh at the call. It knows nothing of a path
// given in ReadOptions, so it fits only a read that used the default path.
String config_location_text() {
    const String path = default_config_path();
    struct stat st;
    const bool absent = ::stat(path.c_str(), &st) != 0;
    const char* env = std::getenv("WAVEQ_CONFIG");
    const char* why = env && *env ? "named by WAVEQ_CONFIG" : "the default place; WAVEQ_CONFIG is not set";
    return String::format("The configuration file %s %s (%s).", path.c_str(),
                          absent ? "does not exist" : "could not be read", why);
}

String local_host_name() {
    // One byte more than gethostname is told about, so the text stays terminated even when the
    // name fills the buffer.
    char buf[HOST_NAME_MAX + 1] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return String("localhost");
    return String(buf);
}

ConfigSnapshot::ConfigSnapshot() = default;

namespace {

void prepare(ConfigSnapshot* s, ConfigFile& config, AdminFile& admin, String& host, const ReadOptions& options) {
    (void)s;
    host = options.hostName.empty() ? local_host_name() : options.hostName;
    // Must come before any parsing, because $(host) and the related macros in the files take their
    // values from this name.
    config.setHostName(host);
    admin.setConfig(&config);
}

}  // namespace

std::unique_ptr<ConfigSnapshot> ConfigSnapshot::read(const ReadOptions& options, ConfigErrors& errors) {
    std::unique_ptr<ConfigSnapshot> s(new ConfigSnapshot());
    prepare(s.get(), s->config_, s->admin_, s->hostName_, options);
    s->configPath_ = options.configPath.empty() ? default_config_path() : options.configPath;
    // The caller's list may already hold entries, so success means that it has not grown: 2 before
    // and 2 after is a good read.
    size_t before = errors.size();
    s->config_.read(s->configPath_, errors);
    // Runs even when the main file had errors, so one call can report the bad lines of both files.
    if (std::optional<String> admin = s->config_.param("ADMIN_FILE"); admin && !admin->empty()) {
        String path = join_path(dir_name(s->configPath_), *admin);
        s->admin_.read(path, errors);
    } else {
        s->admin_.finish();
    }
    // finish is skipped after a parse error, so the central manager check sees only cleanly parsed
    // stanzas.
    if (errors.size() != before || !s->finish(errors)) return nullptr;
    return s;
}

std::unique_ptr<ConfigSnapshot> ConfigSnapshot::fromText(std::string_view configText, std::string_view adminText,
                                                         const ReadOptions& options, ConfigErrors& errors) {
    std::unique_ptr<ConfigSnapshot> s(new ConfigSnapshot());
    prepare(s.get(), s->config_, s->admin_, s->hostName_, options);
    s->configPath_ = options.configPath.empty() ? String("Waveq_config") : options.configPath;
    size_t before = errors.size();
    s->config_.readText(s->configPath_, configText, errors);
    std::optional<String> admin = s->config_.param("ADMIN_FILE");
    // The administration text is parsed even without ADMIN_FILE; the keyword only supplies the
    // name it goes by, here without the directory being joined on.
    s->admin_.readText(admin && !admin->empty() ? *admin : String("admin"), adminText, errors);
    if (errors.size() != before || !s->finish(errors)) return nullptr;
    return s;
}

bool ConfigSnapshot::finish(ConfigErrors& errors) {
    // Only one primary central manager: the failover logic takes the first.
    // The list of central managers is made here, once: every command and
    // daemon asks for it, some more than once, and it reads every machine.
    const Stanza* primary = nullptr;
    bool ok = true;
    std::vector<String> alternates;
    centralManagers_.clear();
    // One pass gives both groups in file order: a = alternate, b = true, c = alternate ends as b,
    // a, c.
    for (const Stanza* m : admin_.stanzas(StanzaType::Machine)) {
        const int choice = m->getChoice(wq::setting::CENTRAL_MANAGER);
        if (choice == 1) centralManagers_.push_back(m->name());
        if (choice == 2) alternates.push_back(m->name());
        const ConfigValue* cmv = choice == 1 ? m->own("central_manager") : nullptr;
        if (!cmv) continue;
        // The loop goes on after a clash, so a third primary gets its own error, also naming the
        // first one.
        if (primary) {
            errors.push_back(
                {cmv->file, cmv->line,
                 String::format("machine \"%s\" is a second primary central manager (the first is \"%s\"); "
                                "use central_manager = alternate",
                                m->name().c_str(), primary->name().c_str())});
            ok = false;
        } else {
            primary = m;
        }
    }
    centralManagers_.insert(centralManagers_.end(), alternates.begin(), alternates.end());
    return ok;
}

// A snapshot that was never installed has no counter and is not current. The answer can be
// outdated as soon as it is returned, since another thread may install meanwhile.
bool ConfigSnapshot::isCurrent() const {
    return counter_ && generation_ != 0 && generation_ == counter_->load(std::memory_order_acquire);
}

// The reference points into this snapshot, so the caller must hold the snapshot for as long as it
// uses the settings.
const SettingSource& ConfigSnapshot::machineSettings(const char* machine) const {
    return admin_.findOrDefault(machine ? machine : hostName_.c_str(), StanzaType::Machine);
}

std::vector<String> ConfigSnapshot::machineNames() const {
    std::vector<String> out;
    for (const Stanza* m : admin_.stanzas(StanzaType::Machine)) out.push_back(m->name());
    return out;
}

std::vector<String> ConfigSnapshot::centralManagers() const {
    return centralManagers_;
}

std::vector<String> ConfigSnapshot::files() const {
    std::vector<String> out = config_.files();
    if (!admin_.path().empty()) out.push_back(admin_.path());
    return out;
}

ConfigStore::ConfigStore() : counter_(std::make_shared<std::atomic<int>>(0)) {}

ConfigStore& ConfigStore::global() {
    static ConfigStore* store = new ConfigStore();  // never destroyed: snapshots may outlive static destruction
    return *store;
}

std::shared_ptr<const ConfigSnapshot> ConfigStore::current() const {
    std::lock_guard<std::mutex> g(mutex_);
    return current_;
}

int ConfigStore::install(std::unique_ptr<ConfigSnapshot> snapshot) {
    // A null snapshot changes nothing and yields the generation already in force.
    if (!snapshot) return generation();
    std::shared_ptr<const ConfigSnapshot> old;
    int gen;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Relaxed is enough here because the counter is raised only under mutex_; the release
        // store below pairs with the acquire loads made without the lock.
        gen = counter_->load(std::memory_order_relaxed) + 1;
        // Both fields are filled in before the snapshot is published as const. After installs 1
        // and 2, the first snapshot compares its 1 with the counter's 2 and reports itself
        // replaced.
        snapshot->generation_ = gen;
        snapshot->counter_ = counter_;
        old = std::move(current_);
        current_ = std::shared_ptr<const ConfigSnapshot>(std::move(snapshot));
        counter_->store(gen, std::memory_order_release);
    }
    // `old` is released here, outside the lock; holders keep it alive.
    return gen;
}

bool ConfigStore::reread(const ReadOptions& options, ConfigErrors& errors) {
    // Parsing happens before mutex_ is taken, so current() is not held up by slow file reading.
    std::unique_ptr<ConfigSnapshot> s = ConfigSnapshot::read(options, errors);
    if (!s) return false;
    install(std::move(s));
    return true;
}

std::optional<String> param(const char* keyword) {
    // The local pointer keeps the snapshot alive during the lookup. Two calls may straddle an
    // install, so values that must agree should be read from one held snapshot.
    std::shared_ptr<const ConfigSnapshot> s = ConfigStore::global().current();
    if (!s) return std::nullopt;
    return s->param(keyword);
}

bool param_has_value_ic(const char* keyword, const char* value) {
    std::optional<String> v = param(keyword);
    // A missing keyword or a null value compares as false.
    return v && value && stricmp(v->c_str(), value) == 0;
}
