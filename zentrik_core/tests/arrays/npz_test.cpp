/*
 * Tests the reader and writer for .npy streams and .npz archives, both alone and against NumPy.
 * Hand-built streams from npyStream and dict cover odd and broken headers, while patterned fills
 * arrays with repeatable bytes for round trips. In one direction numpyFiles() has a Python script
 * write good and damaged files once, and the tests read them back. In the other, arrays are
 * written here and a second script reports what NumPy reads. Contents are compared as hex text, so
 * NaN patterns must survive too.
 */
#include "arrays/npz.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "array_bytes.h"
#include "base/atomic_write.h"
#include "base/errors.h"
#include "json/json.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::arrayFromBytes;
using testing::fromHex;
using ::testing::HasSubstr;
using testing::toHex;

// The NPY stream of a header text (version 1.0 unless told) and data bytes, as a hostile or
// foreign writer might lay it out.
std::string npyStream(const std::string& header, const std::string& data, int major = 1) {
  std::string out("\x93NUMPY", 6);
  out += static_cast<char>(major);
  // The minor version is always 0 here.
  out += '\0';
  // The header length is little-endian, in two bytes for version 1 and in four for any other. A
  // length of 118 is written as 0x76 0x00. No padding is added, so the data may start at an offset
  // that is not a multiple of 64.
  const size_t n = header.size();
  out += static_cast<char>(n & 0xFF);
  out += static_cast<char>((n >> 8) & 0xFF);
  if (major != 1) {
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 24) & 0xFF);
  }
  return out + header + data;
}

// Descriptor and shape are pasted in as plain text without a check, which lets the tests write
// shapes such as "(2, x)" that no array could have.
std::string dict(const std::string& descr, const std::string& shape, bool fortran = false) {
  return "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
         ", 'shape': " + shape + ", }\n";
}

// A deterministic array of every byte pattern-ish content; bool elements are 0 or 1.
NDArray patterned(DType dtype, Shape shape, int seed) {
  NDArray a = NDArray::zeros(dtype, std::move(shape));
  auto bytes = a.mutableBytes();
  // The state of this xorshift generator must not be zero, or it would stay zero and every byte
  // with it. The small seeds used here cannot bring the sum there.
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (size_t i = 0; i < bytes.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the lowest bit is used for bool, since other byte values are not valid elements. Other
    // types take any byte, so floats may hold NaNs and subnormals.
    bytes[i] = static_cast<std::byte>(dtype == DType::bool_ ? (x & 1) : (x & 0xFF));
  }
  return a;
}

// A 0-d array, two kinds of empty array, one dimension and three. The write test uses the position
// in this list as part of its array names.
const std::vector<Shape>& sampleShapes() {
  static const std::vector<Shape> shapes{{}, {0}, {2, 0, 3}, {5}, {2, 3, 4}};
  return shapes;
}

std::string slurp(const std::string& path) {
  return readFile(path);
}

TEST(Npy, HeaderIsPaddedSoTheDataStartsAtSixtyFour) {
  NDArray a = NDArray::zeros(DType::float32, {2, 3});
  const std::string bytes = encodeNpy(a);
  // The dictionary text has 59 characters. With the 10 bytes before it and the closing newline
  // that is 70, so 58 spaces bring the total to 128. The 6 floats add 24 bytes.
  ASSERT_EQ(bytes.size(), 128u + 24u);
  // The length 8 is given because the version bytes end in a zero, where a plain C string would
  // stop.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  // Plain char may be signed, so each byte goes through unsigned char before it is combined into
  // the length.
  EXPECT_EQ(static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8, 118);
  EXPECT_EQ(bytes.substr(10, 118), "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }" +
                                       std::string(58, ' ') + "\n");

  struct Case {
    DType type;
    Shape shape;
    const char* text;
  };
  // One-byte types carry "|" as their byte order, and a single dimension keeps Python's trailing
  // comma.
  const Case cases[] = {
      {DType::uint8, {5}, "{'descr': '|u1', 'fortran_order': False, 'shape': (5,), }"},
      {DType::bool_, {}, "{'descr': '|b1', 'fortran_order': False, 'shape': (), }"},
      {DType::float16, {1, 2, 3}, "{'descr': '<f2', 'fortran_order': False, 'shape': (1, 2, 3), }"},
      {DType::int64, {0}, "{'descr': '<i8', 'fortran_order': False, 'shape': (0,), }"},
      // 53 characters of dictionary text: with the 11 fixed bytes it fills 64 exactly.
      {DType::int8, {1234567}, "{'descr': '|i1', 'fortran_order': False, 'shape': (1234567,), }"},
  };
  for (const Case& c : cases) {
    const std::string s = encodeNpy(NDArray::zeros(c.type, c.shape));
    const size_t h = static_cast<unsigned char>(s[8]) | static_cast<unsigned char>(s[9]) << 8;
    const std::string header = s.substr(10, h);
    EXPECT_EQ(header.substr(0, std::strlen(c.text)), c.text);
    EXPECT_EQ((10 + h) % 64, 0u) << c.text;
    // The 11 counts the 10 fixed bytes and the newline. A text of 53 characters gives 64 - 0 = 64,
    // which the outer remainder turns into no padding at all rather than a whole extra block.
    EXPECT_EQ(h - std::strlen(c.text) - 1, (64 - (std::strlen(c.text) + 11) % 64) % 64) << c.text;
    EXPECT_EQ(header.back(), '\n');
  }
}

TEST(Npy, RoundTripKeepsEveryByteOfEveryType) {
  int seed = 0;
  for (DType t : DType::values()) {
    for (const Shape& shape : sampleShapes()) {
      // Each pair of type and shape gets its own seed, so a result left over from another pair
      // would not match.
      NDArray a = patterned(t, shape, ++seed);
      NDArray b = decodeNpy(encodeNpy(a));
      EXPECT_EQ(b.dtype(), t);
      EXPECT_EQ(b.shape(), shape);
      EXPECT_EQ(toHex(b.bytes()), toHex(a.bytes())) << a.toString();
    }
  }
  // A view encodes only its own window.
  NDArray rows = patterned(DType::int32, {4, 2}, 99);
  EXPECT_EQ(toHex(decodeNpy(encodeNpy(rows.slice(1, 3))).bytes()), toHex(rows.slice(1, 3).bytes()));
}

TEST(Npy, ForeignHeadersAndDescriptorsAreReadOrRefusedWithTheirTexts) {
  // The value 1 is valid in every one-byte type, bool included. Read as two int16 values, the four
  // bytes are 0x0101 = 257 twice.
  const std::string four(4, '\x01');
  struct Case {
    std::string bytes;
    const char* error;  // nullptr: reads
    DType type = DType::float32;
  };
  const std::string v1Fortran = npyStream(dict("<f4", "(1,)", true), four);
  // Byte order has no meaning for one-byte integers, so ">u1" and ">i1" read, but ">b1" is
  // refused. Key order and spacing in the dictionary are free. The dimension 4611686018427387904
  // is 2^62, so times 4 it overflows 64 bits and is reported as too large. A billion float64
  // values do fit the arithmetic and fail only because the data is not there.
  const Case cases[] = {
      {npyStream(dict("=f4", "(1,)"), four), nullptr, DType::float32},
      {npyStream(dict("f4", "(1,)"), four), nullptr, DType::float32},
      {npyStream(dict(">u1", "(4,)"), four), nullptr, DType::uint8},
      {npyStream(dict(">i1", "(4,)"), four), nullptr, DType::int8},
      {npyStream(dict("|b1", "(2, 2)"), four), nullptr, DType::bool_},
      {npyStream("{'shape':(1,),'fortran_order':False,'descr':'<i4'}", four), nullptr,
       DType::int32},
      {npyStream(dict(">f4", "(1,)"), four), "big-endian dtype >f4 is not supported"},
      {npyStream(dict(">b1", "(4,)"), four), "big-endian dtype >b1 is not supported"},
      {npyStream(dict("<c8", "(1,)"), four), "unsupported dtype <c8"},
      {npyStream(dict("|O", "(1,)"), four), "unsupported dtype |O"},
      {npyStream(dict("<U3", "(1,)"), four), "unsupported dtype <U3"},
      {v1Fortran, "Fortran-order arrays are not supported"},
      {npyStream("[1, 2]\n", four), "bad header: [1, 2]\n"},
      {npyStream("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (1,), }\n", four),
       "bad header: {'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (1,), }\n"},
      {npyStream(dict("<f4", "(-1,)"), four), "negative dimension in shape (-1,)"},
      {npyStream(dict("<f8", "(4611686018427387904, 4)"), four),
       "shape (4611686018427387904, 4) of <f8 is too large"},
      {npyStream(dict("<f8", "(1000000000,)"), four), "truncated data"},
      {npyStream(dict("<f4", "(2,)"), std::string(7, '\0')), "truncated data"},
      {std::string(), "not an .npy file"},
      {std::string("\x93NUMP", 5), "not an .npy file"},
      {std::string("\x93NUMPZ\x01\x00\x10\x00", 10), "not an .npy file"},
      {npyStream(dict("<f4", "(1,)"), four, 4), "unsupported .npy version 4"},
      {npyStream(dict("<f4", "(1,)"), four, 0), "unsupported .npy version 0"},
  };
  for (const Case& c : cases) {
    if (!c.error) {
      NDArray a = decodeNpy(c.bytes);
      EXPECT_EQ(a.dtype(), c.type) << c.bytes;
      // Only as many bytes as the array holds are compared.
      EXPECT_EQ(toHex(a.bytes()), toHex(four.substr(0, a.bytes().size())));
      continue;
    }
    try {
      decodeNpy(c.bytes);
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const NpyFormatError& e) {
      // The bare message is compared here; what() puts "NpyFormatError: " in front of it.
      EXPECT_EQ(e.message(), c.error);
    }
  }
  // Trailing bytes after the data are accepted.
  EXPECT_EQ(decodeNpy(npyStream(dict("<i2", "(2,)"), four + "extra")).toIntList(),
            (std::vector<int64_t>{257, 257}));
}

TEST(Npy, CutPreamblesHeadersAndBadTextFailWithoutNpyFormatError) {
  // The cuts fall after the magic, between the version bytes, inside the length field and twice
  // inside the header text. Below six bytes the magic itself is incomplete, and the answer is "not
  // an .npy file" instead.
  const std::string whole = npyStream(dict("<f4", "(1,)"), std::string(4, '\0'));
  // Ends inside the preamble or the header text: a range error.
  for (size_t cut : {size_t{6}, size_t{7}, size_t{9}, size_t{20}, size_t{10 + 30}})
    EXPECT_THROW(decodeNpy(std::string_view(whole).substr(0, cut)), std::out_of_range) << cut;
  // Version 2 has a preamble of 12 bytes, so a cut at 11 removes the last byte of the four-byte
  // length.
  const std::string v2 = npyStream(dict("<f4", "(1,)"), "", 2);
  EXPECT_THROW(decodeNpy(std::string_view(v2).substr(0, 11)), std::out_of_range);
  // A header length of four gigabytes with no header behind it allocates nothing.
  EXPECT_THROW(decodeNpy(std::string("\x93NUMPY\x02\x00\xff\xff\xff\xff", 12)), std::out_of_range);

  // Dimensions that are not decimal integers.
  for (const char* shape : {"(2, x)", "(1.5,)", "(99999999999999999999,)", "(0x10,)"})
    EXPECT_THROW(decodeNpy(npyStream(dict("<f4", shape), "")), FormatException) << shape;

  // Version 3.0 headers are UTF-8: strict decoding, and non-ASCII text is fine.
  const std::string badUtf8 =
      "{'descr': '<f4', 'fortran_order': False, 'shape': (1,), 'x': '\xC3\x28', }\n";
  // 0xC3 opens a two-byte character and 0x28 cannot continue it, so the header is not valid UTF-8.
  // The text with 0xC3 0xA9 below is valid, and its extra key 'x' is ignored.
  EXPECT_THROW(decodeNpy(npyStream(badUtf8, std::string(4, '\0'), 3)), FormatException);
  const std::string utf8 =
      "{'descr': '<f4', 'fortran_order': False, 'shape': (1,), 'x': '\xC3\xA9', }\n";
  EXPECT_EQ(decodeNpy(npyStream(utf8, std::string(4, '\0'), 3)).shape(), (Shape{1}));
  // Earlier versions are Latin-1: the same byte reads as a character of its own.
  try {
    decodeNpy(npyStream("{'x': '\xE9'}\n", ""));
    ADD_FAILURE() << "expected a bad header";
  } catch (const NpyFormatError& e) {
    // The single Latin-1 byte 0xE9 comes back as 0xC3 0xA9, because error messages are UTF-8.
    EXPECT_EQ(std::string(e.what()), "NpyFormatError: bad header: {'x': '\xC3\xA9'}\n");
  }
}

// Files that NumPy wrote, with the raw bytes of each array; made once per run and removed with
// their folder when the program ends.
struct NumpyFiles {
  // Kept beside the records because the tests open the files by name long after the script has
  // ended.
  testing::TempDir dir;
  std::vector<Json> npy;      // {"file", "dtype", "shape", "hex"}
  std::vector<Json> members;  // in archive order: {"name", "dtype", "shape", "hex"}
};

// The first call runs the script and later calls share the result. The struct sits behind a
// pointer, so its folder object is never copied or moved. If the script prints nothing the lists
// stay empty, and the tests that count records fail on the count.
const NumpyFiles& numpyFiles() {
  static const std::unique_ptr<NumpyFiles> files = [] {
    auto f = std::make_unique<NumpyFiles>();
    // Most damaged archives are patched copies of one stored archive. In a local record the
    // compressed size is at offset 18 and the full size at 22; in the central record they are at
    // 20 and 24. Patching both records gives a consistent lie, patching one gives a contradiction.
    // "crc" flips a byte of the member's content and leaves its checksum alone. "short" claims 200
    // bytes, fewer than the 256 that the 64 floats need.
    const std::string script = R"PY(
import json, sys, struct, zipfile, warnings
import numpy as np
out = sys.argv[1]
rng = np.random.default_rng(7)
names = ['float16','float32','float64','int8','int16','int32','int64',
         'uint8','uint16','uint32','uint64','bool']
shapes = [(), (0,), (2, 0, 3), (5,), (2, 3, 4)]
def sample(d, shape):
    n = int(np.prod(shape))
    if d == 'bool':
        return rng.integers(0, 2, n).astype(bool).reshape(shape)
    # Random bit patterns: NaN payloads and subnormals included.
    return np.frombuffer(rng.bytes(n * np.dtype(d).itemsize), dtype=d).copy().reshape(shape)
npy, members, arrays = [], [], {}
for d in names:
    for k, shape in enumerate(shapes):
        a = sample(d, shape)
        rec = {'dtype': d, 'shape': list(shape), 'hex': a.tobytes().hex()}
        for v in (1, 2, 3):
            name = '%s_%d_v%d.npy' % (d, k, v)
            with open(out + '/' + name, 'wb') as fh:
                np.lib.format.write_array(fh, a, version=(v, 0))
            npy.append(dict(rec, file=name))
        arrays['%s_%d' % (d, k)] = a
        members.append(dict(rec, name='%s_%d' % (d, k)))
np.savez(out + '/stored.npz', **arrays)
np.savez_compressed(out + '/deflated.npz', **arrays)
np.save(out + '/fortran.npy', np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3)))

def npy_bytes(a):
    import io
    b = io.BytesIO(); np.save(b, a); return b.getvalue()
one, two, three = (np.array([1, 2], dtype=np.int16), np.array([3.5], dtype=np.float64),
                   np.array([[7]], dtype=np.uint8))
warnings.simplefilter('ignore')
with zipfile.ZipFile(out + '/odd.npz', 'w') as z:
    z.writestr('folder/', b'')
    z.writestr('x', npy_bytes(one))
    z.writestr('y.npy', npy_bytes(two))
    z.writestr('x', npy_bytes(three))
with zipfile.ZipFile(out + '/forced_zip64.npz', 'w', compression=zipfile.ZIP_DEFLATED) as z:
    with z.open('z.npy', 'w', force_zip64=True) as m:
        m.write(npy_bytes(one))
with zipfile.ZipFile(out + '/bad_member.npz', 'w') as z:
    z.writestr('good.npy', npy_bytes(one))
    z.writestr('bad.npy', b'not numpy at all')

# Damaged archives, each from one small stored archive.
with zipfile.ZipFile(out + '/base.npz', 'w') as z:
    z.writestr('a.npy', npy_bytes(np.arange(64, dtype=np.float32)))
base = bytearray(open(out + '/base.npz', 'rb').read())
info = zipfile.ZipFile(out + '/base.npz').infolist()[0]
local = info.header_offset
central = base.rindex(b'PK\x01\x02')
data_at = local + 30 + len(info.filename) + len(info.extra)
def patched(edits):
    b = bytearray(base)
    for at, fmt, value in edits:
        struct.pack_into(fmt, b, at, value)
    return bytes(b)
damaged = {
    'not_zip': b'this is not a zip archive',
    'cut': bytes(base[:len(base) // 2]),
    'crc': patched([(data_at + 100, 'B', base[data_at + 100] ^ 0xFF)]),
    # Both directory records claim a gigabyte of stored data.
    'huge_stored': patched([(local + 18, '<I', 10**9), (local + 22, '<I', 10**9),
                            (central + 20, '<I', 10**9), (central + 24, '<I', 10**9)]),
    # Sizes that disagree between the two records of one member.
    'inconsistent': patched([(central + 24, '<I', info.file_size + 64)]),
    # Both records claim less data than the array needs.
    'short': patched([(local + 18, '<I', 200), (local + 22, '<I', 200),
                      (central + 20, '<I', 200), (central + 24, '<I', 200)]),
}
with zipfile.ZipFile(out + '/deflate_base.npz', 'w', compression=zipfile.ZIP_DEFLATED) as z:
    z.writestr('d.npy', npy_bytes(np.zeros(4096, dtype=np.float64)))
dbase = bytearray(open(out + '/deflate_base.npz', 'rb').read())
dinfo = zipfile.ZipFile(out + '/deflate_base.npz').infolist()[0]
dcentral = dbase.rindex(b'PK\x01\x02')
struct.pack_into('<I', dbase, dinfo.header_offset + 22, 2**31)
struct.pack_into('<I', dbase, dcentral + 24, 2**31)
damaged['deflate_bomb'] = bytes(dbase)
with zipfile.ZipFile(out + '/damaged_bzip2.npz', 'w', compression=zipfile.ZIP_BZIP2) as z:
    z.writestr('b.npy', npy_bytes(one))
for name, b in damaged.items():
    open(out + '/damaged_' + name + '.npz', 'wb').write(b)
json.dump({'npy': npy, 'members': members}, sys.stdout)
)PY";
    // The added first line hands the folder to the script as sys.argv[1].
    const std::string text =
        testing::runPython("import sys; sys.argv.append('" + f->dir.path() + "')\n" + script);
    if (text.empty()) return f;
    const Json j = Json::parse(text);
    for (const Json& r : j["npy"]) f->npy.push_back(r);
    for (const Json& r : j["members"]) f->members.push_back(r);
    return f;
  }();
  return *files;
}

// Compares one decoded array with the script's record of it. The checks are not fatal, so one
// wrong array does not hide the others, and the given text tells which file or member it was.
void expectArray(const NDArray& a, const Json& r, const std::string& where) {
  EXPECT_EQ(a.dtype().npName(), r["dtype"].get<std::string>()) << where;
  EXPECT_EQ(a.shape(), r["shape"].get<Shape>()) << where;
  EXPECT_EQ(toHex(a.bytes()), r["hex"].get<std::string>()) << where;
}

TEST(Npy, ReadsWhatNumpyWritesInEveryHeaderVersion) {
  ZK_REQUIRE_PYTHON();
  const NumpyFiles& f = numpyFiles();
  // Twelve types, five shapes and three header versions make 180 files. The count guards against
  // an empty record list, with which the loop below would pass without testing anything.
  ASSERT_EQ(f.npy.size(), 12u * 5u * 3u);
  for (const Json& r : f.npy) {
    const std::string name = r["file"].get<std::string>();
    expectArray(decodeNpy(slurp(f.dir.file(name))), r, name);
  }
  // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
  // exception and its type.
  EXPECT_THROW(
      {
        try {
          decodeNpy(slurp(f.dir.file("fortran.npy")));
        } catch (const NpyFormatError& e) {
          EXPECT_EQ(e.message(), "Fortran-order arrays are not supported");
          throw;
        }
      },
      NpyFormatError);
}

TEST(Npz, ReadsStoredAndDeflatedArchivesFromNumpy) {
  ZK_REQUIRE_PYTHON();
  const NumpyFiles& f = numpyFiles();
  for (const char* file : {"stored.npz", "deflated.npz"}) {
    // Each archive is read twice, from its path and from bytes in memory, and both ways must give
    // the same arrays.
    for (int fromMemory = 0; fromMemory < 2; ++fromMemory) {
      const ArrayMap arrays =
          fromMemory ? decodeNpz(slurp(f.dir.file(file))) : readNpz(f.dir.file(file));
      // This must stop the test on a mismatch, because the loop below indexes the record list by
      // position.
      ASSERT_EQ(arrays.size(), f.members.size()) << file;
      size_t k = 0;
      for (const auto& [name, array] : arrays) {
        // Records are taken in step with the map, which therefore has to iterate in archive order.
        const Json& r = f.members[k++];
        EXPECT_EQ(name, r["name"].get<std::string>());
        expectArray(array, r, std::string(file) + ":" + name);
      }
    }
  }
  // Member headers written with zip64 extra fields and sizes after the data.
  EXPECT_EQ(readNpz(f.dir.file("forced_zip64.npz")).at("z").toIntList(),
            (std::vector<int64_t>{1, 2}));
}

// The archive holds a folder entry, "x", "y.npy" and a second "x". The folder must give no array,
// and the name of "y.npy" must lose its suffix.
TEST(Npz, MemberNamesDirectoriesAndRepeatedNames) {
  ZK_REQUIRE_PYTHON();
  const NumpyFiles& f = numpyFiles();
  const ArrayMap arrays = readNpz(f.dir.file("odd.npz"));
  std::vector<std::string> names;
  for (const auto& entry : arrays) names.push_back(entry.first);
  // "x" has no ".npy" and keeps its whole name, first position and last array.
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
  // The first "x" held two int16 values and the second a 1 x 1 uint8 array, so type and shape show
  // which one was kept.
  EXPECT_EQ(arrays.at("x").dtype(), DType::uint8);
  EXPECT_EQ(arrays.at("x").shape(), (Shape{1, 1}));
  EXPECT_EQ(arrays.at("y").toFloat64List(), (std::vector<double>{3.5}));
}

TEST(Npz, DamagedArchivesFailWithTheReadersErrorAndNoHugeAllocation) {
  ZK_REQUIRE_PYTHON();
  const NumpyFiles& f = numpyFiles();
  // These all fail in the archive layer, before an array is decoded. "deflate_bomb" claims 2^31
  // bytes for a small compressed member, and "bzip2" is a sound archive with a compression method
  // that is not accepted. Both ways of reading must refuse each of them.
  for (const char* name :
       {"not_zip", "cut", "crc", "huge_stored", "inconsistent", "deflate_bomb", "bzip2"}) {
    const std::string path = f.dir.file(std::string("damaged_") + name + ".npz");
    EXPECT_THROW(readNpz(path), FormatException) << name;
    EXPECT_THROW(decodeNpz(slurp(path)), FormatException) << name;
  }
  // Consistent records that are short of the array's data: the member is cut short.
  EXPECT_THROW(
      {
        try {
          // The archive records agree with each other here, so the failure has to come from the
          // array decoder, with its own error type.
          readNpz(f.dir.file("damaged_short.npz"));
        } catch (const NpyFormatError& e) {
          EXPECT_EQ(e.message(), "truncated data");
          throw;
        }
      },
      NpyFormatError);
  // A member that is no NPY stream fails the whole read.
  try {
    // A good member comes before the bad one, and still no partial map is returned.
    readNpz(f.dir.file("bad_member.npz"));
    ADD_FAILURE() << "expected an NpyFormatError";
  } catch (const NpyFormatError& e) {
    EXPECT_EQ(e.message(), "not an .npy file");
  }
  // A file that does not exist is a file system error and not a format error.
  EXPECT_THROW(readNpz(f.dir.file("missing.npz")), FileSystemError);
}

TEST(Npz, NumpyReadsEverythingWeWrite) {
  ZK_REQUIRE_PYTHON();
  testing::TempDir dir;
  ArrayMap arrays;
  Json expected = Json::object();
  int seed = 100;
  for (DType t : DType::values()) {
    for (size_t k = 0; k < sampleShapes().size(); ++k) {
      NDArray a = patterned(t, sampleShapes()[k], ++seed);
      const std::string name = std::string(t.npName()) + "_" + std::to_string(k);
      arrays.set(name, a);
      // The expected record is taken from the array in memory, so NumPy's view is compared with
      // the source and not with a second encoding.
      expected[name] = {{"dtype", t.npName()}, {"shape", a.shape()}, {"hex", toHex(a.bytes())}};
      testing::writeBytes(dir.file(name + ".npy"), encodeNpy(a));
    }
  }
  // A view of a larger array writes only its own rows.
  NDArray big = patterned(DType::float32, {6, 4}, 1);
  arrays.set("view", big.slice(2, 4));
  expected["view"] = {
      {"dtype", "float32"}, {"shape", Shape{2, 4}}, {"hex", toHex(big.slice(2, 4).bytes())}};
  writeNpz(dir.file("ours.npz"), arrays);
  writeNpz(dir.file("empty.npz"), ArrayMap());
  // The archive is first written under a ".tmp" name, which must be gone after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir.file("ours.npz.tmp")));

  // Reports what NumPy finds in both kinds of file, then opens the archive as a plain zip to get
  // the checksum result and each member's compression method and mode.
  const std::string script = R"PY(
import json, sys, os, zipfile
import numpy as np
d = sys.argv[1]
res = {'npz': {}, 'npy': {}, 'members': []}
with np.load(d + '/ours.npz', allow_pickle=False) as z:
    for k in z.files:
        a = z[k]
        res['npz'][k] = {'dtype': a.dtype.name, 'shape': list(a.shape), 'hex': a.tobytes().hex(),
                         'c': bool(a.flags.c_contiguous)}
for f in sorted(os.listdir(d)):
    if f.endswith('.npy'):
        a = np.load(d + '/' + f, allow_pickle=False)
        res['npy'][f[:-4]] = {'dtype': a.dtype.name, 'shape': list(a.shape), 'hex': a.tobytes().hex()}
with zipfile.ZipFile(d + '/ours.npz') as z:
    res['bad_crc'] = z.testzip()
    for i in z.infolist():
        res['members'].append([i.filename, i.compress_type, i.external_attr >> 16])
res['empty'] = np.load(d + '/empty.npz').files
json.dump(res, sys.stdout)
)PY";
  const std::string text =
      testing::runPython("import sys; sys.argv.append('" + dir.path() + "')\n" + script);
  // An empty answer means the script failed, and parsing it would only hide that cause.
  ASSERT_FALSE(text.empty());
  const Json got = Json::parse(text);
  std::vector<std::string> order;
  for (const auto& entry : arrays) order.push_back(entry.first);
  size_t k = 0;
  // The order check relies on the JSON object keeping its keys in the order the script wrote them,
  // which is the order of the archive's members.
  for (const auto& [name, member] : got["npz"].items()) {
    // Keeps the index inside the list if NumPy reports more members than were written. The count
    // after the loop catches the opposite case.
    ASSERT_LT(k, order.size());
    EXPECT_EQ(name, order[k++]) << "members keep the map's order";
    const Json& want = expected[name];
    EXPECT_EQ(member["dtype"], want["dtype"]) << name;
    EXPECT_EQ(member["shape"], want["shape"]) << name;
    EXPECT_EQ(member["hex"], want["hex"]) << name;
  }
  EXPECT_EQ(k, order.size());
  // "view" went only into the archive and has no .npy file, so there are 60 files for 61 records.
  EXPECT_EQ(got["npy"].size(), expected.size() - 1);
  for (const auto& [name, a] : got["npy"].items())
    EXPECT_EQ(a["hex"], expected[name]["hex"]) << name;
  // The zip check gives the name of the first member with a wrong checksum, or null when all of
  // them match.
  EXPECT_TRUE(got["bad_crc"].is_null());
  for (const Json& m : got["members"]) {
    EXPECT_EQ(m[1], 0) << m[0] << " is stored";
    // The upper 16 bits of the external attributes are the Unix mode; 0100000 marks a regular
    // file.
    EXPECT_EQ(m[2], 0100644) << m[0] << " has mode 0644";
  }
  // An empty map still has to produce an archive that NumPy can open.
  EXPECT_TRUE(got["empty"].empty());
}

TEST(Npz, WriteReplacesAtomicallyAndReadsBack) {
  testing::TempDir dir;
  const std::string path = dir.file("raw.npz");
  ArrayMap first;
  first.set("a", NDArray::fromVector(DType::int32, {2}, std::vector<int32_t>{1, 2}));
  writeNpz(path, first);
  ArrayMap second;
  second.set("b", NDArray::fromVector(DType::float16, {1}, std::vector<uint16_t>{0x3C00}));
  second.set("c", NDArray::zeros(DType::bool_, {0}));
  writeNpz(path, second);
  const ArrayMap back = readNpz(path);
  ASSERT_EQ(back.size(), 2u);
  // The second write replaces the whole archive and does not add to it, so "a" must be gone.
  EXPECT_FALSE(back.contains("a"));
  EXPECT_EQ(back.at("b").getDouble(0), 1.0);
  EXPECT_EQ(back.at("c").shape(), (Shape{0}));
  EXPECT_TRUE(decodeNpz(slurp(path)).contains("b"));

  // A write that cannot finish leaves the old file as it was.
  std::filesystem::create_directory(path + ".tmp");
  // A directory now stands where the temporary file has to go. The entry inside keeps it from
  // being removed as an empty directory, so the write cannot get past it.
  std::filesystem::create_directory(path + ".tmp/blocker");
  EXPECT_THROW(writeNpz(path, first), ZentrikError);
  // The failed write carried only "a", so finding "b" proves that the earlier archive is still in
  // place.
  EXPECT_TRUE(readNpz(path).contains("b"));
  // Missing parent folders are not created; the write fails instead.
  EXPECT_THROW(writeNpz(dir.file("no/such/folder/x.npz"), first), ZentrikError);
}

}  // namespace
}  // namespace zentrik
