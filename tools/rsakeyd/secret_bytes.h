// A buffer for bytes that must not outlive their use: a key file's text, a key's numbers, an
// answer that carries the key. Wiped before its memory is released; never copied, only moved.
// Not thread-safe; a const holder may be read from any number of threads.
#ifndef RSAKEYD_SECRET_BYTES_H
#define RSAKEYD_SECRET_BYTES_H

#include <cstddef>
#include <memory>
#include <string_view>

namespace rsakeyd {

class SecretBytes {
public:
    SecretBytes() = default;
    // `size` zero bytes.
    explicit SecretBytes(std::size_t size);
    // A copy of `size` bytes at `bytes`.
    SecretBytes(const char* bytes, std::size_t size);
    ~SecretBytes();

    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    char* data() { return m_bytes.get(); }
    const char* data() const { return m_bytes.get(); }
    std::size_t size() const { return m_size; }
    std::string_view view() const { return std::string_view(m_bytes.get(), m_size); }

    // Keeps the first `size` bytes (at most size()) and wipes the rest.
    void shrink(std::size_t size);

private:
    void wipe();

    std::unique_ptr<char[]> m_bytes;
    std::size_t m_size = 0;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_SECRET_BYTES_H
