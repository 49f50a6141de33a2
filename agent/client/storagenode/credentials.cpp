#include "client/storagenode/credentials.h"

namespace zorv::encryption {

proto::storagenode::AtRestCredentials toProto(AtRestCredentials const& credentials) {
    proto::storagenode::AtRestCredentials message;
    if (credentials.password) {
        message.mutable_symmetric()->set_password(credentials.password->data(),
                                                  credentials.password->size());
    } else if (credentials.publicKey || credentials.privateKey) {
        auto* asymmetric = message.mutable_asymmetric();
        if (credentials.publicKey)
            asymmetric->set_public_key(credentials.publicKey->data(), credentials.publicKey->size());
        if (credentials.privateKey)
            asymmetric->set_private_key(credentials.privateKey->data(),
                                        credentials.privateKey->size());
    }
    return message;
}

} // namespace zorv::encryption
