#include <chrono>
#include <future>
#include <iostream>
#include <optional>
#include <regex>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "backend/mirrowctl/mirrowctl.h"
#include "backend/mirrowctl/options.h"
#include "client/commonname/commonname.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/service.h"
#include "errors.pb.h"
#include "os/errors/proto_category.h"
#include "os/log/log.h"
#include "os/startuperror.h"

namespace mirrowctl {

std::string commonName(std::string const& address) {
    // Without TLS there is no certificate to ask and the target name is never used.
    if (!zorv::StartupConfig::instance()->grpcSecureChannels) return {};
    std::string host = "localhost";
    std::string port = "40051";
    static std::regex const pattern("([^:]*):([0-9]*)");
    std::smatch match;
    if (std::regex_match(address, match, pattern)) {
        host = match[1].str();
        port = match[2].str();
    } else if (!address.empty()) {
        host = address;
    }
    // The certificates the channel needs anyway, read first: a file missing is then named as
    // the channel names it, not as the TLS library's bare "asio.ssl error".
    zorv::StartupConfig::instance()->lazyLoadCertStore(Service::Agent);
    std::optional<zorv::CommonNameDiscoveryClient> client;
    try {
        client.emplace();
    } catch (boost::system::system_error const& e) {
        // Files that are there but hold no certificate or key that TLS can use.
        zorv::Error error(zorv::proto::make_error_code(zorv::proto::errors::CERT_PARSE_ERROR),
                          "Cannot use this machine's certificate and key for TLS", zorv::proto::Error::SEV_ERROR);
        error.details()["path"] = (zorv::mutableAuthDir(Service::Agent) / zorv::StartupConfig::FileNames::cert).string();
        error.details()["why"] = e.what();
        throw error;
    }
    auto future = client->get(host, port);
    // The discovery has run to its end: a request that delivered no name has dropped its
    // promise, and that is the missing name, not an error.
    if (future.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
        try {
            return future.get();
        } catch (std::future_error const&) {
        }
    }
    std::cerr << "Failed to get CN for " << address << std::endl;
    return {};
}

zorv::proto::Server server() {
    zorv::proto::Server result;
    // The local agent's own port (40051 unless its settings move it), as common.env gives it.
    result.set_address(address.empty() ? zorv::proto::formatAddress("localhost", zorv::proto::servicePort(Service::Agent))
                                        : address);
    result.set_wan_address(wanAddress);
    // The storage combinations built from this record must speak to the agent the way the
    // agent channel does: plainly when the settings turn secure channels off.
    if (!zorv::StartupConfig::instance()->grpcSecureChannels) result.set_insecure(true);
    if (targetNameOverride.empty() && !address.empty()) targetNameOverride = commonName(address);
    result.set_target_name_override(targetNameOverride.empty() ? zorv::proto::getBackendTargetNameOverride()
                                                               : targetNameOverride);
    return result;
}

std::string agentAddress() {
    if (!unixSocket.empty()) return "unix:" + unixSocket;
    if (!address.empty()) return address;
    return zorv::proto::formatAddress("localhost", zorv::proto::servicePort(Service::Agent));
}

std::shared_ptr<grpc::ChannelInterface> channel() {
    static std::shared_ptr<grpc::ChannelInterface> shared;
    if (shared) return shared;
    if (!unixSocket.empty()) {
        shared = grpc::CreateChannel("unix:" + unixSocket, grpc::InsecureChannelCredentials());
    } else {
        shared = zorv::proto::channel(server(), Service::Agent);
    }
    return shared;
}

namespace {

// This machine's certificate name as an agent reads it in the handshake (the first common
// name); empty when there is none to read.
std::string ownCertificateName() {
    std::shared_ptr<zorv::StartupConfig::CertStore> store;
    try {
        store = zorv::StartupConfig::instance()->lazyLoadCertStore(Service::Agent);
    } catch (zorv::Error const& error) {
        // Only a hint of the refusal's line is lost; the refusal itself is reported.
        zorv::log::impl(4, false, "Cannot read this machine's certificate name", "why", zorv::oneLine(error));
        return {};
    }
    if (!store || store->certChain.empty()) return {};
    std::string name;
    BIO* bio = BIO_new_mem_buf(store->certChain.data(), static_cast<int>(store->certChain.size()));
    X509* certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (certificate) {
        X509_NAME* subject = X509_get_subject_name(certificate);
        int const index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        ASN1_STRING* data = index >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)) : nullptr;
        unsigned char* text = nullptr;
        int const length = data ? ASN1_STRING_to_UTF8(&text, data) : -1;
        if (length > 0) name.assign(reinterpret_cast<char const*>(text), static_cast<std::size_t>(length));
        OPENSSL_free(text);
        X509_free(certificate);
    }
    if (bio) BIO_free(bio);
    return name;
}

} // namespace

std::string refusedLine(zorv::Error const& error) {
    if (error.code() != zorv::proto::make_error_code(zorv::proto::errors::UNAUTHORIZED_REQUEST)) return {};
    std::string const message = error.what();
    std::string line;
    if (message.find("only to root and to the user it runs as") != std::string::npos) {
        // A plain agent serves no call at all to another local account's connections.
        line = "mirrowctl: the agent at " + agentAddress() + " refused the call: " + message +
               "; run this tool as root or as the agent's own user";
        for (auto& c : line)
            if (c == '\n' || c == '\r') c = ' ';
        return line + "\n";
    }
    // The agent's refusal names the call first ("Backup.Start acts on this machine and ...").
    std::string call = message;
    auto const end = call.find(" acts on this machine");
    call = end == std::string::npos || end == 0 ? std::string("this call") : call.substr(0, end);
    line = "mirrowctl: the agent at " + agentAddress() + " serves " + call +
                       " only to those that act on its machine; ";
    if (!unixSocket.empty() || !zorv::StartupConfig::instance()->grpcSecureChannels) {
        // A plain channel shows no certificate: the agent tells its callers apart by their
        // local account.
        line += "over a plain channel, run this tool on that machine as root or as the agent's own user";
    } else {
        std::string const name = ownCertificateName();
        line += "to admit this machine, list its certificate name " + (name.empty() ? std::string() : name + " ") +
                "in MACHINE_ALLOWED_IDENTITIES on that agent (with its director's name, to keep it)";
    }
    for (auto& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line + "\n";
}

bool checkChannel() {
    bool const ready = zorv::proto::channelReady(channel());
    std::cout << (ready ? "Channel state good" : "Channel state bad") << std::endl;
    return ready;
}

} // namespace mirrowctl
