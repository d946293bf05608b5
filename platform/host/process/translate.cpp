/*
 * Messages are looked up by their English text in a gettext catalogue, then completed with
 * arguments. Start-up takes the locale from the environment and binds the catalogue's folder once;
 * later lookups rely on that binding. Filling in is plain text work that needs no catalogue.
 */
#include "platform/host/process/translate.h"

#include <clocale>
#include <filesystem>
#include <system_error>
#include <vector>

#include <libintl.h>

namespace pc::host {
namespace {

constexpr const char *text_domain = "serial-tools";

// Where an install puts the catalogues, relative to the programs' folder and as a whole path
// under the install prefix (CMake: CMAKE_INSTALL_BINDIR and CMAKE_INSTALL_LOCALEDIR).
constexpr const char *locale_dir_from_programs = SERIAL_TOOLS_LOCALEDIR_FROM_BINDIR;
constexpr const char *installed_locale_dir = SERIAL_TOOLS_LOCALEDIR;

std::filesystem::path catalogue_folder()
{
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return installed_locale_dir;
    const auto beside = program.parent_path() / locale_dir_from_programs;
    // A failed check also counts as no folder: this overload returns false instead of throwing.
    if (std::filesystem::is_directory(beside, error))
        return beside.lexically_normal();
    return installed_locale_dir;
}

}  // namespace

void open_message_catalogue()
{
    std::setlocale(LC_MESSAGES, "");
    bindtextdomain(text_domain, catalogue_folder().c_str());
}

// Without a translation dgettext returns the `english` pointer itself, so the result must not be
// freed or changed.
const char *tr(const char *english) { return dgettext(text_domain, english); }

std::string fill_in(std::string text, std::initializer_list<std::string_view> arguments)
{
    const std::vector<std::string_view> values(arguments);
    std::string filled;
    size_t next = 0;  // the argument a plain "%s" takes
    for (size_t at = 0; at < text.size(); ++at) {
        const std::string_view rest = std::string_view(text).substr(at);
        if (rest.starts_with("%s") && next < values.size()) {
            filled += values[next++];
            at += 1;
            continue;
        }
        // In "%2$s" the digit gives index 1 and `next` stays put; a number beyond the arguments is
        // copied as it stands.
        const bool numbered = rest.size() >= 4 && rest[0] == '%' && rest[1] >= '1' &&
                              rest[1] <= '9' && rest.substr(2, 2) == "$s";
        if (numbered && static_cast<size_t>(rest[1] - '1') < values.size()) {
            filled += values[static_cast<size_t>(rest[1] - '1')];
            at += 3;
            continue;
        }
        filled += text[at];
    }
    return filled;
}

}  // namespace pc::host
