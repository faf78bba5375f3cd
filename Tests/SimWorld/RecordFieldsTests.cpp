#include <gtest/gtest.h>

#include "Tests/Fixtures/Records/SimWorldRecords.hpp"

namespace zd::testing {
namespace {

// The simulated services' state files. Each case of golden/records.jsonl reads and writes as the file keeps it.
TEST(RecordFields, SimulatedServiceStatesReadAndWriteAsTheCasesSay) {
    expectRecordsAsGolden(simWorldRecords());
}

}  // namespace
}  // namespace zd::testing
