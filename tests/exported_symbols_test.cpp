// The shared library's dynamic symbol table holds exactly the entry points.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Demangled names of the symbols the library defines in its dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const std::string& library)
{
    const std::string command = "nm -D --defined-only --demangle '" + library + "'";
    std::set<std::string> names;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return names;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // "<address> <type> <name>"
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type;
        std::getline(fields >> std::ws, name);
        if (!name.empty()) {
            names.insert(name);
        }
    }
    pclose(pipe);
    return names;
}

TEST(ExportedSymbols, AreExactlyTheEntryPointsAndTheAssignment)
{
    const std::set<std::string> expected = {
        "TRsaAlgorithm::encrypt(AutoPassword const&, AutoPassword&, RsaKey const*)",
        "TRsaAlgorithm::decrypt(AutoPassword const&, AutoPassword&, RsaKey const*)",
        "TRsaAlgorithm::operator=(TRsaAlgorithm const&)",
    };
    EXPECT_EQ(definedDynamicSymbols(RSAAPI_SHARED_LIBRARY), expected);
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
