// Bodies of a fake speech-model repository, for the scripted loopback server.
#pragma once

#include <cstddef>
#include <string>

#include "fakes/stt_server.hpp"

namespace fakes {

// Deterministic model bytes, so a written file can be compared byte for byte.
inline std::string model_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

// A model file served in pieces of `chunk` bytes, announced with Content-Length unless `chunked`.
inline Reply model_reply(const std::string& bytes, std::size_t chunk, bool chunked = false) {
    Reply r;
    r.body = bytes;
    r.content_type = "application/octet-stream";
    r.chunk_size = chunk;
    r.chunked = chunked;
    return r;
}

}  // namespace fakes
