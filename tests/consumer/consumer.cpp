// A caller of the installed library: encrypts a password with the key given as three hexadecimal
// arguments (modulus, public exponent, private exponent) and decrypts it again.
#include <rsaapi.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: consumer MODULUS PUBLIC_EXPONENT PRIVATE_EXPONENT\n");
        return 2;
    }
    const RsaKey key{argv[1], argv[2], argv[3]};
    const std::string password("caller\0password", 15);

    AutoPassword text;
    AutoPassword back;
    if (TRsaAlgorithm::encrypt(AutoPassword(password), text, &key) != 0 ||
        TRsaAlgorithm::decrypt(text, back, &key) != 0) {
        std::fprintf(stderr, "consumer: the library failed\n");
        return 1;
    }
    const bool same =
        std::string(back.getData(), static_cast<std::size_t>(back.getLength())) == password;
    std::printf("consumer: %ld characters of ciphertext, round trip %s\n", text.getLength(),
                same ? "exact" : "WRONG");
    return same ? 0 : 1;
}
