// Runs the frame's start-up steps and prints what they found: the local
// machine, its log directory and the central manager to address.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/CmdFrame.h"
#include "common/CmdHelpers.h"
#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"

namespace {
void usage() {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: Usage: wqframecheck [-?] [-H] [-v]\n", MyName);
}
void extended() {
    usage();
    dprintfx(D_ALWAYS | D_NOHEADER, "Options:\n  -?  usage\n  -H  this text\n  -v  version\n");
}
}  // namespace

int main(int argc, char** argv) {
    cmd_init("wqframecheck", kCmdOut | kCmdErr | kCmdNull);
    cmd_ascii_check(argc, argv);
    cmd_first_word(argc, argv, usage, extended);
    std::shared_ptr<const ConfigSnapshot> config = cmd_config_check();
    cmd_locate(*config);
    dprintfx(D_ALWAYS | D_NOHEADER, "host=%s\nlogdir=%s\ncm=%s\n", OfficialHostname.c_str(), LogDir ? LogDir : "",
             activeCM ? activeCM : "");
    // -X names...: one pass per cluster, showing what each pass sees.
    char** cursor = argv + 1;
    std::vector<String> names;
    bool x = *cursor != nullptr && std::string(*cursor) == "-X";
    if (x) {
        cursor++;
        GetClusters(&cursor, WqConfigRecords::cluster().get(), names);
    }
    ClusterLoop loop(names, x);
    while (loop.next()) {
        const char* list = getenv("WQ_CLUSTER_LIST");
        dprintfx(D_ALWAYS | D_NOHEADER, "pass list=%s\n", list ? list : "(unset)");
        NewLine();
    }
    const char* list = getenv("WQ_CLUSTER_LIST");
    dprintfx(D_ALWAYS | D_NOHEADER, "after list=%s\n", list ? list : "(unset)");
    cmd_exit(0);
}
