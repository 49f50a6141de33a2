// The signer against AWS's published Signature Version 4 examples for S3 (the "examplebucket"
// requests of 2013-05-24), byte for byte.
#include <gtest/gtest.h>

#include "aws/sigv4.h"

namespace {

using Aws::Auth::SigV4::Input;

zorv::secure_string const Secret("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
std::string const KeyId = "AKIAIOSFODNN7EXAMPLE";
std::string const EmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Input example(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> query,
              std::vector<std::pair<std::string, std::string>> headers, std::string payloadHash) {
    Input in;
    in.method = std::move(method);
    in.path = std::move(path);
    in.query = std::move(query);
    in.headers = std::move(headers);
    in.payloadHash = std::move(payloadHash);
    in.region = "us-east-1";
    in.timestamp = "20130524T000000Z";
    return in;
}

struct Case {
    char const* name;
    Input input;
    char const* signedHeaders;
    char const* signature;
};

TEST(SigV4, PublishedExamplesSignByteForByte) {
    std::vector<Case> cases = {
        {"ranged GET of an object",
         example("GET", "/test.txt", {},
                 {{"Host", "examplebucket.s3.amazonaws.com"},
                  {"Range", "bytes=0-9"},
                  {"x-amz-content-sha256", EmptyHash},
                  {"x-amz-date", "20130524T000000Z"}},
                 EmptyHash),
         "host;range;x-amz-content-sha256;x-amz-date",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT of an object",
         example("PUT", Aws::Auth::SigV4::uriEncode("/test$file.text", true), {},
                 {{"Host", "examplebucket.s3.amazonaws.com"},
                  {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                  {"x-amz-date", "20130524T000000Z"},
                  {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                  {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
                 "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"),
         "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET of a bucket's lifecycle",
         example("GET", "/", {{"lifecycle", ""}},
                 {{"Host", "examplebucket.s3.amazonaws.com"},
                  {"x-amz-date", "20130524T000000Z"},
                  {"x-amz-content-sha256", EmptyHash}},
                 EmptyHash),
         "host;x-amz-content-sha256;x-amz-date",
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"GET of a bucket listing with a query string",
         example("GET", "/", {{"prefix", "J"}, {"max-keys", "2"}},
                 {{"Host", "examplebucket.s3.amazonaws.com"},
                  {"x-amz-date", "20130524T000000Z"},
                  {"x-amz-content-sha256", EmptyHash}},
                 EmptyHash),
         "host;x-amz-content-sha256;x-amz-date",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Aws::Auth::SigV4::authorization(c.input, KeyId, Secret),
                  std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                              "SignedHeaders=") +
                      c.signedHeaders + ",Signature=" + c.signature);
    }
}

TEST(SigV4, CanonicalRequestOfTheRangedExample) {
    auto in = example("GET", "/test.txt", {},
                      {{"Host", "examplebucket.s3.amazonaws.com"},
                       {"Range", "bytes=0-9"},
                       {"x-amz-content-sha256", EmptyHash},
                       {"x-amz-date", "20130524T000000Z"}},
                      EmptyHash);
    EXPECT_EQ(Aws::Auth::SigV4::canonicalRequest(in),
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\nx-amz-content-sha256:" +
                  EmptyHash + "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n" +
                  EmptyHash);
    EXPECT_EQ(Aws::Auth::SigV4::stringToSign(in),
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

TEST(SigV4, EncodingKeepsUnreservedAndSlashesOnlyWhereAsked) {
    EXPECT_EQ(Aws::Auth::SigV4::uriEncode("a b/c$d~e_f.g-h", true), "a%20b/c%24d~e_f.g-h");
    EXPECT_EQ(Aws::Auth::SigV4::uriEncode("a/b=c&d", false), "a%2Fb%3Dc%26d");
    EXPECT_EQ(Aws::Auth::SigV4::uriEncode("$$$.$$$", true), "%24%24%24.%24%24%24");
}

}  // namespace
