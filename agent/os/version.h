#pragma once

// The product's version and lenient reading of other dotted version texts (kernel releases).

#include <cstdint>
#include <iosfwd>
#include <string>

namespace zorv {

namespace proto {
class Version;
}

// Where the build came from.
struct VersionExtra {
    std::string branch;
    std::string refspec;
    std::string commit;
};

struct Version {
    enum VersionFormat { Major = 0, MajorMinor = 1, MajorMinorPatch = 2, Full = 3 };

    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    std::string full;

    // Never fails: text that does not start with a digit gives 0.0.0 and a warning.
    static Version fromString(std::string const& text);
    static Version qyreCurrent();
    static VersionExtra qyreCurrentExtra();

    std::string toString(VersionFormat format) const;
    bool valid() const { return major != 0; }

    // An invalid version stands in as the build's own numbers.
    operator proto::Version() const;
};

// The signed 32-bit number at the start of token, or 0 with a warning.
std::int32_t parseVersionToken(std::string const& token);

std::ostream& operator<<(std::ostream& os, Version const& v);

// Numbers only; the full text is ignored.
bool operator==(Version const& a, Version const& b);
bool operator!=(Version const& a, Version const& b);
bool operator<(Version const& a, Version const& b);
bool operator>(Version const& a, Version const& b);
bool operator<=(Version const& a, Version const& b);
bool operator>=(Version const& a, Version const& b);

} // namespace zorv
