#pragma once

// Records that state their fields once. A record lists each key with its member in one static
// function template, which both the reader and the writer walk:
//
//   template <class Self, class Field>
//   static void fields(Self& self, Field&& field) {
//       field("id", self.id);
//       field("version", self.version, checkVersion);  // called with the value just read
//       field("delay", self.delay, json::byDefault(0.0), checkDelay);
//   }
//
// A std::optional member is an optional key, any other member a required key, with the strict
// rules of req, opt and put (Json.hpp): a missing or null optional reads as absent and an absent
// one is never written; unknown keys are ignored. Keys are read in the order listed, so the first
// bad key is the one reported, and a check runs before any later key is read. A check's
// DecodeError without a key path is given the field's key. Files that people write by hand may
// leave keys out: byDefault(v) reads a missing or null key as v, and byDefaultUnwritten(v) also
// leaves the key out of what is written while the member is v.

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Support/Json.hpp"

namespace zd::json {

// Reaches a record's fields function where the record keeps it private, with
// "friend struct json::FieldAccess;".
struct FieldAccess {
    template <class R, class Self, class F>
    static void visit(Self& self, F&& f) {
        R::fields(self, std::forward<F>(f));
    }
};

template <class T>
struct ByDefault {
    T value;
    bool written;
};

template <class T>
ByDefault<T> byDefault(T value) {
    return {std::move(value), true};
}

template <class T>
ByDefault<T> byDefaultUnwritten(T value) {
    return {std::move(value), false};
}

template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;

namespace detail {

template <class M, class Check>
void check(std::string_view key, const M& member, const Check& check) {
    try {
        check(member);
    } catch (const DecodeError& e) {
        if (!e.path().empty()) throw;
        throw e.prefixed(key);
    }
}

template <class M, class... Checks>
void read(const Json& object, std::string_view key, M& member, const Checks&... checks) {
    if constexpr (isOptional<M>)
        member = opt<typename M::value_type>(object, key);
    else
        member = req<M>(object, key);
    (detail::check(key, member, checks), ...);
}

template <class M, class T, class... Checks>
void read(const Json& object, std::string_view key, M& member, const ByDefault<T>& fallback, const Checks&... checks) {
    auto value = opt<M>(object, key);
    member = value ? std::move(*value) : static_cast<M>(fallback.value);
    (detail::check(key, member, checks), ...);
}

template <class M, class... Checks>
void write(Json& object, std::string_view key, const M& member, const Checks&...) {
    put(object, key, member);
}

template <class M, class T, class... Checks>
void write(Json& object, std::string_view key, const M& member, const ByDefault<T>& fallback, const Checks&...) {
    if (fallback.written || !(member == static_cast<M>(fallback.value))) put(object, key, member);
}

}  // namespace detail

// Fills every listed member of record from the object; an optional key that is absent leaves its
// member absent, whatever it held.
template <class R>
void readFields(const Json& object, R& record) {
    requireObject(object);
    FieldAccess::visit<R>(record, [&object](std::string_view key, auto& member, const auto&... extra) {
        detail::read(object, key, member, extra...);
    });
}

template <class R>
Json writeFields(const R& record) {
    Json object = Json::object();
    FieldAccess::visit<R>(record, [&object](std::string_view key, const auto& member, const auto&... extra) {
        detail::write(object, key, member, extra...);
    });
    return object;
}

// A record that is default-constructible where this is called, read whole.
template <class R>
R readRecord(const Json& object) {
    R record;
    readFields(object, record);
    return record;
}

}  // namespace zd::json
