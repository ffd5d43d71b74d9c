#include "util/process.hpp"

#include <cstring>

namespace corvanta::process {
std::string os_error_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }
Expected<Output> run(const std::vector<std::string>&, const RunOptions&) { return err("not implemented"); }
std::optional<std::filesystem::path> find_in_path(const std::string&) { return std::nullopt; }
Expected<std::unique_ptr<Child>> Child::spawn(const std::vector<std::string>&, const SpawnOptions&) { return err("not implemented"); }
Child::~Child() = default;
int Child::take_stdout_fd() { return -1; }
int Child::take_stderr_fd() { return -1; }
void Child::close_stdin() {}
Expected<void> Child::kill() { return {}; }
Expected<void> Child::signal(int) { return {}; }
ExitStatus Child::wait() { return {}; }
std::optional<ExitStatus> Child::try_wait() { return std::nullopt; }
}  // namespace corvanta::process
