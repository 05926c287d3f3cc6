// Time from process start to the window's first painted frame, next to the time of
// `zqtools --version`, median of 10 runs each. Run it under an X server:
//   xvfb-run -a -s "-screen 0 1280x720x24" build/default/bench/bench_window_start [runs]
// The first frame is seen from outside, as a user sees it: the program is started and a pixel
// where its window will appear is read until the window's own paint changes it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The program's own output would only clutter the figures.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (error != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  return pid;
}

unsigned long pixel(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  const unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return value;
}

double version_ms() {
  const auto start = Clock::now();
  const pid_t pid = spawn({ZQTOOLS_BIN, "--version"});
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A point inside the window's default place (1048x442 at 175,175), clear of any text.
constexpr int PROBE_X = 300, PROBE_Y = 260;

double first_frame_ms(Display* display) {
  const unsigned long before = pixel(display, PROBE_X, PROBE_Y);
  const auto start = Clock::now();
  const pid_t pid = spawn({ZQTOOLS_BIN});
  double elapsed = -1;
  while (std::chrono::duration<double>(Clock::now() - start).count() < 20) {
    if (pixel(display, PROBE_X, PROBE_Y) != before) {
      elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    usleep(200);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // The next run starts on a screen without the window.
  while (pixel(display, PROBE_X, PROBE_Y) != before) usleep(1000);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "bench_window_start: no X display (run it under xvfb-run)\n");
    return 1;
  }
  // A settings folder of its own, so that a saved window place cannot move the window.
  const auto home = std::filesystem::temp_directory_path() / ("zq-bench-window-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  setenv("ZQTOOLS_HOME", home.c_str(), 1);
  unsetenv("QT_QPA_PLATFORM");

  first_frame_ms(display);  // warms the file cache; not counted
  std::vector<double> version, window;
  for (int i = 0; i < runs; ++i) {
    version.push_back(version_ms());
    const double ms = first_frame_ms(display);
    if (ms < 0) {
      std::fprintf(stderr, "bench_window_start: the window never painted\n");
      return 1;
    }
    window.push_back(ms);
  }
  std::filesystem::remove_all(home);
  const double v = median(version), w = median(window);
  std::printf("zqtools --version:          median %.1f ms (%d runs)\n", v, runs);
  std::printf("window to first frame:      median %.1f ms (%d runs)\n", w, runs);
  std::printf("ratio window / --version:   %.1f (target <= 10)\n", w / v);
  return 0;
}
