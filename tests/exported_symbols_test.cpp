// The shared library's dynamic symbol table holds exactly the entry points, and it imports from
// the platform exactly what docs/platform-contract.md lists.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <iterator>
#include <set>
#include <string>

#include "support/dynamic_symbols.h"

namespace {

TEST(ExportedSymbols, AreExactlyTheEntryPointsAndTheAssignment)
{
    const std::set<std::string> expected = {
        "TRsaAlgorithm::encrypt(AutoPassword const&, AutoPassword&, RsaKey const*)",
        "TRsaAlgorithm::decrypt(AutoPassword const&, AutoPassword&, RsaKey const*)",
        "TRsaAlgorithm::operator=(TRsaAlgorithm const&)",
    };
    EXPECT_EQ(rsaapi_test::dynamicSymbols(RSAAPI_SHARED_LIBRARY, true), expected);
}

TEST(ExportedSymbols, ImportsFromThePlatformAreExactlyTheContract)
{
    const std::set<std::string> listed = rsaapi_test::contractImports(RSAAPI_PLATFORM_CONTRACT);
    ASSERT_FALSE(listed.empty());
    std::set<std::string> imports =
        rsaapi_test::platformImports(RSAAPI_SHARED_LIBRARY, RSAAPI_OTHER_LIBRARIES);
#if defined(RSAAPI_SANITIZE_UNDEFINED)
    // The undefined-behaviour sanitizer checks dynamic types: it adds references to the typeinfo
    // of the platform's classes that the library's code does not make.
    for (auto name = imports.begin(); name != imports.end();) {
        name = name->rfind("typeinfo for ", 0) == 0 ? imports.erase(name) : std::next(name);
    }
#endif
    EXPECT_EQ(imports, listed)
        << "what librsaapi imports from the platform differs from " RSAAPI_PLATFORM_CONTRACT;
}

TEST(ExportedSymbols, ResolveWhenTheLibraryIsLoaded)
{
    void* handle = dlopen(RSAAPI_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* mangled : {"_ZN13TRsaAlgorithm7encryptERK12AutoPasswordRS0_PK6RsaKey",
                                "_ZN13TRsaAlgorithm7decryptERK12AutoPasswordRS0_PK6RsaKey",
                                "_ZN13TRsaAlgorithmaSERKS_"}) {
        EXPECT_NE(dlsym(handle, mangled), nullptr) << mangled;
    }
    // Left loaded: unloading would also unload the message library, whose static data then
    // shows as lost.
}

}  // namespace
