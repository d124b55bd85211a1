#include "MonitorCommands.h"

#include <algorithm>
#include <cstdio>

namespace xwq {

namespace {

bool listed(const std::string& name, const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::string jobText(const JobRow& r) {
    return r.scheddHost + "." + std::to_string(r.job) + "." + std::to_string(r.step);
}

bool ownerCheck(const UserRights& u, const JobRow& r, std::vector<std::string>& messages) {
    if (r.owner == u.login) return true;
    messages.push_back("7846-052 You do not own Job " + std::to_string(r.job) + "." + std::to_string(r.step) +
                       ".  Access to this job denied.\n");
    return false;
}

bool classOrGroupAdmin(const UserRights& u, const JobRow& r) {
    return listed(r.jobClass, u.adminClasses) || listed(r.group, u.adminGroups);
}

}  // namespace

Access accessOf(JobOp op) {
    switch (op) {
        case JobOp::SystemHold:
            return Access::Admin;
        case JobOp::Priority:
            return Access::Owner;
        default:
            return Access::OwnerOrAdmin;
    }
}

bool mayAct(const UserRights& u, const JobRow& r, Access kind, std::vector<std::string>& messages) {
    switch (kind) {
        case Access::Owner:
            return u.admin || ownerCheck(u, r, messages);
        case Access::Admin:
            if (u.admin) return true;
            messages.push_back("7846-080 You are not a Waveqor Administrator.\n\tYou cannot access Job " + jobText(r) +
                               ".\n");
            return false;
        case Access::OwnerOrAdmin:
            if (u.admin || classOrGroupAdmin(u, r) || ownerCheck(u, r, messages)) return true;
            messages.push_back(
                "7846-081 You do not have the needed admin privileges and you do not own this job.\n\tYou cannot "
                "access Job " +
                jobText(r) + ".\n");
            return false;
        case Access::ClassOrGroupAdmin:
            if (u.admin || classOrGroupAdmin(u, r)) return true;
            messages.push_back("7846-082 You do not have the needed admin privileges.\n\tYou cannot access Job " +
                               jobText(r) + ".\n");
            return false;
    }
    return false;
}

Argv clusterOption(const std::string& cluster) {
    if (cluster.empty()) return {};
    return {"-X", cluster};
}

CommandPlan jobCommand(JobOp op, const std::string& value, const std::vector<JobRow>& selected, const UserRights& user,
                       const std::string& cluster) {
    CommandPlan plan;
    Argv argv;
    switch (op) {
        case JobOp::Cancel:
            argv = {"wqcancel"};
            break;
        case JobOp::Hold:
            argv = {"wqhold"};
            break;
        case JobOp::SystemHold:
            argv = {"wqhold", "-s"};
            break;
        case JobOp::Release:
            argv = {"wqhold", "-r"};
            break;
        case JobOp::Priority:
            // A relative change is the command's own first word; an absolute
            // one goes after -p. Either way it stays one argument.
            if (!value.empty() && (value[0] == '+' || value[0] == '-'))
                argv = {"wqprio", value};
            else
                argv = {"wqprio", "-p", value};
            break;
    }
    for (std::string& w : clusterOption(cluster)) argv.push_back(std::move(w));
    size_t added = 0;
    for (const JobRow& r : selected) {
        if (!mayAct(user, r, accessOf(op), plan.messages)) continue;
        argv.push_back(stepId(r));
        ++added;
    }
    if (added == 0) {
        plan.messages.push_back("7846-083 No valid jobs selected.  Command not sent\n");
        return plan;
    }
    plan.commands.push_back(std::move(argv));
    return plan;
}

CommandPlan jobDetails(const std::vector<JobRow>& selected, const std::string& cluster) {
    CommandPlan plan;
    if (selected.empty()) return plan;
    Argv argv{"wqq", "-l"};
    for (const JobRow& r : selected) argv.push_back(stepId(r));
    for (std::string& w : clusterOption(cluster)) argv.push_back(std::move(w));
    plan.commands.push_back(std::move(argv));
    return plan;
}

CommandPlan machineCommand(MachineOp op, const std::vector<std::string>& machines, const UserRights& user) {
    CommandPlan plan;
    Argv words;
    switch (op) {
        case MachineOp::Drain:
            words = {"drain"};
            break;
        case MachineOp::Resume:
            words = {"resume"};
            break;
        case MachineOp::Flush:
            words = {"flush"};
            break;
        case MachineOp::Suspend:
            words = {"suspend"};
            break;
        case MachineOp::Reconfig:
            words = {"reconfig"};
            break;
        case MachineOp::Recycle:
            words = {"recycle"};
            break;
        case MachineOp::Stop:
            words = {"stop"};
            break;
        case MachineOp::DrainStartd:
            words = {"drain", "startd"};
            break;
        case MachineOp::ResumeStartd:
            words = {"resume", "startd"};
            break;
        case MachineOp::DrainSchedd:
            words = {"drain", "schedd"};
            break;
        case MachineOp::ResumeSchedd:
            words = {"resume", "schedd"};
            break;
    }
    for (const std::string& m : machines) {
        if (!user.admin) {
            plan.messages.push_back("7846-059 Only the Waveqor administrator may issue Waveqor control commands\n");
            break;
        }
        Argv argv{"wqctl", "-h", m};
        argv.insert(argv.end(), words.begin(), words.end());
        plan.commands.push_back(std::move(argv));
    }
    return plan;
}

CommandPlan machineDetails(const std::vector<std::string>& machines, const std::string& cluster) {
    CommandPlan plan;
    for (const std::string& m : machines) {
        Argv argv{"wqstatus", "-l"};
        if (!cluster.empty()) argv.insert(argv.end(), {"-X", cluster, "-h"});
        argv.push_back(m);
        plan.commands.push_back(std::move(argv));
    }
    return plan;
}

std::string displayLine(const Argv& argv) {
    std::string line;
    for (const std::string& w : argv) {
        if (!line.empty()) line += ' ';
        if (!w.empty() && w.find_first_of(" \t\n'\"\\$;&|<>()`") == std::string::npos) {
            line += w;
            continue;
        }
        line += '\'';
        for (char c : w) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

}  // namespace xwq
