/*
 * Plays the key process: the constructor installs a handler that forwards each Exec to answer(),
 * which checks the request, spends the listed failures and then fills in the key. The counters are
 * atomic because Exec runs the handler on its callers' threads.
 */
#include "key_server.h"

#include "security_messages.h"

namespace second_platform_test {

KeyServer::KeyServer(const RsaKey& key, std::vector<unsigned long> failures)
    : m_key(key), m_failures(std::move(failures))
{
    second_platform::setExecHandler([this](unsigned long command, const AsnType& request,
                                           AsnType& response, const CProcID& target,
                                           int timeoutSeconds) {
        return answer(command, request, response, target, timeoutSeconds);
    });
}

KeyServer::~KeyServer()
{
    // The handler holds a bare `this` and removal does not wait for calls under way, so callers
    // must be done first.
    second_platform::setExecHandler(nullptr);
}

unsigned long KeyServer::answer(unsigned long command, const AsnType& request, AsnType& response,
                                const CProcID& target, int timeoutSeconds)
{
    const auto* keyRequest = dynamic_cast<const asn_security::AsnGetRsaKeyReq*>(&request);
    auto* keyResponse = dynamic_cast<asn_security::AsnGetRsaKeyRsp*>(&response);
    if (command != kGetRsaKey || target.processType != 3000 || target.instance != 0 ||
        timeoutSeconds != 60 || keyRequest == nullptr || keyResponse == nullptr) {
        ++m_strange;
        return 0xE00000FFUL;
    }
    // With two failures, turns 0 and 1 return them and turn 2 gets the key; strange requests take
    // no turn.
    const std::size_t turn = static_cast<std::size_t>(m_requests++);
    if (turn < m_failures.size()) {
        return m_failures[turn];
    }
    keyResponse->publicKey.modulus.Set(m_key.modulus.data(), m_key.modulus.size());
    keyResponse->publicKey.exponent.Set(m_key.publicExponent.data(), m_key.publicExponent.size());
    keyResponse->privateKey.modulus.Set(m_key.modulus.data(), m_key.modulus.size());
    keyResponse->privateKey.exponent.Set(m_key.privateExponent.data(),
                                         m_key.privateExponent.size());
    return 0;
}

}  // namespace second_platform_test
