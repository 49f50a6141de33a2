// The test storage server as a program: serves one node over the repository at --root (made
// when empty, opened otherwise) until killed, and prints "port N" once it listens.
//   --root DIR --node UUID [--suite N] [--compression N] [--presets N]
//   [--ca FILE --cert FILE --key FILE]   mutual TLS; without them plain loopback

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "client/storage/testserver.h"
#include "os/heap.h"

namespace {

std::string slurp(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

int main(int argc, char** argv) {
    // As the agent serving these streams does.
    zorv::heap::limitArenas();
    try {
        std::map<std::string, std::string> args;
        for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
        zorv::test::TestServerOptions options;
        options.node.root = args.at("--root");
        options.node.id = zorv::UUID(args.at("--node"));
        if (args.count("--suite"))
            options.node.suite = static_cast<zorv::proto::storageencryption::CipherSuite>(std::stoi(args["--suite"]));
        if (args.count("--compression"))
            options.node.compression =
                static_cast<zorv::proto::storageencoding::Compression>(std::stoi(args["--compression"]));
        if (args.count("--presets")) options.node.presets = std::stoi(args["--presets"]);
        bool const tls = args.count("--cert") != 0;
        options.tls = tls;
        options.insecure = !tls;
        if (tls) {
            options.caPem = slurp(args.at("--ca"));
            options.certPem = slurp(args.at("--cert"));
            options.keyPem = slurp(args.at("--key"));
        }
        zorv::test::TestStorageServer server(options);
        std::cout << "port " << (tls ? server.tlsPort() : server.insecurePort()) << std::endl;
        for (;;) ::pause();
    } catch (std::exception const& e) {
        std::cerr << "zorv_test_storage_server: " << e.what() << std::endl;
        return 1;
    }
}
