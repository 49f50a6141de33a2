#include "os/elffile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "os/errors/error.h"

namespace zorv {

namespace {

constexpr std::uint64_t kHeaderSize = 64;
constexpr std::uint64_t kSectionHeaderSize = 64;
constexpr std::uint32_t kNoteType = 7;

template <typename T>
T read(std::uint8_t const* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

Error elfError(std::string const& path, std::string const& message = {}) {
    Error e(proto::errc::ELF_READ_ERROR, std::error_code(errno, std::system_category()), message);
    e.details().path(path);
    return e;
}

}  // namespace

ElfFile::ElfFile(std::filesystem::path const& path, bool readOnly) : m_path(path.string()) {
    int fd = ::open(m_path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) throw elfError(m_path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        Error e = elfError(m_path);
        ::close(fd);
        throw e;
    }
    length = static_cast<std::uint64_t>(st.st_size);
    if (length > 0) {
        void* p = ::mmap(nullptr, length, PROT_READ | (readOnly ? 0 : PROT_WRITE), MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            Error e = elfError(m_path);
            ::close(fd);
            throw e;
        }
        map = static_cast<std::uint8_t*>(p);
    }
    ::close(fd);

    // The reader trusts nothing in the file: identification first, then the tables it walks.
    if (length < kHeaderSize || std::memcmp(map, "\x7f" "ELF", 4) != 0) refuse("not an ELF file");
    if (map[4] != 2 || map[5] != 1) refuse("not a 64-bit little-endian ELF file");
    std::uint64_t shoff = read<std::uint64_t>(map + 40);
    std::uint16_t shnum = read<std::uint16_t>(map + 60);
    std::uint16_t shstrndx = read<std::uint16_t>(map + 62);
    if (shnum == 0) return;
    if (!inside(shoff, std::uint64_t(shnum) * kSectionHeaderSize)) refuse("section table outside the file");
    if (shstrndx >= shnum) refuse("section name table index out of range");
    std::uint8_t const* names = map + shoff + kSectionHeaderSize * shstrndx;
    if (!inside(read<std::uint64_t>(names + 24), read<std::uint64_t>(names + 32)))
        refuse("section name table outside the file");
}

ElfFile::~ElfFile() {
    if (map) ::munmap(map, length);
}

void ElfFile::refuse(std::string const& why) const {
    errno = 0;
    Error e = elfError(m_path, why);
    if (map) ::munmap(map, length);
    throw e;
}

bool ElfFile::inside(std::uint64_t offset, std::uint64_t size) const noexcept {
    return offset <= length && size <= length - offset;
}

int ElfFile::sectionCount() const {
    return length >= kHeaderSize ? read<std::uint16_t>(map + 60) : 0;
}

ElfFile::Section ElfFile::section(int index) const {
    if (index < 0 || index >= sectionCount()) throw std::out_of_range("section index out of range");
    std::uint64_t shoff = read<std::uint64_t>(map + 40);
    std::uint8_t const* header = map + shoff + kSectionHeaderSize * static_cast<std::uint64_t>(index);
    std::uint8_t const* nameTable = map + shoff + kSectionHeaderSize * read<std::uint16_t>(map + 62);
    std::uint64_t namesAt = read<std::uint64_t>(nameTable + 24);
    std::uint64_t namesSize = read<std::uint64_t>(nameTable + 32);

    auto bad = [&](std::string const& why) {
        errno = 0;
        Error e = elfError(m_path, why);
        e.details()["section"] = std::to_string(index);
        throw e;
    };

    Section s;
    std::uint32_t nameOffset = read<std::uint32_t>(header);
    if (nameOffset >= namesSize) bad("section name outside the name table");
    auto const* name = reinterpret_cast<char const*>(map + namesAt + nameOffset);
    std::size_t nameLength = ::strnlen(name, namesSize - nameOffset);
    if (nameLength == namesSize - nameOffset) bad("section name not terminated");
    s.name.assign(name, nameLength);
    s.address = read<std::uint64_t>(header + 16);
    s.offset = read<std::uint64_t>(header + 24);
    s.size = read<std::uint64_t>(header + 32);
    std::uint32_t type = read<std::uint32_t>(header + 4);
    // NOBITS sections (8) occupy no bytes of the file.
    if (type != 8 && !inside(s.offset, s.size)) bad("section outside the file");
    s.data = type == 8 ? nullptr : map + s.offset;
    if (type == kNoteType) {
        if (s.size < 12) bad("note outside its section");
        std::uint64_t nameSize = read<std::uint32_t>(s.data);
        std::uint64_t distance = 12 + ((nameSize + 3) & ~std::uint64_t(3));
        if (distance > s.size) bad("note outside its section");
        s.noteData = s.data + distance;
        s.noteSize = s.size - distance;
    }
    return s;
}

std::optional<ElfFile::Section> ElfFile::findSection(std::string const& name) const {
    int count = sectionCount();
    for (int i = 0; i < count; ++i) {
        Section s = section(i);
        if (s.name == name) return s;
    }
    return std::nullopt;
}

}  // namespace zorv
