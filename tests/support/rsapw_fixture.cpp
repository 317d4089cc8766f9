#include "support/rsapw_fixture.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "key_fingerprint.h"
#include "openssl_holders.h"

namespace rsapw_test {
std::string keyFileFingerprint(const std::string& keyFile)
{
    const std::string text = readFile(keyFile);
    rsaapi_wire::BioPtr memory(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    EXPECT_TRUE(memory);
    const bool isPublic = text.find("PUBLIC KEY-----") != std::string::npos;
    rsaapi_wire::PkeyPtr key(
        isPublic ? PEM_read_bio_PUBKEY(memory.get(), nullptr, nullptr, nullptr)
                 : PEM_read_bio_PrivateKey(memory.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    EXPECT_TRUE(key) << keyFile;
    const std::string fingerprint = key ? tools_common::keyFingerprint(key.get()) : std::string();
    EXPECT_EQ(fingerprint.compare(0, 7, "SHA256:"), 0) << fingerprint;
    return fingerprint;
}

}  // namespace rsapw_test
