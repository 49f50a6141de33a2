#pragma once

// The Ravel launch service of brannockd: runs the program a caller names, with the path of a
// file of "device mount-point" lines as its one argument, and answers how it ended. It runs
// programs with the agent's rights, so it serves only peers that mutual TLS authenticated.

#include <filesystem>

#include "ravel.grpc.pb.h"

class RavelService : public zorv::proto::ravel::Ravel::Service {
public:
    ~RavelService() override;

    grpc::Status Launch(grpc::ServerContext* context, zorv::proto::ravel::LaunchRequest const* request,
                        zorv::proto::ravel::LaunchResponse* response) override;

    // The body of Launch once the peer is known to be authenticated: checks the mappings,
    // writes the mapping file in directory, runs the program and removes the file.
    static void launch(zorv::proto::ravel::LaunchRequest const& request, std::filesystem::path const& directory);
};
