// Hands JSON values to the Python oracle without going through any JSON writer, so the oracle
// sees exactly the value under test: reals travel as their IEEE bits, texts as their bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "json/json.h"

namespace zentrik::testing {

// One value as whitespace-separated tokens: N T F, I<decimal>, D<bits in hex>, S<bytes in hex>,
// L<count> items..., M<count> (key value)...
inline void encodeForPython(std::string& out, const Json& v) {
  auto hexBytes = [&](const std::string& s) {
    out.push_back('S');
    char b[3];
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, "%02x", c);
      out.append(b, 2);
    }
    out.push_back(' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
      out.append("N ");
      break;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "T " : "F ");
      break;
    case Json::value_t::number_integer:
      out.append("I" + std::to_string(v.get<int64_t>()) + " ");
      break;
    case Json::value_t::number_unsigned:
      out.append("I" + std::to_string(v.get<uint64_t>()) + " ");
      break;
    case Json::value_t::number_float: {
      char b[20];
      std::snprintf(b, sizeof b, "D%016llx ",
                    static_cast<unsigned long long>(std::bit_cast<uint64_t>(v.get<double>())));
      out.append(b);
      break;
    }
    case Json::value_t::string:
      hexBytes(v.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      out.append("L" + std::to_string(v.size()) + " ");
      for (const Json& item : v) encodeForPython(out, item);
      break;
    case Json::value_t::object:
      out.append("M" + std::to_string(v.size()) + " ");
      for (auto it = v.begin(); it != v.end(); ++it) {
        hexBytes(it.key());
        encodeForPython(out, it.value());
      }
      break;
    default:
      out.append("? ");
      break;
  }
}

// Python source that defines read_values(): one decoded value per input line. Texts are decoded
// as UTF-8 where a three-byte surrogate encoding gives that lone surrogate and any other
// ill-formed sequence gives U+FFFD ("replace").
inline const char* kPythonValueReader = R"PY(
import codecs, struct, sys

def _lenient(e):
    b, s = e.object, e.start
    if s + 2 < len(b) and b[s] == 0xED and 0xA0 <= b[s + 1] <= 0xBF and 0x80 <= b[s + 2] <= 0xBF:
        return chr(((b[s] & 0x0F) << 12) | ((b[s + 1] & 0x3F) << 6) | (b[s + 2] & 0x3F)), s + 3
    return '\ufffd', e.end

codecs.register_error('zk_lenient', _lenient)

def _decode(tokens, i):
    t = tokens[i]
    k, rest = t[0], t[1:]
    if k == 'N': return None, i + 1
    if k == 'T': return True, i + 1
    if k == 'F': return False, i + 1
    if k == 'I': return int(rest), i + 1
    if k == 'D': return struct.unpack('>d', bytes.fromhex(rest))[0], i + 1
    if k == 'S': return bytes.fromhex(rest).decode('utf-8', 'zk_lenient'), i + 1
    n = int(rest)
    i += 1
    if k == 'L':
        items = []
        for _ in range(n):
            v, i = _decode(tokens, i)
            items.append(v)
        return items, i
    if k == 'M':
        d = {}
        for _ in range(n):
            key, i = _decode(tokens, i)
            d[key], i = _decode(tokens, i)
        return d, i
    raise ValueError('bad token ' + t)

def read_values():
    return [_decode(line.split(), 0)[0] for line in sys.stdin.read().split('\n') if line]

def write_results(texts):
    # Each text as <byte count>:<bytes>; lone surrogates go out in their three-byte form, as our
    # texts hold them.
    out = sys.stdout.buffer
    for t in texts:
        b = t.encode('utf-8', 'surrogatepass')
        out.write(b'%d:' % len(b) + b)
)PY";

// Encodes each value on its own line.
inline std::string encodeLines(const std::vector<Json>& values) {
  std::string out;
  for (const Json& v : values) {
    encodeForPython(out, v);
    out.push_back('\n');
  }
  return out;
}

// Splits what write_results() printed.
inline std::vector<std::string> splitResults(const std::string& printed) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < printed.size()) {
    const size_t colon = printed.find(':', pos);
    if (colon == std::string::npos) break;
    const size_t len = std::stoul(printed.substr(pos, colon - pos));
    out.push_back(printed.substr(colon + 1, len));
    pos = colon + 1 + len;
  }
  return out;
}

}  // namespace zentrik::testing
