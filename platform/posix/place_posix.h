#pragma once
// POSIX back end, internal: putting a directory made under a private name in place.

namespace plat::posix {

// Renames the directory `from` (relative to the directory open at fromAt, or AT_FDCWD) to `to`
// (relative to toAt) unless something is at `to` by then: 0, else the errno (EEXIST when
// something is there). rename(2) alone would replace an empty directory, which another process
// may be about to make things in; a file system that cannot refuse the replacement itself is
// looked at first. The caller removes `from` when it was not placed.
int PlaceWithoutReplacing(int fromAt, const char* from, int toAt, const char* to);

}  // namespace plat::posix
