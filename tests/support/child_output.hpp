// The first line a child process writes to its standard output, such as the address or display
// number a server prints once it is ready to be used.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace corvanta::test_support {

// The line without its newline, waited for at most `limit`; "" when no whole line of at most
// `max_length` bytes came in that time or the pipe closed first.
inline std::string first_output_line(int fd, std::chrono::milliseconds limit, std::size_t max_length) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    char c = 0;
    while (line.size() <= max_length && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return {};
}

}  // namespace corvanta::test_support
