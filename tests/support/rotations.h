// The ways a file is rotated under a program that works on it: logrotate's
// rename and create, its copytruncate, a plain removal, and a symbolic link
// put where the file was.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/process.h"

enum class rotation { move, copytruncate, remove, symlink };

inline const char* rotation_name(rotation r)
{
    switch (r) {
    case rotation::move: return "mv+create";
    case rotation::copytruncate: return "copytruncate";
    case rotation::remove: return "rm";
    case rotation::symlink: return "symlink";
    }
    return "?";
}

// The rotation's name as a test's name: "Move", "CopyTruncate", ...
inline std::string rotation_test_name(rotation r)
{
    switch (r) {
    case rotation::move: return "Move";
    case rotation::copytruncate: return "CopyTruncate";
    case rotation::remove: return "Remove";
    case rotation::symlink: return "Symlink";
    }
    return "Unknown";
}

// Rotates `dir`/`name`: move renames it to `name`.1 and makes a new file
// holding `fresh` at its name; copytruncate copies it to `name`.1 and
// empties it; remove unlinks it; symlink renames it to `name`.1 and puts at
// its name a link to `name`.elsewhere, a new file holding `fresh`.
inline void rotate(const temp_dir& dir, const std::string& name, rotation r, const std::string& fresh)
{
    const std::string path = dir.file(name);
    const std::string rotated = path + ".1";
    switch (r) {
    case rotation::move:
        std::rename(path.c_str(), rotated.c_str());
        write_file(path, fresh);
        break;
    case rotation::copytruncate:
        write_file(rotated, read_file(path));
        if (file_exists(path)) {
            truncate(path.c_str(), 0);
        }
        break;
    case rotation::remove:
        unlink(path.c_str());
        break;
    case rotation::symlink:
        std::rename(path.c_str(), rotated.c_str());
        write_file(path + ".elsewhere", fresh);
        ::symlink((name + ".elsewhere").c_str(), path.c_str());
        break;
    }
}

// The system calls a rotation sweep stops a program at: every call that
// touches a file or a name.
inline const char* file_syscalls()
{
    return "openat,read,write,lseek,fstat,newfstatat,statx,flock,fcntl,fsync,fdatasync,ftruncate,fallocate,fchmod,"
           "fchown,link,linkat,rename,renameat,renameat2,unlink,unlinkat,close";
}
