// The gang orders the central manager sends each start daemon itself (no
// master forwards under this scheduler): SendGangSchedulingMatrix (105),
// every gang matrix that names the machine, and
// CancelGangSchedulingMatrix (106), the cancellation of one matrix. Both
// are tried at most eleven times (the first send and ten retries); an
// order that gives up says so, and the matrices it carried count as not
// delivered (as a CannotSendGangSchedulingMatrix notice would say).
#pragma once

#include <string>
#include <vector>

#include "base/String.h"
#include "trans/TransAction.h"

class GangSchedulingMatrix;

class GangStartdOrderOut : public OutboundTransAction {
public:
    int reInit(int failures) override;
    // The identifiers of the matrices the order carries, for its give-up.
    const std::vector<long long>& matrix_ids() const { return ids_; }

protected:
    GangStartdOrderOut(int code, const String& machine);
    String machine_;
    std::vector<long long> ids_;

private:
    int retries_ = 10;
};

class SendGangSchedulingMatrixOut : public GangStartdOrderOut {
public:
    // The matrices are packed once, here: a resend carries the same bytes.
    SendGangSchedulingMatrixOut(const String& machine, const std::vector<GangSchedulingMatrix*>& matrices);
    void do_command() override;
    int count() const { return count_; }
    const std::string& block() const { return block_; }

private:
    int count_ = 0;
    std::string block_;
};

class CancelGangSchedulingMatrixOut : public GangStartdOrderOut {
public:
    CancelGangSchedulingMatrixOut(const String& machine, long long id);
    void do_command() override;
};
