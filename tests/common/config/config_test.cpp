/*
 * Checks how startup settings enter StartupConfig from the environment and from common/common.env,
 * how text becomes typed fields, and how the settings are written back. The environment is taken
 * in when a StartupConfig is constructed, so tests set a ScopedEnv first and construct afterwards,
 * while read() and write() work on the files under a TempRoot. A LogCapture has to exist before
 * the construction or read whose warnings are counted. Bad numbers and yes/no values end in an
 * Error, bad knobs inside a settings string end in a warning and a default. The last tests cover
 * the crash report user id and parseKeyValue, which the write tests also use to look at the file.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>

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

// Makes both directories before writing, because write() fails when either is absent (see
// WriteReportsMissingDirectories). The result is a map, so it shows neither the order of the lines
// nor a key written twice; a test that cares about order has to open the file itself.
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
    // The count comes before the lookups on purpose: operator[] on a map inserts a missing key
    // with an empty value, so a later count could be too high. It also backs the checks against ""
    // below, which a missing key would pass too. A setting added to the written file changes this
    // number.
    EXPECT_EQ(values.size(), 35u);
    EXPECT_EQ(values["USE_GRPC_SSL_TARGET_NAME_OVERRIDE"], "TRUE");
    EXPECT_EQ(values["GRPC_SECURE_CHANNELS"], "TRUE");
    EXPECT_EQ(values["NETWORK_RETRY_COUNT"], "6");
    EXPECT_EQ(values["LOG_LEVEL"], "2");
    EXPECT_EQ(values["AGENT_TUNNEL_PORT"], "40055");
    EXPECT_EQ(values["TUNNEL_SOCKET"], "");
    // 2147483648 is one more than the largest 32-bit int, so this default survives the round trip
    // through text only if the field and its formatting are 64 bits wide.
    EXPECT_EQ(values["VFS_CACHE_SIZE"], "2147483648");
    EXPECT_EQ(values["VFS_CACHE_READAHEAD"], "1048576");
    EXPECT_EQ(values["PRODUCT_ENVIRONMENT"], "prod");
    EXPECT_EQ(values["GCS_MAX_CACHE_SIZE"], "1024");
    for (auto key : {"DIRECTOR_SERVICE_NODE_ID", "SERVICE_NODE_ID", "DIRECTOR_AUTH_TOKEN", "MACHINE_ID"})
        EXPECT_EQ(values[key], "00000000-0000-0000-0000-000000000000") << key;
    EXPECT_EQ(values["DIRECTOR_DEPLOY_TOKEN"], "");

    // Read again as plain text because the map sorts its keys: there AGENT_TUNNEL_PORT would stand
    // before DIRECTOR_ADDRESS, whatever the order in the file.
    std::ifstream in(root.path() / "common" / "common.env");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "DIRECTOR_ADDRESS=");

    struct stat st {};
    // An ASSERT, since after a failed stat the zeroed struct would say nothing about the file. The
    // mask 0777 drops the file type bits, which st_mode also carries, and leaves the permissions
    // to compare with 0600.
    ASSERT_EQ(::stat((root.path() / "common" / "common.env").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

// Covers a file that is already there with wider rights. The mode passed when opening a file
// applies to newly created ones alone, so writing into the old file would leave it at 0644;
// write() has to end with 0600 in this case as well.
TEST(StartupConfigTest, ExistingWideOpenFileIsReplacedOwnerOnly) {
    TempRoot root;
    std::filesystem::create_directories(root.path() / "common");
    auto path = root.path() / "common" / "common.env";
    // The unnamed stream is destroyed at the end of this statement, so the file exists and is
    // closed before chmod runs. The explicit chmod makes the starting mode 0644 whatever the umask
    // of the test run is.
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

// Shows the accepted spellings for each kind of field. An empty value leaves the default in place
// (PRODUCT_ENVIRONMENT stays "prod"), and text that is no UUID quietly gives the null UUID, unlike
// a bad number or yes/no value, which throws.
TEST(StartupConfigTest, EnvironmentValuesConvertByType) {
    struct Case {
        char const* key;
        char const* value;
        std::function<void(StartupConfig const&)> check;
    };
    // The UUID rows sit on the edge of the length rule: 31 hex digits give the null UUID, while 32
    // digits without dashes are taken and print as 8-4-4-4-12. The number rows reach the upper
    // limit of their fields: 65535 for the port, 2147483647 for the retry count and
    // 9223372036854775807 for the readahead.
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
        {"AGENT_TUNNEL_PORT", "65535", [](auto& c) { EXPECT_EQ(c.agentTunnelPort, 65535); }},
        {"VFS_CACHE_SIZE", "0", [](auto& c) { EXPECT_EQ(c.vfsCacheSize, 0); }},
        // A number may stand between spaces and after a "+".
        {"NETWORK_RETRY_COUNT", " 0 ", [](auto& c) { EXPECT_EQ(c.networkRetryCount, 0); }},
        {"NETWORK_RETRY_COUNT", "+3", [](auto& c) { EXPECT_EQ(c.networkRetryCount, 3); }},
        {"NETWORK_RETRY_COUNT", "2147483647", [](auto& c) { EXPECT_EQ(c.networkRetryCount, 2147483647); }},
        {"VFS_CACHE_READAHEAD", "9223372036854775807",
         [](auto& c) { EXPECT_EQ(c.vfsCacheReadahead, 9223372036854775807LL); }},
        {"LOG_LEVEL", "02", [](auto& c) { EXPECT_EQ(c.logLevel, 2); }},
        {"TUNNEL_SOCKET", "/run/t.sock", [](auto& c) { EXPECT_EQ(c.tunnelSocket, "/run/t.sock"); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // The variable must be set before the next line, as the constructor is what reads it. Both
        // objects live for one turn of the loop, so every row starts with a newly built config.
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
    // Example from the last row: splitting at ";" gives three knobs with the values "1,2", "3" and
    // "4,5". The first and third hold a comma and are named together in the plural wording. No "="
    // follows their commas, so no further knob is reported as held by them.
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
        // Declared ahead of the config because the warning is logged during construction; a
        // capture made afterwards would find nothing and the rows without a warning would pass for
        // the wrong reason.
        zorv::test::LogCapture log;
        StartupConfig config{StartupConfig::ForTesting{}};
        // The string is kept exactly as it was written, even when the load complains about it. The
        // warning is the whole effect of the check; dropping or repairing the value here would
        // also change what write() puts in the file.
        EXPECT_EQ(config.clientTimeouts, c.knobs);
        int const warned = log.count("CLIENT_TIMEOUTS ");
        if (!c.warning) {
            EXPECT_EQ(warned, 0) << log.text();
            continue;
        }
        EXPECT_EQ(warned, 1) << log.text();
        // A search and not a comparison, so a row may give just the beginning of the text, as the
        // storage_reconnect_seconds row does. The setting's name and the full string are put in
        // front, which ties the warning to this very value.
        EXPECT_NE(log.text().find(std::string("CLIENT_TIMEOUTS ") + c.knobs + c.warning), std::string::npos)
            << log.text();
    }
}

// Every knob string, not CLIENT_TIMEOUTS alone: STORAGE_OPTS written comma-separated lost its
// storage_timeout_ms without a word, and a write held by a stopped agent waited out the default.
// Each setting that holds knobs warns once at the load, naming every knob lost; a text knob's list
// of names is no such fault, a "=" after its comma is.
TEST(StartupConfigTest, CommaSeparatedKnobsOfEveryKnobStringAreOneWarningAtTheLoad) {
    // Builds the expected text for one number knob that swallowed one other knob. For
    // "backup=2,restore=1" the split at ";" leaves a single knob, backup, whose value is
    // "2,restore=1"; so the holder is backup and the held knob is restore. Lists with more knobs
    // or with text knobs have other wording and are spelled out in the table.
    auto lost = [](std::string const& holder, std::string const& held) {
        return " is not read as written: knobs are separated by \";\", not \",\"; the value of " + holder +
               " holds a \",\" and is no whole number, so it is not used, nor is " + held +
               ", which it holds (write key=value;key=value)";
    };
    // The warning is a std::string and not a pointer as in the test above, because lost() returns
    // a temporary that the row has to own. Made-up names such as a, b and x get the number
    // wording; the "a knob after it" wording is expected for enabled_tracing.
    struct Case {
        char const* setting;
        char const* knobs;
        std::string warning;  // what the one warning says after the string; empty: no warning
    } const cases[] = {
        {"STORAGE_OPTS", "storage_timeout_ms=3000,max_write_packet_bytes=1048576",
         lost("storage_timeout_ms", "max_write_packet_bytes")},
        {"STORAGE_OPTS", "smb_kernel=0,smb_allow_insecure=1", lost("smb_kernel", "smb_allow_insecure")},
        {"GRPC_LIMITS", "server_max_connections=2000,server_handshake_timeout_seconds=20",
         lost("server_max_connections", "server_handshake_timeout_seconds")},
        {"JOB_CONCURRENCY_COUNTS", "backup=2,restore=1", lost("backup", "restore")},
        {"GC_OPTS", "chain_policy_age_seconds=60,x=1", lost("chain_policy_age_seconds", "x")},
        {"CLIENT_TIMEOUTS", "storage_query_minutes=3,super_connect_seconds=1",
         lost("storage_query_minutes", "super_connect_seconds")},
        {"AZURE_OPTS", "disk_access_timeout_hours=2,restore_upload_buffer_mb=8",
         lost("disk_access_timeout_hours", "restore_upload_buffer_mb")},
        {"SYSTEM_SETTINGS", "max_dirty_bytes=1,max_dirty_ratio=2", lost("max_dirty_bytes", "max_dirty_ratio")},
        {"BACKUP_OPTS", "a=1,b=2", lost("a", "b")},
        {"VDDK_OPTS", "a=1,b=2", lost("a", "b")},
        {"JWT_OPTS", "a=1,b=2", lost("a", "b")},
        {"SNAPSHOT_OPTS", "x=1,cow_device=/dev/sdb", lost("x", "cow_device")},
        {"GCS_OPTS", "client_log_warn_ms=5000,client_log_stat_frequency=2",
         lost("client_log_warn_ms", "client_log_stat_frequency")},
        {"ENCRYPT_OPTS", "x=1,local_backup_cipher_suites=AES-256-GCM-V1", lost("x", "local_backup_cipher_suites")},
        // A text knob takes a list of names written with ",".
        {"GCS_OPTS", "client_logging_enabled=1;enabled_tracing=http,client", ""},
        {"ENCRYPT_OPTS", "local_backup_cipher_suites=AES-256-GCM-V1,XX-HASH-V1;vmware_backup_cipher_suites=A,B", ""},
        {"STORAGE_OPTS", "storage_timeout_ms=3000;max_write_packet_bytes=1048576", ""},
        {"STORAGE_OPTS", "storage_timeout_ms=3000; max_write_packet_bytes = 1048576", ""},
        // But a knob after its comma is lost, and so is the list.
        {"GCS_OPTS", "enabled_tracing=http,client_log_warn_ms=5000",
         " is not read as written: knobs are separated by \";\", not \",\"; the value of enabled_tracing holds a "
         "\",\" and a knob after it, so it is not used, nor is client_log_warn_ms, which it holds (write "
         "key=value;key=value)"},
        // Number knobs and text knobs lost at once: both said, in one line.
        {"GCS_OPTS", "client_log_warn_ms=5000,client_log_stat_frequency=2;enabled_tracing=http,client_logging_enabled=1",
         " is not read as written: knobs are separated by \";\", not \",\"; the value of client_log_warn_ms holds a "
         "\",\" and is no whole number, so it is not used, nor is client_log_stat_frequency, which it holds; the value "
         "of enabled_tracing holds a \",\" and a knob after it, so it is not used, nor is client_logging_enabled, which "
         "it holds (write key=value;key=value)"},
        // Settings that hold no knobs are lists of their own.
        {"AUTO_PROVISION_WHITELIST", "a=1,b=2", ""},
        {"GRPC_SSL_CIPHER_SUITES", "a=1,b=2", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + "=" + c.knobs);
        ScopedEnv env(c.setting, c.knobs);
        zorv::test::LogCapture log;
        StartupConfig config{StartupConfig::ForTesting{}};
        // Counted by the shared phrase and not by the setting's name, so a second warning would be
        // noticed even if it were logged under another setting.
        int const warned = log.count("is not read as written");
        if (c.warning.empty()) {
            EXPECT_EQ(warned, 0) << log.text();
            continue;
        }
        EXPECT_EQ(warned, 1) << log.text();
        EXPECT_NE(log.text().find(std::string(c.setting) + " " + c.knobs + c.warning), std::string::npos)
            << log.text();
    }
    // Several settings so written: one warning for each. The settings file is checked as it is read.
    TempRoot root;
    std::filesystem::create_directories(root.path() / "common");
    // The value itself contains "=", so the line has to be split at its first one: the key is
    // STORAGE_OPTS and everything after it, from storage_timeout_ms on, is the value.
    std::ofstream(root.path() / "common" / "common.env")
        << "STORAGE_OPTS=storage_timeout_ms=3000,max_write_packet_bytes=1048576\n"
           "GRPC_LIMITS=server_max_connections=2000,server_handshake_timeout_seconds=20\n";
    // Here the config comes first and the capture second, the reverse of the loop above: the two
    // warnings counted below must come from read() and not from the constructor.
    StartupConfig config{StartupConfig::ForTesting{}};
    zorv::test::LogCapture log;
    config.read();
    EXPECT_EQ(log.count("is not read as written"), 2) << log.text();
    EXPECT_EQ(log.count("STORAGE_OPTS storage_timeout_ms=3000,max_write_packet_bytes=1048576" +
                        lost("storage_timeout_ms", "max_write_packet_bytes")),
              1)
        << log.text();
    EXPECT_EQ(log.count("GRPC_LIMITS server_max_connections=2000"), 1) << log.text();
}

// A knob whose value is not what it takes was passed over for its default without a word
// (STORAGE_OPTS storage_timeout_ms=3s: a write held by a stopped agent waited out the default).
// Each such knob is one warning naming the setting, the knob, the value, what it takes and the
// default used, however often it is read; a value it takes is no warning, nor is a value with a
// comma, which the load said.
TEST(StartupConfigTest, KnobValuesTheKnobCannotTakeAreOneWarningEach) {
    // The bounds named in a warning follow the type the caller asks for, not the knob: the same
    // 99999999999999999999 is reported with the int range when read as int and with the long range
    // when read as long.
    std::string const ints = "a whole number from -2147483648 to 2147483647";
    std::string const longs = "a whole number from -9223372036854775808 to 9223372036854775807";
    // Numbers are read with the default 600000 and bools with true, so "600000" or "1" in the read
    // column of a warning row means the default was used. The value 4294967296 is 2 to the 32nd:
    // cut down to 32 bits it would become 0, so this row proves that the range is checked before
    // narrowing.
    struct Case {
        char const* setting;
        char const* knobs;
        char const* key;
        char type;  // i int, l long, b bool
        std::string read;     // what the knob reads as
        std::string warning;  // empty: none
    } const cases[] = {
        {"STORAGE_OPTS", "storage_timeout_ms=3s", "storage_timeout_ms", 'l', "600000",
         "STORAGE_OPTS storage_timeout_ms=3s is no whole number: it takes " + longs +
             "; its default, 600000, is used instead"},
        {"CLIENT_TIMEOUTS", "x=1;storage_timeout_ms=3s", "storage_timeout_ms", 'i', "600000",
         "CLIENT_TIMEOUTS storage_timeout_ms=3s is no whole number: it takes " + ints +
             "; its default, 600000, is used instead"},
        {"GRPC_LIMITS", "x=99999999999999999999", "x", 'i', "600000",
         "GRPC_LIMITS x=99999999999999999999 is out of bounds: it takes " + ints + "; its default, 600000, is used instead"},
        {"GRPC_LIMITS", "x=4294967296", "x", 'i', "600000",
         "GRPC_LIMITS x=4294967296 is out of bounds: it takes " + ints + "; its default, 600000, is used instead"},
        {"GC_OPTS", "x=99999999999999999999", "x", 'l', "600000",
         "GC_OPTS x=99999999999999999999 is out of bounds: it takes " + longs + "; its default, 600000, is used instead"},
        {"STORAGE_OPTS", "smb_kernel=maybe", "smb_kernel", 'b', "1",
         "STORAGE_OPTS smb_kernel=maybe is neither true nor false: it takes 1 or true, 0 or false; its default, 1, is "
         "used instead"},
        // Values the knob takes.
        {"STORAGE_OPTS", "storage_timeout_ms=3000", "storage_timeout_ms", 'l', "3000", ""},
        {"STORAGE_OPTS", "storage_timeout_ms=-5 ", "storage_timeout_ms", 'i', "-5", ""},
        {"STORAGE_OPTS", "smb_kernel=false", "smb_kernel", 'b', "0", ""},
        {"STORAGE_OPTS", "smb_kernel=TRUE", "smb_kernel", 'b', "1", ""},
        {"STORAGE_OPTS", "smb_kernel=0", "smb_kernel", 'b', "0", ""},
        // A later value it takes wins, as ever.
        {"STORAGE_OPTS", "storage_timeout_ms=3s;storage_timeout_ms=42", "storage_timeout_ms", 'l', "42", ""},
        {"STORAGE_OPTS", "other=3s", "storage_timeout_ms", 'l', "600000", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + "=" + c.knobs);
        ScopedEnv env(c.setting, c.knobs);
        zorv::test::LogCapture log;
        StartupConfig config{StartupConfig::ForTesting{}};
        std::string knobs;
        // Finds the setting's string by its name, so one loop can serve all settings in the table.
        // The if constexpr matters: for a property of another type the assignment might not
        // compile, or might compile to something wrong, as an int assigned to a std::string
        // becomes one character.
        config.forEachProperty([&](auto const& value, char const* key) {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>)
                if (std::string_view(key) == c.setting) knobs = value;
        });
        // Stops the test when the name was not found or the string was changed on the way. With an
        // empty string the reads below would just return their defaults, and the rows that expect
        // 600000 would seem right.
        ASSERT_EQ(knobs, c.knobs);
        // Reads the knob three times, since the program may ask for the same knob again and again.
        // The value has to be the same on every read, while the counts after the loop still expect
        // one warning in total.
        for (int round = 0; round < 3; ++round) {
            std::string read;
            // The text is a local copy of the setting, yet the expected warning names the setting
            // it came from; the name therefore cannot depend on the address of the string passed
            // in.
            if (c.type == 'i') read = std::to_string(config.valueFromConfigKnobKey<int>(knobs, c.key, 600000, "t"));
            if (c.type == 'l') read = std::to_string(config.valueFromConfigKnobKey<long>(knobs, c.key, 600000L, "t"));
            if (c.type == 'b') read = config.valueFromConfigKnobKey<bool>(knobs, c.key, true, "t") ? "1" : "0";
            EXPECT_EQ(read, c.read);
        }
        if (c.warning.empty()) {
            EXPECT_EQ(log.count(" is no whole number") + log.count(" is out of bounds") + log.count(" is neither"), 0)
                << log.text();
            continue;
        }
        // Two counts, for two kinds of repetition: the first wants the exact warning once, the
        // second wants one line for this setting and knob whatever its wording, so a differently
        // worded duplicate fails too.
        EXPECT_EQ(log.count(c.warning), 1) << log.text();
        EXPECT_EQ(log.count(std::string(c.setting) + " " + c.key + "="), 1) << log.text();
    }
    // Written comma-separated: the load's one warning, no second one at the read.
    ScopedEnv env("STORAGE_OPTS", "storage_timeout_ms=3000,max_write_packet_bytes=1048576");
    zorv::test::LogCapture log;
    StartupConfig config{StartupConfig::ForTesting{}};
    // The split at ";" gives storage_timeout_ms the value "3000,max_write_packet_bytes=1048576",
    // which is no number. The read therefore returns the default 600000 and not the 3000 in front
    // of the comma.
    EXPECT_EQ(config.valueFromConfigKnobKey<long>(config.storageOpts, "storage_timeout_ms", 600000L, "t"), 600000);
    EXPECT_EQ(log.count("STORAGE_OPTS "), 1) << log.text();
}

// A number setting that is no whole number within its bounds stops the program, naming the
// setting, what it got and what it takes (it ended the tools as "bad lexical cast", and a negative
// count or port was taken without a word, -1 for the port as 65535).
TEST(StartupConfigTest, BadNumbersStopConstructionNamingTheSetting) {
    // The tails of the messages, shared by settings with the same range: retries for those limited
    // to an int, sizes for the 64-bit ones. Both begin at 0, whereas the port rows spell out their
    // own range from 1 to 65535.
    std::string const retries = ": it takes a whole number from 0 to 2147483647";
    std::string const sizes = ": it takes a whole number from 0 to 9223372036854775807";
    // The wording separates two cases. Text that does not read as a whole number ("6x", "1.5",
    // "+-1", "0x10") is "no whole number"; a well-formed number outside the range is "out of
    // bounds", even one with 23 digits that fits no 64-bit type. The row 9223372036854775808 is
    // just one above the largest allowed size.
    struct Case {
        char const* key;
        char const* value;
        std::string message;
    } const cases[] = {
        {"NETWORK_RETRY_COUNT", "abc", "NETWORK_RETRY_COUNT=abc is no whole number" + retries},
        {"NETWORK_RETRY_COUNT", "-1", "NETWORK_RETRY_COUNT=-1 is out of bounds" + retries},
        {"NETWORK_RETRY_COUNT", "99999999999", "NETWORK_RETRY_COUNT=99999999999 is out of bounds" + retries},
        {"NETWORK_RETRY_COUNT", "6x", "NETWORK_RETRY_COUNT=6x is no whole number" + retries},
        {"NETWORK_RETRY_COUNT", "1.5", "NETWORK_RETRY_COUNT=1.5 is no whole number" + retries},
        {"NETWORK_RETRY_COUNT", "+-1", "NETWORK_RETRY_COUNT=+-1 is no whole number" + retries},
        {"NETWORK_RETRY_COUNT", "0x10", "NETWORK_RETRY_COUNT=0x10 is no whole number" + retries},
        {"NETWORK_RETRY_COUNT", "99999999999999999999999",
         "NETWORK_RETRY_COUNT=99999999999999999999999 is out of bounds" + retries},
        {"LOG_LEVEL", "abc", "LOG_LEVEL=abc is no whole number" + retries},
        {"LOG_LEVEL", "-1", "LOG_LEVEL=-1 is out of bounds" + retries},
        {"AGENT_TUNNEL_PORT", "abc", "AGENT_TUNNEL_PORT=abc is no whole number: it takes a whole number from 1 to 65535"},
        {"AGENT_TUNNEL_PORT", "-1", "AGENT_TUNNEL_PORT=-1 is out of bounds: it takes a whole number from 1 to 65535"},
        {"AGENT_TUNNEL_PORT", "0", "AGENT_TUNNEL_PORT=0 is out of bounds: it takes a whole number from 1 to 65535"},
        {"AGENT_TUNNEL_PORT", "65536", "AGENT_TUNNEL_PORT=65536 is out of bounds: it takes a whole number from 1 to 65535"},
        {"VFS_CACHE_SIZE", "abc", "VFS_CACHE_SIZE=abc is no whole number" + sizes},
        {"VFS_CACHE_SIZE", "-5", "VFS_CACHE_SIZE=-5 is out of bounds" + sizes},
        {"VFS_CACHE_SIZE", "9223372036854775808", "VFS_CACHE_SIZE=9223372036854775808 is out of bounds" + sizes},
        {"VFS_CACHE_READAHEAD", "1M", "VFS_CACHE_READAHEAD=1M is no whole number" + sizes},
        {"VFS_CACHE_READAHEAD", "-1", "VFS_CACHE_READAHEAD=-1 is out of bounds" + sizes},
        {"GCS_MAX_CACHE_SIZE", "abc", "GCS_MAX_CACHE_SIZE=abc is no whole number" + retries},
        {"GCS_MAX_CACHE_SIZE", "-1", "GCS_MAX_CACHE_SIZE=-1 is out of bounds" + retries},
        {"GCS_MAX_CACHE_SIZE", "4294967296", "GCS_MAX_CACHE_SIZE=4294967296 is out of bounds" + retries},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        ScopedEnv env(c.key, c.value);
        try {
            StartupConfig config{StartupConfig::ForTesting{}};
            // ADD_FAILURE records the failure and lets the loop go on, so one row that wrongly
            // passes does not hide the rows after it; FAIL would return from the test.
            ADD_FAILURE() << "no error";
        } catch (Error const& e) {
            EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A value past reason is shown cut, never whole.
    std::string const longValue(300, '7');
    ScopedEnv env("NETWORK_RETRY_COUNT", longValue.c_str());
    try {
        StartupConfig config{StartupConfig::ForTesting{}};
        ADD_FAILURE() << "no error";
    } catch (Error const& e) {
        // Of the 300 digits the message keeps the first 64 and then "...". The cut affects the
        // display alone: the value is still judged as a number, hence "out of bounds" and not "no
        // whole number".
        EXPECT_EQ(std::string(e.what()), "NETWORK_RETRY_COUNT=" + longValue.substr(0, 64) + "... is out of bounds" + retries);
    }
}

// A yes/no setting that is neither stops the program, naming the setting and what it takes.
TEST(StartupConfigTest, BadYesNoSettingsStopConstruction) {
    // Near misses that a loose reading would accept: "2" is not taken as true for being nonzero,
    // "truely" not for beginning with "true", and "t" not as a short form.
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
    // Construction stands outside EXPECT_THROW although the bad file is already in place: the
    // constructor does not look at the file, so the error has to come from read().
    StartupConfig config{StartupConfig::ForTesting{}};
    EXPECT_THROW(config.read(), Error);
}

// With both variables set, the id takes precedence over the token. The winner is stored in the
// token's field and written under the token's key, so the file never carries two competing values.
TEST(StartupConfigTest, SiteRegistrationIdWinsAndIsWrittenUnderTheToken) {
    TempRoot root;
    ScopedEnv token("SITE_REGISTRATION_TOKEN", "from-token");
    ScopedEnv id("SITE_REGISTRATION_ID", "from-id");
    StartupConfig config{StartupConfig::ForTesting{}};
    EXPECT_EQ(std::string(config.siteRegistrationToken.c_str()), "from-id");
    auto values = writtenFile(root, config);
    EXPECT_EQ(values["SITE_REGISTRATION_TOKEN"], "from-id");
    // Uses count() because looking the key up with operator[] would insert it, and its absence is
    // the point here.
    EXPECT_EQ(values.count("SITE_REGISTRATION_ID"), 0u);
}

// Removes one directory at a time, since write() reports them differently: a missing backend gives
// no_such_file_or_directory with the path in the details, a missing common gives io_error with a
// fixed message. The same config object is used for both, so a failed write must leave it fit for
// another.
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

// An empty value in the file counts as not given, so LOG_LEVEL keeps its default 2 where parsing
// "" as a number would be an error. The last line ends in "\r\n": the carriage return must be
// stripped, or it would become the final character of the address.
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

    // The settings file is read by the same rules as the environment.
    std::ofstream(path) << "LOG_LEVEL=abc\n";
    // Opening the path with a new ofstream emptied it first, so the file now holds the bad line
    // alone. The error text is the same one that the environment would give for this value.
    try {
        config.read();
        ADD_FAILURE() << "no error";
    } catch (Error const& e) {
        EXPECT_EQ(std::string(e.what()), "LOG_LEVEL=abc is no whole number: it takes a whole number from 0 to 2147483647");
    }
}

TEST(StartupConfigTest, ChildrenNeverInheritTheOpenCommonEnv) {
    TempRoot root;
    std::filesystem::create_directories(root.path() / "common");
    auto path = root.path() / "common" / "common.env";
    StartupConfig config{StartupConfig::ForTesting{}};
    // The helper gets the path, the content to serve and the action that reads it, and returns a
    // listing of descriptors. If the path turned up there, a child process would have inherited
    // the open file, which holds the settings and their tokens.
    std::string const listing = zorv::test::descriptorsWhileOpen(
        path, "DIRECTOR_ADDRESS=d.example:443\n", [&] { config.read(); });
    EXPECT_EQ(listing.find(path.string()), std::string::npos) << listing;
    // Proves that read() really took in the content. Without this the missing path in the listing
    // could also mean that the file was never opened.
    EXPECT_EQ(config.directorAddress, "d.example:443");
}

TEST(ErrorHandlingTest, DamagedInstallationIdentifierNamesCrashReportsUnknown) {
    TempRoot root;
    // The id comes from the instance shared by the whole process, not from a ForTesting object as
    // elsewhere, so values left by other code are cleared first. With both ids null, the expected
    // answer is the one stored in system-install.id.
    auto* config = StartupConfig::instance();
    config->serviceNodeId = UUID::null;
    config->machineId.set(UUID::null);
    UUID const id = UUID::random();
    std::ofstream(root.path() / "system-install.id") << to_string(id);
    EXPECT_EQ(detail::crashReportUserId(), to_string(id));

    // The last entry has 37 hex digits, and its first 32 alone would make a valid UUID; it must be
    // refused as a whole and not cut to length. Every turn opens the file anew, which empties it,
    // so nothing of the previous entry remains.
    for (char const* damaged : {"not-a-uuid", "", "0123456789abcdef0123456789abcdef01234"}) {
        SCOPED_TRACE(damaged);
        std::ofstream(root.path() / "system-install.id") << damaged;
        EXPECT_EQ(detail::crashReportUserId(), "unknown");
    }
    // The set-up the agent makes at start still starts.
    std::filesystem::create_directories(root.path() / "install");
    std::ofstream(root.path() / "install" / "qyre-sentry-dsn.json") << R"({"prod": ""})";
    ScopedEnv install("__ZORV_INSTALL_ROOT", (root.path() / "install").c_str());
    // The file still holds the last damaged identifier from the loop, so the constructor has to
    // cope with it. The inner braces end the object's life inside the macro, which puts its
    // destructor under the same check.
    EXPECT_NO_THROW({ ErrorHandling handling; });
}

// Of the six lines three keys remain. "# A=2" is a comment and "noequals" has no "=", so both are
// dropped, and the second "A=" replaces the first value, 1, with 3.
TEST(KeyValueTest, CommentsTrimmingAndLaterKeysWin) {
    auto map = parseKeyValue(std::istringstream("A=1\n# A=2\n  B = 2  \nA=3\n #C=1\nnoequals\n"));
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map["A"], "3");
    // Trimming applies to the line as a whole, not to the two halves: "  B = 2  " becomes "B = 2",
    // and the split at "=" leaves the key "B " with its space and the value " 2".
    EXPECT_EQ(map["B "], " 2");
    // A "#" marks a comment only as the very first character of the line. In " #C=1" a space comes
    // before it, so the line counts as a setting and, once trimmed, yields the key "#C".
    EXPECT_EQ(map["#C"], "1");
}
