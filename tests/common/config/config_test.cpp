#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "childfds.h"
#include "common/logcapture.h"
#include "common/config/config.h"
#include "common/config/errorhandling.h"
#include "os/errors/error.h"
#include "os/file.h"
#include "testpeers.h"

using namespace zorv;
using zorv::test::ScopedEnv;
using zorv::test::TempRoot;

namespace {

std::map<std::string, std::string> writtenFile(TempRoot const& root, StartupConfig& config) {
    std::filesystem::create_directories(root.path() / "backend");
    std::filesystem::create_directories(root.path() / "common");
    config.write();
    return parseKeyValue(std::ifstream(root.path() / "common" / "common.env"));
}

} // namespace

TEST(StartupConfigTest, DefaultsAreWrittenAs35LinesOwnerOnly) {
    TempRoot root;
    StartupConfig config{StartupConfig::ForTesting{}};
    auto values = writtenFile(root, config);
    EXPECT_EQ(values.size(), 35u);
    EXPECT_EQ(values["USE_GRPC_SSL_TARGET_NAME_OVERRIDE"], "TRUE");
    EXPECT_EQ(values["GRPC_SECURE_CHANNELS"], "TRUE");
    EXPECT_EQ(values["NETWORK_RETRY_COUNT"], "6");
    EXPECT_EQ(values["LOG_LEVEL"], "2");
    EXPECT_EQ(values["AGENT_TUNNEL_PORT"], "40055");
    EXPECT_EQ(values["TUNNEL_SOCKET"], "");
    EXPECT_EQ(values["VFS_CACHE_SIZE"], "2147483648");
    EXPECT_EQ(values["VFS_CACHE_READAHEAD"], "1048576");
    EXPECT_EQ(values["PRODUCT_ENVIRONMENT"], "prod");
    EXPECT_EQ(values["GCS_MAX_CACHE_SIZE"], "1024");
    for (auto key : {"DIRECTOR_SERVICE_NODE_ID", "SERVICE_NODE_ID", "DIRECTOR_AUTH_TOKEN", "MACHINE_ID"})
        EXPECT_EQ(values[key], "00000000-0000-0000-0000-000000000000") << key;
    EXPECT_EQ(values["DIRECTOR_DEPLOY_TOKEN"], "");

    std::ifstream in(root.path() / "common" / "common.env");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "DIRECTOR_ADDRESS=");

    struct stat st {};
    ASSERT_EQ(::stat((root.path() / "common" / "common.env").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(StartupConfigTest, ExistingWideOpenFileIsReplacedOwnerOnly) {
    TempRoot root;
    std::filesystem::create_directories(root.path() / "common");
    auto path = root.path() / "common" / "common.env";
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0644);
    ScopedEnv token("SITE_REGISTRATION_TOKEN", "secret-token");
    StartupConfig config{StartupConfig::ForTesting{}};
    auto values = writtenFile(root, config);
    EXPECT_EQ(values["SITE_REGISTRATION_TOKEN"], "secret-token");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(StartupConfigTest, EnvironmentValuesConvertByType) {
    struct Case {
        char const* key;
        char const* value;
        std::function<void(StartupConfig const&)> check;
    };
    std::vector<Case> cases = {
        {"PRODUCT_ENVIRONMENT", "", [](auto& c) { EXPECT_EQ(c.productEnvironment, "prod"); }},
        {"SERVICE_NODE_ID", "0123456789abcdef0123456789abcde",
         [](auto& c) { EXPECT_EQ(c.serviceNodeId, UUID::null); }},
        {"SERVICE_NODE_ID", "not a uuid at all, but 32 chars long",
         [](auto& c) { EXPECT_EQ(c.serviceNodeId, UUID::null); }},
        {"SERVICE_NODE_ID", "0123456789abcdef0123456789abcdef",
         [](auto& c) { EXPECT_EQ(to_string(c.serviceNodeId), "01234567-89ab-cdef-0123-456789abcdef"); }},
        {"GRPC_SECURE_CHANNELS", "yes", [](auto& c) { EXPECT_TRUE(c.grpcSecureChannels); }},
        {"GRPC_SECURE_CHANNELS", "TRUE", [](auto& c) { EXPECT_TRUE(c.grpcSecureChannels); }},
        {"GRPC_SECURE_CHANNELS", "true", [](auto& c) { EXPECT_TRUE(c.grpcSecureChannels); }},
        {"GRPC_SECURE_CHANNELS", "1", [](auto& c) { EXPECT_TRUE(c.grpcSecureChannels); }},
        {"GRPC_SECURE_CHANNELS", " On ", [](auto& c) { EXPECT_TRUE(c.grpcSecureChannels); }},
        {"GRPC_SECURE_CHANNELS", "No", [](auto& c) { EXPECT_FALSE(c.grpcSecureChannels); }},
        {"GRPC_SECURE_CHANNELS", "off", [](auto& c) { EXPECT_FALSE(c.grpcSecureChannels); }},
        {"GRPC_SECURE_CHANNELS", "0", [](auto& c) { EXPECT_FALSE(c.grpcSecureChannels); }},
        {"USE_GRPC_SSL_TARGET_NAME_OVERRIDE", "FALSE", [](auto& c) { EXPECT_FALSE(c.useGrpcSslTargetNameOverride); }},
        {"AGENT_TUNNEL_PORT", "-1", [](auto& c) { EXPECT_EQ(c.agentTunnelPort, 65535); }},
        {"VFS_CACHE_SIZE", "-5", [](auto& c) { EXPECT_EQ(c.vfsCacheSize, -5); }},
        {"TUNNEL_SOCKET", "/run/t.sock", [](auto& c) { EXPECT_EQ(c.tunnelSocket, "/run/t.sock"); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        ScopedEnv env(c.key, c.value);
        StartupConfig config{StartupConfig::ForTesting{}};
        c.check(config);
    }
}

// Every knob of CLIENT_TIMEOUTS takes a whole number: knobs written comma-separated, as the
// mount's help once said, were lost without a word (or the reconnect window's alone was named).
// The settings' load says so in one warning that names the string and the knobs whose values hold
// a comma.
TEST(StartupConfigTest, CommaSeparatedClientTimeoutsAreOneWarningAtTheLoad) {
    struct Case {
        char const* knobs;
        char const* warning;  // what the one warning says after the string; none: no warning
    } const cases[] = {
        {"storage_read_timeout_seconds=60;storage_reconnect_seconds=5", nullptr},
        {"storage_read_timeout_seconds=60", nullptr},
        // A space beside ";" or "=" is no fault.
        {"storage_read_timeout_seconds=60; storage_reconnect_seconds=5", nullptr},
        {"storage_read_timeout_seconds = 60 ;storage_reconnect_seconds= 5", nullptr},
        // Every knob lost is named: the one whose value holds the comma and those written after it.
        {"storage_read_timeout_seconds=60,storage_reconnect_seconds=5",
         " is not read as written: knobs are separated by \";\", not \",\"; the value of "
         "storage_read_timeout_seconds holds a \",\" and is no whole number, so it is not used, nor is "
         "storage_reconnect_seconds, which it holds (write key=value;key=value)"},
        {"storage_read_timeout_seconds=60,storage_reconnect_seconds=5,storage_query_minutes=3",
         " is not read as written: knobs are separated by \";\", not \",\"; the value of "
         "storage_read_timeout_seconds holds a \",\" and is no whole number, so it is not used, nor are "
         "storage_reconnect_seconds, storage_query_minutes, which it holds (write key=value;key=value)"},
        {"storage_reconnect_seconds=5,storage_read_timeout_seconds=60",
         " is not read as written: knobs are separated by \";\", not \",\"; the value of storage_reconnect_seconds "
         "holds a \",\""},
        {"super_connect_seconds=1,2;storage_query_minutes=3;storage_read_deadline_seconds=4,5",
         " is not read as written: knobs are separated by \";\", not \",\"; the values of super_connect_seconds, "
         "storage_read_deadline_seconds hold a \",\" and are no whole numbers, so they are not used"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.knobs);
        ScopedEnv env("CLIENT_TIMEOUTS", c.knobs);
        zorv::test::LogCapture log;
        StartupConfig config{StartupConfig::ForTesting{}};
        EXPECT_EQ(config.clientTimeouts, c.knobs);
        int const warned = log.count("CLIENT_TIMEOUTS ");
        if (!c.warning) {
            EXPECT_EQ(warned, 0) << log.text();
            continue;
        }
        EXPECT_EQ(warned, 1) << log.text();
        EXPECT_NE(log.text().find(std::string("CLIENT_TIMEOUTS ") + c.knobs + c.warning), std::string::npos)
            << log.text();
    }
}

TEST(StartupConfigTest, BadNumbersStopConstruction) {
    for (auto [key, value] : std::vector<std::pair<char const*, char const*>>{
             {"NETWORK_RETRY_COUNT", "6x"}, {"NETWORK_RETRY_COUNT", "99999999999"},
             {"AGENT_TUNNEL_PORT", "65536"}}) {
        ScopedEnv env(key, value);
        EXPECT_THROW(StartupConfig{StartupConfig::ForTesting{}}, boost::bad_lexical_cast) << key << "=" << value;
    }
}

// A yes/no setting that is neither stops the program, naming the setting and what it takes.
TEST(StartupConfigTest, BadYesNoSettingsStopConstruction) {
    for (auto [key, value] : std::vector<std::pair<char const*, char const*>>{
             {"GRPC_SECURE_CHANNELS", "maybe"}, {"GRPC_SECURE_CHANNELS", "2"}, {"GRPC_SECURE_CHANNELS", "truely"},
             {"USE_GRPC_SSL_TARGET_NAME_OVERRIDE", "t"}}) {
        SCOPED_TRACE(std::string(key) + "=" + value);
        ScopedEnv env(key, value);
        try {
            StartupConfig config{StartupConfig::ForTesting{}};
            ADD_FAILURE() << "no error";
        } catch (Error const& e) {
            EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
            std::string const message = e.what();
            EXPECT_NE(message.find(std::string(key) + "=" + value), std::string::npos) << message;
            EXPECT_NE(message.find("yes, true, 1 or on"), std::string::npos) << message;
        }
    }
    // The settings file is read by the same rule.
    TempRoot root;
    std::filesystem::create_directories(root.path() / "common");
    std::ofstream(root.path() / "common" / "common.env") << "GRPC_SECURE_CHANNELS=sometimes\n";
    StartupConfig config{StartupConfig::ForTesting{}};
    EXPECT_THROW(config.read(), Error);
}

TEST(StartupConfigTest, SiteRegistrationIdWinsAndIsWrittenUnderTheToken) {
    TempRoot root;
    ScopedEnv token("SITE_REGISTRATION_TOKEN", "from-token");
    ScopedEnv id("SITE_REGISTRATION_ID", "from-id");
    StartupConfig config{StartupConfig::ForTesting{}};
    EXPECT_EQ(std::string(config.siteRegistrationToken.c_str()), "from-id");
    auto values = writtenFile(root, config);
    EXPECT_EQ(values["SITE_REGISTRATION_TOKEN"], "from-id");
    EXPECT_EQ(values.count("SITE_REGISTRATION_ID"), 0u);
}

TEST(StartupConfigTest, WriteReportsMissingDirectories) {
    TempRoot root;
    StartupConfig config{StartupConfig::ForTesting{}};
    std::filesystem::create_directories(root.path() / "common");
    try {
        config.write();
        FAIL() << "no error";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_such_file_or_directory));
        EXPECT_EQ(e.details().at("path"), (root.path() / "backend").string());
    }
    std::filesystem::remove_all(root.path() / "common");
    std::filesystem::create_directories(root.path() / "backend");
    try {
        config.write();
        FAIL() << "no error";
    } catch (Error const& e) {
        EXPECT_STREQ(e.what(), "Failed to open config file for writing");
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::io_error));
    }
}

TEST(StartupConfigTest, ReadTakesNonEmptyValuesAndLowerCaseBooleans) {
    TempRoot root;
    std::filesystem::create_directories(root.path() / "common");
    auto path = root.path() / "common" / "common.env";
    std::ofstream(path) << "LOG_LEVEL=\nGRPC_SECURE_CHANNELS=false\nDIRECTOR_ADDRESS=d.example:443\r\n";
    StartupConfig config{StartupConfig::ForTesting{}};
    config.read();
    EXPECT_EQ(config.logLevel, 2);
    EXPECT_FALSE(config.grpcSecureChannels);
    EXPECT_EQ(config.directorAddress, "d.example:443");

    std::ofstream(path) << "LOG_LEVEL=abc\n";
    EXPECT_THROW(config.read(), boost::bad_lexical_cast);
}

TEST(StartupConfigTest, ChildrenNeverInheritTheOpenCommonEnv) {
    TempRoot root;
    std::filesystem::create_directories(root.path() / "common");
    auto path = root.path() / "common" / "common.env";
    StartupConfig config{StartupConfig::ForTesting{}};
    std::string const listing = zorv::test::descriptorsWhileOpen(
        path, "DIRECTOR_ADDRESS=d.example:443\n", [&] { config.read(); });
    EXPECT_EQ(listing.find(path.string()), std::string::npos) << listing;
    EXPECT_EQ(config.directorAddress, "d.example:443");
}

TEST(ErrorHandlingTest, DamagedInstallationIdentifierNamesCrashReportsUnknown) {
    TempRoot root;
    auto* config = StartupConfig::instance();
    config->serviceNodeId = UUID::null;
    config->machineId.set(UUID::null);
    UUID const id = UUID::random();
    std::ofstream(root.path() / "system-install.id") << to_string(id);
    EXPECT_EQ(detail::crashReportUserId(), to_string(id));

    for (char const* damaged : {"not-a-uuid", "", "0123456789abcdef0123456789abcdef01234"}) {
        SCOPED_TRACE(damaged);
        std::ofstream(root.path() / "system-install.id") << damaged;
        EXPECT_EQ(detail::crashReportUserId(), "unknown");
    }
    // The set-up the agent makes at start still starts.
    std::filesystem::create_directories(root.path() / "install");
    std::ofstream(root.path() / "install" / "qyre-sentry-dsn.json") << R"({"prod": ""})";
    ScopedEnv install("__ZORV_INSTALL_ROOT", (root.path() / "install").c_str());
    EXPECT_NO_THROW({ ErrorHandling handling; });
}

TEST(KeyValueTest, CommentsTrimmingAndLaterKeysWin) {
    auto map = parseKeyValue(std::istringstream("A=1\n# A=2\n  B = 2  \nA=3\n #C=1\nnoequals\n"));
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map["A"], "3");
    EXPECT_EQ(map["B "], " 2");
    EXPECT_EQ(map["#C"], "1");
}
