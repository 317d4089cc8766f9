/*
 * Builds the start record as one string, piece by piece: listeners and key, then who is allowed on
 * each kind of listener served, then the limits. The policies are constructed here from the
 * options just to be put into words. Pieces end in "; " so that a part can be left out without
 * breaking the line.
 */
#include "start_record.h"

#include "access.h"
#include "message_text.h"
#include "record_writer.h"

namespace rsakeyd {
namespace {

// The allow lists as the record names them, and which of a peer's groups count.
std::string allowedText(const AccessPolicy& access)
{
    if (access.allowsNobody()) {
        return "nobody";
    }
    std::string text;
    for (const uid_t uid : access.uids()) {
        text += (text.empty() ? "" : ", ") + userText(uid);
    }
    for (const gid_t gid : access.gids()) {
        // The separator depends on the text so far, so the first gid after a uid gets its comma as
        // well.
        text += (text.empty() ? "" : ", ") + groupText(gid);
    }
    // What a gid matches depends on the running kernel, so the record says it, but only when a gid
    // is listed.
    if (!access.gids().empty()) {
        text += kernelGivesPeerGroups()
                    ? "; a gid counts as the peer's primary or supplementary group"
                    : "; a gid counts as the peer's primary group only (this kernel gives no "
                      "supplementary groups of a connection)";
    }
    return text;
}

}  // namespace

std::string startRecord(const KeydOptions& options, const ServedStart& start)
{
    const bool unixSocket = start.unixSocket;
    const bool tls = start.tls;
    std::string started = "listening on " + joined(start.listeners, ", ") + " with a " +
                          std::to_string(start.keyBits) + "-bit RSA key " + start.keyFingerprint +
                          "; ";
    if (unixSocket) {
        started +=
            "allowed: " + allowedText(AccessPolicy(options.allowUids, options.allowGids)) + "; ";
    }
    if (tls) {
        const SubjectPolicy subjects(options.allowSubjects);
        // Entries are joined with " | " because a certificate subject can itself contain commas.
        started += "TLS clients of the authority " + quoted(options.tlsCaFile) + ", allowed: " +
                   (subjects.allowsEveryCertificate() ? std::string("every certificate")
                                                      : joined(subjects.entries(), " | ")) +
                   "; server certificate " + start.certificate + "; ";
    }
    // The same limit is printed for each kind of listener, since each is bounded by it separately.
    const std::string most = std::to_string(options.maxConnections);
    started += "exchanges of at most " + std::to_string(options.requestTimeoutSeconds) +
               " s; at most " + most + " connections" + (unixSocket ? " on the Unix socket" : "");
    if (tls) {
        const StartupLimits& startups = options.startups;
        // Continues the phrase above. With a limit of 64 and both kinds it reads "at most 64
        // connections on the Unix socket, 64 over TLS past their handshake"; with TLS alone the
        // number is not repeated: "at most 64 connections over TLS past their handshake".
        started += std::string(unixSocket ? ", " + most : std::string()) +
                   " over TLS past their handshake; in their handshake early refusal from " +
                   std::to_string(startups.begin) + " (" + std::to_string(startups.rate) +
                   "%), all refused from " + std::to_string(startups.full) + ", at most " +
                   std::to_string(startups.perSource) + " per source; " +
                   std::to_string(options.tlsThreads) +
                   (options.tlsThreads == 1 ? " TLS thread" : " TLS threads") +
                   ", each with these pools";
    }
    return started;
}

}  // namespace rsakeyd
