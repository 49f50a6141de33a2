#include <chrono>
#include <memory>

#include "os/log/log.h"
#include "vfs/azure/detail.h"
#include "vfs/objectreader.h"

#define AZ_HERE(function) ::zorv::source_location{__FILE__, function, __LINE__}

namespace vfs::azure {

namespace storage = ::azure::storage;

Reader::Reader(std::string name, storage::cloud_block_blob blob, std::shared_ptr<storage::operation_context const> context)
    : blob_(std::move(blob)), context_(std::move(context)), name_(std::move(name)) {
    details_.name(name_);
    size_ = azsError({}, [&] { return blob_.download_attributes(*context_).size; }, AZ_HERE("Reader"));
}

int Reader::read(int64_t offset, ReadSpan span) {
    return azsError(
        zorv::Details().offset(offset),
        // What came, never the buffer's length: a short blob must not pass stale bytes as data.
        [&] { return static_cast<int>(blob_.download_range(offset, span, *context_)); }, AZ_HERE("read"));
}

int64_t Reader::readScattered(int64_t offset, int64_t length, vfs::detail::ScatterList const& pieces) const {
    return azsError(
        zorv::Details().offset(offset),
        [&] {
            std::vector<storage::cloud_blob_client::piece> into;
            into.reserve(pieces.size());
            for (auto const& [at, span] : pieces) into.emplace_back(at, std::span<char>(span.data(), span.size()));
            return static_cast<int64_t>(blob_.download_range(offset, static_cast<size_t>(length), into, *context_));
        },
        AZ_HERE("read"));
}

int Reader::read(ReadRequests const& requests) {
    return vfs::detail::readList(std::static_pointer_cast<Reader>(shared_from_this()), requests, vfs::detail::WideReads);
}

std::string Reader::name() const { return name_; }
int64_t Reader::size() const { return size_; }
FileType Reader::type() const { return FileType::regular; }

Writer::Writer(std::string name, storage::cloud_block_blob blob, std::shared_ptr<storage::operation_context const> context)
    : ObjectWriter(std::move(name)), blob_(std::move(blob)), context_(std::move(context)) {
    details_.name(name_);
}

// Uncommitted blocks are left alone: deleting the blob here would destroy its last committed
// version, and the service discards blocks that are never committed. Blocks still being sent
// use this writer's blob and context: they end first.
Writer::~Writer() {
    for (auto& block : running_)
        if (block.valid()) block.wait();
    if (!blocks_.empty())
        zorv::log::impl(7, false, "Chunked upload left uncommitted", "name", name_, "blocks", blocks_.size());
}

void Writer::settle(size_t keep) {
    // Taken off before get(): a failed block raises its error once, and the writer's
    // destruction still waits for the blocks behind it.
    while (running_.size() > keep ||
           (!running_.empty() && running_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
        auto block = std::move(running_.front());
        running_.pop_front();
        block.get();
    }
}

void Writer::close() {
    azsError({}, [&] { ObjectWriter::close(); }, AZ_HERE("close"));
}

int Writer::write(int64_t offset, WriteSpan span) {
    return azsError({}, [&] { return ObjectWriter::write(offset, span); }, AZ_HERE("write"));
}

int Writer::write(WriteRequests const& requests) {
    return azsError({}, [&] { return ObjectWriter::write(requests); }, AZ_HERE("write"));
}

int64_t Writer::putObject() {
    azsError({}, [&] { blob_.upload(pending_, *context_); }, AZ_HERE("putObject"));
    return -1;
}

void Writer::appendObject() {
    settle(MaxBlocksInFlight - 1);
    auto const index = static_cast<uint32_t>(base_ / PartSize);
    std::string id = storage::block_id(index);
    // The block's bytes move to its upload, which runs beside the writes that fill the next
    // window; the base class starts that window afresh.
    auto body = std::make_shared<std::string const>(std::move(pending_));
    pending_ = std::string();
    blocks_.push_back(id);
    running_.push_back(std::async(std::launch::async, [blob = blob_, context = context_, id, body] {
        blob.upload_block(id, *body, *context);
    }));
}

int64_t Writer::closeObject() {
    // Every block staged before the commit names it; a failed one fails the close.
    settle(0);
    blob_.upload_block_list(blocks_, *context_);
    blocks_.clear();
    return -1;
}

}  // namespace vfs::azure
