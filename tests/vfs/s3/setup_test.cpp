// Client set-up per provider, object names, error conversion and the refusal of the loopback
// provider when it is not configured; no traffic.
#include <gtest/gtest.h>

#include "errors.pb.h"
#include "os/errors/categories.h"
#include "vfs/s3/detail.h"

namespace vfs::s3 {
namespace {

using detail::clientSetup;

// Restores the process settings after a test changed them.
struct SettingsGuard {
    SettingsGuard() : saved(settings()) {}
    ~SettingsGuard() { setSettings(saved); }
    Settings saved;
};

TEST(S3Setup, EndpointsAddressingAndCredentialsPerProvider) {
    SettingsGuard guard;
    Settings s;
    s.testEndpoint = "127.0.0.1:4568";
    s.testKey = "TSTKEY";
    setSettings(s);
    zorv::secure_string const secret("caller-secret");

    struct Row {
        int provider;
        std::string region;
        std::string endpoint;
        bool virtualAddressing;
        std::string keyId;
    };
    std::vector<Row> const rows = {
        {bucket::AMAZON, "", "s3.amazonaws.com", true, "caller-id"},
        {bucket::AMAZON, "us-east-1", "s3.amazonaws.com", true, "caller-id"},
        {bucket::AMAZON, "eu-central-1", "s3.eu-central-1.amazonaws.com", true, "caller-id"},
        {bucket::AMAZON, "cn-north-1", "s3.cn-north-1.amazonaws.com.cn", true, "caller-id"},
        {7, "ap-south-1", "s3.ap-south-1.amazonaws.com", true, "caller-id"},
        {0, "", "s3.amazonaws.com", true, "caller-id"},
        {bucket::WASABI, "us-east-2", "s3.us-east-2.wasabisys.com", true, "caller-id"},
        {bucket::WASABI, "eu-central-1", "s3.eu-central-1.wasabisys.com", true, "caller-id"},
        {bucket::LOCALHOST, "", "127.0.0.1:4568", false, "TSTKEY"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::to_string(row.provider) + " " + row.region);
        auto setup = clientSetup(static_cast<bucket::EndpointProvider>(row.provider), "caller-id", secret, row.region);
        EXPECT_EQ(setup.configuration.endpointOverride, row.endpoint);
        EXPECT_EQ(setup.configuration.region, row.region) << "the region is kept as given, also when empty";
        EXPECT_EQ(setup.virtualAddressing, row.virtualAddressing);
        EXPECT_EQ(setup.credentials.GetAWSAccessKeyId(), row.keyId);
        auto const& expectedSecret = row.provider == bucket::LOCALHOST ? s.testKey : secret;
        EXPECT_EQ(setup.credentials.GetAWSSecretKey(), expectedSecret);
        EXPECT_EQ(setup.configuration.scheme == Aws::Http::Scheme::HTTP, row.provider == bucket::LOCALHOST);

        auto client = detail::makeClient(setup);
        std::string const scheme = row.provider == bucket::LOCALHOST ? "http://" : "https://";
        EXPECT_EQ(client.url("my-bucket", "a/b c"),
                  row.virtualAddressing ? scheme + "my-bucket." + row.endpoint + "/a/b%20c"
                                        : scheme + row.endpoint + "/my-bucket/a/b%20c");
    }
}

// A bucket name that cannot be a host-name label (dots break the certificate's wildcard,
// upper case and underscores are not host names) goes path-style.
TEST(S3Setup, BucketsThatAreNoHostLabelGoPathStyle) {
    auto client = detail::makeClient(clientSetup(bucket::AMAZON, "id", zorv::secure_string("k"), "eu-west-1"));
    EXPECT_EQ(client.url("my-bucket", "k"), "https://my-bucket.s3.eu-west-1.amazonaws.com/k");
    for (std::string bucket : {"my.bucket", "My_Bucket", "ab"})
        EXPECT_EQ(client.url(bucket, "k"), "https://s3.eu-west-1.amazonaws.com/" + bucket + "/k");
}

TEST(S3Setup, WasabiPatternIsASetting) {
    SettingsGuard guard;
    Settings s;
    s.wasabiEndpointPattern = "{region}.s3.example.test";
    setSettings(s);
    auto setup = clientSetup(bucket::WASABI, "id", zorv::secure_string("k"), "ap-northeast-1");
    EXPECT_EQ(setup.configuration.endpointOverride, "ap-northeast-1.s3.example.test");
    EXPECT_EQ(Settings{}.wasabiEndpointPattern, "s3.{region}.wasabisys.com");
}

TEST(S3Setup, ForRegionTable) {
    struct Row {
        std::string region;
        bool dualStack;
        bool regionalUsEast1;
        std::string host;
    };
    for (auto const& row : std::vector<Row>{
             {"us-east-1", false, false, "s3.amazonaws.com"},
             {"us-east-1", false, true, "s3.us-east-1.amazonaws.com"},
             {"us-west-2", false, false, "s3.us-west-2.amazonaws.com"},
             {"us-west-2", true, false, "s3.dualstack.us-west-2.amazonaws.com"},
             {"cn-northwest-1", false, false, "s3.cn-northwest-1.amazonaws.com.cn"},
             {"aws-global", false, false, "s3.amazonaws.com"},
         }) {
        EXPECT_EQ(Aws::S3::S3Endpoint::ForRegion(row.region, row.dualStack, row.regionalUsEast1), row.host)
            << row.region;
    }
}

// Without a configured test endpoint and key the loopback provider must not reach any port:
// a storage-node request could otherwise send repository data to plain HTTP.
TEST(S3Setup, LoopbackProviderNeedsItsSettings) {
    SettingsGuard guard;
    auto expectRefused = [](auto&& call, std::string const& what) {
        SCOPED_TRACE(what);
        try {
            call();
            ADD_FAILURE() << "not refused";
        } catch (zorv::Error const& e) {
            EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::BAD_PARAMETER));
            EXPECT_NE(std::string(e.what()).find("LOCALHOST"), std::string::npos) << e.what();
            EXPECT_EQ(e.details().at("provider"), "LOCALHOST");
        }
    };
    auto make = [](std::string endpoint, char const* key) {
        Settings s;
        s.testEndpoint = std::move(endpoint);
        s.testKey = key;
        return s;
    };
    for (auto const& s : {make("", ""), make("127.0.0.1:1", ""), make("", "TSTKEY"), make("10.1.2.3:9000", "TSTKEY"),
                          make("localhost.example.com:9000", "TSTKEY")}) {
        setSettings(s);
        expectRefused([] { bucket::open(bucket::LOCALHOST, "id", zorv::secure_string("key"), "", "b"); }, "open");
        expectRefused([] { bucket::container::create("b"); }, "create");
        expectRefused([] { bucket::container::destroy("b"); }, "destroy");
    }
}

TEST(S3Naming, ObjectAndDirectoryNames) {
    struct Row {
        Path path;
        std::string key;
    };
    for (auto const& row : std::vector<Row>{
             {"/a/b/c", "a/b/c"}, {"a/b/c", "a/b/c"}, {"/a", "a"}, {"/a/./b", "a/./b"}, {"/a/../b", "a/../b"},
             {"/$$$.$$$", "$$$.$$$"}}) {
        EXPECT_EQ(detail::objectName(row.path), row.key) << row.path;
    }
    for (Path const& empty : {Path("/"), Path("")}) {
        try {
            detail::objectName(empty);
            ADD_FAILURE() << "no failure for " << empty;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "Empty object name");
        }
    }
    EXPECT_EQ(detail::directoryName("/"), "");
    EXPECT_EQ(detail::directoryName("/a/b"), "a/b/");
}

TEST(S3Errors, ConversionTable) {
    auto failure = [](int status, std::string name) {
        Aws::S3::S3Error e(std::move(name), "the message", status);
        e.SetRemoteHostIpAddress("127.0.0.1");
        e.SetRequestId("req-1");
        e.SetResponseHeaders({{"x-amz-request-id", "req-1"}, {"host", "from-header"}});
        return e;
    };
    auto const http = [](int v) { return std::error_code(v, zorv::http::errorCategory()); };

    auto missing = detail::makeError(failure(404, "NoSuchKey"), std::nullopt, ZORV_HERE);
    EXPECT_EQ(missing.code(), zorv::proto::make_error_code(zorv::proto::errc::OBJECT_NOT_FOUND));
    EXPECT_EQ(missing.systemCode(), http(404));
    EXPECT_EQ(missing.severity(), zorv::proto::Error::SEV_INFO);
    EXPECT_STREQ(missing.what(), "the message");
    EXPECT_EQ(missing.details().at("exception_name"), "NoSuchKey");
    EXPECT_EQ(missing.details().at("request_id"), "req-1");
    EXPECT_EQ(missing.details().at("host"), "from-header") << "a response header overwrites";

    for (int status : {403, 500, 503, -1}) {
        auto e = detail::makeError(failure(status, ""), std::nullopt, ZORV_HERE);
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::STORAGE_IO_ERROR)) << status;
        EXPECT_EQ(e.systemCode(), http(status));
        EXPECT_EQ(e.severity(), zorv::proto::Error::SEV_ERROR);
        EXPECT_FALSE(e.details().has("exception_name")) << "no name, no detail";
    }

    // ENOENT only where the answer was 404; a 403 or 500 must not read as absence.
    EXPECT_EQ(detail::enoentIfMissing(failure(404, "")), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_FALSE(detail::enoentIfMissing(failure(403, "")));
    EXPECT_FALSE(detail::enoentIfMissing(failure(500, "")));
    auto given = detail::makeError(failure(404, ""), std::make_error_code(std::errc::no_such_file_or_directory), ZORV_HERE);
    EXPECT_EQ(given.code(), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(given.severity(), zorv::proto::Error::SEV_ERROR);
}

}  // namespace
}  // namespace vfs::s3
