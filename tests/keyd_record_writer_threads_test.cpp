// rsakeyd's record writer from many threads at once: every record comes out whole, on a line of
// its own, never mixed with another.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "record_writer.h"
#include "support/stderr_capture.h"
#include "support/threads_at_once.h"

namespace {

TEST(KeydRecordWriterThreads, RecordsWrittenAtOnceComeOutWholeEachOnItsLine)
{
    constexpr int kThreads = 8;
    constexpr int kRecordsEach = 300;
    // Longer than a pipe's atomic write, so that a record written in pieces would show.
    const std::string filler(6000, 'x');
    std::string text;
    {
        const rsaapi_test::StderrCapture capture;
        rsaapi_test::runAtOnce(kThreads, [&filler](int thread) {
            for (int i = 0; i < kRecordsEach; ++i) {
                rsakeyd::recordInfo("thread " + std::to_string(thread) + " record " +
                                    std::to_string(i) + " " + filler + " end");
            }
        });
        text = capture.text();
    }
    std::istringstream lines(text);
    std::string line;
    std::map<int, int> next;  // each thread's records come in its order
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const std::size_t at = line.find(" [info] thread ");
        ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
        int thread = -1;
        int record = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + at, " [info] thread %d record %d", &thread, &record),
                  2);
        const std::string tail = " " + filler + " end";
        ASSERT_GE(line.size(), tail.size());
        ASSERT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0)
            << "record " << record << " of thread " << thread << " is not whole";
        ASSERT_EQ(record, next[thread]) << "thread " << thread;
        ++next[thread];
    }
    EXPECT_EQ(count, kThreads * kRecordsEach);
}

}  // namespace
