// Parsing a configuration of 1,000 machines (with classes, users and
// groups), and reading settings from the parsed snapshot.
#include <benchmark/benchmark.h>

#include <string>

#include "config/ConfigSnapshot.h"

namespace {

// Builds a synthetic cluster configuration in memory, then times turning it into a snapshot and
// looking settings up in a finished snapshot. Both benchmarks hand the parser the same pair of
// generated strings, general settings and stanzas, and parse as host node0, which the stanzas make
// the central manager.
std::string config_text() {
    return "RELEASEDIR = /opt/waveq\n"
           "LOG = /var/waveq/$(host)/log\n"
           "ADMIN_FILE = Waveq_admin\n"
           "WAVEQ_ADMIN = wqadmin root\n"
           "SCHEDULER_TYPE = BACKFILL\n"
           "MACHPRIO = 0 - (LoadAvg)\n"
           "SCHEDD_INTERVAL = 60\n";
}

std::string admin_text(int machines) {
    std::string t = "default: type = machine\n\tmax_jobs_scheduled = 8\n";
    for (int i = 0; i < machines; ++i) {
        std::string n = "node" + std::to_string(i);
        t += "\n" + n + ": type = machine\n";
        t += "\taddress = 127." + std::to_string(i / 62500 % 250) + "." + std::to_string(i / 250 % 250) + "." +
             std::to_string(i % 250 + 1) + "\n";
        t += "\talias = " + n + ".cluster " + n + "-eth0\n";
        t += "\tadapter_stanzas = " + n + "-eth0\n";
        if (i == 0) t += "\tcentral_manager = true\n";
        if (i == 1) t += "\tcentral_manager = alternate\n";
        t += "\tSCHEDD_LOG = $(LOG)/" + n + "/ScheddLog\n";
        // This stanza's name has to equal the adapter_stanzas entry written above for the same
        // machine.
        t += n + "-eth0: type = adapter\n\tadapter_name = eth0\n\tnetwork_type = ethernet\n";
    }
    for (int i = 0; i < 20; ++i)
        t += "class" + std::to_string(i) + ": type = class\n\tpriority = " + std::to_string(i) + "\n\tmaxjobs = 10\n";
    for (int i = 0; i < 200; ++i)
        t += "user" + std::to_string(i) + ": type = user\n\tmaxjobs = 5\n\tdefault_class = class1 class2\n";
    for (int i = 0; i < 20; ++i) t += "group" + std::to_string(i) + ": type = group\n\tmax_total_tasks = 64\n";
    return t;
}

void BM_ParseCluster(benchmark::State& state) {
    const int machines = static_cast<int>(state.range(0));
    const std::string config = config_text();
    const std::string admin = admin_text(machines);
    ReadOptions options;
    options.hostName = "node0";
    for (auto _ : state) {
        ConfigErrors errors;
        auto snap = ConfigSnapshot::fromText(config, admin, options, errors);
        if (!snap) {
            state.SkipWithError(config_errors_text(errors).c_str());
            break;
        }
        benchmark::DoNotOptimize(snap.get());
    }
    // Counts the stanza text only, though the short general text is parsed in each iteration too.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(admin.size()));
    state.counters["machines"] = machines;
}
BENCHMARK(BM_ParseCluster)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ReadMachineSetting(benchmark::State& state) {
    ReadOptions options;
    options.hostName = "node0";
    ConfigErrors errors;
    auto snap = ConfigSnapshot::fromText(config_text(), admin_text(1000), options, errors);
    int i = 0;
    for (auto _ : state) {
        // The modulus equals the number of machines generated, so every name has a stanza.
        // Building the name is part of the timed work.
        std::string name = "node" + std::to_string(i++ % 1000);
        const SettingSource& m = snap->machineSettings(name.c_str());
        // This setting stands only in the default stanza, while SCHEDD_LOG is written in each
        // machine's own.
        benchmark::DoNotOptimize(m.getInt("max_jobs_scheduled"));
        benchmark::DoNotOptimize(m.getString("SCHEDD_LOG"));
    }
}
BENCHMARK(BM_ReadMachineSetting);

}  // namespace
