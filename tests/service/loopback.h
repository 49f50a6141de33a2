#pragma once

// A gRPC server of the test's own on a free loopback port, serving the services given.

#include <memory>
#include <stdexcept>
#include <string>

#include <grpcpp/grpcpp.h>

namespace zorv::test {

class LoopbackServer {
public:
    template <typename... Services>
    explicit LoopbackServer(Services*... services) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &m_port);
        (builder.RegisterService(services), ...);
        m_server = builder.BuildAndStart();
        if (!m_server || m_port == 0) throw std::runtime_error("loopback server did not start");
        m_channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(m_port),
                                        grpc::InsecureChannelCredentials());
    }
    ~LoopbackServer() { m_server->Shutdown(); }

    std::shared_ptr<grpc::Channel> const& channel() const { return m_channel; }
    // The server's in-process channel: the agent's own caller, told what plain callers are not.
    std::shared_ptr<grpc::Channel> inProcessChannel() const { return m_server->InProcessChannel(grpc::ChannelArguments()); }
    int port() const { return m_port; }

private:
    int m_port = 0;
    std::unique_ptr<grpc::Server> m_server;
    std::shared_ptr<grpc::Channel> m_channel;
};

} // namespace zorv::test
