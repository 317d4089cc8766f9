// The library's two static mutexes. Both are defined in one translation unit, so that they are
// constructed in this order when the library is loaded and destroyed in the reverse order.
#ifndef RSAAPI_RUNTIME_LIBRARY_MUTEXES_H
#define RSAAPI_RUNTIME_LIBRARY_MUTEXES_H

#include <ace/Thread_Mutex.h>

// Guards the building of the crypto library's lock table, and nothing else.
extern ACE_Thread_Mutex g_lockTableMutex;
// Guards the making of the key manager and the default-key request, and nothing else.
extern ACE_Thread_Mutex g_keyManagerMutex;

#endif  // RSAAPI_RUNTIME_LIBRARY_MUTEXES_H
