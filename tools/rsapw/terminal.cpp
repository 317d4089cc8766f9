#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "failure.h"

namespace rsapw {
namespace {

// The signals that interrupt an entry. Each is taken over while echo is off, so that the
// terminal gets its settings back before the signal takes effect.
constexpr int kEntrySignals[] = {SIGALRM, SIGHUP,  SIGINT,  SIGPIPE, SIGQUIT,
                                 SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kSignalCount = sizeof kEntrySignals / sizeof kEntrySignals[0];

// The one piece of process-wide state: which entry signals arrived while an entry was read.
// Written only by recordSignal, read and cleared only by SignalCatch.
volatile sig_atomic_t g_arrived[kSignalCount];

extern "C" void recordSignal(int number)
{
    for (int i = 0; i < kSignalCount; ++i) {
        if (kEntrySignals[i] == number) {
            g_arrived[i] = 1;
        }
    }
}

bool stopsTheProcess(int signal)
{
    return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// For its lifetime, the entry signals are recorded instead of acted on, and they are blocked
// except inside wait() and unblocked(): a signal is never lost between a check and a wait.
// A signal the process ignores (as under nohup) stays ignored. Destruction puts back the
// previous actions, then the previous mask. One at a time per process, on one thread.
class SignalCatch {
public:
    SignalCatch()
    {
        sigset_t entrySignals;
        sigemptyset(&entrySignals);
        for (int signal : kEntrySignals) {
            sigaddset(&entrySignals, signal);
        }
        ::pthread_sigmask(SIG_BLOCK, &entrySignals, &m_callerMask);
        struct sigaction action {};
        action.sa_handler = recordSignal;
        // No SA_RESTART: a signal ends the read or wait it interrupts.
        action.sa_flags = 0;
        action.sa_mask = entrySignals;
        for (int i = 0; i < kSignalCount; ++i) {
            g_arrived[i] = 0;
            ::sigaction(kEntrySignals[i], nullptr, &m_previous[i]);
            if (m_previous[i].sa_handler != SIG_IGN) {
                ::sigaction(kEntrySignals[i], &action, nullptr);
            }
        }
    }
    ~SignalCatch()
    {
        for (int i = 0; i < kSignalCount; ++i) {
            ::sigaction(kEntrySignals[i], &m_previous[i], nullptr);
        }
        ::pthread_sigmask(SIG_SETMASK, &m_callerMask, nullptr);
    }
    SignalCatch(const SignalCatch&) = delete;
    SignalCatch& operator=(const SignalCatch&) = delete;

    // The first entry signal that arrived, or 0.
    int arrived() const
    {
        for (int i = 0; i < kSignalCount; ++i) {
            if (g_arrived[i] != 0) {
                return kEntrySignals[i];
            }
        }
        return 0;
    }

    // Waits until `fd` can be read or a signal arrives; false (errno set) on an error other
    // than the interruption.
    bool wait(int fd) const
    {
        pollfd readable{fd, POLLIN, 0};
        return ::ppoll(&readable, 1, nullptr, &m_callerMask) >= 0 || errno == EINTR;
    }

    // Runs `call` with the caller's mask, so that a terminal call that the kernel answers with
    // SIGTTIN or SIGTTOU (a process in the background) is interrupted by it; errno survives.
    template <typename Call>
    auto unblocked(Call call) const -> decltype(call())
    {
        sigset_t blocked;
        ::pthread_sigmask(SIG_SETMASK, &m_callerMask, &blocked);
        const auto result = call();
        const int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
        errno = error;
        return result;
    }

private:
    sigset_t m_callerMask{};
    struct sigaction m_previous[kSignalCount] {};
};

// Puts the terminal's settings back when destroyed.
class ModeRestorer {
public:
    ModeRestorer(int fd, const termios& mode) : m_fd(fd), m_mode(mode) {}
    ~ModeRestorer() { ::tcsetattr(m_fd, TCSANOW, &m_mode); }
    ModeRestorer(const ModeRestorer&) = delete;
    ModeRestorer& operator=(const ModeRestorer&) = delete;

private:
    int m_fd;
    termios m_mode;
};

// How one attempt at an entry ended: the line (or the end of input), or a signal.
struct Attempt {
    bool any = false;  // a byte, or the line's end, was read
    int signal = 0;    // the entry signal that cut the attempt short
};

// Shows `prompt` with echo off and reads one line into `bytes`, up to its newline, unless a
// signal comes first. The terminal's settings and the signals' actions are back as they were
// when it returns or throws.
Attempt attemptEntry(int input, int output, const std::string& prompt, SecretBytes& bytes)
{
    Attempt attempt;
    const SignalCatch caught;
    termios original{};
    if (::tcgetattr(input, &original) != 0) {
        throw Failure("cannot read the terminal's settings: " + errorText(errno));
    }
    // Destroyed before `caught`: the settings come back while the signals are still blocked,
    // so even a process in the background gets them back.
    const ModeRestorer restorer(input, original);
    termios quiet = original;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    // Echo goes off before the prompt shows, so nothing typed after it is ever echoed.
    if (caught.unblocked([&] { return ::tcsetattr(input, TCSAFLUSH, &quiet); }) != 0) {
        attempt.signal = caught.arrived();
        if (attempt.signal != 0) {
            return attempt;
        }
        throw Failure("cannot turn off the terminal's echo: " + errorText(errno));
    }
    writeAll(output, prompt.data(), prompt.size(), "the terminal");
    for (;;) {
        attempt.signal = caught.arrived();
        if (attempt.signal != 0) {
            return attempt;
        }
        if (!caught.wait(input)) {
            throw Failure("cannot read from the terminal: " + errorText(errno));
        }
        if (caught.arrived() != 0) {
            continue;
        }
        char c = 0;
        const ssize_t count = caught.unblocked([&] { return ::read(input, &c, 1); });
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            throw Failure("cannot read from the terminal: " + errorText(errno));
        }
        if (count == 0) {
            return attempt;
        }
        attempt.any = true;
        if (c == '\n') {
            return attempt;
        }
        if (bytes.size() == Terminal::kMaxLineBytes) {
            wipe(&c, 1);
            throw Failure("the entry is longer than " + std::to_string(Terminal::kMaxLineBytes) +
                          " bytes");
        }
        bytes.push_back(c);
        wipe(&c, 1);
    }
}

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
    for (;;) {
        SecretBytes bytes;
        // The entry's memory is had before the prompt shows: a warning that it cannot be
        // locked comes before the prompt, never among what is typed.
        bytes.reserve(kReservedBytes);
        const Attempt attempt = attemptEntry(m_input, m_output, prompt, bytes);
        if (attempt.signal != 0) {
            // What was typed is discarded (its block wiped); the signal now does what it
            // would have done: a stop signal stops the process here, another ends it.
            wipe(bytes.data(), bytes.size());
            bytes.clear();
            ::kill(::getpid(), attempt.signal);
            if (stopsTheProcess(attempt.signal)) {
                // Continued: the entry starts again, with echo off again.
                continue;
            }
            throw Failure("the entry was interrupted by a signal");
        }
        if (!bytes.empty() && bytes.back() == '\r') {
            bytes.pop_back();
        }
        if (!attempt.any) {
            // Ctrl-D on an empty line: the typed newline that ECHONL shows is missing.
            writeAll(m_output, "\n", 1, "the terminal");
        }
        line.swap(bytes);
        return attempt.any;
    }
}

void Terminal::say(const std::string& text)
{
    writeAll(m_output, text.data(), text.size(), "the terminal");
}

}  // namespace rsapw
