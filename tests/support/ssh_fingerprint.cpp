/*
 * Builds a shell line that makes ssh-keygen list a key, runs it through runProgram and cuts the
 * fingerprint out of the listing. A private key is listed straight from its file; a public key is
 * first converted and piped into a second ssh-keygen.
 */
#include "support/ssh_fingerprint.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/child_process.h"

namespace rsaapi_test {

std::string sshKeygenFingerprint(const std::string& file, PemKeyForm form)
{
    const std::string program = SSH_KEYGEN_PROGRAM;
    const std::string quotedProgram = "'" + program + "'";
    std::string shellLine;
    switch (form) {
    case PemKeyForm::privateKey:
        shellLine = quotedProgram + " -l -f '" + file + "'";
        break;
    case PemKeyForm::subjectPublicKeyInfo:
    case PemKeyForm::pkcs1PublicKey:
        // Under pipefail a failed conversion fails the line, not only the listing after it.
        shellLine = "set -o pipefail; " + quotedProgram + " -i -m " +
                    (form == PemKeyForm::pkcs1PublicKey ? "PEM" : "PKCS8") + " -f '" + file +
                    "' | " + quotedProgram + " -l -f -";
        break;
    }
    const ChildProcess::Result listed = runProgram({"/bin/bash", "-c", shellLine}, "");
    // "BITS SHA256:... COMMENT (RSA)"
    std::istringstream words(listed.out);
    std::string bits;
    std::string fingerprint;
    // Empty output leaves both words empty, so the prefix test below fails.
    words >> bits >> fingerprint;
    const bool ok = listed.finished && listed.exited && listed.status == 0 &&
                    fingerprint.rfind("SHA256:", 0) == 0;
    // EXPECT rather than ASSERT: a fatal assertion can only stand in a function returning void.
    EXPECT_TRUE(ok) << shellLine << ": " << listed.out << listed.err;
    return ok ? fingerprint : std::string();
}

}  // namespace rsaapi_test
