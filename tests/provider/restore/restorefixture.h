#pragma once

// What the restore tests share: a storage server on loopback with recovery points written
// through the real client, loop-device disks, and a command runner that answers lsblk with
// canned "disk" lines, catches the reboot and can make a program fail, while every other
// program runs for real.

#include <fstream>
#include <gsl/span>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "common/config/config.h"
#include "common/config/testpeers.h"
#include "os/command.h"
#include "os/uuid.h"
#include "os/volume/loopdevice.h"
#include "provider/restore/localrestorejob.h"
#include "tempdir.h"

namespace zorv::test {

// One written range of an image; what lies between ranges is never written.
struct ImageRange {
    long offset;
    std::string data;
};

class CannedCommands {
public:
    CannedCommands() : m_saved(LocalRestoreJob::commandRunner()) {
        LocalRestoreJob::commandRunner() = [this](std::vector<std::string> const& argv)
            -> ex::expected<detail::CommandOutput> {
            {
                std::lock_guard lock(m_mutex);
                m_calls.push_back(argv);
                if (!argv.empty() && argv[0] == "/usr/bin/lsblk") {
                    detail::CommandOutput out;
                    out.out = m_lsblk;
                    out.exitCode = m_lsblkExit;
                    return out;
                }
                if (!argv.empty() && argv[0] == "/usr/bin/systemctl") return detail::CommandOutput{};
                if (auto found = !argv.empty() ? m_exits.find(argv[0]) : m_exits.end();
                    found != m_exits.end()) {
                    detail::CommandOutput out;
                    out.exitCode = found->second;
                    return out;
                }
            }
            return LocalRestoreJob::runProgram(argv);
        };
    }
    ~CannedCommands() { LocalRestoreJob::commandRunner() = m_saved; }

    // One "disk" line per device, in this order.
    void disks(std::vector<std::string> const& devices, std::string const& extra = {}) {
        std::lock_guard lock(m_mutex);
        m_lsblk.clear();
        for (auto const& d : devices) m_lsblk += "disk " + d + "\n";
        m_lsblk += extra;
    }
    void lsblkFails() {
        std::lock_guard lock(m_mutex);
        m_lsblkExit = 1;
    }
    // The program answers this exit status without running.
    void exits(std::string const& program, int exitCode) {
        std::lock_guard lock(m_mutex);
        m_exits[program] = exitCode;
    }
    int count(std::string const& program) {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (auto const& c : m_calls) n += !c.empty() && c[0] == program;
        return n;
    }
    std::vector<std::vector<std::string>> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    LocalRestoreJob::CommandRunner m_saved;
    std::mutex m_mutex;
    std::string m_lsblk;
    int m_lsblkExit = 0;
    std::map<std::string, int> m_exits;
    std::vector<std::vector<std::string>> m_calls;
};

class RestoreFixture : public testing::Test {
protected:
    static constexpr long kBlock = 65536;

    void SetUp() override {
        StartupConfig::instance()->serviceNodeId = UUID::random();
        TestServerOptions options;
        options.tls = false;
        server = std::make_unique<TestStorageServer>(options);
        combo = std::make_shared<StorageCombo>(node());
    }
    void TearDown() override { combo.reset(); }

    proto::storage::StorageNode node() const {
        proto::storage::StorageNode d;
        *d.mutable_node_id() = server->defaultNode();
        d.mutable_server()->set_address(server->insecureAddress());
        d.mutable_server()->set_insecure(true);
        return d;
    }

    // Writes an image of `size` bytes holding the ranges; returns its id and keeps a file of
    // its exact bytes (zeros between the ranges) under name.
    UUID writeImage(std::string const& name, long size, std::vector<ImageRange> const& ranges,
                    StreamWriter::BadBlocks const& badBlocks = {}) {
        proto::storage::CreateRequest r;
        *r.mutable_endpoint_id() = endpoint;
        r.set_size(size);
        r.set_block_size(kBlock);
        long resume = 0;
        auto started = combo->StartImage(r, "host", resume, std::nullopt, std::nullopt,
                                         StorageComparison::None);
        EXPECT_TRUE(started) << (started ? "" : started.error().what());
        std::string bytes(static_cast<std::size_t>(size), '\0');
        for (auto const& range : ranges) {
            started->first->Write(range.offset,
                                  gsl::span<char const>(range.data.data(), range.data.size()),
                                  StorageComparison::None, badBlocks);
            bytes.replace(static_cast<std::size_t>(range.offset), range.data.size(), range.data);
        }
        started->first->Finish();
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return UUID(server->requests("Storage.Create").back().as<proto::storage::CreateRequest>().image_id());
    }

    UUID makePoint(std::vector<UUID> const& images) {
        auto point = combo->CreateRecoveryPoint(endpoint, images, {}, {});
        EXPECT_TRUE(point) << (point ? "" : point.error().what());
        return point ? UUID(point->id()) : UUID();
    }

    proto::restore::StartRequest request(UUID const& point,
                                         std::map<std::string, std::string> const& disks = {}) {
        proto::restore::StartRequest r;
        *r.mutable_recovery_point_id() = point;
        *r.mutable_storage_node() = node();
        auto* local = r.mutable_local();
        for (auto const& [image, device] : disks) (*local->mutable_disks())[image] = device;
        return r;
    }

    static std::string pattern(std::size_t length, int seed) {
        std::string data(length, '\0');
        std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
        for (auto& c : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x % 251 + 1);   // never zero: gaps stand out
        }
        return data;
    }

    // Fills a disk's backing file with one byte value, as a used disk would be.
    static void fill(std::filesystem::path const& file, char value) {
        auto size = std::filesystem::file_size(file);
        std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        std::string block(1 << 20, value);
        for (std::uintmax_t done = 0; done < size; done += block.size())
            out.write(block.data(), static_cast<std::streamsize>(std::min<std::uintmax_t>(block.size(), size - done)));
    }

    // cmp's verdict on the first `length` bytes of a and b, skipping `skip` bytes of both.
    static bool same(std::string const& a, std::string const& b, long length, long skip = 0) {
        auto result = runCommand(std::string("/usr/bin/cmp"), "-n", std::to_string(length),
                                 "-i", std::to_string(skip), a, b);
        return result && result.value().second == 0;
    }

    TempDir dir;
    TempRoot root;
    std::unique_ptr<TestStorageServer> server;
    std::shared_ptr<StorageCombo> combo;
    UUID endpoint = UUID::random();
};

} // namespace zorv::test
