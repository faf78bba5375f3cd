#include <gtest/gtest.h>

#include "Tests/Fixtures/Records/ControllerCoreRecords.hpp"

namespace zd::testing {
namespace {

// The controller core's stored files and wire records. Each case of golden/records.jsonl reads and writes as the file
// keeps it.
TEST(RecordFields, ControllerRecordsReadAndWriteAsTheCasesSay) {
    expectRecordsAsGolden(controllerCoreRecords());
}

}  // namespace
}  // namespace zd::testing
