#pragma once

// The operating system's bundle of trusted certificate authorities, for TLS contexts.

#include <filesystem>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace zorv {

// The text of the first candidate bundle file that exists. Throws CA_BUNDLE_LOADING_ERROR when
// there is none, and the read's error when it cannot be read.
std::string loadSystemCertsBundle();

// Adds the system bundle's certificates to the context's trusted authorities. Every failure is
// CA_BUNDLE_LOADING_ERROR (with the TLS library's code as system code when adding failed).
void loadCerts(boost::asio::ssl::context& context);

namespace detail {
// The bundle files, in the order they are tried; tests point these at fixtures.
std::vector<std::filesystem::path>& caBundleCandidates();
}  // namespace detail

}  // namespace zorv
