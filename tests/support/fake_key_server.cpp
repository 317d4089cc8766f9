/*
 * Answers key requests inside the test process by registering a handler with CAsnPhyCmd for one
 * target and command. Each call enters answer(), which counts and records it, waits while a hold
 * is set, then throws, returns a scripted error or fills the response. One mutex and one condition
 * variable serve both directions: arrivals wake awaitRequests(), and release() wakes held
 * requests.
 */
#include "support/fake_key_server.h"

#include <algorithm>
#include <stdexcept>

#include "keys/key_manager.h"
#include "security_messages.h"

namespace rsaapi_test {
namespace {

const CProcID kKeyServer(3000, 0);

void setText(AsnOcts& octets, const std::string& text)
{
    octets.Set(text.data(), text.size());
}

}  // namespace

void fillKeyAnswer(asn_security::AsnGetRsaKeyRsp& response, const RsaKey& key)
{
    setText(response.publicKey.modulus, key.modulus);
    setText(response.publicKey.exponent, key.publicExponent);
    setText(response.privateKey.modulus, key.modulus);
    setText(response.privateKey.exponent, key.privateExponent);
}

FakeKeyServer::FakeKeyServer(const RsaKey& key, std::vector<unsigned long> results)
    : FakeKeyServer(
          [key](asn_security::AsnGetRsaKeyRsp& response) { fillKeyAnswer(response, key); },
          std::move(results))
{
}

FakeKeyServer::FakeKeyServer(Filler filler, std::vector<unsigned long> results)
    : m_filler(std::move(filler)), m_results(std::move(results))
{
    // The handler keeps `this`, so the object must stay at its address until the destructor
    // replaces the handler.
    CAsnPhyCmd::setHandler(kKeyServer, FRAME_CMD_GET_RSAKEY,
                           [this](const CAsnPhyCmd::Call& call) { return answer(call); });
}

FakeKeyServer::~FakeKeyServer()
{
    // Released first, so that a request still held in answer() can go on.
    release();
    CAsnPhyCmd::setHandler(kKeyServer, FRAME_CMD_GET_RSAKEY, {});
}

unsigned long FakeKeyServer::answer(const CAsnPhyCmd::Call& call)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The place in the script is taken on arrival, before any hold, so the order of release does
    // not change who gets which result.
    const int index = m_requests.fetch_add(1);
    m_last = Arguments{call.command, call.target, call.timeoutSeconds, call.priority, call.flags};
    m_changed.notify_all();
    // Waiting gives up the mutex, which lets further requests arrive and release() get in.
    m_changed.wait(lock, [this] { return !m_hold; });

    if (m_throw.load()) {
        throw std::runtime_error("key server broke down");
    }
    // With results {5, 0}, index 0 gets 5, index 1 gets 0, and index 7 is cut to 1 and gets 0
    // again. An empty script means success.
    const unsigned long result =
        m_results.empty() ? 0
                          : m_results[std::min<std::size_t>(static_cast<std::size_t>(index),
                                                            m_results.size() - 1)];
    // The filler runs with m_mutex held, so it must not call members that lock it, such as
    // lastArguments().
    if (result == 0) {
        m_filler(static_cast<asn_security::AsnGetRsaKeyRsp&>(call.response));
    }
    return result;
}

FakeKeyServer::Arguments FakeKeyServer::lastArguments() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
}

void FakeKeyServer::holdRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = true;
}

bool FakeKeyServer::awaitRequests(int count, std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, bound, [this, count] { return m_requests.load() >= count; });
}

void FakeKeyServer::release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released.store(true);
    m_hold = false;
    m_changed.notify_all();
}

}  // namespace rsaapi_test
