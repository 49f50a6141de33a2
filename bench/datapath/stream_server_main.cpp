// The serving side of the datapath bench's grpc-tls-stream rows, started as "PROGRAM CA CERT KEY":
// a Storage service whose ReadBlocks writes one pre-made message of a 64 KiB block, length /
// 64 KiB times, as the service writes its answers (a split streamer of byte buffers, runs of 16
// with the buffer hint, the first and the last without; the service's server tuning), and whose
// WriteBlocks takes every message as a byte buffer, parsed by nothing, and answers once, empty,
// when the client is done: the most one stream of block messages carries towards a server over
// the connection; and whose Write takes every message as a byte buffer, parsed by nothing, and
// answers each with one ready-made answer, as the service answers its Write stream (the
// storage-service bench's reference of the Write stream's shape). With mutual TLS; started as
// "PROGRAM --insecure", in plain text. Started as "PROGRAM CA CERT KEY --answer-blocks", its
// WriteBlocks answers every message as Write does, with the block writer's window of 40 blocks
// (the replication bench's reference of the WriteBlocks stream's shape). Prints its port on
// standard output and serves until killed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include "blockmessage.h"
#include "service/storage.h"
#include "storage.grpc.pb.h"

namespace {

namespace st = zorv::proto::storage;
constexpr std::int64_t BlockSize = 64 << 10;

}  // namespace

int main(int argc, char** argv) {
    bool const insecure = argc == 2 && std::strcmp(argv[1], "--insecure") == 0;
    if (argc < 4 && !insecure) return 2;
    bool const answerBlocks = argc == 5 && std::strcmp(argv[4], "--answer-blocks") == 0;
    auto const text = [](char const* path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    class Blocks : public st::Storage::Service {
    public:
        explicit Blocks(bool answerBlocks) {
            m_message = zorv::bench::blockMessage<st::ReadBlocksResponse>(BlockSize, static_cast<std::size_t>(BlockSize));
            int const method = st::ReadBlocksRequest::descriptor()->file()->FindServiceByName("Storage")
                                   ->FindMethodByName("ReadBlocks")->index();
            MarkMethodStreamed(method, new grpc::internal::SplitServerStreamingHandler<st::ReadBlocksRequest, grpc::ByteBuffer>(
                                           [this](grpc::ServerContext*,
                                                  grpc::ServerSplitStreamer<st::ReadBlocksRequest, grpc::ByteBuffer>* stream) {
                                               st::ReadBlocksRequest request;
                                               if (!stream->Read(&request)) return grpc::Status::CANCELLED;
                                               std::int64_t const count = request.length() / BlockSize;
                                               int held = 0;
                                               for (std::int64_t i = 0; i < count; ++i) {
                                                   bool const buffered = i > 0 && i + 1 < count && ++held < 16;
                                                   if (!buffered) held = 0;
                                                   auto const options =
                                                       buffered ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions();
                                                   if (!stream->Write(m_message, options)) return grpc::Status::CANCELLED;
                                               }
                                               return grpc::Status::OK;
                                           }));
            int const write = st::WriteBlocksRequest::descriptor()->file()->FindServiceByName("Storage")
                                  ->FindMethodByName("WriteBlocks")->index();
            using Taker = grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;
            st::WriteResponse answer;
            answer.set_length(40 * BlockSize);
            grpc::Slice answerBytes(answer.SerializeAsString());
            m_answer = grpc::ByteBuffer(&answerBytes, 1);
            auto const answerEach = [](Blocks* self, grpc::ServerContext*, Taker* stream) {
                grpc::ByteBuffer message;
                while (stream->Read(&message)) {
                    message.Clear();
                    if (!stream->Write(self->m_answer)) return grpc::Status::CANCELLED;
                }
                return grpc::Status::OK;
            };
            if (answerBlocks) {
                MarkMethodStreamed(write, new grpc::internal::BidiStreamingHandler<Blocks, grpc::ByteBuffer, grpc::ByteBuffer>(
                                              answerEach, this));
            } else {
                MarkMethodStreamed(write, new grpc::internal::BidiStreamingHandler<Blocks, grpc::ByteBuffer, grpc::ByteBuffer>(
                                              [](Blocks*, grpc::ServerContext*, Taker* stream) {
                                                  grpc::ByteBuffer message;
                                                  while (stream->Read(&message)) message.Clear();
                                                  grpc::Slice empty;
                                                  grpc::ByteBuffer answer(&empty, 1);
                                                  stream->Write(answer);
                                                  return grpc::Status::OK;
                                              },
                                              this));
            }
            int const extents = st::WriteRequest::descriptor()->file()->FindServiceByName("Storage")
                                    ->FindMethodByName("Write")->index();
            MarkMethodStreamed(extents, new grpc::internal::BidiStreamingHandler<Blocks, grpc::ByteBuffer, grpc::ByteBuffer>(
                                            answerEach, this));
        }

    private:
        grpc::ByteBuffer m_message;
        grpc::ByteBuffer m_answer;
    } service(answerBlocks);
    std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
    if (!insecure) {
        grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        options.pem_root_certs = text(argv[1]);
        options.pem_key_cert_pairs.push_back({text(argv[3]), text(argv[2])});
        options.force_client_auth = true;
        credentials = grpc::SslServerCredentials(options);
    }
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", credentials, &port);
    StorageService::tuneServer(builder);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    if (!server || port == 0) return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);
    server->Wait();
    return 0;
}

