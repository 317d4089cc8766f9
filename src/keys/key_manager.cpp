// Beside the manager: the request itself (to the key server's process, a 60-second timeout), the
// answer's texts taken up to their first zero byte and its private exponent wiped before the
// answer is released, and the states of the one preparation of the loaded key.
#include "keys/key_manager.h"

#include <ace/Guard_T.h>

#include <cerrno>
#include <system_error>

#include "cipher/block_cipher.h"
#include "key_answer.h"
#include "runtime/library_mutexes.h"
#include "runtime/log_call.h"
// The platform's headers last: the message library's brings macros of its own.
#include "asn_phy_cmd.h"
#include "security_messages.h"

std::atomic<TRsaKeyManager*> g_keyManager{nullptr};

namespace {

// The key server, and how the request is sent.
const CProcID kKeyServer(rsaapi_wire::kKeyServerProcessType, rsaapi_wire::kKeyServerInstance);
constexpr int kRequestTimeoutSeconds = 60;

using rsaapi_wire::textOf;

// The states of the default key's preparation.
constexpr int kNotPrepared = 0;  // not tried yet, or tried when the crypto library had no memory
constexpr int kPreparing = 1;    // one thread prepares it now
constexpr int kPrepared = 2;     // published
constexpr int kTextsOnly = 3;    // no key whose primes can be recovered: the texts serve for good

// The turn of the one thread that prepares: hands the preparation back as not prepared unless it
// finishes, so that after an exception a later call tries again.
class PreparationTurn {
public:
    explicit PreparationTurn(std::atomic<int>& state) : m_state(state) {}
    ~PreparationTurn()
    {
        if (!m_finished) {
            m_state.store(kNotPrepared, std::memory_order_release);
        }
    }
    PreparationTurn(const PreparationTurn&) = delete;
    PreparationTurn& operator=(const PreparationTurn&) = delete;

    void finish(int state)
    {
        m_state.store(state, std::memory_order_release);
        m_finished = true;
    }

private:
    std::atomic<int>& m_state;
    bool m_finished = false;
};

}  // namespace

TRsaKeyManager* TRsaKeyManager::instance()
{
    TRsaKeyManager* manager = g_keyManager.load(std::memory_order_acquire);
    if (manager != nullptr) {
        return manager;
    }
    {
        ACE_Guard<ACE_Thread_Mutex> guard(g_keyManagerMutex);
        if (!guard.locked()) {
            // Without the lock the manager cannot be made safely.
            throw std::system_error(errno, std::generic_category(), "g_keyManagerMutex");
        }
        if (g_keyManager.load(std::memory_order_acquire) == nullptr) {
            g_keyManager.store(new TRsaKeyManager(), std::memory_order_release);
        }
    }
    manager = g_keyManager.load(std::memory_order_acquire);
    manager->initial();
    return manager;
}

int TRsaKeyManager::initial()
{
    if (loaded.load(std::memory_order_acquire)) {
        return 0;
    }
    ACE_Guard<ACE_Thread_Mutex> guard(g_keyManagerMutex);
    if (!guard.locked()) {
        return ERR_RSA_FAILED;
    }
    if (loaded.load(std::memory_order_acquire)) {
        return 0;
    }

    const CProcID target = kKeyServer;
    const asn_security::AsnGetRsaKeyReq request;
    asn_security::AsnGetRsaKeyRsp response;
    const rsaapi_wire::PrivateExponentWipe wipe(response);
    const unsigned long result = CAsnPhyCmd::Exec(FRAME_CMD_GET_RSAKEY, request, response, target,
                                                  kRequestTimeoutSeconds, 0, 0);
    if (result != 0) {
        RSAAPI_LOG_ERROR(result, "FRAME_CMD_GET_RSAKEY error.");
        return ERR_RSA_FAILED;
    }
    modulus = textOf(response.privateKey.modulus);
    privateExponent = textOf(response.privateKey.exponent);
    publicExponent = textOf(response.publicKey.exponent);
    loaded.store(true, std::memory_order_release);
    return 0;
}

const rsaapi::PreparedKey* TRsaKeyManager::preparedKey()
{
    const rsaapi::PreparedKey* prepared = m_prepared.load(std::memory_order_acquire);
    if (prepared != nullptr || !loaded.load(std::memory_order_acquire)) {
        return prepared;
    }
    // Another thread prepares it now, has just published it, or found no key to prepare.
    int state = m_preparation.load(std::memory_order_acquire);
    if (state != kNotPrepared ||
        !m_preparation.compare_exchange_strong(state, kPreparing, std::memory_order_acq_rel)) {
        return state == kPrepared ? m_prepared.load(std::memory_order_acquire) : nullptr;
    }
    PreparationTurn turn(m_preparation);
    rsaapi::PreparedKeyPtr made;
    switch (m_preparer.load(std::memory_order_acquire)(*this, made)) {
    case rsaapi::Preparation::ready:
        // Kept until the process ends, as the manager is.
        m_prepared.store(made.release(), std::memory_order_release);
        turn.finish(kPrepared);
        break;
    case rsaapi::Preparation::notAKey:
        turn.finish(kTextsOnly);
        break;
    case rsaapi::Preparation::tryAgain:
        turn.finish(kNotPrepared);
        break;
    }
    return m_prepared.load(std::memory_order_acquire);
}

void TRsaKeyManager::setPreparer(Preparer preparer)
{
    m_preparer.store(preparer, std::memory_order_release);
}

void TRsaKeyManager::continueInForkChild()
{
    int state = kPreparing;
    m_preparation.compare_exchange_strong(state, kNotPrepared, std::memory_order_acq_rel);
}
