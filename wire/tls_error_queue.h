// The calling thread's OpenSSL error queue as the channel and rsakeyd read it: the reason of its
// first error for a failure's text, and a holder that leaves it empty. Each thread has its own.
#ifndef RSAAPI_WIRE_TLS_ERROR_QUEUE_H
#define RSAAPI_WIRE_TLS_ERROR_QUEUE_H

#include <openssl/err.h>

#include <string>

namespace rsaapi_wire {

// Leaves the calling thread's OpenSSL error queue empty on every way out.
class ErrorQueueClear {
public:
    ErrorQueueClear() = default;
    ~ErrorQueueClear() { ERR_clear_error(); }
    ErrorQueueClear(const ErrorQueueClear&) = delete;
    ErrorQueueClear& operator=(const ErrorQueueClear&) = delete;
};

// The reason of the first error in the thread's OpenSSL queue ("no reason given" when there is
// none); the system's text for a failed system call, such as a file that cannot be opened.
std::string tlsReason();

}  // namespace rsaapi_wire

#endif  // RSAAPI_WIRE_TLS_ERROR_QUEUE_H
