// Frame contents: the message types, the JSON header and one message (header plus body).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/util.h"

namespace fv::transport {

// The message-type string carried in every header.
using MsgType = std::string;

// Sync connection.
inline constexpr char MsgHello[] = "hello";
inline constexpr char MsgPing[] = "ping";
inline constexpr char MsgPong[] = "pong";
inline constexpr char MsgRoster[] = "roster";
inline constexpr char MsgClipUpdate[] = "clip_update";
inline constexpr char MsgFileBegin[] = "file_begin";
inline constexpr char MsgFileChunk[] = "file_chunk";
inline constexpr char MsgFileEnd[] = "file_end";
inline constexpr char MsgFileAbort[] = "file_abort";
inline constexpr char MsgKVMLayout[] = "kvm_layout";
// Keyboard/mouse connection.
inline constexpr char MsgKVMHello[] = "kvm_hello";
inline constexpr char MsgKVMInput[] = "kvm_input";
inline constexpr char MsgKVMEnter[] = "kvm_enter";
inline constexpr char MsgKVMReleaseAll[] = "kvm_release_all";
inline constexpr char MsgKVMPing[] = "kvm_ping";
inline constexpr char MsgKVMPong[] = "kvm_pong";
// Pairing connection (plain TCP).
inline constexpr char MsgPair[] = "pair";

// The protocol version a hello announces.
inline constexpr int64_t ProtocolVersion = 1;

// Frame limits.
inline constexpr size_t maxHeaderLen = 65536;
inline constexpr int64_t maxBodyLen = 268435456;  // 256 MiB
inline constexpr size_t coalesceMax = 65536;      // bodies up to this size leave with the header
inline constexpr size_t writeChunk = 1048576;     // larger bodies are written in pieces of this
inline constexpr size_t bodyReadStep = 1048576;   // and read in steps of this

// The JSON header of a frame. Every field but Type is left out of the encoding when it is empty
// or 0; on decoding, unknown keys are ignored and missing ones stay zero.
struct Header {
  MsgType Type;            // "msg_type"
  std::string DeviceID;    // "device_id"
  std::string DeviceName;  // "device_name"
  int64_t Version = 0;     // "version"
  std::string ContentType; // "content_type"
  std::string Origin;      // "origin" (in file_abort: the abort reason)
  int64_t Timestamp = 0;   // "timestamp", Unix milliseconds
  std::string Hash;        // "hash"
  int64_t BodyLen = 0;     // "body_len", set by Conn::Send
  std::string TransferID;  // "transfer_id"
  int64_t FileIndex = 0;   // "file_index"

  bool operator==(const Header&) const = default;
};

// One frame: a header and its body (empty when there is none).
struct Message {
  ::fv::transport::Header Header;
  Bytes Body;
};

// The compact JSON of a header, keys in the fixed order.
std::string EncodeHeader(const Header& h);
// Parses a header. Invalid UTF-8 inside strings becomes U+FFFD; a wrongly typed field is an error.
Result<Header> DecodeHeader(std::string_view json);

}  // namespace fv::transport
