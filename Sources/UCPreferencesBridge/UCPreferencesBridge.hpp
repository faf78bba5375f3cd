#pragma once

// The reader of this Mac's Universal Control preferences: the system keeps them in a private
// framework loaded at run time, whose preferences object is asked defensively, getter by getter,
// so that a changed or missing framework gives a reportable answer instead of a crash.
//
// The answer is a dictionary: Booleans under "supported", "enabled", "magicEdges" and
// "automaticReconnect" (each only when it was read) and a text under "readError" when the read
// failed or is incomplete. Callable from any thread.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Support/Json.hpp"
#include "UCPreferencesBridge/FrameworkInterface.h"

namespace zd::ucprefs {

// The framework library's place under the system root.
inline constexpr const char* frameworkRelativePath =
    "System/Library/PrivateFrameworks/UniversalControl.framework/UniversalControl";

// The functions of a loaded framework library.
struct Runtime {
    zd_rt_class_named_fn classNamed = nullptr;
    zd_rt_class_responds_fn classResponds = nullptr;
    zd_rt_object_class_fn objectClass = nullptr;
    zd_rt_instance_method_fn instanceMethod = nullptr;
    zd_rt_method_arguments_fn methodArguments = nullptr;
    zd_rt_method_copy_return_type_fn copyReturnType = nullptr;
    zd_rt_send_fn send = nullptr;
    zd_rt_free_fn release = nullptr;

    // The functions exported by a library handle; none when one is missing.
    static std::optional<Runtime> resolve(void* library);
};

// One read over a framework's functions; none means the framework could not be loaded.
Json readPreferences(const std::optional<Runtime>& runtime);

// A framework library loaded at the first read and never again, whatever came of it.
class PreferencesFramework {
public:
    // Loads a library with immediate binding and local visibility; null when it fails.
    using Opener = std::function<void*(const std::filesystem::path&)>;
    static void* openLibrary(const std::filesystem::path& path);

    explicit PreferencesFramework(std::filesystem::path library, Opener open = openLibrary);
    PreferencesFramework(const PreferencesFramework&) = delete;
    PreferencesFramework& operator=(const PreferencesFramework&) = delete;

    Json read();

private:
    std::filesystem::path library_;
    Opener open_;
    std::once_flag once_;
    std::optional<Runtime> runtime_;
};

}  // namespace zd::ucprefs

namespace zd {

// The process's one reader: the framework under the system root, loaded at the first call.
Json OVReadUniversalControlPreferences();

}  // namespace zd
