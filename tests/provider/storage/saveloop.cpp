// Saves a node list over and over until it is killed: the crash test's child. Arguments: the
// mutable root and the mount base. Writes "ready" beside them after the first save.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "common/config/config.h"
#include "provider/storage/storageprovider.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: provider-save-loop ROOT MOUNTBASE\n";
        return 2;
    }
    namespace fs = std::filesystem;
    ::setenv("__ZORV_MUTABLE_ROOT", argv[1], 1);
    zorv::StartupConfig::instance()->serviceNodeId = zorv::UUID("6c1a44d2-7f3b-4b8e-9a55-0d2f4c1e9b10");
    StorageProvider::Settings settings;
    settings.mountBase = argv[2];
    settings.startupTask = false;
    auto provider = std::make_shared<StorageProvider>(nullptr, settings);
    if (auto loaded = provider->loadNodeList(); !loaded) {
        std::cerr << loaded.error().what() << "\n";
        return 1;
    }
    if (provider->nodes().empty()) {
        for (int i = 0; i < 50; ++i) {
            zorv::proto::storagenode::Node m;
            m.set_name("node " + std::to_string(i));
            m.set_target((fs::path(argv[1]) / ("t" + std::to_string(i))).string());
            m.mutable_local_directory();
            m.mutable_encryption()->set_cipher_suite(zorv::proto::storageencryption::AES_256_GCM_V1);
            m.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("password " + std::to_string(i));
            auto node = provider->createNodePtr(m);
            node->setId(zorv::UUID::random());
            provider->addNode(node);
        }
    }
    for (long round = 0;; ++round) {
        for (auto const& node : provider->nodes()) node->setName("round " + std::to_string(round));
        if (auto saved = provider->saveNodeList(); !saved) {
            std::cerr << saved.error().what() << "\n";
            return 1;
        }
        if (round == 0) std::ofstream(fs::path(argv[1]) / "ready") << "1";
    }
}
