// cindral_man writes cindral(1) at build time: the hand-written page
// (argv[1]) with the usage text and the options of each command filled in.
//   cindral_man cindral.1.in cindral.1 2027-01-04
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "completion.h"
#include "messages.h"

// put_roff writes s as roff text: backslashes and dashes escaped, a
// leading dot or quote made literal, non-ASCII characters as \[uXXXX].
static void put_roff(FILE* out, const char* s);
// read_all reads the whole file into a new string; nullptr on failure.
static char* read_all(const char* path);

static void put_roff(FILE* out, const char* s) {
  bool line_start = true;
  for (size_t i = 0; s[i] != '\0';) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (line_start && (c == '.' || c == '\'')) std::fputs("\\&", out);
    line_start = c == '\n';
    if (c < 0x80) {
      if (c == '\\')
        std::fputs("\\e", out);
      else if (c == '-')
        std::fputs("\\-", out);
      else
        std::fputc(c, out);
      i++;
      continue;
    }
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    unsigned cp = c & (0xFFu >> (n + 1));
    for (int k = 1; k < n && s[i + k] != '\0'; k++) cp = cp << 6 | (s[i + k] & 0x3Fu);
    std::fprintf(out, "\\[u%04X]", cp);
    i += static_cast<size_t>(n);
  }
}

static char* read_all(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return nullptr;
  char* text = nullptr;
  size_t n = 0;
  FILE* mem = open_memstream(&text, &n);
  char buf[4096];
  size_t r;
  while (mem != nullptr && (r = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, r, mem);
  std::fclose(f);
  if (mem == nullptr) return nullptr;
  std::fclose(mem);
  return text;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: cindral_man PAGE.in PAGE DATE\n", stderr);
    return 2;
  }
  char* page = read_all(argv[1]);
  if (page == nullptr) {
    std::fprintf(stderr, "cindral_man: cannot read %s\n", argv[1]);
    return 1;
  }
  FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) return 1;
  for (char* p = page; *p != '\0';) {
    if (std::strncmp(p, "@DATE@", 6) == 0) {
      std::fputs(argv[3], out);
      p += 6;
    } else if (std::strncmp(p, "@VERSION@", 9) == 0) {
      std::fputs(kVersion, out);
      p += 9;
    } else if (std::strncmp(p, "@COMMANDS@\n", 11) == 0) {
      // The usage text without its "Usage:" line.
      for (size_t i = 1; i < sizeof kUsageLines / sizeof kUsageLines[0]; i++) {
        char line[512];
        std::snprintf(line, sizeof line, kUsageLines[i], "cindral");
        put_roff(out, line);
      }
      p += 11;
    } else if (std::strncmp(p, "@FLAGS@", 7) == 0) {
      completion_print_man_options(out);
      p += 7;
      if (*p == '\n') p++;
    } else {
      std::fputc(*p++, out);
    }
  }
  std::free(page);
  return std::fclose(out) == 0 ? 0 : 1;
}
