#include "common/image/validation.h"

#include "os/uuid.h"
#include "storage.pb.h"

namespace zorv::image {

namespace {

bool validId(std::string const& text) noexcept {
    if (!UUID::isValid(text)) return false;
    try {
        return UUID(text) != UUID::null;
    } catch (...) {
        // isValid accepted it; a parse that still fails is no usable id.
        return false;
    }
}

char const* flag(bool value) { return value ? "1" : "0"; }

} // namespace

ex::expected<void, Error> validateImageProto(proto::storage::Image const& image) {
    std::string const& raw = image.id().value();
    bool const hasValidId = validId(raw);
    bool const corrupt = image.corrupt();
    bool const hasAttributes = image.has_attributes();
    if (hasAttributes && !corrupt && hasValidId) {
        return {};
    }
    Error error(make_error_code(proto::errc::INVALID_IMAGE), std::string{},
                proto::Error::SEV_ERROR);
    error.details()["valid_image_id"] = flag(hasValidId);
    error.details()["marked_corrupt"] = flag(corrupt);
    error.details()["has_attributes"] = flag(hasAttributes);
    error.details()["image_id_raw"] = raw;
    return ex::make_unexpected(std::move(error));
}

} // namespace zorv::image
