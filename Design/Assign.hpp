#pragma once

namespace zd {

// Stores value into a property's field; true when it changed, so the setter notifies.
template <typename T>
bool assignChanged(T& field, const T& value) {
    if (field == value) return false;
    field = value;
    return true;
}

}  // namespace zd
