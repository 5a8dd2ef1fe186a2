#pragma once

// The server side of one HTTP/2 connection as a machine without I/O: it is handed the bytes the
// client sent (receive), reports what they mean to its user (ServerEvents), takes the user's
// answers (send_headers, send_data, reset_stream, consume) and appends every frame it produces
// to one output buffer, which the user takes whole (take_output) and writes, so that all frames
// of one turn leave in one write.
//
// It does not decode header blocks: it assembles each block (HEADERS and its CONTINUATION
// frames, padding and priority removed) and hands it to the user, who decodes it and says
// whether that failed. Every block is handed over, those of streams it refuses too, since each
// block changes the decoder's table.
//
// Lifecycle: one per connection, made by the connection's owner once the peer chose HTTP/2;
// its first frames (SETTINGS and the connection window) are in the output at once. Used on
// the connection's thread only. After a connection error (or terminate) it produces and
// reports nothing more but the GOAWAY that says so, and the close of every stream left.
// Events are called from receive(), but for on_stream_closed, which the user's own calls that
// end a stream report too. Buffers are made once, at the start, or grow to
// their bound once; the table of stream records grows with the most streams open at once: the
// steady state does not allocate.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/http/h2/frame.hpp"
#include "kiv/http/limits.hpp"

namespace kiv::http::h2 {

// Values out of range are brought within it when the connection is made: the frame size to
// 16384..2^24-1, the windows to 65535..2^31-1 (a smaller stream window would catch clients
// that send a body before they see our SETTINGS), the streams and the remembered resets to
// MAX_TRACKED_STREAMS, the output to at least two frames.
struct ServerOptions {
  // Announced in SETTINGS.
  std::uint32_t max_concurrent_streams = H2_MAX_CONCURRENT_STREAMS;
  std::uint32_t initial_window_bytes = H2_INITIAL_WINDOW_BYTES;
  std::uint32_t max_frame_bytes = H2_MAX_FRAME_BYTES;
  std::uint32_t max_header_list_bytes = H2_MAX_HEADER_LIST_BYTES;
  // The receive window of the connection as a whole, raised from 65535 at the start.
  std::uint32_t connection_window_bytes = static_cast<std::uint32_t>(H2_CONNECTION_WINDOW_BYTES);
  // Streams this side reset whose late frames are forgiven, and for how long.
  std::size_t remembered_resets = 50;
  std::chrono::milliseconds reset_memory{1'000};
  // RST_STREAM frames from the client: a bucket of this many, refilled at this rate.
  std::uint64_t reset_burst = H2_RESET_BURST;
  std::uint64_t reset_rate_per_s = H2_RESET_RATE_PER_S;
  std::size_t max_continuations = H2_MAX_CONTINUATIONS;
  // The bytes of one header block as it arrives, before it is decoded: far above what a
  // header list within its limit needs, so that an oversized list can still be decoded and
  // answered, yet a bound on what an unfinished block holds.
  std::size_t max_header_block_bytes = 4 * std::size_t{H2_MAX_HEADER_LIST_BYTES};
  // Answers to the client's frames (SETTINGS and PING acknowledgements, resets) produced since
  // the user last took the output: more mean the client sends without reading.
  std::size_t max_unread_control_frames = H2_MAX_QUEUED_ACKS;
  // Frames that ask for work and carry no request since the last response was completed.
  std::size_t max_idle_frames = H2_MAX_IDLE_FRAMES;
  // Streams reset for the client's faults: a bucket of this many, refilled at this rate, so
  // that a connection that lives for days is not ended for a fault now and then.
  std::size_t max_error_resets = H2_MAX_ERROR_RESETS;
  std::uint64_t error_reset_rate_per_s = H2_ERROR_RESET_RATE_PER_S;
  // Entries of one SETTINGS frame: a client has six settings to say.
  std::size_t max_settings_entries = 32;
  // The output send_data fills up to: beyond it, it takes nothing until the user takes the
  // output, so that the windows a client opens wide do not decide what this side holds.
  std::size_t max_output_bytes = 256 * 1024;
};

// The bound of ServerOptions' stream counts: the table of streams is made for them at once.
inline constexpr std::uint32_t MAX_TRACKED_STREAMS = 4096;

// A bucket of `burst` tokens refilled at `rate_per_s`, on the times the machine is given: a
// burst a client may spend at once, and a rate it may keep up for as long as it likes.
struct TokenBucket {
  using Clock = std::chrono::steady_clock;
  std::uint64_t tokens = 0;
  Clock::time_point refill_at{};
  // Takes one token; false when none is left.
  bool take(Clock::time_point now, std::uint64_t burst, std::uint64_t rate_per_s) noexcept;
};

// The client's settings as they stand.
struct PeerSettings {
  std::uint32_t header_table_size = 4096;
  std::uint32_t enable_push = 1;
  std::uint32_t max_concurrent_streams = 0xffffffff;
  std::uint32_t initial_window_size = DEFAULT_WINDOW;
  std::uint32_t max_frame_size = MIN_MAX_FRAME_SIZE;
  std::uint32_t max_header_list_size = 0xffffffff;
};

// What a header block is to the stream it arrived on.
enum class BlockKind : std::uint8_t {
  Request,   // opens a new stream: the request's head
  Trailers,  // ends a stream whose head came before
  // Of a stream refused or already reset: decode it for the table, then drop it. It comes
  // without the user's record, maybe after the stream's close.
  Discard,
};

// The user's side. Called from receive(), in the order of the frames, and on_stream_closed
// also from the user's own calls that end a stream. `user` is what the user attached to the
// stream with set_stream_user (null until then), so that it needs no table of its own.
class ServerEvents {
 public:
  // A complete header block. False when it does not decode: the connection then ends with
  // COMPRESSION_ERROR. The view is valid during the call only.
  virtual bool on_header_block(std::uint32_t stream_id, void* user,
                               std::span<const std::uint8_t> block, BlockKind kind,
                               bool end_stream) = 0;
  // Request body bytes (maybe none, with the end). They count against the windows until the
  // user gives them back with consume(). The view is valid during the call only.
  virtual void on_data(std::uint32_t stream_id, void* user, std::span<const std::uint8_t> data,
                       bool end_stream) = 0;
  // A stream the user knows of is gone without its answer: reset by the client (by_peer) or
  // by this machine for a fault of the client on it. Resets the user asked for are not
  // reported.
  virtual void on_stream_reset(std::uint32_t stream_id, void* user, ErrorCode code,
                               bool by_peer) = 0;
  // The record of a stream whose request was reported is gone, for whatever reason: both
  // sides ended it, it was reset either way, or the connection ended (then for every stream
  // left, as the last events). Exactly once per request; nothing about the stream follows.
  virtual void on_stream_closed(std::uint32_t /*stream_id*/, void* /*user*/) {}
  // The client's settings changed (send windows of every stream may have moved with them).
  virtual void on_settings(const PeerSettings&) {}
  // The client will open no more streams than `last_stream_id`; its open ones go on.
  virtual void on_goaway(std::uint32_t /*last_stream_id*/, ErrorCode,
                         std::span<const std::uint8_t> /*debug*/) {}
  // The send window of a stream (or of the connection: stream 0, user null) grew.
  virtual void on_window_open(std::uint32_t /*stream_id*/, void* /*user*/) {}

 protected:
  ~ServerEvents() = default;
};

class ServerConnection {
 public:
  using Clock = std::chrono::steady_clock;

  ServerConnection(ServerEvents& events, const ServerOptions& options = {});
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Takes bytes from the client, whole frames or any part of them. `now` times the reset
  // rate and the memory of reset streams. An error ends the connection: the output then
  // holds a GOAWAY with its code (none for a client that did not speak HTTP/2), and every
  // later call returns the same error.
  Expected<void, H2Error> receive(std::span<const std::uint8_t> bytes, Clock::time_point now);

  // Attaches the user's own record to a stream the user was told of; it comes back in every
  // event about the stream. False when the stream is gone.
  bool set_stream_user(std::uint32_t stream_id, void* user) noexcept;

  // The user's answers. Each returns false (and sends nothing) when the stream cannot take it:
  // unknown, reset, already ended by this side, or the connection is over. A response that
  // ends while the request body is still coming ends the stream: RST_STREAM NO_ERROR tells
  // the client to stop sending it.
  bool send_headers(std::uint32_t stream_id, std::span<const std::uint8_t> block, bool end_stream);
  // Sends what the windows allow of `data`, in frames of the client's frame size; returns the
  // bytes taken. The end of the stream goes with the last byte only when all of `data` was
  // taken (an empty `data` with the end always goes).
  std::size_t send_data(std::uint32_t stream_id, std::span<const std::uint8_t> data,
                        bool end_stream);
  // DATA without a copy: room in the output for up to `max` bytes of the stream's body (one
  // frame: bounded by the windows, the client's frame size and the output's bound; empty when
  // nothing may be sent), which the user fills, a file read straight into it, and then sends
  // with commit_data. Nothing else may be called on the machine between the two.
  std::span<std::uint8_t> prepare_data(std::uint32_t stream_id, std::size_t max);
  // The same for several frames at once, so that one read fills them all: up to `max` bytes
  // in frames of the client's frame size, at most rooms.size() of them, laid out in the output
  // as they will be sent; frame i's payload is rooms[i] (only the last may be shorter than
  // the frame size). Returns the count of frames (0: nothing may be sent).
  std::size_t prepare_data_frames(std::uint32_t stream_id, std::size_t max,
                                  std::span<std::span<std::uint8_t>> rooms);
  // Sends the first `bytes` of the room prepare_data (or prepare_data_frames) gave, with the
  // end of the stream when asked: of several frames, those the bytes reach, the last of them
  // cut to its part. 0 bytes gives the room up (and sends an empty end when asked). False
  // when the stream cannot take it, or `bytes` passes the room: then nothing is sent.
  bool commit_data(std::uint32_t stream_id, std::size_t bytes, bool end_stream);
  // What send_data would take now: the smaller of the stream's and the connection's windows,
  // and of the room left in the output (max_output_bytes).
  std::size_t send_window(std::uint32_t stream_id) const noexcept;
  // The connection's own send window, which every stream shares: at or below 0, no stream
  // may send until the client opens it (on_window_open for stream 0).
  std::int64_t connection_send_window() const noexcept { return conn_send_window_; }
  // False when the stream is gone, or when this reset was one too many of the resets for the
  // client's faults and ended the connection (closed() then says so).
  bool reset_stream(std::uint32_t stream_id, ErrorCode code);
  // The user is done with `bytes` of the stream's request body: they go back to the client's
  // windows once enough have come together. The stream may be gone already.
  void consume(std::uint32_t stream_id, std::size_t bytes);

  // The graceful drain: GOAWAY with the largest stream id and a PING; its answer (or
  // finish_drain, when the user's patience ends) sends GOAWAY with the last stream taken.
  // Streams taken until then are served; later ones are refused.
  void shutdown();
  void finish_drain();
  // Ends the connection now with GOAWAY and `code`.
  void terminate(ErrorCode code);

  // Hands over every frame produced so far: `spare` (a buffer the user wrote before, or an
  // empty one) becomes the machine's output buffer, and the output becomes `spare`, so that
  // both keep their capacity and the bytes handed over stay put while they are written, however
  // much is produced meanwhile. The count of unread answers starts again here: the user takes
  // the output when the previous write completed, so the client is reading.
  void take_output(OutputBytes& spare) noexcept;
  std::size_t output_bytes() const noexcept { return out_.size(); }
  std::size_t output_capacity() const noexcept { return out_.capacity(); }
  // What the machine's buffers hold allocated: for tests and fuzzing of its bounds.
  std::size_t held_bytes() const noexcept {
    return out_.capacity() + partial_.capacity() + block_.capacity();
  }

  // Nothing more will happen: the connection failed or was terminated, or it drained and its
  // last stream is gone. The output may still hold frames to write.
  bool finished() const noexcept;
  bool closed() const noexcept { return error_.has_value(); }
  std::size_t open_streams() const noexcept { return open_; }
  // The last stream taken: what every GOAWAY names. Streams refused are not counted.
  std::uint32_t last_stream_id() const noexcept { return last_accepted_; }
  // A GOAWAY was sent: by the drain, or by the end of the connection.
  bool draining() const noexcept { return drain_ != Drain::None || error_.has_value(); }
  // The drain's PING is out and its answer (or finish_drain) has not come yet.
  bool awaiting_drain_ping() const noexcept {
    return drain_ == Drain::AwaitingPing && !error_.has_value();
  }
  const PeerSettings& peer_settings() const noexcept { return peer_; }

 private:
  // A slot of the table, which every connection keeps whole: its fields are ordered to leave
  // no padding.
  struct Stream {
    std::uint32_t id = 0;            // 0: a free slot
    std::uint32_t recv_unacked = 0;  // consumed, not yet announced in WINDOW_UPDATE
    std::int64_t send_window = 0;
    std::int64_t recv_window = 0;
    // DATA bytes sent on the stream that the client has not yet given back with a stream
    // WINDOW_UPDATE: an update within them returns credit and asks for no work.
    std::uint64_t sent_unreturned = 0;
    void* user = nullptr;
    bool remote_closed = false;
    bool local_closed = false;
  };
  struct Reset {
    std::uint32_t id = 0;
    Clock::time_point at{};
  };
  enum class Drain : std::uint8_t { None, AwaitingPing, Final };

  Stream* find(std::uint32_t id) noexcept;
  const Stream* find(std::uint32_t id) const noexcept;
  // Null when the table would have to grow and there is no memory for it.
  Stream* insert(std::uint32_t id) noexcept;
  // Moves every record into a table of `slots` (a power of two, more than twice the open
  // streams); false, with the table unchanged, when there is no memory for it.
  bool resize_table(std::size_t slots) noexcept;
  void erase(Stream* s) noexcept;
  bool remembered(std::uint32_t id) const noexcept;
  void remember(std::uint32_t id);

  // One whole frame; false once the connection has failed.
  bool handle(const FrameHeader& h, std::span<const std::uint8_t> payload);
  bool admit(const FrameHeader& h);
  bool on_data(const Frame& f);
  // DATA in two steps, so that a frame split across reads is passed on in pieces: the frame's
  // checks and windows, then its bytes as they come.
  bool begin_data(const FrameHeader& h, std::size_t payload_bytes);
  bool begin_split_data(const FrameHeader& h, std::uint8_t pad);
  bool data_piece(std::span<const std::uint8_t> bytes, bool last);
  bool on_headers(const Frame& f);
  bool on_continuation(const Frame& f);
  bool deliver(std::uint32_t id, std::span<const std::uint8_t> block, BlockKind kind,
               bool end_stream);
  bool on_settings(const Frame& f);
  bool on_window_update(const Frame& f);
  bool on_rst_stream(const Frame& f);
  bool on_ping(const Frame& f);
  // A stream-level fault of the client: the stream is reset and, when the user knew it, told.
  bool stream_error(std::uint32_t id, H2Error error, bool known);
  bool idle_frame();
  // An update of `increment` takes back credit from `unreturned` (DATA sent and not yet given
  // back); what goes beyond it opens a window with nothing owed and counts as an idle frame.
  bool returns_credit(std::uint64_t& unreturned, std::uint32_t increment);
  bool control_frame();
  void send_reset(std::uint32_t id, ErrorCode code);
  bool count_error_reset(ErrorCode code);
  bool fail(H2Error error);
  void give_back(Stream* s, std::size_t bytes);
  void close_local(Stream* s);
  void close_all() noexcept;
  void final_goaway();
  bool taking_streams() const noexcept;
  std::size_t max_block_bytes() const noexcept;
  std::size_t output_room() const noexcept;

  ServerEvents& events_;
  ServerOptions options_;
  PeerSettings peer_;
  OutputBytes out_;
  std::vector<std::uint8_t> partial_;  // a frame split across receive calls (of DATA: its head)
  std::vector<std::uint8_t> block_;    // a header block split across frames
  std::vector<Stream> table_;          // open addressing, linear probing; a power of two
  std::vector<Reset> resets_;          // a ring, the oldest overwritten
  std::size_t next_reset_ = 0;
  std::size_t open_ = 0;
  std::size_t preface_seen_ = 0;
  bool settings_seen_ = false;
  // The highest stream id the client used (below it, ids are closed; above, idle), and the
  // highest stream this side took (named in every GOAWAY).
  std::uint32_t last_seen_ = 0;
  std::uint32_t last_accepted_ = 0;
  // The DATA frame passing in pieces: its stream (0: its bytes are dropped), whether it ends
  // the stream, its bytes still to come and the padding after them.
  std::uint32_t data_stream_ = 0;
  bool data_end_ = false;
  std::size_t data_body_left_ = 0;
  std::size_t data_pad_left_ = 0;
  // The header block in progress: its stream (0: none), what it is, how many frames so far.
  std::uint32_t block_stream_ = 0;
  BlockKind block_kind_ = BlockKind::Request;
  bool block_end_stream_ = false;
  std::size_t block_frames_ = 0;
  std::int64_t conn_send_window_ = DEFAULT_WINDOW;
  std::int64_t conn_recv_window_ = DEFAULT_WINDOW;
  std::uint32_t conn_recv_unacked_ = 0;
  // The room prepare_data made: where its frame starts in the output, for which stream, and
  // how large (prepared_stream_ 0: none).
  std::size_t prepared_at_ = 0;
  std::size_t prepared_bytes_ = 0;
  std::size_t prepared_frame_ = 0;  // the payload of each of its frames but the last
  std::uint32_t prepared_stream_ = 0;
  // DATA bytes sent that the client has not yet given back with a connection WINDOW_UPDATE:
  // an update within them returns credit and asks for no work.
  std::uint64_t conn_sent_unreturned_ = 0;
  // The same of streams that are gone: a client returns credit for what it read after the
  // stream closed (this side closes it as soon as its last frame is out), and that is no
  // flood. Pooled, since the stream records are gone: an update on a closed stream is
  // forgiven while it returns no more than these streams were sent.
  std::uint64_t closed_sent_unreturned_ = 0;
  std::size_t idle_frames_ = 0;
  std::size_t unread_control_ = 0;
  TokenBucket reset_tokens_;
  TokenBucket error_reset_tokens_;
  Clock::time_point now_{};
  Drain drain_ = Drain::None;
  bool peer_goaway_ = false;  // with no stream left, the connection is done
  std::optional<H2Error> error_;
};

}  // namespace kiv::http::h2
