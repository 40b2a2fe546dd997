/*
 * Frames messages over a Stream. Send writes a 4-byte big-endian header length, the encoded header
 * and the body under a write lock, and Receive reads the same layout back through a 4 KiB buffer.
 * Receive, ReadFull and Fill share rbuf_, rpos_ and rend_ without a lock, so only one thread may
 * receive. The idle timeouts and the body limit are atomics read afresh at each use, so a change
 * takes effect on the next read or write.
 */
#include "transport/conn.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "i18n/i18n.h"

namespace fv::transport {

Conn::Conn(std::unique_ptr<Stream> raw) : raw_(std::move(raw)) {}

std::shared_ptr<Conn> NewConn(std::unique_ptr<Stream> raw) {
  return std::make_shared<Conn>(std::move(raw));
}

void Conn::SetIdleTimeouts(Clock::duration read, Clock::duration write) {
  using std::chrono::nanoseconds;
  read_idle_ns_.store(std::chrono::duration_cast<nanoseconds>(read).count());
  write_idle_ns_.store(std::chrono::duration_cast<nanoseconds>(write).count());
}

void Conn::SetMaxBody(int64_t n) { max_body_.store(n); }

Error Conn::Send(const Message& msg) {
  Header h = msg.Header;
  h.BodyLen = int64_t(msg.Body.size());
  std::string head = EncodeHeader(h);
  if (head.size() > maxHeaderLen)
    return Error::New(i18n::Tf("transport.frame.head_too_big", head.size()));

  // Up to 64 KiB of body leaves in the header's write; larger bodies follow in 1 MiB writes, so no
  // second full copy is built.
  const bool coalesce = msg.Body.size() <= coalesceMax;
  std::string buf;
  buf.reserve(4 + head.size() + (coalesce ? msg.Body.size() : 0));
  const uint32_t n = uint32_t(head.size());
  // A 300-byte header gives the length bytes 0, 0, 1, 44.
  const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  buf.append(len, 4);
  buf.append(head);
  if (coalesce) buf.append(reinterpret_cast<const char*>(msg.Body.data()), msg.Body.size());

  // Encoding happens before the lock, so only the writes are serialized.
  std::lock_guard lk(wmu_);
  // Evaluated for each write call, so every write gets its own idle limit rather than one for the
  // whole frame.
  auto deadline = [this] {
    int64_t ns = write_idle_ns_.load();
    return ns > 0 ? Clock::now() + std::chrono::nanoseconds(ns) : kNoDeadline;
  };
  if (Error e = raw_->Write(buf.data(), buf.size(), deadline())) return e;
  if (!coalesce) {
    for (size_t off = 0; off < msg.Body.size(); off += writeChunk) {
      size_t step = std::min(writeChunk, msg.Body.size() - off);
      if (Error e = raw_->Write(msg.Body.data() + off, step, deadline())) return e;
    }
  }
  return {};
}

Deadline Conn::ReadDeadline() const {
  int64_t ns = read_idle_ns_.load();
  return ns > 0 ? Clock::now() + std::chrono::nanoseconds(ns) : kNoDeadline;
}

Error Conn::Fill() {
  // Reset first so that after a failed read the buffer counts as empty.
  rpos_ = rend_ = 0;
  auto r = raw_->Read(rbuf_.data(), rbuf_.size(), ReadDeadline());
  if (!r.ok()) return r.error();
  rend_ = *r;
  return {};
}

Error Conn::ReadFull(uint8_t* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (rpos_ < rend_) {
      size_t k = std::min(n - done, rend_ - rpos_);
      std::memcpy(dst + done, rbuf_.data() + rpos_, k);
      rpos_ += k;
      done += k;
      continue;
    }
    Error e;
    // Once a buffer's worth or more is still needed, reading straight into dst saves a copy.
    if (n - done >= rbuf_.size()) {
      // Large reads bypass the buffer.
      auto r = raw_->Read(dst + done, n - done, ReadDeadline());
      if (r.ok()) {
        done += *r;
        continue;
      }
      e = r.error();
    } else {
      e = Fill();
      if (!e) continue;
    }
    // EOF after part of the request is a truncated frame; EOF before any byte passes through, so
    // Receive can report a close between frames.
    if (e.is(ErrEOF()) && done > 0) return ErrUnexpectedEOF();
    return e;
  }
  return {};
}

Result<Message> Conn::Receive() {
  uint8_t len[4];
  if (Error e = ReadFull(len, 4)) return e;
  const uint32_t n = uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3];
  if (n == 0 || n > maxHeaderLen)
    return Error::New(i18n::Tf("transport.frame.bad_head_len", n));

  std::string head(n, '\0');
  if (Error e = ReadFull(reinterpret_cast<uint8_t*>(head.data()), n))
    return e.is(ErrEOF()) ? ErrUnexpectedEOF() : e;
  auto h = DecodeHeader(head);
  if (!h.ok()) return i18n::TErrorf("transport.frame.parse_head_fail", h.error());

  Message msg;
  msg.Header = std::move(*h);
  const int64_t body_len = msg.Header.BodyLen;
  if (body_len < 0 || body_len > max_body_.load())
    return Error::New(i18n::Tf("transport.frame.bad_body_len", body_len));
  if (body_len == 0) return msg;

  const size_t total = size_t(body_len);
  Bytes& body = msg.Body;
  if (total <= bodyReadStep) {
    body.resize(total);
    if (Error e = ReadFull(body.data(), total)) return e.is(ErrEOF()) ? ErrUnexpectedEOF() : e;
    return msg;
  }
  // The announced length is only a claim: grow with what really arrives.
  body.reserve(bodyReadStep);
  size_t got = 0;
  while (got < total) {
    size_t step = std::min(bodyReadStep, total - got);
    // With 3.5 MiB announced, capacity goes 1, 2, then 3.5 MiB while 1 MiB is read per step, so a
    // peer that stops early has forced little more than what it sent.
    if (got + step > body.capacity())
      body.reserve(std::min(std::max(2 * body.capacity(), got + step), total));
    body.resize(got + step);
    if (Error e = ReadFull(body.data() + got, step)) return e.is(ErrEOF()) ? ErrUnexpectedEOF() : e;
    got += step;
  }
  return msg;
}

}  // namespace fv::transport
