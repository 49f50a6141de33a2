/*
 * Checks how service results are turned into the file system's terms: a status into an error, an
 * HTTP status into a code and a path into an object name, then how bad credentials fail and how
 * the request counters move. Most tests walk a table, so a new case is a new row. They call the
 * functions directly and start no server. The counters belong to one shared instance, so their
 * test measures from an earlier reading.
 */
#include <gtest/gtest.h>

#include "vfs/google/detail.h"

namespace vfs::google {
namespace {

using C = gcs::StatusCode;

TEST(GcsStatus, EveryCodeMapsToItsErrorNumber) {
    // kFailedPrecondition has no row because its code() and systemCode() differ; the next test
    // covers it. The last row casts 17, which none of the named rows covers, to show that such a
    // value still gives EINVAL.
    struct Case {
        C code;
        int number;
    } const cases[] = {
        {C::kCancelled, ECANCELED},         {C::kUnknown, EINVAL},           {C::kInvalidArgument, EINVAL},
        {C::kDeadlineExceeded, ETIMEDOUT},  {C::kNotFound, ENOENT},          {C::kAlreadyExists, EEXIST},
        {C::kPermissionDenied, EACCES},     {C::kResourceExhausted, EAGAIN}, {C::kAborted, EINVAL},
        {C::kOutOfRange, ERANGE},           {C::kUnimplemented, EINVAL},     {C::kInternal, EINVAL},
        {C::kUnavailable, EAGAIN},          {C::kDataLoss, ENOTRECOVERABLE}, {C::kUnauthenticated, EACCES},
        {static_cast<C>(17), EINVAL},
    };
    for (auto const& c : cases) {
        auto e = statusToError(gcs::Status(c.code, "service says no"), {__FILE__, "test", __LINE__});
        SCOPED_TRACE(static_cast<int>(c.code));
        EXPECT_EQ(e.code(), std::error_code(c.number, std::system_category()));
        EXPECT_EQ(e.systemCode(), std::error_code(c.number, std::system_category()));
        // what() is the system's text for the number; the service's own words are found in the
        // details under "message".
        EXPECT_EQ(e.what(), std::system_category().message(c.number));
        EXPECT_EQ(e.details().at("message"), "service says no");
        EXPECT_EQ(e.severity(), zorv::proto::Error::SEV_ERROR);
    }
}

TEST(GcsStatus, FailedPreconditionCarriesEinvalAndPreconditionNotMet) {
    auto e = statusToError(gcs::Status(C::kFailedPrecondition, "Precondition Failed", 412), {__FILE__, "test", __LINE__});
    // Here the two codes part: code() tells the caller that a precondition failed, while
    // systemCode() still offers a plain errno value.
    EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::PRECONDITION_NOT_MET));
    EXPECT_EQ(e.systemCode(), std::error_code(EINVAL, std::system_category()));
    EXPECT_EQ(e.details().at("message"), "Precondition Failed");
}

TEST(GcsStatus, HttpStatusesMapToServiceCodes) {
    struct Case {
        long http;
        C code;
    } const cases[] = {{200, C::kOk},           {204, C::kOk},
                       {400, C::kInvalidArgument}, {401, C::kUnauthenticated},
                       {403, C::kPermissionDenied}, {404, C::kNotFound},
                       {409, C::kAlreadyExists},   {412, C::kFailedPrecondition},
                       {416, C::kOutOfRange},      {429, C::kResourceExhausted},
                       {500, C::kInternal},        {503, C::kUnavailable},
                       {504, C::kDeadlineExceeded}};
    for (auto const& c : cases) EXPECT_EQ(gcs::codeForHttpStatus(c.http), c.code) << c.http;
}

TEST(GcsNames, PathsBecomeObjectNames) {
    struct Case {
        char const* path;
        char const* object;
        char const* directory;
    } const cases[] = {{"/a/b", "a/b", "a/b/"}, {"a/b", "a/b", "a/b/"}, {"/a/./../c", "a/./../c", "a/./../c/"}};
    // The leading slash goes and nothing is resolved: "/a/./../c" becomes "a/./../c". The
    // directory form adds a slash at the end.
    for (auto const& c : cases) {
        EXPECT_EQ(objectName(c.path), c.object);
        EXPECT_EQ(directoryName(c.path), c.directory);
    }
    // The root is the empty name in both forms, with no slash added, whereas an empty path is an
    // error and not another way to write the root.
    EXPECT_EQ(objectName("/"), "");
    EXPECT_EQ(directoryName("/"), "");
    EXPECT_THROW(objectName(""), std::runtime_error);
}

TEST(GcsCredentials, MalformedKeysFailAtOnce) {
    for (char const* key : {"not json", "[]", R"({"type":"service_account","client_email":"x@y"})",
                            R"({"type":"authorized_user","client_email":"x","private_key":"k"})"}) {
        auto c = gcs::oauth2::CreateServiceAccountCredentialsFromJsonContents(key);
        EXPECT_FALSE(c.ok()) << key;
        EXPECT_EQ(c.status().code(), C::kInvalidArgument) << key;
    }
    // A key whose PEM is garbage fails at the first token request, without any traffic.
    auto c = gcs::oauth2::CreateServiceAccountCredentialsFromJsonContents(
        R"({"type":"service_account","client_email":"x@y","private_key":"garbage","token_uri":"http://127.0.0.1:1/token"})");
    // The result is dereferenced next, so the test has to stop here if there is none.
    ASSERT_TRUE(c.ok());
    auto header = (*c)->AuthorizationHeader();
    ASSERT_FALSE(header.ok());
    EXPECT_EQ(header.status().code(), C::kInvalidArgument);
    // The error's text must not quote the key, since such texts can end up in logs.
    EXPECT_EQ(header.status().message().find("garbage"), std::string::npos);
}

TEST(GcsPerf, StatLinesCountStartedRunningAndTime) {
    auto& perf = Perf::instance();
    auto before = perf.stat(PerfType::DeleteBucket).started.load();
    {
        // The request counts as running while this object lives, so it needs a name and a block of
        // its own: leaving the block brings inProgress back to 0.
        auto timing = perf.start(PerfType::DeleteBucket, "b");
        EXPECT_EQ(perf.stat(PerfType::DeleteBucket).inProgress.load(), 1);
    }
    EXPECT_EQ(perf.stat(PerfType::DeleteBucket).started.load(), before + 1);
    EXPECT_EQ(perf.stat(PerfType::DeleteBucket).inProgress.load(), 0);
    EXPECT_EQ(perf.stat(PerfType::ListObjects).label, "ListObjects");
}

}  // namespace
}  // namespace vfs::google
