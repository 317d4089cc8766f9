// Exec on many threads at once: exchanges with a peer process, targets without a route, a route
// nobody listens on and an in-process handler, all mixed, while the routes file is replaced
// between two equivalent versions. Every call must get exactly its own result.
#include "asn_phy_cmd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "key_server_target.h"
#include "support/channel_peer.h"
#include "support/octets_text.h"
#include "support/test_keys.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

namespace {

using rsaapi_test::textOf;
using rsaapi_wire::kCommandGetRsaKey;

// Each thread makes 24 calls and 24 is a multiple of the four kinds of target, so each kind gets 6
// calls per thread and 72 of the 288 in all. Keep the multiple when changing the numbers, or the
// mix becomes uneven.
constexpr int kThreads = 12;
constexpr int kCallsPerThread = 24;
// Must differ from 0 and from the two failure codes expected below, or a result handed to the
// wrong thread could pass as the right one.
constexpr unsigned long kHandlerResult = 77;

TEST(ExecConcurrency, ManyThreadsEachGetTheirOwnResult)
{
    rsaapi_test::ScratchDir scratch;
    const std::string routes = scratch.file("routes");
    const std::string socket = scratch.file("keyd.sock");
    const RsaKey key = rsaapi_test::loadKey("key_2048.pem");

    rsaapi_test::PeerScript script;
    const std::string answer = rsaapi_test::keyAnswer(key);
    script.reply = [answer](const rsaapi_wire::Frame* request) {
        return request != nullptr ? answer : std::string();
    };
    rsaapi_test::ChannelPeer peer(socket, script);

    // Two texts that route the same way, swapped in while the threads run.
    const std::string first =
        "3000.0 unix:" + socket + "\n3000.7 unix:" + scratch.file("nobody.sock") + "\n";
    const std::string second =
        "# the same routes, reordered\n3000.7 unix:" + scratch.file("nobody.sock") +
        " timeout=30\n3000.0 unix:" + socket + " timeout=30\n";
    rsaapi_test::replaceFile(routes, first);
    // Set before any thread starts, because setenv must not run while another thread reads the
    // environment. An early return from this assertion is harmless here too, as no thread is left
    // to join.
    ASSERT_EQ(::setenv("RSAAPI_ROUTES", routes.c_str(), 1), 0);

    // Neither routes text has a line for 4000.1, so 77 can come only from the handler, whichever
    // text is in place.
    const CProcID handled(4000, 1);
    CAsnPhyCmd::setHandler(handled, kCommandGetRsaKey,
                           [](const CAsnPhyCmd::Call&) { return kHandlerResult; });

    // Holds the workers until all of them and the swapper exist, so that their calls overlap
    // instead of the first threads finishing early.
    std::atomic<bool> go{false};
    std::atomic<bool> stopSwapping{false};
    // Sized before the threads start and never resized: each thread appends to its own element, so
    // no lock is needed. The main thread reads them after the joins.
    std::vector<std::vector<std::string>> faults(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kCallsPerThread; ++i) {
                // Shifted by the thread number, so neighbouring threads use different targets at
                // the same step: thread 1 at call 2 has kind 3, the handler.
                const int kind = (t + i) % 4;
                const CProcID target = kind == 0   ? CProcID(3000, 0)
                                       : kind == 1 ? CProcID(3000, 7)
                                       : kind == 2 ? CProcID(3000, 9)
                                                   : handled;
                const unsigned long expected = kind == 0   ? 0
                                               : kind == 1 ? CAsnPhyCmd::kCannotConnect
                                               : kind == 2 ? CAsnPhyCmd::kNoRoute
                                                           : kHandlerResult;
                // New objects for each call, so key texts left by an earlier answer cannot hide a
                // missing one.
                const asn_security::AsnGetRsaKeyReq request;
                asn_security::AsnGetRsaKeyRsp response;
                const unsigned long result =
                    CAsnPhyCmd::Exec(kCommandGetRsaKey, request, response, target, 60, 0, 0);
                if (result != expected) {
                    faults[t].push_back("call " + std::to_string(i) + ": " +
                                        std::to_string(result) + " for " +
                                        std::to_string(expected));
                } else if (kind == 0 &&
                           (textOf(response.privateKey.exponent) != key.privateExponent ||
                            textOf(response.privateKey.modulus) != key.modulus ||
                            textOf(response.publicKey.exponent) != key.publicExponent)) {
                    faults[t].push_back("call " + std::to_string(i) + ": wrong key texts");
                }
            }
        });
    }
    std::thread swapper([&] {
        // The first text is already on disk, so the first swap brings the second.
        bool useSecond = true;
        while (!stopSwapping.load()) {
            rsaapi_test::replaceFile(routes, useSecond ? second : first);
            useSecond = !useSecond;
            std::this_thread::yield();
        }
    });
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The swapper stops after the last worker has ended, so the file keeps changing during all the
    // calls.
    stopSwapping.store(true);
    swapper.join();
    CAsnPhyCmd::clearHandlers();

    for (int t = 0; t < kThreads; ++t) {
        for (const std::string& fault : faults[t]) {
            ADD_FAILURE() << "thread " << t << ", " << fault;
        }
    }
}

}  // namespace
