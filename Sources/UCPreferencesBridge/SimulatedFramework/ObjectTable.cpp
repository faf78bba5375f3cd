/*
 * Answers the framework's C interface from one process-wide table that installClasses fills. An id
 * is the address of an entity inside a class entry and a method handle the address of an element
 * in that entry's vectors, so both hold only until the next install. Lookups and sends pass
 * through guarded, which takes the lock and turns exceptions into raises. A send records its
 * selector, finds the method, runs its body and turns the answer into an object, a scalar or a
 * raise.
 */
#include "UCPreferencesBridge/SimulatedFramework/ObjectTable.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

struct zd_rt_method_entry {
    zd::ucsim::Method method;
};

// Both entities point back to the entry that holds them, so an entry must keep its address once
// installClasses has set their cls.
struct zd_rt_class_entry {
    std::string name;
    std::vector<zd_rt_method_entry> classMethods;
    std::vector<zd_rt_method_entry> instanceMethods;
    zd_rt_entity self{nullptr, true};
    zd_rt_entity instance{nullptr, false};
};

namespace zd::ucsim {

namespace {

struct TableState {
    // Held while a method's body runs, so that the classes it belongs to stay; the bodies only
    // read their answers and never call back into the table.
    std::mutex mutex;
    // Held by pointer, so that growth of this vector moves no entry and breaks no id.
    std::vector<std::unique_ptr<zd_rt_class_entry>> classes;
    std::vector<std::string> sent;
};

// Built at first use, so installClasses can run from another file's static initializer, whatever
// the order of initialization.
TableState& tableState() {
    static TableState state;
    return state;
}

// Uses malloc because the copy is given back through zd_rt_free; null when memory runs out. The
// extra byte is the terminator: "abc" takes 4.
char* copyText(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// With a null raise the error is dropped and the caller sees just the null or zero result.
void setRaise(zd_rt_raise* raise, const std::optional<std::string>& reason) {
    if (!raise) return;
    raise->raised = 1;
    raise->reason = reason ? copyText(*reason) : nullptr;
}

// Runs one interface call under the table's lock; whatever it throws becomes a raise.
template <class R, class Fn>
R guarded(zd_rt_raise* raise, R none, Fn&& fn) {
    try {
        // Locked inside the try, so the lock is already released when a handler copies the reason.
        std::lock_guard lock(tableState().mutex);
        return fn();
    } catch (const std::exception& e) {
        setRaise(raise, std::string(e.what()));
    } catch (...) {
        setRaise(raise, std::nullopt);
    }
    return none;
}

// A method without a present function counts as there; otherwise it is asked anew at each lookup,
// so the result can change between two lookups.
bool isPresent(const Method& m) { return !m.present || m.present(); }

// The name is compared first, so present runs, and can raise, only for methods with this selector.
const zd_rt_method_entry* findMethod(const std::vector<zd_rt_method_entry>& methods, const char* selector) {
    if (!selector) return nullptr;
    for (const auto& entry : methods)
        if (entry.method.selector == selector && isPresent(entry.method)) return &entry;
    return nullptr;
}

const zd_rt_class_entry* findClass(const std::string& name) {
    for (const auto& c : tableState().classes)
        if (c->name == name) return c.get();
    return nullptr;
}

}  // namespace

void installClasses(std::vector<Class> classes) {
    auto& state = tableState();
    std::lock_guard lock(state.mutex);
    state.classes.clear();
    state.sent.clear();
    for (auto& c : classes) {
        auto entry = std::make_unique<zd_rt_class_entry>();
        entry->name = std::move(c.name);
        // All methods are in place before the entry joins the table and none is added later, which
        // keeps method handles valid until the next install.
        for (auto& m : c.classMethods) entry->classMethods.push_back({std::move(m)});
        for (auto& m : c.instanceMethods) entry->instanceMethods.push_back({std::move(m)});
        entry->self.cls = entry.get();
        entry->instance.cls = entry.get();
        state.classes.push_back(std::move(entry));
    }
}

}  // namespace zd::ucsim

ZD_RT_EXPORT zd_rt_id zd_rt_class_named(const char* name, zd_rt_raise* raise) {
    return zd::ucsim::guarded<zd_rt_id>(raise, nullptr, [&]() -> zd_rt_id {
        if (!name) return nullptr;
        const auto* c = zd::ucsim::findClass(name);
        // An unknown name gives null without a raise.
        return c ? &c->self : nullptr;
    });
}

ZD_RT_EXPORT int zd_rt_class_responds(zd_rt_id cls, const char* selector, zd_rt_raise* raise) {
    return zd::ucsim::guarded<int>(raise, 0, [&] {
        return cls && cls->isClass && zd::ucsim::findMethod(cls->cls->classMethods, selector) ? 1 : 0;
    });
}

ZD_RT_EXPORT zd_rt_id zd_rt_object_class(zd_rt_id object, zd_rt_raise* raise) {
    return zd::ucsim::guarded<zd_rt_id>(raise, nullptr, [&]() -> zd_rt_id {
        // A class id has no class of its own here and gives null, as null does.
        if (!object || object->isClass) return nullptr;
        return &object->cls->self;
    });
}

ZD_RT_EXPORT zd_rt_method zd_rt_instance_method(zd_rt_id cls, const char* selector, zd_rt_raise* raise) {
    return zd::ucsim::guarded<zd_rt_method>(raise, nullptr, [&]() -> zd_rt_method {
        if (!cls || !cls->isClass) return nullptr;
        return zd::ucsim::findMethod(cls->cls->instanceMethods, selector);
    });
}

// Reads through the handle without the lock, so no install may run meanwhile.
ZD_RT_EXPORT unsigned zd_rt_method_arguments(zd_rt_method method) { return method ? method->method.arguments : 0; }

ZD_RT_EXPORT char* zd_rt_method_copy_return_type(zd_rt_method method) {
    if (!method || !method->method.returnType) return nullptr;
    return zd::ucsim::copyText(*method->method.returnType);
}

ZD_RT_EXPORT zd_rt_value zd_rt_send(zd_rt_id receiver, const char* selector, zd_rt_raise* raise) {
    return zd::ucsim::guarded<zd_rt_value>(raise, zd_rt_value{nullptr, 0}, [&]() -> zd_rt_value {
        // A message to none gives zero, as the platform's runtime does.
        if (!receiver || !selector) return {nullptr, 0};
        // Recorded before the lookup, so a selector that is not found or whose body raises still
        // counts; a send to null does not.
        zd::ucsim::tableState().sent.emplace_back(selector);
        const auto& methods = receiver->isClass ? receiver->cls->classMethods : receiver->cls->instanceMethods;
        const auto* entry = zd::ucsim::findMethod(methods, selector);
        if (!entry || !entry->method.call) {
            zd::ucsim::setRaise(raise, receiver->cls->name + " does not recognise " + selector);
            return {nullptr, 0};
        }
        const auto answer = entry->method.call();
        if (const auto* instance = std::get_if<zd::ucsim::InstanceOf>(&answer)) {
            // An unknown or empty class name gives a null object, not a raise.
            const auto* c = zd::ucsim::findClass(instance->className);
            return {c ? &c->instance : nullptr, 0};
        }
        if (const auto* scalar = std::get_if<long long>(&answer)) return {nullptr, *scalar};
        // Answer has three alternatives, and the other two have returned by now.
        zd::ucsim::setRaise(raise, std::get<zd::ucsim::Raise>(answer).reason);
        return {nullptr, 0};
    });
}

ZD_RT_EXPORT void zd_rt_free(void* memory) { std::free(memory); }

// The text belongs to the record: a later send may move it and an install drops it, so use or copy
// it before either.
ZD_RT_EXPORT const char* zd_rt_recorded_send(unsigned index) {
    auto& state = zd::ucsim::tableState();
    std::lock_guard lock(state.mutex);
    return index < state.sent.size() ? state.sent[index].c_str() : nullptr;
}
