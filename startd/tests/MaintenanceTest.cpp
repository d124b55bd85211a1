// The start daemon's upkeep in process: what the start-up scan of the
// execute directory keeps and removes (never following a link), the
// decision on a job prolog or epilog the daemon cannot execute and the
// administrators' mail about it, and the notice to the master when the
// central manager stops answering.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "StartdTestTools.h"
#include "core/Startd.h"
#include "proc/Mailer.h"
#include "starters/ExecuteDir.h"

namespace {

using startdtest::exists;
using startdtest::read_file;

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

struct TempDir : startdtest::ScratchDir {
    TempDir() : ScratchDir("/tmp/wq_upkeep_") {}
};

// ---- the execute directory at start-up --------------------------------------------

TEST(ExecuteEntries, EachEntryIsJudgedByItsNameItsKindAndItsStepsStatusFile) {
    using startd::EntryKind;
    using startd::ExecuteEntry;
    struct Case {
        const char* name;
        EntryKind kind;
        ExecuteEntry want;
    };
    const Case cases[] = {
        {".", EntryKind::Directory, ExecuteEntry::Keep},
        {"..", EntryKind::Directory, ExecuteEntry::Keep},
        {"job_status.s1.1.0", EntryKind::RegularFile, ExecuteEntry::Keep},
        // A status file is only ever a regular file the daemon made.
        {"job_status.s1.1.0", EntryKind::Other, ExecuteEntry::RemoveFile},
        {"job_status.s9.1.0", EntryKind::Directory, ExecuteEntry::RemoveDirectory},
        {"job_usage.s1.1.0", EntryKind::RegularFile, ExecuteEntry::Keep},
        {"job_usage.s1.1.0", EntryKind::Other, ExecuteEntry::RemoveFile},
        {"job_usage.s2.1.0", EntryKind::RegularFile, ExecuteEntry::RemoveFile},
        {"job_usage", EntryKind::RegularFile, ExecuteEntry::RemoveFile},
        {"s1.1.0", EntryKind::Directory, ExecuteEntry::Keep},
        {"s3.1.0", EntryKind::Directory, ExecuteEntry::RemoveDirectory},
        {"notastep", EntryKind::Directory, ExecuteEntry::RemoveDirectory},
        {"terminated", EntryKind::Directory, ExecuteEntry::Keep},
        {"terminated", EntryKind::RegularFile, ExecuteEntry::RemoveFile},
        // The spare status files' directory judges its own entries.
        {"spare", EntryKind::Directory, ExecuteEntry::Keep},
        {"spare", EntryKind::RegularFile, ExecuteEntry::RemoveFile},
        {"spare", EntryKind::Other, ExecuteEntry::RemoveFile},
        {"core", EntryKind::RegularFile, ExecuteEntry::Keep},
        {"core.123", EntryKind::RegularFile, ExecuteEntry::RemoveFile},
        {"x", EntryKind::RegularFile, ExecuteEntry::RemoveFile},
        // A link is removed as a link, whatever it names.
        {"s1.1.0", EntryKind::Other, ExecuteEntry::RemoveFile},
    };
    const auto has_status = [](const String& id) { return id == "s1.1.0"; };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " kind " << static_cast<int>(c.kind));
        EXPECT_EQ(startd::execute_entry(c.name, c.kind, has_status), c.want);
    }
}

using ExecuteDirScan = TempDir;

TEST_F(ExecuteDirScan, OrphansGoAStepsOwnFilesStayAndNoLinkIsFollowed) {
    const std::string exec = dir + "/execute";
    const std::string outside = dir + "/outside";
    ASSERT_EQ(::mkdir(exec.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    write_file(outside + "/keep.txt", "not the daemon's\n");
    ASSERT_EQ(::mkdir((exec + "/terminated").c_str(), 0755), 0);
    write_file(exec + "/terminated/job_status.node2.7.0", "ended\n");
    write_file(exec + "/job_status.node2.1.0", "status\n");
    write_file(exec + "/job_usage.node2.1.0", "usage\n");
    write_file(exec + "/job_usage.node2.2.0", "usage of a gone step\n");
    ASSERT_EQ(::mkdir((exec + "/node2.1.0").c_str(), 0700), 0);
    write_file(exec + "/node2.1.0/a.out", "x\n");
    ASSERT_EQ(::mkdir((exec + "/node2.3.0").c_str(), 0700), 0);
    write_file(exec + "/node2.3.0/a.out", "x\n");
    // Inside an orphaned directory, a link to a directory elsewhere.
    ASSERT_EQ(::symlink(outside.c_str(), (exec + "/node2.3.0/escape").c_str()), 0);
    write_file(exec + "/x", "stray\n");
    write_file(exec + "/core", "a core dump\n");
    // Planted links: as a step directory, as a status file and as the
    // usage file of a step that has a status file.
    ASSERT_EQ(::symlink(outside.c_str(), (exec + "/node2.4.0").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (exec + "/job_status.node2.5.0").c_str()), 0);
    write_file(exec + "/job_status.node2.6.0", "status\n");
    ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (exec + "/job_usage.node2.6.0").c_str()), 0);

    LogCapture log(D_ALWAYS);
    EXPECT_EQ(startd::cleanup_execute_dir(exec.c_str()), 6);
    for (const char* kept : {"terminated", "terminated/job_status.node2.7.0", "job_status.node2.1.0",
                             "job_usage.node2.1.0", "node2.1.0/a.out", "core", "job_status.node2.6.0"})
        EXPECT_TRUE(exists(exec + "/" + kept)) << kept;
    for (const char* gone :
         {"job_usage.node2.2.0", "node2.3.0", "x", "node2.4.0", "job_status.node2.5.0", "job_usage.node2.6.0"})
        EXPECT_FALSE(exists(exec + "/" + gone)) << gone;
    // What the links named is untouched.
    EXPECT_EQ(read_file(outside + "/keep.txt"), "not the daemon's\n");
    EXPECT_EQ(log.count("Cleanup: erasing " + exec + "/x"), 1);
    EXPECT_EQ(log.count("Cleanup_dir: Job node2.3.0 Removing directory."), 1);
    // A second scan finds nothing more to do.
    EXPECT_EQ(startd::cleanup_execute_dir(exec.c_str()), 0);
    errno = 0;
    EXPECT_EQ(startd::cleanup_execute_dir((dir + "/missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

// ---- the job prolog and epilog ------------------------------------------------------

using SitePrograms = TempDir;

TEST_F(SitePrograms, OneTheDaemonCannotExecuteEndsItAtStartUpAndDrainsItLater) {
    using startd::SiteProgramVerdict;
    write_file(dir + "/runs", "#!/bin/sh\nexit 0\n", 0755);
    write_file(dir + "/plain", "#!/bin/sh\nexit 0\n", 0644);
    struct Case {
        std::string path;
        bool first;
        SiteProgramVerdict want;
        int err;
    };
    const Case cases[] = {
        {"", true, SiteProgramVerdict::Fine, 0},
        {"", false, SiteProgramVerdict::Fine, 0},
        {dir + "/runs", true, SiteProgramVerdict::Fine, 0},
        {dir + "/runs", false, SiteProgramVerdict::Fine, 0},
        {dir + "/plain", true, SiteProgramVerdict::Abort, EACCES},
        {dir + "/plain", false, SiteProgramVerdict::Drain, EACCES},
        {dir + "/missing", true, SiteProgramVerdict::Abort, ENOENT},
        {dir + "/missing", false, SiteProgramVerdict::Drain, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.path << " first " << c.first);
        int err = 0;
        EXPECT_EQ(startd::check_site_program(c.path.c_str(), c.first, &err), c.want);
        EXPECT_EQ(err, c.err);
    }
}

TEST(SiteProgramMail, TellsTheAdministratorsWhatFailedWhereAndHowToResume) {
    LocalMailer mail;
    startd::compose_site_program_mail(mail, "root wqadmin ", "job_epilog", "/opt/site/epilog", "Waveq_startd", "node1");
    ASSERT_EQ(mail.recipients().size(), 2u);
    EXPECT_STREQ(mail.recipients()[0].c_str(), "root");
    EXPECT_STREQ(mail.recipients()[1].c_str(), "wqadmin");
    EXPECT_STREQ(mail.subject().c_str(), "Waveqor Reconfig Problem");
    const std::string body = mail.body().c_str();
    const std::string want =
        "Error accessing job_epilog file: \"/opt/site/epilog\" on \"node1\"\n"
        "The Waveq_startd daemon on \"node1\" is being drained.\n\n"
        "Please verify that the prolog/epilog file indicated exists on this machine,\n"
        "that the file is in the correct directory, and that the directory and the \n"
        "file have the correct access permissions.  If the file is not going to be \n"
        "available on the machine, remove the specification in the the Waveq_config file.\n\n\n"
        "Once the prolog/epilog problem has been corrected, use the following  \n"
        "procedure to resume the startd: \n\n"
        "\texec:  wqctl -h <host> reconfig.\n"
        "\tverify in all of the logs that there are no more errors - if any errors \n"
        "\t\tare found, the errors need to be fixed and the machine need to be reconfig-ed\n\n"
        "\tWhen reconfig has been executed with out any errors,\n\n"
        "\texec:  wqctl -h <host> resume.\n";
    EXPECT_EQ(body, want);
    // A path with a line end cannot add a header: only the body carries it.
    LocalMailer odd;
    startd::compose_site_program_mail(odd, "root", "job_prolog", "/tmp/a\nSubject: x", "Waveq_startd", "node1");
    EXPECT_STREQ(odd.subject().c_str(), "Waveqor Reconfig Problem");
    const std::string message = odd.message().c_str();
    const size_t headers_end = message.find("\n\n");
    ASSERT_NE(headers_end, std::string::npos);
    EXPECT_GT(message.find("\nSubject: x"), headers_end);
}

// ---- the central manager's silence ------------------------------------------------------

TEST(CentralManagerRecovery, OnlyBeyondTheThresholdIsTheMasterTold) {
    Startd d;
    EXPECT_EQ(d.cmTimeoutThreshold(), 1800);  // six beats of five minutes without a configuration
    d.setCmTimeoutThreshold(60);
    LogCapture log(D_ALWAYS);
    d.cmRecovery(String("cm1"), 60);
    EXPECT_EQ(log.count("cmRecovery:"), 0);
    d.cmRecovery(String("cm1"), 61);
    EXPECT_EQ(log.count("cmRecovery: CM \"cm1\" timed out after 61 seconds."), 1);
    // This process has no machine record of its own: nobody to queue to.
    EXPECT_EQ(log.count("cmRecovery: Unable to queue CMtimeout to "), 1);
}

}  // namespace
