// The ciphertext checked against the openssl command-line tool's own PKCS #1 v1.5 code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "rsaapi.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::bytesOf;

// Checks the library and openssl pkeyutl against each other in both directions under one RSA key:
// what one side encrypts, the other must decrypt. The tool works on a single block per run, so
// each test cuts its data into blocks, passes them through files in a scratch directory of its
// own, and joins the results in order. The library takes the key as loaded texts, the tool as the
// path of the same PEM file.
class OpensslTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char pattern[] = "/tmp/rsaapi-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    static void writeFile(const std::string& file, const std::string& bytes)
    {
        // The stream closes on return, which flushes the bytes before the tool opens the file.
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static std::string readFile(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs `openssl pkeyutl` with PKCS #1 v1.5 padding on one file; false if the tool fails.
    bool pkeyutl(const std::string& operation, const std::string& in, const std::string& out) const
    {
        const std::string command = std::string("'") + OPENSSL_EXECUTABLE + "' pkeyutl " +
                                    operation + " -inkey '" + rsaapi_test::dataPath(kPem) +
                                    "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + in + "' -out '" +
                                    out + "' 2>/dev/null";
        return std::system(command.c_str()) == 0;
    }

    static constexpr const char* kPem = "key_1024_a.pem";
    static constexpr std::size_t kBlock = 128;
    const RsaKey key = rsaapi_test::loadKey(kPem);
    // Longer than two blocks can carry: at most 117 bytes fit in each, so 300 split into 117, 117
    // and 66.
    const std::string password = rsaapi_test::patternBytes(300);

private:
    std::string m_dir;
};

TEST_F(OpensslTool, DecryptsEachBlockOfTheLibrarysCiphertextToThePassword)
{
    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword(password), text, &key), 0);
    const std::string raw = rsaapi_test::fromHexText(bytesOf(text));
    ASSERT_EQ(raw.size(), 3 * kBlock);

    std::string decrypted;
    for (std::size_t i = 0; i < raw.size() / kBlock; ++i) {
        const std::string in = path("block" + std::to_string(i));
        const std::string out = in + ".plain";
        writeFile(in, raw.substr(i * kBlock, kBlock));
        ASSERT_TRUE(pkeyutl("-decrypt", in, out)) << "block " << i;
        decrypted += readFile(out);
    }
    EXPECT_EQ(decrypted, password);
}

TEST_F(OpensslTool, LibraryDecryptsBlocksTheToolEncrypted)
{
    std::string raw;
    // PKCS #1 v1.5 padding takes at least 11 bytes of a block, so pieces start at 0, 117 and 234.
    for (std::size_t offset = 0, i = 0; offset < password.size(); offset += kBlock - 11, ++i) {
        const std::string in = path("piece" + std::to_string(i));
        const std::string out = in + ".cipher";
        writeFile(in, password.substr(offset, kBlock - 11));
        ASSERT_TRUE(pkeyutl("-encrypt", in, out)) << "piece " << i;
        raw += readFile(out);
    }
    ASSERT_EQ(raw.size(), 3 * kBlock);

    // decrypt must accept the same ciphertext as 768 hexadecimal characters and as 384 raw bytes.
    for (const std::string& input : {rsaapi_test::toHexText(raw), raw}) {
        AutoPassword decrypted;
        ASSERT_EQ(TRsaAlgorithm::decrypt(AutoPassword(input), decrypted, &key), 0);
        EXPECT_EQ(bytesOf(decrypted), password);
    }
}

}  // namespace
