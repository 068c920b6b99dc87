// Files that are written by replacing them, made safe against links that
// someone else planted: a new file is created only where nothing exists yet,
// and a link is followed by hand, so that the caller sees where it leads.
#pragma once

#include <cstddef>
#include <cstdio>

// Creates path as a new, empty file and opens it for writing in binary
// mode. Fails when anything of that name exists, a link included, even one
// that leads nowhere: an existing file is never truncated and a link never
// followed. Returns nullptr on failure.
FILE* CreateNewFile(const char* path);

// Results of FollowSymbolicLink.
enum LinkStep {
    LINK_UNREADABLE = -1, // the name cannot be looked at, or the target does not fit
    LINK_NOTHING_THERE = 0,
    LINK_NOT_A_LINK = 1, // a file, a folder or anything else that is not a link
    LINK_FOLLOWED = 2,   // a symbolic link; target holds where it leads
};

// Looks at path without following a link there. For a symbolic link,
// target (size bytes) receives the path it leads to, as seen from the
// working directory: a relative target is taken from the link's folder.
int FollowSymbolicLink(const char* path, char* target, size_t size);
