#pragma once

// A person's reading of another program's windows through the accessibility bus (AT-SPI): its
// top-level windows by title, the controls shown in them by role and name, their states and
// texts, and pressing a control as a screen reader does. GLib's and AT-SPI's headers stay in
// the .cpp. The bus is the one $DBUS_SESSION_BUS_ADDRESS names when the first tree is made.
//
//   AccessibleTree tree;
//   const auto next = tree.find(controller.pid(), {.role = "push button", .name = "下一步"});
//   ASSERT_TRUE(next && tree.press(*next));

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zd::testing {

class AccessibleTree {
public:
    // One object of the tree, held for as long as the value lives.
    class Element {
    public:
        Element() = default;
        explicit Element(std::shared_ptr<void> object) : object_(std::move(object)) {}
        void* get() const { return object_.get(); }
        explicit operator bool() const { return object_ != nullptr; }

    private:
        std::shared_ptr<void> object_;
    };

    struct Query {
        // AT-SPI's role name ("push button", "check box", "frame", "label", "text", ...); empty: any.
        std::string role;
        // The accessible name, exactly; empty: any.
        std::string name;
        // Instead of `name`: a name that contains this.
        std::string nameContains;
        // Only inside the top-level window with this title; empty: any of the program's.
        std::string window;
        // Shown ones only (hidden items and closed pages are left out).
        bool showing = true;
    };

    // Whether the accessibility bus's launcher answers on the session bus. The first tree made
    // before it does would never find it (the client then keeps to the session bus).
    static bool busLaunched();
    AccessibleTree();

    // The program's top-level windows that are shown, by title.
    std::vector<std::string> windows(pid_t pid) const;
    std::optional<Element> window(pid_t pid, const std::string& title) const;
    // The first match, depth first in the order of the windows.
    std::optional<Element> find(pid_t pid, const Query& query) const;
    std::vector<Element> findAll(pid_t pid, const Query& query) const;

    std::string name(const Element& e) const;
    std::string role(const Element& e) const;
    bool enabled(const Element& e) const;
    bool checked(const Element& e) const;
    bool showing(const Element& e) const;
    bool focused(const Element& e) const;
    // The names of the element and everything shown under it, one a line: what it reads.
    std::string text(const Element& e) const;
    // The whole of what the program's shown windows read.
    std::string allText(pid_t pid) const;
    // Where the element lies on the screen, and its centre.
    struct Bounds {
        int x, y, width, height;
    };
    std::optional<Bounds> bounds(const Element& e) const;
    std::optional<std::pair<int, int>> centre(const Element& e) const;

    // Its first action ("Press", "Toggle", ...), as a screen reader's activation; whether it ran.
    bool press(const Element& e) const;
    // Replaces the text of an editable field; whether it was taken.
    bool setText(const Element& e, const std::string& text) const;
};

}  // namespace zd::testing
