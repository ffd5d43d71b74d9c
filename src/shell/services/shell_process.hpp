// The "shell" service: sidecar programs shipped beside the executable, started with an argv
// (never through a shell), their output delivered line by line, and kill through a pidfd.
//
// Only a program that the bundle's externalBin list names can be started, and it is resolved in
// the sidecar directory: the running executable's own directory, or CORVANTA_SIDECAR_DIR when
// that is set (tests). Children inherit no descriptors besides their three pipes.
//
// Native API (start_daemon): sidecar() then spawn(); events arrive on the EventReceiver, the
// ChildHandle kills or releases the child. Interface commands (registered by install()):
//   "plugin:shell|spawn" {program, args?} -> the child's id (a number of this service, not a pid);
//       its output reaches the interface as "shell://child" events
//       {id, event: "Stdout"|"Stderr"|"Error"|"Terminated", payload: line | text | {code, signal}};
//   "plugin:shell|kill" {pid: id} -> null; only children that this service spawned.
//
// Threads: every function may be called from any thread. Each child has one reader thread of
// its own that splits output into lines and waits for the end; a child's lock is held only for
// wait/kill/close-stdin calls, never while reading.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app.hpp"
#include "util/expected.hpp"

namespace corvanta::ipc {
class PlatformCommands;
}

namespace corvanta::shell_service {

struct Termination {
    std::optional<int> code;    // exit code, absent when a signal ended the process
    std::optional<int> signal;  // terminating signal, absent when the process exited
};

// "code 3, signal none", "code none, signal 9".
std::string describe(const Termination& t);

struct CommandEvent {
    enum class Kind { Stdout, Stderr, Error, Terminated };
    Kind kind = Kind::Stdout;
    std::string data;          // a line's bytes without its line end, or an error text
    Termination termination;   // Terminated only
};

class EventChannel;

// Receives the events of one child; it closes after the Terminated event.
class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
    // Blocks until the next event; nullopt once closed.
    std::optional<CommandEvent> recv();

private:
    std::shared_ptr<EventChannel> channel_;
};

struct ChildCore;

class ChildHandle {
public:
    explicit ChildHandle(std::shared_ptr<ChildCore> core, uint64_t id) : core_(std::move(core)), id_(id) {}
    ChildHandle(const ChildHandle&) = delete;
    ChildHandle& operator=(const ChildHandle&) = delete;
    // Releasing a handle closes the child's standard input; the process goes on running.
    ~ChildHandle();

    pid_t pid() const;
    uint64_t id() const { return id_; }
    // True until the process has ended.
    bool running() const;

    // Ends the process at once (SIGKILL through its pidfd) and consumes the handle. A process
    // that has already ended counts as killed.
    static Expected<void> kill(std::unique_ptr<ChildHandle> handle);

private:
    std::shared_ptr<ChildCore> core_;
    uint64_t id_;
};

struct SidecarCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// CORVANTA_SIDECAR_DIR when set, else the directory of the running executable.
Expected<std::filesystem::path> sidecar_dir();

// The sidecar `program` ("corvanta-monitor" or "binaries/corvanta-monitor") when an externalBin
// entry of `config` names it; fails with "program {program} is not an allowed sidecar" otherwise.
Expected<SidecarCommand> sidecar(const AppConfig& config, std::string_view program);

struct SpawnedChild {
    EventReceiver events;
    std::unique_ptr<ChildHandle> child;
};

// Starts the command with pipes on its standard streams, the environment and working directory
// of this process. Fails with the system's error text ("No such file or directory (os error 2)").
Expected<SpawnedChild> spawn(const SidecarCommand& command);

// The same, delivering each event to `sink` (on the child's reader thread) instead of a receiver.
Expected<std::unique_ptr<ChildHandle>> spawn_to(const SidecarCommand& command,
                                                std::function<void(CommandEvent)> sink);

// Registers the service's platform commands (spawn, kill).
void install(ipc::PlatformCommands& commands, App& app);

}  // namespace corvanta::shell_service
