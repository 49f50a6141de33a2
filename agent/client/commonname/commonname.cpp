#include "client/commonname/commonname.h"

#include <openssl/x509.h>

#include "common/config/config.h"
#include "os/file.h"
#include "os/uuid.h"

namespace zorv {

bool isAgentCommonName(std::string const& name) {
    static std::string const prefix = "backend@";
    if (name.rfind(prefix, 0) != 0) return false;
    return UUID::isValid(name.substr(prefix.size())) && name.size() == prefix.size() + 36;
}

GetCommonNameRequest::GetCommonNameRequest(boost::asio::io_context& io, boost::asio::ssl::context& tls,
                                           std::string host, std::string port, Callback callback)
    : m_host(std::move(host)), m_port(std::move(port)), m_stream(io, tls), m_timer(io), m_resolver(io),
      m_callback(std::move(callback)) {}

void GetCommonNameRequest::process() {
    auto self = shared_from_this();
    m_timer.expires_from_now(boost::posix_time::seconds(1));
    m_timer.async_wait([self](boost::system::error_code const& ec) {
        if (ec) return;
        self->m_resolver.cancel();
        self->m_stream.lowest_layer().close();
    });
    m_resolver.async_resolve(m_host, m_port,
                             [self](boost::system::error_code const& ec,
                                    boost::asio::ip::tcp::resolver::results_type results) {
                                 self->resolved(ec, std::move(results));
                             });
}

void GetCommonNameRequest::resolved(boost::system::error_code const& ec,
                                    boost::asio::ip::tcp::resolver::results_type results) {
    if (ec) {
        m_timer.cancel();
        return;
    }
    auto self = shared_from_this();
    boost::asio::async_connect(m_stream.lowest_layer(), results,
                               [self](boost::system::error_code const& ec, auto const&) { self->connected(ec); });
}

void GetCommonNameRequest::connected(boost::system::error_code const& ec) {
    if (ec) {
        m_timer.cancel();
        return;
    }
    auto self = shared_from_this();
    m_stream.set_verify_mode(boost::asio::ssl::verify_peer);
    // The stream is this request's member: the callback must not own the request, or the two
    // would keep each other (and the caller's promise) alive forever.
    m_stream.set_verify_callback(
        [this](bool preverified, boost::asio::ssl::verify_context& context) { return verify(preverified, context); });
    m_stream.async_handshake(boost::asio::ssl::stream_base::client,
                             [self](boost::system::error_code const& ec) { self->handshaken(ec); });
}

bool GetCommonNameRequest::verify(bool preverified, boost::asio::ssl::verify_context& context) {
    // The chain must verify against the agent's authorities: a refused certificate ends the
    // handshake, and no name comes from it.
    if (!preverified) {
        m_chainOk = false;
        return false;
    }
    X509_STORE_CTX* store = context.native_handle();
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (!certificate) return true;
    X509_NAME* subject = X509_get_subject_name(certificate);
    int index = -1;
    int last = -1;
    while ((index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) >= 0) last = index;
    if (last < 0) return true;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
    if (!data || ASN1_STRING_length(data) == 0) return true;
    unsigned char* utf8 = nullptr;
    int const length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return true;
    m_cn.assign(reinterpret_cast<char const*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return true;
}

void GetCommonNameRequest::handshaken(boost::system::error_code const& ec) {
    m_timer.cancel();
    if (ec || !m_chainOk) return;
    if (!isAgentCommonName(m_cn)) return;
    m_callback(m_cn);
}

CommonNameDiscoveryClient::CommonNameDiscoveryClient() : m_tls(boost::asio::ssl::context::tls_client) {
    auto const auth = mutableAuthDir(Service::Agent);
    m_tls.use_certificate_chain_file((auth / StartupConfig::FileNames::cert).string());
    m_tls.use_private_key_file((auth / StartupConfig::FileNames::privateKey).string(),
                               boost::asio::ssl::context::pem);
    // Only the agent's own authorities: the system's public ones never vouch for an agent.
    if (auto roots = file::read(auth / StartupConfig::FileNames::rootCerts); roots && !roots->empty())
        m_tls.add_certificate_authority(boost::asio::buffer(*roots));
}

std::future<std::string> CommonNameDiscoveryClient::get(std::string const& host, std::string const& port) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    addRequest(host, port, [promise](std::string const& name) { promise->set_value(name); });
    run();
    return future;
}

void CommonNameDiscoveryClient::addRequest(std::string const& host, std::string const& port,
                                           GetCommonNameRequest::Callback callback) {
    std::make_shared<GetCommonNameRequest>(m_io, m_tls, host, port, std::move(callback))->process();
}

void CommonNameDiscoveryClient::run() {
    m_io.run();
    m_io.restart();
}

} // namespace zorv
