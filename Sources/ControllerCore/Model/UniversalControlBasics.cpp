/*
 * Holds one reading of the Universal Control settings, converts it to and from JSON and decides
 * whether it permits a connection. Only supported and enabled count for that decision; readError
 * merely adds to the text of one failure.
 */
#include "ControllerCore/Model/UniversalControlBasics.hpp"

#include "ControllerCore/Model/Failure.hpp"
#include "Support/JsonFields.hpp"

namespace zd::core {

UniversalControlBasics::UniversalControlBasics(Date c, std::optional<bool> s, std::optional<bool> e,
                                               std::optional<bool> m, std::optional<bool> a,
                                               std::optional<std::string> r)
    : supported(s), enabled(e), magicEdges(m), automaticReconnect(a), readError(std::move(r)), checkedAt(c) {}

// An empty optional equals neither true nor false, so a missing value passes the first two tests
// and ends at the last throw. A known false wins over a missing value: supported absent with
// enabled false reports ucDisabled.
void UniversalControlBasics::requireConnectionEnabled() const {
    if (supported == false) throw ControllerFailure(FailureCode::ucUnsupported);
    if (enabled == false) throw ControllerFailure(FailureCode::ucDisabled);
    if (supported == true && enabled == true) return;
    throw ControllerFailure(FailureCode::ucBasicsUnavailable, "无法直接读取通用控制基础状态",
                            readError.value_or("基础接口未返回明确状态") + "。请检查系统版本；当前连接未改动。");
}

template <class Self, class Field>
void UniversalControlBasics::fields(Self& self, Field&& field) {
    field("checkedAt", self.checkedAt);
    field("supported", self.supported);
    field("enabled", self.enabled);
    field("magicEdges", self.magicEdges);
    field("automaticReconnect", self.automaticReconnect);
    field("readError", self.readError);
}

UniversalControlBasics UniversalControlBasics::fromJson(const Json& j) {
    // There is no default constructor, so Date{} only fills the place until the fields are read.
    UniversalControlBasics r = UniversalControlBasics(Date{});
    json::readFields(j, r);
    return r;
}

Json UniversalControlBasics::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::core
