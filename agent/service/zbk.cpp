#include "service/zbk.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "os/errors/error.h"
#include "os/uuid.h"
#include "service/callertrust.h"
#include "vfs/local.h"
#include "vfs/vfs.h"
#include "vfs/zbk/utf16.h"

namespace vfs {

BufferFile::BufferFile(std::vector<char> buffer, std::string name)
    : m_buffer(std::move(buffer)), m_view(m_buffer.data(), m_buffer.size()), m_name(std::move(name)) {}

BufferFile::~BufferFile() = default;

namespace {

// The part of [offset, offset + length) inside [0, size), as (start, count); count 0 when none.
std::pair<std::size_t, std::size_t> intersect(int64_t offset, std::size_t length, std::size_t size) {
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= size) return {0, 0};
    auto const start = static_cast<std::size_t>(offset);
    return {start, std::min(length, size - start)};
}

} // namespace

int BufferFile::read(int64_t offset, ReadSpan span) {
    auto const [start, count] = intersect(offset, span.size(), m_view.size());
    if (count != 0) std::memcpy(span.data(), m_view.data() + start, count);
    return static_cast<int>(count);
}

int BufferFile::write(int64_t offset, WriteSpan span) {
    auto const [start, count] = intersect(offset, span.size(), m_view.size());
    if (count != 0) std::memcpy(m_view.data() + start, span.data(), count);
    return static_cast<int>(count);
}

std::string BufferFile::name() const {
    return m_name;
}

int64_t BufferFile::size() const {
    return static_cast<int64_t>(m_view.size());
}

FileType BufferFile::type() const {
    return FileType::block;
}

} // namespace vfs

namespace zbk {

namespace {

using zorv::proto::zbk::Metadata;

constexpr std::uint64_t epochDifference = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
constexpr std::uint64_t ticksPerSecond = 10000000ULL;

zorv::proto::UUID toMessage(zorv::win32::UUID const& id) {
    return static_cast<zorv::proto::UUID>(id);
}

zorv::win32::UUID toGuid(zorv::proto::UUID const& message) {
    // Absent identifiers are the nil UUID.
    if (message.value().empty()) return zorv::win32::UUID();
    return zorv::win32::UUID(message);
}

vfs::zbk::Image openImage(vfs::File const& file, zorv::secure_string const& password) {
    return vfs::zbk::Image(file, vfs::zbk::ChunkMap(), vfs::DynamicBlockmap(512, {}), password);
}

} // namespace

std::int64_t unixSeconds(std::uint64_t filetime) noexcept {
    if (filetime >= epochDifference) return static_cast<std::int64_t>((filetime - epochDifference) / ticksPerSecond);
    std::uint64_t const before = epochDifference - filetime;
    return -static_cast<std::int64_t>((before + ticksPerSecond - 1) / ticksPerSecond);
}

std::uint64_t filetime(std::int64_t seconds) {
    constexpr std::int64_t earliest = -static_cast<std::int64_t>(epochDifference / ticksPerSecond);
    constexpr std::int64_t latest =
        static_cast<std::int64_t>((std::numeric_limits<std::uint64_t>::max() - epochDifference) / ticksPerSecond);
    if (seconds < earliest || seconds > latest)
        throw zorv::Error(make_error_code(zorv::proto::errc::BAD_PARAMETER),
                          "Creation time outside the image format's range: " + std::to_string(seconds) +
                              " seconds since 1970");
    return static_cast<std::uint64_t>(seconds + -earliest) * ticksPerSecond +
           epochDifference % ticksPerSecond;
}

Metadata fromHeaders(vfs::zbk::Image const& image) {
    auto const& h = image.header();
    auto const& e = image.extension();
    Metadata m;
    m.set_sector_size(static_cast<std::int32_t>(h.sector_size));
    m.set_header_sectors(static_cast<std::int32_t>(h.header_sectors));
    m.set_volume_bytes(static_cast<std::int64_t>(h.volume_bytes));
    m.mutable_creation_time()->set_seconds(unixSeconds(h.creation_time));
    m.set_timezone_bias(h.timezone_bias);
    m.set_daylight_bias(h.daylight_bias);
    *m.mutable_file_id() = toMessage(h.file_id);
    *m.mutable_parent_id() = toMessage(h.parent_id);
    *m.mutable_chain_id() = toMessage(h.chain_id);
    m.set_generation(static_cast<std::int32_t>(h.generation));
    m.set_next_generation(static_cast<std::int32_t>(h.next_generation));
    m.set_split_number(h.split_number);
    m.set_compression_type(static_cast<zorv::proto::zbk::CompressionType>(h.compression_type));
    m.set_encryption_type(static_cast<zorv::proto::zbk::EncryptionType>(h.encryption_type));
    *m.mutable_snapshot_id() = toMessage(e.snapshot_id);
    *m.mutable_split_id() = toMessage(e.split_id);
    *m.mutable_volume_id() = toMessage(e.volume_id);
    m.set_allocated_bytes(static_cast<std::int64_t>(e.allocated_bytes));
    m.set_last_cluster_offset(static_cast<std::int64_t>(e.last_cluster_offset));
    m.set_partition_table_sectors(e.partition_table_sectors);
    m.set_drive_letter(std::string(1, e.drive_letter));
    m.mutable_qvrun_version()->set_major(e.qvrun_version.major);
    m.mutable_qvrun_version()->set_minor(e.qvrun_version.minor);
    m.mutable_qvrun_version()->set_build(e.qvrun_version.build);
    m.mutable_os_version()->set_version(e.os_version.version);
    m.mutable_os_version()->set_type(e.os_version.type);
    m.mutable_os_version()->set_core_version(e.os_version.core_version);
    for (auto const& point : image.mountPoints()) m.add_mount_points(point);
    m.set_partition_table_type(Metadata::ZBK_PARTITION_TABLE_NONE);
    return m;
}

Metadata fromImage(vfs::zbk::Image const& image) {
    Metadata m = fromHeaders(image);
    auto const signature = image.signature();
    if (auto const* mbr = std::get_if<std::array<char, 4>>(&signature)) {
        m.set_disk_signature(std::string(mbr->data(), mbr->size()));
    } else if (auto const* guid = std::get_if<zorv::win32::UUID>(&signature)) {
        *m.mutable_gpt_partition_id() = toMessage(*guid);
    }
    m.set_machine_name(image.machineName());
    m.set_is_last_file(image.isLastFile());
    m.set_is_header_crc_valid(image.isHeaderCRCValid());
    m.set_is_additional_crc_valid(image.isAdditionalCRCValid());
    return m;
}

ImageHeaders fromMessage(Metadata const& m) {
    ImageHeaders model;
    auto& h = model.header;
    auto& e = model.extension;
    std::memcpy(h.magic, vfs::zbk::detail::Magic, sizeof h.magic);
    h.flags = 2;
    e.opaque_id = zorv::win32::UUID(zorv::UUID::random());

    h.sector_size = static_cast<std::uint32_t>(m.sector_size());
    h.header_sectors = static_cast<std::uint32_t>(m.header_sectors());
    h.volume_bytes = static_cast<std::uint64_t>(m.volume_bytes());
    h.creation_time = filetime(m.creation_time().seconds());
    h.timezone_bias = m.timezone_bias();
    h.daylight_bias = m.daylight_bias();
    h.file_id = toGuid(m.file_id());
    h.parent_id = toGuid(m.parent_id());
    h.chain_id = toGuid(m.chain_id());
    h.generation = static_cast<std::uint32_t>(m.generation());
    h.next_generation = static_cast<std::uint32_t>(m.next_generation());
    h.split_number = m.split_number();
    h.compression_type = static_cast<std::uint32_t>(m.compression_type());
    h.encryption_type = static_cast<std::uint32_t>(m.encryption_type());
    e.snapshot_id = toGuid(m.snapshot_id());
    e.split_id = toGuid(m.split_id());
    e.volume_id = toGuid(m.volume_id());
    e.allocated_bytes = static_cast<std::uint64_t>(m.allocated_bytes());
    e.last_cluster_offset = static_cast<std::uint64_t>(m.last_cluster_offset());
    e.partition_table_sectors = m.partition_table_sectors();

    std::u16string name = vfs::zbk::detail::toUtf16(m.machine_name());
    name.resize(std::size(e.machine_name), u'\0');
    std::memcpy(e.machine_name, name.data(), sizeof e.machine_name);

    e.drive_letter = m.drive_letter().empty()
                         ? '\0'
                         : static_cast<char>(std::toupper(static_cast<unsigned char>(m.drive_letter()[0])));
    e.qvrun_version.major = m.qvrun_version().major();
    e.qvrun_version.minor = m.qvrun_version().minor();
    e.qvrun_version.build = m.qvrun_version().build();
    e.os_version.version = m.os_version().version();
    e.os_version.type = m.os_version().type();
    e.os_version.core_version = m.os_version().core_version();

    if (!m.mount_points().empty()) {
        std::vector<std::string> points(m.mount_points().begin(), m.mount_points().end());
        model.secondHeader = vfs::zbk::Image::secondHeader(m.sector_size(), m.machine_name(), points);
    }
    return model;
}

ImageHeaders fromFile(std::string const& path, zorv::secure_string const& password) {
    return fromFile(vfs::local::open(path, vfs::Read), password);
}

ImageHeaders fromFile(vfs::File const& file, zorv::secure_string const& password) {
    auto const image = openImage(file, password);
    ImageHeaders model;
    model.header = image.header();
    model.extension = image.extension();
    model.signature = image.signature();
    model.secondHeader = image.secondHeader();
    model.header.split_number = 0;
    model.header.compression_type = zorv::proto::zbk::COMPRESS_QVLZH;
    model.header.encryption_type = zorv::proto::zbk::ENCRYPT_AES_256;
    return model;
}

Service::~Service() = default;

grpc::Status Service::Query(grpc::ServerContext* context, zorv::proto::zbk::QueryRequest const* request,
                            zorv::proto::zbk::QueryResponse* response) {
    try {
        zorv::secure_string const password(request->password().data(), request->password().size());
        vfs::File file;
        switch (request->source_case()) {
        case zorv::proto::zbk::QueryRequest::kPath:
            // A path is a file of this machine, opened as root; header bytes sent in the
            // request are anyone's to parse.
            zorv::requireMachineAuthority(*context, "ZBK.Query");
            file = vfs::local::open(request->path(), vfs::Read);
            break;
        case zorv::proto::zbk::QueryRequest::kRawHeader: {
            auto const& raw = request->raw_header();
            file = vfs::File(std::make_shared<vfs::BufferFile>(std::vector<char>(raw.begin(), raw.end())));
            break;
        }
        default:
            throw zorv::Error(make_error_code(zorv::proto::errc::BAD_PARAMETER), "Unknown source type");
        }
        auto const image = openImage(file, password);
        *response->mutable_metadata() = fromImage(image);
        return grpc::Status::OK;
    } catch (...) {
        return static_cast<grpc::Status>(zorv::lippincott("zbk::Service::Query"));
    }
}

} // namespace zbk
