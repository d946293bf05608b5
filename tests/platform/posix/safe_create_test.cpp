// Files opened for writing as the kernel's rules for shared sticky folders would open them:
// links and files of other users in a sticky folder that anyone may write, the caller's own
// and the folder owner's, an ordinary folder, and the plain cases of creating, emptying,
// appending and failing.
//
// Other users are made by giving files away (lchown) in a sticky folder of the test's own,
// which takes root; as another user those cases are skipped.

#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/safe_create.h"

namespace {

using pc::posix::create_failure_text;
using pc::posix::open_for_writing;
using pc::posix::Refusal;
using pc::posix::WriteMode;

// Builds a fresh tree for each fixture test, a sticky folder `shared` beside an ordinary folder
// `own`, and opens names in it through open_for_writing. The file own/target starts as "before"
// and is read back through a separate descriptor, so a refusal that had already emptied the file
// would show. Tests use write_after when the outcome is enough, and call open_for_writing
// themselves when they need the mode, the refused path or the descriptor. The last test needs no
// tree, as it checks the wording of failures.
constexpr uid_t folder_owner = 4201;  // neither the caller nor each other
constexpr uid_t other_user = 4202;

std::string content_of(const std::string &path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<none>";
    char chunk[256];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

void write_text(int fd, const std::string &text)
{
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class SafeCreate : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be an array and not a pointer
        // to a literal.
        char name[] = "/tmp/safe_create_test.XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_root = name;
        // The umask takes bits from mkdir's mode: with 022, 0777 would become 0755 and other users
        // could not write here. The chmod after it sets 01777 exactly, which is the sticky bit
        // 01000 plus 0777.
        ASSERT_EQ(::mkdir(path("shared").c_str(), 0777), 0);
        ASSERT_EQ(::chmod(path("shared").c_str(), 01777), 0);  // as /tmp, whatever the umask
        ASSERT_EQ(::mkdir(path("own").c_str(), 0755), 0);
        put("own/target", "before");
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    std::string path(const std::string &name) const { return m_root + "/" + name; }
    void put(const std::string &name, const std::string &text) const
    {
        const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        write_text(fd, text);
        ::close(fd);
    }
    // The target is stored as given, so a relative one counts from the folder that holds the link:
    // "target" in own/theirs means own/target. lchown changes the link's owner, not that of the
    // file it leads to, and a group of -1 leaves the group alone. The default owner is the caller,
    // which works without root.
    void link(const std::string &name, const std::string &target, uid_t owner = ::geteuid()) const
    {
        ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0) << name;
        ASSERT_EQ(::lchown(path(name).c_str(), owner, static_cast<gid_t>(-1)), 0) << name;
    }
    void give(const std::string &name, uid_t owner) const
    {
        ASSERT_EQ(::lchown(path(name).c_str(), owner, static_cast<gid_t>(-1)), 0) << name;
    }
    static bool can_give_files_away() { return ::geteuid() == 0; }

    std::string m_root;
};

// Opens `name` emptied and writes "after" to it; what it refused, else Refusal::none.
struct Outcome {
    bool opened;
    // Stays none also when the open failed for an ordinary reason; then `error` alone tells why.
    Refusal refusal;
    int error;
};
Outcome write_after(const std::string &path)
{
    pc::posix::CreateResult result = open_for_writing(path, WriteMode::truncate);
    if (result.ok())
        write_text(result.fd.get(), "after");
    return Outcome{result.ok(), result.failure.refusal, result.failure.error};
}

TEST_F(SafeCreate, LinksInASharedStickyFolderAreFollowedOnlyForTheCallerOrTheFolderOwner)
{
    if (!can_give_files_away())
        GTEST_SKIP() << "giving a link to another user takes root";
    // Root made the folder and would own it too; a different owner keeps the caller's case and the
    // folder owner's apart.
    give("shared", folder_owner);
    struct Case {
        const char *link;
        uid_t owner;
        bool followed;
    };
    const Case cases[] = {
        {"shared/callers", ::geteuid(), true},
        {"shared/folder_owners", folder_owner, true},
        {"shared/another_users", other_user, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link);
        // A followed link leaves "after" behind, so the text is put back before each case;
        // otherwise the refused one would find the earlier case's text.
        put("own/target", "before");
        link(c.link, path("own/target"), c.owner);
        const Outcome outcome = write_after(path(c.link));
        EXPECT_EQ(outcome.opened, c.followed);
        EXPECT_EQ(content_of(path("own/target")), c.followed ? "after" : "before");
        if (!c.followed) {
            EXPECT_EQ(outcome.refusal, Refusal::foreign_link);
            EXPECT_EQ(outcome.error, EACCES);
        }
    }
}

TEST_F(SafeCreate, AnotherUsersLinkInAnOrdinaryFolderIsFollowed)
{
    if (!can_give_files_away())
        GTEST_SKIP() << "giving a link to another user takes root";
    ASSERT_EQ(::chmod(path("own").c_str(), 0777), 0);  // world-writable, not sticky
    link("own/theirs", "target", other_user);
    EXPECT_TRUE(write_after(path("own/theirs")).opened);
    EXPECT_EQ(content_of(path("own/target")), "after");
}

TEST_F(SafeCreate, EveryLinkOnTheWayIsCheckedNotOnlyTheLast)
{
    if (!can_give_files_away())
        GTEST_SKIP() << "giving a link to another user takes root";
    link("shared/folder", path("own"), other_user);
    // The last part is the caller's own plain file in an ordinary folder, so the link in the
    // middle is the one thing that can be refused.
    const std::string through = path("shared/folder/target");
    pc::posix::CreateResult result = open_for_writing(through, WriteMode::truncate);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure.refusal, Refusal::foreign_link);
    EXPECT_EQ(result.failure.where, path("shared/folder"));
    EXPECT_EQ(content_of(path("own/target")), "before");
    // A chain whose second link is the foreign one, reached through the caller's own.
    link("own/to_shared", path("shared/folder"));
    EXPECT_EQ(write_after(path("own/to_shared/target")).refusal, Refusal::foreign_link);
}

TEST_F(SafeCreate, AnotherUsersFileInASharedStickyFolderIsNotWritten)
{
    if (!can_give_files_away())
        GTEST_SKIP() << "giving a file to another user takes root";
    give("shared", folder_owner);
    struct Case {
        const char *file;
        uid_t owner;
        bool written;
    };
    const Case cases[] = {
        {"shared/callers", ::geteuid(), true},
        {"shared/folder_owners", folder_owner, true},
        {"shared/another_users", other_user, false},
    };
    for (const Case &c : cases) {
        for (WriteMode mode : {WriteMode::truncate, WriteMode::append}) {
            SCOPED_TRACE(std::string(c.file) + (mode == WriteMode::append ? " appended" : ""));
            put(c.file, "before");
            give(c.file, c.owner);
            pc::posix::CreateResult result = open_for_writing(path(c.file), mode);
            EXPECT_EQ(result.ok(), c.written);
            if (result.ok())
                write_text(result.fd.get(), "+");
            // From "before", a truncating write of "+" leaves "+", an appending one leaves
            // "before+". A refused file must still read "before", so it may not be emptied ahead
            // of the check.
            const char *expected = !c.written                  ? "before"
                                   : mode == WriteMode::append ? "before+"
                                                               : "+";
            EXPECT_EQ(content_of(path(c.file)), expected);
            if (!c.written) {
                EXPECT_EQ(result.failure.refusal, Refusal::foreign_file);
            }
        }
    }
}

TEST_F(SafeCreate, AnotherUsersFifoInASharedStickyFolderIsNotOpened)
{
    if (!can_give_files_away())
        GTEST_SKIP() << "giving a FIFO to another user takes root";
    ASSERT_EQ(::mkfifo(path("shared/fifo").c_str(), 0666), 0);
    give("shared/fifo", other_user);
    // With a reader present, a non-blocking open for writing would succeed, so the refusal below
    // comes from the owner and not from fifo_without_reader. O_NONBLOCK lets this open return
    // though no writer exists yet.
    const int reader = ::open(path("shared/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(write_after(path("shared/fifo")).refusal, Refusal::foreign_file);
    ::close(reader);
}

TEST_F(SafeCreate, ANewFileIsMadeInASharedFolderAndThroughTheCallersOwnLink)
{
    EXPECT_TRUE(write_after(path("shared/new")).opened);
    EXPECT_EQ(content_of(path("shared/new")), "after");
    link("shared/mine", path("own/made_through_a_link"));  // dangling: made, as open(2) does
    EXPECT_TRUE(write_after(path("shared/mine")).opened);
    EXPECT_EQ(content_of(path("own/made_through_a_link")), "after");
}

TEST_F(SafeCreate, PlainNamesAreOpenedAsOpenWouldOpenThem)
{
    ASSERT_EQ(::mkfifo(path("own/fifo").c_str(), 0666), 0);
    link("own/loop_a", "loop_b");
    link("own/loop_b", "loop_a");
    link("own/up", "../own/target");
    struct Case {
        std::string name;
        bool opened;
        int error;
        Refusal refusal;
    };
    // Creation covers the last part of a name, so a missing folder gives ENOENT and a file used as
    // a folder ENOTDIR. A folder gives EISDIR however it is spelled. The FIFO has no reader; it is
    // the one row with both an errno and a refusal.
    const Case cases[] = {
        {path("own/target"), true, 0, Refusal::none},
        {path("own/./../own/target"), true, 0, Refusal::none},
        {path("own/up"), true, 0, Refusal::none},
        {path("own/missing/file"), false, ENOENT, Refusal::none},
        {path("own/target/file"), false, ENOTDIR, Refusal::none},
        {path("own"), false, EISDIR, Refusal::none},
        {path("own/"), false, EISDIR, Refusal::none},
        {path("own/.."), false, EISDIR, Refusal::none},
        {"", false, ENOENT, Refusal::none},
        {path("own/loop_a"), false, ELOOP, Refusal::none},
        {path("own/fifo"), false, ENXIO, Refusal::fifo_without_reader},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = write_after(c.name);
        EXPECT_EQ(outcome.opened, c.opened);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.refusal, c.refusal);
    }
}

TEST_F(SafeCreate, RelativeNamesStartHereAndAppendKeepsWhatIsThere)
{
    const std::string here = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is put back right after the open,
    // before an assertion can leave the test and before TearDown deletes the folder.
    std::filesystem::current_path(path("own"));
    pc::posix::CreateResult result = open_for_writing("target", WriteMode::append);
    std::filesystem::current_path(here);
    ASSERT_TRUE(result.ok());
    write_text(result.fd.get(), " and after");
    EXPECT_EQ(content_of(path("own/target")), "before and after");
    // Both flags stay set on the returned descriptor: writes go to the end of the file, and one
    // that finds no room in a FIFO does not wait.
    EXPECT_EQ(::fcntl(result.fd.get(), F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK | O_APPEND);
}

TEST(SafeCreateText, NamesTheRefusedLinkOrFileSafelyElseTheErrno)
{
    using pc::posix::CreateFailure;
    // The ESC byte in the name comes out as the four visible characters \x1b, so it does not reach
    // a terminal as the start of a control sequence.
    EXPECT_EQ(create_failure_text(CreateFailure{Refusal::foreign_link, EACCES, "/tmp/a\x1b]0;x"}),
              "/tmp/a\\x1b]0;x is another user's link in a sticky folder that anyone may write: "
              "not followed");
    EXPECT_EQ(create_failure_text(CreateFailure{Refusal::foreign_file, EACCES, "/tmp/b"}),
              "/tmp/b is another user's file in a sticky folder that anyone may write: "
              "not written");
    EXPECT_EQ(create_failure_text(CreateFailure{Refusal::fifo_without_reader, ENXIO, "/tmp/f"}),
              "a FIFO that no process reads");
    EXPECT_EQ(create_failure_text(CreateFailure{Refusal::none, ENOENT, ""}),
              "No such file or directory");
}

}  // namespace
