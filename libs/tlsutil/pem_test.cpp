#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tlsutil/tlsutil.h"

namespace tlsutil {
namespace {

// "hello" is aGVsbG8=; "hi!" is aGkh.
struct DecodeCase {
  const char* name = "";
  std::string text{};
  bool found = false;
  std::string type{};
  std::string bytes{};
  size_t headers = 0;
  std::string rest{};
};

class DecodePEMTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodePEMTest, Decodes) {
  const DecodeCase& c = GetParam();
  std::string_view rest;
  auto block = DecodePEM(c.text, &rest);
  ASSERT_EQ(block.has_value(), c.found);
  EXPECT_EQ(std::string(rest), c.rest);
  if (!c.found) return;
  EXPECT_EQ(block->Type, c.type);
  EXPECT_EQ(std::string(block->Bytes.begin(), block->Bytes.end()), c.bytes);
  EXPECT_EQ(block->Headers.size(), c.headers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodePEMTest,
    ::testing::Values(
        DecodeCase{.name = "plain",
                   .text = "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n",
                   .found = true,
                   .type = "X",
                   .bytes = "hello"},
        DecodeCase{.name = "leading_text_and_rest",
                   .text = "junk\nmore\n-----BEGIN EC PRIVATE KEY-----\naGkh\n-----END EC PRIVATE "
                           "KEY-----\nafter\n",
                   .found = true,
                   .type = "EC PRIVATE KEY",
                   .bytes = "hi!",
                   .rest = "after\n"},
        DecodeCase{.name = "crlf_and_trailing_blanks",
                   .text = "-----BEGIN X-----  \r\naGVs\r\nbG8=\r\n-----END X-----\t\r\nz",
                   .found = true,
                   .type = "X",
                   .bytes = "hello",
                   .rest = "z"},
        DecodeCase{.name = "no_final_newline",
                   .text = "-----BEGIN X-----\naGVsbG8=\n-----END X-----",
                   .found = true,
                   .type = "X",
                   .bytes = "hello"},
        DecodeCase{.name = "empty_body",
                   .text = "-----BEGIN X-----\n-----END X-----\n",
                   .found = true,
                   .type = "X",
                   .bytes = ""},
        DecodeCase{.name = "headers",
                   .text = "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
                           "AES\n\naGkh\n-----END X-----\n",
                   .found = true,
                   .type = "X",
                   .bytes = "hi!",
                   .headers = 2},
        DecodeCase{.name = "bad_base64_skipped_for_next",
                   .text = "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN "
                           "B-----\naGkh\n-----END B-----\n",
                   .found = true,
                   .type = "B",
                   .bytes = "hi!"},
        DecodeCase{.name = "mismatched_end_skipped",
                   .text = "-----BEGIN A-----\naGkh\n-----END B-----\n",
                   .found = false,
                   .type = "",
                   .bytes = ""},
        DecodeCase{.name = "end_line_with_trailing_text",
                   .text = "-----BEGIN A-----\naGkh\n-----END A----- x\n",
                   .found = false,
                   .type = "",
                   .bytes = ""},
        DecodeCase{.name = "unpadded_rejected",
                   .text = "-----BEGIN A-----\naGVsbG8\n-----END A-----\n",
                   .found = false,
                   .type = "",
                   .bytes = ""},
        DecodeCase{.name = "padding_in_middle_rejected",
                   .text = "-----BEGIN A-----\naGk=aGkh\n-----END A-----\n",
                   .found = false,
                   .type = "",
                   .bytes = ""},
        DecodeCase{.name = "no_end",
                   .text = "-----BEGIN A-----\naGkh\n",
                   .found = false,
                   .type = "",
                   .bytes = ""},
        DecodeCase{.name = "type_line_without_dashes",
                   .text = "-----BEGIN A\naGkh\n-----END A-----\n",
                   .found = false,
                   .type = "",
                   .bytes = ""},
        DecodeCase{.name = "begin_not_at_line_start_ignored",
                   .text = "x -----BEGIN A-----\naGkh\n-----END A-----\n",
                   .found = false,
                   .type = "",
                   .bytes = ""},
        DecodeCase{.name = "nothing", .text = "just text", .found = false, .type = "", .bytes = ""},
        DecodeCase{.name = "empty", .text = "", .found = false, .type = "", .bytes = ""}),
    [](const ::testing::TestParamInfo<DecodeCase>& tc) { return std::string(tc.param.name); });

TEST(DecodePEM, WalksSeveralBlocks) {
  std::string text =
      "-----BEGIN A-----\naGkh\n-----END A-----\nbetween\n-----BEGIN B-----\naGVsbG8=\n-----END "
      "B-----\n";
  std::string_view rest = text;
  std::vector<std::string> types;
  while (auto b = DecodePEM(rest, &rest)) types.push_back(b->Type);
  EXPECT_EQ(types, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(rest.empty());
}

TEST(EncodePEM, RoundTripsAndWrapsAt64) {
  for (size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 200u}) {
    Bytes data(n);
    for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
    std::string pem = EncodePEM("CERTIFICATE", data);
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << n;
    size_t pos = 0;
    while ((pos = pem.find('\n', pos)) != std::string::npos) {
      size_t next = pem.find('\n', pos + 1);
      if (next == std::string::npos) break;
      EXPECT_LE(next - pos - 1, 64u) << n;
      pos = next;
    }
    auto block = DecodePEM(pem);
    ASSERT_TRUE(block.has_value()) << n;
    EXPECT_EQ(block->Type, "CERTIFICATE");
    EXPECT_EQ(block->Bytes, data) << n;
  }
}

TEST(EncodePEM, KnownText) {
  EXPECT_EQ(EncodePEM("X", Bytes{'h', 'e', 'l', 'l', 'o'}),
            "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n");
}

}  // namespace
}  // namespace tlsutil
