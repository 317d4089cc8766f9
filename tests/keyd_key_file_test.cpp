// The key server's key file: what it loads, and each refusal with its one-line reason.
#include "key_file.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

#include "keyd_limits.h"
#include "support/keyd_process.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::ScratchDir;
using rsakeyd::KeyFileProblem;
using rsakeyd::KeyFileResult;

// Copies the secret bytes into an ordinary string, so that the checks can compare them with the
// plain strings of a RsaKey and gtest can print both when they differ.
std::string textOf(const rsakeyd::SecretBytes& bytes)
{
    return std::string(bytes.view());
}

// gtest makes a new fixture object for each test, so each test has a scratch folder of its own and
// no mode, owner or access list set by one test reaches the next. The refusal tests put one file
// wrong in one way and hand the result to expectRefused.
class KeyFile : public ::testing::Test {
protected:
    // Runs the openssl tool with `arguments`; the test fails when it fails.
    void openssl(const std::string& arguments)
    {
        // The arguments reach a shell as they stand, so callers put their paths in single quotes.
        // A failing ASSERT marks the test failed but returns only from this helper; the caller
        // goes on.
        ASSERT_TRUE(rsaapi_test::shell(std::string("'") + OPENSSL_EXECUTABLE + "' " + arguments +
                                       " 2>/dev/null"))
            << arguments;
    }

    // `openssl pkey` writing `output` from the fixture, mode 0600.
    std::string converted(const std::string& fixture, const std::string& options,
                          const std::string& name)
    {
        const std::string path = dir.file(name);
        // What mode the tool gives its output depends on the umask and on what it writes. Setting
        // 0600 afterwards matters: a file left at 0644 would be refused as too open before its
        // content could show anything.
        openssl("pkey -in '" + rsaapi_test::dataPath(fixture) + "' " + options + " -out '" + path +
                "'");
        ::chmod(path.c_str(), 0600);
        return path;
    }

    // Gives the file at `path` the access list `text` (in acl_from_text's words): 0, or the
    // error (ENOTSUP where the file system has no access lists).
    static int giveAccessList(const std::string& path, const std::string& text)
    {
        // A list that does not parse gives EINVAL, not ENOTSUP, so a mistyped list fails the test
        // instead of skipping it.
        const acl_t list = acl_from_text(text.c_str());
        if (list == nullptr) {
            return EINVAL;
        }
        const int set = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, list);
        // Read before acl_free, which may change errno. The value means something only when
        // acl_set_file failed; on success the function returns 0 whatever errno holds.
        const int error = errno;
        acl_free(list);
        return set == 0 ? 0 : error;
    }

    // Checks the whole contract of a refusal: the kind of problem, a one-line reason that quotes
    // the path and holds `words`, and no key material. `words` is a fragment, so a test pins the
    // telling part of the reason and not its full wording. The checks are EXPECTs, so one failure
    // still shows the others.
    static void expectRefused(const KeyFileResult& result, KeyFileProblem problem,
                              const std::string& path, const std::string& words)
    {
        EXPECT_EQ(result.problem, problem) << result.reason;
        EXPECT_NE(result.reason.find("'" + path + "'"), std::string::npos) << result.reason;
        EXPECT_NE(result.reason.find(words), std::string::npos) << result.reason;
        EXPECT_EQ(result.reason.find('\n'), std::string::npos) << "one line";
        // Matters most where the file did hold a readable key, as with the 512-bit one: its
        // numbers must not be handed out beside the problem.
        EXPECT_EQ(result.key.modulus.size(), 0u) << "a refused file gives no key";
        EXPECT_EQ(result.key.privateExponent.size(), 0u);
    }

    ScratchDir dir;
};

TEST_F(KeyFile, LoadsPkcs8AndPkcs1KeysAsLowercaseHexNumbers)
{
    const RsaKey expected = rsaapi_test::loadKey("key_2048.pem");
    const std::string pkcs8 = rsaapi_test::copyKey(dir, "key_2048.pem", "pkcs8.pem");
    const std::string pkcs1 = converted("key_2048.pem", "-traditional", "pkcs1.pem");
    // Makes sure the two files really are of different formats. The searches cannot be confused:
    // "BEGIN PRIVATE KEY" does not occur in a PKCS #1 heading, where "RSA" stands between the
    // words.
    ASSERT_NE(rsaapi_test::readFile(pkcs1).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    ASSERT_NE(rsaapi_test::readFile(pkcs8).find("BEGIN PRIVATE KEY"), std::string::npos);

    for (const std::string& path : {pkcs8, pkcs1}) {
        SCOPED_TRACE(path);
        const KeyFileResult result = rsakeyd::loadKeyFile(path);
        ASSERT_EQ(result.problem, KeyFileProblem::none) << result.reason;
        EXPECT_EQ(textOf(result.key.modulus), expected.modulus);
        EXPECT_EQ(textOf(result.key.publicExponent), expected.publicExponent);
        EXPECT_EQ(textOf(result.key.privateExponent), expected.privateExponent);
        EXPECT_EQ(result.key.bits, 2048);
        // 2048 bits is the smallest size expected to load without a warning; the 1024-bit fixture
        // further down does get one.
        EXPECT_TRUE(result.warning.empty()) << result.warning;
    }
}

TEST_F(KeyFile, OwnerOnlyModesLoadAndAnyAccessForGroupOrOthersIsRefused)
{
    const std::string path = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    // Only the bits for group and others count: the owner's may lack write (0400) or include
    // execute (0700).
    for (const unsigned mode : {0600u, 0400u, 0700u}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(rsakeyd::loadKeyFile(path).problem, KeyFileProblem::none) << std::oct << mode;
    }
    // Every mode here sets at least one bit of 077. Read, write and execute each appear alone for
    // the group (0640, 0620, 0610) and for others (0604, 0602, 0601), so a check that left out a
    // single bit would be caught.
    for (const unsigned mode : {0644u, 0640u, 0660u, 0604u, 0602u, 0620u, 0610u, 0601u}) {
        // The trace shows the mode in decimal: 0644 appears as 420.
        SCOPED_TRACE(std::to_string(mode));
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        char text[8];
        // Writes the mode as four octal digits, 420 becoming "0644", the form the reason must use
        // after "permissions". Four digits and the terminator fit in the buffer.
        std::snprintf(text, sizeof text, "%04o", mode);
        expectRefused(rsakeyd::loadKeyFile(path), KeyFileProblem::tooOpen, path,
                      std::string("permissions ") + text);
    }
}

TEST_F(KeyFile, FileOfAnotherUserIsRefused)
{
    // Only a privileged process may give a file to another user, and the test needs an owner who
    // is not the user that loads the key.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file away";
    }
    const std::string path = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    expectRefused(rsakeyd::loadKeyFile(path), KeyFileProblem::wrongOwner, path, "uid 65534");
}

// A credential as systemd makes it where the file system has access lists: root's, mode 0400,
// with an entry that lets the service's user read it (the mode then shows the mask as 0440).
// That is accepted; a list that lets anyone else in, or lets the user write, is not.
TEST_F(KeyFile, CredentialThatAnAccessListLetsOnlyTheServerReadLoads)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to load the key as another user";
    }
    constexpr uid_t kServerUser = 65534;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the server's user reaches the file
    struct Case {
        const char* list;  // in acl_from_text's words; none: no list, only the mode
        // Used only when `list` is null; the 0 in the other cases is a filler.
        unsigned mode;
        bool loads;
    };
    // An access list's mask shows up as the group bits of the mode. The first list therefore reads
    // as 0440, the one with mask rw as 0460, and the one open to others as 0444. The mode alone
    // cannot tell the accepted list from the three refused ones that also read 0440; the loader
    // has to look at the entries.
    const Case cases[] = {
        {"u::r,u:65534:r,g::-,m::r,o::-", 0, true},
        {"u::r,u:65534:r,g::r,m::r,o::-", 0, false},           // the owning group reads too
        {"u::r,u:65534:r,u:1234:r,g::-,m::r,o::-", 0, false},  // and another user
        {"u::r,u:65534:r,g::-,g:1234:r,m::r,o::-", 0, false},  // and a named group
        {"u::r,u:65534:rw,g::-,m::rw,o::-", 0, false},         // the server may write it
        {"u::r,u:65534:r,g::-,m::r,o::r", 0, false},           // others read it
        {nullptr, 0444, false},                                // a mode alone for everyone
    };
    int index = 0;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.list != nullptr ? each.list : "mode 0444");
        // A new file for each case, credential0 onwards, so that no case inherits the list of the
        // one before.
        const std::string path =
            rsaapi_test::copyKey(dir, "key_2048.pem", "credential" + std::to_string(index++));
        ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
        if (each.list != nullptr) {
            const int error = giveAccessList(path, each.list);
            // Skipping leaves the test at once, so the last case, which needs no list, does not
            // run there either.
            if (error == ENOTSUP) {
                GTEST_SKIP() << "the scratch folder's file system has no access lists";
            }
            ASSERT_EQ(error, 0);
        } else {
            ASSERT_EQ(::chmod(path.c_str(), each.mode), 0);
        }
        // The file stays root's while the loader runs as uid 65534, so the first case also shows
        // that a key owned by root is accepted from a server that is not root. The lambda returns
        // a plain string, and the checks on it are made out here, back under the test's own user.
        const std::string outcome = rsaapi_test::runAs(kServerUser, kServerUser, [&path] {
            const KeyFileResult result = rsakeyd::loadKeyFile(path);
            return result.problem == KeyFileProblem::none ? std::string("loaded") : result.reason;
        });
        if (each.loads) {
            EXPECT_EQ(outcome, "loaded");
        } else {
            // Starts with the quote that closes the path, so the words must follow directly after
            // the file's name.
            EXPECT_NE(outcome.find("' are too open: group and others must have no access"),
                      std::string::npos)
                << outcome;
        }
    }
}

// An access list that names one user, not the server's own, lets that user read the key: the
// owner, loading it as the server, refuses it as too open, as it would a group-readable mode.
TEST_F(KeyFile, AccessListNamingOnlyAnotherUserIsTooOpen)
{
    // The list has to name someone other than the user running the test: 65534 as a rule, 65533
    // when the test itself runs as 65534.
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    const std::string path = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    // With 65534 this is the very list the previous test accepts. What differs is who loads the
    // file: there the named user is the server itself, here the server is the owner and the entry
    // lets in somebody else. No root is needed, since an owner may set the list of its own file.
    const std::string text = "u::r,u:" + std::to_string(other) + ":r,g::-,m::r,o::-";
    const int error = giveAccessList(path, text);
    if (error == ENOTSUP) {
        GTEST_SKIP() << "the scratch folder's file system has no access lists";
    }
    ASSERT_EQ(error, 0);
    expectRefused(rsakeyd::loadKeyFile(path), KeyFileProblem::tooOpen, path,
                  "are too open: group and others must have no access");
}

TEST_F(KeyFile, ModulusUnder1024BitsIsRefusedAndUnder2048Warns)
{
    const std::string small = rsaapi_test::copyKey(dir, "key_512.pem", "small.pem");
    expectRefused(rsakeyd::loadKeyFile(small), KeyFileProblem::tooSmall, small, "512 bits");

    // 1024 bits lies exactly on the lower bound: not refused, but still under 2048 and so warned
    // about. The key must come out complete despite the warning.
    const std::string medium = rsaapi_test::copyKey(dir, "key_1024_a.pem", "medium.pem");
    const KeyFileResult result = rsakeyd::loadKeyFile(medium);
    ASSERT_EQ(result.problem, KeyFileProblem::none) << result.reason;
    EXPECT_EQ(result.key.bits, 1024);
    EXPECT_NE(result.warning.find("1024 bits"), std::string::npos) << result.warning;
    EXPECT_EQ(textOf(result.key.modulus), rsaapi_test::loadKey("key_1024_a.pem").modulus);
}

TEST_F(KeyFile, KeysThatAreNotRsaArePrivateKeysOfAnotherKind)
{
    struct Case {
        const char* name;
        const char* generate;
    };
    // All three are well-formed private keys, so they must be reported as notRsa and not as
    // notPrivateKey. The RSA-PSS key has 1024 bits, enough to pass the size bound, which leaves
    // its kind as the only ground for refusal.
    const Case cases[] = {
        {"ec.pem", "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
        {"ed25519.pem", "genpkey -algorithm ED25519"},
        // RSA-PSS keys may only sign: they cannot decrypt PKCS #1 v1.5 blocks.
        {"rsa_pss.pem", "genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string path = dir.file(each.name);
        openssl(std::string(each.generate) + " -out '" + path + "'");
        ::chmod(path.c_str(), 0600);
        expectRefused(rsakeyd::loadKeyFile(path), KeyFileProblem::notRsa, path, "not an RSA key");
    }
}

TEST_F(KeyFile, FilesWithoutAPrivateKeyAreRefused)
{
    // A valid PEM file made from a good key, but holding only its public half: having a PEM block
    // is not enough.
    const std::string publicOnly = converted("key_2048.pem", "-pubout", "public.pem");
    expectRefused(rsakeyd::loadKeyFile(publicOnly), KeyFileProblem::notPrivateKey, publicOnly,
                  "no PEM private key");

    struct Case {
        const char* name;
        std::string text;
    };
    // The torn file keeps the BEGIN line and part of the body but loses the END line, as after a
    // copy that was cut short.
    const Case cases[] = {
        {"empty.pem", ""},
        {"garbage.pem", "this is not a key\n\x01\x02\xff"},
        {"torn.pem", rsaapi_test::readFile(rsaapi_test::dataPath("key_2048.pem")).substr(0, 900)},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string path = dir.file(each.name);
        rsaapi_test::writeFile(path, each.text, 0600);
        expectRefused(rsakeyd::loadKeyFile(path), KeyFileProblem::notPrivateKey, path,
                      "no PEM private key");
    }
}

TEST_F(KeyFile, EncryptedKeyIsRefusedWithWhatToDo)
{
    // Without -traditional the tool writes an encrypted PKCS #8 block. It has a problem value of
    // its own, so that a locked key is not mistaken for a file with no key in it.
    const std::string path =
        converted("key_2048.pem", "-aes256 -passout pass:secret", "encrypted.pem");
    expectRefused(rsakeyd::loadKeyFile(path), KeyFileProblem::encrypted, path, "is encrypted");
}

TEST_F(KeyFile, KeyWhoseNumbersDoNotFitIsRefused)
{
    // The fixture's numbers with the private exponent changed: every part is there, but they
    // no longer make a key.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_file(rsaapi_test::dataPath("key_2048.pem").c_str(), "r"), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> good(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    ASSERT_TRUE(good);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          &OSSL_PARAM_BLD_free);
    // The builder keeps only pointers to the numbers pushed into it, so they must all stay alive
    // until OSSL_PARAM_BLD_to_param has copied them. Holding them here, outside the loop, does
    // that and clears them at the end.
    std::vector<std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>> numbers;
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
          OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        // Starting from null makes OpenSSL allocate the number. The vector takes it over at once,
        // before a later ASSERT can leave the test.
        BIGNUM* number = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(good.get(), name, &number), 1) << name;
        numbers.emplace_back(number, &BN_clear_free);
        if (std::string(name) == OSSL_PKEY_PARAM_RSA_D) {
            // A valid private exponent is odd, and adding 2 keeps it so; the number still looks
            // plausible by itself. Only checking it against the other parts shows the damage.
            BN_add_word(number, 2);
        }
        ASSERT_EQ(OSSL_PARAM_BLD_push_BN(build.get(), name, number), 1);
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(build.get()), &OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(context.get()), 1);
    // Building the key from its numbers succeeds although they do not fit together, so the damaged
    // key can be written out, and finding the damage is left to loadKeyFile.
    ASSERT_EQ(EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_KEYPAIR, params.get()), 1);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> bad(raw, &EVP_PKEY_free);

    const std::string path = dir.file("damaged.pem");
    {
        // The inner scope frees the BIO, which flushes and closes the file, before loadKeyFile
        // reads it. Without it the loader could see an empty or partial file and refuse it for
        // another reason.
        std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(path.c_str(), "w"), &BIO_free);
        ASSERT_EQ(PEM_write_bio_PrivateKey(out.get(), bad.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr),
                  1);
    }
    ::chmod(path.c_str(), 0600);
    expectRefused(rsakeyd::loadKeyFile(path), KeyFileProblem::inconsistent, path, "damaged");
}

TEST_F(KeyFile, WhatIsNotARegularFileOfKeySizeIsRefused)
{
    const std::string missing = dir.file("missing.pem");
    expectRefused(rsakeyd::loadKeyFile(missing), KeyFileProblem::unreadable, missing,
                  "No such file");

    const std::string folder = dir.file("folder");
    // Mode 0700 would pass the permission check, so the folder is refused for what it is. It
    // shares the value `unreadable` with the missing file; only the words of the reason tell the
    // two apart.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    expectRefused(rsakeyd::loadKeyFile(folder), KeyFileProblem::unreadable, folder,
                  "not a regular file");

    // A real key, followed by enough comment to pass any key file's size.
    const std::string large = dir.file("large.pem");
    rsaapi_test::writeFile(large,
                           rsaapi_test::readFile(rsaapi_test::dataPath("key_2048.pem")) +
                               std::string(70000, '#'),
                           0600);
    expectRefused(rsakeyd::loadKeyFile(large), KeyFileProblem::tooLarge, large, "larger than");
}

// The bound is the size of the largest key file read: a file of exactly that size loads, one
// byte more is refused.
TEST_F(KeyFile, KeyFileOfExactlyTheBoundLoadsAndOneByteMoreIsRefused)
{
    const std::string keyText = rsaapi_test::readFile(rsaapi_test::dataPath("key_2048.pem"));
    // Padding can only lengthen the text. If the fixture were already over the bound, `padded`
    // would return it unchanged and neither size below would be exact.
    ASSERT_LT(keyText.size(), rsakeyd::kMaxKeyFileBytes);
    // A real key, followed by comment lines up to `size` bytes.
    const auto padded = [&](std::size_t size) {
        std::string text = keyText;
        while (text.size() < size) {
            // Takes at most 64 bytes a turn, newline included, and never more than are left, so
            // the text ends at exactly `size`. With 130 bytes to fill, the turns add 64, 64 and 2
            // (one '#' and a newline); with a single byte left, just the newline. The loop
            // condition keeps `line` at 1 or more, so `line - 1` cannot wrap.
            const std::size_t line = std::min<std::size_t>(64, size - text.size());
            text += std::string(line - 1, '#') + "\n";
        }
        return text;
    };
    const std::string exact = dir.file("exact.pem");
    rsaapi_test::writeFile(exact, padded(rsakeyd::kMaxKeyFileBytes), 0600);
    const KeyFileResult loaded = rsakeyd::loadKeyFile(exact);
    EXPECT_EQ(loaded.problem, KeyFileProblem::none) << loaded.reason;
    EXPECT_EQ(textOf(loaded.key.modulus), rsaapi_test::loadKey("key_2048.pem").modulus);

    const std::string over = dir.file("over.pem");
    // The same key and the same kind of padding, one byte longer: only the size can make the
    // outcome differ from the file above.
    rsaapi_test::writeFile(over, padded(rsakeyd::kMaxKeyFileBytes + 1), 0600);
    expectRefused(rsakeyd::loadKeyFile(over), KeyFileProblem::tooLarge, over,
                  "larger than " + std::to_string(rsakeyd::kMaxKeyFileBytes) + " bytes");
}

TEST_F(KeyFile, ReasonShowsControlCharactersOfThePathAsQuestionMarks)
{
    // The file is never created, so the load fails as unreadable and the reason has to quote this
    // path. expectRefused would not do here, as it looks for the path unchanged.
    const std::string path = dir.file("bad\nname.pem");
    const KeyFileResult result = rsakeyd::loadKeyFile(path);
    EXPECT_EQ(result.problem, KeyFileProblem::unreadable);
    EXPECT_NE(result.reason.find("bad?name.pem"), std::string::npos) << result.reason;
    // A newline carried over from a file name would split the reason in two, and the second part
    // could pass for a record of its own in a log.
    EXPECT_EQ(result.reason.find('\n'), std::string::npos);
}

}  // namespace
