#pragma once

// Agents for replication runs between real mirrowd processes: a CA and its pairs made by the
// openssl program, one agent with its mutable root, super stand-in and an encrypting
// local-directory node added through its StorageNode service, and the helpers that write and
// read images through storage combinations. The caller's own process must be set up for
// mutual TLS (StartupConfig: secure channels, a pair of its own under its mutable root).

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/mirrowdprocess.h"
#include "client/storage/comboimages.h"
#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "os/command.h"
#include "os/errors/error.h"
#include "service/superstandin.h"

namespace zorv::test {

using namespace std::chrono_literals;

inline constexpr std::int64_t kMiB = 1 << 20;

inline void openssl(std::vector<std::string> const& arguments) {
    std::vector<detail::CommandElement> elements{{"/usr/bin/openssl", true}};
    for (auto const& a : arguments) elements.push_back({a, false});
    auto ran = detail::runCommand(elements);
    if (!ran) throw ran.error();
    if (ran->second != 0) throw std::runtime_error("openssl failed: " + ran->first);
}

// A CA and the pairs it signs, made with the openssl program under `dir`.
class Pki {
public:
    explicit Pki(std::filesystem::path dir) : m_dir(std::move(dir)) {
        std::filesystem::create_directories(m_dir);
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 (m_dir / "ca.key").string(), "-out", (m_dir / "ca.pem").string(), "-subj", "/CN=replication test CA",
                 "-days", "2"});
    }
    // Writes the CA, a certificate for `name` and its key as an agent's auth directory holds them.
    void issue(std::string const& name, std::filesystem::path const& auth) const {
        std::filesystem::create_directories(auth);
        auto const request = m_dir / (name + ".csr");
        auto const extensions = m_dir / (name + ".ext");
        std::ofstream(extensions) << "subjectAltName=DNS:" << name << "\nextendedKeyUsage=serverAuth,clientAuth\n";
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 (auth / "key.pem").string(), "-out", request.string(), "-subj", "/CN=" + name});
        openssl({"x509", "-req", "-in", request.string(), "-CA", (m_dir / "ca.pem").string(), "-CAkey",
                 (m_dir / "ca.key").string(), "-CAcreateserial", "-out", (auth / "certificate.pem").string(), "-days",
                 "2", "-extfile", extensions.string()});
        std::filesystem::copy_file(m_dir / "ca.pem", auth / "ca-certificate.pem",
                                   std::filesystem::copy_options::overwrite_existing);
    }

private:
    std::filesystem::path m_dir;
};

// One agent: its directory and mutable root, the super service's stand-in, a port it is told,
// its certificate, and a local-directory node whose repository seals and compresses as asked.
struct AgentSite {
    AgentSite(std::filesystem::path const& base, Pki const& pki, proto::storageencoding::Compression compression,
              proto::storageencryption::CipherSuite suite = proto::storageencryption::AES_256_GCM_V1)
        : dir(base), super((std::filesystem::create_directories(base), base / "super")),
          notify(base / "notify.sock"), port(freePort()), compression(compression), suite(suite) {
        pki.issue(targetName(), dir / "root" / "backend" / "auth");
        std::filesystem::create_directories(dir / "storage");
    }
    std::string targetName() const { return "backend@" + to_string(serviceId); }
    MirrowdProcess::Env env() const {
        MirrowdProcess::Env e{
            {"__ZORV_MUTABLE_ROOT", (dir / "root").string()},
            {"__ZORV_SUPER_SOCKET", (dir / "super" / "super.sock").string()},
            {"__ZORV_NATIVE_PORT", std::to_string(port)},
            {"QYRE_AGENT_LOG_STDERR", "1"},
            {"LOG_LEVEL", logLevel},
            {"GRPC_SECURE_CHANNELS", "true"},
            {"USE_GRPC_SSL_TARGET_NAME_OVERRIDE", "true"},
            {"SERVICE_NODE_ID", ownServiceNodeId(to_string(serviceId))},
            {"DIRECTOR_ADDRESS", ""},
            {"REAL_IP_ECHO_URL", ""},
            {"NOTIFY_SOCKET", notify.path().string()},
        };
        for (auto const& [k, v] : extraEnv) e[k] = v;
        return e;
    }
    // Starts the agent; the first start adds its node, a local directory of the site's suite,
    // through its StorageNode service (the agent keeps it in its node list from then on).
    void start() {
        if (process) {
            // The agent started again writes its log anew; until it opens the file the last
            // one's lines would be read as its own ("Agent starting" among them).
            std::error_code ec;
            std::filesystem::remove(dir / "mirrowd.err", ec);
            std::filesystem::remove(dir / "mirrowd.out", ec);
        }
        process = std::make_unique<MirrowdProcess>(dir, std::vector<std::string>{"--storage"}, env());
        if (!process->waitForLog("Agent starting")) throw std::runtime_error("mirrowd did not start: " + process->log());
        if (node != UUID::null) return;
        proto::storagenode::Node message;
        message.set_name("local");
        message.set_target((dir / "storage").string());
        message.mutable_local_directory();
        message.mutable_encryption()->set_cipher_suite(suite);
        // Only a sealing suite takes a password; the others refuse one.
        if (suite == proto::storageencryption::AES_256_GCM_V1 || suite == proto::storageencryption::AES_256_GMAC_V1)
            message.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("replication test");
        message.set_compression(compression);
        for (int i = 0; i < 3000 && node == UUID::null; ++i) {
            if (process->exited()) break;
            try {
                StorageCombo any(description());
                auto created = any.node()->Create(message);
                if (created) node = *created;
            } catch (Error const&) {
                // Not serving yet.
            }
            if (node == UUID::null) std::this_thread::sleep_for(20ms);
        }
        if (node == UUID::null) throw std::runtime_error("no node was added: " + process->log());
    }
    proto::storage::StorageNode description() const {
        proto::storage::StorageNode d;
        if (node != UUID::null) *d.mutable_node_id() = node;
        d.mutable_server()->set_address("127.0.0.1:" + std::to_string(port));
        d.mutable_server()->set_target_name_override(targetName());
        return d;
    }
    // The node over mutual TLS, once the agent serves it provisioned.
    std::shared_ptr<StorageCombo> combo() const {
        for (int i = 0; i < 3000; ++i) {
            if (process && process->exited()) break;
            try {
                auto c = std::make_shared<StorageCombo>(description());
                if (c->queriedNode().state() == proto::storagenode::Node::PROVISIONED) return c;
            } catch (Error const&) {
                // Not serving yet.
            }
            std::this_thread::sleep_for(20ms);
        }
        throw std::runtime_error("the node was never served: " + (process ? process->log() : std::string()));
    }
    std::string log() const { return process ? process->log() : std::string(); }

    std::filesystem::path dir;
    SuperStandin super;
    NotifySocket notify;
    int port;
    proto::storageencoding::Compression compression;
    proto::storageencryption::CipherSuite suite;
    MirrowdProcess::Env extraEnv;
    // Trace (0) for the tests, which read the agents' logs.
    std::string logLevel = "0";
    UUID serviceId = UUID::random();
    UUID node;
    std::unique_ptr<MirrowdProcess> process;
};

inline std::string content(std::int64_t size, std::uint32_t seed) {
    std::string out(static_cast<std::size_t>(size), '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < out.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (std::size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<char>(x >> (8 * j));
    }
    // Some runs of zeros and of repeated text, so that compression has work.
    for (std::size_t i = 0; i + 8192 < out.size(); i += 65536) std::fill_n(out.begin() + i, 8192, 'z');
    return out;
}

// An image written the way a backup writes one: `ranges` of `data` (all of it when empty).
inline UUID writeImage(StorageCombo& combo, UUID const& endpoint, std::string const& data, UUID const& parent,
                std::vector<std::pair<long, long>> const& ranges = {}) {
    return writeBackupImage(combo, endpoint, data, parent, ranges);
}

inline std::string readBack(StorageCombo& combo, UUID const& image, std::int64_t size) {
    ExtentReader reader(combo.channel(), image, 0, static_cast<long>(size), combo.nodeID(), 0);
    return readExtents(reader, size);
}

inline std::string hex(std::string const& bytes, bool upper) {
    static char const* lower = "0123456789abcdef";
    static char const* capital = "0123456789ABCDEF";
    char const* digits = upper ? capital : lower;
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace zorv::test
