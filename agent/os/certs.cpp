#include "os/certs.h"

#include <boost/asio/ssl/context.hpp>

#include "os/errors/error.h"
#include "os/file.h"

namespace zorv {

namespace detail {

std::vector<std::filesystem::path>& caBundleCandidates() {
    static std::vector<std::filesystem::path> candidates{
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem",
        "/etc/pki/tls/cacert.pem",
    };
    return candidates;
}

}  // namespace detail

std::string loadSystemCertsBundle() {
    for (auto const& path : detail::caBundleCandidates()) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec)
            return zorv::file::read(path).value();
    }
    throw zorv::Error(zorv::proto::errc::CA_BUNDLE_LOADING_ERROR, std::error_code(),
                      "No system certificate bundle found", zorv::proto::Error::SEV_ERROR,
                      ZORV_HERE);
}

void loadCerts(boost::asio::ssl::context& context) {
    boost::system::error_code ec;
    try {
        std::string bundle = loadSystemCertsBundle();
        context.add_certificate_authority(boost::asio::buffer(bundle), ec);
    } catch (...) {
        throw zorv::Error(zorv::proto::errc::CA_BUNDLE_LOADING_ERROR, std::error_code(), "",
                          zorv::proto::Error::SEV_ERROR, ZORV_HERE);
    }
    if (ec)
        throw zorv::Error(zorv::proto::errc::CA_BUNDLE_LOADING_ERROR, std::error_code(ec), "",
                          zorv::proto::Error::SEV_ERROR, ZORV_HERE);
}

}  // namespace zorv
