// Shared by mount and umount: the mount-table entry type test.
#pragma once

#include <mntent.h>

// 0 if the entry's type is selected by types (a comma-separated list,
// optionally preceded by "no", which negates the whole list), non-zero if
// not. A null list selects every entry.
int match_fstype(const struct mntent *mt, const char *types);
