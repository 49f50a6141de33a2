// zbkspec DIRECTORY [PASSWORD]: for every zbk image of the directory, writes its block map and
// chunk map as archives (so that the images need not be scanned again), then the partition
// table area of the last image as an MBR file and a JSON description of the whole chain as
// one disk. Everything is written to the working directory. A PASSWORD of "-" is read as one
// line of standard input, so that it need not show in the process list.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/errors/error.h"
#include "os/secretinput.h"
#include "os/startuperror.h"
#include "os/zallocator.h"
#include "vfs/local.h"
#include "vfs/zbk.h"
#include "vfs/zbk/image.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(int error, fs::path const& path, char const* what) {
    zorv::Error failure(std::error_code(error, std::system_category()), what, zorv::proto::Error::SEV_ERROR);
    failure.details().path(path);
    throw failure;
}

// Writes the file as NAME.tmp with the mode, then renames it into place; any failure throws.
void writeFile(fs::path const& path, std::string_view bytes, mode_t mode) {
    fs::path const temporary = path.string() + ".tmp";
    ::unlink(temporary.c_str());
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) fail(errno, temporary, "Cannot create the file");
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int const error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            fail(error, temporary, "Cannot write the file");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int const error = errno;
        ::unlink(temporary.c_str());
        fail(error, temporary, "Cannot write the file");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int const error = errno;
        ::unlink(temporary.c_str());
        fail(error, path, "Cannot rename the file into place");
    }
}

char const kUsage[] =
    "Usage: zbkspec DIRECTORY [PASSWORD]\n"
    "   Writes, in the working directory, the block map and chunk map of every .zbk and .zbj\n"
    "   image in DIRECTORY, the partition table area of the last one (NAME.mbr) and a disk\n"
    "   description of the whole chain (NAME.json). A PASSWORD of \"-\" is read from standard\n"
    "   input.\n"
    "   -h|--help   This text\n";

int run(int argc, char** argv) {
    if (argc < 2) {
        std::cout << "Not enough args" << std::endl;
        std::cerr << kUsage;
        return -1;
    }
    std::string_view const first = argv[1];
    if (first == "-h" || first == "--help") {
        std::cout << kUsage << std::flush;
        return 0;
    }
    // A word that looks like an option is no directory; ./-name reaches one that is so named.
    if (first.size() > 1 && first[0] == '-') {
        std::cerr << "zbkspec: unknown option " << first << "\n" << kUsage;
        return -1;
    }
    fs::path const directory = argv[1];
    zorv::secure_string password;
    if (argc > 2) {
        std::string_view const given = argv[2];
        if (given == "-")
            password = zorv::tools::readSecretLine();
        else
            password.assign(given.data(), given.size());
    }

    auto const started = Clock::now();
    std::vector<fs::path> images;
    for (auto const& entry : fs::directory_iterator(directory)) {
        auto const extension = entry.path().extension();
        if (extension != ".zbk" && extension != ".zbj") continue;
        fs::path const path = entry.path();
        std::cout << "Generate metadata: " << path << std::endl;
        images.push_back(path);
        auto const file = vfs::local::open(path, vfs::Read);
        auto const began = Clock::now();
        vfs::zbk::Image image(file, password);
        image.loadMaps();
        auto const name = path.filename().string();
        vfs::save(image.blockmap(), fs::path(name + ".bitmap"));
        vfs::save(image.chunkMap(), fs::path(name + ".chunks"));
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        std::cout << "\t" << ms << "(ms)" << std::endl;
    }
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    std::cout << "Metadata generated: " << seconds << "(s)" << std::endl;
    if (images.empty()) return 0;

    fs::path const& last = images.back();
    std::string const lastName = last.filename().string();
    std::cout << "Generate spec: " << lastName << ".json" << std::endl;
    vfs::zbk::Image image(vfs::local::open(last, vfs::Read), password);
    std::vector<char> table;
    image.loadPartitionTable(table);
    fs::path const mbr = lastName + ".mbr";
    writeFile(mbr, std::string_view(table.data(), table.size()), 0644);

    fs::path const here = fs::current_path();
    nlohmann::json chain;
    chain["images"] = nlohmann::json::array();
    for (auto const& path : images) {
        auto const name = path.filename().string();
        chain["images"].push_back({{"bitmap", {{"file", (here / (name + ".bitmap")).string()}}},
                                   {"chunks", {{"file", (here / (name + ".chunks")).string()}}},
                                   {"data", {{"file", (directory / path.filename()).string()}}}});
    }
    // The description holds the password: it is written for its owner only, and the copy in
    // the JSON tree is wiped once the text is out.
    chain["password"] = std::string(password.data(), password.size());
    nlohmann::json spec;
    spec["sources"] = nlohmann::json::array(
        {{{"file", (here / mbr).string()}, {"offset", 0}}, {{"chain", chain}, {"offset", image.partitionOffset()}}});
    zorv::secure_string text;
    {
        std::string dumped = spec.dump(4, ' ', false) + "\n";
        text.assign(dumped.data(), dumped.size());
        std::fill(dumped.begin(), dumped.end(), '\0');
        auto& kept = spec["sources"][1]["chain"]["password"].get_ref<std::string&>();
        std::fill(kept.begin(), kept.end(), '\0');
    }
    writeFile(lastName + ".json", std::string_view(text.data(), text.size()), 0600);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (...) {
        auto const error = zorv::lippincott();
        std::cerr << zorv::toolErrorLine("zbkspec", error) << error << std::endl;
        return -1;
    }
}
