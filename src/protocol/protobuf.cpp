#include "protocol/protobuf.h"

#include <algorithm>
#include <utility>

namespace tallowmere {

namespace {

void put_varint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_key(Bytes& out, std::uint32_t field, WireType type) {
  put_varint(out, field << 3 | type);
}

void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

bool is_valid_wire_type(std::uint8_t type) {
  return type == VARINT || type == FIXED64 || type == LENGTH_DELIMITED || type == FIXED32;
}

bool ProtoReader::varint(std::uint64_t& value) {
  // At most 10 bytes, and the 10th may carry only the 64th bit: anything longer or wider is not a
  // 64-bit varint.
  value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i >= rest_.size()) return false;
    std::uint8_t byte = rest_[i];
    if (i == 9 && byte > 1) return false;
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      rest_ = rest_.subspan(i + 1);
      return true;
    }
  }
  return false;
}

bool ProtoReader::key(std::uint64_t& field, std::uint8_t& type) {
  std::uint64_t key = 0;
  if (!varint(key)) return false;
  field = key >> 3;
  type = static_cast<std::uint8_t>(key & 7);
  return true;
}

bool ProtoReader::length_delimited(std::span<const std::uint8_t>& bytes) {
  std::uint64_t length = 0;
  if (!varint(length) || length > rest_.size()) return false;
  bytes = rest_.first(static_cast<std::size_t>(length));
  rest_ = rest_.subspan(static_cast<std::size_t>(length));
  return true;
}

bool ProtoReader::skip(std::uint8_t type) {
  std::uint64_t ignored = 0;
  std::span<const std::uint8_t> ignored_bytes;
  switch (type) {
    case VARINT:
      return varint(ignored);
    case FIXED64:
      return advance(8);
    case LENGTH_DELIMITED:
      return length_delimited(ignored_bytes);
    case FIXED32:
      return advance(4);
    default:
      return false;  // groups (3, 4) and the undefined types 6, 7
  }
}

bool ProtoReader::advance(std::size_t count) {
  if (count > rest_.size()) return false;
  rest_ = rest_.subspan(count);
  return true;
}

ProtoWriter& ProtoWriter::varint(std::uint32_t field, std::uint64_t value) {
  put_key(out_, field, VARINT);
  put_varint(out_, value);
  return *this;
}

ProtoWriter& ProtoWriter::len(std::uint32_t field, std::span<const std::uint8_t> bytes) {
  put_key(out_, field, LENGTH_DELIMITED);
  put_varint(out_, bytes.size());
  put_bytes(out_, bytes);
  return *this;
}

ProtoWriter& ProtoWriter::len(std::uint32_t field, std::string_view text) {
  return len(field, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

ProtoWriter& ProtoWriter::len(std::uint32_t field, const ProtoWriter& message) {
  return len(field, std::span<const std::uint8_t>(message.out_));
}

ProtoWriter& ProtoWriter::raw(std::span<const std::uint8_t> bytes) {
  put_bytes(out_, bytes);
  return *this;
}

std::optional<std::uint64_t> first_varint(std::span<const std::uint8_t> message,
                                          std::uint64_t wanted) {
  ProtoReader in(message);
  std::uint64_t field = 0;
  std::uint8_t type = 0;
  while (!in.at_end() && in.key(field, type)) {
    if (field == wanted && type == VARINT) {
      std::uint64_t value = 0;
      if (!in.varint(value)) return std::nullopt;
      return value;
    }
    if (!in.skip(type)) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> first_bytes(std::span<const std::uint8_t> message,
                                                         std::uint64_t wanted) {
  ProtoReader in(message);
  std::uint64_t field = 0;
  std::uint8_t type = 0;
  while (!in.at_end() && in.key(field, type)) {
    if (field == wanted && type == LENGTH_DELIMITED) {
      std::span<const std::uint8_t> bytes;
      if (!in.length_delimited(bytes)) return std::nullopt;
      return bytes;
    }
    if (!in.skip(type)) return std::nullopt;
  }
  return std::nullopt;
}

Bytes encode_frame(std::span<const std::uint8_t> payload) {
  auto length = static_cast<std::uint32_t>(payload.size() + 4);
  Bytes out;
  out.reserve(payload.size() + 4);
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(length >> shift));
  put_bytes(out, payload);
  return out;
}

void FrameReader::feed(std::span<const std::uint8_t> data) {
  while (!data.empty() && !error_) {
    if (!in_payload_) {
      std::size_t take = std::min(sizeof header_ - header_filled_, data.size());
      std::copy_n(data.begin(), take, header_ + header_filled_);
      header_filled_ += take;
      data = data.subspan(take);
      if (header_filled_ < sizeof header_) return;
      header_filled_ = 0;
      std::uint32_t length = static_cast<std::uint32_t>(header_[0]) |
                             static_cast<std::uint32_t>(header_[1]) << 8 |
                             static_cast<std::uint32_t>(header_[2]) << 16 |
                             static_cast<std::uint32_t>(header_[3]) << 24;
      if (length < 4 || length > MAX_FRAME_LENGTH) {
        error_ = "bad frame length " + std::to_string(length);
        return;
      }
      payload_size_ = length - 4;
      if (payload_size_ == 0) {
        ready_.emplace_back();
        continue;
      }
      payload_ = Bytes();
      payload_.reserve(payload_size_);
      in_payload_ = true;
      continue;
    }
    std::size_t take = std::min(payload_size_ - payload_.size(), data.size());
    payload_.insert(payload_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (payload_.size() == payload_size_) {
      ready_.push_back(std::move(payload_));
      payload_ = Bytes();
      in_payload_ = false;
    }
  }
}

Result<std::optional<Bytes>> FrameReader::next_payload() {
  if (!ready_.empty()) {
    Bytes payload = std::move(ready_.front());
    ready_.pop_front();
    return std::optional<Bytes>(std::move(payload));
  }
  if (error_) return fail(*error_);
  return std::optional<Bytes>();
}

bool FrameReader::mid_frame() const {
  return header_filled_ > 0 || in_payload_;
}

}  // namespace tallowmere
