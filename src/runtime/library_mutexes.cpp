#include "runtime/library_mutexes.h"

// Constructed in this order (no name, no attributes); never hold both at once.
ACE_Thread_Mutex g_lockTableMutex;
ACE_Thread_Mutex g_keyManagerMutex;
