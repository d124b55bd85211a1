// The child program of the process tests. It links nothing of ours, so a
// freshly created user can run it from a copy. Each argument is a step,
// done in order:
//   fds          the open descriptors, one number a line
//   env          the environment, one entry a line
//   ids          "uid=R,E,S gid=R,E,S groups=a,b,..."
//   pgid         "pid=P pgid=G"
//   pwd          the working directory
//   cat          copies standard input to standard output
//   drain        reads standard input to its end
//   exit N       ends with exit code N
//   signal N     ends by signal N
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "fds") {
            DIR* d = opendir("/proc/self/fd");
            if (!d) return 90;
            int own = dirfd(d);
            std::vector<int> fds;
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
                int fd = atoi(e->d_name);
                if (fd != own) fds.push_back(fd);
            }
            closedir(d);
            std::sort(fds.begin(), fds.end());
            for (int fd : fds) printf("%d\n", fd);
        } else if (a == "env") {
            for (char** e = environ; *e; ++e) printf("%s\n", *e);
        } else if (a == "ids") {
            uid_t ru, eu, su;
            gid_t rg, eg, sg;
            getresuid(&ru, &eu, &su);
            getresgid(&rg, &eg, &sg);
            gid_t g[1024];
            int n = getgroups(1024, g);
            std::sort(g, g + (n > 0 ? n : 0));
            printf("uid=%d,%d,%d gid=%d,%d,%d groups=", (int)ru, (int)eu, (int)su, (int)rg, (int)eg, (int)sg);
            for (int k = 0; k < n; ++k) printf(k ? ",%d" : "%d", (int)g[k]);
            printf("\n");
        } else if (a == "pgid") {
            printf("pid=%d pgid=%d\n", (int)getpid(), (int)getpgrp());
        } else if (a == "pwd") {
            char buf[4096];
            printf("%s\n", getcwd(buf, sizeof buf) ? buf : "?");
        } else if (a == "cat" || a == "drain") {
            fflush(stdout);
            char buf[4096];
            ssize_t n;
            while ((n = read(0, buf, sizeof buf)) > 0)
                if (a == "cat" && write(1, buf, static_cast<size_t>(n)) != n) return 91;
        } else if (a == "exit" && i + 1 < argc) {
            fflush(stdout);
            _exit(atoi(argv[++i]));
        } else if (a == "signal" && i + 1 < argc) {
            fflush(stdout);
            signal(atoi(argv[i + 1]), SIG_DFL);
            raise(atoi(argv[++i]));
        } else {
            fprintf(stderr, "unknown step %s\n", a.c_str());
            return 92;
        }
    }
    fflush(stdout);
    return 0;
}
