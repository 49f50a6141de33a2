#pragma once

// One-shot compression of one stored block. No framing of our own: the stored bytes are
// exactly what the algorithm produces; callers record algorithm and sizes. All three throw
// zorv::Error on failure.

#include <cstdint>

#include <gsl/span>

namespace zorv::proto::storageencoding {
enum Compression : int;
}

// Largest output compressBlock can produce for an input of this size.
std::int64_t compressBound(gsl::span<char const> input,
                           zorv::proto::storageencoding::Compression compression);

// Returns the number of bytes written at the start of output. blockIndex only feeds error
// details.
std::int64_t compressBlock(gsl::span<char const> input, gsl::span<char> output,
                           zorv::proto::storageencoding::Compression compression,
                           std::int64_t blockIndex);

// output must be exactly the decompressed size of the block.
void decompressBlock(gsl::span<char const> input, gsl::span<char> output,
                     zorv::proto::storageencoding::Compression compression,
                     std::int64_t blockIndex);
