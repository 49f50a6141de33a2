// Containers on azurite: opening and creating with their attempts, deletion, directories as
// markers, listings across pages, removal of trees, and the error mapping, with credentials
// never shown.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <set>
#include <sstream>

#include "azurite.h"
#include "os/errors/capture.h"
#include "os/errors/categories.h"

namespace vfs::azure {
namespace {

using test::AzureTest;
namespace storage = ::azure::storage;

std::error_code proto(zorv::proto::errc code) { return zorv::proto::make_error_code(code); }
std::error_code http(int status) { return std::error_code(status, zorv::http::errorCategory()); }

void put(FileSystem const& fs, Path const& path, std::string const& data) {
    File f = fs.open(path, static_cast<Flags>(15));
    f.impl()->write(0, WriteSpan(data.data(), data.size()));
    f.impl()->close();
}

std::set<std::string> names(std::vector<Child> const& children) {
    std::set<std::string> out;
    for (auto const& c : children) out.insert(c.name + (c.status.type == FileType::directory ? "/" : ""));
    return out;
}

template <typename F>
zorv::Error failure(F&& f) {
    try {
        f();
    } catch (zorv::Error const& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return {};
}

TEST_F(AzureTest, OpenCreateAndDestroyContainers) {
    // Open finds the container create made; create refuses one that exists after its attempts.
    EXPECT_EQ(container::open(server.connectionString(), containerName).type(), FileSystemKind::Azure);
    zorv::test::Capture capture;
    auto e = failure([&] { container::create(server.connectionString(), containerName); });
    EXPECT_EQ(e.code(), proto(zorv::proto::errc::BAD_PARAMETER));
    EXPECT_STREQ(e.what(), "Failed to create container");
    size_t failed = 0;
    for (auto const& line : capture.lines()) failed += line.text.find("vfs::azure::container::create failed") != std::string::npos;
    EXPECT_EQ(failed, 6u) << "one line per attempt";

    // A missing container: six attempts, then the masked connection string.
    e = failure([&] { container::open(server.connectionString(), "missing"); });
    EXPECT_STREQ(e.what(), "Failed to open container");
    EXPECT_EQ(e.details().at("name"), "missing");
    EXPECT_EQ(e.details().at("storage_connection"), maskConnectionString(server.connectionString()));
    EXPECT_EQ(e.details().at("storage_connection").find(server.key), std::string::npos);

    // A container that appears during the attempts is opened.
    auto late = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        storage::cloud_storage_account::parse(server.connectionString())
            .create_cloud_blob_client()
            .get_container_reference("late")
            .create_if_not_exists(context);
    });
    EXPECT_NO_THROW(container::open(server.connectionString(), "late"));
    late.get();

    // The development form stands for the configured account.
    EXPECT_NO_THROW(container::open("UseDevelopmentStorage=true", containerName));

    // Destroy: a missing container is no failure; an existing one is gone afterwards.
    EXPECT_NO_THROW(container::destroy(server.connectionString(), "missing"));
    container::destroy(server.connectionString(), "late");
    EXPECT_FALSE(storage::cloud_storage_account::parse(server.connectionString())
                     .create_cloud_blob_client()
                     .get_container_reference("late")
                     .exists(context));
}

TEST_F(AzureTest, DirectoriesAreMarkersAndListingsShowOneLevel) {
    put(fs, "/a/b/c", "abc");
    put(fs, "/top", "12345");
    fs.createDirectories("/d/e");
    EXPECT_TRUE(fs.createDirectory("/d/e")) << "a second time is fine";

    EXPECT_EQ(names(fs.children("/")), (std::set<std::string>{"a/", "d/", "top"})) << "the root marker is no entry";
    EXPECT_EQ(names(fs.children("/d")), (std::set<std::string>{"e/"}));
    EXPECT_TRUE(fs.children("/top").empty());
    EXPECT_TRUE(fs.children("/nothing").empty());
    for (auto const& c : fs.children("/")) {
        if (c.name == "top") {
            EXPECT_EQ(c.status.size, 5u);
        }
    }

    EXPECT_EQ(fs.type("/top"), FileType::regular);
    EXPECT_EQ(fs.type("/d/e"), FileType::directory);
    EXPECT_EQ(fs.type("/a"), FileType::not_found) << "a prefix without a marker";
    EXPECT_EQ(fs.type("/nothing"), FileType::not_found);
    EXPECT_EQ(fs.type("/"), FileType::directory) << "the root is its marker";
    for (auto const& call : std::vector<std::function<void()>>{[&] { fs.remove("/"); }, [&] { fs.open("/", Flags::Read); }})
        EXPECT_EQ(failure(call).code(), proto(zorv::proto::errc::BAD_PARAMETER)) << "the root names no blob";
    EXPECT_TRUE(raw().get_block_blob_reference("$$$.$$$").exists(context));
    EXPECT_TRUE(raw().get_block_blob_reference("d/e/$$$.$$$").exists(context));

    auto now = std::chrono::file_clock::now();
    auto written = fs.lastWriteTime("/top");
    EXPECT_LT(std::chrono::abs(now - written), std::chrono::minutes(5));
    auto e = failure([&] { fs.lastWriteTime("/"); });
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST_F(AzureTest, ListingsAndRemovalFollowEveryPage) {
    blob(fs).pageSize = 7;
    for (int i = 0; i < 40; ++i) put(fs, "/many/f" + std::to_string(i), "x");
    put(fs, "/many/sub/deep", "y");
    put(fs, "/manyx", "z");
    put(fs, "/manyx/inner", "z");
    auto listed = fs.children("/many");
    EXPECT_EQ(listed.size(), 41u) << "40 blobs and one directory over pages of 7";

    // /many goes whole, /manyx only shares leading characters and stays.
    EXPECT_EQ(fs.removeAll("/many"), 41u);
    EXPECT_TRUE(fs.children("/many").empty());
    EXPECT_EQ(fs.type("/manyx"), FileType::regular);
    EXPECT_EQ(fs.type("/manyx/inner"), FileType::regular);
    EXPECT_EQ(fs.removeAll("/"), 2u) << "manyx and manyx/inner";
    EXPECT_TRUE(fs.children("/").empty());
}

TEST_F(AzureTest, OnlyA404MeansAbsent) {
    put(fs, "/f", "data");
    fs.createDirectory("/dir");

    auto e = failure([&] { fs.remove("/missing"); });
    EXPECT_EQ(e.code(), proto(zorv::proto::errc::OBJECT_NOT_FOUND));
    EXPECT_EQ(e.systemCode(), http(404));
    EXPECT_EQ(e.severity(), zorv::proto::Error::SEV_INFO);
    EXPECT_EQ(e.details().at("name"), containerName);
    EXPECT_EQ(e.details().at("path"), "/missing");
    e = failure([&] { fs.remove("/dir"); });
    EXPECT_EQ(e.code(), proto(zorv::proto::errc::OBJECT_NOT_FOUND)) << "a directory has no blob of its own";
    EXPECT_EQ(fs.type("/dir"), FileType::directory);

    // The same container with a key the server does not hold: every probe fails as an error
    // with the status, none reports "absent" or "empty".
    std::string const wrong = server.connectionString().replace(server.connectionString().find(server.key),
                                                                server.key.size(), std::string(43, 'W') + "=");
    auto account = storage::cloud_storage_account::parse(wrong);
    auto client = account.create_cloud_blob_client();
    FileSystem refused(std::make_shared<AzureBlob>(containerName, client, client.get_container_reference(containerName),
                                                   std::make_shared<storage::operation_context const>()));
    // The reader's own failure names the blob, the others the container.
    struct Probe {
        char const* what;
        std::function<void()> call;
        std::string name;
    };
    for (auto const& [what, call, name] : std::vector<Probe>{
             {"type", [&] { refused.type("/f"); }, containerName},
             {"type of a missing path", [&] { refused.type("/missing"); }, containerName},
             {"children", [&] { refused.children("/"); }, containerName},
             {"removeAll", [&] { refused.removeAll("/"); }, containerName},
             {"lastWriteTime", [&] { refused.lastWriteTime("/f"); }, containerName},
             {"open", [&] { refused.open("/f", Flags::Read); }, "f"},
             {"createDirectory", [&] { refused.createDirectory("/x"); }, containerName}}) {
        e = failure(call);
        EXPECT_EQ(e.code(), proto(zorv::proto::errc::STORAGE_IO_ERROR)) << what;
        EXPECT_EQ(e.systemCode(), http(403)) << what;
        EXPECT_EQ(e.severity(), zorv::proto::Error::SEV_ERROR) << what;
        EXPECT_EQ(e.details().at("name"), name) << what;
    }
    EXPECT_EQ(fs.children("/").size(), 2u) << "nothing was removed";

    // No answer at all: STORAGE_IO_ERROR without a status, still naming what failed.
    server.stop();
    e = failure([&] { fs.type("/f"); });
    EXPECT_EQ(e.code(), proto(zorv::proto::errc::STORAGE_IO_ERROR));
    EXPECT_FALSE(e.systemCode());
    EXPECT_EQ(e.details().at("path"), "/f");
}

TEST(AzureSilentPeer, FailsWithinTheTimeouts) {
    // A listener that never accepts: the connection completes in the kernel, no answer comes.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::string const endpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/acct";

    auto saved = settings();
    Settings s;
    s.requestTimeoutMs = 1000;
    s.connectTimeoutMs = 1000;
    s.maxAttempts = 1;
    setSettings(s);
    auto const start = std::chrono::steady_clock::now();
    auto e = failure([&] { container::open("AccountName=acct;AccountKey=a2V5;BlobEndpoint=" + endpoint, "c"); });
    EXPECT_EQ(e.code(), proto(zorv::proto::errc::STORAGE_IO_ERROR));
    EXPECT_EQ(e.details().at("name"), "c");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "nothing hangs";
    setSettings(saved);
    ::close(fd);
}

TEST_F(AzureTest, AnAccountSignatureStandsInForTheKey) {
    // An account SAS over blobs, signed with the account's key the way the service checks it.
    zorv::secure_string key;
    {
        std::string decoded(64, '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<unsigned char const*>(server.key.data()), static_cast<int>(server.key.size()));
        key.assign(decoded.data(), static_cast<size_t>(n - 1));
    }
    std::string const expiry = "2099-01-01T00:00:00Z";
    std::string const sig = storage::hmac_sha256_base64(
        key, server.account + "\nrwdlac\nb\nsco\n\n" + expiry + "\n\n\n" + storage::service_version + "\n\n");
    std::string encoded;
    for (char c : sig) encoded += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    std::string const sas = std::string("sv=") + storage::service_version + "&ss=b&srt=sco&sp=rwdlac&se=" + expiry +
                            "&sig=" + encoded;

    FileSystem f = container::open("BlobEndpoint=" + server.blobEndpoint() + ";SharedAccessSignature=?" + sas,
                                   containerName);
    put(f, "/s/blob", "signed");
    EXPECT_EQ(f.type("/s/blob"), FileType::regular);
    EXPECT_EQ(names(f.children("/s")), std::set<std::string>{"blob"});
    EXPECT_EQ(f.open("/s/blob", Flags::Read).size(), 6);
    EXPECT_EQ(fs.removeAll("/s"), 1u) << "seen through the key as well";
}

TEST_F(AzureTest, KeysAndSignaturesNeverReachTheLog) {
    // A SAS whose signature azurite rejects, and a wrong key, through every failing path.
    std::string const sig = "c2lnbmF0dXJlVGhhdE11c3ROb3RMZWFrMTIzNDU2Nzg5MA";
    std::string const sas = "sv=2021-08-06&ss=b&srt=sco&sp=rwdlc&se=2099-01-01T00:00:00Z&sig=" + sig + "%3D";
    std::string const wrongKey = "V3JvbmdLZXlUaGF0TXVzdE5vdExlYWtBbnl3aGVyZTEyMzQ=";
    std::string const endpoint = server.blobEndpoint();
    std::vector<std::string> const strings = {
        "BlobEndpoint=" + endpoint + ";SharedAccessSignature=" + sas,
        "AccountName=" + server.account + ";AccountKey=" + wrongKey + ";BlobEndpoint=" + endpoint,
        "AccountName=" + server.account + ";AccountKey=" + wrongKey + ";BlobEndpoint=http://127.0.0.1:1/x",
        "BlobEndpoint=http://127.0.0.1:1/x;SharedAccessSignature=" + sas,
        "AccountName=" + server.account + ";AccountKey=" + wrongKey + "*;BlobEndpoint=" + endpoint,
    };
    zorv::test::Capture capture;
    std::ostringstream all;
    auto record = [&](zorv::Error const& e) {
        all << e << "\n";
        for (auto const& [k, v] : e.details()) all << k << "=" << v << "\n";
        e.log("azure failure");
    };
    for (auto const& text : strings) {
        for (auto const& call : std::vector<std::function<void()>>{
                 [&] { container::open(text, containerName); },
                 [&] { container::create(text, "other"); },
                 [&] { container::destroy(text, containerName); },
                 [&] {
                     auto client = storage::cloud_storage_account::parse(text).create_cloud_blob_client();
                     FileSystem f(std::make_shared<AzureBlob>(containerName, client,
                                                              client.get_container_reference(containerName),
                                                              std::make_shared<storage::operation_context const>()));
                     try {
                         f.children("/");
                     } catch (zorv::Error const& e) {
                         record(e);
                     }
                     try {
                         f.open("/blob", static_cast<Flags>(15)).impl()->close();
                     } catch (zorv::Error const& e) {
                         record(e);
                     }
                     f.open("/blob", Flags::Read);
                 }}) {
            try {
                call();
                ADD_FAILURE() << "succeeded with " << maskConnectionString(text);
            } catch (zorv::Error const& e) {
                record(e);
            } catch (std::exception const& e) {
                all << e.what() << "\n";
            }
        }
    }
    std::string text = all.str();
    for (auto const& line : capture.lines()) text += line.text + "\n";
    for (auto const& secret : {sig, wrongKey, server.key, sas}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_NE(text.find("403"), std::string::npos) << "the refusals were seen";
    EXPECT_NE(text.find("********"), std::string::npos) << "the masked strings were shown";
}

}  // namespace
}  // namespace vfs::azure
