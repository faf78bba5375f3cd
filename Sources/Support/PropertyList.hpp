#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Support/Error.hpp"

namespace zd {

// A property list that could not be read or written.
class PropertyListError : public Error {
public:
    PropertyListError();
};

// One owned libplist node. The readers answer nothing (rather than throwing) for a missing key or a
// value of another type, so callers decide what a missing value means.
class PropertyList {
public:
    PropertyList() = default;
    // Takes ownership of a node (which may be null).
    explicit PropertyList(void* node) : node_(node) {}
    PropertyList(PropertyList&& other) noexcept : node_(other.release()) {}
    PropertyList& operator=(PropertyList&& other) noexcept;
    PropertyList(const PropertyList&) = delete;
    PropertyList& operator=(const PropertyList&) = delete;
    ~PropertyList();

    static PropertyList dictionary();
    // Containers nested deeper than this are refused rather than read.
    static constexpr std::size_t maximumDepth = 256;

    // Apple's XML property-list format only; anything else (nesting past the limit included)
    // throws PropertyListError.
    static PropertyList fromXml(std::string_view xml);
    std::string toXml() const;

    void* get() const { return node_; }
    void* release() {
        void* n = node_;
        node_ = nullptr;
        return n;
    }
    bool isDictionary() const;

    // Dictionary members (replacing a member of the same key).
    void set(std::string_view key, std::string_view value);
    void set(std::string_view key, std::uint64_t value);

private:
    void* node_ = nullptr;
};

// Non-owning reads of nodes inside a property list.
namespace plist_read {
// The member of a dictionary node, or null when the node is not a dictionary or lacks the key.
void* member(void* dictionary, std::string_view key);
std::optional<std::string> string(void* node);
// Integers as signed 64-bit values (libplist keeps negative numbers in two's complement).
std::optional<std::int64_t> integer(void* node);
bool isDictionary(void* node);
bool isArray(void* node);
std::uint32_t arraySize(void* node);
void* arrayItem(void* node, std::uint32_t index);
}  // namespace plist_read

}  // namespace zd
