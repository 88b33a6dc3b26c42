// meldrunctl_man writes meldrunctl(1) at build time: the hand-written page
// (argv[1]) with its command list taken from the help text and the flags of
// each command from the table and the handlers' own usage blocks.
//   meldrunctl_man meldrunctl.1.in meldrunctl.1 2027-01-04
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "commands.h"
#include "constants.h"
#include "run.h"

namespace {

// Roff text: backslashes and dashes escaped, a leading dot or quote made
// literal, non-ASCII characters as \[uXXXX].
std::string Roff(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\\')
        out += "\\e";
      else if (c == '-')
        out += "\\-";
      else
        out += static_cast<char>(c);
      i++;
      continue;
    }
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    unsigned cp = c & (0xFF >> (n + 1));
    for (int k = 1; k < n && i + k < s.size(); k++) cp = cp << 6 | (s[i + k] & 0x3F);
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\[u%04X]", cp);
    out += buf;
    i += n;
  }
  std::string lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) line = "\\&" + line;
    lines += line + "\n";
  }
  return lines;
}

// The command list of the help text, from "commands:" to the blank line.
std::string CommandList() {
  std::istringstream in{std::string(meldrunctl::HelpText())};
  std::string out;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "commands:") {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.empty()) break;
    out += line + "\n";
  }
  return Roff(out);
}

// The usage block a command prints for -h.
std::string UsageBlock(const meldrunctl::Command& c) {
  meldrunctl::Words args{std::string(c.name)};
  if (!c.sub.empty()) args.push_back(std::string(c.sub));
  for (size_t i = 0; i < c.min_args; i++) args.push_back("x");
  args.push_back("-h");
  std::istringstream in;
  std::ostringstream out, err;
  meldrunctl::Process p{.in = in,
                        .out = out,
                        .err = err,
                        .getenv =
                            [](std::string_view k) {
                              if (k == "QUORVEL_TOKEN") return std::string("man");
                              if (k == "QUORVEL_CONSOLE") return std::string("http://127.0.0.1:1");
                              return std::string();
                            },
                        .ctx = base::Context::Background()};
  (void)meldrunctl::run(args, p);
  std::string block = err.str();
  // The first line is "Usage of NAME:".
  size_t nl = block.find('\n');
  return nl == std::string::npos ? "" : block.substr(nl + 1);
}

std::string Flags() {
  std::string out;
  for (const meldrunctl::Command& c : meldrunctl::Commands()) {
    if (c.flags.empty() && !c.client_flags) continue;
    std::string name(c.name);
    if (!c.sub.empty()) name += " " + std::string(c.sub);
    out += ".TP\n.B " + Roff("meldrunctl " + name);
    out += ".nf\n" + Roff(UsageBlock(c)) + ".fi\n";
  }
  return out;
}

void Replace(std::string& s, const std::string& mark, const std::string& with) {
  size_t at = s.find(mark);
  if (at != std::string::npos) s.replace(at, mark.size(), with);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: meldrunctl_man PAGE.in PAGE DATE\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream page;
  page << in.rdbuf();
  std::string text = page.str();
  if (!in || text.empty()) {
    std::cerr << "meldrunctl_man: cannot read " << argv[1] << "\n";
    return 1;
  }
  Replace(text, "@VERSION@", std::string(meldrunctl::kVersion));
  Replace(text, "@DATE@", argv[3]);
  std::string commands = CommandList();
  if (!commands.empty() && commands.back() == '\n') commands.pop_back();
  Replace(text, "@COMMANDS@", commands);
  std::string flags = Flags();
  if (!flags.empty() && flags.back() == '\n') flags.pop_back();
  Replace(text, "@FLAGS@", flags);
  std::ofstream out(argv[2]);
  out << text;
  out.close();
  return out ? 0 : 1;
}
