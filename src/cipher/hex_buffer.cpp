#include "cipher/hex_buffer.h"

#include <ace/OS_NS_stdio.h>
#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <new>

#include "runtime/log_call.h"

namespace {

// The value of a hexadecimal digit, or -1 for any other byte.
int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

AutoPasswordEx::~AutoPasswordEx()
{
    release();
}

void AutoPasswordEx::release()
{
    if (data != nullptr) {
        // Bytes past `length` are zero in every buffer that reaches a record.
        OPENSSL_cleanse(data, length > 0 ? static_cast<std::size_t>(length) : 0);
        delete[] data;
        data = nullptr;
    }
}

void AutoPasswordEx::toHex()
{
    if (data == nullptr) {
        return;
    }
    if (length > LONG_MAX / 2) {
        // The text could not be counted in a long.
        throw std::bad_alloc();
    }
    const long digits = 2 * length;
    char* text = new char[static_cast<std::size_t>(digits) + 1];
    text[digits] = '\0';
    for (long i = 0; i < length; ++i) {
        // Two digits and a terminator, which the next byte's digits overwrite.
        ACE_OS::snprintf(text + 2 * i, 3, "%02x",
                         static_cast<unsigned int>(static_cast<unsigned char>(data[i])));
    }
    release();
    data = text;
    length = digits;
}

void oddLengthWarning(long len, char (&text)[100])
{
    ACE_OS::snprintf(text, sizeof text, "[fromHex]0 != len %% 2, len = %ld, ", len);
}

void AutoPasswordEx::fromHex(const char* szHexStr, long len)
{
    char warning[100] = {};
    if (len % 2 != 0) {
        oddLengthWarning(len, warning);
        RSAAPI_LOG_WARNING(warning);
    }

    release();
    const long half = len / 2;
    data = new char[static_cast<std::size_t>(half) + 1];
    data[half] = '\0';
    length = half;
    for (long i = 0; i < half; ++i) {
        const int high = hexDigitValue(szHexStr[2 * i]);
        const int low = hexDigitValue(szHexStr[2 * i + 1]);
        if (high < 0 || low < 0) {
            // Not hexadecimal throughout: keep the text itself.
            release();
            length = 0;
            data = new char[static_cast<std::size_t>(len) + 1];
            std::memcpy(data, szHexStr, static_cast<std::size_t>(len));
            data[len] = '\0';
            length = len;
            return;
        }
        data[i] = static_cast<char>(high * 16 + low);
    }
}
