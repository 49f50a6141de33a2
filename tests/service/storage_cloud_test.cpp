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
#include "provider/storage/node/gcsnode.h"
#include "provider/storage/node/gcscloud.h"
#include "provider/storage/providerfixture.h"
#include "service/storage.h"
#include "storage/driver/clouddouble.h"
#include "storage/driver/rootedbucket.h"

namespace zorv::test {
namespace {

using nlohmann::json;
namespace st = proto::storage;

std::string const kGuid = "6f1c2c55-0d8e-4b8f-9a53-5b9b0c7c0a01";

using storage::test::rsaPublicKeyPem;

class StorageCloudTest : public ProviderFixture {
protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        // Few retries and a delay of 1 ms keep failing calls short. The delay is not tied to this
        // fixture, so TearDown sets it to 1000 ms again.
        config()->networkRetryCount = 2;
        streams::setFirstRetryDelay(std::chrono::milliseconds(1));
        // Saved before it is overwritten, so that TearDown can put it back.
        savedKeyUrl = config()->seedPublicKeyUrl;
        config()->seedPublicKeyUrl = s.seedKeyUrl();
        s.setSeedPublicKey(rsaPublicKeyPem());
        addCloudMachine(s, kGuid);
        buckets.serveSeams();

        // The cast gives null if the provider made another kind of node; the assertion then ends
        // SetUp before the server exists.
        node = std::dynamic_pointer_cast<GoogleCloudStorageNode>(add(gcsNodeMessage(s, "node password")));
        ASSERT_TRUE(node);

        service = std::make_shared<StorageService>(provider);
        grpc::ServerBuilder builder;
        // Port 0 lets the system pick a free port. The number is written to port only by
        // BuildAndStart, so the channel has to be created after it.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        StorageService::tuneServer(builder);
        builder.RegisterService(service.get());
        server = builder.BuildAndStart();
        ASSERT_TRUE(server);
        channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    }
    // Shutdown waits for running calls to end, and only then is the service released, because the
    // builder was given a bare pointer to it.
    void TearDown() override {
        channel.reset();
        // Null when an assertion stopped SetUp early.
        if (server) server->Shutdown();
        server.reset();
        service.reset();
        BucketDoubles::clearSeams();
        streams::setFirstRetryDelay(std::chrono::milliseconds(1000));
        config()->seedPublicKeyUrl = savedKeyUrl;
        ProviderFixture::TearDown();
    }

    std::size_t machineLookups() const {
        std::size_t n = 0;
        for (auto const& r : s.requests()) n += r.path == "/api/v1/machine_operations/";
        return n;
    }

    CloudStandin s;
    BucketDoubles buckets{dir / "buckets"};
    std::shared_ptr<GoogleCloudStorageNode> node;
    std::shared_ptr<StorageService> service;
    std::unique_ptr<grpc::Server> server;
    std::shared_ptr<grpc::Channel> channel;
    int port = 0;
    std::string savedKeyUrl;
};

TEST_F(StorageCloudTest, CreateCachesTheSetsMachineForTheImage) {
    StorageClient client(channel);
    UUID const image = UUID::random();
    // 65541 bytes make sixteen full blocks of 4096 and a last one of 5 bytes, so a short final
    // block is covered as well.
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
    // The count is taken after Create, whose own lookup is thereby included; the final comparison
    // concerns the streams alone.
    std::string data(static_cast<std::size_t>(size), 'c');
    // The values wrap at 256 (i = 37 gives 259, stored as 3), so neighbouring bytes differ and
    // data put back a few bytes off would show.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    {
        ExtentWriter writer(channel, image, size, 0, 4096, node->id(), nullptr, "", nullptr);
        StreamWriter::BadBlocks none;
        writer.Write(0, gsl::span<char const>(data.data(), data.size()), StorageComparison::None, none);
        // Completes the image before the reader below opens it.
        writer.Finish();
    }
    std::string out(data.size(), '\0');
    ExtentReader reader(channel, image, 0, size, node->id(), 0);
    auto read = reader.readAll([&](st::ExtentData const& e) -> ex::expected<void> {
        // Each extent is placed by its own offset, so the result does not depend on how the data
        // is cut up or in what order it arrives.
        out.replace(static_cast<std::size_t>(e.offset()), e.data().size(), e.data());
        return {};
    });
    ASSERT_TRUE(read) << read.error().what();
    EXPECT_EQ(out, data);
    // An equal count shows that neither the writer nor the reader asked the cloud for the machine
    // again.
    EXPECT_EQ(machineLookups(), lookups);

    // A set whose machine the cloud does not know.
    request.mutable_endpoint_id()->set_value(to_string(UUID::random()));
    *request.mutable_image_id() = UUID::random();
    // Node, size and block size are unchanged from the Create that worked, and the image id is
    // new, so the unknown set is what causes the refusal.
    auto refused = client.Create(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::OBJECT_NOT_FOUND));
    // The text is checked too, because the code alone would not tell a missing machine from
    // another missing object.
    EXPECT_NE(std::string(refused.error().what()).find("Machine not found (by set ID)"), std::string::npos)
        << refused.error().what();
}

}  // namespace
}  // namespace zorv::test
