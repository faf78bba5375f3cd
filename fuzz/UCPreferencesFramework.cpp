// fuzz-deps: zd_uc_preferences zd_uc_object_table
// Arbitrary classes, methods and answers of a framework library through the preferences reader: it
// never fails, answers only its own keys, and never calls a getter that takes an argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "UCPreferencesBridge/SimulatedFramework/ObjectTable.hpp"
#include "UCPreferencesBridge/UCPreferencesBridge.hpp"

namespace zd::ucsim {
namespace {

// Turns the fuzz bytes into a made-up class table, installs it, and lets the preferences reader
// query it through the runtime's function pointers. The builders below draw from one shared
// cursor, so the order of their reads decides what an input means. Once the bytes run out the
// cursor yields zeros, which lets a half-described method still be completed. The result is then
// checked for its keys, its value types and the getters that were sent.
struct FuzzBytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    std::uint8_t next() { return at < size ? data[at++] : 0; }
    bool more() const { return at < size; }
    std::string text() {
        const std::size_t n = next() % 12;
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(next()));
        return out;
    }
    // A name of a small vocabulary, or now and then any text.
    std::string pick(const std::vector<const char*>& names) {
        // With four names, byte 5 picks index 1; bytes from 240 up read a free text of at most 11
        // characters instead.
        const std::uint8_t b = next();
        return b < 240 ? names[b % names.size()] : text();
    }
};

const std::vector<const char*> fuzzClassNames{"UVCPreferences", "UVCPreferencesSubclass", "NSObject", ""};
const std::vector<const char*> fuzzSelectors{"sharedPreferences", "isSupported", "enabled", "magicEdgesEnabled",
                                             "automation", "defaultPreferences"};
const std::vector<const char*> fuzzTypes{"c", "B", "i", "@", "v", "cc", ""};

Answer fuzzAnswer(FuzzBytes& in) {
    switch (in.next() % 3) {
    case 0:
        return InstanceOf{in.pick(fuzzClassNames)};
    case 1: {
        long long v = 0;
        // Eight bytes, highest first, so the number can take any 64-bit value, negative ones
        // included.
        for (int i = 0; i < 8; ++i) v = (v << 8) | in.next();
        return v;
    }
    default:
        if (in.next() % 2) return Raise{in.text()};
        return Raise{};
    }
}

// Builds one method with 0 to 4 arguments, possibly without a return type and possibly with a
// presence check that denies the method or throws. In half of the cases the presence check stays
// at its default.
Method fuzzMethod(FuzzBytes& in) {
    Method m;
    m.selector = in.pick(fuzzSelectors);
    m.arguments = in.next() % 5;
    const std::uint8_t t = in.next();
    if (t % 8 == 7)
        m.returnType.reset();
    else
        m.returnType = t < 200 ? std::string(fuzzTypes[t % fuzzTypes.size()]) : in.text();
    // The answer is read now and captured by value: calling the method twice, or not at all, gives
    // the same result and doesn't shift the bytes of the next method.
    const Answer answer = fuzzAnswer(in);
    m.call = [answer] { return answer; };
    switch (in.next() % 4) {
    case 0:
        m.present = [] { return false; };
        break;
    case 1:
        m.present = [] () -> bool { throw std::runtime_error("lookup failed"); };
        break;
    default:
        break;
    }
    return m;
}

}  // namespace
}  // namespace zd::ucsim

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::ucsim;
    FuzzBytes in{data, size};
    std::vector<Class> classes;
    // Selectors of instance methods by argument count, where 2 means just the implicit receiver
    // and selector. A name can land in both sets when two methods share it, and then sending it is
    // allowed.
    std::set<std::string> takesArguments, callable;
    // At most three classes, fewer when the bytes end early.
    for (int c = in.next() % 4; c > 0 && in.more(); --c) {
        Class cls{in.pick(fuzzClassNames), {}, {}};
        for (int m = in.next() % 4; m > 0; --m) cls.classMethods.push_back(fuzzMethod(in));
        for (int m = in.next() % 6; m > 0; --m) {
            auto method = fuzzMethod(in);
            (method.arguments == 2 ? callable : takesArguments).insert(method.selector);
            cls.instanceMethods.push_back(std::move(method));
        }
        classes.push_back(std::move(cls));
    }
    installClasses(std::move(classes));

    zd::ucprefs::Runtime runtime;
    runtime.classNamed = zd_rt_class_named;
    runtime.classResponds = zd_rt_class_responds;
    runtime.objectClass = zd_rt_object_class;
    runtime.instanceMethod = zd_rt_instance_method;
    runtime.methodArguments = zd_rt_method_arguments;
    runtime.copyReturnType = zd_rt_method_copy_return_type;
    runtime.send = zd_rt_send;
    runtime.release = zd_rt_free;
    const zd::Json result = zd::ucprefs::readPreferences(runtime);

    if (!result.is_object()) std::abort();
    for (const auto& [key, value] : result.items()) {
        if (key == "readError") {
            if (!value.is_string()) std::abort();
        } else if (key != "supported" && key != "enabled" && key != "magicEdges" && key != "automaticReconnect") {
            std::abort();
        } else if (!value.is_boolean()) {
            std::abort();
        }
    }
    // Without an error both main answers must be there; magicEdges and automaticReconnect may be
    // missing.
    if (!result.contains("readError") && !(result.contains("supported") && result.contains("enabled"))) std::abort();
    // A getter defined only with arguments is never sent (the class method of that name aside).
    for (unsigned i = 0; const char* sent = zd_rt_recorded_send(i); ++i)
        if (takesArguments.count(sent) && !callable.count(sent) && std::strcmp(sent, "sharedPreferences") != 0) std::abort();
    (void)result.dump(-1, ' ', false, zd::Json::error_handler_t::replace);
    return 0;
}
