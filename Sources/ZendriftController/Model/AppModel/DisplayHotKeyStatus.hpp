#pragma once

// The read-out of the global hot keys' registration, one line per shortcut.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "ControllerCore/Engine/RecoveryCommandGate.hpp"

namespace zd::controller {

struct DisplayHotKeyStatus {
    static constexpr std::string_view initialText = "未注册";
    static constexpr std::string_view unreadableText = "配置暂不可读取，快捷键未注册";
    static constexpr std::string_view demoText = "演示模式不注册全局快捷键";

    // In shortcut order: "⌃⌥⌘R 恢复 Mac 画面：已注册", or "…：注册失败（status），请使用按钮"
    // (−1 for a shortcut the table leaves out).
    static std::string text(const std::map<core::ControllerShortcut, std::int32_t>& statuses) {
        std::string out;
        for (const auto shortcut : core::allControllerShortcuts) {
            if (!out.empty()) out += '\n';
            out += std::string(core::keyHint(shortcut)) + " " + std::string(core::title(shortcut));
            const auto it = statuses.find(shortcut);
            const std::int32_t status = it == statuses.end() ? -1 : it->second;
            out += status == 0 ? std::string("：已注册") : "：注册失败（" + std::to_string(status) + "），请使用按钮";
        }
        return out;
    }
};

}  // namespace zd::controller
