#include "SimWorld/Power.hpp"

namespace zd::sim {

PowerAssertionRecord PowerAssertionRecord::fromJson(const Json& j) {
    return PowerAssertionRecord{json::req<std::uint32_t>(j, "id"), json::req<std::string>(j, "kind"),
                                json::opt<std::string>(j, "name").value_or(""), json::opt<double>(j, "expires")};
}

Json PowerAssertionRecord::toJson() const {
    Json o = Json::object();
    json::put(o, "id", id);
    json::put(o, "kind", kind);
    json::put(o, "name", name);
    json::put(o, "expires", expires);
    return o;
}

PowerState PowerState::fromJson(const Json& j) {
    PowerState s;
    s.sleepRequests = json::opt<std::uint32_t>(j, "sleepRequests").value_or(0);
    s.sleepExitStatus = json::opt<std::int32_t>(j, "sleepExitStatus").value_or(0);
    s.assertions = json::opt<std::vector<PowerAssertionRecord>>(j, "assertions").value_or(std::vector<PowerAssertionRecord>{});
    s.nextAssertion = json::opt<std::uint32_t>(j, "nextAssertion").value_or(1);
    s.failing = json::opt<std::string>(j, "failing");
    s.failCode = json::opt<std::int32_t>(j, "failCode").value_or(-5);
    return s;
}

Json PowerState::toJson() const {
    Json o = Json::object();
    json::put(o, "sleepRequests", sleepRequests);
    json::put(o, "sleepExitStatus", sleepExitStatus);
    json::put(o, "assertions", assertions);
    json::put(o, "nextAssertion", nextAssertion);
    json::put(o, "failing", failing);
    json::put(o, "failCode", failCode);
    return o;
}

std::vector<PowerAssertionRecord> PowerState::held(double now) const {
    std::vector<PowerAssertionRecord> out;
    for (const auto& a : assertions)
        if (!a.expires || *a.expires > now) out.push_back(a);
    return out;
}

}  // namespace zd::sim
