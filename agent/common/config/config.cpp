#include "common/config/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include <boost/beast/http.hpp>

#include "common/config/http.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "os/file.h"
#include "os/log/log.h"
#include "os/log/logger.h"
#include "os/stringutils.h"

namespace zorv {

namespace {

// The public address echo service: answers a GET of "/" with the caller's address.
constexpr char const* kRealIPEchoUrl = "https://api.ipify.org/";
constexpr char const* kDefaultSeedPublicKeyUrl = "https://downloads.varnholt.com/seed-public";

std::string trimmed(std::string const& text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Conversions of setting text, shared by the environment and the settings file.
void assign(std::string& member, std::string const& text) { member = text; }
void assign(secure_string& member, std::string const& text) { member.assign(text.begin(), text.end()); }
void assign(std::filesystem::path& member, std::string const& text) { member = text; }
void assign(UUID& member, std::string const& text) {
    // Text that is not a UUID keeps the current value.
    if (UUID::isValid(text)) member = UUID(text);
}
void assign(Guarded<UUID>& member, std::string const& text) {
    if (UUID::isValid(text)) member.set(UUID(text));
}
template <typename T>
std::enable_if_t<!std::is_integral_v<T>> assign(T& member, char const*, std::string const& text) {
    assign(member, text);
}

// What each number setting takes: what its readers can use. None is negative (a count, a size,
// a port, a log level); the cache of a bucket's engine is read as an int.
struct NumberBounds {
    std::string_view key;
    long long min;
    long long max;
};
constexpr NumberBounds kNumberBounds[] = {
    {"NETWORK_RETRY_COUNT", 0, std::numeric_limits<std::int32_t>::max()},
    {"LOG_LEVEL", 0, std::numeric_limits<std::int32_t>::max()},
    {"AGENT_TUNNEL_PORT", 1, std::numeric_limits<std::uint16_t>::max()},
    {"VFS_CACHE_SIZE", 0, std::numeric_limits<std::int64_t>::max()},
    {"VFS_CACHE_READAHEAD", 0, std::numeric_limits<std::int64_t>::max()},
    {"GCS_MAX_CACHE_SIZE", 0, std::numeric_limits<std::int32_t>::max()},
};

// A number setting reads only as a whole number within its bounds: anything else stops the
// program with the setting, what it got and what it takes, rather than running on a garbled
// count (or, as a cast once did, taking -1 for a port as 65535).
long long readNumberSetting(char const* key, std::string const& text, long long min, long long max) {
    for (auto const& bounds : kNumberBounds) {
        if (bounds.key != key) continue;
        min = std::max(min, bounds.min);
        max = std::min(max, bounds.max);
    }
    std::string const number = trimmed(text);
    std::string_view digits = number;
    bool const plus = !digits.empty() && digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    long long value = 0;
    auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Past the widest number is still a whole number, only out of bounds.
    bool const whole = !digits.empty() && !(plus && digits.front() == '-') && end == digits.data() + digits.size() &&
                       (ec == std::errc() || ec == std::errc::result_out_of_range);
    if (whole && ec == std::errc() && value >= min && value <= max) return value;
    // Shown as given, within reason: it comes from the settings, not from a peer.
    std::string shown = text.substr(0, 64);
    if (text.size() > shown.size()) shown += "...";
    throw Error(proto::make_error_code(proto::errc::BAD_PARAMETER),
                std::string(key) + "=" + shown + (whole ? " is out of bounds" : " is no whole number") +
                    ": it takes a whole number from " + std::to_string(min) + " to " + std::to_string(max),
                proto::Error::SEV_ERROR);
}
template <typename T>
std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>> assign(T& member, char const* key,
                                                                              std::string const& text) {
    // A setting without bounds of its own takes what its member holds, from 0.
    member = static_cast<T>(readNumberSetting(key, text, 0, static_cast<long long>(std::numeric_limits<T>::max())));
}
// A yes/no setting reads only as one: a word it does not know stops the program rather than
// turning TLS or a check off without a word.
void assign(bool& member, char const* key, std::string const& text) {
    std::string word = trimmed(text);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "yes" || word == "true" || word == "1" || word == "on") {
        member = true;
    } else if (word == "no" || word == "false" || word == "0" || word == "off") {
        member = false;
    } else {
        throw Error(proto::make_error_code(proto::errc::BAD_PARAMETER),
                    std::string(key) + "=" + text + " is neither yes nor no: it takes yes, true, 1 or on, or no, false, 0 or off",
                    proto::Error::SEV_ERROR);
    }
}

// Calls f(member, key) for every setting in file order, with writable members.
template <typename F>
void forEachSetting(StartupConfig& c, F&& f) {
    f(c.directorAddress, "DIRECTOR_ADDRESS");
    f(c.directorServiceNodeId, "DIRECTOR_SERVICE_NODE_ID");
    f(c.serviceNodeId, "SERVICE_NODE_ID");
    f(c.useGrpcSslTargetNameOverride, "USE_GRPC_SSL_TARGET_NAME_OVERRIDE");
    f(c.grpcSecureChannels, "GRPC_SECURE_CHANNELS");
    f(c.networkRetryCount, "NETWORK_RETRY_COUNT");
    f(c.directorDeployToken, "DIRECTOR_DEPLOY_TOKEN");
    f(c.directorCertFingerprint, "DIRECTOR_CERT_FINGERPRINT");
    f(c.directorAuthToken, "DIRECTOR_AUTH_TOKEN");
    f(c.siteRegistrationToken, "SITE_REGISTRATION_TOKEN");
    f(c.jobConcurrencyCounts, "JOB_CONCURRENCY_COUNTS");
    f(c.grpcLimits, "GRPC_LIMITS");
    f(c.logLevel, "LOG_LEVEL");
    f(c.encryptOpts, "ENCRYPT_OPTS");
    f(c.snapshotOpts, "SNAPSHOT_OPTS");
    f(c.storageOpts, "STORAGE_OPTS");
    f(c.autoProvisionWhitelist, "AUTO_PROVISION_WHITELIST");
    f(c.gcOpts, "GC_OPTS");
    f(c.clientTimeouts, "CLIENT_TIMEOUTS");
    f(c.agentTunnelPort, "AGENT_TUNNEL_PORT");
    f(c.tunnelSocket, "TUNNEL_SOCKET");
    f(c.vfsCacheSize, "VFS_CACHE_SIZE");
    f(c.vfsCacheReadahead, "VFS_CACHE_READAHEAD");
    f(c.productEnvironment, "PRODUCT_ENVIRONMENT");
    f(c.deviceId, "DEVICE_ID");
    f(c.backupOpts, "BACKUP_OPTS");
    f(c.azureOpts, "AZURE_OPTS");
    f(c.seedPublicKeyUrl, "SEED_PUBLIC_KEY_URL");
    f(c.vddkOpts, "VDDK_OPTS");
    f(c.jwtOpts, "JWT_OPTS");
    f(c.grpcSslCipherSuites, "GRPC_SSL_CIPHER_SUITES");
    f(c.machineId, "MACHINE_ID");
    f(c.gcsMaxCacheSize, "GCS_MAX_CACHE_SIZE");
    f(c.gcsOpts, "GCS_OPTS");
    f(c.systemSettings, "SYSTEM_SETTINGS");
}

// Writes one value as common.env holds it.
void put(secure_string& out, std::string const& value) { out.append(value.begin(), value.end()); }
void put(secure_string& out, secure_string const& value) { out.append(value); }
void put(secure_string& out, std::filesystem::path const& value) { put(out, value.string()); }
void put(secure_string& out, bool value) { put(out, util::fromBool(value)); }
void put(secure_string& out, UUID const& value) { put(out, to_string(value)); }
template <typename T>
std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>> put(secure_string& out,
                                                                           T value) {
    put(out, std::to_string(value));
}


// Every setting that holds knobs, with those of its knobs that take text: a list of names is
// written with "," there, as ENCRYPT_OPTS="local_backup_cipher_suites=AES-256-GCM-V1,XX-HASH-V1".
// Every other knob takes a whole number (a yes/no knob 0 or 1). A reader of a new text knob names
// it here, or the settings' load warns of the commas of its list.
struct KnobString {
    std::string StartupConfig::*member;
    char const* name;
    std::array<std::string_view, 2> textKnobs;
};
KnobString const kKnobStrings[] = {
    {&StartupConfig::jobConcurrencyCounts, "JOB_CONCURRENCY_COUNTS", {}},
    {&StartupConfig::grpcLimits, "GRPC_LIMITS", {}},
    {&StartupConfig::encryptOpts, "ENCRYPT_OPTS", {"local_backup_cipher_suites", "vmware_backup_cipher_suites"}},
    {&StartupConfig::snapshotOpts, "SNAPSHOT_OPTS", {"cow_device"}},
    {&StartupConfig::storageOpts, "STORAGE_OPTS", {}},
    {&StartupConfig::gcOpts, "GC_OPTS", {}},
    {&StartupConfig::clientTimeouts, "CLIENT_TIMEOUTS", {}},
    {&StartupConfig::backupOpts, "BACKUP_OPTS", {}},
    {&StartupConfig::azureOpts, "AZURE_OPTS", {}},
    {&StartupConfig::vddkOpts, "VDDK_OPTS", {}},
    {&StartupConfig::jwtOpts, "JWT_OPTS", {}},
    {&StartupConfig::gcsOpts, "GCS_OPTS", {"enabled_tracing"}},
    {&StartupConfig::systemSettings, "SYSTEM_SETTINGS", {}},
};

// Knobs written comma-separated, as "a=1,b=2", read as one knob a whose value holds the rest: no
// whole number, so a knob that takes one is lost without a word, and so are the knobs after the
// comma, which are no knobs at all (a text knob's list is no list with a "=" in it). One warning
// per setting names them all at the settings' load, before any knob is asked for.
void warnOfCommaSeparatedKnobs(KnobString const& setting, std::string const& knobs) {
    auto join = [](std::vector<std::string> const& keys) {
        std::string text;
        for (auto const& key : keys) text += (text.empty() ? "" : ", ") + key;
        return text;
    };
    // The knobs whose values hold a comma, and the knobs written inside such values: of number
    // knobs, and of text knobs.
    std::vector<std::string> numbers, numbersHeld, texts, textsHeld;
    auto const pairs = knobPairs(knobs);
    for (auto const& [key, value] : *pairs) {
        if (value.find(',') == std::string::npos) continue;
        // What follows a comma is read as the pairs of a knob string would be.
        std::string rest = value;
        std::replace(rest.begin(), rest.end(), ',', ';');
        std::vector<std::string> held;
        for (auto const& pair : *knobPairs(rest)) held.push_back(pair.first);
        bool const text = std::find(setting.textKnobs.begin(), setting.textKnobs.end(), key) != setting.textKnobs.end();
        // A list of names is what a text knob takes.
        if (text && held.empty()) continue;
        (text ? texts : numbers).push_back(key);
        auto& into = text ? textsHeld : numbersHeld;
        into.insert(into.end(), held.begin(), held.end());
    }
    if (numbers.empty() && texts.empty()) return;
    auto clause = [&](std::vector<std::string> const& holders, std::vector<std::string> const& held,
                      char const* whyOne, char const* whyMany) {
        bool const one = holders.size() == 1;
        std::string lost = one ? "the value of " + holders[0] + " holds a \",\" and " + whyOne + ", so it is not used"
                               : "the values of " + join(holders) + " hold a \",\" and " + whyMany +
                                     ", so they are not used";
        if (!held.empty())
            lost += (held.size() == 1 ? ", nor is " : ", nor are ") + join(held) +
                    (one ? ", which it holds" : ", which they hold");
        return lost;
    };
    std::string lost;
    if (!numbers.empty()) lost = clause(numbers, numbersHeld, "is no whole number", "are no whole numbers");
    if (!texts.empty())
        lost += (lost.empty() ? "" : "; ") + clause(texts, textsHeld, "a knob after it", "a knob after it");
    // Shown as given, within reason: it comes from the settings, not from a peer.
    std::string shown = knobs.substr(0, 200);
    if (knobs.size() > shown.size()) shown += "...";
    settingsWarning(std::string(setting.name) + " " + shown +
                    " is not read as written: knobs are separated by \";\", not \",\"; " + lost +
                    " (write key=value;key=value)");
}

bool isIPAddress(std::string const& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// The tool whose user sees the settings' warnings on standard error, and the lines it printed.
struct StandardErrorWarnings {
    std::mutex mutex;
    std::string program;
    std::set<std::string> printed;
};
StandardErrorWarnings& standardErrorWarnings() {
    static StandardErrorWarnings warnings;
    return warnings;
}

} // namespace

void warnOfSettingsOnStandardError(std::string const& program) {
    auto& warnings = standardErrorWarnings();
    std::lock_guard lock(warnings.mutex);
    warnings.program = program;
}

void settingsWarning(std::string const& text) {
    auto& warnings = standardErrorWarnings();
    {
        std::lock_guard lock(warnings.mutex);
        if (!warnings.program.empty()) {
            if (warnings.printed.insert(text).second) {
                std::string const line = warnings.program + ": " + text + "\n";
                std::fwrite(line.data(), 1, line.size(), stderr);
                std::fflush(stderr);
            }
            // A log on standard error would say it a second time.
            if (std::getenv("QYRE_AGENT_LOG_STDERR")) return;
        }
    }
    log::impl(4, false, text);
}

long long numberSetting(char const* key, std::string const& text) {
    return readNumberSetting(key, text, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max());
}

std::filesystem::path mutableRoot() {
    if (char const* root = std::getenv("__ZORV_MUTABLE_ROOT")) return root;
    return "/var/opt/Varnholt";
}

std::filesystem::path mutableAuthDir(Service service) {
    return mutableRoot() / proto::name(service) / "auth";
}

bool missingAgentCertificate(Error const& error) {
    if (error.code() != proto::make_error_code(proto::errc::FAILED_TO_READ_FILE)) return false;
    auto const path = error.details().find("path");
    if (path == error.details().end()) return false;
    return std::filesystem::path(path->second).parent_path() == mutableAuthDir(Service::Agent);
}

std::filesystem::path configPath() { return mutableRoot() / "common" / "common.env"; }

StartupConfig::StartupConfig() : seedPublicKeyUrl(kDefaultSeedPublicKeyUrl) {
    platformInit();
    validate();
    adjustDebugLoggingLevel(logLevel);
    warnOfCommaSeparatedKnobs();
}

StartupConfig::StartupConfig(ForTesting) : StartupConfig() {}

StartupConfig* StartupConfig::instance() {
    // A throwing constructor leaves the static unbuilt, so the next call tries again.
    static StartupConfig config;
    return &config;
}

void StartupConfig::platformInit() {
    auto fromEnv = [](auto& member, char const* key) {
        char const* value = std::getenv(key);
        if (!value || !*value) return;
        assign(member, key, std::string(value));
    };
    forEachSetting(*this, fromEnv);
    // A second name for the site registration token, read last so that it wins.
    fromEnv(siteRegistrationToken, "SITE_REGISTRATION_ID");
}

void StartupConfig::validate() {
    log::impl(6, false, "Validating configuration", "directorAddress", directorAddress,
              "directorServiceNodeId", directorServiceNodeId, "serviceNodeId", serviceNodeId,
              "networkRetryCount", networkRetryCount);
}

void StartupConfig::write() {
    auto processDir = mutableRoot() / proto::name(Service::Agent);
    std::error_code ec;
    if (!std::filesystem::is_directory(processDir, ec)) {
        Error error(std::errc::no_such_file_or_directory, "", proto::Error::SEV_ERROR);
        error.details().path(processDir.string());
        throw error;
    }
    secure_string content;
    forEachProperty([&](auto const& value, char const* key) {
        content.append(key);
        content.push_back('=');
        put(content, value);
        content.push_back('\n');
    });
    // The file holds tokens: the secret form writes it 0600 and replaces it atomically, so an
    // older, wider-open file never keeps them.
    auto path = configPath();
    auto written = file::write(path, content);
    if (!written) {
        Error error(std::errc::io_error, "Failed to open config file for writing",
                    proto::Error::SEV_ERROR);
        error.details().path(path.string());
        error.details().why(written.error().what());
        throw error;
    }
}

void StartupConfig::read() {
    // Holds the tokens: close-on-exec, so that no child started meanwhile inherits it.
    auto values = parseKeyValue(file::InputStream(configPath()));
    forEachSetting(*this, [&](auto& member, char const* key) {
        auto it = values.find(key);
        if (it == values.end() || it->second.empty()) return;
        assign(member, key, it->second);
    });
    warnOfCommaSeparatedKnobs();
}

void StartupConfig::warnOfCommaSeparatedKnobs() const {
    for (auto const& setting : kKnobStrings) zorv::warnOfCommaSeparatedKnobs(setting, this->*setting.member);
}

void StartupConfig::warnOfKnobValue(std::string const& knobs, std::string const& key, std::string const& value,
                                    std::string const& why, std::string const& takes,
                                    std::string const& defaultText) const {
    // Named by its setting where the string is one; else by the string itself.
    std::string setting;
    for (auto const& candidate : kKnobStrings) {
        if (this->*candidate.member != knobs) continue;
        setting = candidate.name;
        break;
    }
    {
        std::lock_guard lock(m_knobWarningMutex);
        if (!m_knobsWarned.insert((setting.empty() ? knobs : setting) + "\n" + key).second) return;
    }
    // Shown as given, within reason: it comes from the settings, not from a peer.
    std::string shown = value.substr(0, 64);
    if (value.size() > shown.size()) shown += "...";
    settingsWarning((setting.empty() ? std::string("Knob") : setting) + " " + key + "=" + shown + " " + why +
                    ": it takes " + takes + "; its default, " + defaultText + ", is used instead");
}

void StartupConfig::refreshRealIPAddress() { refreshRealIPAddress(kRealIPEchoUrl, {}); }

void StartupConfig::refreshRealIPAddress(std::string const& url,
                                         http::RequestOptions const& options) {
    namespace bh = boost::beast::http;
    bh::request<bh::string_body> request{bh::verb::get, url, 11};
    std::stringstream body;
    auto status = [&]() -> ex::expected<bh::status> {
        try {
            return http::request(request, body, options);
        } catch (...) {
            return lippincott("Public address request failed", {});
        }
    }();
    if (status && *status == bh::status::ok) {
        // The address travels in HTTP headers and gRPC metadata: only a bare address may go.
        auto address = trimmed(body.str());
        if (isIPAddress(address)) {
            realIPAddress.set(address);
            log::impl(6, false, "Real address discovered", "real_ip", address);
            return;
        }
        log::impl(4, false,
                  "Failed to discover real IP address. It will not be available. status:"
                  "not an IP address");
        return;
    }
    std::string why = status ? std::to_string(static_cast<unsigned>(*status))
                             : std::string(status.error().what());
    log::impl(4, false, "Failed to discover real IP address. It will not be available. status:" + why);
}

} // namespace zorv
