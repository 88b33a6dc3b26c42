// text: session list output, escapers and shell quoting.
#include "text.h"

#include <cstdlib>
#include <cstring>

// Longest session name a list record can carry (u8 length).
constexpr size_t kNameMax = 255;

// escape_walk prints s for JSON (json true) or a terminal (json false).
static void escape_walk(FILE* out, const uint8_t* s, size_t n, bool json);
// sanitize_name copies a name into dst (room > n) with terminal-unsafe bytes
// replaced by '?', as print_title_safe would print it; returns its length.
static size_t sanitize_name(char* dst, const uint8_t* s, size_t n);
// unsafe_width returns how many bytes at s[i] form one byte or pair that the
// escapers must replace (1 or 2), or 0 when s[i] prints as it is. *pending
// tracks the continuation bytes still expected.
static size_t unsafe_width(const uint8_t* s, size_t n, size_t i, int* pending);

int is_utf8_lead(uint8_t b) {
  if (b >= 0xC0 && b <= 0xDF) return 1;
  if (b >= 0xE0 && b <= 0xEF) return 2;
  if (b >= 0xF0 && b <= 0xF7) return 3;
  return 0;
}

static size_t unsafe_width(const uint8_t* s, size_t n, size_t i, int* pending) {
  uint8_t b = s[i];
  if (b < 0x20 || b == 0x7F) {
    *pending = 0;
    return 1;
  }
  if (b == 0xC2 && i + 1 < n && s[i + 1] >= 0x80 && s[i + 1] <= 0x9F) {
    *pending = 0;
    return 2;
  }
  if (b >= 0x80 && b <= 0xBF) {
    if (*pending > 0) {
      (*pending)--;
      return 0;
    }
    return 1;
  }
  *pending = is_utf8_lead(b);
  return 0;
}

static void escape_walk(FILE* out, const uint8_t* s, size_t n, bool json) {
  int pending = 0;
  size_t i = 0;
  // Bytes that print as they are go out in runs, one write per run: on an
  // unbuffered stream (standard error) that is one system call each.
  size_t run = 0;
  while (i < n) {
    uint8_t b = s[i];
    size_t w = 0;
    if (b == '"' || b == '\\') {
      pending = 0;
      if (!json) {
        i++;
        continue;
      }
      w = 1;
    } else {
      w = unsafe_width(s, n, i, &pending);
      if (w == 0) {
        i++;
        continue;
      }
    }
    if (i > run) std::fwrite(s + run, 1, i - run, out);
    if (b == '"' || b == '\\') {
      std::fputc('\\', out);
      std::fputc(b, out);
    } else if (!json) {
      std::fputc('?', out);
    } else if (w == 2) {
      std::fprintf(out, "\\u%04x", static_cast<unsigned>(s[i + 1]));
    } else if (b >= 0x80) {
      std::fputs("\\ufffd", out);
    } else {
      std::fprintf(out, "\\u%04x", static_cast<unsigned>(b));
    }
    i += w;
    run = i;
  }
  if (n > run) std::fwrite(s + run, 1, n - run, out);
}

void print_json_escaped(FILE* out, const uint8_t* s, size_t n) {
  escape_walk(out, s, n, true);
}

void print_title_safe(FILE* out, const uint8_t* s, size_t n) {
  escape_walk(out, s, n, false);
}

void print_daemon_text(FILE* out, const char* start, const uint8_t* s, size_t n) {
  std::fputs(start, out);
  if (s != nullptr) escape_walk(out, s, n, false);
  std::fputc('\n', out);
}

static size_t sanitize_name(char* dst, const uint8_t* s, size_t n) {
  int pending = 0;
  size_t i = 0, o = 0;
  while (i < n) {
    if (s[i] == '"' || s[i] == '\\') {
      pending = 0;
      dst[o++] = static_cast<char>(s[i++]);
      continue;
    }
    size_t w = unsafe_width(s, n, i, &pending);
    if (w == 0) {
      dst[o++] = static_cast<char>(s[i++]);
    } else {
      dst[o++] = '?';
      i += w;
    }
  }
  dst[o] = '\0';
  return o;
}

int print_session_list(FILE* out, const control_reply* reply, bool json) {
  if (reply == nullptr || (reply->type != msgSessionList && reply->type != msgSessionListV2))
    return 1;
  bool titles = reply->type == msgSessionListV2;
  const uint8_t* cur = reply->payload;
  const uint8_t* end = reply->payload + reply->length;
  uint16_t count;
  if (cur == nullptr || !msg_read_u16(&cur, end, &count)) return 1;

  if (json) {
    std::fputc('[', out);
  } else {
    std::fprintf(out, "%-20s %-7s %-9s %-9s %-12s %s\n", "NAME", "PID", "CLIENTS", "SIZE",
                 "CREATED", "TITLE");
  }
  for (unsigned i = 0; i < count; i++) {
    uint8_t name_len, title_len = 0;
    const uint8_t* name;
    const uint8_t* title = nullptr;
    uint64_t created, last_activity;
    uint32_t pid;
    uint16_t clients, cols, rows;
    if (!msg_read_u8(&cur, end, &name_len) || !msg_read_bytes(&cur, end, &name, name_len) ||
        !msg_read_u64(&cur, end, &created) || !msg_read_u32(&cur, end, &pid) ||
        !msg_read_u16(&cur, end, &clients) || !msg_read_u16(&cur, end, &cols) ||
        !msg_read_u16(&cur, end, &rows) || !msg_read_u64(&cur, end, &last_activity)) {
      return 1;
    }
    if (titles &&
        (!msg_read_u8(&cur, end, &title_len) || !msg_read_bytes(&cur, end, &title, title_len)))
      return 1;

    if (json) {
      // Names are escaped like titles: a quote or control byte in a name
      // must not break the JSON line.
      std::fprintf(out, "%s{\"name\":\"", i == 0 ? "" : ",");
      print_json_escaped(out, name, name_len);
      std::fprintf(out, "\",\"pid\":%u,\"clients\":%u,\"cols\":%u,\"rows\":%u,\"created\":%llu",
                   pid, static_cast<unsigned>(clients), static_cast<unsigned>(cols),
                   static_cast<unsigned>(rows), static_cast<unsigned long long>(created));
      if (titles) {
        std::fputs(",\"title\":\"", out);
        print_json_escaped(out, title, title_len);
        std::fputc('"', out);
      }
      std::fputc('}', out);
    } else {
      // Names reach the terminal through the same filter as titles.
      char safe[kNameMax + 1];
      size_t safe_len = sanitize_name(safe, name, name_len);
      std::fprintf(out, "%-20.*s %-7u %-9u %ux%-5u %-12llu", static_cast<int>(safe_len), safe, pid,
                   static_cast<unsigned>(clients), static_cast<unsigned>(cols),
                   static_cast<unsigned>(rows), static_cast<unsigned long long>(created));
      std::fputc(' ', out);
      if (titles) print_title_safe(out, title, title_len);
      std::fputc('\n', out);
    }
  }
  if (json) std::fputs("]\n", out);
  return cur == end ? 0 : 1;
}

bool shell_command_from_args(int count, char* const* words, char** text, size_t* len) {
  if (count <= 0 || words == nullptr || text == nullptr || len == nullptr) return false;
  size_t total = 0;
  for (int i = 0; i < count; i++) {
    size_t w = 2 + (i > 0 ? 1 : 0);
    for (const char* c = words[i]; *c != '\0'; c++) w += (*c == '\'') ? 4 : 1;
    if (total > SIZE_MAX - 1 - w) return false;
    total += w;
  }
  char* buf = static_cast<char*>(std::malloc(total + 1));
  if (buf == nullptr) return false;
  size_t o = 0;
  for (int i = 0; i < count; i++) {
    if (i > 0) buf[o++] = ' ';
    buf[o++] = '\'';
    for (const char* c = words[i]; *c != '\0'; c++) {
      if (*c == '\'') {
        std::memcpy(buf + o, "'\\''", 4);
        o += 4;
      } else {
        buf[o++] = *c;
      }
    }
    buf[o++] = '\'';
  }
  buf[o] = '\0';
  *text = buf;
  *len = o;
  return true;
}
