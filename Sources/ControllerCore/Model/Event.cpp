/*
 * Builds events and maps them to and from JSON: a new event draws a random identifier, while one
 * being read starts from placeholders that readFields overwrites through the shared field list.
 */
#include "ControllerCore/Model/Event.hpp"

#include "Support/JsonFields.hpp"

namespace zd::core {

Event::Event(std::string m, Date t) : id(Uuid::random()), time(t), message(std::move(m)) {}
Event::Event(Uuid i, Date t, std::string m) : id(i), time(t), message(std::move(m)) {}

template <class Self, class Field>
void Event::fields(Self& self, Field&& field) {
    field("id", self.id);
    field("time", self.time);
    field("message", self.message);
}

Event Event::fromJson(const Json& j) {
    Event r = Event(Uuid(), Date{}, "");
    json::readFields(j, r);
    return r;
}

Json Event::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::core
