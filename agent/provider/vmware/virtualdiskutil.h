#pragma once

// The file name a restore gives the virtual disk of an image; the VMX text names the same.

#include <string>

#include "storage.pb.h"

namespace zorv {

// "<first 8 of the id>_<model>_<serial>[_<suffix>]<extension>": model and serial (the latter
// hex-decoded when it is hex) with every byte but ASCII letters and digits as '_', "unknown"
// when absent.
std::string virtualDiskFileNameFromImage(proto::storage::Image const& image,
                                         std::string const& extension, std::string const& suffix);

}  // namespace zorv
