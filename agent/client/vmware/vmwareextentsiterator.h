#pragma once

// A single-pass iterator over the extents of a virtual disk as the vSphere service streams
// them in batches (ListExtents). A default-made iterator is the end. Include only where gRPC
// is used.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/iterator/iterator_facade.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "os/uuid.h"
#include "vmware.grpc.pb.h"

class VMwareExtentsIterator
    : public boost::iterator_facade<VMwareExtentsIterator, zorv::proto::Extent const,
                                    std::input_iterator_tag> {
public:
    using Batch = google::protobuf::RepeatedPtrField<zorv::proto::Extent>;

    VMwareExtentsIterator() = default;
    // Starts the stream (no deadline, no metadata) and reads the first batch; throws the
    // stream's zorv::Error when it ends with a failure before any extent.
    VMwareExtentsIterator(zorv::proto::vmware::VSphere::StubInterface& stub,
                          zorv::proto::vmware::Profile const& profile, zorv::UUID const& vm,
                          zorv::proto::vmware::VMDK const& vmdk, std::string const& changeId,
                          int snapshotId, std::int64_t startingOffset);
    VMwareExtentsIterator(VMwareExtentsIterator&&) noexcept = default;
    VMwareExtentsIterator& operator=(VMwareExtentsIterator&& other) noexcept;
    VMwareExtentsIterator(VMwareExtentsIterator const&) = delete;
    VMwareExtentsIterator& operator=(VMwareExtentsIterator const&) = delete;
    // Cancels an unfinished stream before finishing it, so an early drop never waits for the
    // service.
    ~VMwareExtentsIterator();

private:
    friend class boost::iterator_core_access;

    zorv::proto::Extent const& dereference() const;
    // Throws the stream's zorv::Error when it ends with a failure; the iterator is then at its
    // end.
    void increment();
    bool equal(VMwareExtentsIterator const& other) const;

    void readBatch();
    // Cancels and finishes an unfinished stream, logging a failure it reports.
    void abandon() noexcept;

    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientReaderInterface<zorv::proto::vmware::ListExtentsResponse>> reader;
    std::unique_ptr<Batch> batch;
    std::unique_ptr<int> position;
};
