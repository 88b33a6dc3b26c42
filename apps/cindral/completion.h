// completion: cindral's shell completion scripts for bash, zsh and fish,
// generated from its table of commands and their options.
#pragma once

#include <cstdio>

// completion_print writes the script for shell ("bash", "zsh", "fish") to
// out; false for any other shell.
bool completion_print(FILE* out, const char* shell);

// completion_print_man_options writes the options of each command as
// roff paragraphs for cindral(1).
void completion_print_man_options(FILE* out);
