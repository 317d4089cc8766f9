// The POSIX access list of an open file, as far as the checks of a private key file need it. A
// service manager that hands a credential to the service's user through an access list (systemd
// does where the credentials' file system has them) leaves the file root's with mode 0440: the
// group bits then stand for the list's mask, not for the owning group. Stateless; any thread.
#ifndef RSAKEYD_ACCESS_LIST_H
#define RSAKEYD_ACCESS_LIST_H

#include <sys/types.h>

namespace rsakeyd {

// True when the file open at `fd` has an access list that lets `reader` read it and nobody else
// but its owner: one user entry, for `reader`, with read alone; no right for the owning group,
// a named group or others; a mask without write. False otherwise, also when it has no list or
// the list cannot be read.
bool accessListGrantsReadToOnly(int fd, uid_t reader);

}  // namespace rsakeyd

#endif  // RSAKEYD_ACCESS_LIST_H
