// QueryClasses (119) from wqclass: per job class, the slots the cluster's
// machines offer and the slots free now, with the limits that constrain
// them (trans/BodiesClassQuery.h). Read only; any authenticated user.
#pragma once

#include "core/UserCommands.h"
#include "trans/BodiesClassQuery.h"

class cmMachine;

class QueryClassesInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
    // Adds one machine's run classes to the answer. The caller holds the
    // machine's lock for reading.
    void AddMachineClasses(cmMachine* m);
    const wq::ClassSlotsAnswer& answer() const { return answer_; }

private:
    static int add_machine(cmMachine* m, void* self);
    wq::ClassSlotsAnswer answer_;
};
