// Our LZMA layout and x86 converter against an independent implementation: liblzma, driven
// through Python's lzma module in a child process.
#include <gtest/gtest.h>

#include <algorithm>

#include "filter_test_util.h"
#include "filters/lzma_filter.h"
#include "filters/x86_filter.h"
#include "foundation/error.h"

#include "support/os.h"

namespace kaz {
namespace {

using testing::Bytes;
using testing::Fill;
using testing::ToBytes;

// python3 agree.py MODE IN OUT [ARGS...]
//   decode  LC LP PB DICT SIZE  raw LZMA1 stream -> at most SIZE bytes
//   x86                        bytes -> liblzma's x86 filter output (encoded with [x86, LZMA1],
//                              decoded with [LZMA1] alone)
//   encode  x86|plain          bytes -> raw stream with end marker, lc 3 lp 0 pb 2, 16 MiB
//   zeros   N                  (input ignored) N zero bytes -> raw stream at liblzma's strongest
//                              settings (preset 9 extreme, longest matches), lc 3 lp 0 pb 2, 16 MiB
const char kScript[] = R"PY(
import lzma, sys
mode, src, dst = sys.argv[1:4]
data = open(src, 'rb').read()
lzma1 = {'id': lzma.FILTER_LZMA1, 'preset': 5, 'dict_size': 1 << 24, 'lc': 3, 'lp': 0, 'pb': 2}
if mode == 'decode':
    lc, lp, pb, dict_size, size = map(int, sys.argv[4:9])
    d = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[
        {'id': lzma.FILTER_LZMA1, 'lc': lc, 'lp': lp, 'pb': pb, 'dict_size': dict_size}])
    out = d.decompress(data, max_length=size)
elif mode == 'x86':
    packed = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[{'id': lzma.FILTER_X86}, lzma1])
    out = lzma.decompress(packed, format=lzma.FORMAT_RAW, filters=[lzma1])
elif mode == 'encode':
    chain = [{'id': lzma.FILTER_X86}, lzma1] if sys.argv[4] == 'x86' else [lzma1]
    out = lzma.compress(data, format=lzma.FORMAT_RAW, filters=chain)
elif mode == 'zeros':
    strongest = dict(lzma1, preset=9 | lzma.PRESET_EXTREME, nice_len=273)
    out = lzma.compress(bytes(int(sys.argv[4])), format=lzma.FORMAT_RAW, filters=[strongest])
else:
    sys.exit(2)
open(dst, 'wb').write(out)
)PY";

class LiblzmaAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveCommand("python3 -c 'import lzma'")) GTEST_SKIP() << "python3 with lzma missing";
    ASSERT_TRUE(dir_.ok());
    script_ = dir_.File("agree.py");
    ASSERT_TRUE(testing::WriteText(script_, kScript));
  }

  // Runs the script over `input`; the output bytes, or an empty vector when it failed.
  Bytes Python(const std::string& mode, const Bytes& input, const std::string& args = "") {
    const std::string in = dir_.File("in.bin"), out = dir_.File("out.bin");
    std::remove(out.c_str());
    EXPECT_TRUE(testing::WriteFile(in, input));
    const bool ok = testing::Run("python3 '" + script_ + "' " + mode + " '" + in + "' '" + out +
                                 "' " + args);
    EXPECT_TRUE(ok) << mode;
    return ok ? testing::ReadFile(out) : Bytes{};
  }

  static std::vector<Bytes> Samples() {
    std::vector<Bytes> samples = {support::CallHeavyCode(100000, 21), testing::TextBytes(80000, 22),
                                  testing::RandomBytes(20000, 23), Bytes{0x33},
                                  Bytes{0xE8, 0x00, 0x00, 0x00, 0x00}};
    // Branch opcodes in every one of the last positions, including where no conversion fits.
    Bytes tail = support::CallHeavyCode(1000, 24);
    for (size_t i = tail.size() - 9; i < tail.size(); ++i) tail[i] = (i % 2) ? 0xE8 : 0x00;
    samples.push_back(tail);
    Bytes dense(3000);
    for (size_t i = 0; i < dense.size(); ++i) dense[i] = (i % 3 == 0) ? 0xE8 : (i % 7 ? 0x00 : 0xFF);
    samples.push_back(dense);
    samples.push_back(testing::BranchDenseBytes(20000, 25));
    return samples;
  }

  testing::ScratchDir dir_;
  std::string script_;
};

TEST_F(LiblzmaAgreement, LiblzmaDecodesOurRawStreams) {
  for (const char* converter : {"auto", "off"}) {
  support::ScopedEnvironment setting("KAZ_LZMA_X86", converter);
  for (const Bytes& data : Samples()) {
    SCOPED_TRACE(std::string(converter) + " " + std::to_string(data.size()));
    LZMAFilter filter;
    Buffer in, packed;
    Fill(in, data);
    ASSERT_TRUE(filter.Encode(in, packed));
    const uint8_t* h = packed.Data();
    const unsigned props = h[1];
    const unsigned lc = props % 9, lp = (props / 9) % 5, pb = props / 45;
    const uint32_t dict = h[2] | (h[3] << 8) | (h[4] << 16) | (static_cast<uint32_t>(h[5]) << 24);
    const Bytes stream(h + 14, h + packed.Size());
    const Bytes decoded = Python("decode", stream,
                                 std::to_string(lc) + " " + std::to_string(lp) + " " +
                                     std::to_string(pb) + " " + std::to_string(dict) + " " +
                                     std::to_string(data.size()));
    Bytes expected = data;
    if (h[0] == 1) X86Convert(expected.data(), expected.size(), true);
    EXPECT_EQ(decoded, expected) << "flag " << int(h[0]);
    if (std::string(converter) == "off") {
      EXPECT_EQ(h[0], 0);
    }
  }
  }
}

TEST_F(LiblzmaAgreement, X86ConverterMatchesLiblzmaByteForByte) {
  for (const Bytes& data : Samples()) {
    SCOPED_TRACE(data.size());
    Bytes ours = data;
    X86Convert(ours.data(), ours.size(), true);
    const Bytes theirs = Python("x86", data);
    ASSERT_EQ(theirs.size(), data.size());
    EXPECT_EQ(ours, theirs);
    if (ours.size() > 16) {  // the tail, where the converter stops, spelled out on failure
      EXPECT_EQ(testing::Hex(ours.data() + ours.size() - 16, 16),
                testing::Hex(theirs.data() + theirs.size() - 16, 16));
    }
  }
}

TEST_F(LiblzmaAgreement, WeDecodeStreamsLiblzmaWrote) {
  for (const char* chain : {"x86", "plain"}) {
    for (const Bytes& data : Samples()) {
      SCOPED_TRACE(std::string(chain) + " " + std::to_string(data.size()));
      const Bytes stream = Python("encode", data, chain);
      ASSERT_FALSE(stream.empty());
      Bytes whole(14);
      whole[0] = std::string(chain) == "x86" ? 1 : 0;
      whole[1] = (2 * 5 + 0) * 9 + 3;
      whole[5] = 0x01;  // 16 MiB
      for (int i = 0; i < 8; ++i) whole[6 + i] = static_cast<uint8_t>(uint64_t{data.size()} >> (8 * i));
      whole.insert(whole.end(), stream.begin(), stream.end());
      LZMAFilter filter;
      Buffer in, out;
      Fill(in, whole);
      ASSERT_TRUE(filter.Decode(in, out, static_cast<uint32_t>(data.size())));
      EXPECT_EQ(ToBytes(out), data);
    }
  }
}

// The densest stream liblzma can make (zeros at its strongest settings, near the format's limit
// of about 7090:1) is within our decoder's bound on what a stream can produce, so it decodes.
TEST_F(LiblzmaAgreement, TheDensestStreamsStayWithinTheDecodeBound) {
  const uint32_t n = 64u << 20;
  const Bytes stream = Python("zeros", Bytes{0}, std::to_string(n));
  ASSERT_FALSE(stream.empty());
  EXPECT_GT(n / stream.size(), 7000u) << "not dense enough to test the bound";
  Bytes whole(14);
  whole[1] = (2 * 5 + 0) * 9 + 3;
  whole[5] = 0x01;  // 16 MiB
  for (int i = 0; i < 8; ++i) whole[6 + i] = static_cast<uint8_t>(uint64_t{n} >> (8 * i));
  whole.insert(whole.end(), stream.begin(), stream.end());
  EXPECT_GE(LZMAFilter::DecodeBound(static_cast<uint32_t>(whole.size())), n);
  LZMAFilter filter;
  Buffer in, out;
  Fill(in, whole);
  ASSERT_TRUE(filter.Decode(in, out, n)) << GetLastErrorCode();
  ASSERT_EQ(out.Size(), n);
  EXPECT_TRUE(std::all_of(out.Data(), out.Data() + n, [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace kaz
