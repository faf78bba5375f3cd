#include <gtest/gtest.h>

#define ZD_RECORDS_DIAGNOSTICS
#define ZD_RECORDS_FRONT_PROCESS
#include "Tests/Fixtures/Records/ProgramRecords.hpp"

namespace zd::testing {
namespace {

// The diagnostics export and the front application's state. Each case of golden/records.jsonl reads and writes as the
// file keeps it.
TEST(RecordFields, ExportAndFrontApplicationReadAndWriteAsTheCasesSay) {
    expectRecordsAsGolden(programRecords());
}

}  // namespace
}  // namespace zd::testing
