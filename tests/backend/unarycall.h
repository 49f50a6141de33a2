#pragma once

// One unary call by method name, with the request as raw bytes: the caller tests name calls of
// every service without their stubs.

#include <chrono>
#include <string>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

namespace zorv::test {

// Answered within `deadline` (30 s unless told).
inline grpc::Status unaryCall(grpc::GenericStub& stub, std::string const& method, grpc::ByteBuffer const& request,
                              std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    grpc::CompletionQueue queue;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    grpc::ByteBuffer response;
    auto reader = stub.PrepareUnaryCall(&context, method, request, &queue);
    reader->StartCall();
    grpc::Status status;
    reader->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    queue.Next(&tag, &ok);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {}
    return status;
}

}  // namespace zorv::test
