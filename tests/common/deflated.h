// Data deflated by zlib in one go, for tests that serve or read compressed bytes; `windowBits`
// picks the wrapping as zlib takes it (15: zlib, 31: gzip, -15: none).
#pragma once

#include <zlib.h>

#include <string>

namespace zorv::test {

inline std::string deflated(std::string const& data, int windowBits = 31) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace zorv::test
