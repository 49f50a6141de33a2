#pragma once

// Masking of the secrets in storage-node definitions before they leave the agent in a reply.

namespace google::protobuf {
class Message;
}

namespace zorv::proto {

namespace storagenode {
class Node;
}

// The text that stands in for a masked secret.
inline constexpr char const* maskedSecret = "********";

// Replaces every set secret of the message, at any depth, by maskedSecret: each string field
// whose name contains "password", and the S3 secret key, the Azure connection string, the
// API tokens of Google Cloud Storage nodes and cloud accounts, the private key of asymmetric
// credentials, the node's wrapping key and a bucket target's service account key.
// Unset fields stay unset.
void maskSecrets(google::protobuf::Message& message);
void maskSecrets(storagenode::Node& node);

} // namespace zorv::proto
