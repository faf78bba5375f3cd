// zd_pattern_window: an X client for the screen-sharing tests. It covers the screen with a window
// painted in four known quadrants (top left red, top right green, bottom left blue, bottom right
// white) and reports on standard output, a line each:
//   ready                      once the window is painted and, with --active, in front
//   key press|release KEYSYM   (keysym in hex)
//   button press|release N X Y
//   motion X Y
// Commands on standard input, a line each: "fill RRGGBB" paints the whole window one colour
// ("filled"), "warp X Y" moves the pointer ("warped"), "paint HZ COUNT [CONTENT]" makes COUNT
// changes HZ times a second (0: as fast as the X server draws them), each with the change's number
// stamped in its top left corner, and then answers "painted N T" for each (its number, and when it
// was drawn in nanoseconds of the monotonic clock) and "paint-done"; "quit". It ends at end of
// input. CONTENT is what each change shows besides its stamp: "fills" (the default) the whole
// window in the other of two colours; "scroll" a page of text moved up by 8 pixels; "pages" a
// new page of text, none of whose lines the change before showed.
// The stamp: bit b of the number (of 16) is the cell of 32 × 32 pixels at x = 32 b, y = 0, white
// for 1 and black for 0; the row below holds the complement, so a torn picture reads as none.
//   zd_pattern_window --display :N [--class CLASS] [--active yes|no]
#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_connection_t* c = nullptr;
xcb_screen_t* screen = nullptr;
xcb_window_t window = 0;
xcb_gcontext_t gc = 0;

xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}

void fill(std::uint32_t rgb, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c, window, gc, 1, &r);
}

std::uint32_t fillColour = 0;
bool filled = false;

void paint() {
    const auto w = screen->width_in_pixels, h = screen->height_in_pixels;
    if (filled) {
        fill(fillColour, 0, 0, w, h);
    } else {
        const auto hw = static_cast<std::uint16_t>(w / 2), hh = static_cast<std::uint16_t>(h / 2);
        fill(0xFF0000, 0, 0, hw, hh);
        fill(0x00FF00, static_cast<std::int16_t>(hw), 0, static_cast<std::uint16_t>(w - hw), hh);
        fill(0x0000FF, 0, static_cast<std::int16_t>(hh), hw, static_cast<std::uint16_t>(h - hh));
        fill(0xFFFFFF, static_cast<std::int16_t>(hw), static_cast<std::int16_t>(hh), static_cast<std::uint16_t>(w - hw),
             static_cast<std::uint16_t>(h - hh));
    }
    // A round trip: the X server has drawn everything once it answers.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

constexpr int stampBits = 16, stampCell = 32;

long long monotonicNanos() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

unsigned changes = 0;

// The text of the "scroll" and "pages" changes: one long document of made-up words in
// letter-like glyphs (a few strokes each on a grid of 5 × 12 pixels, with ascenders and
// descenders, dark on white, 7 pixels a letter and 16 a line, paragraphs with ragged ends), drawn
// once into a pixmap of the X server's, so that a change is one copy there. The document is three
// screens high and its first screen follows it once more, so that the scroll wraps without a
// seam; a new page starts a screen and 5 rows after the last one.
constexpr int glyphAdvance = 7, lineHeight = 16, margin = 32, scrollStep = 8, pageGap = 5;
xcb_pixmap_t document = 0;
int documentRows = 0;

std::uint32_t mixed(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// Glyph g as 12 rows of 5 bits.
std::array<std::uint8_t, 12> glyph(std::uint32_t g) {
    std::array<std::uint8_t, 12> rows{};
    const std::uint32_t r = mixed(g * 2654435761u + 1);
    const int top = r % 10 < 3 ? 0 : 3, bottom = (r >> 4) % 10 < 2 ? 11 : 8;
    const auto column = [&](int x, int from, int to) {
        for (int y = from; y <= to; ++y) rows[y] |= static_cast<std::uint8_t>(1u << x);
    };
    const auto row = [&](int y, int from, int to) {
        for (int x = from; x <= to; ++x) rows[y] |= static_cast<std::uint8_t>(1u << x);
    };
    const int strokes = 2 + static_cast<int>((r >> 8) % 2);
    for (int i = 0; i < strokes; ++i) {
        switch ((r >> (12 + 3 * i)) % 8) {
        case 0: column(0, top, 8); break;
        case 1: column(4, 3, bottom); break;
        case 2: column(2, top, bottom); break;
        case 3: row(3, 1, 3), column(0, 4, 7), column(4, 4, 7), row(8, 1, 3); break;  // a bowl
        case 4: row(3, 0, 4); break;
        case 5: row(5, 0, 4); break;
        case 6: row(8, 0, 4); break;
        default:
            for (int y = 3; y <= 8; ++y) rows[y] |= static_cast<std::uint8_t>(1u << std::min(4, (y - 3) * 5 / 6));
        }
    }
    return rows;
}

void makeDocument() {
    if (document) return;
    const int w = screen->width_in_pixels, h = screen->height_in_pixels;
    const int lines = (3 * h + lineHeight - 1) / lineHeight;
    documentRows = lines * lineHeight;
    const int rows = documentRows + h;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * rows, 0xFFFFFF);
    std::array<std::array<std::uint8_t, 12>, 64> glyphs;
    for (std::uint32_t g = 0; g < glyphs.size(); ++g) glyphs[g] = glyph(g);
    for (int y0 = 0; y0 < rows; y0 += lineHeight) {
        const std::uint32_t line = static_cast<std::uint32_t>((y0 / lineHeight) % lines);
        std::uint32_t r = mixed(line + 0x9E3779B9u);
        if (r % 8 == 0) continue;  // between paragraphs
        const std::uint32_t ink = r % 11 == 1 ? 0x1F5FA8 : 0x202020;
        const int end = w - margin - static_cast<int>((r >> 8) % (r % 8 == 7 ? w / 2 : 120));
        for (int x = margin; x + glyphAdvance <= end;) {
            r = mixed(r);
            const int letters = 1 + static_cast<int>(r % 9);
            for (int l = 0; l < letters && x + glyphAdvance <= end; ++l, x += glyphAdvance) {
                const auto& g = glyphs[(r >> (4 + l * 3)) % glyphs.size()];
                for (int gy = 0; gy < 12 && y0 + 2 + gy < rows; ++gy)
                    for (int gx = 0; gx < 5; ++gx)
                        if (g[gy] >> gx & 1) pixels[static_cast<std::size_t>(y0 + 2 + gy) * w + x + gx] = ink;
            }
            x += glyphAdvance;  // a space
        }
    }
    document = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, document, window, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(rows));
    // In slices that fit one request.
    const std::size_t largest = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;
    const int slice = std::max(1, static_cast<int>(largest / (static_cast<std::size_t>(w) * 4)));
    for (int y = 0; y < rows; y += slice) {
        const int n = std::min(slice, rows - y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, document, gc, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(n), 0,
                      static_cast<std::int16_t>(y), 0, screen->root_depth, static_cast<std::uint32_t>(n) * w * 4,
                      reinterpret_cast<const std::uint8_t*>(pixels.data() + static_cast<std::size_t>(y) * w));
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

enum class Content { fills, scroll, pages };

// The change's content: everything but its stamp.
void paintContent(Content content, unsigned n) {
    const auto w = screen->width_in_pixels, h = screen->height_in_pixels;
    const auto stampWidth = static_cast<std::uint16_t>(stampBits * stampCell), stampHeight = static_cast<std::uint16_t>(stampCell * 2);
    if (content == Content::fills) {
        fillColour = n % 2 ? 0x3366CC : 0xCC9933;
        filled = true;
        fill(fillColour, 0, stampHeight, w, static_cast<std::uint16_t>(h - stampHeight));
        fill(fillColour, stampWidth, 0, static_cast<std::uint16_t>(w - stampWidth), stampHeight);
        return;
    }
    const long long step = content == Content::scroll ? scrollStep : h + pageGap;
    const auto top = static_cast<std::int16_t>(static_cast<long long>(n) * step % documentRows);
    xcb_copy_area(c, document, window, gc, 0, static_cast<std::int16_t>(top + stampHeight), 0, stampHeight, w,
                  static_cast<std::uint16_t>(h - stampHeight));
    xcb_copy_area(c, document, window, gc, stampWidth, top, stampWidth, 0, static_cast<std::uint16_t>(w - stampWidth),
                  stampHeight);
}

void paintChanges(double hz, int count, Content content) {
    if (content != Content::fills) makeDocument();
    std::vector<std::pair<unsigned, long long>> drawn;
    drawn.reserve(static_cast<std::size_t>(count));
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    const long long step = hz > 0 ? static_cast<long long>(1e9 / hz) : 0;
    for (int i = 0; i < count; ++i) {
        if (step) {
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            next.tv_nsec += step;
            while (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
        }
        const unsigned n = ++changes;
        paintContent(content, n);
        for (int b = 0; b < stampBits; ++b) {
            const bool one = (n >> b) & 1;
            fill(one ? 0xFFFFFF : 0x000000, static_cast<std::int16_t>(b * stampCell), 0, stampCell, stampCell);
            fill(one ? 0x000000 : 0xFFFFFF, static_cast<std::int16_t>(b * stampCell), stampCell, stampCell, stampCell);
        }
        // A round trip: the X server has drawn everything once it answers.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        drawn.emplace_back(n, monotonicNanos());
    }
    std::string out;
    for (const auto& [n, t] : drawn) out += "painted " + std::to_string(n) + " " + std::to_string(t) + "\n";
    out += "paint-done\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

bool command(const std::string& line) {
    if (line == "quit") return false;
    unsigned rgb = 0;
    int x = 0, y = 0;
    if (std::sscanf(line.c_str(), "fill %6x", &rgb) == 1) {
        filled = true;
        fillColour = rgb;
        paint();
        say("filled");
    } else if (double hz = 0; std::sscanf(line.c_str(), "paint %lf %d", &hz, &x) == 2 && x > 0) {
        char what[16] = "fills";
        std::sscanf(line.c_str(), "paint %*f %*d %15s", what);
        const std::string named = what;
        if (named == "fills") paintChanges(hz, x, Content::fills);
        else if (named == "scroll") paintChanges(hz, x, Content::scroll);
        else if (named == "pages") paintChanges(hz, x, Content::pages);
        else say("paint-done");
    } else if (std::sscanf(line.c_str(), "warp %d %d", &x, &y) == 2) {
        xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        say("warped");
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string display, wmClass = "zd-pattern";
    bool active = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--display") display = value;
        else if (key == "--class") wmClass = value;
        else if (key == "--active") active = value == "yes";
    }
    int screenNumber = 0;
    c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "zd_pattern_window: cannot reach the X display\n");
        return 1;
    }
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;

    window = xcb_generate_id(c);
    const std::uint32_t values[] = {
        screen->black_pixel, 1,
        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
    // Override-redirect: there is no window manager to place it.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    const std::string classProperty = wmClass + '\0' + wmClass + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(classProperty.size()), classProperty.data());
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    xcb_map_window(c, window);
    if (active) {
        // Standing in for a window manager: this window is the active one and has the focus.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1,
                            &window);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    }
    xcb_flush(c);

    bool ready = false;
    std::string input;
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            switch (e->response_type & 0x7F) {
                case XCB_EXPOSE:
                    paint();
                    if (!ready) {
                        ready = true;
                        say("ready");
                    }
                    break;
                case XCB_KEY_PRESS:
                case XCB_KEY_RELEASE: {
                    auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
                    // Keycode to keysym without a keyboard library: the first keysym of the code.
                    auto* map = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, k->detail, 1), nullptr);
                    const xcb_keysym_t sym = map && map->keysyms_per_keycode ? xcb_get_keyboard_mapping_keysyms(map)[0] : 0;
                    std::free(map);
                    char line[64];
                    std::snprintf(line, sizeof line, "key %s %x", (e->response_type & 0x7F) == XCB_KEY_PRESS ? "press" : "release", sym);
                    say(line);
                    break;
                }
                case XCB_BUTTON_PRESS:
                case XCB_BUTTON_RELEASE: {
                    auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
                    say(std::string("button ") + ((e->response_type & 0x7F) == XCB_BUTTON_PRESS ? "press " : "release ") +
                        std::to_string(b->detail) + " " + std::to_string(b->event_x) + " " + std::to_string(b->event_y));
                    break;
                }
                case XCB_MOTION_NOTIFY: {
                    auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
                    say("motion " + std::to_string(m->event_x) + " " + std::to_string(m->event_y));
                    break;
                }
                default: break;
            }
            std::free(e);
        }
        if (xcb_connection_has_error(c)) return 1;
        xcb_flush(c);
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[256];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) return 0;
            input.append(buf, static_cast<std::size_t>(n));
            for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
                const std::string line = input.substr(0, end);
                input.erase(0, end + 1);
                if (!command(line)) return 0;
            }
        }
    }
}
