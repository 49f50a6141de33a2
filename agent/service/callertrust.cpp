#include "service/callertrust.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <grpcpp/grpcpp.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/config/config.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/log/throttle.h"
#include "service/connectionguard.h"

namespace zorv {

namespace {

struct Known {
    std::mutex mutex;
    std::vector<std::string> own;
    UUID siteLeader = UUID::null;
};

Known& known() {
    static Known k;
    return k;
}

// The agent's server says which it is before it serves; a server a program builds without the
// agent has no TLS of its own to tell callers apart with.
std::atomic<bool> g_plain{true};

// Calls over the in-process channel name no peer ("unknown") or an "inproc" one.
bool inProcess(grpc::ServerContext const& context) {
    std::string const peer = context.peer();
    return peer == "unknown" || peer.rfind("inproc", 0) == 0;
}

bool verified(grpc::ServerContext const& context) {
    auto const auth = context.auth_context();
    return auth && auth->IsPeerAuthenticated();
}

}  // namespace

bool mayReceiveSecrets(grpc::ServerContext const& context) {
    // A unix socket or a TCP peer is trusted only through its verified certificate.
    return inProcess(context) || verified(context);
}

void refuseSecrets(std::string const& what) {
    throw Error(proto::make_error_code(proto::errc::GRPC_PERMISSION_DENIED),
                what + " is answered only over mutual TLS or the agent's own channel.", proto::Error::SEV_ERROR);
}

std::string peerCommonName(grpc::ServerContext const& context) {
    auto const auth = context.auth_context();
    if (!auth || !auth->IsPeerAuthenticated()) return {};
    auto const names = auth->FindPropertyValues("x509_common_name");
    if (names.empty()) return {};
    return std::string(names.front().data(), names.front().size());
}

std::vector<std::string> allowedIdentities(char const* setting) {
    std::vector<std::string> names;
    if (char const* value = std::getenv(setting); value && *value) {
        std::string_view rest(value);
        while (!rest.empty()) {
            auto const comma = rest.find(',');
            auto name = rest.substr(0, comma);
            while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
            while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
            if (!name.empty()) names.emplace_back(name);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!names.empty()) return names;
    }
    // Unset, or naming nobody: the name the director's certificates carry, the same one this
    // machine's channels demand of the director.
    auto const director = StartupConfig::instance()->directorServiceNodeId;
    if (director != UUID::null) names.push_back("director@" + to_string(director));
    return names;
}

void addOwnIdentity(std::string const& commonName) {
    if (commonName.empty()) return;
    auto& k = known();
    std::lock_guard lock(k.mutex);
    if (std::find(k.own.begin(), k.own.end(), commonName) == k.own.end()) k.own.push_back(commonName);
}

void addOwnCertificate(std::string const& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return;
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!certificate) return;
    X509_NAME* subject = X509_get_subject_name(certificate);
    // The first common name, the one gRPC gives as a peer's name (x509_common_name): the
    // machine's tools present this same certificate.
    int const first = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (first >= 0) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, first));
        unsigned char* text = nullptr;
        int const n = ASN1_STRING_to_UTF8(&text, data);
        if (n > 0) addOwnIdentity(std::string(reinterpret_cast<char const*>(text), static_cast<std::size_t>(n)));
        OPENSSL_free(text);
    }
    X509_free(certificate);
}

void setServingWithoutTls(bool plain) { g_plain = plain; }

void setSiteLeader(UUID const& id) {
    auto& k = known();
    std::lock_guard lock(k.mutex);
    k.siteLeader = id;
}

void requireMachineAuthority(grpc::ServerContext const& context, std::string_view call, MachineCall kind) {
    if (inProcess(context)) return;
    std::string const caller = peerCommonName(context);
    std::optional<unsigned> uid;
    if (caller.empty()) {
        // Without TLS only the kernel tells callers apart: a loopback caller whose socket is
        // root's (the agent's tools run as root) or the agent's own user's is this machine
        // itself; another local account is not. A server with TLS never serves a peer without a
        // verified certificate a machine call (its tunnel socket).
        if (g_plain && !verified(context)) {
            // The owner was looked up by the connection's two ends when it was accepted.
            auto const from = connections::callerOf(context.peer());
            if (from) uid = from->uid;
            if (from && from->local && uid && connections::privilegedUid(*uid)) return;
        }
    } else {
        auto const allowed = allowedIdentities(kMachineAllowedIdentities);
        if (std::find(allowed.begin(), allowed.end(), caller) != allowed.end()) return;
        auto& k = known();
        std::lock_guard lock(k.mutex);
        if (std::find(k.own.begin(), k.own.end(), caller) != k.own.end()) return;
        if (kind == MachineCall::Scheduled && k.siteLeader != UUID::null &&
            caller == "backend@" + to_string(k.siteLeader))
            return;
    }
    std::string const owner = uid ? std::to_string(*uid) : std::string("unknown");
    std::string const who = !caller.empty() ? caller
                            : g_plain       ? "(no certificate, uid " + owner + ") " + context.peer()
                                            : "(no certificate) " + context.peer();
    // One line a second for each caller at most, with how many were refused since the last.
    static auto* lines = new log::Throttle();
    std::string const key = caller.empty() && g_plain ? "uid " + owner + " " + context.peer() : who;
    if (auto count = lines->admit(key)) {
        if (caller.empty() && g_plain)
            log::impl(4, false, "Machine call refused", "call", std::string(call), "caller", who, "uid", owner,
                      "count", *count);
        else
            log::impl(4, false, "Machine call refused", "call", std::string(call), "caller", who, "count", *count);
    }
    Error refused(proto::errc::UNAUTHORIZED_REQUEST, std::error_code(),
                  std::string(call) + " acts on this machine and is not served to this caller",
                  proto::Error::SEV_ERROR);
    refused.details().name(who);
    throw refused;
}

}  // namespace zorv
