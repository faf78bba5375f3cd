#pragma once

// The run-time classes of a simulated framework library, behind the C interface of
// FrameworkInterface.h: classes with class and instance methods, each method with its argument
// count, return-type encoding and what a call gives. Lookups and calls that throw are reported as
// raises; nothing throws across the interface. Every call is recorded, so that a test can tell
// which methods were called.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "UCPreferencesBridge/FrameworkInterface.h"

struct zd_rt_entity {
    const struct zd_rt_class_entry* cls;
    bool isClass;
};

namespace zd::ucsim {

// A raise of the framework: a reason, or none.
struct Raise {
    std::optional<std::string> reason;
};

// What a call gives: an instance of the named class (empty: none), a scalar, or a raise.
struct InstanceOf {
    std::string className;
};
using Answer = std::variant<InstanceOf, long long, Raise>;

struct Method {
    std::string selector;
    unsigned arguments = 2;
    std::optional<std::string> returnType = "c";  // none: the encoding cannot be read
    std::function<Answer()> call;
    // Whether the method exists at this lookup; it may throw, which raises.
    std::function<bool()> present;
};

struct Class {
    std::string name;
    std::vector<Method> classMethods;
    std::vector<Method> instanceMethods;
};

// Makes these the library's classes. Ids handed out earlier become invalid.
void installClasses(std::vector<Class> classes);

}  // namespace zd::ucsim

// The library's exported functions (FrameworkInterface.h), and the record of calls: the selector
// of the index-th call since the classes were installed, or null.
#define ZD_RT_EXPORT extern "C" __attribute__((visibility("default")))
ZD_RT_EXPORT zd_rt_id zd_rt_class_named(const char* name, zd_rt_raise* raise);
ZD_RT_EXPORT int zd_rt_class_responds(zd_rt_id cls, const char* selector, zd_rt_raise* raise);
ZD_RT_EXPORT zd_rt_id zd_rt_object_class(zd_rt_id object, zd_rt_raise* raise);
ZD_RT_EXPORT zd_rt_method zd_rt_instance_method(zd_rt_id cls, const char* selector, zd_rt_raise* raise);
ZD_RT_EXPORT unsigned zd_rt_method_arguments(zd_rt_method method);
ZD_RT_EXPORT char* zd_rt_method_copy_return_type(zd_rt_method method);
ZD_RT_EXPORT zd_rt_value zd_rt_send(zd_rt_id receiver, const char* selector, zd_rt_raise* raise);
ZD_RT_EXPORT void zd_rt_free(void* memory);
ZD_RT_EXPORT const char* zd_rt_recorded_send(unsigned index);
