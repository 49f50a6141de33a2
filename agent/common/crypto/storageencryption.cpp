#include "common/crypto/storageencryption.h"

#include "os/crypto/error_util.h"
#include "storagenode.pb.h"

namespace zorv::encryption {

AtRestCredentials fromProto(proto::storagenode::AtRestCredentials const& message) {
    using Message = proto::storagenode::AtRestCredentials;
    AtRestCredentials creds;
    switch (message.credentials_case()) {
    case Message::kSymmetric:
        creds.password.emplace(message.symmetric().password().begin(), message.symmetric().password().end());
        break;
    case Message::kAsymmetric:
        creds.publicKey.emplace(message.asymmetric().public_key().begin(),
                                message.asymmetric().public_key().end());
        creds.privateKey.emplace(message.asymmetric().private_key().begin(),
                                 message.asymmetric().private_key().end());
        break;
    case Message::CREDENTIALS_NOT_SET:
        break;
    default:
        throw crypt::detail::fail(proto::errc::BAD_PARAMETER, "Unsupported credentials type");
    }
    return creds;
}

}  // namespace zorv::encryption
