#include "runtime/library_mutexes.h"

#include "runtime/fork_child.h"

// Constructed in this order (no name, no attributes); never hold both at once.
ACE_Thread_Mutex g_lockTableMutex;
ACE_Thread_Mutex g_keyManagerMutex;

namespace {

// Made after the mutexes: in the child of a fork they are made anew.
const rsaapi::ForkChildHandler g_forkChildHandler;

}  // namespace
