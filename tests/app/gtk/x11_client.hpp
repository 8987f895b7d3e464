#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <vector>

// X11 requests made as another client would make them (kept apart: the X
// headers define macros that clash with ordinary names).
namespace zelmorant::app::testing {

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

unsigned long xid_of(GtkWindow* window);
// The window's size and position on the root window, from the X server.
Geometry x_geometry(GtkWindow* window);
// WM_DELETE_WINDOW, as a window manager sends for the close button.
void send_close_request(unsigned long xid);
// A resize request from another client.
void request_resize(unsigned long xid, unsigned width, unsigned height);
// Real pointer input through the XTest extension, as a person moves and
// clicks: the pointer to (x, y) of the root window; a button pressed or
// released.
void fake_pointer_to(int x, int y);
void fake_button(unsigned button, bool press);

// A window's pixels as 0xRRGGBB, row by row.
struct WindowImage {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};
// What the X server shows of the window, read by another client
// (XGetImage); nothing when the server refuses (an unmapped window).
std::optional<WindowImage> grab_window(unsigned long xid);

}  // namespace zelmorant::app::testing
