// An owned file descriptor, closed when its owner goes, and an owned folder listing. Any
// thread; no locks.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace corvanta {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Closes what it held and takes the other's descriptor.
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor now.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
// An open folder listing (opendir / fdopendir), closed with its descriptor when it goes.
using DirListing = std::unique_ptr<DIR, DirCloser>;

// A listing of the open folder `dir`, which takes the descriptor over. On failure it is null,
// `dir` keeps the descriptor and errno says why.
inline DirListing open_listing(UniqueFd& dir) {
    DirListing listing(::fdopendir(dir.get()));
    if (listing) dir.release();  // the listing owns the descriptor now
    return listing;
}

}  // namespace corvanta
