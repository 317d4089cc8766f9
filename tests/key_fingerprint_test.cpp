// The fingerprint both programs show for a key: ssh-keygen's, for every form of a key file, and
// none for a key that is not RSA.
#include "key_fingerprint.h"

#include <gtest/gtest.h>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "openssl_holders.h"
#include "support/child_process.h"
#include "support/keyd_process.h"
#include "support/ssh_fingerprint.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::PemKeyForm;

using Pkey = rsaapi_wire::PkeyPtr;

// The key in a PEM file of `form`, or none.
Pkey loadPem(const std::string& path, PemKeyForm form)
{
    const int selection = form == PemKeyForm::privateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    const std::string text = rsaapi_test::readFile(path);
    EVP_PKEY* raw = nullptr;
    const std::unique_ptr<OSSL_DECODER_CTX, rsaapi_wire::DecoderCtxFree> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", selection, nullptr, nullptr));
    auto data = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t length = text.size();
    const bool decoded = decoder && OSSL_DECODER_from_data(decoder.get(), &data, &length) == 1;
    Pkey key(raw);
    return decoded ? std::move(key) : Pkey();
}

// A new RSA-PSS key of 1024 bits, or none.
Pkey rsaPssKey()
{
    const std::unique_ptr<EVP_PKEY_CTX, rsaapi_wire::PkeyCtxFree> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
    EVP_PKEY* raw = nullptr;
    const bool made = context && EVP_PKEY_keygen_init(context.get()) == 1 &&
                      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 1024) == 1 &&
                      EVP_PKEY_generate(context.get(), &raw) == 1;
    Pkey key(raw);
    return made ? std::move(key) : Pkey();
}

// Runs the openssl tool with `arguments`; the test fails when it fails.
void openssl(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{OPENSSL_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const rsaapi_test::ChildProcess::Result result = rsaapi_test::runProgram(argv, "");
    EXPECT_TRUE(result.exited && result.status == 0) << result.err;
}

class KeyFingerprint : public ::testing::Test {
protected:
    // The private key file `name` in the scratch folder, mode 0600: the fixture `fixture`, or a
    // new key made by the openssl tool from `keygenOptions` when `fixture` is empty.
    std::string privateKey(const std::string& fixture,
                           const std::vector<std::string>& keygenOptions, const std::string& name)
    {
        const std::string path = dir.file(name);
        if (fixture.empty()) {
            std::vector<std::string> arguments{"genpkey", "-algorithm", "RSA", "-out", path};
            arguments.insert(arguments.end(), keygenOptions.begin(), keygenOptions.end());
            openssl(arguments);
        } else {
            rsaapi_test::writeFile(path, rsaapi_test::readFile(rsaapi_test::dataPath(fixture)),
                                   0600);
        }
        return path;
    }

    rsaapi_test::ScratchDir dir;
};

// Each key in each PEM form: our fingerprint is ssh-keygen's. The new key's exponent has the top
// bit of its first byte set, as every modulus has, so both SSH mpints need their zero byte.
TEST_F(KeyFingerprint, IsSshKeygensForEveryFormOfTheKeyFile)
{
    struct Key {
        const char* name;
        const char* fixture;  // empty: made here with `options`
        std::vector<std::string> options;
    };
    const std::vector<Key> keys = {
        {"1024", "key_1024_a.pem", {}},
        {"2048", "key_2048.pem", {}},
        {"1024, e = 0x800001",
         "",
         {"-pkeyopt", "rsa_keygen_bits:1024", "-pkeyopt", "rsa_keygen_pubexp:8388609"}},
    };
    struct Form {
        const char* name;
        std::vector<std::string> opensslArguments;  // from the private key file
        PemKeyForm form;
    };
    const std::vector<Form> forms = {
        {"PKCS #8 private key", {"pkey"}, PemKeyForm::privateKey},
        {"PKCS #1 private key", {"rsa", "-traditional"}, PemKeyForm::privateKey},
        {"SubjectPublicKeyInfo", {"pkey", "-pubout"}, PemKeyForm::subjectPublicKeyInfo},
        {"PKCS #1 public key", {"rsa", "-RSAPublicKey_out"}, PemKeyForm::pkcs1PublicKey},
    };
    std::vector<std::string> seen;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE(keys[k].name);
        const std::string source =
            privateKey(keys[k].fixture, keys[k].options, "key" + std::to_string(k) + ".pem");
        std::string first;
        for (std::size_t f = 0; f < forms.size(); ++f) {
            SCOPED_TRACE(forms[f].name);
            const std::string file = dir.file(std::to_string(k) + "-" + std::to_string(f) + ".pem");
            std::vector<std::string> arguments = forms[f].opensslArguments;
            arguments.insert(arguments.end(), {"-in", source, "-out", file});
            openssl(arguments);
            ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
            const Pkey key = loadPem(file, forms[f].form);
            ASSERT_TRUE(key) << rsaapi_test::readFile(file);
            ERR_clear_error();

            const std::string fingerprint = tools_common::keyFingerprint(key.get());
            EXPECT_EQ(ERR_peek_error(), 0u);
            EXPECT_EQ(fingerprint, rsaapi_test::sshKeygenFingerprint(file, forms[f].form));
            EXPECT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;
            if (f == 0) {
                first = fingerprint;
            }
            EXPECT_EQ(fingerprint, first) << "a private key and its public half";
        }
        seen.push_back(first);
    }
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[0], seen[2]);
    EXPECT_NE(seen[1], seen[2]);
}

// What is not an RSA key has no fingerprint (ssh-keygen's would be of another form), and leaves no
// error behind.
TEST_F(KeyFingerprint, IsEmptyForAKeyThatIsNotRsa)
{
    struct Case {
        const char* name;
        Pkey key;
    };
    Case cases[] = {
        {"none", Pkey()},
        {"EC P-256", Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"))},
        {"Ed25519", Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))},
        {"RSA-PSS", rsaPssKey()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) != "none") {
            ASSERT_TRUE(c.key);
        }
        ERR_clear_error();
        EXPECT_EQ(tools_common::keyFingerprint(c.key.get()), "");
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

}  // namespace
