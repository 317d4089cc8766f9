// rsakeyd's record writer: the form of a record (its severity, a timestamp unless standard error
// is the journal, one line whatever its text holds), and how records name users, groups and
// codes.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "asn_phy_cmd.h"
#include "key_file.h"
#include "record_writer.h"
#include "support/stderr_capture.h"
#include "tls_context.h"

namespace {

using rsakeyd::recordLine;
using rsakeyd::RecordSeverity;
using std::chrono::system_clock;

// 2025-01-07 10:11:12.345 UTC.
system_clock::time_point sampleTime()
{
    // from_time_t takes whole seconds, so the 345 ms are added afterwards; they come back as the
    // ".345" of the expected stamps.
    return system_clock::from_time_t(1736244672) + std::chrono::milliseconds(345);
}

// Sets the process's time zone for as long as it lives.
class TimeZone {
public:
    // tzset must follow setenv: it makes the C library read TZ again, so that later local times
    // use the new zone.
    explicit TimeZone(const char* zone)
    {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // TZ is removed, not put back to an earlier value, so two of these must not overlap: the end
    // of the inner one would take the zone from the outer one.
    ~TimeZone()
    {
        ::unsetenv("TZ");
        ::tzset();
    }
    // A copy's destructor would clear TZ while the original still counts on it.
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;
};

// A timestamp's shape: '0' for any digit, '+' for either sign.
constexpr const char* kTimestampShape = "0000-00-00T00:00:00.000+00:00";

// Checks the form only, not the values: "9999-99-99T99:99:99.999-99:99" passes. That suits records
// stamped with the current time, which a test cannot know beforehand.
bool hasTimestampShape(const std::string& text)
{
    const std::string shape = kTimestampShape;
    // Equal lengths are settled first, so that text[i] below stays within the text.
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = text[i];
        // A character of the shape other than '0' and '+' stands for itself. At index 23 the shape
        // has '+', so both "+01:00" and "-03:30" fit from there.
        const bool fits = shape[i] == '0'   ? c >= '0' && c <= '9'
                          : shape[i] == '+' ? c == '+' || c == '-'
                                            : c == shape[i];
        if (!fits) {
            return false;
        }
    }
    return true;
}

// JOURNAL_STREAM set for as long as it lives.
class JournalStream {
public:
    explicit JournalStream(const std::string& value)
    {
        ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    }
    ~JournalStream() { ::unsetenv("JOURNAL_STREAM"); }
    JournalStream(const JournalStream&) = delete;
    JournalStream& operator=(const JournalStream&) = delete;
};

TEST(KeydRecordWriter, OutsideTheJournalALineHasALocalTimestampWithItsOffset)
{
    struct Case {
        const char* zone;
        const char* line;
    };
    // A POSIX TZ offset is what is added to local time to get UTC, so its sign is the reverse of
    // the stamp's: "CET-1" gives +01:00 and 11:11, while "<-0330>3:30" gives -03:30 and 10:11 less
    // 3:30, which is 06:41. The angle brackets allow a sign and digits in a zone's name. The half
    // hour shows that the offset's minutes count too.
    const Case cases[] = {
        {"UTC0", "2025-01-07T10:11:12.345+00:00 [info] started\n"},
        {"CET-1", "2025-01-07T11:11:12.345+01:00 [info] started\n"},
        {"<-0330>3:30", "2025-01-07T06:41:12.345-03:30 [info] started\n"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.zone);
        // Lives for one pass of the loop, so each case starts after the previous zone was cleared.
        const TimeZone zone(each.zone);
        EXPECT_EQ(recordLine(RecordSeverity::info, "started", false, sampleTime()), each.line);
    }
}

TEST(KeydRecordWriter, EachSeverityHasAWordAndOnTheJournalItsPriorityPrefixInstead)
{
    struct Case {
        RecordSeverity severity;
        const char* journal;
        const char* word;
    };
    // The digits in angle brackets are syslog priorities: 6 informational, 4 warning, 3 error. The
    // word stays in both forms; the prefix takes the place of the timestamp only. The last column
    // starts with a space because it is appended to the stamp.
    const Case cases[] = {
        {RecordSeverity::info, "<6>[info] text\n", " [info] text\n"},
        {RecordSeverity::warning, "<4>[warning] text\n", " [warning] text\n"},
        {RecordSeverity::error, "<3>[error] text\n", " [error] text\n"},
    };
    // Fixes the zone so that one constant stamp serves every severity.
    const TimeZone zone("UTC0");
    for (const Case& each : cases) {
        SCOPED_TRACE(each.word);
        EXPECT_EQ(recordLine(each.severity, "text", true, sampleTime()), each.journal);
        EXPECT_EQ(recordLine(each.severity, "text", false, sampleTime()),
                  "2025-01-07T10:11:12.345+00:00" + std::string(each.word));
    }
}

// A peer's subject, a path or a name from the user database can hold anything: none of it may
// end a record early, start a forged one, or send a terminal's escape sequence.
TEST(KeydRecordWriter, ARecordIsOneLineWithoutControlCharactersWhateverItsText)
{
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // Each rejected byte becomes one '?', so a two-byte C1 control gives two and a three-byte
    // surrogate three, while well-formed printable UTF-8 passes unchanged. Some literals are split
    // because a hex escape takes every hex digit after it: "\x7fb" would be one escape. The text
    // with a NUL needs its length of 5, or it would end at the NUL.
    const Case cases[] = {
        {"newline", "a\n[error] forged", "a?[error] forged"},
        {"carriage return and tab", "a\rb\tc", "a?b?c"},
        {"escape sequence", "\x1b[31mred", "?[31mred"},
        {"delete and NUL",
         std::string("a\x7f"
                     "b\0c",
                     5),
         "a?b?c"},
        {"C1 control in UTF-8",
         "a\xc2\x9b"
         "31m",
         "a??31m"},
        {"bytes that are not UTF-8",
         "a\xff\xfe"
         "b",
         "a??b"},
        {"overlong form",
         "a\xc0\xaf"
         "b",
         "a??b"},
        {"surrogate",
         "a\xed\xa0\x80"
         "b",
         "a???b"},
        {"cut sequence at the end", "a\xe2\x82", "a??"},
        {"UTF-8 kept", "CN=J\xc3\xa9r\xc3\xb4me \xe2\x82\xac \xf0\x9f\x94\x91",
         "CN=J\xc3\xa9r\xc3\xb4me \xe2\x82\xac \xf0\x9f\x94\x91"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // The journal form has no timestamp, so the whole record can be compared, and the only
        // newline expected is the one that ends it.
        EXPECT_EQ(recordLine(RecordSeverity::warning, each.text, true, sampleTime()),
                  "<4>[warning] " + each.shown + "\n");
    }
}

TEST(KeydRecordWriter, JournalStreamNamesTheDeviceAndInodeOfTheDescriptor)
{
    // The capture comes before fstat, so that descriptor 2 is already the stream whose device and
    // inode are compared below.
    const rsaapi_test::StderrCapture capture;
    const std::string own = capture.deviceAndInode();
    ASSERT_FALSE(own.empty());
    struct stat status {};
    ASSERT_EQ(::fstat(2, &status), 0);
    const std::string device = std::to_string(static_cast<unsigned long long>(status.st_dev));
    const std::string inode = std::to_string(static_cast<unsigned long long>(status.st_ino));
    // The right device with the next inode: a match on the device alone must not be enough.
    const std::string otherInode =
        device + ":" + std::to_string(static_cast<unsigned long long>(status.st_ino) + 1);
    EXPECT_TRUE(rsakeyd::isJournalStream(2, own.c_str()));
    // Apart from the wrong inode, these are malformed: a part missing, something after the inode,
    // no digits, a blank or a minus sign. strtoull by itself skips leading blanks and accepts a
    // sign, so the parsing has to be stricter than that.
    const std::string wrong[] = {
        otherInode, "",    device,    device + ":",          own + "x",
        own + ":1", "x:y", " " + own, device + ": " + inode, device + ":-" + inode};
    for (const std::string& value : wrong) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(rsakeyd::isJournalStream(2, value.c_str()));
    }
    // getenv gives a null pointer for a variable that is not set, and -1 is a descriptor that
    // cannot be examined; both mean "not the journal".
    EXPECT_FALSE(rsakeyd::isJournalStream(2, nullptr));
    EXPECT_FALSE(rsakeyd::isJournalStream(-1, own.c_str()));
}

// The whole path: records written to standard error, with a timestamp until standard error is
// the stream JOURNAL_STREAM names, and without one then.
TEST(KeydRecordWriter, WritesToStandardErrorStampedUnlessItIsTheJournal)
{
    // The variable is cleared next, so that the first record is stamped even if the tests
    // themselves were started with JOURNAL_STREAM set.
    const rsaapi_test::StderrCapture capture;
    ::unsetenv("JOURNAL_STREAM");
    rsakeyd::recordInfo("first");
    {
        // Well formed, but naming another stream: the variable's mere presence must not drop the
        // timestamp.
        const JournalStream elsewhere("1:1");
        rsakeyd::recordWarning("second");
    }
    {
        // Set after two stamped records in the same process, so the writer cannot settle the
        // question once at its first record and keep the answer.
        const JournalStream journal(capture.deviceAndInode());
        rsakeyd::recordError("third\nline");
        rsakeyd::recordInfo("fourth");
    }
    const std::string text = capture.text();
    const std::size_t stamp = std::string(kTimestampShape).size();
    const std::string first = " [info] first\n";
    const std::string second = " [warning] second\n";
    // Stops the test if the text is too short, since substr throws when its start lies past the
    // end.
    ASSERT_GT(text.size(), 2 * stamp + first.size() + second.size()) << text;
    EXPECT_TRUE(hasTimestampShape(text.substr(0, stamp))) << text;
    EXPECT_EQ(text.substr(stamp, first.size()), first);
    // Where the second record starts: 29 characters of stamp and 14 of text put it at 43.
    const std::size_t next = stamp + first.size();
    EXPECT_TRUE(hasTimestampShape(text.substr(next, stamp))) << text;
    // Compares all that is left, so an extra record or a stamp on the journal's lines would fail
    // here.
    EXPECT_EQ(text.substr(next + stamp), second + "<3>[error] third?line\n<6>[info] fourth\n");
}

// Names as the system's user database gives them, read here without the writer.
TEST(KeydRecordWriter, UsersAndGroupsAreNamedByNumberAndName)
{
    const struct passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    // Copied at once, because getpwuid may return storage that a later call overwrites, and more
    // lookups follow.
    const std::string rootName = root->pw_name;
    const struct group* rootGroup = ::getgrgid(0);
    ASSERT_NE(rootGroup, nullptr);
    const std::string rootGroupName = rootGroup->gr_name;
    EXPECT_EQ(rsakeyd::userText(0), "uid 0 (" + rootName + ")");
    EXPECT_EQ(rsakeyd::groupText(0), "gid 0 (" + rootGroupName + ")");
    // Ids the system has no name for: the number alone.
    uid_t unnamedUser = 3999999;
    // A fixed number could belong to someone on some machine, so the search goes upwards until the
    // database has no entry.
    while (::getpwuid(unnamedUser) != nullptr) {
        ++unnamedUser;
    }
    gid_t unnamedGroup = 3999999;
    while (::getgrgid(unnamedGroup) != nullptr) {
        ++unnamedGroup;
    }
    EXPECT_EQ(rsakeyd::userText(unnamedUser), "uid " + std::to_string(unnamedUser));
    EXPECT_EQ(rsakeyd::groupText(unnamedGroup), "gid " + std::to_string(unnamedGroup));
    // Asked again, the same (from what was kept).
    EXPECT_EQ(rsakeyd::userText(0), "uid 0 (" + rootName + ")");
}

TEST(KeydRecordWriter, CodesAreNamedWithTheirMeaning)
{
    EXPECT_EQ(rsakeyd::channelCodeText(CAsnPhyCmd::kNotAllowed), "kNotAllowed (0xFFFF000A)");
    EXPECT_EQ(rsakeyd::channelCodeText(CAsnPhyCmd::kTlsFilesUnusable),
              "kTlsFilesUnusable (0xFFFF0012)");
    EXPECT_EQ(rsakeyd::channelCodeText(CAsnPhyCmd::kNoHandler), "kNoHandler (0xFFFF0001)");
    // A code without a name is still shown, padded to eight hex digits.
    EXPECT_EQ(rsakeyd::channelCodeText(0x1234), "code 0x00001234");

    using rsakeyd::KeyFileProblem;
    EXPECT_EQ(rsakeyd::ownCodeText(2, rsakeyd::problemMeaning(KeyFileProblem::tooOpen)),
              "code 2 (too open)");
    struct Case {
        unsigned code;
        const char* meaning;
    };
    // A TLS reload's codes: the key file's problems, then the TLS files' own.
    const Case cases[] = {
        {static_cast<unsigned>(KeyFileProblem::unreadable), "unreadable"},
        {static_cast<unsigned>(KeyFileProblem::tooOpen), "too open"},
        {static_cast<unsigned>(KeyFileProblem::wrongOwner), "wrong owner"},
        {static_cast<unsigned>(KeyFileProblem::tooLarge), "too large"},
        {static_cast<unsigned>(KeyFileProblem::notPrivateKey), "no private key"},
        {static_cast<unsigned>(KeyFileProblem::encrypted), "encrypted"},
        {static_cast<unsigned>(KeyFileProblem::notRsa), "not RSA"},
        {static_cast<unsigned>(KeyFileProblem::tooSmall), "too small"},
        {static_cast<unsigned>(KeyFileProblem::inconsistent), "not a valid key"},
        {static_cast<unsigned>(rsakeyd::TlsFilesProblem::certificateFile),
         "certificate file unusable"},
        {static_cast<unsigned>(rsakeyd::TlsFilesProblem::keyMismatch),
         "key does not match the certificate"},
        {static_cast<unsigned>(rsakeyd::TlsFilesProblem::authorityFile), "authority file unusable"},
        {static_cast<unsigned>(rsakeyd::TlsFilesProblem::setup), "TLS setup failed"},
    };
    for (const Case& each : cases) {
        // codeMeaning gets a bare number, so the values of the two enums must not overlap: a
        // shared value would give one of the two the wrong meaning. EXPECT_STREQ compares the
        // characters, where EXPECT_EQ would compare pointers.
        EXPECT_STREQ(rsakeyd::codeMeaning(each.code), each.meaning) << each.code;
    }
}

}  // namespace
