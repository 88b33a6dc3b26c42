// Errors and results.
//
// An Error is a message, a kind chosen by what the caller does next, and an
// optional wrapped cause. Wrapping keeps the cause's kind visible, so a
// deadline or a cancellation stays recognisable however many layers add a
// prefix ("console at http://x: context deadline exceeded").
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// The short, closed list of things a caller branches on.
enum class ErrorKind {
  kOther = 0,
  kCanceled,             // the context was cancelled
  kDeadlineExceeded,     // the context's deadline passed
  kEndOfFile,            // clean end of a stream
  kUnexpectedEndOfFile,  // the stream ended inside a unit (frame, value)
  kTimeout,              // an I/O deadline or a fixed time-out passed
  kClosed,               // use of a closed stream, session or socket
  kRefused,              // the peer said no (reset, refused, go-away)
  kInvalid,              // bad input: flags, names, malformed bytes
  kHelpRequested,        // -h on a flag set
};

class Error {
 public:
  // A default Error is "unknown error"; prefer the named constructors.
  Error() : Error("unknown error") {}
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther, int sys_errno = 0)
      : message_(std::move(message)), kind_(kind), errno_(sys_errno) {}

  // Wraps cause: the new error's text is message (which normally embeds the
  // cause's text), its kind is the cause's kind unless one is given.
  static Error Wrap(const Error& cause, std::string message) {
    Error e(std::move(message), cause.kind_, cause.errno_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }
  static Error Wrap(const Error& cause, std::string message, ErrorKind kind) {
    Error e(std::move(message), kind, cause.errno_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The errno of a system-call failure anywhere in the chain, else 0.
  int sys_errno() const { return errno_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any wrapped cause has kind k.
  bool Is(ErrorKind k) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == k) return true;
    }
    return false;
  }
  // The innermost cause (the error itself when nothing is wrapped).
  const Error& Root() const {
    const Error* e = this;
    while (e->cause() != nullptr) e = e->cause();
    return *e;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Canonical errors.
Error Canceled();             // "context canceled"
Error DeadlineExceeded();     // "context deadline exceeded"
Error EndOfFile();            // "EOF"
Error UnexpectedEndOfFile();  // "unexpected EOF"
Error Closed(std::string_view what = "use of closed connection");
// A failed system call: "<what>: <strerror(err)>" with kind chosen from errno
// (ETIMEDOUT → kTimeout, ECONNREFUSED/ECONNRESET → kRefused, ...).
Error SysError(std::string_view what, int err);

// New error from a format: Errorf("unknown user subcommand {}", Quote(w)).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error Errorf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), kind);
}
// Wrapping error from a format that embeds the cause ("%w"):
// Wrapf(err, "console at {}: {}", base, err).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// Aborts with file and line: for our own broken invariants only, never for
// bad input.
[[noreturn]] void Panic(const char* file, int line, std::string_view what);
#define BASE_CHECK(cond)                                                    \
  do {                                                                      \
    if (!(cond)) ::base::Panic(__FILE__, __LINE__, "check failed: " #cond); \
  } while (0)

// Result<T> holds a T or an Error; shaped like std::expected<T, Error>.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
      // The requires-clause keeps this from standing in for the copy and move
      // constructors; clang-tidy 14 does not read requires-clauses.
      // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
      Result(U&& u)
      : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool ok() const { return v_.index() == 0; }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }

  T& value() & {
    if (!ok()) Panic(__FILE__, __LINE__, "Result::value on error: " + error().message());
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) Panic(__FILE__, __LINE__, "Result::value on error: " + error().message());
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) Panic(__FILE__, __LINE__, "Result::value on error: " + error().message());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <typename U>
  T value_or(U&& def) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(def));
  }

  const Error& error() const& {
    if (ok()) Panic(__FILE__, __LINE__, "Result::error on value");
    return std::get<1>(v_);
  }
  Error&& error() && {
    if (ok()) Panic(__FILE__, __LINE__, "Result::error on value");
    return std::get<1>(std::move(v_));
  }

 private:
  [[noreturn]] static void Panic(const char* f, int l, const std::string& w) {
    base::Panic(f, l, w);
  }
  std::variant<T, Error> v_;
};

// Result<void>: success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}
  bool ok() const { return !err_.has_value(); }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) Panic(__FILE__, __LINE__, "Result::value on error: " + err_->message());
  }
  const Error& error() const& {
    if (ok()) Panic(__FILE__, __LINE__, "Result::error on value");
    return *err_;
  }
  Error&& error() && {
    if (ok()) Panic(__FILE__, __LINE__, "Result::error on value");
    return std::move(*err_);
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status Ok() {
  return Status();
}

}  // namespace base

// Returns the error of a Result-valued expression from the enclosing
// function, which must return a Result or Status.
#define BASE_RETURN_IF_ERROR(expr)                                  \
  do {                                                              \
    auto base_status_ = (expr);                                     \
    if (!base_status_.ok()) return std::move(base_status_).error(); \
  } while (0)

// Errors print as their message: fmt::format("{}", err).
template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
