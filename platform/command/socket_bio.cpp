/*
 * Adapts a connected descriptor to OpenSSL's BIO interface, so that its reads and writes go
 * through receiveSome and sendSome. newSocketBio ties a BIO to the caller's SocketBioState, from
 * which the callbacks take the descriptor and in which a read records the end of the stream. The
 * BIO neither owns nor frees that state, so it must outlive the BIO.
 */
#include "socket_bio.h"

#include <cstddef>

namespace platform_command {
namespace {

int socketBioWrite(BIO* bio, const char* bytes, int size)
{
    // A retry flag left from an earlier call would make a hard failure look like a wait.
    BIO_clear_retry_flags(bio);
    const auto* state = static_cast<const SocketBioState*>(BIO_get_data(bio));
    bool wouldBlock = false;
    const long sent = sendSome(state->fd, bytes, static_cast<std::size_t>(size), wouldBlock);
    if (sent >= 0) {
        return static_cast<int>(sent);
    }
    // The flag alone tells OpenSSL to try again later; -1 without it is a final error.
    if (wouldBlock) {
        BIO_set_retry_write(bio);
    }
    return -1;
}

int socketBioRead(BIO* bio, char* bytes, int size)
{
    BIO_clear_retry_flags(bio);
    auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
    bool wouldBlock = false;
    const long got = receiveSome(state->fd, bytes, static_cast<std::size_t>(size), wouldBlock);
    if (got > 0) {
        return static_cast<int>(got);
    }
    if (got == 0) {
        // Kept for BIO_CTRL_EOF, which may be asked after the read has returned.
        state->ended = true;
        return 0;
    }
    if (wouldBlock) {
        BIO_set_retry_read(bio);
    }
    return -1;
}

long socketBioControl(BIO* bio, int command, long, void*)
{
    switch (command) {
    // A TLS handshake takes a flush result of 0 as failure, so the default must not answer this
    // one.
    case BIO_CTRL_FLUSH:
        return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
        return static_cast<const SocketBioState*>(BIO_get_data(bio))->ended ? 1 : 0;
    default:
        return 0;
    }
}

int socketBioCreate(BIO* bio)
{
    // OpenSSL refuses reads and writes on a BIO not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// Made once for the process, never changed after, and shared by every connection; null when
// there was no memory for it.
const BIO_METHOD* socketBioMethod()
{
    static const std::unique_ptr<BIO_METHOD, rsaapi_wire::BioMethodFree> method = [] {
        std::unique_ptr<BIO_METHOD, rsaapi_wire::BioMethodFree> made(
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rsaapi channel socket"));
        if (!made || BIO_meth_set_write(made.get(), socketBioWrite) != 1 ||
            BIO_meth_set_read(made.get(), socketBioRead) != 1 ||
            BIO_meth_set_ctrl(made.get(), socketBioControl) != 1 ||
            BIO_meth_set_create(made.get(), socketBioCreate) != 1) {
            // The static is initialised once, so a failure here leaves newSocketBio returning null
            // for the rest of the process.
            made.reset();
        }
        return made;
    }();
    return method.get();
}

}  // namespace

std::unique_ptr<BIO, rsaapi_wire::BioFree> newSocketBio(SocketBioState& state)
{
    const BIO_METHOD* method = socketBioMethod();
    std::unique_ptr<BIO, rsaapi_wire::BioFree> bio(method != nullptr ? BIO_new(method) : nullptr);
    if (bio) {
        BIO_set_data(bio.get(), &state);
    }
    return bio;
}

}  // namespace platform_command
