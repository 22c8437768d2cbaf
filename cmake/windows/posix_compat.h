// Included ahead of every source of the Windows build. The portable sources
// write files through the POSIX calls that the C runtime offers as well
// (open, write, close, _exit); this fills in what it spells differently.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

// A descriptor that child processes (ipconfig) do not inherit.
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

// Flushes the file's data to the disk.
inline int fsync(int fd) { return _commit(fd); }

// Files are opened in binary mode unless a call says otherwise, so the lines
// of the program's files end in a bare line feed as on Linux, never in CR LF.
// Set once, before main, by whichever source is initialised first.
inline const bool pdBinaryFileMode = (_fmode = _O_BINARY, true);
