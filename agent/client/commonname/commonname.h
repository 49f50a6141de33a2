#pragma once

// Finds the name in the certificate an agent presents: one TLS handshake to its address, no
// application data. Only a certificate that verifies against the agent's trusted authorities
// ("ca-certificate.pem" of its authentication directory) and whose common name has the agent's
// form, "backend@" and a service-node id, yields a name: any other would let whoever answers
// at the address choose the name the channel then trusts.

#include <functional>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>

namespace zorv {

class GetCommonNameRequest : public std::enable_shared_from_this<GetCommonNameRequest> {
public:
    using Callback = std::function<void(std::string const&)>;
    GetCommonNameRequest(boost::asio::io_context& io, boost::asio::ssl::context& tls, std::string host,
                         std::string port, Callback callback);
    void process();

private:
    void resolved(boost::system::error_code const& ec, boost::asio::ip::tcp::resolver::results_type results);
    void connected(boost::system::error_code const& ec);
    bool verify(bool preverified, boost::asio::ssl::verify_context& context);
    void handshaken(boost::system::error_code const& ec);

    std::string m_host;
    std::string m_port;
    std::string m_cn;
    bool m_chainOk = true;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> m_stream;
    boost::asio::deadline_timer m_timer;
    boost::asio::ip::tcp::resolver m_resolver;
    Callback m_callback;
};

class CommonNameDiscoveryClient {
public:
    // Throws the TLS context's error when the agent's certificate, key or authorities cannot
    // be used.
    CommonNameDiscoveryClient();
    std::future<std::string> get(std::string const& host, std::string const& port);
    void addRequest(std::string const& host, std::string const& port, GetCommonNameRequest::Callback callback);
    void run();

private:
    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tls;
};

// True for "backend@" followed by a service-node id.
bool isAgentCommonName(std::string const& name);

} // namespace zorv
