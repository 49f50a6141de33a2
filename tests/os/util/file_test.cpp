#include "os/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "errors.pb.h"
#include "os/errors/error.h"

namespace fs = std::filesystem;
using zorv::secure_string;
using zorv::file::WriteMode;

namespace {

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "zorv-file-XXXXXX").native();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
};

std::string slurp(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(fs::path const& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

void expectFailure(zorv::Error const& e, zorv::proto::errc code, fs::path const& path, int err) {
    EXPECT_EQ(e.code(), zorv::proto::make_error_code(code));
    EXPECT_EQ(e.systemCode(), std::error_code(err, std::system_category()));
    EXPECT_EQ(e.details().at("path"), path.native());
    EXPECT_EQ(e.severity(), zorv::proto::Error::SEV_ERROR);
}

TEST_F(FileTest, WriteCreatesAndReplacesWholeContent) {
    fs::path p = m_dir / "state.json";
    std::string binary("a\0b\xff", 4);
    ASSERT_TRUE(zorv::file::write(p, std::string(10000, 'x')));
    ASSERT_TRUE(zorv::file::write(p, binary));
    EXPECT_EQ(slurp(p), binary);
    auto back = zorv::file::read(p);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value(), binary);
    EXPECT_FALSE(fs::exists(m_dir / "state.json.tmp"));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
}

TEST_F(FileTest, ReadEmptyAndMissing) {
    fs::path empty = m_dir / "empty";
    std::ofstream(empty).close();
    auto r = zorv::file::read(empty);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), "");

    auto missing = zorv::file::read(m_dir / "missing");
    ASSERT_FALSE(missing);
    expectFailure(missing.error(), zorv::proto::errc::FAILED_TO_READ_FILE, m_dir / "missing", ENOENT);
    EXPECT_THROW(missing.value(), zorv::Error);

    auto dir = zorv::file::read(m_dir);
    ASSERT_FALSE(dir);
    expectFailure(dir.error(), zorv::proto::errc::FAILED_TO_READ_FILE, m_dir, EISDIR);
}

TEST_F(FileTest, ReadsFilesWithoutAKnownSize) {
    auto r = zorv::file::read("/proc/self/status");
    ASSERT_TRUE(r);
    EXPECT_NE(r.value().find("Pid:"), std::string::npos);
}

TEST_F(FileTest, FailedWriteKeepsTheOldContent) {
    fs::path missingDir = m_dir / "no" / "such";
    auto r = zorv::file::write(missingDir / "f", "data");
    ASSERT_FALSE(r);
    expectFailure(r.error(), zorv::proto::errc::FAILED_TO_WRITE_FILE, missingDir / "f", ENOENT);

    // A directory in the way of the rename: the old file (the directory) is untouched and no
    // temporary is left behind.
    fs::create_directory(m_dir / "taken");
    std::ofstream(m_dir / "taken" / "inside") << "keep";
    auto blocked = zorv::file::write(m_dir / "taken", "data");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code(), zorv::proto::make_error_code(zorv::proto::errc::FAILED_TO_WRITE_FILE));
    EXPECT_EQ(slurp(m_dir / "taken" / "inside"), "keep");
    EXPECT_FALSE(fs::exists(m_dir / "taken.tmp"));
}

TEST_F(FileTest, StaleTemporaryIsReplaced) {
    fs::path p = m_dir / "config";
    fs::path other = m_dir / "elsewhere";
    std::ofstream(other) << "untouched";
    fs::create_symlink(other, m_dir / "config.tmp");
    ASSERT_TRUE(zorv::file::write(p, "new"));
    EXPECT_EQ(slurp(p), "new");
    EXPECT_EQ(slurp(other), "untouched");
}

TEST_F(FileTest, PlainWriteKeepsTheModeOfTheFileItReplaces) {
    mode_t old = ::umask(022);
    fs::path p = m_dir / "plain";
    ASSERT_TRUE(zorv::file::write(p, "one"));
    EXPECT_EQ(modeOf(p), 0644u);
    ::chmod(p.c_str(), 0640);
    ASSERT_TRUE(zorv::file::write(p, "two"));
    EXPECT_EQ(modeOf(p), 0640u);
    ::umask(old);
}

TEST_F(FileTest, SecretsAre0600WhateverTheUmask) {
    mode_t old = ::umask(0);
    fs::path p = m_dir / "key";
    std::ofstream(p) << "old";
    ::chmod(p.c_str(), 0666);
    secure_string key("s3cr3t\0key", 10);
    ASSERT_TRUE(zorv::file::write(p, key));
    EXPECT_EQ(modeOf(p), 0600u);
    ::umask(old);

    auto back = zorv::file::readTmpl<secure_string>(p);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value(), key);

    ASSERT_TRUE(zorv::file::write(m_dir / "new-key", key, WriteMode::NoReplace));
    EXPECT_EQ(modeOf(m_dir / "new-key"), 0600u);
}

TEST_F(FileTest, NoReplaceCreatesOnlyOnce) {
    fs::path p = m_dir / "claim";
    ASSERT_TRUE(zorv::file::write(p, "first", WriteMode::NoReplace));
    auto second = zorv::file::write(p, "second", WriteMode::NoReplace);
    ASSERT_FALSE(second);
    expectFailure(second.error(), zorv::proto::errc::FAILED_TO_WRITE_FILE, p, EEXIST);
    EXPECT_EQ(slurp(p), "first");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
}

TEST_F(FileTest, NoReplaceHasOneWinnerAmongRacingCreators) {
    fs::path p = m_dir / "race";
    std::vector<std::thread> threads;
    std::atomic<int> winners{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            if (zorv::file::write(p, std::string(100000, static_cast<char>('a' + t)), WriteMode::NoReplace)) {
                ++winners;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners, 1);
    std::string content = slurp(p);
    ASSERT_EQ(content.size(), 100000u);
    EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
}

TEST_F(FileTest, ConcurrentReplacingWritersEachLeaveAWholeFile) {
    fs::path p = m_dir / "shared";
    constexpr int kThreads = 12;
    constexpr int kRounds = 10;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    std::atomic<bool> done{false};
    auto whole = [](std::string const& content) {
        return content.size() == 100000u && content.find_first_not_of(content[0]) == std::string::npos;
    };
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                if (!zorv::file::write(p, std::string(100000, static_cast<char>('a' + t)))) ++failures;
            }
        });
    }
    // A reader meanwhile only ever sees a whole version.
    std::thread reader([&] {
        while (!done) {
            auto content = zorv::file::read(p);
            if (content && !whole(content.value())) ++torn;
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(whole(slurp(p)));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1)
        << "no temporary is left behind";
}

TEST_F(FileTest, WritesThroughASymlink) {
    fs::path real = m_dir / "real";
    std::ofstream(real) << "old";
    fs::create_symlink(real, m_dir / "link");
    ASSERT_TRUE(zorv::file::write(m_dir / "link", "new"));
    EXPECT_TRUE(fs::is_symlink(m_dir / "link"));
    EXPECT_EQ(slurp(real), "new");
}

} // namespace
