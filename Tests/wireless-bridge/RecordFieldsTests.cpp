#include <gtest/gtest.h>

#define ZD_RECORDS_WIRELESS_BRIDGE
#include "Tests/Fixtures/Records/ProgramRecords.hpp"

namespace zd::testing {
namespace {

// The handoff channel's message. Each case of golden/records.jsonl reads and writes as the file keeps it.
TEST(RecordFields, HandoffMessagesReadAndWriteAsTheCasesSay) {
    expectRecordsAsGolden(programRecords());
}

}  // namespace
}  // namespace zd::testing
