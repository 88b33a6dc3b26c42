// text: what cindral prints from daemon data (session lists, escaped
// titles) and the shell words it builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "msg.h"

// is_utf8_lead returns how many continuation bytes the byte announces as a
// UTF-8 lead: 1 for 0xC0-0xDF, 2 for 0xE0-0xEF, 3 for 0xF0-0xF7, else 0.
int is_utf8_lead(uint8_t b);

// print_json_escaped writes bytes as the inside of a JSON string: C0
// controls, DEL and the C1 pairs 0xC2 0x80-0x9F as \u00XX, quote and
// backslash escaped, a continuation byte with no lead pending as \ufffd.
void print_json_escaped(FILE* out, const uint8_t* s, size_t n);

// print_title_safe writes bytes for a terminal: whatever print_json_escaped
// would escape as \u becomes one '?'; quote and backslash pass unchanged.
void print_title_safe(FILE* out, const uint8_t* s, size_t n);

// print_daemon_text writes start, then a text the daemon sent (an error
// frame's) through the print_title_safe filter, then a newline. The daemon
// may be on another machine: its text must not steer the terminal, and a
// NUL in it must not cut the line short.
void print_daemon_text(FILE* out, const char* start, const uint8_t* s, size_t n);

// print_session_list prints a session list reply (type 10, or 13 with
// titles) as a table or one line of JSON. Returns 0 when the records end
// exactly at the end of the payload; 1 for another reply type, a record
// that runs past the payload (lines printed so far stay) or bytes left over
// after the last record (everything is printed first).
int print_session_list(FILE* out, const control_reply* reply, bool json);

// shell_command_from_args quotes each of the count words for sh ('...'
// with each ' written as '\'') and joins them with one space into a
// malloc'd, zero-terminated text that the caller frees. *len gets its
// length without the terminator. False when count is 0 or memory runs out.
bool shell_command_from_args(int count, char* const* words, char** text, size_t* len);
