#include "ControllerCore/Model/Event.hpp"

namespace zd::core {

Event::Event(std::string m, Date t) : id(Uuid::random()), time(t), message(std::move(m)) {}
Event::Event(Uuid i, Date t, std::string m) : id(i), time(t), message(std::move(m)) {}

Event Event::fromJson(const Json& j) {
    return Event(json::req<Uuid>(j, "id"), json::req<Date>(j, "time"), json::req<std::string>(j, "message"));
}

Json Event::toJson() const {
    Json o = Json::object();
    json::put(o, "id", id);
    json::put(o, "time", time);
    json::put(o, "message", message);
    return o;
}

}  // namespace zd::core
