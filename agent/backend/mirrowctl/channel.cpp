#include <chrono>
#include <future>
#include <iostream>
#include <regex>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "backend/mirrowctl/mirrowctl.h"
#include "backend/mirrowctl/options.h"
#include "client/commonname/commonname.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/service.h"
#include "errors.pb.h"
#include "os/errors/proto_category.h"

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
    zorv::CommonNameDiscoveryClient client;
    auto future = client.get(host, port);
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

std::string refusedLine(zorv::Error const& error) {
    if (error.code() != zorv::proto::make_error_code(zorv::proto::errors::UNAUTHORIZED_REQUEST)) return {};
    // The agent's refusal names the call first ("Backup.Start acts on this machine and ...")
    // and the caller as it saw it.
    std::string call = error.what();
    auto const end = call.find(" acts on this machine");
    call = end == std::string::npos || end == 0 ? std::string("this call") : call.substr(0, end);
    std::string who = "its certificate name";
    if (auto const name = error.details().find("name");
        name != error.details().end() && !name->second.empty() && name->second.front() != '(')
        who += " " + name->second;
    std::string line = "mirrowctl: the agent at " + agentAddress() + " serves " + call +
                       " only to those that act on its machine; to admit this machine, list " + who +
                       " in MACHINE_ALLOWED_IDENTITIES on that agent (with its director's name, to keep it)";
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
