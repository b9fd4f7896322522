// What merely waking up for a stream costs on this machine: a child process
// writes one 64-byte burst (seven value lines) into a pty every --period-ms; this
// process waits on the other end with a 10 ms poll, as the quiet read does, and
// reads each burst, nothing else: no Qt, no parsing, no drawing. Its CPU share
// is the floor under any program that reads that stream, and sets the program's
// CPU figure beside the idle baseline's.
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int IntOption(int argc, char* argv[], const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    }
    return fallback;
}

[[noreturn]] void RunBoard(int fd, int periodMs) {
    std::array<char, 64> burst{};
    burst.fill('x');
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += std::chrono::milliseconds(periodMs);
        std::this_thread::sleep_until(next);
        if (::write(fd, burst.data(), burst.size()) < 0)
            std::_Exit(0);
    }
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char* argv[]) {
    const int seconds = IntOption(argc, argv, "--seconds", 60);
    const int periodMs = IntOption(argc, argv, "--period-ms", 10);
    if (seconds <= 0 || periodMs <= 0) {
        std::fprintf(stderr, "usage: wake_floor [--seconds N] [--period-ms N]\n");
        return 2;
    }
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);

    const pid_t board = ::fork();
    if (board < 0) {
        std::perror("fork");
        return 1;
    }
    if (board == 0)
        RunBoard(master, periodMs);

    const double cpu0 = CpuSeconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long bursts = 0;
    std::array<char, 256> buffer{};
    while (std::chrono::steady_clock::now() < end) {
        pollfd waiting{slave, POLLIN, 0};
        if (::poll(&waiting, 1, 10) > 0 && ::read(slave, buffer.data(), buffer.size()) > 0)
            ++bursts;
    }
    const double cpu = CpuSeconds() - cpu0;
    ::kill(board, SIGKILL);
    ::waitpid(board, nullptr, 0);
    std::printf("bursts %ld\ncpu_percent %.3f\nus_per_burst %.1f\n", bursts, 100.0 * cpu / seconds,
                bursts > 0 ? 1e6 * cpu / static_cast<double>(bursts) : 0.0);
    return bursts > 0 ? 0 : 1;
}
