/*
 * Inspects an X display from outside through Xlib: waits for a window manager, reads the icon
 * sizes of a window found by title, and saves the root window as a PNG. Each call opens its own
 * connection and closes it on return, so calls share no state. A display that cannot be opened
 * gives false or an empty list.
 */
#include "kit/desktop/x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <thread>
#include <vector>

namespace corvelle::kit::x11 {

namespace {
// `d` is null when the display could not be opened, so callers test it before use.
struct Conn {
  Display* d;
  explicit Conn(std::string const& name) : d(XOpenDisplay(name.c_str())) {}
  ~Conn() {
    if (d) XCloseDisplay(d);
  }
};

bool has_wm(Display* d) {
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long n, left;
  unsigned char* data = nullptr;
  // A missing property also returns Success, with no items, so n == 1 is what shows that a window
  // manager has announced itself.
  bool ok = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &left,
                               &data) == Success &&
            n == 1;
  if (data) XFree(data);
  return ok;
}
}  // namespace

bool wait_for_window_manager(std::string const& display, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Tried once; the time-out covers only the wait for the window manager, not for the display.
  Conn c(display);
  if (!c.d) return false;
  for (;;) {
    if (has_wm(c.d)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::pair<int, int>> window_icon_sizes(std::string const& display, std::string const& title) {
  std::vector<std::pair<int, int>> out;
  Conn c(display);
  if (!c.d) return out;
  // The caller releases a non-null result with XFree, even when n is 0.
  auto property = [&](Window w, const char* name, Atom type, unsigned long& n) -> unsigned char* {
    Atom actual;
    int format;
    unsigned long left;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(c.d, w, XInternAtom(c.d, name, False), 0, 1 << 24, False, type, &actual, &format, &n,
                           &left, &data) != Success)
      return nullptr;
    return data;
  };
  unsigned long count = 0;
  auto* clients = property(DefaultRootWindow(c.d), "_NET_CLIENT_LIST", XA_WINDOW, count);
  for (unsigned long i = 0; clients && i < count; ++i) {
    // Xlib returns 32-bit items as longs, which is also the size of Window, so the cast holds on
    // 64-bit systems.
    Window w = reinterpret_cast<Window*>(clients)[i];
    unsigned long len = 0;
    auto* name = property(w, "_NET_WM_NAME", XInternAtom(c.d, "UTF8_STRING", False), len);
    bool match = name && std::string(reinterpret_cast<char*>(name), len) == title;
    if (name) XFree(name);
    if (!match) continue;
    unsigned long n = 0;
    auto* icon = property(w, "_NET_WM_ICON", XA_CARDINAL, n);
    // Format 32 comes back as longs: width, height, then width * height pixels, for each picture.
    auto* v = reinterpret_cast<unsigned long*>(icon);
    // k + 2 <= n keeps both header reads in range. A 16x16 picture takes 2 + 256 = 258 items, so
    // the next header is at k = 258.
    for (unsigned long k = 0; icon && k + 2 <= n;) {
      auto width = static_cast<int>(v[k]), height = static_cast<int>(v[k + 1]);
      out.emplace_back(width, height);
      k += 2 + static_cast<unsigned long>(width) * static_cast<unsigned long>(height);
    }
    if (icon) XFree(icon);
    break;
  }
  if (clients) XFree(clients);
  return out;
}

bool screenshot(std::string const& display, std::filesystem::path const& png) {
  Conn c(display);
  if (!c.d) return false;
  Window root = DefaultRootWindow(c.d);
  XWindowAttributes a;
  XGetWindowAttributes(c.d, root, &a);
  XImage* img = XGetImage(c.d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return false;
  std::vector<guchar> rgb(static_cast<std::size_t>(a.width) * a.height * 3);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      auto* o = &rgb[(static_cast<std::size_t>(y) * a.width + x) * 3];
      // Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: 0x336699 gives
      // 0x33, 0x66, 0x99.
      o[0] = (p >> 16) & 0xff;
      o[1] = (p >> 8) & 0xff;
      o[2] = p & 0xff;
    }
  }
  XDestroyImage(img);
  // The pixbuf borrows rgb's memory without copying or freeing it, so the vector must live until
  // the unref. Rows are packed, hence a stride of width * 3.
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height, a.width * 3, nullptr, nullptr);
  bool ok = gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

}  // namespace corvelle::kit::x11
