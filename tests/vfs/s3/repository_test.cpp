// The repository key path on s3rver (consolidation, a restart, start-up checks that repair
// nothing), and a server gone silent or killed in the middle of a write.
#include <gtest/gtest.h>

#include "s3rver.h"
#include "vfs/keypath.h"

namespace vfs::s3 {
namespace {

using namespace zorv::storage::test::keypath;

class S3Repository : public vfs::s3::test::S3Test {
protected:
    // Short transport bounds, so that a lost server fails calls soon; the endpoint is the
    // server's current one (a restart moves it).
    void aimQuickly(int attempts = 2) {
        Settings quick = server.settings();
        quick.maxAttempts = attempts;
        quick.retryBaseDelayMs = 10;
        quick.connectTimeoutMs = 2000;
        quick.requestTimeoutMs = 3000;
        setSettings(quick);
    }
};

TEST_F(S3Repository, KeyPathConsolidatesAndSurvivesARestart) {
    consolidatesAndSurvivesARestart([this] { return open(); });
}

TEST_F(S3Repository, KilledServerFailsTheWriteAndKeepsCommittedPoints) {
    aimQuickly();
    peerLostInAWrite([this] { return open(); }, [this] { server.kill(); },
                     [this] {
                         server.start();
                         aimQuickly();
                     });
}

TEST_F(S3Repository, SilentServerFailsTheWriteAndKeepsCommittedPoints) {
    // Each call waits out its whole time-out on a silent server: one attempt keeps this short.
    aimQuickly(1);
    peerLostInAWrite([this] { return open(); }, [this] { server.silence(); }, [this] { server.wake(); });
}

}  // namespace
}  // namespace vfs::s3
