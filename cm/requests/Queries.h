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
    // Between two machines, with no machine lock held: the copies written
    // once there are enough of them; 0 when a write failed.
    static int write_copies(void* handler);

private:
    // Writes the copies taken so far and forgets them; false (and nothing
    // more is written) once a write failed.
    bool flush_copies();

    // The records taken under the machines' locks, written after.
    struct Copy {
        String name;
        EncodedElement record;
    };
    std::vector<Copy> copies_;
    // The configuration every machine of this answer is read against.
    std::shared_ptr<const ConfigSnapshot> config_;
    bool write_failed_ = false;
};

class QueryClusters : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
    static int send_status_all(cmMachine* m, void* handler);
};
