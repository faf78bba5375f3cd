#include "Support/PropertyList.hpp"

#include <plist/plist.h>

#include <limits>
#include <memory>

namespace zd {

// The text the system shows for a property list it cannot read.
PropertyListError::PropertyListError() : Error("未能读取数据，因为它的格式不正确。") {}

PropertyList& PropertyList::operator=(PropertyList&& other) noexcept {
    if (this != &other) {
        if (node_) plist_free(node_);
        node_ = other.release();
    }
    return *this;
}

PropertyList::~PropertyList() {
    if (node_) plist_free(node_);
}

PropertyList PropertyList::dictionary() {
    return PropertyList(plist_new_dict());
}

namespace {

// The library parses and frees nested containers recursively, so a document nested deep enough
// exhausts the stack. Counting every opening "<array" or "<dict" that is not empty and every
// closing one over-counts at worst (inside comments or data), which only refuses sooner.
bool nestsTooDeep(std::string_view xml) {
    std::size_t depth = 0;
    for (std::size_t i = xml.find('<'); i != std::string_view::npos; i = xml.find('<', i + 1)) {
        const auto tag = xml.substr(i + 1);
        const bool closing = tag.starts_with('/');
        const auto name = closing ? tag.substr(1) : tag;
        const std::size_t length = name.starts_with("array") ? 5 : name.starts_with("dict") ? 4 : 0;
        if (length == 0) continue;
        if (closing) {
            if (depth > 0) --depth;
            continue;
        }
        const auto end = name.find('>', length);
        if (end != std::string_view::npos && end > 0 && name[end - 1] == '/') continue;  // "<array/>"
        if (++depth > PropertyList::maximumDepth) return true;
    }
    return false;
}

}  // namespace

PropertyList PropertyList::fromXml(std::string_view xml) {
    if (xml.empty() || xml.size() > std::numeric_limits<std::uint32_t>::max()) throw PropertyListError();
    if (nestsTooDeep(xml)) throw PropertyListError();
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
    if (!node) throw PropertyListError();
    return PropertyList(node);
}

std::string PropertyList::toXml() const {
    if (!node_) throw PropertyListError();
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node_, &xml, &length);
    if (!xml) throw PropertyListError();
    const std::unique_ptr<char, decltype(&plist_to_xml_free)> owned(xml, &plist_to_xml_free);
    return std::string(xml, length);
}

bool PropertyList::isDictionary() const {
    return plist_read::isDictionary(node_);
}

void PropertyList::set(std::string_view key, std::string_view value) {
    plist_dict_set_item(node_, std::string(key).c_str(), plist_new_string(std::string(value).c_str()));
}

void PropertyList::set(std::string_view key, std::uint64_t value) {
    plist_dict_set_item(node_, std::string(key).c_str(), plist_new_uint(value));
}

namespace plist_read {

void* member(void* dictionary, std::string_view key) {
    if (!isDictionary(dictionary)) return nullptr;
    return plist_dict_get_item(dictionary, std::string(key).c_str());
}

std::optional<std::string> string(void* node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    // The library asserts (aborts) when a string holds a NUL, so read it with its length and refuse one.
    std::uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    if (!value) return std::nullopt;
    const std::string_view text(value, length);
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(text);
}

std::optional<std::int64_t> integer(void* node) {
    if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    std::uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return static_cast<std::int64_t>(value);
}

bool isDictionary(void* node) {
    return node && plist_get_node_type(node) == PLIST_DICT;
}
bool isArray(void* node) {
    return node && plist_get_node_type(node) == PLIST_ARRAY;
}
std::uint32_t arraySize(void* node) {
    return isArray(node) ? plist_array_get_size(node) : 0;
}
void* arrayItem(void* node, std::uint32_t index) {
    return isArray(node) ? plist_array_get_item(node, index) : nullptr;
}

}  // namespace plist_read

}  // namespace zd
