#include "platform/posix/safe_create.h"

#include <cerrno>
#include <deque>
#include <string_view>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/posix/outside_text.h"
#include "platform/posix/result.h"
#include "platform/posix/system_call.h"

// Marks a text for the message catalogue, as the host's translate.h does.
#ifndef N_
#define N_(text) text
#endif

namespace pc::posix {
namespace {

namespace message {
constexpr const char *foreign_link =
    N_("%s is another user's link in a sticky folder that anyone may write: not followed");
constexpr const char *foreign_file =
    N_("%s is another user's file in a sticky folder that anyone may write: not written");
constexpr const char *fifo_without_reader = N_("a FIFO that no process reads");
}  // namespace message

constexpr int most_links = 40;    // as the kernel's lookup: more is a loop
constexpr int most_attempts = 8;  // a name that keeps changing while it is opened
constexpr mode_t new_file_mode = 0666;

bool shared_sticky(const struct stat &folder)
{
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

// A link is followed unless it lies in a shared sticky folder and belongs to neither the
// caller nor the folder's owner.
bool may_follow(const struct stat &folder, const struct stat &link)
{
    return !shared_sticky(folder) || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// An existing regular file or FIFO is written unless it lies in a shared sticky folder and
// belongs to neither the caller nor the folder's owner.
bool may_write_existing(const struct stat &folder, const struct stat &file)
{
    if (!S_ISREG(file.st_mode) && !S_ISFIFO(file.st_mode))
        return true;
    return !shared_sticky(folder) || file.st_uid == ::geteuid() || file.st_uid == folder.st_uid;
}

std::deque<std::string> components_of(std::string_view path)
{
    std::deque<std::string> components;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".")
            components.emplace_back(part);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    return components;
}

// A name that can only end in a folder: "dir/", "dir/.", "..".
bool ends_in_folder(std::string_view path)
{
    const std::string_view last = path.substr(path.rfind('/') + 1);
    return last.empty() || last == "." || last == "..";
}

// Links of /proc (/proc/self/fd/2 behind /dev/stderr) name what they stand for in a form no
// walk can follow ("pipe:[1234]"); only the kernel opens them. No such folder is shared.
bool is_proc_folder(int folder)
{
    struct statfs about {};
    return ::fstatfs(folder, &about) == 0 && about.f_type == PROC_SUPER_MAGIC;
}

std::string joined(const std::string &folder, const std::string &name)
{
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

CreateResult failed(int error, Refusal refusal = Refusal::none, std::string where = {})
{
    return CreateResult{Fd{}, CreateFailure{refusal, error, std::move(where)}};
}

// One walk of a name, component by component, below a descriptor of the folder reached.
class PathWalk {
public:
    PathWalk(std::string_view path, WriteMode mode) : m_rest(components_of(path)), m_mode(mode) {}

    CreateResult open(std::string_view path);

private:
    bool enter_root_or_here(bool root);
    CreateResult step(const std::string &name);
    CreateResult follow(const std::string &name, const struct stat &link);
    CreateResult enter(const std::string &name);
    CreateResult open_last(const std::string &name);
    CreateResult create_last(const std::string &name);
    CreateResult open_existing(const std::string &name, const struct stat &file);
    CreateResult open_through_kernel(const std::string &name);
    int flags() const;

    std::deque<std::string> m_rest;
    WriteMode m_mode;
    Fd m_folder;
    struct stat m_folder_stat {};
    std::string m_walked;  // the folder reached, for messages
    int m_links = 0;
    int m_attempts = 0;
    bool m_retry = false;  // the last component changed under the walk: look at it again
};

int PathWalk::flags() const
{
    return O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC |
           (m_mode == WriteMode::append ? O_APPEND : O_TRUNC);
}

bool PathWalk::enter_root_or_here(bool root)
{
    m_folder = Fd(
        retry_on_eintr([&] { return ::open(root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    m_walked.assign(root ? 1 : 0, '/');  // not = "/": g++ 12 with LTO warns falsely
    return m_folder.valid() && ::fstat(m_folder.get(), &m_folder_stat) == 0;
}

CreateResult PathWalk::open(std::string_view path)
{
    if (path.empty())
        return failed(ENOENT);
    if (ends_in_folder(path))
        return failed(EISDIR);
    if (!enter_root_or_here(path.front() == '/'))
        return failed(errno);
    while (!m_rest.empty()) {
        const std::string name = m_rest.front();
        m_rest.pop_front();
        CreateResult result = step(name);
        if (result.ok() || result.failure.error != 0)
            return result;
        if (m_retry) {
            m_retry = false;
            m_rest.push_front(name);
        }
    }
    return failed(EISDIR);  // the name ended in a link to a folder
}

// One component: a link is followed, a folder entered, the last one opened. An empty result
// (no descriptor, no error) goes on with the rest.
CreateResult PathWalk::step(const std::string &name)
{
    struct stat entry {};
    const bool found = ::fstatat(m_folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && (errno != ENOENT || !m_rest.empty()))
        return failed(errno);
    if (found && S_ISLNK(entry.st_mode))
        return follow(name, entry);
    return m_rest.empty() ? open_last(name) : enter(name);
}

CreateResult PathWalk::follow(const std::string &name, const struct stat &link)
{
    if (!may_follow(m_folder_stat, link))
        return failed(EACCES, Refusal::foreign_link, joined(m_walked, name));
    if (++m_links > most_links)
        return failed(ELOOP);
    if (m_rest.empty() && is_proc_folder(m_folder.get()))
        return open_through_kernel(name);
    constexpr size_t longest_unsized = 4096;  // a link that gives no size
    std::string target(link.st_size > 0 ? static_cast<size_t>(link.st_size) + 1 : longest_unsized,
                       '\0');
    const ssize_t length = ::readlinkat(m_folder.get(), name.c_str(), target.data(), target.size());
    if (length < 0)
        return failed(errno);
    if (static_cast<size_t>(length) >= target.size()) {
        m_retry = ++m_attempts < most_attempts;  // the link grew since it was looked at
        return m_retry ? CreateResult{} : failed(ELOOP);
    }
    target.resize(static_cast<size_t>(length));
    if (target.empty())
        return failed(ENOENT);
    if (m_rest.empty() && ends_in_folder(target))
        return failed(EISDIR);
    std::deque<std::string> parts = components_of(target);
    m_rest.insert(m_rest.begin(), parts.begin(), parts.end());
    if (target.front() == '/' && !enter_root_or_here(true))
        return failed(errno);
    return CreateResult{};
}

CreateResult PathWalk::enter(const std::string &name)
{
    Fd folder(retry_on_eintr([&] {
        return ::openat(m_folder.get(), name.c_str(),
                        O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!folder.valid()) {
        m_retry = errno == ELOOP && ++m_attempts < most_attempts;  // became a link meanwhile
        return m_retry ? CreateResult{} : failed(errno);
    }
    if (::fstat(folder.get(), &m_folder_stat) != 0)
        return failed(errno);
    m_folder = std::move(folder);
    m_walked = joined(m_walked, name);
    return CreateResult{};
}

CreateResult PathWalk::open_last(const std::string &name)
{
    struct stat file {};
    if (::fstatat(m_folder.get(), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? create_last(name) : failed(errno);
    if (S_ISLNK(file.st_mode)) {
        m_retry = ++m_attempts < most_attempts;
        return m_retry ? CreateResult{} : failed(ELOOP);
    }
    if (!may_write_existing(m_folder_stat, file))
        return failed(EACCES, Refusal::foreign_file, joined(m_walked, name));
    return open_existing(name, file);
}

CreateResult PathWalk::create_last(const std::string &name)
{
    Fd file(retry_on_eintr([&] {
        return ::openat(m_folder.get(), name.c_str(), flags() | O_CREAT | O_EXCL, new_file_mode);
    }));
    if (file.valid())
        return CreateResult{std::move(file), {}};
    m_retry = errno == EEXIST && ++m_attempts < most_attempts;  // made by another meanwhile
    return m_retry ? CreateResult{} : failed(errno);
}

// The file checked is the file opened: one put in its place meanwhile is looked at again.
CreateResult PathWalk::open_existing(const std::string &name, const struct stat &file)
{
    Fd opened(retry_on_eintr([&] { return ::openat(m_folder.get(), name.c_str(), flags()); }));
    if (!opened.valid()) {
        const int error = errno;
        if (error == ENXIO && S_ISFIFO(file.st_mode))
            return failed(error, Refusal::fifo_without_reader, joined(m_walked, name));
        m_retry = (error == ELOOP || error == ENOENT) && ++m_attempts < most_attempts;
        return m_retry ? CreateResult{} : failed(error);
    }
    struct stat now {};
    if (::fstat(opened.get(), &now) != 0)
        return failed(errno);
    if (now.st_dev == file.st_dev && now.st_ino == file.st_ino)
        return CreateResult{std::move(opened), {}};
    m_retry = ++m_attempts < most_attempts;
    return m_retry ? CreateResult{} : failed(EAGAIN);
}

CreateResult PathWalk::open_through_kernel(const std::string &name)
{
    const int no_follow = O_NOFOLLOW;
    Fd opened(retry_on_eintr([&] {
        return ::openat(m_folder.get(), name.c_str(), (flags() & ~no_follow) | O_CREAT,
                        new_file_mode);
    }));
    if (!opened.valid())
        return failed(errno);
    return CreateResult{std::move(opened), {}};
}

std::string with_name(const char *text, const std::string &name)
{
    std::string filled = text;
    const size_t place = filled.find("%s");
    if (place != std::string::npos)
        filled.replace(place, 2, shown_safely(name));
    return filled;
}

}  // namespace

CreateResult open_for_writing(const std::string &path, WriteMode mode)
{
    return PathWalk(path, mode).open(path);
}

std::string create_failure_text(const CreateFailure &failure, Translate translate)
{
    const auto text = [&](const char *english) { return translate ? translate(english) : english; };
    switch (failure.refusal) {
    case Refusal::foreign_link: return with_name(text(message::foreign_link), failure.where);
    case Refusal::foreign_file: return with_name(text(message::foreign_file), failure.where);
    case Refusal::fifo_without_reader: return text(message::fifo_without_reader);
    case Refusal::none: break;
    }
    return errno_text(failure.error);
}

}  // namespace pc::posix
