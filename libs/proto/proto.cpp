/*
 * Builds each outgoing envelope as one complete JSON line in memory, and turns an incoming byte
 * stream, however it is cut up, back into envelopes. Recv asks the decoder first and reads another
 * chunk when the decoder runs dry. The decoder scans each value to its end before decoding it. Its
 * start_ marks the consumed bytes, and scanned_ and the scanner's positions count from there, so
 * the three must move together.
 */
#include "proto/proto.h"

#include <fmt/format.h>

#include <algorithm>

namespace proto {
namespace {

// Bytes asked of the stream per read. Envelopes are mostly far shorter; a
// large workstation list takes a few reads.
constexpr std::size_t kReadChunk = 32 * 1024;

// A stream that keeps returning nothing and no error is broken; give up
// rather than spin.
constexpr int kMaxEmptyReads = 100;

base::Error TooLarge() {
  return base::Errorf(base::ErrorKind::kInvalid, "proto: envelope exceeds {} bytes", kMaxEnvelope);
}

}  // namespace

base::Error Envelope::NoPayload() const {
  return base::Errorf(base::ErrorKind::kInvalid, "proto: {} envelope has no payload", Type);
}

base::Result<std::string> MarshalEnvelope(std::string_view type,
                                          const base::json::RawMessage* payload) {
  Envelope env;
  env.V = Version;
  env.Type = std::string(type);
  // A null or empty payload leaves Payload empty, and kOmitEmpty then drops the key from the line.
  if (payload != nullptr) env.Payload = *payload;
  auto text = base::json::Encode(env);
  if (!text.ok()) return std::move(text).error();
  text->push_back('\n');
  return text;
}

// ---------------------------------------------------------------------------
// EnvelopeDecoder

void EnvelopeDecoder::Feed(std::span<const std::uint8_t> bytes) {
  // Consumed bytes go here, once per feed, not once per envelope. scanned_ counts from start_, so
  // it stays right.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

base::Result<std::optional<Envelope>> EnvelopeDecoder::Next() {
  if (err_) return *err_;
  std::size_t avail = buf_.size() - start_;
  if (scanner_.status() == base::json::ScanStatus::kNeedMore && scanned_ < avail) {
    scanner_.Feed(std::string_view(buf_).substr(start_ + scanned_));
    // This may run past the end of a completed value; Take sets it back to 0 so the bytes behind
    // that value are scanned afresh.
    scanned_ = avail;
  }
  switch (scanner_.status()) {
    case base::json::ScanStatus::kError:
      err_ = base::Error(scanner_.error(), base::ErrorKind::kInvalid);
      return *err_;
    case base::json::ScanStatus::kNeedMore:
      if (!scanner_.started()) {
        // Only white space so far: drop it.
        start_ += scanned_;
        scanned_ = 0;
        scanner_.Reset();
      } else if (scanned_ - scanner_.begin() > kMaxEnvelope) {
        // The length counts from the value's first byte, so leading white space is free and
        // exactly 1048576 bytes still pass.
        err_ = TooLarge();
        return *err_;
      }
      if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
      }
      return std::optional<Envelope>();
    case base::json::ScanStatus::kComplete:
      break;
  }
  return Take();
}

// Take decodes the completed value and consumes it.
base::Result<std::optional<Envelope>> EnvelopeDecoder::Take() {
  std::size_t begin = scanner_.begin(), end = scanner_.end();
  // A value can pass the cap and complete within one feed, which the check in Next does not see.
  if (end - begin > kMaxEnvelope) {
    err_ = TooLarge();
    return *err_;
  }
  Envelope env;
  base::Status s =
      base::json::Decode(std::string_view(buf_).substr(start_ + begin, end - begin), env);
  // Consume before looking at the decode result, so a value of the wrong shape is skipped and the
  // next call starts behind it.
  start_ += end;
  scanned_ = 0;
  scanner_.Reset();
  if (!s.ok()) return std::move(s).error();
  return std::optional<Envelope>(std::move(env));
}

base::Result<std::optional<Envelope>> EnvelopeDecoder::Finish() {
  auto next = Next();
  if (!next.ok() || next->has_value()) return next;
  if (!scanner_.started()) return std::optional<Envelope>();
  // A bare number such as 12 has no closing character, so the end of the stream is what completes
  // it; "tru" stays incomplete.
  if (scanner_.Finish() == base::json::ScanStatus::kComplete) return Take();
  err_ = base::UnexpectedEndOfFile();
  return *err_;
}

// ---------------------------------------------------------------------------
// Codec

base::Error Codec::MarshalPayloadError(std::string_view type, const base::Error& cause) {
  return base::Wrapf(cause, "proto: marshal {} payload: {}", type, cause);
}

base::Status Codec::SendRaw(std::string_view type, const base::json::RawMessage* payload) {
  if (payload != nullptr && !payload->empty()) {
    base::Status valid = base::json::Valid(payload->text);
    if (!valid.ok()) return MarshalPayloadError(type, valid.error());
  }
  auto line = MarshalEnvelope(type, payload);
  if (!line.ok()) return MarshalPayloadError(type, line.error());
  auto n = rw_->Write(std::span(reinterpret_cast<const std::uint8_t*>(line->data()), line->size()));
  if (!n.ok()) return base::Wrapf(n.error(), "proto: send {}: {}", type, n.error());
  // Part of the line may already be on the stream, so a short count is an error even though Write
  // reported none.
  if (*n < line->size()) {
    base::Error e("short write");
    return base::Wrapf(e, "proto: send {}: {}", type, e);
  }
  return base::Ok();
}

base::Result<Envelope> Codec::Recv() {
  int empty_reads = 0;
  for (;;) {
    auto next = dec_.Next();
    if (!next.ok()) return std::move(next).error();
    if (next->has_value()) {
      Envelope env = std::move(**next);
      if (env.Type.empty())
        return base::Error("proto: envelope missing type", base::ErrorKind::kInvalid);
      return env;
    }
    // Checked after the decoder has run dry, so envelopes read before the failure are still
    // delivered and the failed stream is not read again.
    if (read_err_) return *read_err_;
    if (chunk_.empty()) chunk_.resize(kReadChunk);
    auto n = rw_->Read(std::span(chunk_));
    if (!n.ok()) {
      read_err_ = std::move(n).error();
      // Other read errors win over a half-received value; end of stream lets the decoder judge
      // whether the value was cut off.
      if (read_err_->Is(base::ErrorKind::kEndOfFile)) {
        auto last = dec_.Finish();
        if (!last.ok()) return std::move(last).error();
        if (last->has_value()) {
          Envelope env = std::move(**last);
          if (env.Type.empty()) {
            return base::Error("proto: envelope missing type", base::ErrorKind::kInvalid);
          }
          return env;
        }
      }
      return *read_err_;
    }
    if (*n == 0) {
      if (++empty_reads >= kMaxEmptyReads) {
        read_err_ = base::Error("multiple Read calls return no data or error");
        return *read_err_;
      }
      continue;
    }
    // The limit is on consecutive empty reads, so any data starts the count again.
    empty_reads = 0;
    dec_.Feed(std::span(chunk_).first(std::min(*n, chunk_.size())));
  }
}

}  // namespace proto
