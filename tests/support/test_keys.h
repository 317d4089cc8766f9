// Keys for tests: the PEM fixtures in tests/data, as RsaKey texts, and keys made on the spot.
#ifndef RSAAPI_TESTS_TEST_KEYS_H
#define RSAAPI_TESTS_TEST_KEYS_H

#include <string>

#include "rsaapi.h"

namespace rsaapi_test {

// The path of a file in the test data folder.
std::string dataPath(const std::string& name);

// The key in a PEM fixture (key_512.pem, key_1024_a.pem, key_1024_b.pem, key_2048.pem).
RsaKey loadKey(const std::string& pemName);

// A fresh key whose modulus has exactly `bits` bits (any size from 64 up, below the 512 that key
// generators accept too). With a `privateExponent`, d is that number and e its inverse; otherwise
// e is 65537.
RsaKey makeKey(int bits, unsigned long privateExponent = 0);

// The modulus length in bytes (k) of a key.
int modulusBytes(const RsaKey& key);

// The bytes of a holder as a string.
std::string bytesOf(const AutoPassword& holder);

// What an output holder holds before a call that must leave it untouched.
extern const std::string kPrevious;

// Lowercase hexadecimal text of the bytes, and back.
std::string toHexText(const std::string& bytes);
std::string fromHexText(const std::string& text);

// `count` bytes of a fixed pattern that holds zero bytes and every other byte value.
std::string patternBytes(std::size_t count, unsigned seed = 1);

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_TEST_KEYS_H
