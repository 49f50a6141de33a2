#pragma once

// Read access to the section table of a 64-bit little-endian ELF file, in place through a
// shared mapping of the whole file. Anything that does not lie inside the file is refused with
// ELF_READ_ERROR naming the path, at opening or when the section is read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorv {

class ElfFile {
public:
    struct Section {
        std::string name;
        std::uint64_t offset = 0;
        std::uint64_t address = 0;
        std::uint8_t const* data = nullptr;
        std::uint64_t size = 0;
        // Note sections only: the first note's descriptor and the bytes from it to the end.
        std::uint8_t const* noteData = nullptr;
        std::uint64_t noteSize = 0;
    };

    // Throws ELF_READ_ERROR (with the errno where there is one) and the detail "path".
    ElfFile(std::filesystem::path const& path, bool readOnly);
    ~ElfFile();
    ElfFile(ElfFile const&) = delete;
    ElfFile& operator=(ElfFile const&) = delete;

    int sectionCount() const;
    // std::out_of_range "section index out of range" for a bad index.
    Section section(int index) const;
    // The first section of that name, in header order.
    std::optional<Section> findSection(std::string const& name) const;

private:
    [[noreturn]] void refuse(std::string const& why) const;
    bool inside(std::uint64_t offset, std::uint64_t size) const noexcept;

    std::uint8_t* map = nullptr;
    std::uint64_t length = 0;
    std::string m_path;
};

}  // namespace zorv
