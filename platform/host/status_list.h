#pragma once
// --help's list of a program's exit statuses, in the user's language.

#include <string>

#include "platform/program_about.h"

namespace pc::host {

// One status to a row: the number in a column of its own, then the meaning, translated and
// wrapped so that no line is wider than `columns` characters (not bytes).
std::string status_list(const ProgramStatus *statuses, int columns = 80);

}  // namespace pc::host
