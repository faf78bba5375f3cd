#include "ControllerCore/Model/UniversalControlBasics.hpp"

#include "ControllerCore/Model/Failure.hpp"

namespace zd::core {

UniversalControlBasics::UniversalControlBasics(Date c, std::optional<bool> s, std::optional<bool> e,
                                               std::optional<bool> m, std::optional<bool> a,
                                               std::optional<std::string> r)
    : supported(s), enabled(e), magicEdges(m), automaticReconnect(a), readError(std::move(r)), checkedAt(c) {}

void UniversalControlBasics::requireConnectionEnabled() const {
    if (supported == false) throw ControllerFailure(FailureCode::ucUnsupported);
    if (enabled == false) throw ControllerFailure(FailureCode::ucDisabled);
    if (supported == true && enabled == true) return;
    throw ControllerFailure(FailureCode::ucBasicsUnavailable, "无法直接读取通用控制基础状态",
                            readError.value_or("基础接口未返回明确状态") + "。请检查系统版本；当前连接未改动。");
}

UniversalControlBasics UniversalControlBasics::fromJson(const Json& j) {
    return UniversalControlBasics(json::req<Date>(j, "checkedAt"), json::opt<bool>(j, "supported"),
                                  json::opt<bool>(j, "enabled"), json::opt<bool>(j, "magicEdges"),
                                  json::opt<bool>(j, "automaticReconnect"), json::opt<std::string>(j, "readError"));
}

Json UniversalControlBasics::toJson() const {
    Json o = Json::object();
    json::put(o, "supported", supported);
    json::put(o, "enabled", enabled);
    json::put(o, "magicEdges", magicEdges);
    json::put(o, "automaticReconnect", automaticReconnect);
    json::put(o, "readError", readError);
    json::put(o, "checkedAt", checkedAt);
    return o;
}

}  // namespace zd::core
