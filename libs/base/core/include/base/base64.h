// Standard padded Base64 (RFC 4648 section 4), as JSON byte strings and PEM
// bodies carry it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

std::string EncodeBase64(std::span<const std::uint8_t> data);

// DecodeBase64 decodes the standard alphabet with padding; CR and LF are
// ignored anywhere. Error (kInvalid): "illegal base64 data at input byte N",
// N counted as Go's encoding/base64 counts it.
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace base
