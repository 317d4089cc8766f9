// The second platform's message library: the classes Snacc's compiler makes from the key messages'
// ASN.1 module, in namespace asn_security (see the CMakeLists.txt above this folder). A message is
// used by one thread at a time.
#ifndef SECOND_PLATFORM_SECURITY_MESSAGES_H
#define SECOND_PLATFORM_SECURITY_MESSAGES_H

#include <asn-incl.h>

#define PLATFORM_MESSAGES_API __attribute__((visibility("default")))

#include "security_messages_asn.h"

#endif  // SECOND_PLATFORM_SECURITY_MESSAGES_H
