// For tests: the bytes of a message's octet string as text. Unix only. Any thread.
#ifndef RSAAPI_TESTS_OCTETS_TEXT_H
#define RSAAPI_TESTS_OCTETS_TEXT_H

#include <string>

class AsnOcts;

namespace rsaapi_test {

// The octet string's bytes; empty when it holds none.
std::string textOf(const AsnOcts& octets);

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_OCTETS_TEXT_H
