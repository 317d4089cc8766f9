// The test-only Snacc runtime (tests/snacc_runtime), which the Windows test run links instead of
// Snacc's own, against Debian's libasn1c++: one probe program built with each, from the same
// generated key messages and channel code, must say the same of every case: the DER bytes of an
// answer, and what the answer reader and the decoders make of the fuzz corpus and of damaged
// encodings, longjmp out of the decoder included.
#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frame.h"
#include "key_server_target.h"
#include "support/channel_peer.h"
#include "support/child_process.h"

namespace {

using rsaapi_test::runProgram;
using rsaapi_test::ScratchDir;

std::string hexOf(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text.empty() ? "-" : text;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> corpusFiles()
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(SNACC_CORPUS_DIR);
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

std::string answerFrame(const std::string& body)
{
    rsaapi_wire::Frame frame;
    frame.kind = rsaapi_wire::FrameKind::answer;
    frame.command = rsaapi_wire::kCommandGetRsaKey;
    frame.processType = 3000;
    frame.body = body;
    return rsaapi_wire::encodeFrame(frame);
}

// A DER header of a tag byte and a definite length.
std::string tlv(unsigned char tag, const std::string& content)
{
    std::string bytes(1, static_cast<char>(tag));
    const std::size_t size = content.size();
    if (size < 0x80) {
        bytes += static_cast<char>(size);
    } else if (size < 0x100) {
        bytes += "\x81";
        bytes += static_cast<char>(size);
    } else {
        bytes += "\x82";
        bytes += static_cast<char>(size >> 8);
        bytes += static_cast<char>(size & 0xff);
    }
    return bytes + content;
}

std::string part(const std::string& modulus, const std::string& exponent)
{
    return tlv(0x30, tlv(0x04, modulus) + tlv(0x04, exponent));
}

// Runs one probe over the cases: name -> outcome.
std::map<std::string, std::string> probe(const std::string& program, const std::string& cases)
{
    const auto result = runProgram({program, cases}, "");
    EXPECT_TRUE(result.finished && result.exited && result.status == 0)
        << program << " failed: " << result.err;
    std::map<std::string, std::string> outcomes;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            outcomes[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return outcomes;
}

TEST(SnaccTestRuntime, SaysWhatDebiansRuntimeSaysOfEveryCase)
{
    std::ostringstream cases;
    std::size_t count = 0;
    auto add = [&](const std::string& kind, const std::string& name, const std::string& rest) {
        cases << kind << ' ' << name << ' ' << rest << '\n';
        ++count;
    };

    // The DER bytes of answers: empty texts, each length form, binary bytes, a zero byte, and a
    // block too small to hold the answer.
    const std::vector<std::string> texts = {"",
                                            "01",
                                            std::string(127, 'a'),
                                            std::string(128, 'b'),
                                            std::string(255, 'c'),
                                            std::string(256, 'd'),
                                            std::string(4000, 'e'),
                                            std::string("\0\xff\x80", 3)};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string text = hexOf(texts[i]);
        const std::string other = hexOf(texts[(i + 3) % texts.size()]);
        add("encode", "encode_" + std::to_string(i),
            "65536 " + text + ' ' + other + ' ' + other + ' ' + text);
    }
    add("encode", "encode_in_a_small_block", "40 " + hexOf(std::string(30, 'f')) + " 03 - 03");

    // The answer reader over the fuzz corpus.
    const std::vector<std::string> corpus = corpusFiles();
    ASSERT_GE(corpus.size(), 10u) << "the fuzz corpus is missing from " << SNACC_CORPUS_DIR;
    std::string keyBody;
    for (const std::string& name : corpus) {
        const std::string bytes = readFile(std::string(SNACC_CORPUS_DIR) + "/" + name);
        add("frame", "corpus_" + name, hexOf(bytes));
        if (name == "key_answer") {
            keyBody = bytes.substr(rsaapi_wire::kFrameHeaderBytes);
        }
    }
    ASSERT_FALSE(keyBody.empty());

    // Damaged answers through the answer reader: each prefix, and each byte set to values that
    // change tags, forms and lengths.
    for (std::size_t size = 0; size < keyBody.size(); ++size) {
        add("frame", "prefix_" + std::to_string(size), hexOf(answerFrame(keyBody.substr(0, size))));
    }
    for (std::size_t at = 0; at < keyBody.size(); ++at) {
        for (const unsigned char value : {0x00, 0x01, 0x04, 0x24, 0x30, 0x7f, 0x80, 0x81, 0xff}) {
            std::string damaged = keyBody;
            if (damaged[at] == static_cast<char>(value)) {
                continue;
            }
            damaged[at] = static_cast<char>(value);
            add("frame", "byte_" + std::to_string(at) + "_" + std::to_string(value),
                hexOf(answerFrame(damaged)));
        }
    }
    add("frame", "trailing_zero", hexOf(answerFrame(keyBody + std::string(1, '\0'))));

    // Encodings that only BER allows, straight into the decoder: constructed octet strings
    // (definite, indefinite, nested, with a wrong piece), long tags, long lengths, and
    // end-of-contents where a value belongs.
    const std::string two = part("ab", "01");
    const std::string consDefinite = tlv(0x24, tlv(0x04, "a") + tlv(0x04, "b"));
    const std::string consNested = tlv(0x24, tlv(0x24, tlv(0x04, "a")) + tlv(0x04, "b"));
    const std::string consWrongPiece = tlv(0x24, tlv(0x04, "a") + tlv(0x02, "b"));
    const std::string consIndefinite =
        std::string("\x24\x80", 2) + tlv(0x04, "a") + tlv(0x04, "b") + std::string(2, '\0');
    const std::string consIndefiniteBadEnd =
        std::string("\x24\x80", 2) + tlv(0x04, "a") + std::string("\x00\x01", 2);
    const std::map<std::string, std::string> bodies = {
        {"der", tlv(0x30, two + two)},
        {"binary_texts", tlv(0x30, part(std::string("\xff\x00\xab\x0a\x09\x0d\x20\x7f"
                                                    "A",
                                                    9),
                                        "\x80") +
                                       two)},
        {"cons_definite", tlv(0x30, tlv(0x30, consDefinite + tlv(0x04, "01")) + two)},
        {"cons_nested", tlv(0x30, tlv(0x30, consNested + tlv(0x04, "01")) + two)},
        {"cons_wrong_piece", tlv(0x30, tlv(0x30, consWrongPiece + tlv(0x04, "01")) + two)},
        {"cons_indefinite", tlv(0x30, tlv(0x30, consIndefinite + tlv(0x04, "01")) + two)},
        {"cons_indefinite_bad_end",
         tlv(0x30, tlv(0x30, consIndefiniteBadEnd + tlv(0x04, "01")) + two)},
        {"cons_piece_past_the_end",
         tlv(0x30, tlv(0x30, std::string("\x24\x04\x04\x05\x61\x62", 6)) + two)},
        {"long_length", std::string("\x30\x84\x00\x00\x00", 5) +
                            std::string(1, static_cast<char>((two + two).size())) + two + two},
        {"length_of_nine_bytes", std::string("\x30\x89", 2) + std::string(9, '\0')},
        {"long_tag_2", std::string("\x3f\x10\x00", 3)},
        {"long_tag_4", std::string("\x3f\x81\x80\x10\x00", 5)},
        {"long_tag_5", std::string("\x3f\x81\x80\x80\x10\x00", 6)},
        {"eoc_instead_of_part", tlv(0x30, std::string(2, '\0') + two)},
        {"sequence_indefinite", std::string("\x30\x80", 2) + two + two + std::string(2, '\0')},
        {"sequence_indefinite_no_end", std::string("\x30\x80", 2) + two + two},
        {"wrong_outer_tag", tlv(0x31, two + two)},
        {"one_part", tlv(0x30, two)},
        {"empty", ""},
        {"tag_only", "\x30"},
    };
    for (const auto& [name, bytes] : bodies) {
        add("body", "body_" + name, hexOf(bytes));
        add("body", "body_" + name + "_trailing", hexOf(bytes + "\x05"));
    }
    for (const auto& [name, bytes] :
         std::map<std::string, std::string>{{"empty_sequence", tlv(0x30, "")},
                                            {"indefinite", std::string("\x30\x80\x00\x00", 4)},
                                            {"not_empty", tlv(0x30, tlv(0x04, "a"))},
                                            {"octets", tlv(0x04, "")}}) {
        add("request", "request_" + name, hexOf(bytes));
    }

    ScratchDir scratch;
    const std::string file = scratch.file("cases");
    std::ofstream(file) << cases.str();

    const auto debian = probe(SNACC_PROBE_DEBIAN, file);
    const auto own = probe(SNACC_PROBE_OWN, file);
    ASSERT_EQ(debian.size(), count);
    ASSERT_EQ(own.size(), count);
    for (const auto& [name, outcome] : debian) {
        EXPECT_EQ(own.at(name), outcome) << "case " << name;
    }

    // The cases reach each way out of the decoder, so agreement says something.
    EXPECT_EQ(debian.at("corpus_key_answer").rfind("result=0 ", 0), 0u);
    EXPECT_EQ(debian.at("body_der").rfind("decoded ", 0), 0u);
    EXPECT_EQ(debian.at("body_wrong_outer_tag"), "jump");
    EXPECT_NE(debian.at("corpus_truncated").rfind("result=0", 0), 0u);
}

}  // namespace
