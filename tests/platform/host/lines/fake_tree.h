#pragma once
// A made-up root folder for the code that reads /sys, /proc and /dev: files and links written
// by the test, the whole tree removed with it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/types.h>

#include <gtest/gtest.h>

namespace pc::host::test {

class FakeTree {
public:
    FakeTree()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "fake_root_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "cannot make a temporary folder";
        m_root = pattern;
    }
    ~FakeTree()
    {
        std::error_code error;
        std::filesystem::remove_all(m_root, error);
    }
    FakeTree(const FakeTree &) = delete;
    FakeTree &operator=(const FakeTree &) = delete;

    const std::filesystem::path &root() const { return m_root; }
    std::filesystem::path path(const std::string &inside) const { return m_root / inside; }

    // Writes `text` to the file `inside` the tree, making its folders.
    void write(const std::string &inside, const std::string &text) const
    {
        std::filesystem::create_directories(path(inside).parent_path());
        std::ofstream(path(inside)) << text;
    }
    // A link `inside` the tree whose target is `target`, as written (relative or absolute).
    void link(const std::string &inside, const std::string &target) const
    {
        std::filesystem::create_directories(path(inside).parent_path());
        std::filesystem::create_symlink(target, path(inside));
    }
    void folder(const std::string &inside) const
    {
        std::filesystem::create_directories(path(inside));
    }
    // A process as /proc shows it: its stat line (command, session, and the controlling
    // terminal in the kernel's encoding, 0 for none) and an fd folder for the test to fill.
    void process(pid_t pid, const std::string &command, pid_t session,
                 unsigned long tty_nr) const
    {
        const std::string folder_name = "proc/" + std::to_string(pid);
        write(folder_name + "/stat", std::to_string(pid) + " (" + command + ") S 1 " +
                                         std::to_string(pid) + " " + std::to_string(session) +
                                         " " + std::to_string(tty_nr) + " 0 0 0\n");
        folder(folder_name + "/fd");
    }

private:
    std::filesystem::path m_root;
};

}  // namespace pc::host::test
