#pragma once

// Where seed drives get the public key their repositories are encrypted for. The cloud client
// installs its fetcher; until one is installed, asking fails.

#include <functional>
#include <string>

namespace zorv::provider {

using SeedPublicKeySource = std::function<std::string()>;

// The key as PEM text; throws zorv::Error when there is none.
std::string seedPublicKey();
void setSeedPublicKeySource(SeedPublicKeySource source);

}  // namespace zorv::provider
