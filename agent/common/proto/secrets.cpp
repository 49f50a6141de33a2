#include "common/proto/secrets.h"

#include <storagenode.pb.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <array>
#include <string_view>

namespace zorv::proto {

namespace {

namespace pb = google::protobuf;

// Secrets whose names do not say "password".
constexpr std::array<std::string_view, 7> namedSecrets = {
    "zorv.proto.storagenode.S3Node.secret_key",
    "zorv.proto.storagenode.AzureNode.connection_string",
    "zorv.proto.storagenode.GCSNode.api_token",
    "zorv.proto.storagenode.AtRestCredentials.Asymmetric.private_key",
    "zorv.proto.storagenode.Node.Encryption.wrapping_key",
    "zorv.proto.vfs.GCS.service_account_key",
    "zorv.proto.ZORVCloud.api_token",
};

bool isSecret(pb::FieldDescriptor const& field) {
    if (field.type() == pb::FieldDescriptor::TYPE_STRING &&
        field.name().find("password") != std::string::npos) {
        return true;
    }
    if (field.cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) {
        return false;
    }
    for (auto name : namedSecrets) {
        if (field.full_name() == name) {
            return true;
        }
    }
    return false;
}

void mask(pb::Message& message) {
    auto const* reflection = message.GetReflection();
    std::vector<pb::FieldDescriptor const*> fields;
    // Lists only the fields that are set, so unset secrets stay unset.
    reflection->ListFields(message, &fields);
    for (auto const* field : fields) {
        if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int i = 0, n = reflection->FieldSize(message, field); i < n; ++i) {
                    mask(*reflection->MutableRepeatedMessage(&message, field, i));
                }
            } else {
                mask(*reflection->MutableMessage(&message, field));
            }
        } else if (isSecret(*field)) {
            if (field->is_repeated()) {
                for (int i = 0, n = reflection->FieldSize(message, field); i < n; ++i) {
                    if (!reflection->GetRepeatedString(message, field, i).empty()) {
                        reflection->SetRepeatedString(&message, field, i, maskedSecret);
                    }
                }
            } else {
                reflection->SetString(&message, field, maskedSecret);
            }
        }
    }
}

} // namespace

void maskSecrets(google::protobuf::Message& message) {
    mask(message);
}

void maskSecrets(storagenode::Node& node) {
    mask(node);
}

} // namespace zorv::proto
