// The real zbkspec on a chain of a full and two incremental zbk images: the archives it writes
// reload with vfs::load into the maps the image reader builds, its disk description opens
// through the disk reader and shows the chain's bytes, the description is its owner's only,
// a password comes from standard input, and failed writes end with 255.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../zbk/testheader.h"
#include "tempdir.h"
#include "vfs/local.h"
#include "vfs/zbk.h"
#include "vfs/zbk/image.h"
#include "vfs/zbk/imagewriter.h"

namespace zorv::test {
namespace {

namespace fs = std::filesystem;
using vfs::zbk::detail::Header;
using vfs::zbk::test::header;

std::string readAll(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string noise(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

void writeImage(fs::path const& path, Header const& h, std::vector<std::pair<long, std::string>> const& pieces,
                std::string const& password) {
    // One protected sector after the header, where the reader finds the partition-table area.
    std::string const protectedArea(512, '\0');
    vfs::zbk::Writer w(vfs::local::open(path, vfs::Read | vfs::Write | vfs::Exclusive),
                       secure_string(password.begin(), password.end()), h, vfs::zbk::detail::defaultExtension(),
                       std::span<char const>(protectedArea.data(), protectedArea.size()));
    for (auto const& [at, bytes] : pieces) w.write(at, std::span<char const>(bytes.data(), bytes.size()));
    w.close();
}

struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// zbkspec with the arguments, in the working directory, with the text on standard input.
Run zbkspec(fs::path const& cwd, std::vector<std::string> args, std::string const& input = {}) {
    fs::path const out = cwd.parent_path() / "zbkspec.out";
    fs::path const err = cwd.parent_path() / "zbkspec.err";
    int in[2];
    if (::pipe(in) != 0) throw std::runtime_error("pipe");
    args.insert(args.begin(), ZORV_ZBKSPEC);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[1]);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execv(ZORV_ZBKSPEC, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {}
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status), readAll(out), readAll(err)};
}

class ZbkSpec : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(images);
        fs::create_directories(work);
        writeImage(images / "full.zbk", header(volume, 0x11, 0, 1), {{0, noise(std::size_t(volume), 1)}}, password);
        writeImage(images / "incr1.zbj", header(volume, 0x33, 0x11, 2), {{512 * 1024, noise(64 * 1024, 2)}}, password);
        writeImage(images / "incr2.zbj", header(volume, 0x44, 0x33, 3), {{3L << 20, noise(8192, 3)}}, password);
        // Not images: another extension, the upper-case form, a subdirectory's image.
        std::ofstream(images / "notes.txt") << "x";
        std::ofstream(images / "UPPER.ZBK") << "x";
        fs::create_directories(images / "sub");
        fs::copy_file(images / "full.zbk", images / "sub" / "nested.zbk");
        for (auto const& entry : fs::directory_iterator(images)) {
            auto const ext = entry.path().extension();
            if (ext == ".zbk" || ext == ".zbj") order.push_back(entry.path().filename().string());
        }
    }

    secure_string secret() const { return secure_string(password.begin(), password.end()); }

    long const volume = 4L << 20;
    std::string const password = "s3cret pass";
    TempDir dir;
    fs::path const images = dir / "images";
    fs::path const work = dir / "work";
    // The images in the order the directory gives them.
    std::vector<std::string> order;
};

TEST_F(ZbkSpec, ThreeImageChainGivesArchivesAndADiskDescription) {
    // The directory argument relative to the working directory, the password from standard input.
    auto const ran = zbkspec(work, {"../images", "-"}, password + "\n");
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    ASSERT_EQ(order.size(), 3u);
    std::string const last = order.back();

    // Standard output: one line pair per image, in the directory's order, then the summary.
    std::istringstream lines(ran.out);
    std::string line;
    for (auto const& name : order) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, "Generate metadata: \"../images/" + name + "\"");
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_TRUE(line.size() > 5 && line[0] == '\t' && line.ends_with("(ms)")) << line;
    }
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.starts_with("Metadata generated: ") && line.ends_with("(s)")) << line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "Generate spec: " + last + ".json");
    EXPECT_FALSE(std::getline(lines, line));

    // Each archive reloads into the maps the reader builds from the image itself.
    for (auto const& name : order) {
        SCOPED_TRACE(name);
        vfs::zbk::Image image(vfs::local::open(images / name, vfs::Read), secret());
        image.loadMaps();
        auto const blockmap = vfs::load<vfs::DynamicBlockmap>(vfs::local::open(work / (name + ".bitmap"), vfs::Read));
        auto const chunks = vfs::load<vfs::zbk::ChunkMap>(vfs::local::open(work / (name + ".chunks"), vfs::Read));
        EXPECT_EQ(blockmap.blockSize(), image.blockmap().blockSize());
        EXPECT_TRUE(blockmap.intervals() == image.blockmap().intervals());
        EXPECT_FALSE(chunks.empty());
        EXPECT_TRUE(chunks == image.chunkMap());
    }
    for (auto const* stray : {"notes.txt", "UPPER.ZBK", "nested.zbk"}) {
        EXPECT_FALSE(fs::exists(work / (std::string(stray) + ".bitmap"))) << stray;
    }

    // The description: absolute archive and MBR paths here, data paths as found, the password.
    auto const specPath = work / (last + ".json");
    auto const text = readAll(specPath);
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_NE(text.find("\n    \"sources\""), std::string::npos) << text;
    struct stat st{};
    ASSERT_EQ(::stat(specPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto const spec = nlohmann::json::parse(text);
    ASSERT_EQ(spec.size(), 1u);
    auto const& sources = spec.at("sources");
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].at("file"), (work / (last + ".mbr")).string());
    EXPECT_EQ(sources[0].at("offset"), 0);
    auto const& chain = sources[1].at("chain");
    EXPECT_EQ(chain.at("password"), password);
    EXPECT_EQ(sources[1].at("offset"), 0);
    ASSERT_EQ(chain.at("images").size(), 3u);
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto const& image = chain.at("images")[i];
        EXPECT_EQ(image.at("bitmap").at("file"), (work / (order[i] + ".bitmap")).string());
        EXPECT_EQ(image.at("chunks").at("file"), (work / (order[i] + ".chunks")).string());
        EXPECT_EQ(image.at("data").at("file"), "../images/" + order[i]);
    }
    {
        std::vector<char> table;
        vfs::zbk::Image(vfs::local::open(images / last, vfs::Read), secret()).loadPartitionTable(table);
        EXPECT_EQ(readAll(work / (last + ".mbr")), std::string(table.data(), table.size()));
    }

    // The disk reader opens the description (its data paths relative to the working
    // directory, as written) and shows what the chain itself shows.
    auto const cwd = fs::current_path();
    fs::current_path(work);
    std::string viaSpec;
    try {
        auto disk = vfs::zbk::disk::open(specPath);
        viaSpec.assign(std::size_t(volume), '\0');
        auto const got = disk.read(0, std::span<char>(viaSpec.data(), viaSpec.size()));
        EXPECT_EQ(got, volume);
    } catch (...) {
        fs::current_path(cwd);
        throw;
    }
    fs::current_path(cwd);
    std::vector<vfs::File> files;
    for (auto const* name : {"full.zbk", "incr1.zbj", "incr2.zbj"}) files.push_back(vfs::local::open(images / name, vfs::Read));
    auto direct = vfs::zbk::open(files, secret());
    std::string expected(std::size_t(volume), '\0');
    ASSERT_EQ(direct.read(0, std::span<char>(expected.data(), expected.size())), volume);
    EXPECT_TRUE(viaSpec == expected);

    // A second run overwrites everything, and leaves no temporary files.
    auto const again = zbkspec(work, {"../images", password});
    EXPECT_EQ(again.status, 0) << again.err;
    for (auto const& entry : fs::directory_iterator(work)) EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(ZbkSpec, UsageAndFailures) {
    auto const none = zbkspec(work, {});
    EXPECT_EQ(none.status, 255);
    EXPECT_EQ(none.out, "Not enough args\n");
    EXPECT_NE(none.err.find("Usage: zbkspec DIRECTORY [PASSWORD]"), std::string::npos) << none.err;

    // Help is no directory; an unknown option is named.
    for (auto const* help : {"--help", "-h"}) {
        auto const ran = zbkspec(work, {help});
        EXPECT_EQ(ran.status, 0) << help << ran.err;
        EXPECT_EQ(ran.out.rfind("Usage: zbkspec DIRECTORY [PASSWORD]\n", 0), 0u) << help << ran.out;
        EXPECT_EQ(ran.err, "") << help;
    }
    auto const bogus = zbkspec(work, {"--bogus"});
    EXPECT_EQ(bogus.status, 255);
    EXPECT_EQ(bogus.err.rfind("zbkspec: unknown option --bogus\n", 0), 0u) << bogus.err;
    EXPECT_TRUE(fs::is_empty(work));

    fs::create_directories(dir / "empty");
    auto const empty = zbkspec(work, {(dir / "empty").string()});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "Metadata generated: 0(s)\n");
    EXPECT_TRUE(fs::is_empty(work));

    auto const wrong = zbkspec(work, {images.string(), "wrong"});
    EXPECT_EQ(wrong.status, 255) << wrong.out;
    EXPECT_FALSE(wrong.err.empty());

    auto const missing = zbkspec(work, {(dir / "nowhere").string()});
    EXPECT_EQ(missing.status, 255);
    // One plain line names what is wrong; the details follow it.
    auto const firstLine = missing.err.substr(0, missing.err.find('\n'));
    EXPECT_EQ(firstLine.rfind("zbkspec: ", 0), 0u) << missing.err;
    EXPECT_NE(firstLine.find((dir / "nowhere").string()), std::string::npos) << missing.err;
    EXPECT_NE(firstLine.find("No such file or directory"), std::string::npos) << missing.err;
    EXPECT_EQ(firstLine.find('{'), std::string::npos) << missing.err;

    // The MBR file or the description cannot be put in place: a failure, not success.
    std::string const last = order.back();
    for (auto const* blocked : {".mbr", ".json"}) {
        SCOPED_TRACE(blocked);
        fs::remove_all(work);
        fs::create_directories(work / (last + blocked));
        std::ofstream(work / (last + blocked) / "keep") << "x";
        auto const ran = zbkspec(work, {images.string(), password});
        EXPECT_EQ(ran.status, 255) << ran.out << ran.err;
        EXPECT_NE(ran.err.find(last + blocked), std::string::npos) << ran.err;
        EXPECT_FALSE(fs::exists(work / (last + ".json.tmp")));
    }
}

} // namespace
} // namespace zorv::test
