// The record of finished images kept for their writers' points: its lines as an earlier agent
// and this one write them, the grace period counted from each image's last touch, a record that
// cannot be written, and a reader that never writes it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// The record's lines: each image's touch, its end and its writer (nil for none).
struct Recorded {
    std::int64_t touched = 0;
    std::int64_t until = 0;
    UUID writer;
};
std::map<UUID, Recorded> lineMap(std::string const& record) {
    std::map<UUID, Recorded> lines;
    std::istringstream in(record);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string id, touched, word;
        words >> id >> touched;
        Recorded r;
        r.touched = std::stoll(touched);
        while (words >> word) {
            if (word.rfind("until=", 0) == 0) r.until = std::stoll(word.substr(6));
            if (word.rfind("writer=", 0) == 0) r.writer = UUID(word.substr(7));
        }
        lines[UUID(id)] = r;
    }
    return lines;
}
std::map<UUID, std::int64_t> touches(std::string const& record) {
    std::map<UUID, std::int64_t> out;
    for (auto const& [id, r] : lineMap(record)) out[id] = r.touched;
    return out;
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

    auto lines = touches(text(path()));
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
    auto const again = touches(text(path()));
    ASSERT_EQ(again.size(), 1u) << text(path());
    EXPECT_GE(again.at(recent), before);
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

// A writer's sign of life renews every image it left waiting, and only its own: another
// writer's, and one whose grace has passed already, are not brought back. What the record
// says follows within the rewrite's lag, and a stop (awaiting) writes every renewal first.
TEST_F(KeptRecord, AWritersSignOfLifeRenewsItsOwnImagesOnly) {
    UUID const writer = UUID::random(), other = UUID::random();
    UUID const first = UUID::random(), second = UUID::random(), others = UUID::random(), gone = UUID::random();
    auto const now = nowSeconds();
    auto line = [](UUID const& id, std::int64_t touched, std::int64_t until, UUID const& by) {
        return to_string(id) + " " + std::to_string(touched) + " until=" + std::to_string(until) +
               " writer=" + to_string(by) + "\n";
    };
    writeRecord(line(first, now - 3000, now + 600, writer) + line(second, now - 3500, now + 100, writer) +
                line(others, now - 3000, now + 600, other) + line(gone, now - 4000, now - 400, writer));
    EXPECT_EQ(kept::recorded(repository), (std::set<UUID>{first, second, others}));
    EXPECT_TRUE(kept::writerOf(repository, first) == writer);

    kept::renewed(repository, writer);
    auto const awaiting = kept::awaiting(repository);
    ASSERT_EQ(awaiting.size(), 3u);
    for (auto const& id : {first, second})
        EXPECT_GE(awaiting.at(id), kept::Clock::time_point(std::chrono::seconds(now + 3600))) << to_string(id);
    EXPECT_EQ(awaiting.at(others), kept::Clock::time_point(std::chrono::seconds(now + 600)));
    EXPECT_EQ(kept::expired(repository), std::set<UUID>{gone});

    auto const lines = lineMap(text(path()));
    ASSERT_EQ(lines.size(), 3u) << text(path());
    EXPECT_TRUE(lines.at(first).writer == writer);
    // The touch rounded down, the end up.
    EXPECT_LE(lines.at(first).until - lines.at(first).touched - 3600, 1) << text(path());
    EXPECT_GE(lines.at(first).until - lines.at(first).touched, 3600) << text(path());
    EXPECT_EQ(lines.at(others).until, now + 600);

    // A Create answered EXISTS that names its writer makes the image that writer's.
    kept::touched(repository, others, writer);
    EXPECT_TRUE(kept::writerOf(repository, others) == writer);
    (void)kept::awaiting(repository);
    EXPECT_TRUE(lineMap(text(path())).at(others).writer == writer);
    // Its writer's Delete takes its line.
    kept::removed(repository, others);
    EXPECT_FALSE(lineMap(text(path())).contains(others));
    EXPECT_FALSE(kept::held(repository, others));
}

// A tool that reads the record comes to the agent's answer whatever its own grace period: the
// line's end counts. Without a record, or with one it cannot read, the record says nothing, and
// the caller goes by the images' age; the agent, which writes the record, trusts its absence.
TEST_F(KeptRecord, EveryReaderTakesTheEndTheLineNames) {
    UUID const image = UUID::random(), old = UUID::random();
    auto const now = nowSeconds();
    writeRecord(to_string(image) + " " + std::to_string(now - 2 * 86400) + " until=" +
                std::to_string(now - 2 * 86400 + 604800) + "\n" + to_string(old) + " " +
                std::to_string(now - 2 * 86400) + "\n");
    kept::setDirectory(directory, kept::Access::ReadOnly);
    kept::setGracePeriod(86400s);
    EXPECT_TRUE(kept::held(repository, image));
    EXPECT_FALSE(kept::held(repository, old)) << "an old form line is kept for the reader's own grace";
    EXPECT_FALSE(kept::unknownRecord(repository));

    UUID const none = UUID::random(), broken = UUID::random();
    fs::create_directories(directory / to_string(broken) / "sub");
    EXPECT_TRUE(kept::unknownRecord(none) == directory / to_string(none));
    EXPECT_TRUE(kept::unknownRecord(broken) == directory / to_string(broken));
    kept::setDirectory(directory);
    UUID const agentNone = UUID::random(), agentBroken = UUID::random();
    fs::create_directories(directory / to_string(agentBroken) / "sub");
    EXPECT_FALSE(kept::unknownRecord(agentNone));
    EXPECT_TRUE(kept::unknownRecord(agentBroken) == directory / to_string(agentBroken));
}

// The grace knob within its bounds: the largest is a hundred years; past it the largest, below
// the least or unreadable the default, each with one line naming the knob, value and bounds.
TEST(KeptGrace, TheKnobIsReadWithinItsBounds) {
    struct Row {
        std::string text;
        std::int64_t seconds;
        char const* warned;  // what the warning says, or null for none
    };
    std::vector<Row> const rows{
        {"86400", 86400, nullptr},
        {"3 ", 3, nullptr},
        {std::to_string(kept::kMaxGraceSeconds), kept::kMaxGraceSeconds, nullptr},
        {std::to_string(kept::kMaxGraceSeconds + 1), kept::kMaxGraceSeconds, "past the largest"},
        {"9999999999", kept::kMaxGraceSeconds, "past the largest"},
        {"9223372037", kept::kMaxGraceSeconds, "past the largest"},
        {"31536000000", kept::kMaxGraceSeconds, "past the largest"},
        {"9223372036854775807", kept::kMaxGraceSeconds, "past the largest"},
        {"99999999999999999999999", kept::kMaxGraceSeconds, "past the largest"},
        {"0", kept::kDefaultGraceSeconds, "below the least"},
        {"-1", kept::kDefaultGraceSeconds, "below the least"},
        {"abc", kept::kDefaultGraceSeconds, "is no whole number"},
        {"1e9", kept::kDefaultGraceSeconds, "is no whole number"},
        {"5s", kept::kDefaultGraceSeconds, "is no whole number"},
        {"", kept::kDefaultGraceSeconds, "is no whole number"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE("\"" + row.text + "\"");
        std::string warning;
        EXPECT_EQ(kept::parseGrace(row.text, warning).count(), row.seconds);
        if (!row.warned) {
            EXPECT_EQ(warning, "");
            continue;
        }
        EXPECT_NE(warning.find(row.warned), std::string::npos) << warning;
        EXPECT_EQ(warning.rfind("kept_image_grace_seconds=" + row.text + " ", 0), 0u) << warning;
        EXPECT_NE(warning.find("from 1 to " + std::to_string(kept::kMaxGraceSeconds)), std::string::npos) << warning;
        EXPECT_EQ(warning.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace zorv::storage
