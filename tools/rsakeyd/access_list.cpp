/*
 * Takes a copy of the descriptor's access list through libacl and walks it once, refusing at the
 * first entry that breaks the rule. rightsOf turns an entry's permission set into comparable bits,
 * and AclFree releases the list and each qualifier on every way out. A failed library call counts
 * as a refusal.
 */
#include "access_list.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <initializer_list>
#include <memory>
#include <type_traits>

namespace rsakeyd {
namespace {

struct AclFree {
    void operator()(void* object) const { acl_free(object); }
};

// The rights of `entry`: ACL_READ, ACL_WRITE and ACL_EXECUTE as bits; -1 when unreadable.
int rightsOf(acl_entry_t entry)
{
    acl_permset_t rights = nullptr;
    if (acl_get_permset(entry, &rights) != 0) {
        return -1;
    }
    int bits = 0;
    for (const acl_perm_t right : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
        const int has = acl_get_perm(rights, right);
        if (has < 0) {
            return -1;
        }
        bits |= has == 1 ? static_cast<int>(right) : 0;
    }
    return bits;
}

}  // namespace

bool accessListGrantsReadToOnly(int fd, uid_t reader)
{
    // For a file with mode bits alone, libacl builds the list from them; it has no named user, so
    // readerGranted stays false.
    const std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree> list(acl_get_fd(fd));
    if (!list) {
        return false;
    }
    bool readerGranted = false;
    acl_entry_t entry = nullptr;
    int found = 0;
    for (int which = ACL_FIRST_ENTRY; (found = acl_get_entry(list.get(), which, &entry)) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        const int rights = rightsOf(entry);
        if (acl_get_tag_type(entry, &tag) != 0 || rights < 0) {
            return false;
        }
        switch (tag) {
        case ACL_USER_OBJ:
            break;  // the owner, whom the caller checks
        case ACL_USER: {
            const std::unique_ptr<uid_t, AclFree> user(
                static_cast<uid_t*>(acl_get_qualifier(entry)));
            // The rights must equal read: read with write is 4 + 2 = 6 and fails. A second user
            // entry fails too, even for the same reader.
            if (!user || *user != reader || readerGranted || rights != ACL_READ) {
                return false;
            }
            readerGranted = true;
            break;
        }
        case ACL_MASK:
            // Execute in the mask grants nothing, since the entries it limits are refused if they
            // have that right.
            if ((rights & ACL_WRITE) != 0) {
                return false;
            }
            break;
        case ACL_GROUP_OBJ:
        case ACL_OTHER:
            if (rights != 0) {
                return false;
            }
            break;
        default:  // a named group, or what this check does not know
            return false;
        }
    }
    return found == 0 && readerGranted;  // 0: the whole list was read
}

}  // namespace rsakeyd
