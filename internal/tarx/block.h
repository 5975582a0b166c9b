// The layout of a 512-byte tar header block (ustar, with GNU's reading of
// the same fields).
#pragma once

#include <cstddef>

namespace tarx {

inline constexpr size_t kBlock = 512;
inline constexpr size_t kNameSize = 100;
inline constexpr size_t kPrefixSize = 155;

inline constexpr size_t kOffName = 0;
inline constexpr size_t kOffMode = 100;
inline constexpr size_t kOffUid = 108;
inline constexpr size_t kOffGid = 116;
inline constexpr size_t kOffSize = 124;
inline constexpr size_t kOffMtime = 136;
inline constexpr size_t kOffChksum = 148;
inline constexpr size_t kOffType = 156;
inline constexpr size_t kOffLink = 157;
inline constexpr size_t kOffMagic = 257;
inline constexpr size_t kOffUname = 265;
inline constexpr size_t kOffGname = 297;
inline constexpr size_t kOffPrefix = 345;

}  // namespace tarx
