#pragma once

// A person's reading of another program's windows through the accessibility bus (AT-SPI): its
// top-level windows by title, the controls shown in them by role and name, their states and
// texts. D-Bus's and AT-SPI's headers stay in the .cpp. The bus is the one
// $DBUS_SESSION_BUS_ADDRESS names when the first tree is made.
//
// A look reads the shown part of the windows it is asked about once, and answers every question
// put to it from that reading; the requests of one reading go out together, a level of the tree
// at a time, rather than one round trip each.
//
//   AccessibleTree tree;
//   const auto look = tree.look(controller.pid());
//   const auto next = look.find({.role = "push button", .name = "下一步"});
//   ASSERT_TRUE(next && tree.enabled(*next));

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zd::testing {

class AccessibleTree {
public:
    struct Node;
    // One object of the tree, with what the look that found it read of it.
    class Element {
    public:
        Element() = default;
        explicit Element(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
        const Node* get() const { return node_.get(); }
        explicit operator bool() const { return node_ != nullptr; }

    private:
        std::shared_ptr<const Node> node_;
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
    };

    // One reading of the program's shown windows. A window's controls are read the first time a
    // question needs them, and their texts the first time a question needs those; hidden items
    // and closed pages are left out.
    class Look {
    public:
        std::optional<Element> window(const std::string& title) const;
        // The first match, depth first in the order of the windows.
        std::optional<Element> find(const Query& query) const;
        std::vector<Element> findAll(const Query& query) const;
        // The names of everything shown, and the texts that differ from them, one a line.
        std::string allText() const;

    private:
        friend class AccessibleTree;
        struct Reading;
        std::shared_ptr<Reading> reading_;
    };

    // Whether the accessibility bus's launcher answers on the session bus.
    static bool busLaunched();
    AccessibleTree();

    Look look(pid_t pid) const;
    // Each a look of its own.
    std::optional<Element> window(pid_t pid, const std::string& title) const { return look(pid).window(title); }
    std::optional<Element> find(pid_t pid, const Query& query) const { return look(pid).find(query); }
    std::vector<Element> findAll(pid_t pid, const Query& query) const { return look(pid).findAll(query); }
    std::string allText(pid_t pid) const { return look(pid).allText(); }

    // Asked afresh of the program.
    bool enabled(const Element& e) const;
    bool checked(const Element& e) const;
    bool focused(const Element& e) const;
    // Where the element lies on the screen, and its centre.
    struct Bounds {
        int x, y, width, height;
    };
    std::optional<Bounds> bounds(const Element& e) const;
    std::optional<std::pair<int, int>> centre(const Element& e) const;
};

}  // namespace zd::testing
