// Partition-table probes, file-system names and the owning wrappers of device descriptors.

#include "os/volume.h"

#include <cctype>
#include <cstring>
#include <locale>
#include <utility>

#include <boost/bimap.hpp>

#include "os/errors/error.h"

namespace zorv::volume {

namespace {

constexpr std::size_t kEntryTypes[] = {450, 466, 482, 498};
constexpr std::byte kProtective{0xEE};
constexpr char kGptSignature[] = "EFI PART";

bool gptSignatureAt(HeadSectors const& head, std::size_t offset) {
    return std::memcmp(head.data() + offset, kGptSignature, 8) == 0;
}

using FSTypeMap = boost::bimap<FSType, std::string>;

FSTypeMap const& fsTypeStrings() {
    static FSTypeMap const map = [] {
        FSTypeMap m;
        for (auto const& [type, text] : std::initializer_list<std::pair<FSType, char const*>>{
                 {FSType::NTFS, "ntfs"},   {FSType::EXT, "ext"},     {FSType::FAT, "fat"},
                 {FSType::FAT32, "fat32"}, {FSType::EXFAT, "exfat"}, {FSType::VFAT, "vfat"},
                 {FSType::HFS, "hfs"},     {FSType::REFS, "refs"},   {FSType::XFS, "xfs"},
                 {FSType::HPFS, "hpfs"},   {FSType::CDFS, "cdfs"},   {FSType::UDF, "udf"},
                 {FSType::NWFS, "nwfs"}})
            m.insert({type, text});
        return m;
    }();
    return map;
}

// Filled during static initialisation, so that later lookups only read.
[[maybe_unused]] FSTypeMap const& s_fsTypeStrings = fsTypeStrings();

} // namespace

bool hasMBR(HeadSectors const& head) {
    return head[510] == std::byte{0x55} && head[511] == std::byte{0xAA};
}

MBRTableType mbrTableType(HeadSectors const& head) {
    if (!hasMBR(head)) return MBRTableType::NONE;
    if (head[kEntryTypes[0]] == kProtective) return MBRTableType::GPT;
    for (std::size_t i = 1; i < 4; ++i)
        if (head[kEntryTypes[i]] == kProtective) return MBRTableType::HYBRID;
    return MBRTableType::MBR;
}

std::uint32_t gptSectorSize(HeadSectors const& head) {
    if (gptSignatureAt(head, 512)) return 512;
    if (gptSignatureAt(head, 4096)) return 4096;
    return 0;
}

bool hasGPT(HeadSectors const& head) {
    auto type = mbrTableType(head);
    return (type == MBRTableType::GPT || type == MBRTableType::HYBRID) && gptSectorSize(head) != 0;
}

std::string to_string(FSType type) {
    auto const& map = fsTypeStrings();
    auto found = map.left.find(type);
    return found == map.left.end() ? "unknown" : found->second;
}

FSType fsTypeFromString(std::string const& text) {
    std::string lower(text);
    std::locale locale;
    for (auto& c : lower) c = std::tolower(c, locale);
    auto const& map = fsTypeStrings();
    auto found = map.right.find(lower);
    return found == map.right.end() ? FSType::UNKNOWN : found->second;
}

AutoHandle& AutoHandle::operator=(AutoHandle&& other) noexcept {
    if (this != &other) {
        AutoHandle old(m_fd);
        m_fd = other.release();
    }
    return *this;
}

AutoHandle::~AutoHandle() {
    if (!isValid()) return;
    try {
        close(m_fd);
    } catch (Error const& e) {
        e.log("Failed to close volume handle");
    }
}

Device::Device(std::filesystem::path path) : m_path(std::move(path)) {
    m_fd = open(m_path.native(), READ_ONLY).value();
}

Device::~Device() {
    if (m_fd == -1) return;
    try {
        close(m_fd);
    } catch (Error& e) {
        e.details().path(m_path);
        e.log("Failed to close device");
    }
}

void Device::readMBR(bool cached) {
    if (cached) return;
    if (read(m_fd, m_head.data(), m_head.size(), 0) < m_head.size())
        throw lastError("Error reading MBR", proto::Error::SEV_ERROR);
}

MBRTableType Device::mbrTableType(bool cached) {
    readMBR(cached);
    return volume::mbrTableType(m_head);
}

bool Device::hasGPT(bool cached) {
    readMBR(cached);
    return volume::hasGPT(m_head);
}

} // namespace zorv::volume
