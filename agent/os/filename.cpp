#include "os/filename.h"

#include <algorithm>
#include <array>
#include <locale>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include "os/errors/error.h"

namespace zorv::filename {

namespace {

// Control bytes, the two single bytes 0x80 and 0x9f, and / ? < > : * |.
const std::string kForbidden("[\\x00-\\x1f\\x80\\x9f/?<>\\:*|]");

const std::array<char const*, 22> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

zorv::Error refuse(char const* message, zorv::source_location where) {
    return zorv::Error(zorv::proto::errc::CANNOT_SANITIZE_FILENAME, std::error_code(), message,
                       zorv::proto::Error::SEV_ERROR, where);
}

}  // namespace

zorv::ex::expected<std::string> sanitize(std::string const& name, std::string const& replacement) {
    if (name.empty()) return refuse("Cannot sanitize empty input.", ZORV_HERE);

    boost::regex forbidden(kForbidden, boost::regex::perl);
    std::string text = boost::regex_replace(name, forbidden, replacement);

    std::locale loc;
    boost::algorithm::trim_right(text, loc);
    boost::algorithm::trim_left(text, loc);
    if (!text.empty() && text.back() == '.') text.pop_back();

    if (text == "." || text == "..")
        return refuse("Sanitized filename output cannot be UNIX reserved names.", ZORV_HERE);

    std::string upper = boost::algorithm::to_upper_copy(text, loc);
    if (std::find(kDeviceNames.begin(), kDeviceNames.end(), upper) != kDeviceNames.end())
        return refuse("Sanitized filename output cannot be Windows reserved name.", ZORV_HERE);

    if (text.empty()) return refuse("Sanitized filename output cannot be empty.", ZORV_HERE);
    return text;
}

}  // namespace zorv::filename
