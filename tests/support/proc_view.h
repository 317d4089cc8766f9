// What the kernel shows of a running process in /proc, for tests of how a program protects its
// memory: its status fields, its limits, who owns its /proc files (root, once it made itself
// non-dumpable) and its memory areas with their flags. Reads only; any thread.
#ifndef RSAAPI_TESTS_PROC_VIEW_H
#define RSAAPI_TESTS_PROC_VIEW_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rsaapi_test {

// One memory area of /proc/PID/smaps.
struct MemoryArea {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string permissions;         // "rw-p"
    std::string name;                // a file, "[heap]", "[vvar]"; empty for anonymous memory
    std::vector<std::string> flags;  // of its VmFlags line: "lo" locked, "dd" not dumped

    std::size_t bytes() const { return end - start; }
    bool has(const std::string& flag) const;
    bool contains(const void* address) const;
};

// The areas of process `pid` (0: this process); empty when they cannot be read.
std::vector<MemoryArea> memoryAreas(pid_t pid);

// The area of this process that holds `address`; an empty one when none does.
MemoryArea memoryAreaOf(const void* address);

// The value of the field `name` ("VmLck", "Uid") of /proc/PID/status, blanks squeezed to one
// space ("8 kB", "65534 65534 65534 65534"); empty when there is none.
std::string statusField(pid_t pid, const std::string& name);

// The soft and hard values of the limit `name` ("Max core file size") of /proc/PID/limits,
// as "0 0" or "unlimited unlimited"; empty when there is none.
std::string limitValues(pid_t pid, const std::string& name);

// The owner of /proc/PID/environ, which is root while the process is not dumpable; -1 when it
// cannot be looked at.
long procFileOwner(pid_t pid);

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_PROC_VIEW_H
