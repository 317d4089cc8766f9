/*
 * Turns the value of a passphrase option into a source, then fetches the passphrase from it on
 * demand. parse records only the kind and the path or descriptor number; nothing is opened or read
 * before passphraseFor is called. What a file or descriptor gives is kept in the object for later
 * calls, while the terminal is asked on each one.
 */
#include "passphrase_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "failure.h"
#include "file_io.h"
#include "terminal.h"

namespace rsapw {
namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    // A text shorter than the prefix compares unequal; it does not throw.
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

}  // namespace

PassphraseSource PassphraseSource::parse(const std::string& text, const std::string& option)
{
    PassphraseSource source;
    // A bare "file:" names no path and falls through to the general message at the end.
    if (startsWith(text, "file:") && text.size() > 5) {
        source.m_kind = Kind::file;
        source.m_path = text.substr(5);
        return source;
    }
    if (startsWith(text, "fd:")) {
        const std::string number = text.substr(3);
        char* end = nullptr;
        errno = 0;
        // strtol would accept leading blanks and a sign, so " 3" and "+3" are turned into -1 here
        // and refused.
        const long fd = number.empty() || number[0] < '0' || number[0] > '9'
                            ? -1
                            : std::strtol(number.c_str(), &end, 10);
        // "3x" leaves end at the x, a number too large for long sets errno, and one that fits long
        // but not int fails the last test.
        if (fd < 0 || errno != 0 || end == nullptr || *end != '\0' || fd > INT_MAX) {
            throw UsageError(option + " fd:N takes a descriptor number, not '" + number + "'");
        }
        source.m_kind = Kind::descriptor;
        source.m_fd = static_cast<int>(fd);
        return source;
    }
    if (startsWith(text, "pass:")) {
        throw UsageError(option + " pass: would show the passphrase to every user of this "
                                  "machine; use file:PATH or fd:N");
    }
    if (startsWith(text, "env:")) {
        throw UsageError(option + " env: would leave the passphrase in the environment; use "
                                  "file:PATH or fd:N");
    }
    throw UsageError(option + " takes file:PATH or fd:N");
}

SecretBytes PassphraseSource::passphraseFor(const std::string& path)
{
    if (m_kind == Kind::terminal) {
        Terminal terminal;
        SecretBytes line;
        if (!terminal.readSecretLine("Passphrase for key file " + quoted(path) + ": ", line)) {
            throw Failure("no passphrase entered for key file " + quoted(path));
        }
        return line;
    }
    // A flag rather than a test for an empty m_passphrase, since an empty first line is a valid
    // answer. Reading a descriptor again would take its next line.
    if (!m_read) {
        SecretBytes line;
        bool any = false;
        if (m_kind == Kind::file) {
            const UniqueFd file(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
            if (!file.valid()) {
                throw Failure("cannot open passphrase file " + quoted(m_path) + ": " +
                              errorText(errno));
            }
            any = readFirstLine(file.get(), kMaxPassphraseBytes,
                                "passphrase file " + quoted(m_path), line);
            if (!any) {
                throw Failure("passphrase file " + quoted(m_path) + " is empty");
            }
        } else {
            // The descriptor is not closed here; it stays open for whoever owns it.
            const std::string what = "descriptor " + std::to_string(m_fd);
            any = readFirstLine(m_fd, kMaxPassphraseBytes, what, line);
            if (!any) {
                throw Failure("no passphrase on " + what);
            }
        }
        // Reached only after a successful read, so a failure leaves nothing cached.
        m_passphrase.swap(line);
        m_read = true;
    }
    return m_passphrase;
}

}  // namespace rsapw
