// Node definitions in replies show no secret; everything else passes unchanged.

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "common/proto/secrets.h"
#include "storage.pb.h"
#include "storagenode.pb.h"

namespace {

using namespace zorv::proto::storagenode;
using zorv::proto::maskedSecret;

// Each block fills secrets next to ordinary fields of one kind of node, masks the node in place
// and checks both sides: a secret left readable and an ordinary field overwritten are equally
// wrong.
TEST(MaskSecrets, EveryKindOfSecret) {
    Node smb;
    smb.mutable_smb()->set_username("backup");
    smb.mutable_smb()->set_password("hunter2");
    auto* enc = smb.mutable_encryption();
    enc->set_is_encrypted(true);
    enc->mutable_creds()->mutable_symmetric()->set_password("at-rest");
    // A raw 32-byte key must end up as the same constant as a short password, so the masked form
    // gives away neither the content nor the length.
    enc->set_wrapping_key(std::string(32, '\x01'));
    zorv::proto::maskSecrets(smb);
    EXPECT_EQ(smb.smb().username(), "backup");
    EXPECT_EQ(smb.smb().password(), maskedSecret);
    EXPECT_EQ(smb.encryption().creds().symmetric().password(), maskedSecret);
    EXPECT_EQ(smb.encryption().wrapping_key(), maskedSecret);
    EXPECT_TRUE(smb.encryption().is_encrypted());

    Node iscsi;
    // Discovery and session each have an initiator and a server password. The four are separate
    // fields, so all are set and checked one by one.
    auto* chap = iscsi.mutable_iscsi();
    chap->set_discovery_initiator_username("u");
    chap->set_discovery_initiator_password("p1");
    chap->set_discovery_server_password("p2");
    chap->set_session_initiator_password("p3");
    chap->set_session_server_password("p4");
    zorv::proto::maskSecrets(iscsi);
    EXPECT_EQ(iscsi.iscsi().discovery_initiator_username(), "u");
    for (auto const& p : {iscsi.iscsi().discovery_initiator_password(),
                          iscsi.iscsi().discovery_server_password(),
                          iscsi.iscsi().session_initiator_password(),
                          iscsi.iscsi().session_server_password()}) {
        EXPECT_EQ(p, maskedSecret);
    }

    Node s3;
    s3.mutable_s3()->set_access_id("AKIA");
    s3.mutable_s3()->set_secret_key("secret");
    s3.mutable_s3()->set_provider(S3Node::LOCALHOST);
    // Of a key pair the private half alone is secret; the public half must stay readable in the
    // reply.
    s3.mutable_encryption()->mutable_creds()->mutable_asymmetric()->set_public_key("pub");
    s3.mutable_encryption()->mutable_creds()->mutable_asymmetric()->set_private_key("priv");
    zorv::proto::maskSecrets(s3);
    EXPECT_EQ(s3.s3().access_id(), "AKIA");
    EXPECT_EQ(s3.s3().secret_key(), maskedSecret);
    EXPECT_EQ(s3.s3().provider(), S3Node::LOCALHOST);
    EXPECT_EQ(s3.encryption().creds().asymmetric().public_key(), "pub");
    EXPECT_EQ(s3.encryption().creds().asymmetric().private_key(), maskedSecret);

    Node azure;
    // The account key sits inside a longer string. The whole string is replaced, so nothing has to
    // be parsed out of it.
    azure.mutable_azure()->set_connection_string("AccountKey=abc");
    azure.mutable_azure()->set_container_name("c");
    zorv::proto::maskSecrets(azure);
    EXPECT_EQ(azure.azure().connection_string(), maskedSecret);
    EXPECT_EQ(azure.azure().container_name(), "c");

    Node gcs;
    gcs.mutable_gcs()->set_api_url("https://api");
    gcs.mutable_gcs()->set_api_token("token");
    zorv::proto::maskSecrets(gcs);
    EXPECT_EQ(gcs.gcs().api_token(), maskedSecret);
    EXPECT_EQ(gcs.gcs().api_url(), "https://api");
}

// A replication request names its cloud destination with the account's token and password.
TEST(MaskSecrets, CloudAccountOfAStorageTarget) {
    // This is a different message type from the Node above, with its own cloud account field, so
    // masking has to cover it separately.
    zorv::proto::storage::StorageNode target;
    auto* cloud = target.mutable_zorv_cloud();
    cloud->set_api_url("https://api");
    cloud->set_api_token("token");
    cloud->set_password("pw");
    cloud->set_username("user");
    zorv::proto::maskSecrets(target);
    EXPECT_EQ(target.zorv_cloud().api_token(), maskedSecret);
    EXPECT_EQ(target.zorv_cloud().password(), maskedSecret);
    EXPECT_EQ(target.zorv_cloud().username(), "user");
    EXPECT_EQ(target.zorv_cloud().api_url(), "https://api");
}

TEST(MaskSecrets, UnsetSecretsStayUnsetAndListsAreMasked) {
    Node plain;
    plain.set_name("local");
    plain.mutable_smb()->set_username("u");
    // Creates the credentials message without a password. Masking must keep it present and empty:
    // a mask written there would tell the reader that a password is set.
    plain.mutable_encryption()->mutable_creds()->mutable_symmetric();
    // maskSecrets changes its argument, so the comparison needs a copy taken beforehand.
    Node const before = plain;
    zorv::proto::maskSecrets(plain);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(plain, before));
    EXPECT_EQ(plain.SerializeAsString(), before.SerializeAsString());

    ListResponse list;
    // Two entries of different kinds show that masking reaches into the list and goes past the
    // first node.
    list.add_nodes()->mutable_smb()->set_password("a");
    list.add_nodes()->mutable_s3()->set_secret_key("b");
    zorv::proto::maskSecrets(list);
    EXPECT_EQ(list.nodes(0).smb().password(), maskedSecret);
    EXPECT_EQ(list.nodes(1).s3().secret_key(), maskedSecret);
}

} // namespace
