// mirrowctl: the administrator's control tool for a running agent.

#include "backend/mirrowctl/mirrowctl.h"
#include "client/cloud/comboclients.h"
#include "os/log/logger.h"

int main(int argc, char** argv) {
    // Warnings and worse reach the journal (standard error with QYRE_AGENT_LOG_STDERR).
    zorv::initDebugLogging(3);
    zorv::cloud::installComboClients();
    int const status = mirrowctl::run(argc, argv);
    zorv::shutdownDebugLogging();
    return status;
}
