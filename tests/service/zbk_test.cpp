// The image-header query service on a loopback server over images from the zbk test writer
// and hand-made header bytes; the mapping back into header models; the in-memory file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "os/errors/error.h"
#include "os/uuid.h"
#include "service/loopback.h"
#include "service/zbk.h"
#include "tempdir.h"
#include "vfs/zbk/writer.h"

namespace zorv {
namespace {

using proto::zbk::Metadata;
using proto::zbk::QueryRequest;
using proto::zbk::QueryResponse;
using vfs::zbk::test::ImageWriter;

constexpr std::size_t extensionAt = 116;  // no key data, empty comment

class ZbkQuery : public ::testing::Test {
protected:
    grpc::Status query(QueryRequest const& request, Metadata* metadata = nullptr) {
        auto stub = proto::zbk::ZBK::NewStub(server.channel());
        grpc::ClientContext context;
        QueryResponse response;
        auto status = stub->Query(&context, request, &response);
        if (metadata) *metadata = response.metadata();
        return status;
    }
    static QueryRequest raw(std::string const& bytes, std::string const& password = {}) {
        QueryRequest request;
        request.set_raw_header(bytes);
        request.set_password(password);
        return request;
    }
    static Metadata fromBytes(std::string const& bytes) {
        vfs::zbk::Image image(vfs::File(std::make_shared<vfs::BufferFile>(std::vector<char>(bytes.begin(), bytes.end()))),
                              secure_string());
        return zbk::fromImage(image);
    }

    test::TempDir dir;
    zbk::Service service;
    test::LoopbackServer server{&service};
};

TEST_F(ZbkQuery, PathAndRawHeaderGiveTheSameMetadata) {
    ImageWriter w;
    w.generation = 3;
    w.compression = 1;
    w.mounts = {"C:\\", "D:\\data"};
    w.partitionStyle = 1;
    w.partitionNumber = 2;
    w.partitionTableSectors = 1;
    w.partitionStarts = {63, 2048};
    w.add({{0, 4}});
    std::string const bytes = w.build();
    auto const path = dir.write("image.zbk", bytes);

    Metadata byPath, byRaw;
    QueryRequest request;
    request.set_path(path.string());
    ASSERT_TRUE(query(request, &byPath).ok());
    ASSERT_TRUE(query(raw(bytes), &byRaw).ok());
    EXPECT_EQ(byPath.SerializeAsString(), byRaw.SerializeAsString());

    EXPECT_EQ(byRaw.sector_size(), 512);
    EXPECT_EQ(byRaw.volume_bytes(), 1 << 20);
    EXPECT_EQ(byRaw.generation(), 3);
    EXPECT_EQ(byRaw.compression_type(), proto::zbk::COMPRESS_LZ);
    EXPECT_EQ(byRaw.creation_time().seconds(), 1700000000);
    EXPECT_EQ(byRaw.creation_time().nanos(), 0);
    EXPECT_EQ(byRaw.chain_id().value(), to_string(win32::UUID(byRaw.chain_id())));
    std::array<std::uint8_t, 16> chain{};
    std::memcpy(chain.data(), win32::UUID(byRaw.chain_id()).bytes().data(), 16);
    EXPECT_EQ(chain, w.chainId);
    EXPECT_EQ(byRaw.machine_name(), "host");
    EXPECT_THAT(byRaw.mount_points(), ::testing::ElementsAre("C:\\", "D:\\data"));
    EXPECT_EQ(byRaw.disk_signature(), "SIG!");
    EXPECT_EQ(byRaw.partition_table_type(), Metadata::ZBK_PARTITION_TABLE_NONE);
    EXPECT_EQ(byRaw.drive_letter().size(), 1u);
    EXPECT_EQ(byRaw.qvrun_version().major(), 6u);
    EXPECT_TRUE(byRaw.is_header_crc_valid());
    EXPECT_TRUE(byRaw.is_additional_crc_valid());
    EXPECT_TRUE(byRaw.is_last_file());

}

TEST_F(ZbkQuery, HandMadeHeaderFields) {
    ImageWriter w;
    w.secondHeader = false;
    std::string bytes = w.build();
    auto put = [&](std::size_t at, auto value) { std::memcpy(bytes.data() + at, &value, sizeof value); };
    struct Case {
        std::uint64_t filetime;
        std::int64_t seconds;
    } const times[] = {
        {116444736000000000ULL, 0},
        {116444736000000000ULL + 10000000ULL + 9999999ULL, 1},
        {116444736000000000ULL - 1, -1},
        {116444736000000000ULL - 10000000ULL, -1},
        {116444736000000000ULL - 10000001ULL, -2},
        {0, -11644473600LL},
        {~0ULL, 1833029933770LL},
    };
    put(extensionAt + 128, char('\0'));
    put(extensionAt + 141, std::uint32_t{0x0A00});
    put(extensionAt + 149, std::uint64_t{19045});
    put(36, std::int32_t{-60});
    for (auto const& c : times) {
        put(24, c.filetime);
        auto const m = fromBytes(bytes);
        EXPECT_EQ(m.creation_time().seconds(), c.seconds) << c.filetime;
        EXPECT_EQ(m.creation_time().nanos(), 0);
        EXPECT_FALSE(m.is_header_crc_valid());
        EXPECT_EQ(m.drive_letter(), std::string(1, '\0'));
        EXPECT_EQ(m.os_version().version(), 0x0A00u);
        EXPECT_EQ(m.os_version().core_version(), 19045u);
        EXPECT_EQ(m.daylight_bias(), -60);
        EXPECT_EQ(m.signature_case(), Metadata::SIGNATURE_NOT_SET);
        EXPECT_TRUE(m.mount_points().empty());
    }
}

TEST_F(ZbkQuery, BadRequestsFailWithTheirErrorAndTheServiceAnswersAfterwards) {
    ImageWriter plain;
    std::string const good = plain.build();
    ImageWriter locked;
    locked.encryption = proto::zbk::ENCRYPT_AES_256;
    locked.password = "pw";
    std::string const encrypted = locked.build();
    ImageWriter magic;
    magic.damage = vfs::zbk::test::Damage::Magic;
    ImageWriter sectors;
    sectors.damage = vfs::zbk::test::Damage::SectorSizeZero;

    QueryRequest missing;
    missing.set_path((dir / "absent.zbk").string());
    QueryRequest none;
    struct Case {
        char const* name;
        QueryRequest request;
        char const* message;
    } const cases[] = {
        {"no source", none, "Unknown source type"},
        {"empty", raw(""), "Invalid ZBK magic"},
        {"truncated", raw(good.substr(0, 3)), "Invalid ZBK magic"},
        {"no tail", raw(good.substr(0, good.size() - 512)), "corrupt file tail"},
        {"damaged magic", raw(magic.build()), "Invalid ZBK magic"},
        {"sector size 0", raw(sectors.build()), ""},
        {"no password", raw(encrypted), "No password for encrypted image"},
        {"wrong password", raw(encrypted, "nope"), ""},
        {"missing file", missing, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const status = query(c.request);
        EXPECT_FALSE(status.ok());
        EXPECT_THAT(status.error_message(), ::testing::HasSubstr(c.message));
    }
    auto const status = query(none);
    Error const error(status);
    EXPECT_EQ(error.code(), make_error_code(proto::errc::BAD_PARAMETER));

    Metadata m;
    ASSERT_TRUE(query(raw(encrypted, "pw"), &m).ok());
    EXPECT_EQ(m.encryption_type(), proto::zbk::ENCRYPT_AES_256);
}

TEST(ZbkHeaders, FromMessage) {
    Metadata m;
    m.set_sector_size(512);
    m.set_volume_bytes(1 << 30);
    m.mutable_creation_time()->set_seconds(-1);
    m.set_machine_name("host-with-a-long-name");  // 21 units
    m.set_drive_letter("c");
    *m.mutable_chain_id() = static_cast<proto::UUID>(UUID::random());
    m.set_disk_signature("SIG!");
    m.set_is_last_file(true);
    m.set_partition_table_type(Metadata::ZBK_PARTITION_TABLE_GPT);

    auto const a = zbk::fromMessage(m);
    auto const b = zbk::fromMessage(m);
    EXPECT_EQ(std::string(a.header.magic, 4), "ZBKI");
    EXPECT_EQ(a.header.flags, 2u);
    EXPECT_EQ(a.header.creation_time, 116444736000000000ULL - 10000000ULL);
    EXPECT_EQ(win32::UUID(a.header.chain_id), win32::UUID(m.chain_id()));
    EXPECT_EQ(a.header.file_id, win32::UUID());
    EXPECT_EQ(std::u16string(a.extension.machine_name, 16), u"host-with-a-long");
    EXPECT_EQ(a.extension.drive_letter, 'C');
    EXPECT_TRUE(a.secondHeader.empty());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(a.signature));
    // Only the random identifier differs between two calls.
    EXPECT_NE(a.extension.opaque_id, b.extension.opaque_id);
    auto bExtension = b.extension;
    bExtension.opaque_id = a.extension.opaque_id;
    EXPECT_EQ(std::memcmp(&a.header, &b.header, sizeof a.header), 0);
    EXPECT_EQ(std::memcmp(&a.extension, &bExtension, sizeof bExtension), 0);

    m.set_machine_name("seven77");
    m.set_drive_letter("");
    m.add_mount_points("C:\\");
    auto const c = zbk::fromMessage(m);
    EXPECT_EQ(std::u16string(c.extension.machine_name, 16), std::u16string(u"seven77") + std::u16string(9, u'\0'));
    EXPECT_EQ(c.extension.drive_letter, '\0');
    EXPECT_EQ(c.secondHeader, vfs::zbk::Image::secondHeader(512, "seven77", {"C:\\"}));

    struct Bad {
        char const* name;
        void (*spoil)(Metadata&);
    } const bad[] = {
        {"uuid", [](Metadata& x) { x.mutable_file_id()->set_value("not-a-uuid"); }},
        {"utf-8", [](Metadata& x) { x.set_machine_name("\xff\xfe"); }},
        {"before 1601", [](Metadata& x) { x.mutable_creation_time()->set_seconds(-11644473601LL); }},
        {"past the range", [](Metadata& x) { x.mutable_creation_time()->set_seconds(INT64_MAX); }},
    };
    for (auto const& x : bad) {
        Metadata spoilt = m;
        x.spoil(spoilt);
        EXPECT_ANY_THROW(zbk::fromMessage(spoilt)) << x.name;
    }
    Metadata spoilt = m;
    spoilt.mutable_file_id()->set_value("not-a-uuid");
    try {
        zbk::fromMessage(spoilt);
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), make_error_code(proto::errc::INVALID_UUID_CONVERSION));
    }
}

TEST(ZbkHeaders, FromFileForcesSplitCompressionAndEncryption) {
    test::TempDir dir;
    ImageWriter w;
    w.compression = 1;
    w.partitionStyle = 1;
    w.partitionTableSectors = 1;
    w.partitionStarts = {2048};
    w.add({{0, 4}});
    auto const path = dir.write("image.zbk", w.build());
    auto const model = zbk::fromFile(path.string(), secure_string());
    EXPECT_EQ(model.header.split_number, 0);
    EXPECT_EQ(model.header.compression_type, 6u);
    EXPECT_EQ(model.header.encryption_type, 4u);
    EXPECT_EQ(model.header.generation, 1u);
    EXPECT_FALSE(model.secondHeader.empty());
    EXPECT_TRUE((std::holds_alternative<std::array<char, 4>>(model.signature)));
    EXPECT_ANY_THROW(zbk::fromFile((dir / "absent").string(), secure_string()));
}

TEST(BufferFile, ReadsAndWritesStayInside) {
    vfs::BufferFile file(std::vector<char>{'a', 'b', 'c', 'd'});
    EXPECT_EQ(file.size(), 4);
    EXPECT_EQ(file.name(), "");
    EXPECT_EQ(file.type(), std::filesystem::file_type::block);
    struct Case {
        int64_t offset;
        std::size_t length;
        std::string read;
    } const reads[] = {{0, 4, "abcd"}, {2, 8, "cd"}, {4, 1, ""}, {9, 2, ""}, {-1, 2, ""}, {1, 0, ""}};
    for (auto const& c : reads) {
        std::string buffer(c.length, '.');
        int const n = file.read(c.offset, std::span<char>(buffer.data(), buffer.size()));
        EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(n)), c.read) << c.offset;
    }
    std::string const bytes = "XYZ";
    EXPECT_EQ(file.write(4, std::span<char const>(bytes.data(), 3)), 0);
    EXPECT_EQ(file.write(2, std::span<char const>(bytes.data(), 3)), 2);
    EXPECT_EQ(file.size(), 4);
    std::string all(4, '.');
    file.read(0, std::span<char>(all.data(), 4));
    EXPECT_EQ(all, "abXY");
}

} // namespace
} // namespace zorv
