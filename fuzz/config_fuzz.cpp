// libFuzzer target for the configuration readers. The input is the text of
// "Waveq_config", a NUL byte, and the text of the administration file; each
// parse must end with a snapshot or a list of errors, never a crash, and
// every value of a snapshot must read back through the typed accessors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/ConfigSnapshot.h"

namespace {

void touch(const SettingSource& src, const ConfigValue& v) {
    ConfigErrors errors;
    const char* k = v.keyword.c_str();
    (void)src.getInt64(k, &errors);
    (void)src.getInt(k, &errors);
    (void)src.getFloat(k, &errors);
    (void)src.getBool(k, &errors);
    (void)src.getChoice(k, &errors);
    (void)src.getList(k, &errors);
    for (const ConfigError& e : errors) (void)e.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t cut = all.find('\0');
    std::string_view config = all.substr(0, cut);
    std::string_view admin = cut == all.npos ? std::string_view() : all.substr(cut + 1);

    ReadOptions options;
    options.hostName = "node1.example";
    ConfigErrors errors;
    std::unique_ptr<ConfigSnapshot> snap = ConfigSnapshot::fromText(config, admin, options, errors);
    for (const ConfigError& e : errors) (void)e.text();
    if (!snap) return 0;

    for (const ConfigValue* v : snap->configFile().values()) touch(snap->cluster(), *v);
    for (const SettingDef& d : all_settings()) (void)snap->cluster().getString(d.keyword);
    for (StanzaType t : {StanzaType::Machine, StanzaType::Class, StanzaType::User, StanzaType::Group,
                         StanzaType::Adapter, StanzaType::Cluster}) {
        for (const Stanza* s : snap->stanzas(t)) {
            if (snap->find_stanza(s->name().c_str(), t) == nullptr) __builtin_trap();
            for (const ConfigValue& v : s->values()) touch(*s, v);
        }
        (void)snap->find_stanza_or_default("nobody", t).getInt("maxjobs");
    }
    (void)snap->centralManagers();
    (void)snap->machineSettings().getString("address");
    return 0;
}
