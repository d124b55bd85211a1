// The process object of a program that uses the library's query and
// command calls (the command programs): it reads the configuration, knows
// which configured machine this process is and its address (connections
// to the daemons are made from it, so they can tell machines apart on one
// host), and sets up authentication. It opens no log and no listener.
//
//   ApiProcess* p = ApiProcess::create(1);   // may throw a WqError*
//   if (!p->theConfig()) ...                 // no configuration was read
//
// Unlike a daemon's, a configuration file with errors does not end the
// process: creation throws a WqError listing the faults.
#pragma once

#include <memory>

#include "base/String.h"
#include "fwork/NetProcess.h"

class ConfigSnapshot;

class ApiProcess : public WqSingleNetProcess {
public:
    // Optional start-up work of the process (an installation's hook); a
    // negative result means the command must stop.
    class StartupHook {
    public:
        virtual ~StartupHook() = default;
        virtual int setup() = 0;
    };

    // The one process object, or null before create.
    static ApiProcess* theApiProcess;
    // Makes the process object on first use (later calls return it) and
    // reads the configuration. `mode` is kept for the program. Throws a
    // WqError* (with every fault) when the configuration has errors; a
    // missing configuration file is no error (theConfig() is then null).
    static ApiProcess* create(int mode);

    ~ApiProcess() override;

    // This host's official name: the configured machine's name, else the
    // host name.
    const String& hostName() const { return machineName(); }
    // This machine's setting of `keyword` as a number (its default when
    // not written, `dflt` without a configuration).
    int machineInt(const char* keyword, int dflt) const;

    StartupHook* startupHook() const { return hook_.get(); }
    // Installs a hook (the process owns it); null removes it.
    void setStartupHook(StartupHook* hook) { hook_.reset(hook); }

    const char* myName() override { return "ApiProcess"; }
    // Reads the configuration as a command does: no log, no exit.
    void init_params() override;
    void init_printer(int) override {}

protected:
    explicit ApiProcess(int mode);

private:
    std::unique_ptr<StartupHook> hook_;
};
