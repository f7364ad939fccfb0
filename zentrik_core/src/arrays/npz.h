// NumPy's file formats: one array per NPY byte stream, named arrays in an NPZ file (a ZIP archive
// of NPY members). Written streams are NPY 1.0 in NumPy's layout; versions 1.0, 2.0 and 3.0 are
// read, little-endian and C order only, in the twelve element types of NDArray.
//
// Failures: a stream that is not a usable NPY array throws NpyFormatError (an NPZ member's
// failure is the whole read's failure); a stream that ends inside its preamble or header throws
// std::out_of_range; a version 3.0 header that is not UTF-8 and a malformed dimension throw
// FormatException, as does a damaged ZIP archive; an unreadable file throws FileSystemError.
#pragma once

#include <string>
#include <string_view>

#include "arrays/ndarray.h"

namespace zentrik {

std::string encodeNpy(const NDArray& array);
NDArray decodeNpy(std::string_view bytes);

// How writeNpz makes "<path>.tmp": `replace` removes whatever is there and creates the file new
// with mode 0644 (openNewFile), so a link or pipe planted at that name is never written through;
// `fresh` creates it new with mode 0600 and never opens or follows anything already at that name
// (O_CREAT|O_EXCL|O_NOFOLLOW), for folders that other processes write in too. A name taken
// already is then a FileSystemError with errno EEXIST.
enum class NpzTmp { replace, fresh };

// Writes an archive of one stored "<name>.npy" member per array, in map order, through
// "<path>.tmp", a flush and a rename, so a reader sees the old file or the complete new one.
void writeNpz(const std::string& path, const ArrayMap& arrays, NpzTmp tmp = NpzTmp::replace);

// Member names lose a trailing ".npy"; directory entries are skipped.
ArrayMap readNpz(const std::string& path);
ArrayMap decodeNpz(std::string_view bytes);

}  // namespace zentrik
