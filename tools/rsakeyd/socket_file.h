// The file of the Unix socket a server binds itself (never one a service manager handed over):
// PATH, and its lock file PATH.lock. Taking the path locks it, so that the check for a live
// server and the replacement of a stale socket file are one step two starting servers cannot
// both take; the socket is made with its final mode, and what is at PATH afterwards must be that
// socket. Removal takes only the files this one made. Used by one thread; not copyable.
#ifndef RSAKEYD_SOCKET_FILE_H
#define RSAKEYD_SOCKET_FILE_H

#include <sys/types.h>

#include <string>

namespace rsakeyd {

class SocketFile {
public:
    SocketFile() = default;
    // Removes what it made (remove()).
    ~SocketFile();
    SocketFile(const SocketFile&) = delete;
    SocketFile& operator=(const SocketFile&) = delete;

    // Takes `path`: locks PATH.lock (a server holding it is live), refuses a live server that
    // answers at `path`, removes a stale socket file there (recording that it did), refuses
    // anything else there, and listens on a socket made at `path` with `mode` and owned by this
    // process's user. Returns the listening socket, non-blocking, which the caller owns from
    // then on; or -1 with a one-line `reason`, having closed it. Either way what it made stays
    // until remove(). Called once.
    int open(const std::string& path, mode_t mode, std::string& reason);

    // Removes the socket file if it is still the one made here (a file put there since is not
    // ours), then the lock file if it is still the one locked, while the lock is still held, so
    // that a server starting meanwhile either finds no lock file or locks a new one; then lets
    // the lock go. Does nothing the second time.
    void remove();

private:
    // Holds PATH.lock, that file's name staying the file locked; false with `reason`.
    bool lock(std::string& reason);
    // Nothing at the path, or a stale socket file removed; false with `reason`.
    bool clearStale(std::string& reason);
    // The socket listening at the path; -1 with `reason`.
    int listen(mode_t mode, std::string& reason);

    std::string m_path;
    int m_lockFd = -1;
    bool m_bound = false;  // m_device and m_inode name the socket file made here
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_SOCKET_FILE_H
