// Small helpers shared by the secure, system, permission and clipboard tests: a temporary
// directory, file helpers and fake programs on PATH.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::testing_support {

namespace fs = std::filesystem;

using test_support::TempDir;

inline void write_file(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

using test_support::read_file;

inline std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string to_hex(const std::vector<uint8_t>& bytes) { return to_hex(std::string(bytes.begin(), bytes.end())); }

// An executable shell script `name` in `dir` with the given body (after "#!/bin/sh").
inline void write_program(const fs::path& dir, const std::string& name, const std::string& body) {
    fs::create_directories(dir);
    fs::path p = dir / name;
    write_file(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
}

inline mode_t file_mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace corvanta::testing_support
