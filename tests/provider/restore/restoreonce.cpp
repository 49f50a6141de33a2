// One local restore in a process of its own, for the tests that kill it mid-copy:
//   provider-restore-once ADDRESS NODE POINT IMAGE DEVICE
// The named device is the only target; lsblk is answered with no disks.

#include <cstdio>
#include <string>

#include "common/config/config.h"
#include "os/uuid.h"
#include "provider/restore/localrestorejob.h"

int main(int argc, char** argv) {
    using namespace zorv;
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s ADDRESS NODE POINT IMAGE DEVICE\n", argv[0]);
        return 2;
    }
    StartupConfig::instance()->serviceNodeId = UUID::random();
    LocalRestoreJob::commandRunner() = [](std::vector<std::string> const& command)
        -> ex::expected<detail::CommandOutput> {
        if (!command.empty() && command[0] == "/usr/bin/lsblk") return detail::CommandOutput{};
        return LocalRestoreJob::runProgram(command);
    };
    proto::restore::StartRequest request;
    *request.mutable_recovery_point_id() = UUID(std::string(argv[3]));
    *request.mutable_storage_node()->mutable_node_id() = UUID(std::string(argv[2]));
    request.mutable_storage_node()->mutable_server()->set_address(argv[1]);
    request.mutable_storage_node()->mutable_server()->set_insecure(true);
    (*request.mutable_local()->mutable_disks())[argv[4]] = argv[5];
    LocalRestoreJob job(request, {});
    job.executeInCurrentThread();
    return job.state() == Job::SUCCEEDED ? 0 : 1;
}
