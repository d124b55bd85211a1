// What keeps a daemon under a fuzzer from sending anything out of the
// process. Two layers: every port setting of the table is written as 0, so
// the daemon's own orders and reports are dropped before a queue is made
// (an unset port is the setting's default, a real port); and, where the
// process may, it moves to a network of its own with no interface up, so
// that a host and port a fuzzed record names cannot be reached either.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "config/Settings.h"

namespace wqfuzz {

// "KEYWORD = 0" for each port setting, one a line, for a configuration file.
inline std::string no_port_settings() {
    std::string out;
    for (const SettingDef& d : all_settings()) {
        const std::string_view k = d.keyword;
        if (d.type == SettingType::Int && k.size() > 5 && k.substr(k.size() - 5) == "_PORT")
            out.append(k).append(" = 0\n");
    }
    return out;
}

// Called before the daemon starts a thread (its threads inherit the
// network). Without the privilege, the port settings alone stand and the
// run says so once.
inline void isolate_network() {
    if (::unshare(CLONE_NEWNET) != 0)
        std::fprintf(stderr, "fuzz: no network of its own (%s); only the port settings keep traffic in\n",
                     std::strerror(errno));
}

}  // namespace wqfuzz
