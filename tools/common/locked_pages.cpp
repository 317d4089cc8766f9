#include "locked_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <new>
#include <utility>

namespace tools_common {
namespace {

std::size_t pageSize()
{
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

// The bytes of the whole pages that hold `size` bytes (one page for 0); 0 when too many.
std::size_t pagesLength(std::size_t size)
{
    const std::size_t page = pageSize();
    const std::size_t pages = size / page + (size % page != 0 || size == 0 ? 1 : 0);
    if (pages > static_cast<std::size_t>(-1) / page) {
        return 0;
    }
    return pages * page;
}

}  // namespace

char* mapLockedPages(std::size_t size, bool& locked)
{
    locked = false;
    const std::size_t length = pagesLength(size);
    if (length == 0) {
        throw std::bad_alloc();
    }
    void* mapped =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // Out of core dumps whether or not they can be locked; a kernel without MADV_DONTDUMP
    // (before 3.4) only dumps them, as it dumps everything.
    (void)::madvise(mapped, length, MADV_DONTDUMP);
    // mlock2, the same call without flags: the sanitizers' runtime turns mlock into a no-op
    // that reports success, which would hide a missing lock in their builds.
    locked = ::mlock2(mapped, length, 0) == 0;
    return static_cast<char*>(mapped);
}

void unmapLockedPages(char* pages, std::size_t size) noexcept
{
    if (pages == nullptr) {
        return;
    }
    const std::size_t length = pagesLength(size);
    OPENSSL_cleanse(pages, length);
    // Unmapping unlocks them too.
    ::munmap(pages, length);
}

LockedPages::LockedPages(std::size_t size)
{
    bool locked = false;
    m_pages = mapLockedPages(size, locked);
    m_length = pagesLength(size);
    m_locked = locked;
}

LockedPages::~LockedPages()
{
    release();
}

LockedPages::LockedPages(LockedPages&& other) noexcept
    : m_pages(std::exchange(other.m_pages, nullptr)),
      m_length(std::exchange(other.m_length, 0)),
      m_locked(std::exchange(other.m_locked, false))
{
}

LockedPages& LockedPages::operator=(LockedPages&& other) noexcept
{
    if (this != &other) {
        release();
        m_pages = std::exchange(other.m_pages, nullptr);
        m_length = std::exchange(other.m_length, 0);
        m_locked = std::exchange(other.m_locked, false);
    }
    return *this;
}

void LockedPages::release() noexcept
{
    if (m_pages == nullptr) {
        return;
    }
    unmapLockedPages(m_pages, m_length);
    m_pages = nullptr;
    m_length = 0;
    m_locked = false;
}

}  // namespace tools_common
