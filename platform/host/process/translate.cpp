#include "platform/host/process/translate.h"

#include <clocale>
#include <filesystem>
#include <system_error>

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

const char *tr(const char *english) { return dgettext(text_domain, english); }

std::string tr(const char *english, std::string_view argument)
{
    std::string text = tr(english);
    const auto place = text.find("%s");
    if (place != std::string::npos)
        text.replace(place, 2, argument);
    return text;
}

}  // namespace pc::host
