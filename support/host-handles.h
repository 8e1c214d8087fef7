// Owners of host handles: each closes what it holds when it goes out of scope,
// unless the handle was released to a new owner first.
#pragma once
#include <cstdio>
#include <utility>

#include "support/host.h"

namespace host_handles_detail {
inline void close_fd(int fd) { host_close(fd); }
inline void close_stream(FILE* stream) { fclose(stream); }
inline void close_library(void* handle) { host_dlclose(handle); }
}  // namespace host_handles_detail

// One owner of a handle of type H whose empty value is `none`, closed by `close`.
template <class H, H none, void (*close_handle)(H)>
class host_handle_owner {
 public:
  explicit host_handle_owner(H handle = none) : handle_(handle) {}
  ~host_handle_owner() { reset(); }
  host_handle_owner(host_handle_owner&& other) noexcept : handle_(other.release()) {}
  host_handle_owner& operator=(host_handle_owner&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  host_handle_owner(const host_handle_owner&) = delete;
  host_handle_owner& operator=(const host_handle_owner&) = delete;

  H get() const { return handle_; }
  explicit operator bool() const { return handle_ != none; }
  // Hands the handle over; this owner then holds none.
  H release() { return std::exchange(handle_, none); }
  void reset(H handle = none) {
    if (handle_ != none) close_handle(handle_);
    handle_ = handle;
  }

 private:
  H handle_;
};

// A host file descriptor (-1: none).
using host_fd_owner = host_handle_owner<int, -1, host_handles_detail::close_fd>;
// A dynamically loaded library (null: none).
using host_library_owner = host_handle_owner<void*, nullptr, host_handles_detail::close_library>;

// A stdio stream (null: none), whose close can also be checked.
class host_stream_owner : public host_handle_owner<FILE*, nullptr, host_handles_detail::close_stream> {
 public:
  using host_handle_owner::host_handle_owner;
  // Closes now and answers whether the close (and so every buffered write) succeeded.
  bool close() {
    FILE* s = release();
    return !s || fclose(s) == 0;
  }
};
