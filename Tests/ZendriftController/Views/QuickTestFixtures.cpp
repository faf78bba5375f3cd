// The model fixtures of the views' Quick Tests.
#include "Tests/ZendriftController/Views/ModelFixtures.hpp"

namespace {
const bool quickTestFixturesInstalled = (zd::controller::testing::ModelFixtures::install(), true);
}  // namespace
