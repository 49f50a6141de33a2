#pragma once

// The encoding of an image on its way to a seed drive: made by the seed-drive code, handed to
// image start. A wrapped key means the job's blocks are already compressed and encrypted so.

#include <string>

#include "os/zallocator.h"
#include "storageencoding.pb.h"
#include "storageencryption.pb.h"

namespace zorv::seed {

struct ImageWrapping {
    proto::storageencryption::CipherSuite cipherSuite = proto::storageencryption::UNSPECIFIED;
    proto::storageencoding::Compression compression = proto::storageencoding::COMPRESS_UNSPECIFIED;
    // Set only in the seed drive's own record; empty in the records handed to image start.
    secure_string wrappingKey;
    // The image key in the clear.
    secure_string imageKey;
    // The image key wrapped for the destination; empty when the data is not pre-encoded.
    std::string wrappedImageKey;
};

} // namespace zorv::seed
