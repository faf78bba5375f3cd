#include <gtest/gtest.h>

#include <string>

#include "Support/PropertyList.hpp"

namespace zd {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "") {
    std::string xml = "<plist version=\"1.0\">";
    for (std::size_t i = 0; i < depth; ++i) xml += i % 2 ? "<dict><key>k</key><array>" : "<array>";
    xml += inner;
    for (std::size_t i = depth; i-- > 0;) xml += i % 2 ? "</array></dict>" : "</array>";
    return xml + "</plist>";
}

TEST(PropertyList, DeepNestingIsRefusedBeforeTheLibraryRecursesIntoIt) {
    // A dictionary level holds an array, so it is two containers deep.
    const auto deepest = PropertyList::fromXml(nested(PropertyList::maximumDepth * 2 / 3, "<array/><dict/>"));
    EXPECT_TRUE(plist_read::isArray(deepest.get()));
    EXPECT_THROW(PropertyList::fromXml(nested(PropertyList::maximumDepth * 2 / 3 + 2)), PropertyListError);
    // Deep enough to exhaust the stack inside the library if it were handed over.
    EXPECT_THROW(PropertyList::fromXml(nested(2'000'000)), PropertyListError);
}

}  // namespace
}  // namespace zd
