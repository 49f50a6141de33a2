// A job as the kill test needs it: writes rounds of two images through the storage combination
// into the test server, records them in a recovery-point transaction, creates the point and
// commits, until it is killed. Each step is appended to the log file once it is done.
//   --address HOST:PORT --node UUID --endpoint UUID --seed N --log FILE
//   --cleanup    runs the start-up clean-up of every journal instead
//   --hold-lock POINT --job UUID   instead locks the point as a restore job does, with its
//                journal entry, and kills itself while it holds the lock
//   --die-at STEP   kills itself at that step of the first round ("finished": both images
//                   finished, no point asked for; "point": the point created, not committed)
// The journals live under __ZORV_MUTABLE_ROOT.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gsl/span>

#include "client/storage/storagecombo.h"
#include "common/config/config.h"
#include "common/recoverypointlock.h"
#include "repository/recoverypointlockjournal.h"
#include "repository/recoverypointtransaction.h"
#include "txnpattern.h"

using namespace zorv;
namespace st = zorv::proto::storage;

namespace {

void note(int fd, std::string const& line) {
    std::string text = line + "\n";
    // One write per line: a killed process leaves whole lines behind.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write the log");
}

} // namespace

int main(int argc, char** argv) {
    try {
        std::map<std::string, std::string> args;
        for (int i = 1; i < argc; ++i) {
            std::string key = argv[i];
            args[key] = i + 1 < argc && argv[i + 1][0] != '-' ? argv[++i] : "";
        }
        if (args.count("--cleanup")) {
            RecoveryPointTransaction::cleanupAll();
            return 0;
        }
        StartupConfig::instance()->serviceNodeId = UUID::random();
        st::StorageNode node;
        *node.mutable_node_id() = UUID(args.at("--node"));
        node.mutable_server()->set_address(args.at("--address"));
        node.mutable_server()->set_insecure(true);
        if (args.count("--hold-lock")) {
            auto holder = std::make_shared<StorageCombo>(node);
            RecoveryPointLock lock(holder, UUID(args.at("--hold-lock")), UUID(args.at("--job")),
                                   std::make_unique<RecoveryPointLockJournal>(node));
            ::kill(::getpid(), SIGKILL);
        }
        UUID const endpoint(args.at("--endpoint"));
        long const seed = std::stol(args.at("--seed"));
        int const log = ::open(args.at("--log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (log < 0) throw std::runtime_error("cannot open the log");
        std::string const dieAt = args.count("--die-at") ? args.at("--die-at") : "";
        // As a SIGKILL from outside would: no destructor runs, the journal stays as it is.
        auto die = [&](char const* step) {
            if (dieAt == step) ::kill(::getpid(), SIGKILL);
        };

        StorageCombo combo(node);
        for (long round = 0;; ++round) {
            RecoveryPointTransaction txn(node);
            std::vector<UUID> images;
            for (int k = 0; k < test::kImagesPerPoint; ++k) {
                st::CreateRequest request;
                UUID const id = UUID::random();
                *request.mutable_image_id() = id;
                *request.mutable_endpoint_id() = endpoint;
                request.set_size(test::kImageSize);
                (*request.mutable_attributes()->mutable_attributes())["pattern"] =
                    std::to_string(test::patternSeed(seed, round, k));
                long resume = 0;
                auto started = combo.StartImage(request, "kill-test", resume, std::nullopt,
                                                std::nullopt, StorageComparison::None);
                if (!started) throw started.error();
                txn.addImage(id);
                note(log, "image " + to_string(id));
                auto const data = test::pattern(test::patternSeed(seed, round, k));
                // Block by block, so that a kill lands inside a stream as often as between.
                for (long offset = 0; offset < test::kImageSize; offset += test::kBlock) {
                    started->first->Write(offset,
                                          gsl::span<char const>(data.data() + offset, test::kBlock),
                                          StorageComparison::None, {});
                }
                started->first->Finish();
                images.push_back(id);
            }
            die("finished");
            UUID const point = UUID::random();
            google::protobuf::Timestamp when;
            when.set_seconds(1766000000 + round);
            auto created = combo.CreateRecoveryPoint(endpoint, images, {}, when, point);
            if (!created) throw created.error();
            note(log, "point " + to_string(point));
            die("point");
            txn.commit();
            note(log, "commit " + to_string(point));
        }
    } catch (std::exception const& e) {
        std::cerr << "zorv_test_txn_writer: " << e.what() << std::endl;
        return 1;
    }
}
