// What a Snacc C++ runtime makes of the key messages, one line for each case, so that two
// runtimes can be compared: built once with Debian's libasn1c++ and once with the test-only
// runtime of this folder, from the same generated messages and the same channel code.
// Usage: snacc_probe CASES_FILE. Each line of the file is one case:
//   frame NAME HEX          the bytes read by the channel's answer reader for the key command
//   body NAME HEX           the bytes decoded directly by AsnGetRsaKeyRsp::BDec, no check before
//   request NAME HEX        the same for AsnGetRsaKeyReq
//   encode NAME BLOCK HEX1 HEX2 HEX3 HEX4   the answer with these four texts, BEnc in BLOCK bytes
// Prints "NAME: OUTCOME" for each case; exit status 0, or 2 for a malformed cases file.
#include <csetjmp>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "answer_reader.h"
#include "asn_phy_cmd.h"
#include "frame.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "key_server_target.h"
#include "security_messages.h"

namespace {

constexpr std::uint16_t kKeyServerType = 3000;

bool fromHex(const std::string& text, std::string& bytes)
{
    if (text == "-") {
        bytes.clear();
        return true;
    }
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return true;
}

std::string toHex(const char* bytes, std::size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text.empty() ? "-" : text;
}

std::string fields(const asn_security::AsnGetRsaKeyRsp& response)
{
    std::string text;
    for (const AsnOcts* octets : {&response.publicKey.modulus, &response.publicKey.exponent,
                                  &response.privateKey.modulus, &response.privateKey.exponent}) {
        text += ' ' + toHex(*octets, octets->Len());
    }
    std::ostringstream printed;
    printed << response;
    std::string flat = printed.str();
    for (char& c : flat) {
        if (c == '\n') {
            c = '|';
        }
    }
    return text + " printed=" + flat;
}

// Decodes with the runtime's BDec; a longjmp out of the decoder says "jump". No object with a
// destructor lives in this frame.
bool decodes(AsnType& message, AsnBuf& buffer, AsnLen& decoded)
{
    jmp_buf env;
    if (setjmp(env) != 0) {
        return false;
    }
    message.BDec(buffer, decoded, env);
    return true;
}

std::string decodeDirectly(AsnType& message, std::string& bytes)
{
    AsnBuf buffer;
    buffer.InstallData(bytes.empty() ? nullptr : &bytes[0], bytes.size());
    AsnLen decoded = 0;
    if (!decodes(message, buffer, decoded)) {
        return "jump";
    }
    return std::string(buffer.ReadError() ? "read-error" : "decoded") +
           " bytes=" + std::to_string(decoded);
}

std::string runCase(const std::string& kind, std::istringstream& line)
{
    std::string hex;
    if (kind == "frame") {
        std::string bytes;
        if (!(line >> hex) || !fromHex(hex, bytes)) {
            return "";
        }
        platform_command::AnswerReader reader(rsaapi_wire::kCommandGetRsaKey, kKeyServerType, 0);
        const bool more = reader.feed(bytes.data(), bytes.size());
        if (more) {
            return "incomplete";
        }
        asn_security::AsnGetRsaKeyRsp response;
        const unsigned long result = reader.result(response);
        return "result=" + std::to_string(result) + (result == 0 ? fields(response) : "");
    }
    if (kind == "body" || kind == "request") {
        std::string bytes;
        if (!(line >> hex) || !fromHex(hex, bytes)) {
            return "";
        }
        if (kind == "request") {
            asn_security::AsnGetRsaKeyReq request;
            return decodeDirectly(request, bytes);
        }
        asn_security::AsnGetRsaKeyRsp response;
        const std::string outcome = decodeDirectly(response, bytes);
        return outcome == "jump" ? outcome : outcome + fields(response);
    }
    if (kind == "encode") {
        std::size_t block = 0;
        std::string texts[4];
        if (!(line >> block) || block == 0) {
            return "";
        }
        for (std::string& text : texts) {
            if (!(line >> hex) || !fromHex(hex, text)) {
                return "";
            }
        }
        asn_security::AsnGetRsaKeyRsp response;
        response.publicKey.modulus.Set(texts[0].data(), texts[0].size());
        response.publicKey.exponent.Set(texts[1].data(), texts[1].size());
        response.privateKey.modulus.Set(texts[2].data(), texts[2].size());
        response.privateKey.exponent.Set(texts[3].data(), texts[3].size());
        std::unique_ptr<char[]> memory(new char[block]);
        AsnBuf buffer;
        buffer.Init(memory.get(), block);
        buffer.ResetInWriteRvsMode();
        const AsnLen length = response.BEnc(buffer);
        std::string outcome = "length=" + std::to_string(length) +
                              (buffer.WriteError() ? " write-error" : " written ") +
                              toHex(buffer.DataPtr(), buffer.DataLen());
        asn_security::AsnGetRsaKeyReq request;
        buffer.ResetInWriteRvsMode();
        request.BEnc(buffer);
        return outcome + " request=" + toHex(buffer.DataPtr(), buffer.DataLen());
    }
    return "";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: snacc_probe CASES_FILE\n";
        return 2;
    }
    std::ifstream cases(argv[1]);
    if (!cases) {
        std::cerr << "snacc_probe: cannot read " << argv[1] << '\n';
        return 2;
    }
    std::string text;
    while (std::getline(cases, text)) {
        std::istringstream line(text);
        std::string kind;
        std::string name;
        if (!(line >> kind >> name)) {
            continue;
        }
        const std::string outcome = runCase(kind, line);
        if (outcome.empty()) {
            std::cerr << "snacc_probe: malformed case " << name << '\n';
            return 2;
        }
        std::cout << name << ": " << outcome << '\n';
    }
    return std::cout.good() ? 0 : 1;
}
