#pragma once

// Strict typed JSON reading and writing over nlohmann-json.
//
// Readers: a required key that is missing, null or of the wrong type is an error naming the key;
// an optional that is missing or null is absent; unknown keys are ignored; nothing is filled in
// with a default. Integers must be exactly integral and in range, booleans only true/false,
// enumerations their exact raw string, doubles finite.
//
// A type T takes part by either
//   - static T fromJson(const Json&) and Json toJson() const, or
//   - a specialisation of EnumRaw<T> (enumerations written as raw strings), or
//   - a specialisation of Codec<T>.

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Support/Base64.hpp"
#include "Support/Date.hpp"
#include "Support/Error.hpp"
#include "Support/Uuid.hpp"

namespace zd {

using Json = nlohmann::json;

// A record that could not be read. The key path names what was wrong ("agent.width").
class DecodeError : public Error {
public:
    DecodeError(std::string path, std::string problem);
    const std::string& path() const { return path_; }
    const std::string& problem() const { return problem_; }
    DecodeError prefixed(std::string_view outer) const;

private:
    std::string path_;
    std::string problem_;
};

// A value that JSON cannot carry faithfully, refused before anything is written. The key path
// names the value ("devices[1].addedAt").
class EncodeError : public Error {
public:
    EncodeError(std::string path, std::string problem);
    const std::string& path() const { return path_; }
    EncodeError prefixed(std::string_view outer) const;

private:
    std::string path_;
    std::string problem_;
};

namespace json {

// Records that state their fields once (Support/JsonFields.hpp) befriend it to keep them private.
struct FieldAccess;

// Raw-string table of an enumeration: specialise with
//   static constexpr std::array<std::pair<E, std::string_view>, N> table{...};
template <class E>
struct EnumRaw;

template <class E>
concept RawEnum = requires { EnumRaw<E>::table; };

template <RawEnum E>
constexpr std::string_view rawValue(E e) {
    for (const auto& [value, raw] : EnumRaw<E>::table)
        if (value == e) return raw;
    return {};
}

template <RawEnum E>
constexpr std::optional<E> fromRaw(std::string_view raw) {
    for (const auto& [value, r] : EnumRaw<E>::table)
        if (r == raw) return value;
    return std::nullopt;
}

[[noreturn]] void fail(std::string_view problem);
std::string_view typeName(const Json& j);

template <class T, class = void>
struct Codec {
    static T decode(const Json& j) { return T::fromJson(j); }
    static Json encode(const T& v) { return v.toJson(); }
};

template <>
struct Codec<bool> {
    static bool decode(const Json& j) {
        if (!j.is_boolean()) fail(std::string("应为布尔值，实际为") + std::string(typeName(j)));
        return j.get<bool>();
    }
    static Json encode(bool v) { return v; }
};

template <>
struct Codec<std::string> {
    static std::string decode(const Json& j) {
        if (!j.is_string()) fail(std::string("应为字符串，实际为") + std::string(typeName(j)));
        return j.get<std::string>();
    }
    static Json encode(const std::string& v) { return v; }
};

template <>
struct Codec<double> {
    static double decode(const Json& j) {
        if (!j.is_number()) fail(std::string("应为数字，实际为") + std::string(typeName(j)));
        const double v = j.get<double>();
        if (!std::isfinite(v)) fail("数字不是有限值");
        return v;
    }
    // JSON has no form for NaN or an infinity, and any stand-in would be read as a real value.
    static Json encode(double v) {
        if (!std::isfinite(v)) throw EncodeError("", "不是有限的数字");
        return v;
    }
};

template <std::integral I>
    requires(!std::same_as<I, bool>)
struct Codec<I> {
    static I decode(const Json& j) {
        if (j.is_number_unsigned()) {
            const auto v = j.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) fail("整数超出范围");
            return static_cast<I>(v);
        }
        if (j.is_number_integer()) {
            const auto v = j.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<I>) {
                if (v < 0) fail("整数超出范围");
                if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                    fail("整数超出范围");
            } else {
                if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                    v > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                    fail("整数超出范围");
            }
            return static_cast<I>(v);
        }
        if (j.is_number_float()) {
            const double d = j.get<double>();
            if (!std::isfinite(d) || std::floor(d) != d) fail("应为整数");
            // Compare in long double so the bounds themselves are exact.
            const long double ld = d;
            if (ld < static_cast<long double>(std::numeric_limits<I>::min()) ||
                ld > static_cast<long double>(std::numeric_limits<I>::max()))
                fail("整数超出范围");
            return static_cast<I>(d);
        }
        fail(std::string("应为整数，实际为") + std::string(typeName(j)));
    }
    static Json encode(I v) { return v; }
};

template <RawEnum E>
struct Codec<E> {
    static E decode(const Json& j) {
        if (!j.is_string()) fail(std::string("应为字符串，实际为") + std::string(typeName(j)));
        const auto& s = j.get_ref<const std::string&>();
        auto v = fromRaw<E>(s);
        if (!v) fail("未知取值“" + s + "”");
        return *v;
    }
    static Json encode(E v) { return std::string(rawValue(v)); }
};

template <>
struct Codec<Date> {
    static Date decode(const Json& j) { return Date{Codec<double>::decode(j)}; }
    static Json encode(Date d) { return Codec<double>::encode(d.sinceReference); }
};

template <>
struct Codec<Uuid> {
    static Uuid decode(const Json& j) {
        auto s = Codec<std::string>::decode(j);
        auto u = Uuid::parse(s);
        if (!u) fail("不是有效的 UUID");
        return *u;
    }
    static Json encode(const Uuid& u) { return u.string(); }
};

template <>
struct Codec<Data> {
    static Data decode(const Json& j) {
        auto s = Codec<std::string>::decode(j);
        auto d = base64Decode(s);
        if (!d) fail("不是有效的 base64 数据");
        return std::move(*d);
    }
    static Json encode(const Data& d) { return base64Encode(d); }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::vector<T> decode(const Json& j) {
        if (!j.is_array()) fail(std::string("应为数组，实际为") + std::string(typeName(j)));
        std::vector<T> out;
        out.reserve(j.size());
        for (size_t i = 0; i < j.size(); ++i) {
            try {
                out.push_back(Codec<T>::decode(j[i]));
            } catch (const DecodeError& e) {
                throw e.prefixed("[" + std::to_string(i) + "]");
            }
        }
        return out;
    }
    static Json encode(const std::vector<T>& v) {
        Json a = Json::array();
        for (size_t i = 0; i < v.size(); ++i) {
            try {
                a.push_back(Codec<T>::encode(v[i]));
            } catch (const EncodeError& e) {
                throw e.prefixed("[" + std::to_string(i) + "]");
            }
        }
        return a;
    }
};

// A set is an array in the set's order; an element given twice is read once.
template <class T>
struct Codec<std::set<T>> {
    static std::set<T> decode(const Json& j) {
        const auto elements = Codec<std::vector<T>>::decode(j);
        return std::set<T>(elements.begin(), elements.end());
    }
    static Json encode(const std::set<T>& s) {
        return Codec<std::vector<T>>::encode(std::vector<T>(s.begin(), s.end()));
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const Json& j) {
        if (!j.is_object()) fail(std::string("应为对象，实际为") + std::string(typeName(j)));
        std::map<std::string, T> out;
        for (auto it = j.begin(); it != j.end(); ++it) {
            try {
                out.emplace(it.key(), Codec<T>::decode(it.value()));
            } catch (const DecodeError& e) {
                throw e.prefixed(it.key());
            }
        }
        return out;
    }
    static Json encode(const std::map<std::string, T>& m) {
        Json o = Json::object();
        for (const auto& [k, v] : m) {
            try {
                o[k] = Codec<T>::encode(v);
            } catch (const EncodeError& e) {
                throw e.prefixed(k);
            }
        }
        return o;
    }
};

template <class T>
T decode(const Json& j) {
    return Codec<T>::decode(j);
}

template <class T>
Json encode(const T& v) {
    return Codec<T>::encode(v);
}

// The object itself must be a JSON object.
void requireObject(const Json& j);

// Required key.
template <class T>
T req(const Json& object, std::string_view key) {
    requireObject(object);
    auto it = object.find(key);
    if (it == object.end()) throw DecodeError(std::string(key), "缺少必需的键");
    if (it->is_null()) throw DecodeError(std::string(key), "必需的键为 null");
    try {
        return Codec<T>::decode(*it);
    } catch (const DecodeError& e) {
        throw e.prefixed(key);
    }
}

// Optional key: missing or null is absent; present with the wrong type is an error.
template <class T>
std::optional<T> opt(const Json& object, std::string_view key) {
    requireObject(object);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    try {
        return Codec<T>::decode(*it);
    } catch (const DecodeError& e) {
        throw e.prefixed(key);
    }
}

// A value JSON cannot carry (a number that is not finite) throws EncodeError naming its key, and
// the object keeps no entry for it.
template <class T>
void put(Json& object, std::string_view key, const T& value) {
    try {
        object[std::string(key)] = Codec<T>::encode(value);
    } catch (const EncodeError& e) {
        throw e.prefixed(key);
    }
}

// Absent optionals are left out, never written as null.
template <class T>
void put(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) put(object, key, *value);
}

inline void put(Json& object, std::string_view key, const char* value) { object[std::string(key)] = std::string(value); }

// Parsing outside text: any syntax error is a DecodeError, and so is an object that names a key
// twice, so that no two readers of one document can take it to say different things.
Json parse(std::string_view text);

// Pretty form for the controller's files (sorted keys, two-space indent) and compact form for
// shared files and wire lines; invalid UTF-8 in strings is replaced, never fatal.
std::string dumpPretty(const Json& j);
std::string dumpCompact(const Json& j);

// Decode a whole document of type T from text.
template <class T>
T decodeText(std::string_view text) {
    return Codec<T>::decode(parse(text));
}

}  // namespace json
}  // namespace zd
