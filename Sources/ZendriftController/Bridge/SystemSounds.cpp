#include "ZendriftController/Bridge/SystemSounds.hpp"

#include <canberra.h>

#include <string>

#include "ZendriftController/Model/Presenter.hpp"

namespace zd::controller {

std::string_view systemSoundEvent(std::string_view name) {
    if (name == SystemSound::glass) return "complete";
    if (name == SystemSound::basso) return "dialog-error";
    return "bell";
}

void playSystemSound(const std::string& name) {
    // Opened once for the process and kept: the sound server plays the event on its own, so the
    // context has to outlive the call.
    static ca_context* context = [] {
        ca_context* made = nullptr;
        if (ca_context_create(&made) != CA_SUCCESS) return static_cast<ca_context*>(nullptr);
        return made;
    }();
    if (!context) return;
    const std::string event(systemSoundEvent(name));
    ca_context_play(context, 0, CA_PROP_EVENT_ID, event.c_str(), CA_PROP_EVENT_DESCRIPTION, name.c_str(), nullptr);
}

}  // namespace zd::controller
