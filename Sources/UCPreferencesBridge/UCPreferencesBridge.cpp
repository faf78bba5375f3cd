/*
 * Loads the framework library once, resolves its C functions and asks the shared preferences
 * object getter by getter. PreferencesFramework::read does the loading under a once flag, then
 * reads afresh at each call; readPreferences turns a missing library or a raise into an answer
 * with nothing but a readError. In readFrom each call that can raise has its own RaiseSlot,
 * checked before the result is used. A getter that is absent or has another shape just leaves its
 * key out.
 */
#include "UCPreferencesBridge/UCPreferencesBridge.hpp"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <utility>

#include "Platform/Paths.hpp"

namespace zd::ucprefs {

namespace {

// Each key of the answer and the getter that reads it.
constexpr std::array<std::pair<const char*, const char*>, 4> preferenceGetters{{
    {"supported", "isSupported"},
    {"enabled", "enabled"},
    {"magicEdges", "magicEdgesEnabled"},
    {"automaticReconnect", "automation"},
}};

// What the framework raised; it ends the read.
struct FrameworkRaised {
    // None when the raise came with a null or empty reason; readPreferences then puts in its own
    // text.
    std::optional<std::string> reason;
};

// One framework call's raise slot: after the call, a raise becomes FrameworkRaised.
class RaiseSlot {
public:
    explicit RaiseSlot(const Runtime& runtime) : runtime_(runtime) {}
    // A copy would release the same reason twice.
    RaiseSlot(const RaiseSlot&) = delete;
    RaiseSlot& operator=(const RaiseSlot&) = delete;
    ~RaiseSlot() { discardReason(); }

    zd_rt_raise* get() { return &raise_; }
    void check() {
        if (!raise_.raised) return;
        std::optional<std::string> reason;
        // Copied out first, because the library's text is released before the throw.
        if (raise_.reason && *raise_.reason) reason = raise_.reason;
        discardReason();
        throw FrameworkRaised{std::move(reason)};
    }

private:
    // The text goes back through the library's own release function; the null afterwards keeps the
    // destructor from releasing it again.
    void discardReason() {
        if (raise_.reason) runtime_.release(raise_.reason);
        raise_.reason = nullptr;
    }
    const Runtime& runtime_;
    zd_rt_raise raise_{0, nullptr};
};

// A getter is called only when it takes no argument besides the receiver and the selector and
// returns a Boolean ("c" or "B"); anything else costs only its own value.
bool isBooleanGetter(const Runtime& runtime, zd_rt_method method) {
    if (runtime.methodArguments(method) != 2) return false;
    char* type = runtime.copyReturnType(method);
    if (!type) return false;
    // The whole text must match, so "c" passes and "c16" does not.
    const bool boolean = std::strcmp(type, "c") == 0 || std::strcmp(type, "B") == 0;
    runtime.release(type);
    return boolean;
}

Json readFrom(const Runtime& runtime) {
    RaiseSlot lookup(runtime);
    const zd_rt_id preferencesClass = runtime.classNamed("UVCPreferences", lookup.get());
    lookup.check();
    if (!preferencesClass) return Json{{"readError", "系统基础检查接口不可用"}};
    RaiseSlot responds(runtime);
    const bool hasShared = runtime.classResponds(preferencesClass, "sharedPreferences", responds.get()) != 0;
    responds.check();
    if (!hasShared) return Json{{"readError", "系统基础检查接口不可用"}};

    RaiseSlot shared(runtime);
    const zd_rt_id preferences = runtime.send(preferencesClass, "sharedPreferences", shared.get()).object;
    shared.check();
    // Stays null when there is no shared object; the loop then stops at once and the missing keys
    // bring the readError below.
    zd_rt_id objectClass = nullptr;
    if (preferences) {
        RaiseSlot classOf(runtime);
        objectClass = runtime.objectClass(preferences, classOf.get());
        classOf.check();
    }

    Json result = Json::object();
    for (const auto& [key, getter] : preferenceGetters) {
        if (!objectClass) break;
        RaiseSlot find(runtime);
        const zd_rt_method method = runtime.instanceMethod(objectClass, getter, find.get());
        find.check();
        // Skipping leaves the key out, so a value that was not read differs from false.
        if (!method || !isBooleanGetter(runtime, method)) continue;
        RaiseSlot call(runtime);
        const long long value = runtime.send(preferences, getter, call.get()).scalar;
        call.check();
        result[key] = value != 0;
    }
    // Only these two keys are required, and what was read stays: with "enabled" alone, the answer
    // holds it beside the readError.
    if (!result.contains("supported") || !result.contains("enabled"))
        result["readError"] = "系统基础检查接口发生变化";
    return result;
}

// dlsym checks the name alone and the cast takes its type from out, so each name must be paired
// with the field of its signature.
template <class Fn>
bool symbol(void* library, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(::dlsym(library, name));
    return out != nullptr;
}

}  // namespace

std::optional<Runtime> Runtime::resolve(void* library) {
    Runtime r;
    // On some platforms dlsym takes a null handle as a search through everything loaded.
    if (!library) return std::nullopt;
    const bool complete = symbol(library, "zd_rt_class_named", r.classNamed) &&
                          symbol(library, "zd_rt_class_responds", r.classResponds) &&
                          symbol(library, "zd_rt_object_class", r.objectClass) &&
                          symbol(library, "zd_rt_instance_method", r.instanceMethod) &&
                          symbol(library, "zd_rt_method_arguments", r.methodArguments) &&
                          symbol(library, "zd_rt_method_copy_return_type", r.copyReturnType) &&
                          symbol(library, "zd_rt_send", r.send) && symbol(library, "zd_rt_free", r.release);
    if (!complete) return std::nullopt;
    return r;
}

Json readPreferences(const std::optional<Runtime>& runtime) {
    if (!runtime) return Json{{"readError", "系统框架无法加载"}};
    try {
        return readFrom(*runtime);
    } catch (const FrameworkRaised& raised) {
        // Whatever was read before the raise is not trusted.
        return Json{{"readError", raised.reason.value_or("系统基础检查失败")}};
    }
}

void* PreferencesFramework::openLibrary(const std::filesystem::path& path) {
    // RTLD_NOW makes unresolved functions fail here, not at a later call.
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

PreferencesFramework::PreferencesFramework(std::filesystem::path library, Opener open)
    : library_(std::move(library)), open_(std::move(open)) {}

Json PreferencesFramework::read() {
    // A failed load stays failed: the framework does not come back while the process runs.
    std::call_once(once_, [this] {
        void* handle = open_(library_);
        runtime_ = Runtime::resolve(handle);
        // A library that lacks a function is closed; a complete one stays open, because runtime_
        // points into its code.
        if (handle && !runtime_) ::dlclose(handle);
    });
    return readPreferences(runtime_);
}

}  // namespace zd::ucprefs

namespace zd {

Json OVReadUniversalControlPreferences() {
    // The static is built once even when threads race to the first call, so they share one once
    // flag and one load.
    static ucprefs::PreferencesFramework framework(systemRoot() / ucprefs::frameworkRelativePath);
    return framework.read();
}

}  // namespace zd
