// The job, machine and cluster queries of the central manager.
#pragma once

#include <memory>
#include <vector>

#include "base/String.h"
#include "core/UserCommands.h"
#include "model/EncodedElement.h"

class ConfigSnapshot;

class QueryParms;
class cmMachine;

class QueryJobs : public UserCommand {
public:
    using UserCommand::UserCommand;
    ~QueryJobs() override;
    int enableRoute(Element* e) override;
    Vector<int>* specificationVector() override;
    void do_command() override;
    int validateFailure() override;
    int check_step(cmStep* s) override;

private:
    QueryParms* parms_ = nullptr;
};

class QueryMachines : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
    static int send_status_all(cmMachine* m, void* handler);

private:
    // The records taken under the machines' locks, written after.
    struct Copy {
        String name;
        EncodedElement record;
    };
    std::vector<Copy> copies_;
    // The configuration every machine of this answer is read against.
    std::shared_ptr<const ConfigSnapshot> config_;
};

class QueryClusters : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
    static int send_status_all(cmMachine* m, void* handler);
};
