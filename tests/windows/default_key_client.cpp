// A caller of the installed library that uses the process's default key, which the library
// fetches from the key server named in its routes file (RSAAPI_ROUTES): for windows-check.sh's
// end-to-end run under Wine against rsakeyd on Linux.
//   default_key_client encrypt PASSWORD     prints the ciphertext text
//   default_key_client decrypt CIPHERTEXT   prints the password
// Exit status 0, 1 when the library failed (its log records on standard error say why), 2 when
// misused.
#include <rsaapi.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    const bool encrypt = argc == 3 && std::strcmp(argv[1], "encrypt") == 0;
    if (argc != 3 || (!encrypt && std::strcmp(argv[1], "decrypt") != 0)) {
        std::fprintf(stderr, "usage: default_key_client encrypt PASSWORD | decrypt CIPHERTEXT\n");
        return 2;
    }
    const AutoPassword input(argv[2], static_cast<long>(std::strlen(argv[2])));
    AutoPassword output;
    const int result = encrypt ? TRsaAlgorithm::encrypt(input, output, nullptr)
                               : TRsaAlgorithm::decrypt(input, output, nullptr);
    if (result != 0) {
        std::fprintf(stderr, "default_key_client: the library failed (0x%x)\n",
                     static_cast<unsigned int>(result));
        return 1;
    }
    std::fwrite(output.getData(), 1, static_cast<std::size_t>(output.getLength()), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
