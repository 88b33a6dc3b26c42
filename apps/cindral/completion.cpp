// completion: the table of cindral's commands with their options, and the
// scripts made from it. The table becomes sh functions; one sh function
// over them picks the candidates for the word being completed, and each
// shell calls it through a wrapper of its own (fish through sh -c).
// Session names come from "cindral list --json" (with the --target of the
// command line, if any), workstation targets from "meldrunctl workstations
// -json"; each is cut off after 0.8 s so that a daemon or Console that does
// not answer never stalls the shell.
#include "completion.h"

#include <cstdlib>
#include <cstring>

// What a command's positional words are.
enum completion_args { args_none, args_session, args_shell };

struct completion_command {
  const char* name;
  // Options as typed, separated by spaces; one ending in "=" takes a value.
  const char* options;
  completion_args args;
};

// The commands in the order of the usage text.
static const completion_command kCommands[] = {
    {"daemon", "", args_none},
    {"attach", "", args_session},
    {"connect", "--socket= --start-daemon --no-reconnect", args_none},
    {"login", "--console-url=", args_none},
    {"enroll", "--console= --ca= --token= --token-file= --name= --state-dir=", args_none},
    {"connect-console",
     "--console-url= --target= --create --here --no-reconnect --console= --ca= --state-dir=",
     args_session},
    {"attach-remote",
     "--target= --create --kill-grace= --no-reconnect --console= --console-url= --ca= --state-dir=",
     args_session},
    {"proxy", "--stdio --socket=", args_none},
    {"list", "--target= --json --console= --ca= --state-dir=", args_none},
    {"new", "", args_none},
    {"kill", "--target= --console= --ca= --state-dir=", args_session},
    {"version", "", args_none},
    {"help", "", args_none},
    {"completion", "", args_shell},
};

// print_table writes the sh functions that hold the table; prelude starts
// each function body.
static void print_table(FILE* out, const char* prelude);
// print_fish_quoted writes s inside single quotes for fish (\ and ' escaped).
static void print_fish_quoted(FILE* out, const char* s);

// The sh function that prints the candidates for the current word, one a
// line: _cindral_candidates CURRENT WORD... (the words before it, the
// program name left out). Status 2 asks the shell for file names instead.
static const char kCandidates[] =
    "_cindral_timeout() {\n"
    "  command -v timeout || command -v gtimeout\n"
    "}\n"
    "_cindral_targets() {\n"
    "  local t\n"
    "  t=$(_cindral_timeout) || return 0\n"
    "  \"$t\" -k 0.2 0.8 meldrunctl workstations -json 2>/dev/null |\n"
    "    tr ',' '\\n' | sed -n 's/.*\"target\":\"\\([^\"]*\\)\".*/\\1/p'\n"
    "}\n"
    "_cindral_sessions() {\n"
    "  local t\n"
    "  t=$(_cindral_timeout) || return 0\n"
    "  \"$t\" -k 0.2 0.8 cindral list ${1:+--target \"$1\"} --json 2>/dev/null |\n"
    "    tr ',' '\\n' | sed -n 's/.*\"name\":\"\\([^\"]*\\)\".*/\\1/p'\n"
    "}\n"
    "_cindral_candidates() {\n"
    "@PRELUDE@"
    "  local cur cmd prev w list opts target next c f IFS=' \t\n'\n"
    "  cur=$1\n"
    "  shift\n"
    "  cmd= prev= target= next=\n"
    "  for w in \"$@\"; do\n"
    "    [ -n \"$next\" ] && target=$w\n"
    "    next=\n"
    "    [ \"$w\" = --target ] && next=1\n"
    "    [ -z \"$cmd\" ] && cmd=$w\n"
    "    prev=$w\n"
    "  done\n"
    "  if [ -z \"$cmd\" ]; then\n"
    "    list=\"$(_cindral_commands) --version --help\"\n"
    "  else\n"
    "    opts=$(_cindral_options \"$cmd\")\n"
    "    case \" $opts \" in\n"
    "    *\" $prev= \"*)\n"
    "      case $prev in\n"
    "      --target) list=$(_cindral_targets) ;;\n"
    "      --state-dir|--ca|--socket) return 2 ;;\n"
    "      *) return 0 ;;\n"
    "      esac ;;\n"
    "    *)\n"
    "      case $cur in\n"
    "      -*)\n"
    "        list=\n"
    "        for f in $opts; do list=\"$list ${f%=}\"; done ;;\n"
    "      *)\n"
    "        case $(_cindral_args \"$cmd\") in\n"
    "        session) list=$(_cindral_sessions \"$target\") ;;\n"
    "        shell) list=\"bash zsh fish\" ;;\n"
    "        *) return 0 ;;\n"
    "        esac ;;\n"
    "      esac ;;\n"
    "    esac\n"
    "  fi\n"
    "  for c in $list; do\n"
    "    case $c in \"$cur\"*) printf '%s\\n' \"$c\" ;; esac\n"
    "  done\n"
    "  return 0\n"
    "}\n";

static const char kBash[] =
    "_cindral() {\n"
    "  local cur=${COMP_WORDS[COMP_CWORD]} out rc IFS\n"
    "  out=$(_cindral_candidates \"$cur\" \"${COMP_WORDS[@]:1:COMP_CWORD-1}\")\n"
    "  rc=$?\n"
    "  IFS=$'\\n'\n"
    "  if [ \"$rc\" = 2 ]; then\n"
    "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
    "    return 0\n"
    "  fi\n"
    "  COMPREPLY=($out)\n"
    "}\n"
    "complete -F _cindral cindral\n";

static const char kZsh[] =
    "_cindral() {\n"
    "  local out rc\n"
    "  local -a cands\n"
    "  out=$(_cindral_candidates \"${words[CURRENT]}\" \"${(@)words[2,CURRENT-1]}\")\n"
    "  rc=$?\n"
    "  if (( rc == 2 )); then\n"
    "    _files\n"
    "    return\n"
    "  fi\n"
    "  cands=(${(f)out})\n"
    "  compadd -- $cands\n"
    "}\n"
    "if [ \"$funcstack[1]\" = _cindral ]; then\n"
    "  _cindral \"$@\"\n"
    "else\n"
    "  compdef _cindral cindral\n"
    "fi\n";

static const char kFish[] =
    "function __cindral_complete\n"
    "    set -l words (commandline -opc)\n"
    "    set -e words[1]\n"
    "    set -l cur (commandline -ct)\n"
    "    sh -c \"$__cindral_sh\" sh \"$cur\" $words\n"
    "    if test $status -eq 2\n"
    "        __fish_complete_path \"$cur\"\n"
    "    end\n"
    "end\n"
    "complete -c cindral -f -a '(__cindral_complete)'\n";

static const char kZshPrelude[] = "  emulate -L sh\n";

static void print_candidates(FILE* out, const char* prelude) {
  const char* mark = std::strstr(kCandidates, "@PRELUDE@");
  std::fwrite(kCandidates, 1, static_cast<size_t>(mark - kCandidates), out);
  std::fputs(prelude, out);
  std::fputs(mark + std::strlen("@PRELUDE@"), out);
}

static void print_table(FILE* out, const char* prelude) {
  std::fprintf(out, "_cindral_commands() {\n%s  echo \"", prelude);
  for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; i++) {
    std::fprintf(out, "%s%s", i ? " " : "", kCommands[i].name);
  }
  std::fprintf(out, "\"\n}\n_cindral_options() {\n%s  case $1 in\n", prelude);
  for (const completion_command& c : kCommands) {
    std::fprintf(out, "  %s) echo \"%s\" ;;\n", c.name, c.options);
  }
  std::fprintf(out, "  esac\n}\n_cindral_args() {\n%s  case $1 in\n", prelude);
  for (const completion_command& c : kCommands) {
    if (c.args == args_session) std::fprintf(out, "  %s) echo session ;;\n", c.name);
    if (c.args == args_shell) std::fprintf(out, "  %s) echo shell ;;\n", c.name);
  }
  std::fputs("  esac\n}\n", out);
}

static void print_fish_quoted(FILE* out, const char* s) {
  std::fputc('\'', out);
  for (; *s != '\0'; s++) {
    if (*s == '\\' || *s == '\'') std::fputc('\\', out);
    std::fputc(*s, out);
  }
  std::fputc('\'', out);
}

bool completion_print(FILE* out, const char* shell) {
  if (std::strcmp(shell, "bash") == 0) {
    std::fputs("# bash completion for cindral; generated by \"cindral completion bash\".\n", out);
    print_table(out, "");
    print_candidates(out, "");
    std::fputs(kBash, out);
    return true;
  }
  if (std::strcmp(shell, "zsh") == 0) {
    std::fputs(
        "#compdef cindral\n"
        "# zsh completion for cindral; generated by \"cindral completion zsh\".\n",
        out);
    print_table(out, kZshPrelude);
    print_candidates(out, kZshPrelude);
    std::fputs(kZsh, out);
    return true;
  }
  if (std::strcmp(shell, "fish") == 0) {
    // The sh part travels as one fish string, built in memory first.
    char* text = nullptr;
    size_t n = 0;
    FILE* mem = open_memstream(&text, &n);
    if (mem == nullptr) return false;
    print_table(mem, "");
    print_candidates(mem, "");
    std::fputs("_cindral_candidates \"$@\"\n", mem);
    std::fclose(mem);
    std::fputs(
        "# fish completion for cindral; generated by \"cindral completion fish\".\n"
        "set -g __cindral_sh ",
        out);
    print_fish_quoted(out, text);
    std::fputs("\n", out);
    std::free(text);
    std::fputs(kFish, out);
    return true;
  }
  return false;
}

void completion_print_man_options(FILE* out) {
  for (const completion_command& c : kCommands) {
    if (c.options[0] == '\0') continue;
    std::fprintf(out, ".TP\n.B cindral %s\n", c.name);
    const char* p = c.options;
    bool first = true;
    while (*p != '\0') {
      const char* end = std::strchr(p, ' ');
      size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
      bool value = n > 0 && p[n - 1] == '=';
      std::fputs(first ? "" : " ", out);
      first = false;
      for (size_t i = 0; i < n - (value ? 1 : 0); i++) {
        if (p[i] == '-')
          std::fputs("\\-", out);
        else
          std::fputc(p[i], out);
      }
      if (value) std::fputs(" \\fIvalue\\fR", out);
      p += n;
      while (*p == ' ') p++;
    }
    std::fputs("\n", out);
  }
}
