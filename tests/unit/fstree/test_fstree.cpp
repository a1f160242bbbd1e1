// File-tree helpers: path and mode text, device numbers, the inode table,
// directory creation, removal, copying and the tree walk, in a fresh
// temporary directory.
#include "fstree.h"
#include "libvx.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Runs each test inside its own new directory, so the tests can use short relative names and the
// expected messages stay free of temporary paths.
class TempDir : public ::testing::Test {
protected:
    std::string dir;
    std::string old_cwd;

    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
        char tmpl[] = "/tmp/vx-fstree-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // Error messages start with this name, so the expected texts below begin with "cp: "
        // unless a test sets another one.
        applet_name = "cp";
    }
    void TearDown() override
    {
        // The working directory belongs to the whole process; it is restored first so that later
        // tests do not start in a deleted directory.
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

// A failed ASSERT here returns from this helper only: the test is marked as failed but goes on
// with its next statement.
void write_file(const char *path, const char *text)
{
    FILE *f = fopen(path, "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
}

// A file that cannot be opened yields "<missing>", so a comparison fails with a readable value
// instead of crashing.
std::string read_file(const char *path)
{
    std::string s;
    FILE *f = fopen(path, "r");
    if (!f)
        return "<missing>";
    // An int, since a char could not tell the byte 0xff from EOF.
    int c;
    while ((c = fgetc(f)) != EOF)
        s += char(c);
    fclose(f);
    return s;
}

// Runs fn in a child with stderr (and stdin from `input`) on pipes:
// the child's stderr and fn's result.
struct child_result {
    // Everything the child wrote to stderr, prompts and error messages together.
    std::string err;
    // The low byte of fn's result taken as signed, so -1 comes back as -1; 1000 if the child did
    // not exit normally.
    int value;
};

// A child process is used because the messages go to descriptor 2 and the answers come from
// descriptor 0, which the test itself should keep. Changes to files persist after the call, but
// changes the child makes to variables are lost.
template <typename Fn>
child_result in_child(Fn fn, const char *input = "")
{
    int errp[2], inp[2];
    EXPECT_EQ(pipe(errp), 0);
    EXPECT_EQ(pipe(inp), 0);
    // Written before there is a reader, so the input must fit into the pipe's buffer or this call
    // would block for good.
    EXPECT_EQ(write(inp[1], input, strlen(input)), (ssize_t)strlen(input));
    // Closed before the fork, so that neither process holds the write end and the child sees end
    // of file after the last answer.
    close(inp[1]);
    // Empties the stdio buffers, which the child would otherwise inherit and could print a second
    // time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(errp[0]);
        dup2(errp[1], 2);
        dup2(inp[0], 0);
        int v = fn();
        // Leaves without running the test program's exit handlers. An exit status has 8 bits, so
        // -1 travels as 255.
        _exit(v & 0xff);
    }
    // The parent's copy of the write end has to go, or the read loop below would never see end of
    // file.
    close(errp[1]);
    close(inp[0]);
    child_result r;
    char buf[512];
    ssize_t n;
    // Drains the pipe before waiting: a child blocked on a full pipe would never exit, and waitpid
    // would never return.
    while ((n = read(errp[0], buf, sizeof buf)) > 0)
        r.err.append(buf, n);
    close(errp[0]);
    int status;
    waitpid(pid, &status, 0);
    // 255 turns back into -1 through the signed char. Results outside -128..127 do not survive the
    // trip.
    r.value = WIFEXITED(status) ? (signed char)WEXITSTATUS(status) : 1000;
    return r;
}

} // namespace

TEST(SimplifyPath, Table)
{
    // The first path loses the doubled slash, the ".", the pair "c/.." and the final slash,
    // leaving "/a/b/d". Just the exact names "." and ".." are special; ".b", "..c" and "..." are
    // ordinary. ".." at the root stays there.
    struct {
        const char *in, *out;
    } cases[] = {
        {"/a//b/./c/../d/", "/a/b/d"}, {"/..", "/"},       {"/", "/"},
        {"//", "/"},                   {"/a/..", "/"},     {"/a/../../b", "/b"},
        {"/a/.b/..c/.", "/a/.b/..c"},  {"/a/b/...", "/a/b/..."}, {"/./.", "/"},
    };
    for (const auto &c : cases) {
        char *s = vx_simplify_path(c.in);
        EXPECT_STREQ(s, c.out) << c.in;
        free(s);
    }
}

TEST_F(TempDir, SimplifyRelativePathJoinsCwd)
{
    // A relative path is put after the working directory before it is simplified; "y/.." then
    // cancels out. The caller frees the result.
    char *s = vx_simplify_path("x/./y/../z");
    EXPECT_EQ(std::string(s), dir + "/x/z");
    free(s);
    char *cwd = xrealloc_getcwd_or_warn(nullptr);
    EXPECT_EQ(std::string(cwd), dir);
    free(cwd);
}

TEST_F(TempDir, GetcwdGrowsItsBuffer)
{
    // Deeper than the first buffer sizes.
    std::string want = dir;
    // Twelve levels of 40 letters plus a slash add 492 characters to the starting directory.
    for (int i = 0; i < 12; i++) {
        std::string name(40, char('a' + i));
        ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
        ASSERT_EQ(chdir(name.c_str()), 0);
        want += "/" + name;
    }
    char *cwd = xrealloc_getcwd_or_warn(nullptr);
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(std::string(cwd), want);
    free(cwd);
    ASSERT_EQ(chdir(dir.c_str()), 0);
}

// A set-id or sticky bit takes the place of the execute letter: small when execute is also set,
// capital when it is not, so 04755 gives "rws" and 04644 gives "rwS". A mode without a file type
// starts with '?'.
TEST(ModeString, Table)
{
    struct {
        mode_t mode;
        const char *text;
    } cases[] = {
        {S_IFDIR | 01777, "drwxrwxrwt"}, {S_IFREG | 04644, "-rwSr--r--"},
        {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 02745, "-rwxr-Sr-x"},
        {S_IFREG | 02755, "-rwxr-sr-x"}, {S_IFDIR | 01776, "drwxrwxrwT"},
        {S_IFLNK | 0777, "lrwxrwxrwx"},  {S_IFCHR | 0620, "crw--w----"},
        {S_IFBLK | 0660, "brw-rw----"},  {S_IFIFO | 0600, "prw-------"},
        {S_IFSOCK | 0755, "srwxr-xr-x"}, {0 | 0644, "?rw-r--r--"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(vx_mode_string(c.mode), c.text) << std::oct << c.mode;
}

TEST(Makedev, MatchesTheSystemEncoding)
{
    // Checks at compile time that the function can be used in constant expressions: major 8
    // shifted left by 8, plus minor 1, is 0x801.
    static_assert(vx_makedev(8, 1) == 0x801);
    // The pairs cross the points where the fields split, such as major 4095 to 4096 and minor 255
    // to 256.
    uint32_t pairs[][2] = {{0, 0}, {4, 64}, {4095, 1048575}, {255, 256}, {4096, 0x12345}, {0xfffff, 0xff}};
    for (auto &p : pairs)
        EXPECT_EQ(vx_makedev(p[0], p[1]), (uint64_t)makedev(p[0], p[1])) << p[0] << "," << p[1];
    // Fixed values that do not rely on the system macro: bit 12 of the major number moves to bit
    // 44, and bit 8 of the minor number to bit 20.
    EXPECT_EQ(vx_makedev(0x1000, 0), 1ull << 44);
    EXPECT_EQ(vx_makedev(0, 0x100), 1ull << 20);
}

TEST(InodeTable, StoresNewestFirstAndMatchesDeviceToo)
{
    struct stat a {}, b {}, c {};
    a.st_ino = 5;
    a.st_dev = 1;
    // Inode 316 leaves the same remainder as 5 when divided by 311. Since b is added after a, a
    // lookup of a has to pass over b in the shared bucket.
    b.st_ino = 5 + 311;  // same bucket
    b.st_dev = 1;
    c.st_ino = 5;
    c.st_dev = 2;  // same inode, other device
    EXPECT_EQ(is_in_ino_dev_hashtable(&a), nullptr);
    add_to_ino_dev_hashtable(&a, "first");
    add_to_ino_dev_hashtable(&b, nullptr);
    EXPECT_STREQ(is_in_ino_dev_hashtable(&a), "first");
    // An entry stored without a name is found as an empty string, which keeps it apart from the
    // null that means "not in the table".
    EXPECT_STREQ(is_in_ino_dev_hashtable(&b), "");
    EXPECT_EQ(is_in_ino_dev_hashtable(&c), nullptr);
}

TEST_F(TempDir, MakeDirectoryWithParents)
{
    // A writable array, because the function changes the path while it works through the
    // components and puts it back before returning.
    char path[] = "a/b/c";
    // Mode -1 asks for default permissions instead of an explicit mode.
    EXPECT_EQ(vx_make_directory(path, -1, FT_RECURSE), 0);
    EXPECT_STREQ(path, "a/b/c");  // restored
    EXPECT_TRUE(is_directory("a/b/c", false, nullptr));
    EXPECT_EQ(vx_make_directory(path, -1, FT_RECURSE), 0);  // again: silent success

    // An explicit mode applies exactly to the last component only; the
    // parents made on the way stay usable by their owner.
    mode_t old = umask(022);
    // The doubled and the trailing slash must not produce empty components. Mode 0500 on a parent
    // would keep an ordinary owner from creating the next level, so "m" gets 0777 less the mask
    // 022, which is 0755.
    char deep[] = "m/n//o/";
    EXPECT_EQ(vx_make_directory(deep, 0500, FT_RECURSE), 0);
    struct stat st;
    ASSERT_EQ(stat("m/n/o", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0500u);
    ASSERT_EQ(stat("m", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    umask(old);
}

TEST_F(TempDir, MakeDirectoryFailures)
{
    ASSERT_EQ(mkdir("a", 0755), 0);
    write_file("a/b", "");
    char path[] = "a/b/c";
    auto r = in_child([&] { return vx_make_directory(path, -1, FT_RECURSE); });
    EXPECT_EQ(r.value, -1);
    // The message names the component that failed, 'a/b', and not the whole requested path.
    EXPECT_EQ(r.err, "cp: cannot create directory 'a/b': File exists\n");
    char existing[] = "a";
    // Without FT_RECURSE an existing directory is an error, in contrast to the silent success with
    // that flag.
    r = in_child([&] { return vx_make_directory(existing, -1, 0); });
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, "cp: cannot create directory 'a': File exists\n");
    char below_file[] = "a/b/c/d";
    r = in_child([&] { return vx_make_directory(below_file, -1, 0); });
    EXPECT_EQ(r.err, "cp: cannot create directory 'a/b/c/d': Not a directory\n");
}

TEST_F(TempDir, RemoveFileMissingAndDirectory)
{
    applet_name = "rm";
    // FT_FORCE turns a missing file into a silent success; without it the same call reports the
    // error and returns -1.
    auto r = in_child([] { return remove_file("x", FT_FORCE); });
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.err, "");
    r = in_child([] { return remove_file("x", 0); });
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, "rm: cannot remove 'x': No such file or directory\n");

    // The tree includes a link to a path that does not exist, so removal has to act on the link
    // itself and not on its target.
    ASSERT_EQ(system("mkdir -p d/e && touch d/f d/e/g && ln -s /nonexistent d/l"), 0);
    r = in_child([] { return remove_file("d", 0); });
    EXPECT_EQ(r.err, "rm: d: is a directory\n");
    EXPECT_EQ(remove_file("d", FT_RECURSE), 0);
    EXPECT_FALSE(access("d", F_OK) == 0);
}

TEST_F(TempDir, RemoveFileInteractiveQuestions)
{
    applet_name = "rm";
    ASSERT_EQ(system("mkdir -p d && touch d/f"), 0);
    // Yes to descending, no to the file: the directory stays, not an error
    // for the file, but the directory cannot go.
    auto r = in_child([] { return remove_file("d", FT_RECURSE | FT_INTERACTIVE); }, "y\nn\ny\n");
    // The prompts run together because they carry no newline and the answers come through a pipe
    // without being echoed.
    EXPECT_EQ(r.err, "rm: descend into directory 'd'? rm: remove 'd/f'? "
                     "rm: remove directory 'd'? rm: cannot remove 'd': Directory not empty\n");
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(access("d/f", F_OK), 0);
    // Now the file goes and the last question is declined. A removal the user refused is not a
    // failure, so the result is 0 and the empty directory stays.
    r = in_child([] { return remove_file("d", FT_RECURSE | FT_INTERACTIVE); }, "y\ny\nn\n");
    EXPECT_EQ(r.value, 0);
    EXPECT_NE(access("d/f", F_OK), 0);
    EXPECT_EQ(access("d", F_OK), 0);
}

TEST_F(TempDir, CopyFileSameFileAndSymlink)
{
    write_file("a", "data");
    // Two names for one inode. The check has to hold even with FT_FORCE.
    ASSERT_EQ(link("a", "h"), 0);
    auto r = in_child([] { return copy_file("a", "h", FT_FORCE); });
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, "cp: 'a' and 'h' are the same file\n");

    ASSERT_EQ(symlink("some/where", "l"), 0);
    // Without FT_DEREFERENCE the link itself is copied with its text unchanged, so it does not
    // matter that "some/where" does not exist.
    EXPECT_EQ(copy_file("l", "l2", 0), 0);
    char *t = xmalloc_readlink("l2");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "some/where");
    free(t);
    EXPECT_EQ(copy_file("l", "a2", FT_DEREFERENCE | FT_FORCE), -1);  // dangling when followed
}

TEST_F(TempDir, CopyFileOverwriteRules)
{
    write_file("src", "new");
    write_file("dst", "old content");
    // The second name shows which kind of overwrite took place: it follows a rewrite in place and
    // keeps the old content when "dst" is replaced.
    ASSERT_EQ(link("dst", "other"), 0);
    struct stat before, after;
    ASSERT_EQ(stat("dst", &before), 0);

    // Interactive "no": kept, a success.
    auto r = in_child([] { return copy_file("src", "dst", FT_INTERACTIVE); }, "n\n");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.err, "cp: overwrite 'dst'? ");
    EXPECT_EQ(read_file("dst"), "old content");

    // Plain: rewritten in place, the other link sees the new content.
    EXPECT_EQ(copy_file("src", "dst", 0), 0);
    ASSERT_EQ(stat("dst", &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_file("other"), "new");

    // Recursing: unlinked and made anew.
    write_file("src", "newer");
    EXPECT_EQ(copy_file("src", "dst", FT_RECURSE), 0);
    ASSERT_EQ(stat("dst", &after), 0);
    // The old inode number cannot be handed out again here, because "other" still holds that
    // inode; a new file therefore must have a different number.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(read_file("other"), "new");
    EXPECT_EQ(read_file("dst"), "newer");

    // A symbolic link as destination is replaced, not written through.
    write_file("victim", "keep");
    ASSERT_EQ(symlink("victim", "dl"), 0);
    EXPECT_EQ(copy_file("src", "dl", 0), 0);
    EXPECT_EQ(read_file("victim"), "keep");
    struct stat lst;
    ASSERT_EQ(lstat("dl", &lst), 0);
    EXPECT_TRUE(S_ISREG(lst.st_mode));
}

TEST_F(TempDir, CopyFileModes)
{
    // A fixed mask makes the expected modes independent of the environment: 04777 copied without
    // preserving loses the set-id bit and the bits 022, which gives 0755.
    mode_t old = umask(022);
    write_file("s", "x");
    ASSERT_EQ(chmod("s", 04777), 0);
    EXPECT_EQ(copy_file("s", "plain", 0), 0);
    EXPECT_EQ(copy_file("s", "kept", FT_PRESERVE_STATUS), 0);
    // The first entry is the access time and the second the modification time. The 500 nanoseconds
    // show that the copy keeps more than whole seconds.
    struct timespec t[2] = {{1000000000, 0}, {1234567890, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, "s", t, 0), 0);
    EXPECT_EQ(copy_file("s", "timed", FT_PRESERVE_STATUS), 0);
    struct stat st;
    ASSERT_EQ(stat("plain", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-id bit without preserving
    ASSERT_EQ(stat("kept", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04777u);
    ASSERT_EQ(stat("timed", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);

    // A directory made by the copy: source mode minus the mask.
    ASSERT_EQ(mkdir("d", 0777), 0);
    // A separate chmod, because mkdir applies the mask to its mode. The copy then gets 0577 less
    // 022, which is 0555.
    ASSERT_EQ(chmod("d", 0577), 0);
    EXPECT_EQ(copy_file("d", "d2", FT_RECURSE), 0);
    ASSERT_EQ(stat("d2", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    ASSERT_EQ(chmod("d2", 0755), 0);
    umask(old);
}

TEST_F(TempDir, CopyDirectoryMessages)
{
    ASSERT_EQ(system("mkdir -p a && echo hi > a/f && touch x"), 0);
    auto r = in_child([] { return copy_file("a", "b", 0); });
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, "cp: omitting directory 'a'\n");
    r = in_child([] { return copy_file("a", "x", FT_RECURSE); });
    EXPECT_EQ(r.err, "cp: target 'x' is not a directory\n");
    // The destination lies inside the source. The walk copies a/f into a/b, then meets a/b itself
    // and leaves it out; the result is -1 although the file was copied.
    r = in_child([] { return copy_file("a", "a/b", FT_RECURSE); });
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, "cp: recursion detected, omitting directory 'a/b'\n");
    EXPECT_EQ(read_file("a/b/f"), "hi\n");
    r = in_child([] { return copy_file("nope", "y", 0); });
    EXPECT_EQ(r.err, "cp: cannot stat 'nope': No such file or directory\n");
}

TEST_F(TempDir, CopySpecialFiles)
{
    ASSERT_EQ(mkfifo("fifo", 0640), 0);
    // A FIFO has to be made anew as a node. Opening one for reading in the ordinary way would wait
    // for a writer that never comes.
    EXPECT_EQ(copy_file("fifo", "fifo2", 0), 0);
    struct stat st;
    ASSERT_EQ(lstat("fifo2", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // Existing destination, asked and declined: kept.
    auto r = in_child([] { return copy_file("fifo", "fifo2", FT_INTERACTIVE); }, "");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.err, "cp: overwrite 'fifo2'? ");
    // Hard link mode: a link, or after a yes a replaced file.
    write_file("f", "1");
    write_file("g", "2");
    // After the yes, "g" gives way to a second link to "f", which the equal inode numbers below
    // confirm.
    r = in_child([] { return copy_file("f", "g", FT_HARDLINK | FT_INTERACTIVE); }, "y\n");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(read_file("g"), "1");
    struct stat a, b;
    ASSERT_EQ(stat("f", &a), 0);
    ASSERT_EQ(stat("g", &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    r = in_child([] { return copy_file("f", "nodir/g", FT_SOFTLINK); });
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, "cp: cannot create link 'nodir/g': No such file or directory\n");
}

namespace {

// Collects the visits of one walk. The callbacks receive it through the untyped data pointer, so
// that argument must always be a walk_log.
struct walk_log {
    std::vector<std::string> seen;
};

// Records "f", the depth and the path, as in "f2:t/sub/f". Returning 1 counts as success.
int log_file(const char *path, struct stat *, void *data, int depth)
{
    ((walk_log *)data)->seen.push_back("f" + std::to_string(depth) + ":" + path);
    return 1;
}

// Looks for "skip" anywhere in the path. WALK_SKIP leaves out the directory's contents, but the
// directory itself has already been recorded.
int log_dir(const char *path, struct stat *, void *data, int depth)
{
    ((walk_log *)data)->seen.push_back("d" + std::to_string(depth) + ":" + path);
    return strstr(path, "skip") ? WALK_SKIP : WALK_OK;
}

} // namespace

TEST_F(TempDir, RecursiveActionOrderAndSkip)
{
    ASSERT_EQ(system("mkdir -p t/sub t/skip && touch t/sub/f t/skip/g && ln -s sub t/link"), 0);
    walk_log log;
    EXPECT_EQ(recursive_action("t", WALK_RECURSE, log_file, log_dir, &log, 0), 1);
    // Directory entries come in no fixed order, so the log is sorted before it is compared.
    // t/skip/g is absent, the unfollowed link appears as a file, and skipping does not spoil the
    // result of 1.
    std::sort(log.seen.begin(), log.seen.end());
    std::vector<std::string> want = {"d0:t", "d1:t/skip", "d1:t/sub", "f1:t/link", "f2:t/sub/f"};
    EXPECT_EQ(log.seen, want);

    // Directories last: the directory comes after its contents.
    walk_log last;
    // With a single file below the top the order is certain, so this log is compared unsorted.
    EXPECT_EQ(recursive_action("t/sub", WALK_RECURSE | WALK_DIRS_LAST, log_file, log_dir, &last, 0), 1);
    std::vector<std::string> want_last = {"f1:t/sub/f", "d0:t/sub"};
    EXPECT_EQ(last.seen, want_last);

    // A top-level link is followed only when asked.
    walk_log top;
    // The link leads to a directory and is walked as one, but the reported paths keep the name
    // they were reached by, "t/link".
    EXPECT_EQ(recursive_action("t/link", WALK_RECURSE | WALK_FOLLOW_TOP_LINKS, log_file, log_dir, &top, 0), 1);
    std::vector<std::string> want_top = {"d0:t/link", "f1:t/link/f"};
    EXPECT_EQ(top.seen, want_top);

    // Null actions succeed; a missing path is reported and fails.
    EXPECT_EQ(recursive_action("t", WALK_RECURSE, nullptr, nullptr, nullptr, 0), 1);
    applet_name = "chmod";
    auto r = in_child([] { return recursive_action("none", 0, nullptr, nullptr, nullptr, 0); });
    // This function returns 1 for success and 0 for failure, unlike the 0 and -1 of the copy and
    // remove helpers.
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.err, "chmod: none: No such file or directory\n");
}
