// The Windows library entry of the DLL as built, unchanged: it runs with DLL_PROCESS_ATTACH when a
// process loads the DLL and with DLL_PROCESS_DETACH when it frees it. The test finds DllMain in
// the DLL's COFF symbol table and, once the loader has mapped the DLL (its load notification comes
// before the entry runs), puts a breakpoint there that records each call and lets it go on.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The suite runs in this build with a 32-bit long and 32-bit pointers, as on the library's hosts.
static_assert(sizeof(long) == 4 && sizeof(void*) == 4, "a 32-bit Windows build");

namespace {

// The RVA of a symbol in a PE image's COFF symbol table, or 0 when it is not there.
std::uint32_t symbolRva(const std::string& path, const std::string& symbol)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    const auto read = [&image](std::size_t offset, void* to, std::size_t size) {
        if (offset + size > image.size()) {
            return false;
        }
        std::memcpy(to, image.data() + offset, size);
        return true;
    };
    IMAGE_DOS_HEADER dos;
    IMAGE_FILE_HEADER header;
    if (!read(0, &dos, sizeof dos) ||
        !read(static_cast<std::size_t>(dos.e_lfanew) + 4, &header, sizeof header)) {
        return 0;
    }
    const std::size_t sections =
        static_cast<std::size_t>(dos.e_lfanew) + 4 + sizeof header + header.SizeOfOptionalHeader;
    const std::size_t symbols = header.PointerToSymbolTable;
    const std::size_t strings = symbols + std::size_t{18} * header.NumberOfSymbols;
    for (std::size_t i = 0; i < header.NumberOfSymbols; ++i) {
        IMAGE_SYMBOL entry;
        if (!read(symbols + 18 * i, &entry, 18)) {
            return 0;
        }
        std::string name;
        if (entry.N.Name.Short != 0) {
            name.assign(reinterpret_cast<const char*>(entry.N.ShortName),
                        strnlen(reinterpret_cast<const char*>(entry.N.ShortName), 8));
        } else if (strings + entry.N.Name.Long < image.size()) {
            name = image.data() + strings + entry.N.Name.Long;
        }
        if (name == symbol && entry.SectionNumber > 0) {
            IMAGE_SECTION_HEADER section;
            if (!read(sections + sizeof section * static_cast<std::size_t>(entry.SectionNumber - 1),
                      &section, sizeof section)) {
                return 0;
            }
            return section.VirtualAddress + entry.Value;
        }
        i += entry.NumberOfAuxSymbols;
    }
    return 0;
}

// One call of the entry as the breakpoint saw it.
struct EntryCall {
    void* instance;
    DWORD reason;
    void* reserved;
};

// What the breakpoint shares with the test; one probe at a time in the process.
constexpr std::size_t kMaxCalls = 64;
EntryCall g_calls[kMaxCalls];
std::atomic<std::size_t> g_callCount{0};
std::atomic<unsigned char*> g_entry{nullptr};
unsigned char g_originalByte = 0;
std::wstring g_dllName;
thread_local bool t_rearm = false;

constexpr unsigned char kBreakpoint = 0xCC;  // int3
constexpr DWORD kTrapFlag = 0x100;

void writeCode(unsigned char* at, unsigned char byte)
{
    DWORD previous = 0;
    VirtualProtect(at, 1, PAGE_EXECUTE_READWRITE, &previous);
    *at = byte;
    VirtualProtect(at, 1, previous, &previous);
    FlushInstructionCache(GetCurrentProcess(), at, 1);
}

// At the breakpoint: records the call (stdcall, so the arguments follow the return address), puts
// the first byte back and steps over it; after that one step, arms the breakpoint again.
LONG CALLBACK onException(EXCEPTION_POINTERS* info)
{
    unsigned char* entry = g_entry.load();
    CONTEXT& context = *info->ContextRecord;
    const auto at = reinterpret_cast<unsigned char*>(info->ExceptionRecord->ExceptionAddress);
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_BREAKPOINT && entry != nullptr &&
        (at == entry || at == entry + 1)) {
        const auto* stack = reinterpret_cast<const std::uintptr_t*>(context.Esp);
        const std::size_t n = g_callCount.load();
        if (n < kMaxCalls) {
            g_calls[n] = EntryCall{reinterpret_cast<void*>(stack[1]), static_cast<DWORD>(stack[2]),
                                   reinterpret_cast<void*>(stack[3])};
            g_callCount.store(n + 1);
        }
        writeCode(entry, g_originalByte);
        context.Eip = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(entry));
        context.EFlags |= kTrapFlag;
        t_rearm = true;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_SINGLE_STEP && t_rearm) {
        t_rearm = false;
        context.EFlags &= ~kTrapFlag;
        if (entry != nullptr) {
            writeCode(entry, kBreakpoint);
        }
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// The loader's notifications (LdrRegisterDllNotification, in ntdll).
struct LoaderName {
    USHORT length;
    USHORT maximumLength;
    PWSTR buffer;
};
struct LoaderNotification {
    ULONG flags;
    const LoaderName* fullDllName;
    const LoaderName* baseDllName;
    void* dllBase;
    ULONG sizeOfImage;
};
constexpr ULONG kLoaded = 1;
constexpr ULONG kUnloaded = 2;
using NotificationFunction = VOID(CALLBACK*)(ULONG, const LoaderNotification*, void*);
using RegisterFunction = LONG(NTAPI*)(ULONG, NotificationFunction, void*, void**);
using UnregisterFunction = LONG(NTAPI*)(void*);

std::uint32_t g_entryRva = 0;

VOID CALLBACK onLoaderEvent(ULONG reason, const LoaderNotification* data, void*)
{
    const LoaderName& name = *data->baseDllName;
    if (std::wstring(name.buffer, name.length / sizeof(wchar_t)) != g_dllName) {
        return;
    }
    auto* entry = static_cast<unsigned char*>(data->dllBase) + g_entryRva;
    if (reason == kLoaded) {
        g_originalByte = *entry;
        writeCode(entry, kBreakpoint);
        g_entry.store(entry);
    } else if (reason == kUnloaded) {
        g_entry.store(nullptr);  // the image is gone
    }
}

// Watches the entry of one DLL while it lives; every way out removes the handler and the
// notification.
class EntryProbe {
public:
    EntryProbe(const std::wstring& dllName, std::uint32_t entryRva)
    {
        g_dllName = dllName;
        g_entryRva = entryRva;
        g_callCount.store(0);
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        auto registerNotification = reinterpret_cast<RegisterFunction>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrRegisterDllNotification")));
        m_unregister = reinterpret_cast<UnregisterFunction>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnregisterDllNotification")));
        m_handler = AddVectoredExceptionHandler(1, &onException);
        if (registerNotification != nullptr && m_unregister != nullptr) {
            m_registered = registerNotification(0, &onLoaderEvent, nullptr, &m_cookie) == 0;
        }
    }
    ~EntryProbe()
    {
        if (m_registered) {
            m_unregister(m_cookie);
        }
        if (m_handler != nullptr) {
            RemoveVectoredExceptionHandler(m_handler);
        }
    }
    EntryProbe(const EntryProbe&) = delete;
    EntryProbe& operator=(const EntryProbe&) = delete;

    bool ready() const { return m_registered && m_handler != nullptr; }
    std::vector<EntryCall> calls() const
    {
        return std::vector<EntryCall>(g_calls, g_calls + g_callCount.load());
    }

private:
    void* m_handler = nullptr;
    void* m_cookie = nullptr;
    bool m_registered = false;
    UnregisterFunction m_unregister = nullptr;
};

std::wstring baseName(const std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return std::wstring(name.begin(), name.end());
}

TEST(LibraryEntry, RunsWithProcessAttachAtLoadAndProcessDetachAtUnload)
{
    const std::string path = RSAAPI_SHARED_LIBRARY;
    const std::uint32_t entryRva = symbolRva(path, "_DllMain@12");
    ASSERT_NE(entryRva, 0u) << "no DllMain in the symbol table of " << path;
    ASSERT_EQ(GetModuleHandleW(baseName(path).c_str()), nullptr) << "loaded before the test";

    EntryProbe probe(baseName(path), entryRva);
    ASSERT_TRUE(probe.ready());

    HMODULE module = LoadLibraryA(path.c_str());
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    std::vector<EntryCall> calls = probe.calls();
    ASSERT_EQ(calls.size(), 1u) << "the entry ran once while the DLL loaded";
    EXPECT_EQ(calls[0].reason, static_cast<DWORD>(DLL_PROCESS_ATTACH));
    EXPECT_EQ(calls[0].instance, module);
    // The library works once loaded: its entry points resolve.
    EXPECT_NE(GetProcAddress(module, "_ZN13TRsaAlgorithm7encryptERK12AutoPasswordRS0_PK6RsaKey"),
              nullptr);

    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(baseName(path).c_str()), nullptr) << "unloaded";
    calls = probe.calls();
    ASSERT_EQ(calls.size(), 2u) << "the entry ran once more while the DLL unloaded";
    EXPECT_EQ(calls[1].reason, static_cast<DWORD>(DLL_PROCESS_DETACH));
    EXPECT_EQ(calls[1].instance, module);
    EXPECT_EQ(calls[1].reserved, nullptr) << "freed by FreeLibrary, not by the process's end";
}

}  // namespace
