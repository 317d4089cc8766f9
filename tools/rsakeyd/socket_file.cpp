/*
 * Takes a Unix socket path for one server and gives it back. open() runs lock(), clearStale() and
 * listen() in that order, and the first to fail ends it with the reason. The lock comes first
 * because the other two look at the path, then change it, and rely on no second server doing the
 * same meanwhile. The members record what was taken, the lock's descriptor and the socket file's
 * device and inode, and remove() undoes just that, even after an open() that failed halfway.
 */
#include "socket_file.h"

#include <ace/ACE.h>
#include <ace/LSOCK_Acceptor.h>
#include <ace/UNIX_Addr.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keyd_limits.h"
#include "message_text.h"
#include "record_writer.h"

namespace rsakeyd {
namespace {

// The folder of an absolute path: "/run/rsaapi" of "/run/rsaapi/keyd.sock", "/" of "/keyd.sock".
std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Whether the file named `path` is the file `held` stands for.
bool sameFile(const std::string& path, const struct stat& held)
{
    struct stat named {};
    // lstat does not follow a link, so a link to the held file counts as a different file. Inode
    // numbers repeat across file systems, hence the device is compared too. A missing name gives
    // false.
    return ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

}  // namespace

SocketFile::~SocketFile()
{
    remove();
}

int SocketFile::open(const std::string& path, mode_t mode, std::string& reason)
{
    // Stored before anything can fail: the three steps and remove() all read the path from here.
    m_path = path;
    if (!lock(reason) || !clearStale(reason)) {
        return -1;
    }
    return listen(mode, reason);
}

bool SocketFile::lock(std::string& reason)
{
    // A server removes its lock file while it still holds the lock; one that locked a file just
    // removed so tries the new one.
    const std::string lockPath = m_path + ".lock";
    for (int attempt = 1; m_lockFd < 0; ++attempt) {
        // O_NOFOLLOW refuses a link planted under the lock's name, and O_NONBLOCK keeps the open
        // of a special file from waiting; the S_ISREG test below then turns such a file down.
        const int lock =
            ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (lock < 0) {
            // Saved at once, since building the strings below may change errno.
            const int error = errno;
            reason = "cannot listen on " + quoted(m_path) + ": ";
            // With O_CREAT a missing lock file is simply made, so ENOENT points to the folder.
            if (error == ENOENT) {
                reason += "the folder " + quoted(folderOf(m_path)) + " does not exist";
            } else if (error == ENOTDIR) {
                reason += "a part of the folder " + quoted(folderOf(m_path)) + " is not a folder";
            } else {
                reason = "cannot open the lock file " + quoted(lockPath) + ": " + errnoText(error);
            }
            return false;
        }
        // LOCK_NB answers at once with EWOULDBLOCK while another server holds the lock, instead of
        // waiting for that server to end.
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(lock);
            reason = error == EWOULDBLOCK
                         ? "a server is already listening on " + quoted(m_path)
                         : "cannot lock " + quoted(lockPath) + ": " + errnoText(error);
            return false;
        }
        struct stat locked {};
        if (::fstat(lock, &locked) != 0 || !S_ISREG(locked.st_mode)) {
            ::close(lock);
            reason = "the lock file " + quoted(lockPath) + " is not a regular file";
            return false;
        }
        // Example: a stopping server holds inode 10, this one opens 10, the other unlinks it and
        // lets go. The lock on 10 now succeeds but guards nothing, as the next server would create
        // and lock inode 11. The comparison fails and the loop opens the name afresh.
        if (sameFile(lockPath, locked)) {
            m_lockFd = lock;  // held, and still the file of that name
        } else {
            ::close(lock);
            if (attempt == kLockAttempts) {
                reason = "cannot lock " + quoted(lockPath) + ": it is replaced as it is locked";
                return false;
            }
        }
    }
    return true;
}

bool SocketFile::clearStale(std::string& reason)
{
    struct stat status {};
    // lstat, so that a link at the path is judged as a link and refused below, wherever it leads.
    if (::lstat(m_path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        reason = "cannot look at " + quoted(m_path) + ": " + errnoText(errno);
        return false;
    }
    if (!S_ISSOCK(status.st_mode)) {
        reason = quoted(m_path) + " exists and is not a socket";
        return false;
    }
    // A socket file: a live server answers the connection (or has its queue full).
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        reason = "cannot make a socket: " + errnoText(errno);
        return false;
    }
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size());
    // The structure was zeroed, so the bytes after the path end it, and its full size can be
    // passed. The probe is non-blocking: a full queue gives EAGAIN instead of a wait.
    const int connected =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(probe);
    if (connected == 0 || error == EAGAIN || error == EINPROGRESS) {
        reason = "a server is already listening on " + quoted(m_path);
        return false;
    }
    // ECONNREFUSED alone shows a socket file nobody listens on. Any other error, such as missing
    // permission, leaves that open, so the file stays.
    if (error != ECONNREFUSED) {
        reason = "cannot check the socket " + quoted(m_path) + ": " + errnoText(error);
        return false;
    }
    // ENOENT is accepted: the file is gone, which is what was wanted.
    if (::unlink(m_path.c_str()) != 0 && errno != ENOENT) {
        reason = "cannot remove the stale socket " + quoted(m_path) + ": " + errnoText(errno);
        return false;
    }
    recordInfo("replaced the stale socket " + quoted(m_path));
    return true;
}

int SocketFile::listen(mode_t mode, std::string& reason)
{
    // The socket file is made with its final mode: no moment in which others may connect.
    ACE_LSOCK_Acceptor acceptor;
    // The mask is the complement of the mode: for 0660 it is 0117, which leaves 0660 of the 0777 a
    // socket file starts from. It belongs to the whole process, so it is put back right after the
    // bind.
    const mode_t previousMask = ::umask(static_cast<mode_t>(~mode & 0777));
    const int listening = acceptor.open(ACE_UNIX_Addr(m_path.c_str()), 0, PF_UNIX, kListenBacklog);
    const int listenError = errno;
    ::umask(previousMask);
    if (listening != 0) {
        reason = "cannot listen on " + quoted(m_path) + ": " + errnoText(listenError);
        return -1;
    }
    const int socket = acceptor.get_handle();
    // Detaches the descriptor from the acceptor; from here each failure path closes it itself.
    acceptor.set_handle(ACE_INVALID_HANDLE);
    // No call that takes the path changes the file: in a folder others may write, a link put in
    // place of the socket would be followed. What is there must be the socket just made.
    struct stat status {};
    if (::lstat(m_path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        reason = "the socket " + quoted(m_path) + " was removed or replaced as it was made";
        ::close(socket);
        return -1;
    }
    // Set before the remaining checks, so that remove() also takes the file when one of them
    // fails.
    m_bound = true;
    m_device = status.st_dev;
    m_inode = status.st_ino;
    // A default ACL on the folder replaces the umask, so the mode asked for is not certain. The
    // mask 07777 includes the set-id and sticky bits in the comparison.
    if ((status.st_mode & 07777) != mode) {
        char modes[64];
        (void)std::snprintf(modes, sizeof modes, "mode %04o, not %04o", status.st_mode & 07777u,
                            mode);
        reason = "the socket " + quoted(m_path) + " was made with " + modes +
                 " (does its folder have a default ACL?)";
        ::close(socket);
        return -1;
    }
    if (ACE::set_flags(socket, ACE_NONBLOCK) != 0) {
        reason = "cannot make the socket non-blocking: " + errnoText(errno);
        ::close(socket);
        return -1;
    }
    return socket;
}

void SocketFile::remove()
{
    if (m_bound) {
        struct stat made {};
        made.st_dev = m_device;
        made.st_ino = m_inode;
        // Another file may have taken the name since; its device or inode then differs and it is
        // left alone.
        if (sameFile(m_path, made)) {
            ::unlink(m_path.c_str());
        }
        m_bound = false;
    }
    if (m_lockFd >= 0) {
        struct stat locked {};
        const std::string lockPath = m_path + ".lock";
        // Unlinked before the close that releases the lock. The other way round, a new server
        // could lock this very file in between and then lose its name.
        if (::fstat(m_lockFd, &locked) == 0 && sameFile(lockPath, locked)) {
            ::unlink(lockPath.c_str());
        }
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

}  // namespace rsakeyd
