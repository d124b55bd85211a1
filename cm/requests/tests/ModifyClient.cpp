// A test client of the central manager's modify request, run as the user a
// test chooses:
//   cm_modify_client HOST PORT SOURCE KIND STEP NUMBER [TEXT]
// sends one WqModifyParms record (kind, step, number and text value) from
// the address SOURCE and prints the answer: "ack=0", "ack=-1 code=C
// subject=S", or "no answer" when the central manager closed the
// connection without one.
#include <cstdio>
#include <cstdlib>

#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "trans/BodiesModify.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStepData.h"
#include "trans/TransAction.h"
#include "trans/TransBody.h"
#include "xdr/WqStream.h"

int main(int argc, char** argv) {
    if (argc < 7) return 2;
    if (const char* m = std::getenv("WAVEQ_MUNGE_SOCKET")) wq::auth_set_munge_socket(String(m));
    String why;
    Socket* sock = Socket::connect_inet(String(argv[1]), std::atoi(argv[2]), String(argv[3]), 20000, &why);
    if (!sock) {
        std::printf("connect: %s\n", why.c_str());
        return 1;
    }
    WqStream s(sock);
    if (!wq::auth_client_open(s, false)) {
        std::printf("authentication refused\n");
        return 1;
    }
    auto* p = new WqModifyParms;
    p->get_ref(nullptr);
    p->kinds.insert(std::atoi(argv[4]));
    p->steps.insert(String(argv[5]));
    p->numberValues.insert(std::atoll(argv[6]));
    p->textValues.insert(String(argc > 7 ? argv[7] : ""));
    unsigned flag = static_cast<unsigned>(wq::TC_ModifyJob);
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    wq::JobModifyBody body;
    body.parms = p;
    const bool sent = wq::route_trans_header(s, flag, version) && wq::encode_body(s, body);
    body.parms = nullptr;
    p->rel_ref(nullptr);
    if (!sent) {
        std::printf("not sent\n");
        return 1;
    }
    wq::AckBody ack(-99);
    if (!wq::decode_body(s, ack)) {
        std::printf("no answer\n");
        return 0;
    }
    if (ack.value != -1) {
        std::printf("ack=%d\n", ack.value);
        return 0;
    }
    s.skiprecord();
    wq::ModifyRefusalBody refusal;
    if (!wq::decode_body(s, refusal)) {
        std::printf("ack=-1 without its codes\n");
        return 1;
    }
    std::printf("ack=-1 code=%d subject=%s\n", refusal.code, refusal.subject.c_str());
    return 0;
}
