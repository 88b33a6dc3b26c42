// PEM decoding and encoding (RFC 7468, with the RFC 1421 headers that some
// tools still write).
//
// Decoding is lenient the way the Console's own tooling is: text around
// blocks is ignored, a malformed block is skipped and the search goes on
// after its BEGIN line, trailing spaces and tabs and CR LF line ends are
// accepted, and the body may be split into lines of any length.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "tlsutil/tlsutil.h"

namespace tlsutil {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// getLine splits off the first line of data (up to LF, without a CR before
// it and without trailing spaces and tabs); rest is always shorter than data
// unless data is empty.
std::string_view getLine(std::string_view data, std::string_view* rest) {
  size_t i = data.find('\n');
  size_t j;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') i--;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  *rest = data.substr(j);
  return line;
}

// decodeBase64 decodes a PEM body: standard padded base64 laid out in
// lines, with spaces and tabs ignored as well as line breaks.
bool decodeBase64(std::string_view in, std::vector<uint8_t>* out) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != ' ' && c != '\t') s += c;
  }
  auto bytes = base::DecodeBase64(s);
  if (!bytes.ok()) return false;
  *out = std::move(bytes).value();
  return true;
}

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view text, std::string_view* rest_out) {
  std::string_view rest = text;
  for (;;) {
    if (rest.substr(0, kBegin.size()) == kBegin) {
      rest.remove_prefix(kBegin.size());
    } else {
      size_t at = rest.find("\n-----BEGIN ");
      if (at == std::string_view::npos) {
        if (rest_out != nullptr) *rest_out = text.substr(text.size());
        return std::nullopt;
      }
      rest.remove_prefix(at + 1 + kBegin.size());
    }

    std::string_view type_line = getLine(rest, &rest);
    if (type_line.size() < kDashes.size() ||
        type_line.substr(type_line.size() - kDashes.size()) != kDashes) {
      continue;
    }
    type_line.remove_suffix(kDashes.size());

    PEMBlock block;
    block.Type = std::string(type_line);
    bool truncated = false;
    for (;;) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      std::string_view next;
      std::string_view line = getLine(rest, &next);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      auto trim = [](std::string_view s) {
        while (!s.empty() &&
               (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
          s.remove_prefix(1);
        while (!s.empty() &&
               (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
          s.remove_suffix(1);
        return s;
      };
      block.Headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
      rest = next;
    }
    if (truncated) {
      if (rest_out != nullptr) *rest_out = text.substr(text.size());
      return std::nullopt;
    }

    // Without headers the END line may follow the BEGIN line directly.
    size_t end_index;
    size_t trailer_index;
    if (block.Headers.empty() && rest.substr(0, kEnd.size() - 1) == kEnd.substr(1)) {
      end_index = 0;
      trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kEnd.size();
    }

    // The END line repeats the type and ends with five dashes and nothing
    // but white space.
    std::string_view trailer = rest.substr(trailer_index);
    size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view after_end = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (trailer.substr(0, type_line.size()) != type_line ||
        trailer.substr(type_line.size()) != kDashes) {
      continue;
    }
    std::string_view ignored;
    if (!getLine(after_end, &ignored).empty()) continue;

    if (!decodeBase64(rest.substr(0, end_index), &block.Bytes)) continue;

    // The END line starts one byte earlier when the body was empty and the
    // newline before it was matched as part of kEnd.
    std::string_view remainder;
    getLine(rest.substr(end_index + kEnd.size() - 1), &remainder);
    if (rest_out != nullptr) *rest_out = remainder;
    return block;
  }
}

std::string EncodePEM(std::string_view type, const Bytes& der) {
  const std::string b64 = base::EncodeBase64(der);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out += "-----BEGIN ";
  out += type;
  out += "-----\n";
  for (size_t pos = 0; pos < b64.size(); pos += 64) {
    out.append(b64, pos, 64);
    out += '\n';
  }
  out += "-----END ";
  out += type;
  out += "-----\n";
  return out;
}

}  // namespace tlsutil
