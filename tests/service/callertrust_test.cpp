// The one check of who may make a call that acts on this machine, against the real Convert
// service on every road a caller can take: the in-process channel, mutual TLS with a
// certificate of the server's authority, TLS without one, and a plain connection.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/config/testpeers.h"
#include "convert.grpc.pb.h"
#include "errors.pb.h"
#include "service/callerroads.h"
#include "service/callertrust.h"
#include "service/convert/service.h"

using namespace std::chrono_literals;

namespace zorv::test {
namespace {

bool refused(grpc::Status const& status) {
    proto::Error error;
    error.ParseFromString(status.error_details());
    return error.code() == proto::errors::UNAUTHORIZED_REQUEST;
}

TEST(MachineAuthority, ServesTheMachineItselfAndTheNamesThatDirectIt) {
    convert::Service service;
    CallerRoads roads(&service);
    auto list = [&](Road road) {
        auto stub = proto::convert::Convert::NewStub(roads.channel(road));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        proto::convert::ListRequest request;
        proto::convert::ListResponse response;
        return stub->List(&context, request, &response);
    };
    // The test's client certificate is named "client".
    struct Case {
        char const* what;
        bool plain;
        std::optional<char const*> allowed;
        bool own;
        std::vector<Road> served;
    };
    // Its own identity is process-wide and only ever added: the case that adds it comes last.
    std::vector<Case> const cases{
        {"a server with TLS", false, std::nullopt, false, {Road::InProcess}},
        {"a server without TLS", true, std::nullopt, false,
         {Road::InProcess, Road::Insecure, Road::TlsWithoutCertificate}},
        {"a list that names the caller", false, "director@x, client", false, {Road::InProcess, Road::MutualTls}},
        {"a list that names others", false, "director@x", false, {Road::InProcess}},
        {"the machine's own certificate", false, std::nullopt, true, {Road::InProcess, Road::MutualTls}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        setServingWithoutTls(c.plain);
        std::optional<ScopedEnv> setting;
        if (c.allowed) setting.emplace(kMachineAllowedIdentities, *c.allowed);
        if (c.own) addOwnIdentity("client");
        for (Road const road : kRoads) {
            SCOPED_TRACE(roadName(road));
            auto const status = list(road);
            bool const served = std::find(c.served.begin(), c.served.end(), road) != c.served.end();
            EXPECT_EQ(status.ok(), served) << status.error_message();
            if (!served) {
                EXPECT_TRUE(refused(status)) << status.error_code() << " " << status.error_message();
            }
        }
    }
    setServingWithoutTls(true);
}

}  // namespace
}  // namespace zorv::test
