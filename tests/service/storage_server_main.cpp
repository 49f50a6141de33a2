// The Storage service as a program of its own, over one local-directory node, on a free
// loopback port: for the tests that kill and restart the serving process and for the
// benchmark. The node's repository lives in --root, so a restart finds what was stored.
//
//   zorv_test_storage_service --root DIR --state DIR --port-file FILE [--presets cloud|primary]
//                             [--compression lz4|zstd|off] [--knobs STORAGE_OPTS]
//                             [--ca FILE --cert FILE --key FILE]
//
// With --ca, --cert and --key it serves mutual TLS as the agent does (clients must show a
// certificate of that CA); otherwise plain loopback.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <grpcpp/grpcpp.h>

#include "common/config/config.h"
#include "os/errors/error.h"
#include "os/heap.h"
#include "provider/storage/storageprovider.h"
#include "service/storage.h"
#include "service/storagenodes.h"

namespace {

std::string option(int argc, char** argv, char const* name, std::string fallback = {}) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

std::string fileText(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Mutual TLS from the three files, as the agent serves with its certificates; plain without.
std::shared_ptr<grpc::ServerCredentials> serverCredentials(int argc, char** argv) {
    auto const ca = option(argc, argv, "--ca"), cert = option(argc, argv, "--cert"), key = option(argc, argv, "--key");
    if (ca.empty() && cert.empty() && key.empty()) return grpc::InsecureServerCredentials();
    if (ca.empty() || cert.empty() || key.empty()) throw std::runtime_error("--ca, --cert and --key go together");
    grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = fileText(ca);
    options.pem_key_cert_pairs.push_back({fileText(key), fileText(cert)});
    options.force_client_auth = true;
    return grpc::SslServerCredentials(options);
}

}  // namespace

int main(int argc, char** argv) {
    // As the agent does, before any thread exists: the serving process's memory is the agent's.
    zorv::heap::limitArenas();
    namespace fs = std::filesystem;
    using namespace zorv;
    fs::path const root = option(argc, argv, "--root");
    fs::path const state = option(argc, argv, "--state");
    fs::path const portFile = option(argc, argv, "--port-file");
    if (root.empty() || state.empty() || portFile.empty()) {
        std::cerr << "usage: " << argv[0] << " --root DIR --state DIR --port-file FILE\n";
        return 2;
    }
    ::setenv("__ZORV_MUTABLE_ROOT", (state / "mutable").c_str(), 1);
    auto* config = StartupConfig::instance();
    config->storageOpts = option(argc, argv, "--knobs");
    try {
        StorageProviderSettings settings;
        settings.mountBase = state / "mnt";
        settings.startupTask = false;
        auto provider = std::make_shared<StorageProvider>(nullptr, settings);
        test::StorageNodeOptions nodeOptions;
        nodeOptions.presets = option(argc, argv, "--presets", "cloud") == "primary" ? storage::Presets::Primary
                                                                            : storage::Presets::Cloud;
        auto const compression = option(argc, argv, "--compression", "lz4");
        nodeOptions.compression = compression == "zstd"  ? proto::storageencoding::COMPRESS_ZSTD
                           : compression == "off" ? proto::storageencoding::COMPRESS_OFF
                                                  : proto::storageencoding::COMPRESS_LZ4;
        UUID const node = test::addDirectoryNode(*provider, nodeOptions, root);
        StorageService service(provider);

        grpc::ServerBuilder builder;
        int port = 0;
        builder.AddListeningPort("127.0.0.1:0", serverCredentials(argc, argv), &port);
        StorageService::tuneServer(builder);
        builder.RegisterService(&service);
        auto server = builder.BuildAndStart();
        if (!server || port == 0) {
            std::cerr << "the server did not start\n";
            return 1;
        }
        {
            std::ofstream out(portFile.string() + ".tmp");
            out << port << ' ' << to_string(node) << '\n';
        }
        fs::rename(portFile.string() + ".tmp", portFile);
        server->Wait();
    } catch (std::exception const& error) {
        std::cerr << "storage service: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
