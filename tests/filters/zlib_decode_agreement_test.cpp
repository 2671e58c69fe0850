// The zlib filter's decoder accepts and refuses exactly the streams zlib's own uncompress does,
// with the same output, for sound and damaged streams alike.
#include <gtest/gtest.h>
#include <zlib.h>

#include "filter_test_util.h"
#include "filters/zlib_filter.h"
#include "foundation/error.h"

namespace kaz {
namespace {

using testing::Bytes;
using testing::Fill;
using testing::ToBytes;

// compressBound gives the largest size the stream can take, so compress2 never lacks room. n goes
// in as that room and comes back as the length written, to which the buffer is cut.
Bytes Compressed(const Bytes& data, int level = 6) {
  uLongf n = compressBound(data.size());
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, data.data(), data.size(), level), Z_OK);
  out.resize(n);
  return out;
}

struct Outcome {
  bool ok;
  Bytes bytes;
  // Two refusals are equal whatever their bytes hold; two successes must also agree in output, and
  // a success never equals a refusal.
  bool operator==(const Outcome& o) const { return ok == o.ok && (!ok || bytes == o.bytes); }
};

Outcome Reference(const Bytes& stream, uint32_t room) {
  Bytes out(room);
  // In: the room offered. Out: the bytes produced, which may be fewer, as in the case with 1000
  // bytes to spare.
  uLongf n = room;
  const bool ok = uncompress(out.data(), &n, stream.data(), stream.size()) == Z_OK;
  out.resize(ok ? n : 0);
  return {ok, out};
}

Outcome Ours(const Bytes& stream, uint32_t room) {
  ZlibFilter filter;
  Buffer in, out;
  Fill(in, stream);
  // Cleared so that a code left by an earlier case cannot satisfy the check after a refusal.
  SetLastErrorCode(0);
  const bool ok = filter.Decode(in, out, room);
  if (!ok) {
    EXPECT_EQ(GetLastErrorCode(), ZlibDecodeFailed);
  }
  return {ok, ok ? ToBytes(out) : Bytes{}};
}

TEST(ZlibDecodeAgreement, SameResultAsUncompressForSoundAndDamagedStreams) {
  const Bytes text = testing::TextBytes(70000, 1);
  const Bytes good = Compressed(text);
  const uint32_t exact = static_cast<uint32_t>(text.size());
  struct Case {
    std::string name;
    Bytes stream;
    uint32_t room;
  };
  std::vector<Case> cases = {
      {"sound, exact room", good, exact},
      {"sound, more room than needed", good, exact + 1000},
      {"sound, one byte too little room", good, exact - 1},
      {"stored blocks (level 0)", Compressed(text, 0), exact},
      {"random bytes compressed", Compressed(testing::RandomBytes(5000, 2)), 5000},
      {"trailing bytes after the stream", [&] { Bytes b = good; b.insert(b.end(), 17, 0xAB); return b; }(), exact},
      {"header only", Bytes(good.begin(), good.begin() + 2), exact},
      {"bad header check", [&] { Bytes b = good; b[1] ^= 0x01; return b; }(), exact},
      {"preset dictionary flag", [&] { Bytes b = good; b[1] |= 0x20; b[1] += 31 - (b[0] * 256 + b[1]) % 31; return b; }(), exact},
      {"wrong checksum", [&] { Bytes b = good; b.back() ^= 0xFF; return b; }(), exact},
      {"checksum cut off", Bytes(good.begin(), good.end() - 4), exact},
  };
  // A zlib stream ends in a four-byte checksum, so cutting five bytes also takes the last byte of
  // deflate data, where "checksum cut off" leaves that data whole.
  for (size_t cut : {good.size() / 3, good.size() / 2, good.size() - 5}) {
    cases.push_back({"truncated at " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut), exact});
  }
  // Offsets 2 and 3 are the first bytes after the two-byte header; size - 6 is the last but one
  // byte before the checksum.
  for (size_t at : {size_t{2}, size_t{3}, good.size() / 4, good.size() / 2, good.size() - 6}) {
    Bytes b = good;
    b[at] ^= 0x5A;
    cases.push_back({"byte flipped at " + std::to_string(at), b, exact});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case lists its verdict: uncompress supplies it, given the same stream and the same room.
    const Outcome expected = Reference(c.stream, c.room);
    const Outcome ours = Ours(c.stream, c.room);
    EXPECT_EQ(ours.ok, expected.ok);
    EXPECT_TRUE(ours == expected);
  }
}

}  // namespace
}  // namespace kaz
