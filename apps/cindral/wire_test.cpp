/*
 * Tests how the client finds the daemon's socket path, connects to it and exchanges hello frames.
 * The path tests drive the lookup through environment variables, which EnvGuard changes for the
 * whole process. The connect tests need a real socket, so Listener must have bound its path before
 * a client dials it. The handshake table runs on a socket pair with the reply queued in advance,
 * while the last test plays the daemon on a thread and goes through connect and handshake
 * together.
 */
#include "wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "msg.h"
#include "test_util.h"

namespace {

// EnvGuard sets or unsets variables and puts them back afterwards.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    Save(name);
    if (value == nullptr)
      unsetenv(name);
    else
      setenv(name, value, 1);
  }
  ~EnvGuard() {
    for (auto& [name, value, had] : saved_) {
      if (had)
        setenv(name.c_str(), value.c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  void Save(const char* name) {
    // The value is copied into a string because a later setenv or unsetenv may invalidate the
    // pointer getenv returned.
    const char* v = std::getenv(name);
    saved_.push_back({name, v ? v : "", v != nullptr});
  }
  struct Saved {
    std::string name, value;
    // Tells an unset variable from one set to the empty string, since both are saved with an empty
    // value.
    bool had;
  };
  std::vector<Saved> saved_;
};

TEST(SocketPath, Rules) {
  std::string uid_default = "/tmp/cindral-" + std::to_string(getuid()) + "/daemon.sock";
  struct Case {
    const char* name;
    const char* socket;
    const char* runtime;
    std::string want;
  };
  // A null pointer unsets the variable and "" sets it to empty; the lookup must treat both as
  // absent and go on to the next source.
  const Case cases[] = {
      {.name = "explicit", .socket = "/x/y.sock", .runtime = "/run/user/501", .want = "/x/y.sock"},
      {.name = "empty explicit falls through",
       .socket = "",
       .runtime = "/run/user/501",
       .want = "/run/user/501/cindral/daemon.sock"},
      {.name = "runtime dir",
       .socket = nullptr,
       .runtime = "/run/user/501",
       .want = "/run/user/501/cindral/daemon.sock"},
      {.name = "empty runtime dir", .socket = nullptr, .runtime = "", .want = uid_default},
      {.name = "neither", .socket = nullptr, .runtime = nullptr, .want = uid_default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    // Both variables are set or unset in every case, so values from the developer's own session
    // cannot change the result.
    env.Set("CINDRAL_SOCKET", c.socket);
    env.Set("XDG_RUNTIME_DIR", c.runtime);
    char buf[kSocketPathBuf];
    ASSERT_TRUE(cindral_socket_path(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), c.want);
  }
}

TEST(SocketPath, MustBeShorterThanBuffer) {
  EnvGuard env;
  std::string p255(255, 'a'), p256(256, 'a');
  char buf[kSocketPathBuf];
  // 255 bytes is the longest path accepted; one more is refused rather than cut short.
  env.Set("CINDRAL_SOCKET", p255.c_str());
  EXPECT_TRUE(cindral_socket_path(buf, sizeof buf));
  env.Set("CINDRAL_SOCKET", p256.c_str());
  EXPECT_FALSE(cindral_socket_path(buf, sizeof buf));
  // The explicit path would win over the runtime directory, so it has to go before the composed
  // path can be tested.
  env.Set("CINDRAL_SOCKET", nullptr);
  std::string dir(240, 'd');  // + "/cindral/daemon.sock" is 260 bytes
  env.Set("XDG_RUNTIME_DIR", dir.c_str());
  EXPECT_FALSE(cindral_socket_path(buf, sizeof buf));
}

// Listener is a listening Unix socket in a fresh directory under /tmp.
class Listener {
 public:
  // Listen binds a socket at a path of exactly len bytes under /tmp.
  bool Listen(size_t len) {
    char tmpl[] = "/tmp/cindral-wire-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    path_ = dir_ + "/";
    path_ += std::string(len - path_.size(), 's');
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // Leaves room for the terminating NUL that the copy below includes.
    if (path_.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    return bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
    // The socket file goes first, because rmdir removes only an empty directory.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

TEST(ConnectUnixSocket, PathLimit) {
  {
    Listener l;
    ASSERT_TRUE(l.Listen(103));
    // Nobody accepts here: the kernel completes the connection once it is queued in the listen
    // backlog.
    int fd = connect_unix_socket(l.path().c_str());
    EXPECT_GE(fd, 0) << "a 103-byte path connects";
    if (fd >= 0) close(fd);
  }
  if (sizeof(sockaddr_un::sun_path) > 104) {
    // Only where the platform could hold it: a 104-byte path is refused
    // before connecting, without a message.
    Listener l;
    ASSERT_TRUE(l.Listen(104));
    CaptureFd err(STDERR_FILENO);
    EXPECT_EQ(connect_unix_socket(l.path().c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(err.Text(), "");
  }
}

TEST(ConnectUnixSocket, FailedConnectPrintsSystemError) {
  CaptureFd err(STDERR_FILENO);
  EXPECT_EQ(connect_unix_socket("/nonexistent-dir/daemon.sock"), -1);
  std::string text = err.Text();
  // Only the prefix is compared, as the system's wording after it varies by platform.
  EXPECT_EQ(text.rfind("connect: ", 0), 0u) << text;
}

// ServerHello builds a server hello body of len bytes with caps at offset 6.
Bytes ServerHello(size_t len, uint64_t caps) {
  // Four magic bytes, two version bytes, then caps as eight bytes, highest first, 14 in all. The
  // resize pads with zeros or cuts: a length of 13 with caps 0x20 loses the very byte that holds
  // 0x20.
  Bytes b = {'C', 'I', 'N', 'D', 0, 0};
  for (int i = 7; i >= 0; i--) b.push_back(static_cast<uint8_t>(caps >> (8 * i)));
  b.resize(len, 0);
  return b;
}

// BadMagicHello is a hello with a wrong magic and version.
Bytes BadMagicHello() {
  Bytes b = ServerHello(18, 0x40);
  b[0] = 'X';
  b[4] = 9;
  return b;
}

TEST(ControlHandshake, Cases) {
  // The client's own caps are 0x3F3, in the last two bytes of its 14-byte hello.
  const Bytes want_hello = Frame(0, {'C', 'I', 'N', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xF3});
  struct Case {
    const char* name;
    Bytes reply;
    bool ok;
    uint64_t caps;
  };
  const Case cases[] = {
      {.name = "full hello", .reply = Frame(11, ServerHello(18, 0x2E1)), .ok = true, .caps = 0x2E1},
      {.name = "long hello", .reply = Frame(11, ServerHello(200, 0x40)), .ok = true, .caps = 0x40},
      {.name = "exactly 14", .reply = Frame(11, ServerHello(14, 0x20)), .ok = true, .caps = 0x20},
      {.name = "13 bytes: caps 0",
       .reply = Frame(11, ServerHello(13, 0x20)),
       .ok = true,
       .caps = 0},
      {.name = "empty hello", .reply = Frame(11, {}), .ok = true, .caps = 0},
      {.name = "magic and version not checked",
       .reply = Frame(11, BadMagicHello()),
       .ok = true,
       .caps = 0x40},
      {.name = "wrong type", .reply = Frame(9, Str("nope")), .ok = false, .caps = 0},
      {.name = "oversized", .reply = {11, 0xFF, 0, 0, 0}, .ok = false, .caps = 0},
      {.name = "closed", .reply = {}, .ok = false, .caps = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    WriteAllOrFail(sp.fd[1], c.reply);
    // Ends the reply stream, so a handshake that wants more bytes sees the end instead of
    // blocking. The reply is small enough to sit in the socket buffer until the handshake reads
    // it.
    shutdown(sp.fd[1], SHUT_WR);
    // A marker value, so the cases expecting caps 0 prove that zero was really stored.
    uint64_t caps = 0xDEAD;
    EXPECT_EQ(control_handshake(sp.fd[0], &caps), c.ok);
    if (c.ok) {
      EXPECT_EQ(caps, c.caps);
    }
    // The client end must be closed before ReadAll can reach the end of the stream.
    close(sp.Release(0));
    // Checked for failing replies too: the client hello goes out whatever the server answers.
    EXPECT_EQ(ReadAll(sp.fd[1]), want_hello) << "client hello on the wire";
  }
}

TEST(ControlConnect, HandshakesOverTheSocket) {
  Listener l;
  ASSERT_TRUE(l.Listen(40));
  std::thread daemon([&] {
    int c = accept(l.fd(), nullptr, nullptr);
    control_reply hello;
    // A successful read hands over a malloc'd payload, which the caller frees.
    if (read_control_frame(c, &hello)) std::free(hello.payload);
    WriteAllOrFail(c, Frame(11, ServerHello(18, 0x3F3)));
    close(c);
    // The second connection gets a frame of type 12 instead of 11, which must make control_connect
    // fail.
    c = accept(l.fd(), nullptr, nullptr);
    if (read_control_frame(c, &hello)) std::free(hello.payload);
    WriteAllOrFail(c, Frame(12, Str("not a hello")));
    close(c);
  });
  int fd = control_connect(l.path().c_str());
  // EXPECT rather than ASSERT, since returning early would destroy a thread not yet joined and
  // terminate the process.
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_EQ(control_connect(l.path().c_str()), -1);
  daemon.join();
}

}  // namespace
