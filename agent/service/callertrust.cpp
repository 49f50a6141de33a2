#include "service/callertrust.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <grpcpp/grpcpp.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/config/config.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "os/log/log.h"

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
    // The last common name is the one TLS peers read (x509_common_name).
    int index = -1;
    int last = -1;
    while ((index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) >= 0) last = index;
    if (last >= 0) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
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
    if (caller.empty()) {
        // Without TLS nobody can be told apart: such a server keeps to the loopback interface,
        // whose callers are this machine's own (its tools, make run). A server with TLS never
        // serves a peer without a verified certificate a machine call (its tunnel socket).
        if (g_plain && !verified(context)) return;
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
    std::string const who = caller.empty() ? "(no certificate) " + context.peer() : caller;
    log::impl(4, false, "Machine call refused", "call", std::string(call), "caller", who);
    Error refused(proto::errc::UNAUTHORIZED_REQUEST, std::error_code(),
                  std::string(call) + " acts on this machine and is not served to this caller",
                  proto::Error::SEV_ERROR);
    refused.details().name(who);
    throw refused;
}

}  // namespace zorv
