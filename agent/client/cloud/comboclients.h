#pragma once

// The cloud clients as the storage combination reaches them: installs the factories of its
// cloud seam, so that combinations of cloud-storage and Google Cloud Storage nodes talk to the
// real services.

#include <memory>

namespace zorv::cloud {

class BrannockClient;
class HalvernClient;

// Call at start-up, before any job builds a storage combination.
void installComboClients();

} // namespace zorv::cloud
