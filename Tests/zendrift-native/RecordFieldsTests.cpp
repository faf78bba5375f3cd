#include <gtest/gtest.h>

#define ZD_RECORDS_NATIVE_AGENT
#include "Tests/Fixtures/Records/ProgramRecords.hpp"

namespace zd::testing {
namespace {

// The native agent's record of the spare display. Each case of golden/records.jsonl reads and writes as the file keeps
// it.
TEST(RecordFields, AgentRecordsReadAndWriteAsTheCasesSay) {
    expectRecordsAsGolden(programRecords());
}

}  // namespace
}  // namespace zd::testing
