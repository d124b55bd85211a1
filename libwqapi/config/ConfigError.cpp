#include "config/ConfigError.h"

String ConfigError::text() const {
    if (line > 0) return String::format("%s:%d: %s", file.c_str(), line, what.c_str());
    return String::format("%s: %s", file.c_str(), what.c_str());
}

String config_errors_text(const ConfigErrors& errors) {
    String out;
    for (const ConfigError& e : errors) {
        out += e.text();
        out += '\n';
    }
    return out;
}
