// The user guide's table of job command file keywords against the parser:
// every example of the table is a job command file line the parser takes,
// and every keyword the parser knows has its row.
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jcf/JobCommandFile.h"
#include "records/Credential.h"
#include "records/Job.h"

namespace {

std::string source_file(const std::string& relative) {
    const char* src = std::getenv("WQ_TEST_SRCDIR");
    std::ifstream in(std::string(src ? src : ".") + "/" + relative);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Row {
    std::vector<std::string> keywords;  // the first column's names
    std::string example;                // "# @ ..." or empty
};

// The rows of the keyword table of docs/users.md ("## The job command file").
std::vector<Row> keyword_rows() {
    std::vector<Row> rows;
    std::istringstream in(source_file("docs/users.md"));
    std::string line;
    bool inside = false;
    const std::regex name("`([A-Za-z_.]+)`");
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) inside = line == "## The job command file";
        if (!inside || line.rfind("| `", 0) != 0) continue;
        Row r;
        const size_t firstEnd = line.find(" |", 2);
        const std::string first = line.substr(2, firstEnd - 2);
        for (std::sregex_iterator it(first.begin(), first.end(), name), end; it != end; ++it)
            r.keywords.push_back((*it)[1]);
        const size_t open = line.rfind("`# @");
        if (open != std::string::npos) r.example = line.substr(open + 1, line.find('`', open + 1) - open - 1);
        rows.push_back(r);
    }
    return rows;
}

// What an example needs around it to be a whole job command file.
std::string context(const std::string& keyword) {
    static const std::map<std::string, std::string> needs = {
        {"dependency", "# @ step_name = prepare\n# @ executable = /bin/true\n# @ queue\n"},
        {"env_copy", "# @ job_type = parallel\n# @ node = 2\n"},
        {"node", "# @ job_type = parallel\n"},
        {"tasks_per_node", "# @ job_type = parallel\n# @ node = 3\n"},
        {"total_tasks", "# @ job_type = parallel\n# @ node = 3\n"},
        {"blocking", "# @ job_type = parallel\n# @ total_tasks = 4\n"},
        {"task_geometry", "# @ job_type = parallel\n"},
        {"min_processors", "# @ job_type = parallel\n"},
        {"network.MPI", "# @ job_type = parallel\n# @ node = 2\n"},
        {"network.MPI_XCPI", "# @ job_type = parallel\n# @ node = 2\n"},
        {"mcm_affinity_options", "# @ rset = rset_mcm_affinity\n"},
    };
    auto it = needs.find(keyword);
    return it == needs.end() ? std::string() : it->second;
}

TEST(UserGuide, EveryKeywordExampleIsTakenByTheParser) {
    const std::vector<Row> rows = keyword_rows();
    ASSERT_GT(rows.size(), 40u) << "docs/users.md has no keyword table under '## The job command file'";
    Credential owner{"alice", 1001, "staff", 50};
    int examples = 0;
    for (const Row& r : rows) {
        if (r.example.empty()) continue;
        ++examples;
        SCOPED_TRACE(r.example);
        JcfOptions options;
        options.owner = &owner;
        options.submitHost = "node1.example.com";
        options.scheddHost = "node1.example.com";
        options.jobNumber = 7;
        options.submitCwd = "/tmp";
        options.now = 1167562800;
        options.checkFiles = false;
        const std::string text = context(r.keywords.front()) + "# @ executable = /bin/true\n" + r.example +
                                 (r.example == "# @ queue" ? "\n" : "\n# @ queue\n");
        JcfErrors errors;
        Job* job = nullptr;
        const int rc = jcf_parse_text(text, "guide.cmd", options, &job, errors);
        EXPECT_EQ(rc, 0) << text << jcf_errors_text(errors).c_str();
        EXPECT_NE(job, nullptr) << text << jcf_errors_text(errors).c_str();
        if (job) job->rel_ref("test");
    }
    EXPECT_GT(examples, 40);
}

TEST(UserGuide, EveryKeywordOfTheParserHasItsRow) {
    std::set<std::string> documented;
    for (const Row& r : keyword_rows()) documented.insert(r.keywords.begin(), r.keywords.end());
    const std::string table = source_file("libwqapi/jcf/JcfKeywords.cpp");
    const std::regex entry("\\{\"([A-Za-z_.]+)\", Kw::");
    int known = 0;
    for (std::sregex_iterator it(table.begin(), table.end(), entry), end; it != end; ++it) {
        ++known;
        EXPECT_TRUE(documented.count((*it)[1])) << (*it)[1] << " is missing from docs/users.md";
    }
    EXPECT_GT(known, 40);
}

}  // namespace
