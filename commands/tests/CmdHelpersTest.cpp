// The command-line helpers: word lists, identifiers, step and job lists,
// cluster names, the ASCII check, the host file and the column clamps.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/CmdFrame.h"
#include "common/CmdHelpers.h"
#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"

namespace {

// A null-ended argument vector over owned texts.
struct Argv {
    // The pointers refer into words, so words must not change once they are taken, and a copy of
    // an Argv would still point into the original's texts.
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string& s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    // The tests advance a separate copy of this pointer, so the distance between the two is the
    // number of words consumed.
    char** cursor() { return ptrs.data(); }
    std::vector<std::string> words;
    std::vector<char*> ptrs;
};

// A null list gives an empty vector, so a caller that must tell null from an empty list has to
// check the pointer itself.
std::vector<std::string> toVector(char** words) {
    std::vector<std::string> v;
    for (char** w = words; w && *w; w++) v.push_back(*w);
    return v;
}

// nullResult keeps two empty outcomes apart: no words at all give a null pointer, while an option
// in first place gives a list without entries.
struct CollectCase {
    std::vector<std::string> words;
    bool hosts;
    bool nullResult;
    std::vector<std::string> taken;
    int consumed;
};

class Collect : public ::testing::TestWithParam<CollectCase> {};

TEST_P(Collect, TakesWordsUpToAnOption) {
    const CollectCase& c = GetParam();
    Argv a(c.words);
    char** cur = a.cursor();
    // Starting at -1 shows that the function sets the count itself, also when it takes nothing.
    int count = -1;
    char** got = c.hosts ? GetHosts2(&cur, &count) : GetStrings2(&cur, &count);
    EXPECT_EQ(got == nullptr, c.nullResult);
    EXPECT_EQ(toVector(got), c.taken);
    EXPECT_EQ(count, static_cast<int>(c.taken.size()));
    EXPECT_EQ(cur - a.cursor(), c.consumed);
    FreeWords(got);
}

// In the third row "a" and "B" are taken and the cursor stays on "-x", so two words are consumed
// and "c" is never reached. Plain strings keep their case, while host names are lowered: NodeA
// becomes nodea.
INSTANTIATE_TEST_SUITE_P(Cases, Collect,
                         ::testing::Values(CollectCase{{}, false, true, {}, 0},
                                           CollectCase{{"-u"}, false, false, {}, 0},
                                           CollectCase{{"a", "B", "-x", "c"}, false, false, {"a", "B"}, 2},
                                           CollectCase{{"NodeA", "nodeb"}, true, false, {"nodea", "nodeb"}, 2}));

// Far more words than the other cases, so the list has to hold 200 entries and the null behind
// them, at index 200. With no option to stop at, the cursor ends on the null of the argument
// vector.
TEST(CollectGrowth, TwoHundredHostsKeepOrderAndEndWithNull) {
    std::vector<std::string> w;
    for (int i = 0; i < 200; i++) w.push_back("h" + std::to_string(i));
    Argv a(w);
    char** cur = a.cursor();
    char** got = GetHosts(&cur);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(toVector(got), w);
    EXPECT_EQ(got[200], nullptr);
    EXPECT_EQ(*cur, nullptr);
    FreeWords(got);
}

// A step of -1 means that the word names a whole job. For a refused word the numbers are only
// fillers, as the test returns before it looks at them.
struct ProcCase {
    const char* word;
    bool ok;
    int job;
    int step;
    const char* host;  // null: the local default
};

class Convert : public ::testing::TestWithParam<ProcCase> {};

TEST_P(Convert, ParsesIdentifiers) {
    const ProcCase& c = GetParam();
    PROC_ID p;
    ASSERT_EQ(ConvertToProcId(c.word, &p), c.ok);
    if (!c.ok) return;
    EXPECT_EQ(p.cluster, c.job);
    EXPECT_EQ(p.proc, c.step);
    if (c.host) {
        EXPECT_STREQ(p.host, c.host);
    }
    EXPECT_NE(p.host, nullptr);
    // The converted identifier owns its host text, which the caller releases with free.
    free(p.host);
}

// Numbers are read from the right: a.b.5.3 ends in two, so it is step 3 of job 5 on host a.b,
// while node1.example.org.7 ends in one, so it is job 7 without a step. Job 0, a last part that is
// not a number and an empty host are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Convert,
    ::testing::Values(ProcCase{"node1.12.0", true, 12, 0, "node1"},
                      ProcCase{"node1.example.org.7", true, 7, -1, "node1.example.org"},
                      ProcCase{"a.b.5.3", true, 5, 3, "a.b"}, ProcCase{"12", true, 12, -1, nullptr},
                      ProcCase{"12.4", true, 12, 4, nullptr}, ProcCase{"node1", false, 0, 0, nullptr},
                      ProcCase{"", false, 0, 0, nullptr}, ProcCase{"0", false, 0, 0, nullptr},
                      ProcCase{"n.x.1a", false, 0, 0, nullptr}, ProcCase{".5", false, 0, 0, nullptr}));

// A bare number or job.step belongs to the machine the command runs as,
// which need not be the host's own name; a named host stays as written.
TEST(Convert, DefaultHostIsTheConfiguredMachine) {
    // OfficialHostname is global, so its value is kept here and put back at the end for the tests
    // that follow.
    const String saved = OfficialHostname;
    OfficialHostname = "node2";
    struct Case {
        const char* word;
        const char* host;
    };
    // The first two words take the configured name, the last two keep the host they were given,
    // with Node3 coming back in lower case.
    for (const Case& c :
         {Case{"11", "node2"}, Case{"11.0", "node2"}, Case{"node1.11", "node1"}, Case{"Node3.11.2", "node3"}}) {
        PROC_ID p;
        ASSERT_TRUE(ConvertToProcId(c.word, &p)) << c.word;
        EXPECT_STREQ(p.host, c.host) << c.word;
        free(p.host);
    }
    // With no configured name the default falls back to the host's own, brought into the same form
    // by adjustHostName before the comparison.
    OfficialHostname = String();
    PROC_ID p;
    ASSERT_TRUE(ConvertToProcId("11", &p));
    String own = local_host_name();
    adjustHostName(own);
    EXPECT_STREQ(p.host, own.c_str());
    free(p.host);
    OfficialHostname = saved;
}

// GetProcs2 ends its list at "-x" and succeeds with the two identifiers before it. GetProcs tries
// to convert each word, so the same "-x" makes the whole call fail.
TEST(GetProcs, StopsAtOptionOnlyInTheSecondForm) {
    Argv a({"n.1", "n.2.0", "-x"});
    char** cur = a.cursor();
    PROC_ID* procs = nullptr;
    int count = 0;
    ASSERT_EQ(GetProcs2(&cur, &procs, &count), 1);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(*cur, "-x");
    FreeProcs(procs);

    // The first call moved the cursor to "-x", so it goes back to the start. After the failure
    // procs must be null, not the array already freed above, and the cursor must show the word
    // that was refused.
    cur = a.cursor();
    EXPECT_EQ(GetProcs(&cur, &procs), 0);  // "-x" is converted and refused
    EXPECT_EQ(procs, nullptr);
    EXPECT_STREQ(*cur, "-x");
}

// Having no words is a success, not an error. The array then holds only its end mark, an entry
// with job number 0, which no real identifier can have because ConvertToProcId refuses 0.
TEST(GetProcs, NoWordGivesAnEmptyArray) {
    Argv a({});
    char** cur = a.cursor();
    PROC_ID* procs = nullptr;
    ASSERT_EQ(GetProcs(&cur, &procs), 1);
    ASSERT_NE(procs, nullptr);
    EXPECT_EQ(procs[0].cluster, 0);
    FreeProcs(procs);
}

TEST(StepJobLists, SplitsJobsFromStepsAndSkipsBadEntries) {
    // A host of 256 characters passes GetProcs but is too long for the lists. That entry is left
    // out while the call still returns 1, so four identifiers give one job and two steps.
    std::string longHost(256, 'h');
    Argv a({"n.12", "n.12.0", longHost + ".3", "m.4.2"});
    char** cur = a.cursor();
    PROC_ID* procs = nullptr;
    ASSERT_EQ(GetProcs(&cur, &procs), 1);
    char** steps = nullptr;
    char** jobs = nullptr;
    int sc = 0, jc = 0;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, procs, &sc, &jc), 1);
    EXPECT_EQ(toVector(jobs), (std::vector<std::string>{"n.12"}));
    EXPECT_EQ(toVector(steps), (std::vector<std::string>{"n.12.0", "m.4.2"}));
    EXPECT_EQ(sc, 2);
    EXPECT_EQ(jc, 1);
    FreeWords(steps);
    FreeWords(jobs);
    FreeProcs(procs);
}

TEST(StepJobLists, EmptyArrayBuildsNothing) {
    PROC_ID empty[1] = {};
    // The pointers start as non-null values that are never followed, so finding null afterwards
    // proves that the function set them.
    char** steps = reinterpret_cast<char**>(1);
    char** jobs = reinterpret_cast<char**>(1);
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, empty), 0);
    EXPECT_EQ(steps, nullptr);
    EXPECT_EQ(jobs, nullptr);
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, nullptr), 0);
}

// " a " is stripped before it is compared, which makes the later "a" a duplicate. Without a
// cluster record "all" adds no name, and "-q" ends the list and stays under the cursor.
TEST(Clusters, StripsAndKeepsFirstAppearance) {
    Argv a({" a ", "b", "a", "all", "-q"});
    char** cur = a.cursor();
    std::vector<String> names;
    GetClusters(&cur, nullptr, names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_STREQ(names[0].c_str(), "a");
    EXPECT_STREQ(names[1].c_str(), "b");
    EXPECT_STREQ(*cur, "-q");
}

TEST(ClustersDeath, AnyEndsWithStatusOne) {
    Argv a({"any"});
    char** cur = a.cursor();
    std::vector<String> names;
    // GetClusters ends the process for "any", so the call runs in a child process and only its
    // exit status is checked.
    EXPECT_EXIT(GetClusters(&cur, nullptr, names), ::testing::ExitedWithCode(1), "");
}

struct AsciiCase {
    std::vector<std::string> words;
    int result;
};
class Ascii : public ::testing::TestWithParam<AsciiCase> {};
// The program's own path counts too: in the second row only argv[0] holds bytes above 127, and the
// result is 1.
TEST_P(Ascii, ChecksEveryWordProgramIncluded) {
    Argv a(GetParam().words);
    EXPECT_EQ(NLS_CommandLineCheck(static_cast<int>(a.words.size()), a.cursor(), "t"), GetParam().result);
}
INSTANTIATE_TEST_SUITE_P(Cases, Ascii,
                         ::testing::Values(AsciiCase{{"wqsubmit", "-q", "job.cmd"}, 0},
                                           AsciiCase{{"/opt/w\xc3\xa4ve/wqsubmit", "-q"}, 1},
                                           AsciiCase{{"wqsubmit", "j\xe9.cmd"}, 1}, AsciiCase{{"wqsubmit"}, 0}));

TEST(CmFile, ReadsAtMost256BytesAsWritten) {
    char dir[] = "/tmp/wqcmXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The argument is the directory, not the file. Without a Waveq_CM in it, or with a null
    // directory, the result is null.
    EXPECT_EQ(ReadCmRec(dir), nullptr);
    EXPECT_EQ(ReadCmRec(nullptr), nullptr);
    std::string path = std::string(dir) + "/Waveq_CM";
    struct Case {
        std::string content;
        std::string expected;
    } cases[] = {{"", ""}, {"cm1\n", "cm1\n"}, {std::string(300, 'x'), std::string(256, 'x')}};
    // An empty file gives an empty text and not null, the line end is kept, and of 300 bytes the
    // first 256 are returned.
    for (const Case& c : cases) {
        // The unnamed stream closes at the end of this statement, so the content is in the file
        // before ReadCmRec opens it.
        std::ofstream(path, std::ios::trunc) << c.content;
        char* got = ReadCmRec(dir);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), c.expected);
        free(got);
    }
    // rmdir removes only an empty directory, so the file has to go first.
    unlink(path.c_str());
    rmdir(dir);
}

// Both functions cap at max, so 11 with a limit of 10 gives 10. They differ below zero: for -5
// p_imax gives 0 and z_imax gives -1.
TEST(Clamps, ClampColumns) {
    struct {
        int v, max, p, z;
    } cases[] = {{-5, 10, 0, -1}, {0, 10, 0, 0}, {7, 10, 7, 7}, {11, 10, 10, 10}};
    for (auto& c : cases) {
        EXPECT_EQ(p_imax(c.v, c.max), c.p) << c.v;
        EXPECT_EQ(z_imax(c.v, c.max), c.z) << c.v;
    }
    EXPECT_DOUBLE_EQ(p_dmax(-0.5, 2.0), 0.0);
    EXPECT_DOUBLE_EQ(p_dmax(2.5, 2.0), 2.0);
    EXPECT_DOUBLE_EQ(p_dmax(1.5, 2.0), 1.5);
}

// The callback GetUserFormatList asks about each category: 0 accepts it, -1 means an unknown name
// and -2 one that is already among the count codes in chosen. The table has no percent signs, so
// the name must arrive without the one typed before it.
int checkCategory(const char* name, const int* chosen, int count, int* code) {
    static const char* table[] = {"id", "owner", "state"};
    for (int i = 0; i < 3; i++) {
        if (std::string(name) != table[i]) continue;
        *code = i;
        for (int k = 0; k < count; k++)
            if (chosen[k] == i) return -2;
        return 0;
    }
    *code = -1;
    return -1;
}

struct FormatCase {
    std::vector<std::string> words;
    int result;
    int count;
    int consumed;
};
class Formats : public ::testing::TestWithParam<FormatCase> {};
TEST_P(Formats, ReadsCategoryWords) {
    const FormatCase& c = GetParam();
    Argv a(c.words);
    char** cur = a.cursor();
    // The codes start at -9, a value checkCategory never gives, and the count at -1, a value no
    // case expects.
    int codes[3] = {-9, -9, -9};
    int count = -1;
    EXPECT_EQ(GetUserFormatList(&cur, codes, 3, &count, checkCategory), c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(cur - a.cursor(), c.consumed);
}
// No word at all is an error, but a first word without a percent sign is a valid empty list. A bad
// or repeated category fails the call yet is still counted and consumed: the last row has five
// words for three slots and ends with both numbers at 5.
INSTANTIATE_TEST_SUITE_P(Cases, Formats,
                         ::testing::Values(FormatCase{{}, -1, 0, 0}, FormatCase{{"id"}, 0, 0, 0},
                                           FormatCase{{"%id", "%state", "x"}, 0, 2, 2},
                                           FormatCase{{"%id", "%bogus"}, -1, 2, 2},
                                           FormatCase{{"%id", "%id"}, -1, 2, 2},
                                           FormatCase{{"%id", "%owner", "%state", "%id", "%owner"}, -1, 5, 5}));

// Without names the loop still runs once, with an empty WQ_CLUSTER_LIST, so a command needs no
// separate path for the case without clusters.
TEST(ClusterLoopTest, OnePassWithoutNames) {
    ClusterLoop loop({}, false);
    EXPECT_TRUE(loop.next());
    EXPECT_STREQ(getenv("WQ_CLUSTER_LIST"), "");
    EXPECT_FALSE(loop.next());
}

// next sets WQ_CLUSTER_LIST before each pass. The call that returns false leaves it alone, so c2
// is still there after the loop.
TEST(ClusterLoopTest, EachPassNamesItsClusterAndTheLastStays) {
    ClusterLoop loop({String("c1"), String("c2")}, false);
    ASSERT_TRUE(loop.next());
    EXPECT_STREQ(getenv("WQ_CLUSTER_LIST"), "c1");
    ASSERT_TRUE(loop.next());
    EXPECT_STREQ(getenv("WQ_CLUSTER_LIST"), "c2");
    EXPECT_FALSE(loop.next());
    EXPECT_STREQ(getenv("WQ_CLUSTER_LIST"), "c2");
}

}  // namespace

// "all" with the local cluster a and the remote clusters b and c, where c
// takes no outbound hosts: a, then b (once, in order of first appearance).
TEST(Clusters, AllAddsThisClusterAndTheClustersThatExchangeJobs) {
    ConfigErrors errors;
    std::shared_ptr<const ConfigSnapshot> snap =
        ConfigSnapshot::fromText("ADMIN_FILE = adm\n",
                                 "a: type = cluster\n  local = true\n"
                                 "b: type = cluster\n  inbound_hosts = h1\n  outbound_hosts = h2\n"
                                 "c: type = cluster\n  inbound_hosts = h3\n",
                                 ReadOptions{}, errors);
    ASSERT_TRUE(snap) << (errors.empty() ? "" : errors.front().text().c_str());
    // Installing makes the snapshot the current configuration, and WqConfigRecords::cluster
    // answers from it, so this must come before the record is fetched.
    ASSERT_GT(WqConfigRecords::install(snap), 0);
    RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
    ASSERT_TRUE(cluster);
    // "all" comes last, when a and b are already in the list, so it must add neither again. It
    // must also pass over c, which has inbound hosts only, and that leaves two names.
    Argv words({"a", "b", "a", "all"});
    char** cur = words.cursor();
    std::vector<String> names;
    GetClusters(&cur, cluster.get(), names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_STREQ(names[0].c_str(), "a");
    EXPECT_STREQ(names[1].c_str(), "b");

    // Without a local cluster stanza "all" adds nothing.
    std::shared_ptr<const ConfigSnapshot> plain = ConfigSnapshot::fromText(
        "ADMIN_FILE = adm\n", "b: type = cluster\n  inbound_hosts = h1\n  outbound_hosts = h2\n", ReadOptions{},
        errors);
    ASSERT_TRUE(plain);
    // This replaces the first configuration, so the cluster record has to be fetched anew below;
    // the one held above belongs to the earlier snapshot.
    ASSERT_GT(WqConfigRecords::install(plain), 0);
    Argv all({"all"});
    cur = all.cursor();
    // The list still holds a and b from the first part, which would hide whether "all" adds
    // anything.
    names.clear();
    GetClusters(&cur, WqConfigRecords::cluster().get(), names);
    EXPECT_TRUE(names.empty());
}
