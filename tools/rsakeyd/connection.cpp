#include "connection.h"

#include <ace/Reactor.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "keyd_limits.h"
#include "log_record.h"

namespace rsakeyd {
namespace {

constexpr ACE_Reactor_Mask kLeaveQuietly =
    ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL;

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

TKeyConnection::TKeyConnection(ConnectionOwner& owner, ACE_Reactor& reactor, ACE_HANDLE socket,
                               const PeerCredentials& peer, bool peerKnown, bool allowed,
                               std::shared_ptr<const KeyAnswer> key)
    : ACE_Event_Handler(&reactor),
      m_owner(owner),
      m_peer(peer),
      m_peerKnown(peerKnown),
      m_reader(peerKnown && allowed, std::move(key))
{
    m_stream.set_handle(socket);
}

TKeyConnection::~TKeyConnection()
{
    m_stream.close();
}

bool TKeyConnection::open(const ACE_Time_Value& timeout)
{
    m_timeoutSeconds = static_cast<int>(timeout.sec());
    if (m_stream.enable(ACE_NONBLOCK) != 0 ||
        reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) != 0) {
        return false;
    }
    m_timer = reactor()->schedule_timer(this, nullptr, timeout);
    if (m_timer == -1) {
        reactor()->remove_handler(this, kLeaveQuietly);
        return false;
    }
    return true;
}

ACE_HANDLE TKeyConnection::get_handle() const
{
    return m_stream.get_handle();
}

int TKeyConnection::handle_input(ACE_HANDLE)
{
    if (m_done) {
        return 0;
    }
    if (m_writing) {
        // Only a hang-up or an error is reported while the answer is written: the write says which.
        writeAnswer();
        return 0;
    }
    char chunk[kReadChunkBytes];
    const ssize_t got = m_stream.recv(chunk, sizeof chunk);
    if (got < 0) {
        if (errno == EINTR || wouldBlock(errno)) {
            return 0;
        }
        char outcome[128];
        std::snprintf(outcome, sizeof outcome, "failed: cannot read the request (%s)",
                      std::strerror(errno));
        finish(outcome);
        return 0;
    }
    if (got == 0) {
        finish("dropped: closed before a whole request");
        return 0;
    }
    // Bytes after the one request are never looked at.
    m_reader.feed(chunk, static_cast<std::size_t>(got));
    if (m_reader.outcome() != RequestOutcome::pending) {
        requestRead();
    }
    return 0;
}

void TKeyConnection::requestRead()
{
    m_answer = m_reader.answer();
    if (m_answer.empty()) {
        finish(m_reader.describe());
        return;
    }
    m_writing = true;
    writeAnswer();
    if (!m_done &&
        reactor()->mask_ops(this, ACE_Event_Handler::WRITE_MASK, ACE_Reactor::SET_MASK) == -1) {
        finish("failed: cannot wait to write the answer");
    }
}

int TKeyConnection::handle_output(ACE_HANDLE)
{
    if (!m_done && m_writing) {
        writeAnswer();
    }
    return 0;
}

void TKeyConnection::writeAnswer()
{
    while (m_written < m_answer.size()) {
        const ssize_t sent = m_stream.send(m_answer.data() + m_written,
                                           m_answer.size() - m_written, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (wouldBlock(errno)) {
                return;  // the rest when the socket takes more
            }
            char outcome[128];
            std::snprintf(outcome, sizeof outcome, "failed: answer not delivered (%s)",
                          std::strerror(errno));
            finish(outcome);
            return;
        }
        m_written += static_cast<std::size_t>(sent);
    }
    finish(m_reader.describe());
}

int TKeyConnection::handle_timeout(const ACE_Time_Value&, const void*)
{
    m_timer = -1;  // a timer that fired is gone
    if (!m_done) {
        char outcome[96];
        std::snprintf(outcome, sizeof outcome, "cut: no whole exchange within %d s",
                      m_timeoutSeconds);
        finish(outcome);
    }
    return 0;
}

int TKeyConnection::handle_close(ACE_HANDLE, ACE_Reactor_Mask)
{
    // The reactor dropped the socket on its own (an error condition on it).
    if (!m_done) {
        finish("failed: the connection broke");
    }
    return 0;
}

void TKeyConnection::cut(const char* why)
{
    if (!m_done) {
        finish(why);
    }
}

void TKeyConnection::finish(const char* outcome)
{
    m_done = true;
    char record[320];
    char command[48] = "none";
    if (m_reader.hasCommand()) {
        std::snprintf(command, sizeof command, "0x%x%s", m_reader.command(),
                      m_reader.command() == platform_command::kCommandGetRsaKey ? " (FRAME_CMD_GET_RSAKEY)" : "");
    }
    if (m_peerKnown) {
        std::snprintf(record, sizeof record, "exchange: peer uid %u gid %u pid %d, command %s, %s",
                      static_cast<unsigned>(m_peer.uid), static_cast<unsigned>(m_peer.gid),
                      static_cast<int>(m_peer.pid), command, outcome);
    } else {
        std::snprintf(record, sizeof record, "exchange: peer unknown, command %s, %s", command,
                      outcome);
    }
    RSAKEYD_LOG_INFO(record);

    reactor()->remove_handler(this, kLeaveQuietly);
    if (m_timer != -1) {
        reactor()->cancel_timer(m_timer, nullptr, 1);
        m_timer = -1;
    }
    m_owner.connectionDone(*this);
}

}  // namespace rsakeyd
