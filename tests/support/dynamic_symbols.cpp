/*
 * Lists a shared library's dynamic symbols by running nm and reading its text output.
 * platformImports takes the undefined ones and drops those explained by a runtime's version tag,
 * by another library's definitions or by weak startup hooks. contractImports reads the expected
 * names from a marked block of a page, as a set of the same form, so that a test can compare the
 * two.
 */
#include "support/dynamic_symbols.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace rsaapi_test {
namespace {

struct Symbol {
    char type;
    std::string name;
    std::string version;  // empty when it has none
};

struct PipeCloser {
    void operator()(FILE* pipe) const { pclose(pipe); }
};

// nm's lines: "[address] type name[@version]", the address missing for undefined symbols.
std::vector<Symbol> readSymbols(const std::string& library, bool defined)
{
    const std::string command = std::string("nm -D --demangle ") +
                                (defined ? "--defined-only" : "--undefined-only") + " '" + library +
                                "' 2>/dev/null";
    const std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
    if (!pipe) {
        throw std::runtime_error("cannot run " + command);
    }
    std::vector<Symbol> symbols;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        std::string type = first;
        if (first.size() > 1) {  // an address, then the type
            fields >> type;
        }
        std::string name;
        // The whole rest of the line, because demangled names such as "f(unsigned int)" contain
        // spaces.
        std::getline(fields >> std::ws, name);
        if (type.size() != 1 || name.empty()) {
            continue;
        }
        const std::string::size_type at = name.find('@');
        std::string version;
        if (at != std::string::npos) {
            // One or two '@' may stand before the version: in "foo@@V1" the first is at 3 and the
            // version starts at 5, leaving "foo" and "V1".
            version = name.substr(name.find_first_not_of('@', at));
            name.erase(at);
        }
        symbols.push_back(Symbol{type[0], name, version});
    }
    return symbols;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::set<std::string> dynamicSymbols(const std::string& library, bool defined)
{
    std::set<std::string> names;
    for (const Symbol& symbol : readSymbols(library, defined)) {
        names.insert(symbol.name);
    }
    // nm's error output is discarded and its exit status not looked at, so an empty list is what
    // tells of a failure.
    if (names.empty()) {
        throw std::runtime_error("nm found no dynamic symbols in " + library);
    }
    return names;
}

std::set<std::string> platformImports(const std::string& library, const std::string& otherLibraries)
{
    std::set<std::string> others;
    std::istringstream paths(otherLibraries);
    std::string path;
    while (std::getline(paths, path, ':')) {
        // Empty parts, as in "a::b" or an empty list, are passed over; a path without defined
        // symbols throws.
        if (!path.empty()) {
            const std::set<std::string> defined = dynamicSymbols(path, true);
            others.insert(defined.begin(), defined.end());
        }
    }
    std::set<std::string> imports;
    for (const Symbol& symbol : readSymbols(library, false)) {
        bool runtime = false;
        // The tag decides, not the name: malloc with GLIBC_2.2.5 is left out, while an untagged
        // symbol stays unless another rule drops it.
        for (const char* tag : {"GLIBC_", "GLIBCXX_", "CXXABI_", "GCC_", "OPENSSL_"}) {
            runtime = runtime || startsWith(symbol.version, tag);
        }
        // Only the weak type 'w' is excused: a strong reference to the same name is still listed.
        const bool weakStartup = symbol.type == 'w' && (startsWith(symbol.name, "_ITM_") ||
                                                        symbol.name == "__gmon_start__");
        if (!runtime && !weakStartup && others.count(symbol.name) == 0) {
            imports.insert(symbol.name);
        }
    }
    return imports;
}

std::set<std::string> contractImports(const std::string& contractPage)
{
    std::ifstream page(contractPage);
    if (!page) {
        throw std::runtime_error("cannot read " + contractPage);
    }
    std::set<std::string> listed;
    bool inBlock = false;
    bool found = false;
    std::string line;
    while (std::getline(page, line)) {
        if (line == "```text platform-imports") {
            // The names of several such blocks are gathered in one set. `found` stays true after a
            // block closes, so an empty block gives an empty set and not an error.
            inBlock = found = true;
        } else if (inBlock && line == "```") {
            inBlock = false;
        } else if (inBlock && !line.empty()) {
            listed.insert(line);
        }
    }
    if (!found) {
        throw std::runtime_error(contractPage + " has no platform-imports block");
    }
    return listed;
}

}  // namespace rsaapi_test
