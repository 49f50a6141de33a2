// The generic client's account of a failed call: an answer its caller expects and handles is
// one info line without a backtrace, any other failure the error line it always was.

#include <optional>

#include <gtest/gtest.h>

#include "client/grpc/grpcclient.h"
#include "client/repository/repositoryclient.h"
#include "common/grpcpeer.h"
#include "common/logcapture.h"
#include "os/errors/error.h"
#include "repository.grpc.pb.h"

using namespace zorv;
using zorv::test::LoopbackServer;
using zorv::test::Recorder;

namespace {

struct Points : proto::repository::Repository::Service {
    Recorder recorder;
    proto::repository::QueryResponse queried;
    ZORV_RECORDED_UNARY(Query, proto::repository::QueryRequest, proto::repository::QueryResponse, queried)
};

} // namespace

// A write run again asks whether its point is there: RECOVERY_POINT_NOT_FOUND was logged as a
// failed call with a backtrace, for an answer the tool expects and handles.
TEST(ExpectedAnswers, AnAnswerTheCallerExpectsIsAnInfoLineWithoutABacktrace) {
    Points points;
    LoopbackServer server({&points});
    points.recorder.fail("Query", static_cast<grpc::Status>(Error(proto::make_error_code(proto::errc::RECOVERY_POINT_NOT_FOUND),
                                                                  "no such point", proto::Error::SEV_ERROR)));
    RepositoryClient client(server.channel());
    struct Row {
        char const* what;
        std::optional<proto::errc> expected;  // none: no scope
        bool asExpected;
    } const rows[] = {
        {"no scope", std::nullopt, false},
        {"expecting another code", proto::errc::EXISTS, false},
        {"expecting the answer", proto::errc::RECOVERY_POINT_NOT_FOUND, true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        zorv::test::LogCapture log("%l %v");
        {
            std::optional<proto::ExpectedAnswers> scope;
            if (row.expected) scope.emplace(std::initializer_list<proto::errc>{*row.expected});
            auto answer = client.Query(UUID::random(), UUID::random());
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().code(), proto::make_error_code(proto::errc::RECOVERY_POINT_NOT_FOUND));
        }
        auto const text = log.text();
        EXPECT_EQ(log.count("info gRPC call answered as its caller expects service:repository, name:query"),
                  row.asExpected ? 1 : 0)
            << text;
        EXPECT_EQ(text.find("backtrace") == std::string::npos, row.asExpected) << text;
        EXPECT_EQ(text.find("error ") == std::string::npos, row.asExpected) << text;
    }
    // Once the scope is gone, the same answer is a failed call again.
    zorv::test::LogCapture log("%l %v");
    EXPECT_FALSE(client.Query(UUID::random(), UUID::random()));
    EXPECT_NE(log.text().find("backtrace"), std::string::npos) << log.text();
}
