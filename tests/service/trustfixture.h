#pragma once

// A director stand-in, a fresh mutable root and the start-up settings that lead to it, with the
// process log captured; the settings are put back afterwards.

#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "common/config/config.h"
#include "os/log/log.h"
#include "os/uuid.h"
#include "service/directorstandin.h"
#include "tempdir.h"

namespace zorv::test {

class TrustFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("__ZORV_MUTABLE_ROOT", (m_tmp / "root").c_str(), 1);
        std::filesystem::create_directories(m_tmp / "root" / "backend");
        std::filesystem::create_directories(m_tmp / "root" / "common");
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_log);
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("qyre", sink);
        logger->set_level(spdlog::level::trace);
        m_savedLogger = zorv::detail::spdLogger;
        zorv::detail::spdLogger = logger;

        // Made before the log level is set: making it sets the process's level.
        auto* c = config();
        logger->set_level(spdlog::level::trace);
        m_saved = {c->directorAddress, c->directorServiceNodeId, c->serviceNodeId,
                   c->useGrpcSslTargetNameOverride, c->grpcSecureChannels, c->directorCertFingerprint,
                   c->directorAuthToken, c->directorDeployToken, c->clientTimeouts};
    }
    void TearDown() override {
        auto* c = config();
        c->directorAddress = m_saved.directorAddress;
        c->directorServiceNodeId = m_saved.directorServiceNodeId;
        c->serviceNodeId = m_saved.serviceNodeId;
        c->useGrpcSslTargetNameOverride = m_saved.useGrpcSslTargetNameOverride;
        c->grpcSecureChannels = m_saved.grpcSecureChannels;
        c->directorCertFingerprint = m_saved.directorCertFingerprint;
        c->directorAuthToken = m_saved.directorAuthToken;
        c->directorDeployToken = m_saved.directorDeployToken;
        c->clientTimeouts = m_saved.clientTimeouts;
        zorv::detail::spdLogger = m_savedLogger;
        m_director.reset();
    }

    static StartupConfig* config() { return StartupConfig::instance(); }

    // Starts the stand-in and points the settings at it: pinned fingerprint, an auth token
    // the CA accepts (named "auth"), and a second accepted token for the deploy token.
    DirectorStandin& director(DirectorStandinOptions options = {}) {
        m_director = std::make_unique<DirectorStandin>(m_tmp / "director", options);
        m_director->exportEnvironment();
        m_director->script("tokens", "auth " + authToken + "\ndeploy " + deployToken + "\n");
        auto* c = config();
        c->directorAddress = "127.0.0.1";
        c->serviceNodeId = nodeId;
        c->directorServiceNodeId = UUID();
        c->useGrpcSslTargetNameOverride = true;
        c->grpcSecureChannels = true;
        c->directorCertFingerprint = m_director->fingerprint();
        c->directorAuthToken = UUID(authToken);
        c->directorDeployToken.clear();
        c->clientTimeouts.clear();
        return *m_director;
    }

    std::filesystem::path root() const { return m_tmp / "root"; }
    std::filesystem::path auth() const { return m_tmp / "root" / "backend" / "auth"; }
    std::string log() const { return m_log.str(); }
    std::string read(std::filesystem::path const& p) const {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string const authToken = "0b7c2f4e-9a1d-4e3b-8c5f-6d7e8f9a0b1c";
    std::string const deployToken = "1c8d3a5f-0b2e-4f4c-9d6a-7e8f9a0b1c2d";
    UUID const nodeId{std::string("3e9f4b6a-1c3f-4a5d-8e7b-8f9a0b1c2d3e")};

    TempDir m_tmp;
    std::ostringstream m_log;
    std::unique_ptr<DirectorStandin> m_director;

private:
    struct Saved {
        std::string directorAddress;
        UUID directorServiceNodeId, serviceNodeId;
        bool useGrpcSslTargetNameOverride, grpcSecureChannels;
        std::string directorCertFingerprint;
        UUID directorAuthToken;
        secure_string directorDeployToken;
        std::string clientTimeouts;
    } m_saved;
    std::shared_ptr<spdlog::logger> m_savedLogger;
};

} // namespace zorv::test
