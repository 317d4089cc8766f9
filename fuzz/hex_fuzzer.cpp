// The hex text buffer: any text decodes to its bytes or stays verbatim, and any bytes survive
// toHex then fromHex.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cipher/hex_buffer.h"
#include "log_process.h"

namespace {

std::string contents(const AutoPasswordEx& record)
{
    return std::string(record.data, static_cast<std::size_t>(record.length));
}

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    LogProcess::setThreshold(6);  // odd-length texts would write a warning each
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    // Bytes to text and back.
    AutoPasswordEx bytes;
    bytes.data = new char[size + 1];
    std::memcpy(bytes.data, input.data(), size);
    bytes.length = static_cast<long>(size);
    bytes.toHex();
    check(bytes.length == 2 * static_cast<long>(size) && bytes.data[bytes.length] == '\0');
    if (size >= 1) {
        AutoPasswordEx decoded;
        decoded.fromHex(bytes.data, bytes.length);
        check(contents(decoded) == input);
    }

    // Text to bytes: decoded pairs, or the whole text verbatim.
    if (size >= 2) {
        AutoPasswordEx record;
        record.fromHex(input.data(), static_cast<long>(size));
        check(record.data[record.length] == '\0');
        if (record.length == static_cast<long>(size / 2)) {
            // Decoded: writing it out again gives the text's pairs in lower case.
            std::string pairs = input.substr(0, 2 * (size / 2));
            for (char& c : pairs) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            AutoPasswordEx again;
            again.data = new char[static_cast<std::size_t>(record.length) + 1];
            std::memcpy(again.data, record.data, static_cast<std::size_t>(record.length));
            again.length = record.length;
            again.toHex();
            check(contents(again) == pairs);
        } else {
            check(contents(record) == input);
        }
    }
    return 0;
}
