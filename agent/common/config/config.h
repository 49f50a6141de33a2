#pragma once

// The process-wide start-up configuration: every setting a program starts with, read once from
// the environment, plus the few values the running agent fills in (certificate stores, the
// public address, the tenant and machine ids, the service-discovery cache).

#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config/service.h"
#include "common/config/servicediscovery.h"
#include "os/uuid.h"
#include "os/zallocator.h"

namespace zorv {

class Error;

// A value that one thread may replace while others read it: readers get a whole copy, never a
// half-written one.
template <typename T>
class Guarded {
public:
    Guarded() = default;
    Guarded(T value) : m_value(std::move(value)) {}
    Guarded(Guarded const&) = delete;
    Guarded& operator=(Guarded const&) = delete;

    T get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(T value) {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }
    Guarded& operator=(T value) {
        set(std::move(value));
        return *this;
    }
    operator T() const { return get(); }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};

// The mutable root: __ZORV_MUTABLE_ROOT when set (even empty), else /var/opt/Varnholt.
std::filesystem::path mutableRoot();
// Where a service keeps its enrolment (StartupConfig::FileNames): the mutable root, the
// service's name, then "auth".
std::filesystem::path mutableAuthDir(Service service);
// Whether `error` is a certificate of this machine's agent that a channel with TLS could not
// read (FAILED_TO_READ_FILE naming a file of mutableAuthDir(Service::Agent)): for a local tool,
// a sign that it found no agent's settings, or was not told to call without TLS.
bool missingAgentCertificate(Error const& error);

class StartupConfig {
public:
    struct CertStore {
        std::string rootCerts;
        std::string certChain;
        secure_string privateKey;
    };

    struct FileNames {
        static constexpr char const* rootCerts = "ca-certificate.pem";
        static constexpr char const* cert = "certificate.pem";
        static constexpr char const* privateKey = "key.pem";
    };

    // Builds a fresh object from the current environment; for tests of the settings table.
    // Programs use instance().
    struct ForTesting {};
    explicit StartupConfig(ForTesting);

    StartupConfig(StartupConfig const&) = delete;
    StartupConfig& operator=(StartupConfig const&) = delete;

    static StartupConfig* instance();

    void platformInit();
    void validate();
    // Writes common.env (mode 0600, replaced atomically); throws zorv::Error.
    void write();
    void read();

    template <typename Visitor>
    void forEachProperty(Visitor&& visit) const;

    // Reads a knob of a knob string; never throws for bad knob text. T: int, long, bool,
    // std::string. A knob read as text is named among its setting's text knobs (config.cpp),
    // where a list written with "," is no sign of knobs written comma-separated.
    template <typename T>
    T valueFromConfigKnobKey(std::string const& knobs, std::string const& key,
                             T const& defaultValue, std::string const& description) const;

    // Asks the public address echo service and keeps the answer when it is an IP address.
    void refreshRealIPAddress();
    void refreshRealIPAddress(std::string const& url, http::RequestOptions const& options);

    std::shared_ptr<CertStore> lazyLoadCertStore(Service service);
    std::string lazyLoadSystemCertStore();
    void addAdditionalCert(std::string const& pem);

    std::string directorAddress;
    UUID directorServiceNodeId;
    UUID serviceNodeId;
    bool useGrpcSslTargetNameOverride = true;
    bool grpcSecureChannels = true;
    std::int32_t networkRetryCount = 6;
    secure_string directorDeployToken;
    std::string directorCertFingerprint;
    UUID directorAuthToken;
    secure_string siteRegistrationToken;
    std::string jobConcurrencyCounts;
    std::string grpcLimits;
    std::string encryptOpts;
    std::string snapshotOpts;
    std::string storageOpts;
    std::string autoProvisionWhitelist;
    std::string gcOpts;
    std::string clientTimeouts;
    std::uint16_t agentTunnelPort = 40055;
    std::filesystem::path tunnelSocket;
    std::int64_t vfsCacheSize = 2147483648LL;
    std::int64_t vfsCacheReadahead = 1048576;
    std::string productEnvironment = "prod";
    std::string deviceId;
    std::string backupOpts;
    std::string azureOpts;
    std::string seedPublicKeyUrl;
    std::string vddkOpts;
    std::string jwtOpts;
    std::string grpcSslCipherSuites = "ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256";
    Guarded<UUID> machineId;
    std::int64_t gcsMaxCacheSize = 1024;
    std::string gcsOpts;
    std::string systemSettings;
    ServiceDiscovery serviceDiscovery;
    std::int32_t logLevel = 2;
    Guarded<UUID> tenantId;
    Guarded<std::string> realIPAddress;

private:
    StartupConfig();

    // One warning per knob string written comma-separated, naming every knob it loses.
    void warnOfCommaSeparatedKnobs() const;
    // Knob text `value` of `key` in `knobs` that is not what the knob takes (`takes`, `why`): one
    // warning per setting and knob, naming the default used instead.
    void warnOfKnobValue(std::string const& knobs, std::string const& key, std::string const& value,
                         std::string const& why, std::string const& takes, std::string const& defaultText) const;

    // The settings and knobs warned of already: a knob is read on every call that uses it.
    mutable std::mutex m_knobWarningMutex;
    mutable std::set<std::string> m_knobsWarned;

    // Guards certStores, systemCertsBundle and additionalCerts: a first load by two threads
    // must neither corrupt the map nor lose a store.
    mutable std::mutex m_certMutex;
    std::map<std::string, std::shared_ptr<CertStore>> certStores;
    std::string systemCertsBundle;
    std::vector<std::string> additionalCerts;
};

template <typename Visitor>
void StartupConfig::forEachProperty(Visitor&& visit) const {
    visit(directorAddress, "DIRECTOR_ADDRESS");
    visit(directorServiceNodeId, "DIRECTOR_SERVICE_NODE_ID");
    visit(serviceNodeId, "SERVICE_NODE_ID");
    visit(useGrpcSslTargetNameOverride, "USE_GRPC_SSL_TARGET_NAME_OVERRIDE");
    visit(grpcSecureChannels, "GRPC_SECURE_CHANNELS");
    visit(networkRetryCount, "NETWORK_RETRY_COUNT");
    visit(directorDeployToken, "DIRECTOR_DEPLOY_TOKEN");
    visit(directorCertFingerprint, "DIRECTOR_CERT_FINGERPRINT");
    visit(directorAuthToken, "DIRECTOR_AUTH_TOKEN");
    visit(siteRegistrationToken, "SITE_REGISTRATION_TOKEN");
    visit(jobConcurrencyCounts, "JOB_CONCURRENCY_COUNTS");
    visit(grpcLimits, "GRPC_LIMITS");
    visit(logLevel, "LOG_LEVEL");
    visit(encryptOpts, "ENCRYPT_OPTS");
    visit(snapshotOpts, "SNAPSHOT_OPTS");
    visit(storageOpts, "STORAGE_OPTS");
    visit(autoProvisionWhitelist, "AUTO_PROVISION_WHITELIST");
    visit(gcOpts, "GC_OPTS");
    visit(clientTimeouts, "CLIENT_TIMEOUTS");
    visit(agentTunnelPort, "AGENT_TUNNEL_PORT");
    visit(tunnelSocket, "TUNNEL_SOCKET");
    visit(vfsCacheSize, "VFS_CACHE_SIZE");
    visit(vfsCacheReadahead, "VFS_CACHE_READAHEAD");
    visit(productEnvironment, "PRODUCT_ENVIRONMENT");
    visit(deviceId, "DEVICE_ID");
    visit(backupOpts, "BACKUP_OPTS");
    visit(azureOpts, "AZURE_OPTS");
    visit(seedPublicKeyUrl, "SEED_PUBLIC_KEY_URL");
    visit(vddkOpts, "VDDK_OPTS");
    visit(jwtOpts, "JWT_OPTS");
    visit(grpcSslCipherSuites, "GRPC_SSL_CIPHER_SUITES");
    visit(machineId.get(), "MACHINE_ID");
    visit(gcsMaxCacheSize, "GCS_MAX_CACHE_SIZE");
    visit(gcsOpts, "GCS_OPTS");
    visit(systemSettings, "SYSTEM_SETTINGS");
}

extern template int StartupConfig::valueFromConfigKnobKey<int>(std::string const&,
                                                               std::string const&, int const&,
                                                               std::string const&) const;
extern template long StartupConfig::valueFromConfigKnobKey<long>(std::string const&,
                                                                 std::string const&, long const&,
                                                                 std::string const&) const;
extern template bool StartupConfig::valueFromConfigKnobKey<bool>(std::string const&,
                                                                 std::string const&, bool const&,
                                                                 std::string const&) const;
extern template std::string StartupConfig::valueFromConfigKnobKey<std::string>(
    std::string const&, std::string const&, std::string const&, std::string const&) const;

std::filesystem::path configPath();

// For a tool its user runs: the settings' warnings also go to its standard error, once each, as
// plain lines led by "PROGRAM: ", since a machine without a journal shows the user no log. Called
// at the start of main, before the settings load.
void warnOfSettingsOnStandardError(std::string const& program);
// A warning about the settings: logged (mirrowd, brannockd); for a tool that asked, also on its
// standard error (only there when its log goes there too).
void settingsWarning(std::string const& text);

// A number setting's text read as the settings read it: a whole number within the setting's
// bounds; anything else throws BAD_PARAMETER naming the setting, the text and what it takes.
long long numberSetting(char const* key, std::string const& text);

// The pairs of a knob string, "key=value;key=value", in order: the one reading of knob strings,
// for every reader of a knob. Pairs are split at ";", each at its first "="; spaces after a ";"
// and beside the "=" are no part of key or value. The key is the run of a-z, 0-9 and "_" before
// the "=" ("x.a=1" names a); a pair without one is skipped. The value is the rest as written.
// Cached per string.
using KnobPairs = std::vector<std::pair<std::string, std::string>>;
std::shared_ptr<KnobPairs const> knobPairs(std::string const& knobs);
// A knob value read as a number: without the spaces that end it ("60 ;" reads as 60).
std::string_view knobNumberText(std::string_view value);

// Reads KEY=value lines; "#" in the first column starts a comment.
std::map<std::string, std::string> parseKeyValue(std::istream&& input);

} // namespace zorv
