// Records what a program's window shows from the program's start, by
// reading the window's pixels from the X server as fast as it can.
//
//   quillmar-frame-probe --out FILE [--seconds N] [--stop-at-content] -- PROGRAM ARGS...
//
// Starts PROGRAM (same environment and descriptors, so it can stand in for
// the program under a driver), finds its top-level window by _NET_WM_PID,
// and writes to FILE one JSON line per change of what the window shows:
//   {"ms":T,"colour":"#rrggbb","share":S,"flat":B,"width":W,"height":H}
// T is milliseconds since the exec, colour the most common colour of the
// sampled pixels and share its part of them; a frame is flat when one
// colour covers all but 0.5 % of it. The first non-flat frame (the first
// content) ends the recording, as do N seconds (default 60); then the
// line {"end":"content"|"timeout","ms":T} is written. With
// --stop-at-content the program is then asked to end (SIGTERM, SIGKILL
// after 10 s). The probe exits with the program's status.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

pid_t child = -1;

void forward(int signal) {
  if (child > 0) kill(child, signal);
}

long property_cardinal(Display* display, Window window, Atom property) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long value = -1;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count == 1 && format == 32) {
    value = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return value;
}

// The largest viewable window of `pid` at or below `window`.
void find_window(Display* display, Window window, Atom pid_atom, pid_t pid, Window& best, long& best_area, int depth) {
  if (property_cardinal(display, window, pid_atom) == pid) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
      long area = long{attributes.width} * attributes.height;
      if (area > best_area) {
        best = window;
        best_area = area;
      }
    }
  }
  if (depth >= 3) return;
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) find_window(display, children[i], pid_atom, pid, best, best_area, depth + 1);
  if (children != nullptr) XFree(children);
}

struct Frame {
  unsigned long colour = 0;
  double share = 0;
  bool flat = false;
  int width = 0, height = 0;
};

// The most common colour among every fourth pixel of every fourth row of
// the part of the window on the screen (X refuses to read past its edge).
bool read_frame(Display* display, Window window, Frame& frame) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
  int x = 0, y = 0;
  Window ignored;
  XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &ignored);
  const int left = std::max(0, -x), top = std::max(0, -y);
  const int width = std::min(attributes.width, DisplayWidth(display, DefaultScreen(display)) - x) - left;
  const int height = std::min(attributes.height, DisplayHeight(display, DefaultScreen(display)) - y) - top;
  if (width <= 0 || height <= 0) return false;
  XImage* image = XGetImage(display, window, left, top, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  std::unordered_map<unsigned long, long> counts;
  long total = 0;
  for (int y = 0; y < image->height; y += 4) {
    for (int x = 0; x < image->width; x += 4) {
      ++counts[XGetPixel(image, x, y) & 0xffffff];
      ++total;
    }
  }
  XDestroyImage(image);
  if (total == 0) return false;
  long most = 0;
  for (const auto& [colour, n] : counts) {
    if (n > most) {
      most = n;
      frame.colour = colour;
    }
  }
  frame.share = double(most) / double(total);
  frame.flat = frame.share >= 0.995;
  frame.width = attributes.width;
  frame.height = attributes.height;
  return true;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  const char* out_path = nullptr;
  double seconds = 60;
  bool stop_at_content = false;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc)
      out_path = argv[++i];
    else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--stop-at-content") == 0)
      stop_at_content = true;
    else if (std::strcmp(argv[i], "--") == 0)
      break;
    else {
      std::fprintf(stderr, "quillmar-frame-probe: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (out_path == nullptr || i + 1 >= argc) {
    std::fprintf(stderr,
                 "usage: quillmar-frame-probe --out FILE [--seconds N] [--stop-at-content] -- PROGRAM ARGS...\n");
    return 2;
  }
  FILE* out = std::fopen(out_path, "w");
  if (out == nullptr) {
    std::perror(out_path);
    return 2;
  }

  const Clock::time_point started = Clock::now();
  pid_t parent = getpid();
  child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    execvp(argv[i + 1], argv + i + 1);
    std::perror(argv[i + 1]);
    _exit(127);
  }
  signal(SIGTERM, forward);
  signal(SIGINT, forward);
  auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - started).count(); };

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "quillmar-frame-probe: no X display\n");
    kill(child, SIGKILL);
    return 2;
  }
  XSetErrorHandler(ignore_errors);  // the program's windows come and go under us
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const char* end = "timeout";
  Window window = 0;
  Frame last;
  bool any = false;
  int status = 0;
  bool exited = false;
  while (ms() < seconds * 1000) {
    if (waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      end = "exited";
      break;
    }
    if (window == 0) {
      long area = 0;
      find_window(display, DefaultRootWindow(display), pid_atom, child, window, area, 0);
      if (window == 0) {
        usleep(2000);
        continue;
      }
    }
    Frame frame;
    if (!read_frame(display, window, frame)) {
      window = 0;
      continue;
    }
    bool changed = !any || frame.colour != last.colour || frame.flat != last.flat || frame.width != last.width ||
                   frame.height != last.height;
    if (changed) {
      std::fprintf(out, "{\"ms\":%.1f,\"colour\":\"#%06lx\",\"share\":%.4f,\"flat\":%s,\"width\":%d,\"height\":%d}\n",
                   ms(), frame.colour, frame.share, frame.flat ? "true" : "false", frame.width, frame.height);
      std::fflush(out);
    }
    any = true;
    last = frame;
    if (!frame.flat) {
      end = "content";
      break;
    }
  }
  std::fprintf(out, "{\"end\":\"%s\",\"ms\":%.1f}\n", end, ms());
  std::fclose(out);
  XCloseDisplay(display);

  if (!exited && stop_at_content) {
    kill(child, SIGTERM);
    for (int waited = 0; waited < 1000; ++waited) {
      if (waitpid(child, &status, WNOHANG) == child) {
        exited = true;
        break;
      }
      usleep(10000);
    }
    if (!exited) kill(child, SIGKILL);
  }
  if (!exited) {
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
