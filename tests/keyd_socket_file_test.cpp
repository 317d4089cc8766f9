// rsakeyd's socket file, in the test's own process: the socket made with its mode beside its
// lock file, a path another holder has locked refused, a stale socket file replaced, and the
// removal taking only the files this one made.
#include "socket_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/channel_peer.h"
#include "support/scratch_dir.h"

namespace {

using rsakeyd::SocketFile;

bool exists(const std::string& path, struct stat* status = nullptr)
{
    struct stat found {};
    const bool there = ::lstat(path.c_str(), &found) == 0;
    if (status != nullptr) {
        *status = found;
    }
    return there;
}

// Whether a connection to the socket file at `path` is answered: a stale one refuses it.
bool answers(const std::string& path)
{
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const bool connected =
        socket >= 0 &&
        ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (socket >= 0) {
        ::close(socket);
    }
    return connected;
}

class SocketFileTest : public ::testing::Test {
protected:
    rsaapi_test::ScratchDir dir;
    const std::string path = dir.file("keyd.sock");
    const std::string lockPath = path + ".lock";
};

TEST_F(SocketFileTest, ListensWithTheModeAndRemoveTakesSocketAndLock)
{
    SocketFile file;
    std::string reason;
    const int socket = file.open(path, 0600, reason);
    ASSERT_GE(socket, 0) << reason;
    struct stat status {};
    ASSERT_TRUE(exists(path, &status));
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777u, 0600u);
    EXPECT_TRUE(exists(lockPath));
    EXPECT_NE(::fcntl(socket, F_GETFL) & O_NONBLOCK, 0) << "the socket blocks";
    ::close(socket);

    file.remove();
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(lockPath));
    file.remove();  // the second time does nothing
}

TEST_F(SocketFileTest, APathLockedByAnotherIsRefusedAndKeepsItsFiles)
{
    SocketFile first;
    std::string reason;
    const int socket = first.open(path, 0660, reason);
    ASSERT_GE(socket, 0) << reason;
    {
        SocketFile second;
        EXPECT_EQ(second.open(path, 0660, reason), -1);
        EXPECT_EQ(reason, "a server is already listening on '" + path + "'");
    }
    EXPECT_TRUE(exists(path)) << "the refused one removed the socket file";
    EXPECT_TRUE(exists(lockPath)) << "the refused one removed the lock file";
    ::close(socket);
}

TEST_F(SocketFileTest, AStaleSocketIsReplaced)
{
    rsaapi_test::makeDeadSocket(path);
    ASSERT_TRUE(exists(path));
    ASSERT_FALSE(answers(path));
    SocketFile file;
    std::string reason;
    const int socket = file.open(path, 0660, reason);
    ASSERT_GE(socket, 0) << reason;
    EXPECT_TRUE(answers(path)) << "the stale socket file is still there";
    ::close(socket);
}

TEST_F(SocketFileTest, AFilePutInPlaceOfTheSocketIsNotRemoved)
{
    SocketFile file;
    std::string reason;
    const int socket = file.open(path, 0660, reason);
    ASSERT_GE(socket, 0) << reason;
    // Replaced while the socket listens, so the new file cannot take the socket's inode number.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const int planted = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(planted, 0);
    ::close(planted);
    ::close(socket);

    file.remove();
    struct stat status {};
    ASSERT_TRUE(exists(path, &status)) << "a file this one did not make was removed";
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_FALSE(exists(lockPath));
}

}  // namespace
