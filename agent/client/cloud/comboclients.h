#pragma once

// The cloud clients as the storage combination reaches them: installs the factories of its
// cloud seam, so that combinations of cloud-storage and Google Cloud Storage nodes talk to the
// real services.

#include <memory>

namespace zorv::cloud {

class BrannockClient;
class Client;
class HalvernClient;

namespace seam {
class Client;
}

// Call at start-up, before any job builds a storage combination.
void installComboClients();

// The cloud client behind a combination's client made by these factories; empty for any other.
std::shared_ptr<Client> realClient(std::shared_ptr<seam::Client> const& client);

} // namespace zorv::cloud
