// Memory for one secret buffer that stays out of swap and core dumps: whole pages of their own,
// left out of core dumps (MADV_DONTDUMP) and locked into memory when RLIMIT_MEMLOCK allows,
// wiped before they are given back. LockedPages holds such pages; mapLockedPages and
// unmapLockedPages serve allocators that keep no holder. Not thread-safe; the functions are.
#ifndef TOOLS_LOCKED_PAGES_H
#define TOOLS_LOCKED_PAGES_H

#include <cstddef>

namespace tools_common {

// At least `size` zero bytes (one page when `size` is 0) in pages of their own, left out of
// core dumps and locked when RLIMIT_MEMLOCK allows (`locked` says whether); throws
// std::bad_alloc when the pages cannot be had.
char* mapLockedPages(std::size_t size, bool& locked);
// Wipes and releases the pages that mapLockedPages(size) gave, with the same `size`; nothing
// for null.
void unmapLockedPages(char* pages, std::size_t size) noexcept;

class LockedPages {
public:
    LockedPages() = default;
    // At least `size` zero bytes (one page when `size` is 0); throws std::bad_alloc when the
    // pages cannot be had. Pages that cannot be locked are still left out of core dumps.
    explicit LockedPages(std::size_t size);
    ~LockedPages();

    LockedPages(LockedPages&& other) noexcept;
    LockedPages& operator=(LockedPages&& other) noexcept;
    LockedPages(const LockedPages&) = delete;
    LockedPages& operator=(const LockedPages&) = delete;

    char* data() const { return m_pages; }
    // Bytes usable at data(): a whole number of pages.
    std::size_t capacity() const { return m_length; }
    // Whether the pages are locked into memory (false when empty or over RLIMIT_MEMLOCK).
    bool locked() const { return m_locked; }

private:
    void release() noexcept;

    char* m_pages = nullptr;
    std::size_t m_length = 0;
    bool m_locked = false;
};

}  // namespace tools_common

#endif  // TOOLS_LOCKED_PAGES_H
