/*
 * Builds errors with fixed texts and kinds, turns errno values into errors whose kind callers can
 * test, and ends the process on a panic.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace base {

Error Canceled() {
  return Error("context canceled", ErrorKind::kCanceled);
}
Error DeadlineExceeded() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}
Error EndOfFile() {
  return Error("EOF", ErrorKind::kEndOfFile);
}
Error UnexpectedEndOfFile() {
  return Error("unexpected EOF", ErrorKind::kUnexpectedEndOfFile);
}
Error Closed(std::string_view what) {
  return Error(std::string(what), ErrorKind::kClosed);
}

Error SysError(std::string_view what, int err) {
  ErrorKind kind = ErrorKind::kOther;
  switch (err) {
    case ETIMEDOUT:
      kind = ErrorKind::kTimeout;
      break;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      kind = ErrorKind::kRefused;
      break;
    case EBADF:
      kind = ErrorKind::kClosed;
      break;
    default:
      break;
  }
  std::string msg(what);
  // With an empty what, the message is the system's text alone, without a leading colon.
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(err);
  return Error(std::move(msg), kind, err);
}

void Panic(const char* file, int line, std::string_view what) {
  // The length is passed along because a string_view need not end in a null byte.
  std::fprintf(stderr, "panic: %s:%d: %.*s\n", file, line, static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
