/*
 * Checks the digest and MAC functions against known answers, the comparison against pairs that
 * differ at chosen places, and the random source by its lengths, its lack of repeats and its
 * behaviour across a fork. Known answers are written as hexadecimal; where a function has a raw
 * form too, the text is decoded and compared as well, which holds both forms to one value. The
 * random tests draw on the calling thread's buffer, so they must not depend on how much of a fill
 * is left when they start.
 */
#include "internal/platform/crypto/crypto.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "internal/core/ascii.h"

namespace kavel::platform::crypto {
namespace {

// `want` is a view and must point at text that outlives the table, as the string literals do;
// `input` owns its bytes because one of them is built at run time.
struct Vector {
  std::string input;
  std::string_view want;
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

std::string Unhex(std::string_view hex) { return core::ascii::HexDecode(hex).value(); }

TEST(SHA256, PublishedVectors) {
  // FIPS 180-2 appendix B, and the empty message.
  const std::vector<Vector> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Repeat('a', 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    // Cut to 16 characters, or a failure on the million-letter input would print all of it.
    SCOPED_TRACE(v.input.substr(0, 16));
    EXPECT_EQ(SHA256Hex(v.input), v.want);
    EXPECT_EQ(SHA256(v.input), Unhex(v.want));
  }
  // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string would
  // stop at the NUL and equal "a".
  EXPECT_NE(SHA256(std::string("a\0b", 3)), SHA256("a"));  // bytes after a NUL count
}

TEST(MD5Hex, PublishedVectors) {
  // RFC 1321 appendix A.5.
  const std::vector<Vector> vectors = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.input);
    EXPECT_EQ(MD5Hex(v.input), v.want);
  }
}

TEST(HMACSHA256, RFC4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string_view want;
  };
  std::string counting;
  // A key of 25 bytes, 0x01 up to 0x19.
  for (char c = 1; c <= 25; ++c) counting.push_back(c);
  // Keys on both sides of SHA-256's 64-byte block: 20 or 25 bytes are padded with zeros, while 131
  // bytes are hashed down to 32 first.
  const std::vector<Case> cases = {
      {Repeat('\x0b', 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Repeat('\xaa', 20), Repeat('\xdd', 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting, Repeat('\xcd', 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Repeat('\xaa', 131),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // An empty key is a key of 64 zero bytes, not a failure.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index names the case, since several keys hold unprintable bytes.
    SCOPED_TRACE(i);
    EXPECT_EQ(HMACSHA256Hex(cases[i].key, cases[i].data), cases[i].want);
    EXPECT_EQ(HMACSHA256(cases[i].key, cases[i].data), Unhex(cases[i].want));
  }
  // RFC 4231 test case 5 publishes the first 128 bits only.
  EXPECT_EQ(HMACSHA256Hex(Repeat('\x0c', 20), "Test With Truncation").substr(0, 32),
            "a3b6167473100ee06e0c796c2955552b");
}

TEST(ConstantTimeEqual, Cases) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::string digest = SHA256("x");
  std::string last_differs = digest;
  // One bit flipped at either end of the digest, so a comparison that skipped the first or the
  // last byte would show.
  last_differs.back() = static_cast<char>(last_differs.back() ^ 1);
  std::string first_differs = digest;
  first_differs.front() = static_cast<char>(first_differs.front() ^ 0x80);
  const std::vector<Case> cases = {
      {"", "", true},
      {digest, digest, true},
      {digest, last_differs, false},
      {digest, first_differs, false},
      {digest, digest.substr(0, 31), false},  // a prefix is not equal
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), "a", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ConstantTimeEqual(cases[i].a, cases[i].b), cases[i].want);
    // Both orders count, because with unequal lengths the function compares its first argument
    // with itself. For "" and "a" the byte comparison succeeds either way, over no bytes or over
    // one, and the size check alone makes the answer false.
    EXPECT_EQ(ConstantTimeEqual(cases[i].b, cases[i].a), cases[i].want);
  }
}

TEST(Random, GivesFreshBytesOfTheAskedLength) {
  std::set<std::string> seen;
  std::size_t kept = 0;
  // Past the size of one buffered fill, and reads too large to be buffered.
  const std::size_t sizes[] = {16, 1, 7, 64, 65, 1000};
  for (int i = 0; i < 80; ++i) {
    const std::size_t n = sizes[i % std::size(sizes)];
    auto bytes = RandomBytes(n);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), n);
    // Shorter reads are left out because they may repeat by chance: a single byte has just 256
    // values.
    if (n >= 16) {
      seen.insert(*bytes);
      ++kept;
    }
  }
  EXPECT_EQ(seen.size(), kept);
  // Zero bytes is a valid request that succeeds without filling the buffer.
  EXPECT_EQ(RandomBytes(0).value(), "");

  auto hex = RandomHex(16);
  ASSERT_TRUE(hex.has_value());
  ASSERT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
  EXPECT_NE(*hex, RandomHex(16).value());
}

// A child of fork must not hand out the bytes its parent buffered and hands out next.
TEST(Random, ChildAfterForkGetsOtherBytes) {
  // Without this read the buffer could be empty at the fork, and the child would then fill its own
  // even if the fork went unnoticed.
  ASSERT_TRUE(RandomBytes(16).has_value());  // the parent's buffer is filled
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The fork hook has moved the generation on in the child, so the inherited buffer is wiped and
    // refilled before these bytes are taken.
    auto bytes = RandomBytes(16);
    // The outcome travels as the exit status, since an expectation that failed in the child's copy
    // of the process would not reach the parent's test result.
    const bool ok = bytes.has_value() && ::write(fds[1], bytes->data(), 16) == 16;
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string theirs(16, '\0');
  // The parent's write end is closed by now, so a child that exits without writing gives end of
  // file and a result of 0 here, not a read that blocks.
  ASSERT_EQ(::read(fds[0], theirs.data(), 16), 16);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  // The parent goes on from its own buffer; a child still using the inherited copy would have sent
  // these same 16 bytes.
  EXPECT_NE(RandomBytes(16).value(), theirs);
}

}  // namespace
}  // namespace kavel::platform::crypto
