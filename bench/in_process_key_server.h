// The default key's source for the benchmarks: answers FRAME_CMD_GET_RSAKEY to {3000, 0} in this
// process through the command channel's handler seam, with no transport.
#ifndef RSAAPI_BENCH_IN_PROCESS_KEY_SERVER_H
#define RSAAPI_BENCH_IN_PROCESS_KEY_SERVER_H

#include "rsaapi.h"

namespace rsaapi_bench {

// From now on every key request of this process is answered with `key`'s texts.
void serveKey(const RsaKey& key);
// From now on key requests go where the routes file leads, as without serveKey.
void stopServingKey();

// One key request as the key manager sends it; the command channel's result (0 on success).
unsigned long requestKey();

}  // namespace rsaapi_bench

#endif  // RSAAPI_BENCH_IN_PROCESS_KEY_SERVER_H
