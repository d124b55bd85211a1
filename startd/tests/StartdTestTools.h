// Small helpers the start daemon's unit tests share: settings from a map
// and reading files back.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "config/SettingSource.h"

namespace startdtest {

// The settings of a machine: each keyword its value, read from "test".
class Settings : public SettingSource {
public:
    explicit Settings(std::map<std::string, std::string> values) {
        for (auto& [k, v] : values) values_[k] = ConfigValue{String(k.c_str()), String(v.c_str()), String("test"), 1};
    }
    const ConfigValue* lookup(const char* keyword) const override {
        auto it = values_.find(keyword);
        return it == values_.end() ? nullptr : &it->second;
    }
    unsigned scopes() const override { return kScopeMachine; }

private:
    std::map<std::string, ConfigValue> values_;
};

// Whether anything (a dangling link too) stands at `path`.
inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace startdtest
