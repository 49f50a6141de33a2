#pragma once

// The Ravel launch service of brannockd: runs the program a caller names, with the path of a
// file of "device mount-point" lines as its one argument, and answers how it ended. It runs
// programs as root, so it serves only the identity that directs this machine (the director's
// certificate name, or the names RAVEL_ALLOWED_IDENTITIES lists), runs only a program file that
// root owns and nobody else may write, and bounds each run in time
// (RAVEL_LAUNCH_TIME_LIMIT_SECONDS). A run whose caller gives up, or that is still going when
// the agent stops, is killed with everything it started, wherever that moved (another process
// group or session), also when the program killed its parent; one that also kills what holds it
// all (its parent's parent) is killed with its process group only, and the answer says so. What
// a program leaves running when it ends by itself (the FUSE daemon of a mount) is left running:
// the call answers at the program's end.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ravel.grpc.pb.h"

class RavelService : public zorv::proto::ravel::Ravel::Service {
public:
    ~RavelService() override;

    grpc::Status Launch(grpc::ServerContext* context, zorv::proto::ravel::LaunchRequest const* request,
                        zorv::proto::ravel::LaunchResponse* response) override;

    // Kills the program of every launch in progress and refuses new ones; returns once none
    // runs (or after a few seconds, with a warning). For the agent's shutdown.
    void stopAll();

    // How one launch runs and what may end it early.
    struct Run {
        std::chrono::milliseconds limit = std::chrono::hours(1);
        // The caller gave up.
        std::function<bool()> cancelled;
        // The agent is stopping.
        std::function<bool()> stopping;
        // Who asked, for the log.
        std::string caller;
    };

    // The body of Launch once the caller is known to be allowed: checks the script and the
    // mappings, writes the mapping file in directory, runs the program and removes the file.
    static void launch(zorv::proto::ravel::LaunchRequest const& request, std::filesystem::path const& directory,
                       Run const& run);
    static void launch(zorv::proto::ravel::LaunchRequest const& request, std::filesystem::path const& directory) {
        launch(request, directory, Run{});
    }

    // The certificate names (common names) allowed to launch: RAVEL_ALLOWED_IDENTITIES (names
    // separated by commas) when set, else the director's, "director@" and
    // DIRECTOR_SERVICE_NODE_ID; empty when neither names anyone.
    static std::vector<std::string> allowedIdentities();
    // RAVEL_LAUNCH_TIME_LIMIT_SECONDS, one hour by default; throws for a value that is not a
    // positive whole number of seconds.
    static std::chrono::milliseconds timeLimit();

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_running = 0;
    bool m_stopping = false;
};
