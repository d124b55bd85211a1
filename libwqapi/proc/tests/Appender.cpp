// A second writer of a status file for the append tests:
//   proc_test_appender PATH WRITER COUNT
// saves COUNT records number 7 holding the pair (WRITER, sequence number).
#include <cstdlib>

#include "proc/StatusFile.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    StatusFile f{String(argv[1])};
    int writer = atoi(argv[2]);
    int count = atoi(argv[3]);
    for (int i = 0; i < count; ++i)
        if (f.save(7, writer, i) != kSfOk) return 1;
    return 0;
}
