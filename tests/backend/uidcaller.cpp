// Calls an agent as another local account: drops to the uid given (its group the same number,
// no supplementary groups) before it connects, then makes each call over a plain loopback
// channel, one unary call whose request is the message bytes given in hex, and prints one line
// per call: the gRPC status code and the code of the error record the status carries.
//
//   uidcaller UID ADDRESS METHOD HEX [METHOD HEX ...]
//   exit 0 when every call was made, 2 on bad arguments, 3 when the uid could not be taken

#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "common.pb.h"
#include "unarycall.h"

namespace {

std::string unhex(std::string const& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

grpc::Status call(grpc::GenericStub& stub, std::string const& method, std::string const& body) {
    grpc::Slice slice(body);
    return zorv::test::unaryCall(stub, method, grpc::ByteBuffer(&slice, 1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 3) % 2 != 0) {
        std::fprintf(stderr, "usage: uidcaller UID ADDRESS METHOD HEX [METHOD HEX ...]\n");
        return 2;
    }
    auto const uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(uid) != 0 ||
        ::getuid() != uid || ::geteuid() != uid) {
        std::perror("uidcaller: taking the uid");
        return 3;
    }
    auto channel = grpc::CreateChannel(argv[2], grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    for (int i = 3; i + 1 < argc; i += 2) {
        auto const status = call(stub, argv[i], unhex(argv[i + 1]));
        zorv::proto::Error error;
        error.ParseFromString(status.error_details());
        std::printf("%d %d\n", static_cast<int>(status.error_code()), static_cast<int>(error.code()));
    }
    return 0;
}
