#include "client/cloud/auth.h"

namespace zorv::cloud {

Auth::Auth(std::string_view token, std::string const& masqUser) : m_token(token), m_masqUser(masqUser) {}

grpc::Status Auth::GetMetadata(grpc::string_ref, grpc::string_ref, grpc::AuthContext const&,
                               std::multimap<grpc::string, grpc::string>* metadata) {
    std::string value = "Token ";
    value.append(m_token.begin(), m_token.end());
    metadata->emplace("authorization", std::move(value));
    if (!m_masqUser.empty()) metadata->emplace("masq_user", m_masqUser);
    return grpc::Status::OK;
}

} // namespace zorv::cloud
