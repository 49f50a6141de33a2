#pragma once

// Raw return addresses of the thread that made an error; symbols are resolved only when the
// trace is reported.

#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv {

class BackTrace {
public:
    // Frames begin at the return address into the function that constructs the trace, with
    // `skip` further frames dropped.
    explicit BackTrace(unsigned skip);
    BackTrace(BackTrace const&) = default;
    BackTrace(BackTrace&&) noexcept = default;
    BackTrace& operator=(BackTrace const&) = default;
    BackTrace& operator=(BackTrace&&) noexcept = default;

    // Innermost first.
    std::vector<void*> const& frames() const noexcept { return m_frames; }

    // Replaces the frames with the hexadecimal address texts of an array (or object values,
    // or a single value); a text without hex digits or out of range reads as 0.
    void fromJson(nlohmann::json const& j);

private:
    std::vector<void*> m_frames;
};

} // namespace zorv
