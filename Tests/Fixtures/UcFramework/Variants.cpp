// The framework variants the reader's tests place under the system root, one library each; the
// library's variant name (zd_uc_fixture_variant, given by the build) picks its classes. The full
// variant has every getter, with both Boolean encodings.
#include <string>
#include <string_view>
#include <vector>

#include "UCPreferencesBridge/SimulatedFramework/ObjectTable.hpp"

// Hands a table of simulated classes to installClasses as soon as the library is loaded, through
// the initializer of the constant at the end. The table is built complete and then changed in one
// detail for the variant named here. A name that matches no case leaves it complete.
extern "C" const char zd_uc_fixture_variant[];

namespace zd::ucsim {

namespace {

// The argument count includes the receiver and the selector, as in Objective-C, so a plain getter
// has 2 and one with a real argument has 3. A null type leaves the return type empty. The closure
// keeps its own copy of the answer.
Method fixtureMethod(std::string selector, const char* type, Answer answer, unsigned arguments = 2) {
    Method m;
    m.selector = std::move(selector);
    m.arguments = arguments;
    m.returnType = type ? std::optional<std::string>(type) : std::nullopt;
    m.call = [answer] { return answer; };
    return m;
}

std::vector<Class> fixtureClasses(std::string_view variant) {
    Method shared = fixtureMethod("sharedPreferences", "@", InstanceOf{"UVCPreferences"});
    std::vector<Method> getters{fixtureMethod("isSupported", "c", 1LL), fixtureMethod("enabled", "B", 0LL),
                                fixtureMethod("magicEdgesEnabled", "c", 2LL), fixtureMethod("automation", "B", 0LL)};
    Class preferences{"UVCPreferences", {shared}, getters};
    // These references point into the vector, so no getter may be added while they are in use. The
    // pop_back below ends only `automation`, which that variant does not touch again.
    Method& supported = preferences.instanceMethods[0];
    Method& enabled = preferences.instanceMethods[1];
    Method& magicEdges = preferences.instanceMethods[2];
    Method& automation = preferences.instanceMethods[3];
    if (variant == "no-class") preferences.name = "UVCPreferencesLegacy";
    if (variant == "no-shared-preferences") preferences.classMethods[0].selector = "defaultPreferences";
    if (variant == "no-preferences-object") preferences.classMethods[0] = fixtureMethod("sharedPreferences", "@", InstanceOf{});
    if (variant == "integer-supported") supported.returnType = "i";
    if (variant == "enabled-with-argument") enabled.arguments = 3;
    if (variant == "unreadable-return-type") magicEdges.returnType.reset();
    if (variant == "no-automation") preferences.instanceMethods.pop_back();
    if (variant == "raise-with-reason") magicEdges.call = [] { return Answer{Raise{"偏好设置服务没有响应"}}; };
    if (variant == "raise-without-reason") automation.call = [] { return Answer{Raise{}}; };
    return {Class{"NSObject", {}, {}}, preferences};
}

[[maybe_unused]] const bool fixtureClassesInstalled = [] {
    installClasses(fixtureClasses(zd_uc_fixture_variant));
    return true;
}();

}  // namespace

}  // namespace zd::ucsim
