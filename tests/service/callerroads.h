/*
 * Starts one gRPC server with three loopback listeners and hands out client channels that match
 * each of them, plus one that uses no socket. The constructor issues the server and client
 * certificates from a single test CA, registers the given services and starts the server;
 * channel() and channelAs() then use the ports and certificates it stored. Because each road leads
 * to the same service objects, a test can repeat one call over kRoads and compare the answers by
 * road alone.
 */
#pragma once

// One gRPC server of the test's own reached on every road a caller can take: plain loopback,
// TLS without a client certificate, mutual TLS with a certificate of the server's CA (the
// agent's own kind of server), and the server's in-process channel. Only the last two count
// as callers that may be told secrets.

#include <memory>
#include <stdexcept>
#include <string>

#include <grpcpp/grpcpp.h>

#include "common/config/testpeers.h"

namespace zorv::test {

enum class Road { Insecure, TlsWithoutCertificate, MutualTls, InProcess };
// Kept by hand beside the enum: a new Road must be added here too, or loops over this array will
// miss it.
inline constexpr Road kRoads[] = {Road::Insecure, Road::TlsWithoutCertificate, Road::MutualTls, Road::InProcess};

inline char const* roadName(Road road) {
    switch (road) {
    case Road::Insecure: return "insecure";
    case Road::TlsWithoutCertificate: return "TLS without a client certificate";
    case Road::MutualTls: return "mutual TLS";
    case Road::InProcess: return "in-process";
    }
    return "?";
}

inline bool trusted(Road road) { return road == Road::MutualTls || road == Road::InProcess; }

// The services are passed as raw pointers and stay the caller's. They must outlive this object,
// since the server calls into them until it is shut down.
class CallerRoads {
public:
    template <typename... Services>
    explicit CallerRoads(Services*... services) {
        auto const serverPair = m_ca.issue("localhost", {"localhost", "127.0.0.1"});
        m_clientPair = m_ca.issue("client", {"client"});
        grpc::ServerBuilder builder;
        // Port 0 lets the system pick a free port, so parallel tests do not collide. The number is
        // written to the pointer only when BuildAndStart runs.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &m_insecurePort);
        grpc::SslServerCredentialsOptions anonymous(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
        anonymous.pem_key_cert_pairs.push_back({serverPair.keyPem, serverPair.certPem});
        builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(anonymous), &m_tlsPort);
        // As the agent serves with its certificates.
        grpc::SslServerCredentialsOptions mutual(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        // Client certificates are verified against this CA, so one from any other CA fails the
        // handshake.
        mutual.pem_root_certs = m_ca.certPem();
        mutual.pem_key_cert_pairs.push_back({serverPair.keyPem, serverPair.certPem});
        mutual.force_client_auth = true;
        builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(mutual), &m_mutualPort);
        // 64 << 20 is 67108864 bytes, or 64 MiB. Limits apply at each end, so channel() raises its
        // receive limit as well.
        builder.SetMaxReceiveMessageSize(64 << 20);
        builder.SetMaxSendMessageSize(64 << 20);
        (builder.RegisterService(services), ...);
        m_server = builder.BuildAndStart();
        // A listener that could not bind leaves its port at 0, so each port is checked as well as
        // the server pointer.
        if (!m_server || m_insecurePort == 0 || m_tlsPort == 0 || m_mutualPort == 0)
            throw std::runtime_error("the server of the caller roads did not start");
    }
    // Not run when the constructor throws, so m_server is set here. Shutdown without a deadline
    // waits for running calls, so a stream left open would block it.
    ~CallerRoads() { m_server->Shutdown(); }
    CallerRoads(CallerRoads const&) = delete;
    CallerRoads& operator=(CallerRoads const&) = delete;

    std::shared_ptr<grpc::Channel> channel(Road road) {
        grpc::ChannelArguments args;
        args.SetMaxReceiveMessageSize(64 << 20);
        switch (road) {
        case Road::Insecure:
            return grpc::CreateCustomChannel(address(m_insecurePort), grpc::InsecureChannelCredentials(), args);
        case Road::TlsWithoutCertificate: {
            grpc::SslCredentialsOptions tls;
            // The client can verify the server but presents no certificate of its own.
            tls.pem_root_certs = m_ca.certPem();
            return grpc::CreateCustomChannel(address(m_tlsPort), grpc::SslCredentials(tls), args);
        }
        case Road::MutualTls: {
            grpc::SslCredentialsOptions tls;
            tls.pem_root_certs = m_ca.certPem();
            tls.pem_private_key = m_clientPair.keyPem;
            tls.pem_cert_chain = m_clientPair.certPem;
            return grpc::CreateCustomChannel(address(m_mutualPort), grpc::SslCredentials(tls), args);
        }
        case Road::InProcess: return m_server->InProcessChannel(args);
        }
        // Reached only by a value outside the enum.
        throw std::logic_error("no such road");
    }
    // Mutual TLS with a certificate of the server's CA named `commonName`.
    std::shared_ptr<grpc::Channel> channelAs(std::string const& commonName) {
        // Issues a new certificate on each call, so a test can appear as several differently named
        // clients.
        auto const pair = m_ca.issue(commonName, {commonName});
        grpc::ChannelArguments args;
        grpc::SslCredentialsOptions tls;
        tls.pem_root_certs = m_ca.certPem();
        tls.pem_private_key = pair.keyPem;
        tls.pem_cert_chain = pair.certPem;
        return grpc::CreateCustomChannel(address(m_mutualPort), grpc::SslCredentials(tls), args);
    }
    grpc::Server& server() { return *m_server; }
    int insecurePort() const { return m_insecurePort; }

private:
    static std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

    TestCA m_ca;
    KeyPair m_clientPair;
    int m_insecurePort = 0, m_tlsPort = 0, m_mutualPort = 0;
    std::unique_ptr<grpc::Server> m_server;
};

}  // namespace zorv::test
