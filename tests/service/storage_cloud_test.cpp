// The Storage service's cloud branch: Create on a Google Cloud Storage node finds the machine
// of the set at the cloud stand-in and caches it for the new image, so that the image's own
// streams find their repository without asking again; a set without a machine is refused.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "client/cloud/cloudstandin.h"
#include "client/storage/extentreader.h"
#include "client/storage/extentwriter.h"
#include "client/storage/storageclient.h"
#include "client/storage/streambase.h"
#include "gcs/credentials.h"
#include "provider/node/gcsnode.h"
#include "provider/node/remoteseam.h"
#include "provider/providerfixture.h"
#include "service/storage.h"
#include "storage/driver/bucketseam.h"
#include "storage/driver/clouddouble.h"

namespace zorv::test {
namespace {

using nlohmann::json;
namespace st = proto::storage;

std::string const kGuid = "6f1c2c55-0d8e-4b8f-9a53-5b9b0c7c0a01";

std::string rsaPublicKeyPem() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// A bucket: a generation store whose "/" is a directory of the test.
class RootedBucket : public storage::test::GenerationStore {
public:
    explicit RootedBucket(fs::path root) : m_root(std::move(root)) {}
    vfs::Path at(vfs::Path const& p) const { return m_root / p.relative_path(); }
    bool isLocal() const override { return false; }

    vfs::Space space(vfs::Path const& p) override { return GenerationStore::space(at(p)); }
    std::vector<vfs::Child> children(vfs::Path const& p) override { return GenerationStore::children(at(p)); }
    bool createDirectory(vfs::Path const& p) override { return GenerationStore::createDirectory(at(p)); }
    bool createDirectories(vfs::Path const& p) override { return GenerationStore::createDirectories(at(p)); }
    vfs::Time lastWriteTime(vfs::Path const& p) override { return GenerationStore::lastWriteTime(at(p)); }
    vfs::File open(vfs::Path const& p, vfs::Flags flags, int64_t generation) override {
        return GenerationStore::open(at(p), flags, generation);
    }
    bool remove(vfs::Path const& p) override { return GenerationStore::remove(at(p)); }
    bool removeIf(vfs::Path const& p, int64_t generation) override { return GenerationStore::removeIf(at(p), generation); }
    bool removeDirectory(vfs::Path const& p) override { return GenerationStore::removeDirectory(at(p)); }
    void rename(vfs::Path const& from, vfs::Path const& to) override { GenerationStore::rename(at(from), at(to)); }
    void resize(vfs::Path const& p, int64_t size) override { GenerationStore::resize(at(p), size); }
    uint64_t removeAll(vfs::Path const& p) override { return GenerationStore::removeAll(at(p)); }
    uint64_t size(vfs::Path const& p) override { return GenerationStore::size(at(p)); }
    vfs::Status status(vfs::Path const& p) override { return GenerationStore::status(at(p)); }
    void sync(vfs::Path const& p) override { GenerationStore::sync(at(p)); }
    vfs::FileType type(vfs::Path const& p) override { return GenerationStore::type(at(p)); }

private:
    fs::path m_root;
};

class StorageCloudTest : public ProviderFixture {
protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        config()->networkRetryCount = 2;
        streams::setFirstRetryDelay(std::chrono::milliseconds(1));
        savedKeyUrl = config()->seedPublicKeyUrl;
        config()->seedPublicKeyUrl = s.seedKeyUrl();
        s.setSeedPublicKey(rsaPublicKeyPem());
        s.addMachine(kGuid, "host-a");
        s.setBucket(kGuid, json{{"name", "machine-bucket"},
                                {"token", "bt-1"},
                                {"expires_in", 3600},
                                {"retention_key", "rk-1"},
                                {"customer_bucket_name", "cust"}});
        s.setBucket("customer", json{{"name", "customer-bucket"}, {"token", "ct-1"}, {"expires_in", 3600}});
        zorv::provider::remoteseam::Openers openers;
        openers.googleBucket = [this](std::string const& name, std::shared_ptr<gcs::oauth2::Credentials> const&) {
            return bucket(name);
        };
        zorv::provider::remoteseam::setOpeners(openers);
        storage::bucketseam::setOpener([this](std::string const& name, vfs::FileSystem const&) { return bucket(name); });

        proto::storagenode::Node m;
        m.set_name("cloud");
        m.set_target("/");
        m.mutable_gcs()->set_api_url(s.url());
        m.mutable_gcs()->set_api_token(s.account().token);
        m.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
        m.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("node password");
        node = std::dynamic_pointer_cast<GoogleCloudStorageNode>(add(m));
        ASSERT_TRUE(node);

        service = std::make_shared<StorageService>(provider);
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        StorageService::tuneServer(builder);
        builder.RegisterService(service.get());
        server = builder.BuildAndStart();
        ASSERT_TRUE(server);
        channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    }
    void TearDown() override {
        channel.reset();
        if (server) server->Shutdown();
        server.reset();
        service.reset();
        storage::bucketseam::setOpener({});
        zorv::provider::remoteseam::setOpeners({});
        streams::setFirstRetryDelay(std::chrono::milliseconds(1000));
        config()->seedPublicKeyUrl = savedKeyUrl;
        ProviderFixture::TearDown();
    }

    vfs::FileSystem bucket(std::string const& name) {
        std::lock_guard lock(m_mutex);
        auto found = m_buckets.find(name);
        if (found != m_buckets.end()) return found->second;
        fs::create_directories(dir / "buckets" / name);
        vfs::FileSystem made(std::make_shared<RootedBucket>(dir / "buckets" / name));
        m_buckets.emplace(name, made);
        return made;
    }
    std::size_t machineLookups() const {
        std::size_t n = 0;
        for (auto const& r : s.requests()) n += r.path == "/api/v1/machine_operations/";
        return n;
    }

    CloudStandin s;
    std::shared_ptr<GoogleCloudStorageNode> node;
    std::shared_ptr<StorageService> service;
    std::unique_ptr<grpc::Server> server;
    std::shared_ptr<grpc::Channel> channel;
    int port = 0;
    std::string savedKeyUrl;

private:
    std::mutex m_mutex;
    std::map<std::string, vfs::FileSystem> m_buckets;
};

TEST_F(StorageCloudTest, CreateCachesTheSetsMachineForTheImage) {
    StorageClient client(channel);
    UUID const image = UUID::random();
    std::int64_t const size = 64 * 1024 + 5;
    st::CreateRequest request;
    *request.mutable_node_id() = node->id();
    *request.mutable_image_id() = image;
    request.mutable_endpoint_id()->set_value(kGuid);
    request.set_size(size);
    request.set_block_size(4096);
    auto created = client.Create(request);
    ASSERT_TRUE(created) << created.error().what();
    EXPECT_EQ(UUID(created->image_id()), image);

    // The image's streams reach its repository through the cache: no further machine lookups.
    auto const lookups = machineLookups();
    std::string data(static_cast<std::size_t>(size), 'c');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    {
        ExtentWriter writer(channel, image, size, 0, 4096, node->id(), nullptr, "", nullptr);
        StreamWriter::BadBlocks none;
        writer.Write(0, gsl::span<char const>(data.data(), data.size()), StorageComparison::None, none);
        writer.Finish();
    }
    std::string out(data.size(), '\0');
    ExtentReader reader(channel, image, 0, size, node->id(), 0);
    auto read = reader.readAll([&](st::ExtentData const& e) -> ex::expected<void> {
        out.replace(static_cast<std::size_t>(e.offset()), e.data().size(), e.data());
        return {};
    });
    ASSERT_TRUE(read) << read.error().what();
    EXPECT_EQ(out, data);
    EXPECT_EQ(machineLookups(), lookups);

    // A set whose machine the cloud does not know.
    request.mutable_endpoint_id()->set_value(to_string(UUID::random()));
    *request.mutable_image_id() = UUID::random();
    auto refused = client.Create(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::OBJECT_NOT_FOUND));
    EXPECT_NE(std::string(refused.error().what()).find("Machine not found (by set ID)"), std::string::npos)
        << refused.error().what();
}

}  // namespace
}  // namespace zorv::test
