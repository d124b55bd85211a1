// The user proxy's pipe protocol, both ends: the proxy's command line; the
// user stage in a child process (as an unprivileged user when the test runs
// as root) talking over real pipes to the daemon's side; malformed input on
// either end refused without a crash.
#include "cluster/UserProxyPipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jcf/JobCommandFile.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "store/FileTransfer.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace fs = std::filesystem;
using namespace wq::proxy;

namespace {

// ---- the command line ----------------------------------------------------

struct OptionCase {
    std::vector<const char*> args;  // after the program
    int status;                     // of parse_options
    int flags;
    const char* mode;  // the user stage's operation argument
};

TEST(UserProxyOptions, TheCommandLineSetsTheStageAndTheOperation) {
    // In the accepted rows -i or -f picks the stage and one more argument gives the operation.
    // Read and write together must be written -rw; as two separate options they are refused in
    // either order. The -p argument packs five words into one: the option, a directory, a number,
    // a host and a step count, with -w as an optional sixth.
    const OptionCase cases[] = {
        {{"-i", "-p /home/u/sub 12 hostA 2"}, 0, kRootStage | kParse, "-p /home/u/sub 12 hostA 2"},
        {{"-i", "-p /home/u/sub 12 hostA 2 -w"}, 0, kRootStage | kParse | kWrite, "-p /home/u/sub 12 hostA 2 -w"},
        {{"-i", "-rw"}, 0, kRootStage | kRead | kWrite, "-rw"},
        {{"-i", "-d"}, 0, kRootStage | kDelete, "-d"},
        {{"-f", "-r"}, 0, kUserStage | kRead, "-r"},
        {{"-f", "-w"}, 0, kUserStage | kWrite, "-w"},
        {{"-r", "-w"}, kExitUsage, 0, ""},
        {{"-w", "-r"}, kExitUsage, 0, ""},
        {{"-rx"}, kExitUsage, 0, ""},
        {{"-i", "-f"}, kExitUsage, 0, ""},
        {{"-f", "-i"}, kExitUsage, 0, ""},
        {{"-d", "-w"}, kExitUsage, 0, ""},
        {{"-q"}, kExitUsage, 0, ""},
        {{}, kExitUsage, 0, ""},
        // A -p argument that cannot be read as its five words.
        {{"-i", "-p /dir notanumber hostA 2"}, kExitUsage, 0, ""},
        {{"-i", "-p /dir 12 hostA"}, kExitUsage, 0, ""},
        {{"-i", "-p /dir 12 hostA 2 -x"}, kExitUsage, 0, ""},
    };
    for (const OptionCase& c : cases) {
        // The argument vector starts with a full path so that the program name can be seen to lose
        // its directory.
        std::vector<const char*> argv = {"/usr/bin/wquserproxy"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string what;
        for (const char* a : c.args) what += std::string(" [") + a + "]";
        SCOPED_TRACE(what);
        Options o;
        String why;
        ASSERT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), o, &why), c.status) << why.c_str();
        // Holds for refused command lines too, so the program name is set even when parsing fails.
        EXPECT_STREQ(o.program.c_str(), "wquserproxy");
        if (c.status != 0) continue;
        EXPECT_EQ(o.flags, c.flags);
        // The operation is turned back into the text form in which the user stage receives it.
        EXPECT_STREQ(mode_argument(o).c_str(), c.mode);
    }
    // -v after valid options is the version; after an invalid one the usage
    // comes first.
    Options o;
    const char* v[] = {"wquserproxy", "-i", "-v"};
    // A null message pointer is accepted, both here and with the invalid option below.
    EXPECT_EQ(parse_options(3, v, o, nullptr), 0);
    EXPECT_TRUE(o.version);
    const char* bad[] = {"wquserproxy", "-q", "-v"};
    EXPECT_EQ(parse_options(3, bad, o, nullptr), kExitUsage);
}

TEST(UserProxyOptions, AParseArgumentHoldsNoBlankInItsNames) {
    EXPECT_STREQ(parse_argument("/home/u", 5, "hostA", 1, false).c_str(), "-p /home/u 5 hostA 1");
    EXPECT_STREQ(parse_argument("/home/u", 5, "hostA", 1, true).c_str(), "-p /home/u 5 hostA 1 -w");
    // The words are separated by blanks, so "/home/a b" would become two of them and move the rest
    // along. An empty string is returned instead, as it is for an empty directory or one of 2000
    // characters.
    EXPECT_TRUE(parse_argument("/home/a b", 5, "hostA", 1, false).empty());
    EXPECT_TRUE(parse_argument("", 5, "hostA", 1, false).empty());
    EXPECT_TRUE(parse_argument(String(std::string(2000, 'd').c_str()), 5, "hostA", 1, false).empty());
}

// ---- messages ------------------------------------------------------------

TEST(UserProxyMessages, ACredentialTravelsAndAnotherRecordIsRefused) {
    auto* mem = new MemoryDesc;
    {
        WqStream s(mem);
        Credential c(String("alice"), 1234, String("staff"), 50);
        ASSERT_TRUE(write_credential(s, c));
        // The reader gets a memory stream of its own over the written bytes, so it starts at their
        // beginning.
        WqStream in(new MemoryDesc(mem->data(), mem->size()));
        Credential* back = read_credential(in);
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back->uname().c_str(), "alice");
        EXPECT_EQ(back->uid(), 1234u);
        // Takes a reference and drops it at once. The job that read_job returns in the next test
        // is dropped without being taken first, so the two readers hand over their records
        // differently.
        back->get_ref("test");
        back->rel_ref("test");
    }
    // A job where the credential belongs.
    auto* other = new MemoryDesc;
    WqStream s(other);
    Job* job = new Job;
    job->get_ref("test");
    ASSERT_TRUE(write_job(s, *job));
    job->rel_ref("test");
    WqStream in(new MemoryDesc(other->data(), other->size()));
    // The record is well formed but of another kind, so the reader has to check what it was sent
    // and not just whether it decodes.
    EXPECT_EQ(read_credential(in), nullptr);
}

TEST(UserProxyMessages, AJobBetweenClustersKeepsWhereItsSubmitterWaits) {
    auto* mem = new MemoryDesc;
    WqStream s(mem);
    Job* job = new Job;
    job->get_ref("test");
    job->clusterList.insert(String("cluster2"));
    job->origHost = "127.0.0.9";
    job->returnPort = 40123;
    job->submitDir = "/home/alice/jobs";
    ASSERT_TRUE(write_job(s, *job));
    job->rel_ref("test");
    WqStream in(new MemoryDesc(mem->data(), mem->size()));
    Job* back = read_job(in);
    ASSERT_NE(back, nullptr);
    // These three fields tell where the submitter waits, so they have to survive both the writing
    // and the reading.
    EXPECT_STREQ(back->origHost.c_str(), "127.0.0.9");
    EXPECT_EQ(back->returnPort, 40123);
    EXPECT_STREQ(back->submitDir.c_str(), "/home/alice/jobs");
    back->rel_ref("test");
}

TEST(UserProxyMessages, MalformedBytesAreRefusedWithoutACrash) {
    const std::string inputs[] = {
        std::string(),
        std::string("\x80\x00\x00\x04\xff\xff\xff\xff", 8),
        std::string("\x80\x00\x00\x08\x7f\xff\xff\xff\x00\x00\x00\x05", 12),  // a list of 2^31 names
        std::string("\x80\x00\x00\x08\x00\x00\x00\x02\x00\x00\x00\x05", 12),  // two names that are not there
        std::string("\x00\x00\x00\x10garbage", 11),                           // a fragment that never ends
        std::string(64, '\xee'),
    };
    // Each input goes to all four readers, with a new stream each time because a reader moves the
    // position in it.
    for (const std::string& bytes : inputs) {
        {
            WqStream s(new MemoryDesc(bytes.data(), bytes.size()));
            Vector<String> names;
            EXPECT_FALSE(read_list(s, names));
        }
        {
            WqStream s(new MemoryDesc(bytes.data(), bytes.size()));
            EXPECT_EQ(read_credential(s), nullptr);
        }
        {
            WqStream s(new MemoryDesc(bytes.data(), bytes.size()));
            EXPECT_EQ(read_job(s), nullptr);
        }
        {
            WqStream s(new MemoryDesc(bytes.data(), bytes.size()));
            int v = 0;
            String t;
            // Some of these bytes may decode as an acknowledgement, so success is allowed here. An
            // empty stream is the one input that must not give one.
            if (read_ack(s, v, t)) {
                EXPECT_NE(bytes.size(), 0u);
            }
        }
    }
    // A list longer than the bound is refused, one within it is read.
    auto* mem = new MemoryDesc;
    WqStream out(mem);
    Vector<String> many;
    // One name above the bound. The writer sends it without complaint, so the limit is applied by
    // the reader.
    for (int i = 0; i < kMaxNames + 1; ++i) many.insert(String("n"));
    ASSERT_TRUE(write_lists(out, many));
    WqStream in(new MemoryDesc(mem->data(), mem->size()));
    Vector<String> got;
    EXPECT_FALSE(read_list(in, got));
}

// ---- the user stage against the daemon's side -----------------------------

class ProxyStage : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wq_proxy_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The stage runs as an unprivileged user: it must reach its files.
        ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    }
    void TearDown() override {
        // A test that stopped at a failed assertion leaves its child running. It is ended and
        // waited for before the directory is removed under it.
        if (pid_ > 0) finish();
        fs::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::ofstream(path(name), std::ios::trunc) << text;
        ::chmod(path(name).c_str(), mode);
    }

    // Starts the user stage with `args` in a child; to_ and from_ are the
    // daemon's ends.
    void start(std::vector<const char*> args) {
        // The program name and -f are supplied here, so callers give just the operation. The
        // options are parsed before the fork, and a bad argument therefore fails in the test
        // process.
        std::vector<const char*> argv = {"/usr/bin/wquserproxy", "-f"};
        argv.insert(argv.end(), args.begin(), args.end());
        Options o;
        ASSERT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), o, nullptr), 0);
        // Two pipes, one for each direction: down carries requests to the stage, up carries its
        // answers back.
        int down[2], up[2];
        ASSERT_EQ(::pipe(down), 0);
        ASSERT_EQ(::pipe(up), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        // The child closes the daemon's ends first. If it kept the write end of its own input, it
        // would not see the end of that input when the daemon closes. It leaves through _exit, so
        // the test framework's cleanup and buffered output inherited from the parent are not run a
        // second time.
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            // The group is changed before the user, because after setuid the process no longer has
            // the right to change its group. Status 99 marks a failure to drop the identity.
            if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
            WqStream in(new FileDesc(down[0]));
            WqStream out(new FileDesc(up[1]));
            Stage st;
            st.in = &in;
            st.out = &out;
            st.options = o;
            // The stage's temporary files go under the test directory, where the test can look for
            // leftovers.
            st.tempRoot = String(dir_.c_str());
            // The stage gets its parser as a function. This one makes the process's own credential
            // the owner, which after the change above is the unprivileged user, and takes the
            // submit directory from the -p argument. Faults are joined into the messages one per
            // line, and the parser's result is passed on.
            st.parse = [](const String& file, const Options& opt, Job** job, String& messages) {
                std::unique_ptr<Credential> self(Credential::fromProcess());
                JcfOptions jo;
                jo.owner = self.get();
                jo.checkFiles = false;
                jo.submitCwd = opt.submitDir;
                JcfErrors faults;
                const int rc = jcf_parse_file(file.c_str(), jo, job, faults);
                for (const JcfError& f : faults) messages += f.text() + "\n";
                return rc;
            };
            ::_exit(run_user_stage(st));
        }
        ::close(down[0]);
        ::close(up[1]);
        // The parent keeps the opposite ends, having closed the child's.
        to_ = std::make_unique<WqStream>(new FileDesc(down[1]));
        from_ = std::make_unique<WqStream>(new FileDesc(up[0]));
        to_->encode();
        from_->decode();
        // The daemon side works on these two streams. finish() destroys them, so side_ must not be
        // used again until start() has made a new one.
        side_ = std::make_unique<DaemonSide>(*to_, *from_, String("hostT"));
    }
    // The first thing a stage sends is a flag, 1 when it is ready. It has to be taken off the
    // stream before any other answer can be read.
    void ready() {
        int v = -9;
        ASSERT_TRUE(read_flag(*from_, v, false));
        ASSERT_EQ(v, 1);
    }
    // The stage's exit status.
    int finish() {
        // The pipes are closed before the wait. A stage still reading then meets the end of its
        // input; otherwise both processes could wait for each other.
        to_.reset();
        from_.reset();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Keeps TearDown from waiting again for a child that is already collected.
        pid_ = -1;
        // Gives -1 for a stage ended by a signal, which no exit status can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir_;
    pid_t pid_ = -1;
    std::unique_ptr<WqStream> to_, from_;
    std::unique_ptr<DaemonSide> side_;
};

struct ParseCase {
    const char* what;
    const char* jcf;
    int steps;   // the step count the daemon holds
    int result;  // of getJob
    const char* text;
};

TEST_F(ProxyStage, TheJobCommandFileIsParsedAsTheUserAndItsJobComesBack) {
    const ParseCase cases[] = {
        {"a good file", "# @ executable = /bin/true\n# @ queue\n", 1, 0, ""},
        {"a step more than the daemon holds", "# @ executable = /bin/true\n# @ queue\n# @ queue\n", 1, -1,
         "encountered an error during remote job submission parsing"},
        {"a file that does not parse", "# @ executable = /bin/true\n# @ notakeyword = 1\n# @ queue\n", 1, -1, ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        write("job.cmd", c.jcf);
        // The string is named because start() keeps a pointer into it. For one step it reads "-p",
        // the directory, 7, hostA and 1.
        const std::string arg = "-p " + dir_ + " 7 hostA " + std::to_string(c.steps);
        // A failed ASSERT inside start() or ready() returns from that function alone. The wrapper
        // stops the test as well, before it talks to a stage that is not there.
        ASSERT_NO_FATAL_FAILURE(start({arg.c_str()}));
        ASSERT_NO_FATAL_FAILURE(ready());
        String error;
        ASSERT_EQ(side_->sendJobCommandFile(String(path("job.cmd").c_str()), error), 0) << error.c_str();
        Job* job = nullptr;
        // In the second row two queue lines make two steps while the argument says one, so the job
        // is refused although the file itself parses.
        EXPECT_EQ(side_->getJob(job, error), c.result);
        if (c.result == 0) {
            ASSERT_NE(job, nullptr);
            EXPECT_EQ(job->stepCount(), 1);
            // Drops the reference that came with the job.
            job->rel_ref("test");
        } else {
            EXPECT_EQ(job, nullptr);
            EXPECT_NE(std::string(error.c_str()).find(c.text), std::string::npos) << error.c_str();
        }
        // Waits for the stage to end, so that the search for leftovers does not run while it may
        // still be cleaning up.
        finish();
        // The job command file's private directory is gone.
        for (const auto& e : fs::directory_iterator(dir_))
            EXPECT_EQ(e.path().filename().string().rfind("wqjcf.", 0), std::string::npos) << e.path();
    }
}

TEST_F(ProxyStage, CopyAndDeleteAcknowledgeWhatTheyDid) {
    // Copy lists of unequal length: nothing is touched.
    write("a", "alpha");
    ASSERT_NO_FATAL_FAILURE(start({"-rw"}));
    ASSERT_NO_FATAL_FAILURE(ready());
    String error;
    Vector<String> src, dst;
    src.insert(String(path("a").c_str()));
    // Sending succeeds even though the lists hold one name and none. The stage compares them, and
    // its refusal arrives in the acknowledgement.
    ASSERT_EQ(side_->sendLists(src, &dst, error), 0);
    EXPECT_EQ(side_->receiveAck("copy", error), -2);
    EXPECT_NE(std::string(error.c_str())
                  .find("The number of source files 1, does not match the number of "
                        "destination files 0"),
              std::string::npos)
        << error.c_str();
    EXPECT_EQ(finish(), kExitCopy);

    // Three pairs, the second failing: the third is still copied, the first
    // and second destinations are removed.
    write("c", "gamma", 04755);
    ASSERT_NO_FATAL_FAILURE(start({"-rw"}));
    ASSERT_NO_FATAL_FAILURE(ready());
    Vector<String> s3, d3;
    for (const char* n : {"a", "missing", "c"}) s3.insert(String(path(n).c_str()));
    for (const char* n : {"a.out", "b.out", "c.out"}) d3.insert(String(path(n).c_str()));
    // Cleared so that the text of the previous failure cannot satisfy the search below.
    error = String();
    ASSERT_EQ(side_->sendLists(s3, &d3, error), 0);
    EXPECT_EQ(side_->receiveAck("copy", error), -2);
    EXPECT_NE(std::string(error.c_str()).find("is unable to open input file"), std::string::npos) << error.c_str();
    EXPECT_EQ(finish(), kExitCopy);
    EXPECT_FALSE(fs::exists(path("a.out")));
    EXPECT_FALSE(fs::exists(path("b.out")));
    ASSERT_TRUE(fs::exists(path("c.out")));
    struct stat st {};
    ASSERT_EQ(::stat(path("c.out").c_str(), &st), 0);
    // The set-user-ID bit is part of the expected mode: the source was written with 04755 and the
    // copy keeps all of it.
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    // When the test runs as root, the copy belongs to the user the stage changed to, which shows
    // that the child made it.
    EXPECT_EQ(st.st_uid, ::getuid() == 0 ? 65534u : ::getuid());

    // Delete two names, the first missing: the second goes all the same.
    ASSERT_NO_FATAL_FAILURE(start({"-d"}));
    ASSERT_NO_FATAL_FAILURE(ready());
    Vector<String> del;
    del.insert(String(path("nothere").c_str()));
    // This file was left by the copy above, so the two parts of the test must stay in this order.
    del.insert(String(path("c.out").c_str()));
    error = String();
    ASSERT_EQ(side_->sendLists(del, nullptr, error), 0);
    EXPECT_EQ(side_->receiveAck("delete", error), -2);
    EXPECT_NE(std::string(error.c_str()).find("Unlink of file " + path("nothere") + " failed"), std::string::npos)
        << error.c_str();
    EXPECT_EQ(finish(), kExitDelete);
    EXPECT_FALSE(fs::exists(path("c.out")));

    // Empty lists are done at once.
    ASSERT_NO_FATAL_FAILURE(start({"-rw"}));
    ASSERT_NO_FATAL_FAILURE(ready());
    Vector<String> none;
    // One empty vector serves as both lists: the counts are equal, nothing is copied, and the
    // acknowledgement is 0.
    ASSERT_EQ(side_->sendLists(none, &none, error), 0);
    EXPECT_EQ(side_->receiveAck("copy", error), 0);
    EXPECT_EQ(finish(), kExitOk);
}

TEST_F(ProxyStage, ANameListThatCannotBeReadIsAnsweredWithItsText) {
    ASSERT_NO_FATAL_FAILURE(start({"-d"}));
    ASSERT_NO_FATAL_FAILURE(ready());
    // A record that is no name list.
    to_->encode();
    // A negative count written straight to the stream, past sendLists, in a record that is
    // otherwise complete. The stage reports it and ends with the status for unreadable lists.
    int count = -5;
    ASSERT_TRUE(to_->route(count));
    ASSERT_TRUE(to_->endofrecord(true));
    String error;
    EXPECT_EQ(side_->receiveAck("delete", error), -2);
    EXPECT_NE(std::string(error.c_str()).find("wquserproxy is unable to read vector of filenames from Schedd"),
              std::string::npos)
        << error.c_str();
    EXPECT_EQ(finish(), kExitLists);
}

TEST_F(ProxyStage, FilesAreSentAndReceivedUntilOneCannotBe) {
    write("one", "first file");
    ASSERT_NO_FATAL_FAILURE(start({"-r"}));
    ASSERT_NO_FATAL_FAILURE(ready());
    Vector<String> names;
    // Of the three names just the first exists.
    for (const char* n : {"one", "two", "three"}) names.insert(String(path(n).c_str()));
    String error;
    ASSERT_EQ(side_->sendLists(names, nullptr, error), 0);
    int flag = -9;
    // The stage sends a flag ahead of each file: 1 means that its frame follows, 0 that the file
    // cannot be sent.
    ASSERT_TRUE(read_flag(*from_, flag, true));
    ASSERT_EQ(flag, 1);
    // Steps past the flag's record to the one where the file frame begins.
    from_->skiprecord();
    {
        // The bytes are thrown away, since the count is what is checked: "first file" is 10 bytes.
        FileDesc sink(::open("/dev/null", O_WRONLY));
        NetFile nf(String("one"), &sink);
        EXPECT_EQ(nf.receive(*from_), 10);
    }
    // The second cannot be opened: flag 0, and the loop ends there.
    ASSERT_TRUE(read_flag(*from_, flag, true));
    EXPECT_EQ(flag, 0);
    // After a flag of 0 comes an acknowledgement with the reason. It names the second file and not
    // the third, which was not tried.
    EXPECT_EQ(side_->receiveAck("copy", error), -2);
    EXPECT_NE(std::string(error.c_str()).find("is unable to open input file " + path("two")), std::string::npos);
    EXPECT_EQ(std::string(error.c_str()).find(path("three")), std::string::npos);
    EXPECT_EQ(finish(), kExitSend);

    // Receiving: into a temporary file beside the destination, renamed.
    ASSERT_NO_FATAL_FAILURE(start({"-w"}));
    ASSERT_NO_FATAL_FAILURE(ready());
    Vector<String> dest;
    dest.insert(String(path("got").c_str()));
    ASSERT_EQ(side_->sendLists(dest, nullptr, error), 0);
    // When receiving, the stage also speaks first: it reports with 1 that it can take the file,
    // and the frame is sent after that.
    ASSERT_TRUE(read_flag(*from_, flag, true));
    ASSERT_EQ(flag, 1);
    std::unique_ptr<FileDesc> src(FileDesc::open(path("one").c_str(), O_RDONLY));
    NetFile out(String("one"), src.get());
    to_->encode();
    ASSERT_EQ(out.send(*to_, true), 10);
    EXPECT_EQ(side_->receiveAck("copy", error), 0) << error.c_str();
    EXPECT_EQ(finish(), kExitOk);
    // Read after finish(), when the stage has ended and its file is in place.
    std::ifstream got(path("got"));
    std::string text((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "first file");
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().rfind(".wquserproxy.", 0), std::string::npos) << e.path();
}

// The relays between a proxy and a transaction stream, with the other
// cluster's daemon played by a thread on the far end of a socket pair.
TEST_F(ProxyStage, FilesAreRelayedBetweenTheProxyAndTheOtherClusterWithoutBeingStored) {
    write("one", "relayed one");
    // sv[0] becomes the daemon's transaction stream, and sv[1] goes to the thread that plays the
    // other cluster.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    WqStream tx(new FileDesc(sv[0]));
    // Sending: the peer takes the first file and declares the second not
    // ready; the third is never mentioned.
    std::string gotOne;
    // Written by the thread and read after join(), so it needs no lock.
    int peerFlags = 0;
    // The proxy is forked from this process: every thread of the test
    // starts after it, or the child could inherit a lock a thread held.
    write("two", "relayed two");
    ASSERT_NO_FATAL_FAILURE(start({"-r"}));
    ASSERT_NO_FATAL_FAILURE(ready());
    std::thread peer([&] {
        WqStream far(new FileDesc(sv[1]));
        // Two rounds are enough: the peer answers 1 and takes the first file, then answers 0 to
        // the second.
        for (int k = 0; k < 2; ++k) {
            int flag = -9;
            if (!read_flag(far, flag, true) || flag != 1) return;
            ++peerFlags;
            if (!write_flag(far, k == 0 ? 1 : 0)) return;
            if (k == 0) {
                // The peer has just written its answer on this stream, so it turns back to reading
                // and moves to the record that holds the file.
                far.decode();
                far.skiprecord();
                std::unique_ptr<FileDesc> sink(FileDesc::open((dir_ + "/peer.one").c_str(), O_WRONLY | O_CREAT, 0644));
                NetFile nf(String("one"), sink.get());
                if (nf.receive(far) < 0) return;
            }
        }
    });
    Vector<String> names;
    for (const char* n : {"one", "two", "three"}) names.insert(String(path(n).c_str()));
    String error;
    // A file declined by the peer ends the relay with -1. Two flags were counted, so the third
    // name was not offered.
    EXPECT_EQ(side_->relayFilesOut(tx, names, error), -1) << error.c_str();
    peer.join();
    EXPECT_EQ(peerFlags, 2);
    // The exit status is not checked, because this stage is cut off with files still to send.
    finish();
    std::ifstream in(path("peer.one"));
    // The thread closed its file before it ended, so after join() the contents are complete.
    gotOne.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(gotOne, "relayed one");

    // Receiving: the peer sends one file; the proxy writes it as the user.
    int sv2[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv2), 0);
    WqStream tx2(new FileDesc(sv2[0]));
    int theirFlag = -9;
    ASSERT_NO_FATAL_FAILURE(start({"-w"}));
    ASSERT_NO_FATAL_FAILURE(ready());
    std::thread sender([&] {
        WqStream far(new FileDesc(sv2[1]));
        // The roles are reversed here: the peer offers the file with a 1, waits for the answering
        // 1, and then sends the frame.
        if (!write_flag(far, 1)) return;
        if (!read_flag(far, theirFlag, true) || theirFlag != 1) return;
        std::unique_ptr<FileDesc> src(FileDesc::open((dir_ + "/one").c_str(), O_RDONLY));
        NetFile nf(String("one"), src.get());
        far.encode();
        nf.send(far, true);
    });
    Vector<String> dest;
    dest.insert(String(path("arrived").c_str()));
    error = String();
    EXPECT_EQ(side_->relayFilesIn(tx2, dest, error), 0) << error.c_str();
    sender.join();
    EXPECT_EQ(theirFlag, 1);
    EXPECT_EQ(finish(), kExitOk);
    std::ifstream arrived(path("arrived"));
    std::string text((std::istreambuf_iterator<char>(arrived)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "relayed one");
    struct stat st {};
    ASSERT_EQ(::stat(path("arrived").c_str(), &st), 0);
    // The owner shows that the stage wrote the file, not the test process that relayed it.
    EXPECT_EQ(st.st_uid, ::getuid() == 0 ? 65534u : ::getuid());
}

TEST(UserProxyStage, AStageThatRunsAsRootDoesNothingForTheUser) {
    if (::getuid() != 0) GTEST_SKIP() << "only a process run as root can show it";
    // No child is forked here: the stage runs inside the test process over memory streams, which
    // keeps the root identity it has to refuse. Its input is empty, so the refusal does not depend
    // on any request.
    auto* in = new MemoryDesc;
    auto* out = new MemoryDesc;
    WqStream si(in);
    WqStream so(out);
    Stage st;
    st.in = &si;
    st.out = &so;
    const char* argv[] = {"wquserproxy", "-f", "-d"};
    ASSERT_EQ(parse_options(3, argv, st.options, nullptr), 0);
    EXPECT_EQ(run_user_stage(st), kExitRootStage);
    WqStream back(new MemoryDesc(out->data(), out->size()));
    int v = -9;
    // The flag a working stage sends as 1 is 0 here, and the reason follows it as text.
    ASSERT_TRUE(read_flag(back, v, false));
    EXPECT_EQ(v, 0);
    String text;
    ASSERT_TRUE(read_text(back, text));
    EXPECT_NE(std::string(text.c_str()).find("refuses to act for a user as root"), std::string::npos);
}

}  // namespace
