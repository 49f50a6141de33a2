// The record of finished images kept for their writers' points: its lines as an earlier agent
// and this one write them, the grace period counted from each image's last touch, a record that
// cannot be written, and a reader that never writes it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "errors.pb.h"
#include "os/uuid.h"
#include "storage/backend/keptimages.h"
#include "tempdir.h"

namespace zorv::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(kept::Clock::now().time_since_epoch()).count();
}

std::string text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class KeptRecord : public ::testing::Test {
protected:
    void SetUp() override {
        kept::setDirectory(directory);
        kept::setGracePeriod(3600s);
    }
    void TearDown() override { kept::setDirectory({}); }

    void writeRecord(std::string const& content) const {
        fs::create_directories(directory);
        std::ofstream(path()) << content;
    }
    fs::path path() const { return directory / to_string(repository); }

    test::TempDir dir;
    fs::path const directory = dir.path() / "kept-images";
    // Each test its own repository: the records' state lives as long as the process.
    UUID const repository = UUID::random();
};

// An earlier agent's bare ids are kept as touched when read and written back dated; a line
// touched within the grace period stays with its time; one past it is no longer kept, and the
// cache's collection is handed it once; a line that names no image goes.
TEST_F(KeptRecord, LinesOfEitherFormAreReadAndWrittenBackDated) {
    UUID const bare = UUID::random(), recent = UUID::random(), old = UUID::random();
    auto const recentAt = nowSeconds() - 600;
    writeRecord(to_string(bare) + "\n" + to_string(recent) + " " + std::to_string(recentAt) + "\nnot an image\n" +
                to_string(old) + " " + std::to_string(nowSeconds() - 7200) + "\n");

    auto const before = nowSeconds();
    EXPECT_EQ(kept::recorded(repository), (std::set<UUID>{bare, recent}));
    EXPECT_TRUE(kept::held(repository, bare));
    EXPECT_FALSE(kept::held(repository, old));

    std::map<UUID, std::int64_t> lines;
    std::istringstream in(text(path()));
    for (std::string id, seconds; in >> id >> seconds;) lines[UUID(id)] = std::stoll(seconds);
    ASSERT_EQ(lines.size(), 2u) << text(path());
    EXPECT_GE(lines[bare], before);
    EXPECT_LE(lines[bare], nowSeconds());
    EXPECT_EQ(lines[recent], recentAt);

    EXPECT_EQ(kept::expired(repository), std::set<UUID>{old});
    EXPECT_TRUE(kept::expired(repository).empty());

    // What a stop would say it keeps, until when.
    auto const awaiting = kept::awaiting(repository);
    ASSERT_EQ(awaiting.size(), 2u);
    EXPECT_EQ(awaiting.at(recent), kept::Clock::time_point(std::chrono::seconds(recentAt)) + 3600s);

    // A touch starts the grace period again; a claim ends the keep, and the record with it.
    kept::touched(repository, recent);
    kept::claimed(repository, {bare});
    std::istringstream again(text(path()));
    std::string id, seconds;
    ASSERT_TRUE(again >> id >> seconds) << text(path());
    EXPECT_EQ(UUID(id), recent);
    EXPECT_GE(std::stoll(seconds), before);
    EXPECT_FALSE(again >> id);
    kept::claimed(repository, {recent});
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_TRUE(kept::recorded(repository).empty());
}

// A record that cannot be written (its directory a regular file), or that is there and cannot
// be read (which a write would replace, losing what it names), keeps nothing new and says why;
// once it can be written, the same finish is kept.
TEST_F(KeptRecord, AFinishWhoseRecordCannotBeWrittenIsRefused) {
    struct Case {
        char const* name;
        std::function<void(fs::path const& record)> breakIt, mendIt;
    };
    std::vector<Case> const cases{
        {"the directory is a regular file", [&](fs::path const&) { std::ofstream(directory) << "in the way"; },
         [&](fs::path const&) { fs::remove(directory); }},
        {"the record does not read", [&](fs::path const& record) { fs::create_directories(record / "sub"); },
         [&](fs::path const& record) { fs::remove_all(record); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        UUID const repo = UUID::random(), image = UUID::random();
        auto const record = directory / to_string(repo);
        c.breakIt(record);
        auto refused = kept::finished(repo, image);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), make_error_code(proto::errc::FAILED_TO_WRITE_FILE));
        EXPECT_NE(std::string(refused.error().what()).find("could not be recorded as kept"), std::string::npos)
            << refused.error().what();
        EXPECT_FALSE(kept::held(repo, image));
        EXPECT_TRUE(kept::awaiting(repo).empty());

        c.mendIt(record);
        ASSERT_TRUE(kept::finished(repo, image));
        EXPECT_TRUE(kept::held(repo, image));
        EXPECT_EQ(text(record).substr(0, 37), to_string(image) + " ");
    }

    // A reader of a record (a tool beside the agent) keeps what it keeps and never writes it.
    kept::setDirectory(directory, kept::Access::ReadOnly);
    UUID const tool = UUID::random(), undated = UUID::random();
    std::ofstream(directory / to_string(tool)) << to_string(undated) << "\n";
    EXPECT_EQ(kept::recorded(tool), std::set<UUID>{undated});
    EXPECT_EQ(text(directory / to_string(tool)), to_string(undated) + "\n");
    EXPECT_FALSE(kept::finished(tool, UUID::random()));
}

}  // namespace
}  // namespace zorv::storage
