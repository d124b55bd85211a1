// The administration file: stanzas of the kinds machine, class, user, group,
// adapter and cluster.
//
//     m1: type = machine
//         address = 127.0.0.2
//         alias = m1.example m1-eth0
//
// A stanza opens with "name:" (optionally followed by one "keyword = value" on
// the same line) and holds the indented "keyword = value" lines up to the next
// stanza; "type" may stand on any of its lines. The stanza named "default" of
// a kind supplies the values the other stanzas of that kind leave out, and a
// name without a stanza resolves to it.
#pragma once

#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "base/String.h"
#include "config/ConfigError.h"
#include "config/ConfigFile.h"
#include "config/SettingSource.h"

// Stanza kinds by number. Feature and pool stanzas are not written in the
// file; the machine records register them.
enum class StanzaType : int {
    Class = 2,
    Feature = 4,
    Group = 5,
    Machine = 6,
    Pool = 8,
    User = 9,
    Adapter = 10,
    Cluster = 11,
};

// "machine", "class", ... ; nullptr for a number that is no kind.
const char* stanza_type_name(StanzaType t);
// The kind written in a "type = " line (any case); false for an unknown word.
bool stanza_type_from_name(const char* word, StanzaType& out);
// The SettingScope bit of the kind's keywords.
unsigned stanza_scope(StanzaType t);

class Stanza : public SettingSource {
public:
    Stanza(const String& name, StanzaType type, const String& file, int line);

    const String& name() const { return name_; }
    StanzaType type() const { return type_; }
    const String& file() const { return file_; }
    int line() const { return line_; }  // 0 for a "default" stanza the file does not have
    bool isDefault() const;
    // The "default" stanza of this kind (nullptr for that stanza itself).
    const Stanza* defaults() const { return defaults_; }
    // Machine stanzas: the names in "alias".
    const std::vector<String>& aliases() const { return aliases_; }

    // Only what this stanza itself says.
    const ConfigValue* own(const char* keyword) const;
    // Written in this stanza or its kind's "default" stanza; for a machine
    // stanza and a machine-wide keyword, then the configuration file.
    const ConfigValue* lookup(const char* keyword) const override;
    unsigned scopes() const override;
    String defaultText(const SettingDef& def) const override;
    // This stanza's own values, in file order.
    const std::vector<ConfigValue>& values() const { return values_; }

private:
    friend class AdminFile;
    String name_;
    StanzaType type_;
    String file_;
    int line_;
    const Stanza* defaults_ = nullptr;
    const SettingSource* parent_ = nullptr;  // the configuration file, for machine stanzas
    std::vector<ConfigValue> values_;
    std::map<String, size_t, CaseLess> index_;
    std::vector<String> aliases_;
};

class AdminFile {
public:
    static constexpr int kMaxStanzas = 200000;

    AdminFile();
    ~AdminFile();
    AdminFile(const AdminFile&) = delete;
    AdminFile& operator=(const AdminFile&) = delete;

    // Values may use the macros of `config`, and machine stanzas fall back to
    // it for machine-wide keywords; `config` must outlive this object.
    // Without it values are taken literally.
    void setConfig(const ConfigFile* config) { config_ = config; }

    bool read(const String& path, ConfigErrors& errors);
    bool readText(const String& name, std::string_view text, ConfigErrors& errors);
    // Gives every kind its "default" stanza (an empty one when the file has
    // none) and links the stanzas to it. Called by read and readText.
    void finish();

    // The stanza of that name and kind, or nullptr when the file has none.
    // Machines are matched without case, also by alias, and a full host name
    // finds the stanza of its short name.
    const Stanza* find(const char* name, StanzaType type) const;
    // The stanza of that name, or the kind's "default" stanza.
    const Stanza& findOrDefault(const char* name, StanzaType type) const;
    // The stanzas of a kind in file order, without the "default" stanza.
    std::vector<const Stanza*> stanzas(StanzaType type) const;
    // Warnings that do not make the file bad (unknown stanza keywords).
    const ConfigErrors& warnings() const { return warnings_; }
    const String& path() const { return path_; }

private:
    struct Key {
        int type;
        String name;
        bool operator<(const Key& o) const;
    };
    void parse(const String& file, std::string_view text, ConfigErrors& errors);
    void closeStanza(Stanza* s, ConfigErrors& errors);
    Stanza* defaultFor(StanzaType type);

    const ConfigFile* config_ = nullptr;
    String path_;
    std::vector<std::unique_ptr<Stanza>> stanzas_;
    std::map<Key, Stanza*> byName_;
    std::map<String, Stanza*, CaseLess> machineByAlias_;
    std::map<String, Stanza*> machineByAddress_;
    ConfigErrors warnings_;
    bool finished_ = false;
};
