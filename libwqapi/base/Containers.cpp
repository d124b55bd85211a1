// Text forms of containers for trace messages.
#include "base/SimpleVector.h"

String cntr_string(const std::vector<int>& v) {
    String out;
    for (int x : v) {
        out += x;
        out += ' ';
    }
    return out;
}
