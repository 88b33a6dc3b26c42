// wire: finding and reaching the session daemon, and the hello exchange of
// the control path (list, new, kill).
#pragma once

#include <cstddef>
#include <cstdint>

// A Unix socket address holds paths shorter than this on every platform we
// ship for (macOS's sun_path is 104 bytes; Linux's is larger).
constexpr size_t kUnixPathMax = 104;
// Size of the buffer the commands give cindral_socket_path.
constexpr size_t kSocketPathBuf = 256;

// cindral_socket_path fills buf with the daemon's socket path: CINDRAL_SOCKET
// when set and non-empty, else "$XDG_RUNTIME_DIR/cindral/daemon.sock" when
// that is set and non-empty, else "/tmp/cindral-<uid>/daemon.sock". True
// when the path fits (is shorter than size).
bool cindral_socket_path(char* buf, size_t size);

// connect_unix_socket returns a stream socket connected to path, or -1. A
// path of kUnixPathMax bytes or more fails silently (errno ENAMETOOLONG); a
// failed connect prints "connect: <reason>" to standard error.
int connect_unix_socket(const char* path);

// control_handshake sends the client hello and reads the server hello, which
// must be of type msgServerHello; nothing else is checked. When caps is not
// null it receives the daemon's capabilities (0 when the hello is too short
// to hold them). Prints nothing.
bool control_handshake(int fd, uint64_t* caps);

// control_connect connects to path and runs control_handshake without
// asking for capabilities. Returns the socket, or -1 (socket closed).
int control_connect(const char* path);

// client_hello_build writes the 14-byte client hello body into buf (room at
// least kClientHelloLen) and returns its length.
size_t client_hello_build(uint8_t* buf, size_t room);
