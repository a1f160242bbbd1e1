// File-tree helpers: copying and removing files and trees, walking a tree
// with callbacks, creating directories with their parents, path and mode
// text helpers, device numbers.
#pragma once

#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

// ---- Flags of copy_file, remove_file and vx_make_directory ------------------

constexpr int FT_PRESERVE_STATUS = 1;  // copy times, owner and permissions
constexpr int FT_DEREFERENCE = 2;      // follow a symbolic link given as source
constexpr int FT_RECURSE = 4;          // descend into directories / create parents
constexpr int FT_FORCE = 8;            // never ask; a missing file is no error to remove
constexpr int FT_INTERACTIVE = 0x10;   // ask before overwriting or removing
constexpr int FT_HARDLINK = 0x20;      // hard links instead of copies
constexpr int FT_SOFTLINK = 0x40;      // symbolic links instead of copies

// Copies source to dest as the flags say. 0 on success or when the user
// declined to overwrite; -1 after a message.
int copy_file(const char *source, const char *dest, int flags);

// Removes path (a tree with FT_RECURSE). 0 on success, when declined, or
// when the path is missing and FT_FORCE is set; -1 after a message.
int remove_file(const char *path, int flags);

// ---- Walking a tree --------------------------------------------------------

constexpr unsigned WALK_RECURSE = 1;           // descend into directories
constexpr unsigned WALK_FOLLOW_LINKS = 2;      // follow symbolic links everywhere
constexpr unsigned WALK_FOLLOW_TOP_LINKS = 4;  // follow symbolic links on the top level
constexpr unsigned WALK_DIRS_LAST = 8;         // directory action after the contents

// Callback results: 0 failure, 1 success; from a directory action called
// before the contents, WALK_SKIP means "do not descend" (a success).
constexpr int WALK_FAIL = 0, WALK_OK = 1, WALK_SKIP = 2;

using walk_action = int (*)(const char *path, struct stat *st, void *user_data, int depth);

// Calls the actions for path and, with WALK_RECURSE, for everything below.
// A null action counts as one that succeeds. 1 if every action succeeded,
// else 0. Callers pass depth 0.
int recursive_action(const char *path, unsigned flags, walk_action file_action,
                     walk_action dir_action, void *user_data, int depth);

// ---- Directories and paths ---------------------------------------------------

// Creates path (and with FT_RECURSE its missing parents); mode -1 means the
// default permissions. path is changed during the call and restored.
// 0 or -1 after a message.
int vx_make_directory(char *path, long mode, int flags);

// A new absolute path without ".", "..", doubled or trailing "/".
char *vx_simplify_path(const char *path);

// The current directory in a buffer of exact size (buf is reused or freed),
// or null after the message "getcwd".
char *xrealloc_getcwd_or_warn(char *buf);

// True if path is a directory (stat if follow_links, else lstat). st may be
// null; otherwise it receives the status.
bool is_directory(const char *path, bool follow_links, struct stat *st);

// ---- Modes and devices -------------------------------------------------------

// The ten-character "ls -l" mode text, in a static buffer.
const char *vx_mode_string(mode_t mode);

// The 64-bit Linux device number of a major and minor pair.
constexpr uint64_t vx_makedev(uint32_t major, uint32_t minor)
{
    return (uint64_t)(minor & 0xffu) | ((uint64_t)(major & 0xfffu) << 8) |
           ((uint64_t)(minor & ~0xffu) << 12) | ((uint64_t)(major & ~0xfffu) << 32);
}

// ---- Inode table (directories copy_file made) ---------------------------------

// The name stored for st's device and inode, or null.
const char *is_in_ino_dev_hashtable(const struct stat *st);
// Remembers st's device and inode under name (null is stored as "").
void add_to_ino_dev_hashtable(const struct stat *st, const char *name);

// ---- Status check of cp and mv --------------------------------------------------

// 3 for an existing directory, 1 for another existing object, 0 if path does
// not exist, -1 after "cannot stat 'PATH'" with the error text. st receives
// the status. cp_mv_stat uses stat.
int cp_mv_stat2(const char *path, struct stat *st, int (*statfn)(const char *, struct stat *));
int cp_mv_stat(const char *path, struct stat *st);
