// The repository key path on azurite (consolidation, a restart, start-up checks that repair
// nothing), and a server gone silent in the middle of a write.
#include <gtest/gtest.h>

#include "azurite.h"
#include "vfs/keypath.h"

namespace vfs::azure {
namespace {

using namespace zorv::storage::test::keypath;

class AzureRepository : public vfs::azure::test::AzureTest {
protected:
    // No killed server here: azurite keeps its metadata in memory and saves it every few
    // seconds, so one killed loses containers it has just made.
    FileSystem reopen() const { return container::open(server.connectionString(), containerName); }
    // Short transport bounds, so that a lost server fails calls soon.
    void aimQuickly(int attempts = 2) {
        Settings quick = server.settings();
        quick.maxAttempts = attempts;
        quick.connectTimeoutMs = 2000;
        quick.requestTimeoutMs = 3000;
        setSettings(quick);
    }
};

TEST_F(AzureRepository, KeyPathConsolidatesAndSurvivesARestart) {
    consolidatesAndSurvivesARestart([this] { return reopen(); });
}

TEST_F(AzureRepository, SilentServerFailsTheWriteAndKeepsCommittedPoints) {
    // Each call waits out its whole time-out on a silent server: one attempt keeps this short.
    aimQuickly(1);
    peerLostInAWrite([this] { return reopen(); }, [this] { server.silence(); }, [this] { server.wake(); });
}

}  // namespace
}  // namespace vfs::azure
