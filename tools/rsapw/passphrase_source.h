// Where the passphrase of a protected key file comes from, as `openssl -passin` names it:
// `file:PATH` (the file's first line), `fd:N` (the first line read from descriptor N), or, without
// --passin, the terminal. Never the command line or the environment. Not thread-safe.
#ifndef RSAPW_PASSPHRASE_SOURCE_H
#define RSAPW_PASSPHRASE_SOURCE_H

#include <string>

#include "secret.h"

namespace rsapw {

// Far beyond any passphrase; the crypto library takes less.
constexpr std::size_t kMaxPassphraseBytes = 64 * 1024;

class PassphraseSource {
public:
    // The terminal.
    PassphraseSource() = default;
    // The source the value of `option` (--passin, --passout) names; throws UsageError for any
    // other text, with a line saying why (`pass:` and `env:` are refused: they would show the
    // passphrase to others).
    static PassphraseSource parse(const std::string& text, const std::string& option = "--passin");

    // The passphrase for the key file `path`, without its line ending. From a file or a
    // descriptor it is read once and the same passphrase is given for every key file; from the
    // terminal it is asked for each. Throws Failure when none can be had.
    SecretBytes passphraseFor(const std::string& path);

    bool fromTerminal() const { return m_kind == Kind::terminal; }

private:
    enum class Kind { terminal, file, descriptor };
    Kind m_kind = Kind::terminal;
    std::string m_path;  // file
    int m_fd = -1;       // descriptor
    bool m_read = false;
    SecretBytes m_passphrase;  // once read from a file or descriptor
};

}  // namespace rsapw

#endif  // RSAPW_PASSPHRASE_SOURCE_H
