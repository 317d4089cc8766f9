// For tests: a shared library's dynamic symbols as nm shows them (demangled), and what the
// library imports from the platform, held to the list in docs/platform-contract.md. Linux (ELF).
#ifndef RSAAPI_TESTS_DYNAMIC_SYMBOLS_H
#define RSAAPI_TESTS_DYNAMIC_SYMBOLS_H

#include <set>
#include <string>

namespace rsaapi_test {

// The demangled names, without their version tags, of the symbols that `library` defines
// (`defined` true) or leaves undefined in its dynamic symbol table. Throws std::runtime_error
// when nm cannot be run on it.
std::set<std::string> dynamicSymbols(const std::string& library, bool defined);

// What `library` imports from the platform's libraries: its undefined dynamic symbols less those
// with a version tag of the C and C++ runtimes or OpenSSL, those that one of `otherLibraries`
// defines (libACE's; a sanitizer's runtime in a sanitized build), and the weak _ITM_* and
// __gmon_start__. `otherLibraries` is a list of paths separated by ':'.
std::set<std::string> platformImports(const std::string& library,
                                      const std::string& otherLibraries);

// The lines of the contract page's platform-imports block. Throws std::runtime_error when the
// page cannot be read or has no such block.
std::set<std::string> contractImports(const std::string& contractPage);

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_DYNAMIC_SYMBOLS_H
