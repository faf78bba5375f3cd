#include <gtest/gtest.h>

#include "Tests/Fixtures/Records/SharedRecords.hpp"

namespace zd::testing {
namespace {

// The companion core's shared files and wire records. Each case of golden/records.jsonl reads and writes as the file
// keeps it.
TEST(RecordFields, CompanionRecordsReadAndWriteAsTheCasesSay) {
    expectRecordsAsGolden(sharedRecords());
}

}  // namespace
}  // namespace zd::testing
