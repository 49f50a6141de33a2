// mirrowctl: the administrator's control tool for a running agent.

#include "backend/mirrowctl/mirrowctl.h"
#include "client/cloud/comboclients.h"
#include "common/config/config.h"
#include "os/log/logger.h"

int main(int argc, char** argv) {
    // Its user may have no journal to read: what the settings get wrong is said on standard error too.
    zorv::warnOfSettingsOnStandardError("mirrowctl");
    // Warnings and worse reach the journal (standard error with QYRE_AGENT_LOG_STDERR).
    zorv::initDebugLogging(3);
    zorv::cloud::installComboClients();
    int const status = mirrowctl::run(argc, argv);
    zorv::shutdownDebugLogging();
    return status;
}
