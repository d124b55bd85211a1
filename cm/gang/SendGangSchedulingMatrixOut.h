// SendGangSchedulingMatrix (105) to a start daemon: every gang matrix that
// names its machine, packed once when the order is made (a resend carries
// the same bytes): the count and, when it is at least 1, the packed block
// (fwork/BodiesGang.h). The start daemon answers nothing. A failing
// delivery is sent at most eleven times.
#pragma once

#include <string>
#include <vector>

#include "fwork/TransAction.h"
#include "util/String.h"

class GangSchedulingMatrix;

class SendGangSchedulingMatrixOut : public OutboundTransAction {
public:
    SendGangSchedulingMatrixOut(const String& machine, const std::vector<GangSchedulingMatrix*>& matrices);
    void do_command() override;
    int reInit(int failures) override;
    int count() const { return count_; }
    const std::string& block() const { return block_; }

private:
    int retries_ = 10;
    int count_ = 0;
    std::string block_;
};
