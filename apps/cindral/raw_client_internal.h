// raw_client internals: the handshake and the handler of the daemon's
// frames during an attach, for raw_client.cpp and its fuzz target only.
#pragma once

#include <cstdint>

// attach_state is shared by the loop and the frame handler.
struct attach_state {
  bool done;
  uint32_t status;
};

// raw_client_handshake sends the client hello on fd and reads the server
// hello; on success *caps holds the daemon's capabilities. Prints the
// handshake failure (or the missing raw attach capability) to stderr.
bool raw_client_handshake(int fd, uint64_t* caps);

// raw_client_server_frame handles one frame from the daemon during the
// attach (a frame_parser_handler; user is the attach_state): output goes
// to the terminal, a title becomes a title escape, exit and error frames
// end the attach.
bool raw_client_server_frame(void* user, uint8_t type, const uint8_t* payload, uint32_t length);
