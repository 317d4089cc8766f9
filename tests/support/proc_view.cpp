#include "support/proc_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace rsaapi_test {
namespace {

std::string procPath(pid_t pid, const std::string& file)
{
    return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + file;
}

// The words of `text`, joined by one space.
std::string squeezed(const std::string& text)
{
    std::istringstream words(text);
    std::string word;
    std::string joined;
    while (words >> word) {
        joined += (joined.empty() ? "" : " ") + word;
    }
    return joined;
}

}  // namespace

bool MemoryArea::has(const std::string& flag) const
{
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

bool MemoryArea::contains(const void* address) const
{
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return at >= start && at < end;
}

std::vector<MemoryArea> memoryAreas(pid_t pid)
{
    std::vector<MemoryArea> areas;
    std::ifstream smaps(procPath(pid, "smaps"));
    std::string line;
    while (std::getline(smaps, line)) {
        const std::size_t dash = line.find('-');
        const std::size_t blank = line.find(' ');
        const std::size_t colon = line.find(':');
        if (line.rfind("VmFlags:", 0) == 0 && !areas.empty()) {
            std::istringstream words(line.substr(colon + 1));
            std::string flag;
            while (words >> flag) {
                areas.back().flags.push_back(flag);
            }
        } else if (dash != std::string::npos && blank != std::string::npos && dash < blank &&
                   (colon == std::string::npos || colon > blank)) {
            // An area's first line: "START-END PERMS OFFSET DEVICE INODE [PATH]".
            MemoryArea area;
            area.start = std::stoull(line.substr(0, dash), nullptr, 16);
            area.end = std::stoull(line.substr(dash + 1, blank - dash - 1), nullptr, 16);
            std::istringstream rest(line.substr(blank + 1));
            std::string offset;
            std::string device;
            std::string inode;
            rest >> area.permissions >> offset >> device >> inode;
            std::getline(rest >> std::ws, area.name);
            areas.push_back(area);
        }
    }
    return areas;
}

MemoryArea memoryAreaOf(const void* address)
{
    for (const MemoryArea& area : memoryAreas(0)) {
        if (area.contains(address)) {
            return area;
        }
    }
    return MemoryArea();
}

std::string statusField(pid_t pid, const std::string& name)
{
    std::ifstream status(procPath(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return squeezed(line.substr(name.size() + 1));
        }
    }
    return std::string();
}

std::string limitValues(pid_t pid, const std::string& name)
{
    std::ifstream limits(procPath(pid, "limits"));
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind(name + " ", 0) == 0) {
            std::istringstream words(line.substr(name.size()));
            std::string soft;
            std::string hard;
            words >> soft >> hard;
            return soft + " " + hard;
        }
    }
    return std::string();
}

long procFileOwner(pid_t pid)
{
    struct stat status {};
    if (::stat(procPath(pid, "environ").c_str(), &status) != 0) {
        return -1;
    }
    return static_cast<long>(status.st_uid);
}

}  // namespace rsaapi_test
