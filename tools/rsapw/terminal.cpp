#include "terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "failure.h"

namespace rsapw {
namespace {

// The signals after which the terminal must not be left without echo.
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSignalCount = sizeof kRestoringSignals / sizeof kRestoringSignals[0];

// The one piece of process-wide state: the terminal mode to restore from a signal handler,
// set only while an EchoOff exists.
struct SavedMode {
    volatile sig_atomic_t active = 0;
    int fd = -1;
    termios mode{};
};
SavedMode g_savedMode;

extern "C" void restoreModeAndRaise(int signal)
{
    if (g_savedMode.active != 0) {
        ::tcsetattr(g_savedMode.fd, TCSANOW, &g_savedMode.mode);
    }
    // The handler was installed with SA_RESETHAND: the signal's own action ends the process
    // once the handler returns.
    ::raise(signal);
}

// Turns echo off on one terminal for its lifetime (the typed newline is still shown).
class EchoOff {
public:
    explicit EchoOff(int fd) : m_fd(fd)
    {
        if (::tcgetattr(fd, &m_original) != 0) {
            throw Failure("cannot read the terminal's settings: " + errorText(errno));
        }
        g_savedMode.fd = fd;
        g_savedMode.mode = m_original;
        g_savedMode.active = 1;
        struct sigaction action {};
        action.sa_handler = restoreModeAndRaise;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < kSignalCount; ++i) {
            // A signal the process ignores (as under nohup) stays ignored.
            ::sigaction(kRestoringSignals[i], nullptr, &m_previous[i]);
            if (m_previous[i].sa_handler != SIG_IGN) {
                ::sigaction(kRestoringSignals[i], &action, nullptr);
            }
        }
        termios quiet = m_original;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
            const int error = errno;
            restore();
            throw Failure("cannot turn off the terminal's echo: " + errorText(error));
        }
    }
    ~EchoOff() { restore(); }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    void restore()
    {
        ::tcsetattr(m_fd, TCSANOW, &m_original);
        g_savedMode.active = 0;
        for (int i = 0; i < kSignalCount; ++i) {
            ::sigaction(kRestoringSignals[i], &m_previous[i], nullptr);
        }
    }

    int m_fd;
    termios m_original{};
    struct sigaction m_previous[kSignalCount] {};
};

}  // namespace

Terminal::Terminal() : m_device(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC))
{
    if (m_device.valid()) {
        m_input = m_device.get();
        m_output = m_device.get();
    } else if (isTerminal(STDIN_FILENO)) {
        m_input = STDIN_FILENO;
        m_output = STDERR_FILENO;
    } else {
        throw Failure("there is no terminal to read it from");
    }
}

bool Terminal::readSecretLine(const std::string& prompt, SecretBytes& line)
{
    SecretBytes bytes;
    bool any = false;
    {
        // Echo goes off before the prompt shows, so nothing typed after it is ever echoed.
        const EchoOff quiet(m_input);
        writeAll(m_output, prompt.data(), prompt.size(), "the terminal");
        for (;;) {
            char c = 0;
            const ssize_t count = ::read(m_input, &c, 1);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw Failure("cannot read from the terminal: " + errorText(errno));
            }
            if (count == 0) {
                break;
            }
            any = true;
            if (c == '\n') {
                break;
            }
            if (bytes.size() == kMaxLineBytes) {
                wipe(&c, 1);
                throw Failure("the entry is longer than " + std::to_string(kMaxLineBytes) +
                              " bytes");
            }
            bytes.push_back(c);
            wipe(&c, 1);
        }
    }
    if (!bytes.empty() && bytes.back() == '\r') {
        bytes.pop_back();
    }
    if (!any) {
        // Ctrl-D on an empty line: the typed newline that ECHONL shows is missing.
        writeAll(m_output, "\n", 1, "the terminal");
    }
    line.swap(bytes);
    return any;
}

}  // namespace rsapw
