#include "vddk/vmwareconnectionsession.h"

#include <sys/stat.h>

#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logcapture.h"
#include "os/crypto/keyfile.h"
#include "vddk.pb.h"
#include "vddk/client.h"
#include "vddkfixture.h"

namespace fs = std::filesystem;

namespace {

using zorv::test::VddkFixture;

std::vector<fs::path> sessionFiles() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(zorv::sessionMutableDir(), ec))
        files.push_back(e.path());
    return files;
}

mode_t modeOf(fs::path const& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(VMwareConnectionSessionDirs, FollowTheMutableRoot) {
    ::setenv("__ZORV_MUTABLE_ROOT", "/srv/agent", 1);
    EXPECT_EQ(zorv::sessionMutableDir(), "/srv/agent/session");
    EXPECT_EQ(zorv::commonMutableDir(), "/srv/agent/common");
    ::setenv("__ZORV_MUTABLE_ROOT", "", 1);
    EXPECT_EQ(zorv::sessionMutableDir(), "session");
}

TEST_F(VddkFixture, SessionFileLivesWithTheClientProtectedUnderARandomName) {
    std::set<fs::path> names;
    {
        vddk::Client first(params(), program());
        vddk::Client second(params(), program());
        auto files = sessionFiles();
        ASSERT_EQ(files.size(), 2u);
        std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.vmwcs");
        for (auto const& f : files) {
            names.insert(f.filename());
            EXPECT_TRUE(std::regex_match(f.filename().string(), uuid4)) << f;
            EXPECT_EQ(modeOf(f), 0600u);
            auto text = readAll(f);
            EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
            // The record decrypts to the connection's prepare request.
            auto plain = zorv::crypt::decrypt(text, zorv::commonMutableDir());
            ASSERT_TRUE(plain.has_value());
            zorv::proto::vddk::PrepareRequest request;
            ASSERT_TRUE(request.ParseFromString(*plain));
            EXPECT_EQ(request.profile().password(), "s3cr3t-\"pw");
            EXPECT_EQ(request.vmx_spec(), "moref=vm-17");
        }
        EXPECT_EQ(modeOf(zorv::sessionMutableDir()), 0700u);
        EXPECT_EQ(names.size(), 2u);  // identical parameters, separate records
    }
    EXPECT_TRUE(sessionFiles().empty());
}

TEST_F(VddkFixture, DestroyingAnUnusedRecordRemovesNothing) {
    zorv::test::LogCapture log;
    { zorv::VMwareConnectionSession record; }
    EXPECT_EQ(log.count("Closing VMware connection session path:"), 1);
    zorv::VMwareConnectionSession::removeSessionFile(dir / "absent.vmwcs");
    EXPECT_EQ(log.count("Failed removing"), 0);
}

TEST_F(VddkFixture, CleanupPreviousSessionsReplaysEveryRecordOnce) {
    // Absent directory: nothing happens.
    {
        zorv::test::LogCapture log;
        zorv::VMwareConnectionSession::cleanupPreviousSessions();
        EXPECT_EQ(log.text(), "");
    }
    pid_t pid = startStandIn();
    ASSERT_GT(pid, 0);
    ::setenv("__VDDK_SERVICE_PID", std::to_string(pid).c_str(), 1);

    auto sessions = zorv::sessionMutableDir();
    fs::create_directories(sessions);
    fs::create_directories(zorv::commonMutableDir());
    auto protect = [](std::string const& text) {
        return zorv::crypt::encrypt(text, zorv::commonMutableDir()).value();
    };
    auto request = vddk::toProto(params());
    request.mutable_session()->set_cookie("cookie-7");
    // A record under the old, content-derived kind of name is replayed as well.
    std::ofstream(sessions / "57d956bf-90a9-572b-be53-e40d75369006.vmwcs")
        << protect(request.SerializeAsString());
    std::ofstream(sessions / "garbage.vmwcs") << "not protected text";
    std::ofstream(sessions / "notarequest.vmwcs") << protect(std::string("\xff\xff\xff", 3));
    std::ofstream(sessions / "keep.vmwcs.bak") << "x";
    std::ofstream(sessions / "KEEP.VMWCS") << "x";
    fs::create_directories(sessions / "folder.vmwcs");

    zorv::test::LogCapture log;
    zorv::VMwareConnectionSession::cleanupPreviousSessions();
    EXPECT_EQ(log.count("Failed to deserialize VMware connection session file"), 1);
    EXPECT_EQ(log.count("Cleaning up VMware connection session"), 3);
    EXPECT_EQ(log.text().find("s3cr3t"), std::string::npos);

    auto cleanups = calls("cleanup");
    ASSERT_EQ(cleanups.size(), 1u);
    EXPECT_EQ(cleanups[0]["has_session"], true);
    EXPECT_EQ(cleanups[0]["user"], "backup");

    std::set<std::string> left;
    for (auto const& f : sessionFiles()) left.insert(f.filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"keep.vmwcs.bak", "KEEP.VMWCS", "folder.vmwcs"}));
    // The reused program was not stopped by the replay.
    EXPECT_TRUE(running(pid));
}

}  // namespace
