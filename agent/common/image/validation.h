#pragma once

// Whether an image description returned by a storage node describes an image that can be used,
// for instance as the parent of a new one.

#include "os/errors/error.h"
#include "os/errors/expected.h"

namespace zorv::proto::storage {
class Image;
}

namespace zorv::image {

// Nothing when the image has a valid, non-nil id, attributes and is not marked corrupt;
// otherwise INVALID_IMAGE with every fact as a detail. Never throws, never logs.
ex::expected<void, Error> validateImageProto(proto::storage::Image const& image);

} // namespace zorv::image
