#pragma once
// The platform's own messages in the user's language. The texts in the code are English; the
// catalogue "serial-tools" (po/LANGUAGE.po, built and installed with the programs) holds their
// translations, chosen by LANGUAGE, LC_ALL, LC_MESSAGES and LANG as in every program; a
// language without a catalogue gets the English text. The programs' own console texts are
// not among them.
//
//     report(label + ": " + tr("line back"));
//     report(label + ": " + tr("line lost (%s); retrying", reason));
//     report(tr("%s found; set %s to choose another", path, name));
//
// A new text needs its translation in each po/*.po: the test po_catalogues finds every text
// marked with tr() or N_() (xgettext) and fails on one that a catalogue lacks.

#include <initializer_list>
#include <string>
#include <string_view>

// Marks a text for the catalogue where it is defined, in a table or a constant, and tr()
// translates it where it is shown.
#ifndef N_
#define N_(text) text
#endif

namespace pc::host {

// Takes the user's language from the environment and opens the catalogue: the one an install
// puts beside the program (BINDIR/../share/locale, as in the build tree), else the install
// prefix's. Called once, first thing at start-up.
void open_message_catalogue();

// The text in the user's language.
const char *tr(const char *english);

// `text` with the arguments in the places of its "%s", in order; a translation that needs
// another order names them "%1$s", "%2$s".
std::string fill_in(std::string text, std::initializer_list<std::string_view> arguments);

// The text in the user's language, with the arguments filled in.
template <typename... Arguments>
std::string tr(const char *english, const Arguments &...arguments)
{
    return fill_in(tr(english), {std::string_view(arguments)...});
}

}  // namespace pc::host
