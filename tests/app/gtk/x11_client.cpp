/*
 * Drives and inspects the application's windows from outside, over a second X connection that the
 * sending and grabbing functions share. A test takes a window's XID through GTK, passes it to the
 * request functions, and reads the outcome from the server. The XID and geometry lookups use GDK's
 * own connection instead. The input and request functions flush without waiting for the
 * application to react.
 */
#include "x11_client.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace zelmorant::app::testing {
namespace {

Display* other_client() {
    // Opened on the first call and reused afterwards, so requests reach the server as a client
    // separate from GDK.
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

// A refused request yields no image instead of ending the process.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

unsigned long xid_of(GtkWindow* window) {
    return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window)));
}

Geometry x_geometry(GtkWindow* window) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    ::Window xid = xid_of(window);
    ::Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    XGetGeometry(display, xid, &root, &x, &y, &width, &height, &border, &depth);
    // XGetGeometry gives a position relative to the parent, which may be a window manager's frame;
    // translating the window's origin replaces x and y with root coordinates.
    XTranslateCoordinates(display, xid, root, 0, 0, &x, &y, &child);
    return {x, y, static_cast<int>(width), static_cast<int>(height)};
}

void send_close_request(unsigned long xid) {
    Display* display = other_client();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display, xid, False, NoEventMask, &event);
    XFlush(display);
}

void request_resize(unsigned long xid, unsigned width, unsigned height) {
    Display* display = other_client();
    XResizeWindow(display, xid, width, height);
    XFlush(display);
}

void fake_pointer_to(int x, int y) {
    Display* display = other_client();
    // Screen -1 means the screen the pointer is already on.
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
}

void fake_button(unsigned button, bool press) {
    Display* display = other_client();
    XTestFakeButtonEvent(display, button, press ? True : False, CurrentTime);
    XFlush(display);
}

std::optional<WindowImage> grab_window(unsigned long xid) {
    Display* display = other_client();
    // Errors of earlier requests must arrive before the handler changes, or they would be
    // swallowed too.
    XSync(display, False);
    auto* previous = XSetErrorHandler(&ignore_x_error);
    XWindowAttributes attributes{};
    XImage* image = nullptr;
    if (XGetWindowAttributes(display, xid, &attributes) && attributes.map_state == IsViewable)
        image = XGetImage(display, xid, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    // Drains this grab's errors while they are still ignored; the handler is process-wide, so it
    // is restored right after.
    XSync(display, False);
    XSetErrorHandler(previous);
    if (!image) return std::nullopt;
    auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint32_t {
        if (!mask) return 0;
        while (!(mask & 1)) {
            mask >>= 1;
            pixel >>= 1;
        }
        // Scales a channel of any width to 0..255: with mask 0xF800, shifted to 31, a value of 16
        // gives 16 * 255 / 31 = 131.
        return static_cast<std::uint32_t>((pixel & mask) * 255 / mask);
    };
    WindowImage out{image->width, image->height, {}};
    out.pixels.reserve(static_cast<std::size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            out.pixels.push_back(channel(pixel, image->red_mask) << 16 | channel(pixel, image->green_mask) << 8 |
                                 channel(pixel, image->blue_mask));
        }
    XDestroyImage(image);
    return out;
}

}  // namespace zelmorant::app::testing
