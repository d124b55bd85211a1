#include "HistoryWriter.h"

#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "store/HistoryFile.h"

namespace histtest {

std::vector<JobSpec> standard_run(int n, long long base, const std::string& schedd) {
    static const char* users[] = {"alice", "bob", "carol"};
    static const char* accounts[] = {"acct1", "acct2", "acct3"};
    std::vector<JobSpec> out;
    for (int i = 1; i <= n; ++i) {
        JobSpec j;
        j.number = i;
        j.schedd = schedd;
        j.user = users[(i - 1) % 3];
        j.account = accounts[(i - 1) % 3];
        j.jobClass = i % 2 ? "small" : "large";
        j.group = i % 2 ? "g1" : "g2";
        j.queued = base + 60LL * i;
        if (i % 10 != 0) {
            j.started = j.queued + 10;
            j.completed = j.started + 100;
            j.cpuSeconds = i;
            j.hosts = {i % 2 ? "node1.test" : "node2.test"};
        }
        out.push_back(j);
    }
    return out;
}

bool write_history(const std::string& path, const std::vector<JobSpec>& jobs) {
    HistoryFile::setAccountingFlags(HistoryFile::JOB_ACCOUNTING);
    JobHistoryFile h(path.c_str());
    for (const JobSpec& spec : jobs) {
        Job* job = Job::_allocFcn();
        job->get_ref("history test");
        job->setNumber(spec.number);
        job->setName(String::format("job%d", spec.number));
        job->setScheddHost(spec.schedd.c_str());
        job->setSubmitHost(spec.schedd.c_str());
        job->setQueueTime(spec.queued);
        job->setCredential(new Credential(spec.user.c_str(), 1001, spec.unixGroup.c_str(), 50));
        Step* step = Step::_allocFcn();
        step->setNumber(0);
        step->setName("step0");
        step->stepVars().group = spec.group.c_str();
        step->stepVars().jobClass = spec.jobClass.c_str();
        step->stepVars().account = spec.account.c_str();
        step->dispatchTime = static_cast<int>(spec.started);
        step->startTime = static_cast<int>(spec.started);
        step->completionDate = static_cast<int>(spec.completed);
        step->setState(spec.started ? Step::COMPLETED : Step::REMOVED);
        step->usageTotal.edit().usage.ru_utime.tv_sec = spec.cpuSeconds;
        step->starterUsageTotal.edit().usage.ru_stime.tv_sec = spec.started ? 1 : 0;
        for (const std::string& host : spec.hosts) step->addMachine(Machine::get_machine(host.c_str()));
        job->addStep(step);
        h.append(job);
        job->rel_ref("history test");
    }
    h.close();
    // Each job read is the callback's: held and released.
    int n = JobHistoryFile::read(path.c_str(), [](Job* j) {
        j->get_ref("history test");
        j->rel_ref("history test");
        return 0;
    });
    return n >= static_cast<int>(jobs.size());
}

}  // namespace histtest
