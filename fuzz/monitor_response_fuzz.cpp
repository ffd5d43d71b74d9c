// libFuzzer target: the monitor response reader must refuse or accept any line without
// crashing, and an accepted response re-encodes as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/monitor_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto r = corvanta::monitor::deserialize_daemon_response(line);
    if (r) {
        std::visit(
            [](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (!std::is_same_v<T, corvanta::monitor::ErrorText> &&
                              !std::is_same_v<T, corvanta::monitor::OtherVariant>)
                    (void)corvanta::dump_json(corvanta::monitor::to_json(v));
            },
            r->data);
    }
    return 0;
}
