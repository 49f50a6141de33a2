#pragma once

// The image-header query service of the older zbk image format, the mapping between its
// headers and zorv.proto.zbk.Metadata in both directions, and the in-memory file that lets
// the image reader parse header bytes sent in a request.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "os/zallocator.h"
#include "vfs/file.h"
#include "vfs/zbk/image.h"
#include "zbk.grpc.pb.h"

namespace vfs {

// A file whose content is a fixed byte buffer; reads and writes outside it transfer nothing.
class BufferFile : public detail::FileBase {
public:
    explicit BufferFile(std::vector<char> buffer, std::string name = {});
    ~BufferFile() override;

    int read(int64_t offset, ReadSpan span) override;
    int write(int64_t offset, WriteSpan span) override;
    std::string name() const override;
    int64_t size() const override;
    // What image and chain files report.
    FileType type() const override;

private:
    std::vector<char> m_buffer;
    std::span<char> m_view;
    std::string m_name;
};

} // namespace vfs

namespace zbk {

// What a new zbk image is written from: header and extension byte for byte, the disk
// signature and the second header block (machine name and mount points).
struct ImageHeaders {
    vfs::zbk::detail::Header header{};
    vfs::zbk::detail::HeaderExtension extension{};
    vfs::zbk::Image::Signature signature;
    std::vector<char> secondHeader;
};

// The header and extension fields only.
zorv::proto::zbk::Metadata fromHeaders(vfs::zbk::Image const& image);
// Adds the signature, machine name and checksum flags.
zorv::proto::zbk::Metadata fromImage(vfs::zbk::Image const& image);
ImageHeaders fromMessage(zorv::proto::zbk::Metadata const& metadata);
ImageHeaders fromFile(std::string const& path, zorv::secure_string const& password);
// As fromFile, of an image file already open.
ImageHeaders fromFile(vfs::File const& file, zorv::secure_string const& password);

// Seconds since 1970 of a FILETIME (100 ns units since 1601), the whole second the instant
// falls in: times before 1970 give negative seconds.
std::int64_t unixSeconds(std::uint64_t filetime) noexcept;
// The inverse for whole seconds; a time before 1601 or past the FILETIME range is refused.
std::uint64_t filetime(std::int64_t unixSeconds);

class Service : public zorv::proto::zbk::ZBK::Service {
public:
    ~Service() override;
    grpc::Status Query(grpc::ServerContext* context, zorv::proto::zbk::QueryRequest const* request,
                       zorv::proto::zbk::QueryResponse* response) override;
};

} // namespace zbk
