#pragma once

// The serving side of one HTTP/2 connection (see http2_session.hpp for the behaviour): the
// connection machine (h2::ServerConnection: frames, stream states, windows, the flood limits)
// with its header coders, the streams and their request tasks, the bound on response bytes
// held, the sending of response bodies round-robin as windows allow, and the drain. It knows
// nothing of the byte stream: H2Connection feeds it what arrives (receive) and writes what it
// produces (produce); the rest of the template is the waiting.
//
// Lifecycle: made shared by H2Connection (this is its base); every runner task (and its
// completion) holds a reference, and so does the deadline's pending timer wait. Everything runs on
// the connection's thread; the machine's events come from receive() and from the calls this
// side makes on it (a stream it ends, or resets, is reported closed at once).

#include <asio/cancellation_signal.hpp>
#include <asio/execution_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/http/deadline.hpp"
#include "kiv/http/h2/connection.hpp"
#include "kiv/http/h2/hpack.hpp"
#include "kiv/http/http2_session.hpp"
#include "kiv/http/message.hpp"
#include "kiv/http/piece_buffer.hpp"
#include "kiv/http/response_writer.hpp"

namespace kiv::http::detail {

// Response bytes that one connection may hold in memory for its streams beside the batch
// being written: what in-memory bodies and streamed bodies' current pieces still have to
// put in frames. At or above it, no further request's handler starts and no streamed body
// fetches its next piece until the client's windows let the held bytes go. A client that
// opens many streams with tiny windows would otherwise make the server keep every answer.
// Before a handler starts, the state that the sources of answers under way keep while they
// live (a compressor's, some 256 KiB) counts too, so that a few compressing streams fill the
// bound; it does not hold back their own pieces, which they need to end.
inline constexpr std::size_t H2_MAX_HELD_RESPONSE_BYTES = 2 * 1024 * 1024;

// Streams this side reset whose late frames are forgiven, and for how long.
inline constexpr std::size_t H2_REMEMBERED_RESETS = 50;
inline constexpr std::chrono::milliseconds H2_RESET_MEMORY_MS{1'000};

// Wakes one waiting coroutine, at once or at a time; a wake that comes before the wait is
// not lost. Follows the manual clock when there is one.
class Waiter {
 public:
  using Clock = Deadline::Clock;
  Waiter(Executor executor, ManualClock* clock)
      : timer_(executor, SteadyTimer::time_point::max()), clock_(clock) {}
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Until woken, or until `at` (time_point::max(): no limit). True when the time has come
  // without a wake.
  Task<bool> wait(Clock::time_point at);
  void wake() noexcept;
  Clock::time_point now() const noexcept {
    return clock_ != nullptr ? clock_->now() : Clock::now();
  }

 private:
  SteadyTimer timer_;
  ManualClock* clock_;
  bool signalled_ = false;
  bool waiting_ = false;
};

// Where a header block of this side is made, and a field name lower-cased for it: a block is
// encoded and handed to the machine (which copies it) with no wait between, so the connections
// of a thread share them rather than each keep their room.
struct H2HeaderScratch {
  h2::OutputBytes block;
  std::string name;
};
H2HeaderScratch& h2_header_scratch() noexcept;

// The last response head a connection coded without changing its encoder's table, with what
// it was made from: an answer made from the same (the same resource asked for again, within
// the same second when the date is the engine's) is sent as the same bytes without coding it
// again. Only small heads are kept.
struct H2RepeatedHead {
  static constexpr std::size_t MAX_BYTES = 1024;  // of the fields' text, and of the block
  Fields fields;
  h2::OutputBytes block;
  std::uint64_t encoder_state = 0;
  std::uint64_t length = 0;
  std::uint16_t status = 0;
  ResponsePlan::Framing framing = ResponsePlan::Framing::None;
  bool send_body = false;
  std::uint8_t date_len = 0;  // 0: the fields carried their own date
  char date[32];              // the date the engine added
  bool matches(std::uint16_t code, const ResponsePlan& plan, const Fields& given,
               std::uint64_t state) const noexcept;
};

// Buffers for batched frames, kept per thread while connections are idle.
h2::OutputBytes take_write_buffer();
void give_back_write_buffer(h2::OutputBytes buffer) noexcept;
// The room of the buffers that wait in the thread's pool.
std::size_t pooled_write_bytes() noexcept;

class H2Core;
struct H2Stream;

// The stream records that the HTTP/2 connections of one event loop are not using: an idle
// connection gives its spare records here, and a connection whose spares are used up takes
// them back before it allocates, so that neither an idle connection holds records nor a busy
// one pays an allocation per request. A record keeps its buffers' room (its head's text and
// fields, its answer's fields) and, when its waits follow the real clock, its timer, which
// belongs to the loop; the records go with the loop.
class H2StreamPool final : public asio::execution_context::service {
 public:
  static constexpr std::size_t MAX_STREAMS = 64;
  static asio::execution_context::id id;

  explicit H2StreamPool(asio::execution_context& context);
  ~H2StreamPool() override;
  static H2StreamPool& of(const Executor& executor);

  std::unique_ptr<H2Stream> take() noexcept;
  // Keeps the `count` records linked from `first` to `last` (through list_next), and frees
  // what passes MAX_STREAMS.
  void keep(H2Stream* first, H2Stream* last, std::size_t count) noexcept;
  std::size_t size() const noexcept { return count_; }
  // Frees every kept record (the loop's end; tests that measure a connection alone).
  void clear() noexcept;

 private:
  void shutdown() override {
    shut_down_ = true;
    clear();
  }

  H2Stream* head_ = nullptr;  // linked through list_next
  std::size_t count_ = 0;
  bool shut_down_ = false;
};

// Runs the request tasks of complete streams one after another inside one spawned task: a
// handler that answers without waiting costs no task of its own, and the streams that one
// read brings in share one spawn. A handler that waits keeps its runner, and the streams
// behind it go on in another.
//
// Lifecycle: owned by the core for the connection's life; taken when a runner task is
// spawned, and free again only once that task's completion has run, since the task's
// cancellation state lives in `cancel`.
struct H2Runner {
  // Bound to the runner's task: emitted when the stream it serves closes under it.
  asio::cancellation_signal cancel;
  bool cancelled = false;  // its task's cancellation state stays set: it takes no more streams
  bool busy = false;
};

// Which of the core's lists a stream is on: at most one at a time.
enum class H2List : std::uint8_t {
  None,
  Held,         // complete, its handler held back while the connection holds too much
  Ready,        // produce() visits it for body bytes
  ConnBlocked,  // its body waits for the connection's send window alone
};

// A list of streams linked through the streams themselves, so that adding, taking the first
// and removing any stream cost the same however many streams wait.
class H2StreamList {
 public:
  explicit H2StreamList(H2List which) noexcept : which_(which) {}
  bool empty() const noexcept { return head_ == nullptr; }
  void push_back(H2Stream& s) noexcept;
  H2Stream* pop_front() noexcept;
  void remove(H2Stream& s) noexcept;
  // Moves every stream of `from` to the end of this list, in order.
  void take_all(H2StreamList& from) noexcept;
  void clear() noexcept;

 private:
  H2Stream* head_ = nullptr;
  H2Stream* tail_ = nullptr;
  H2List which_;
};

// One request and its response. The BodyReader of its request.
//
// Lifecycle: owned by the core's table while the stream lives; then kept as a spare by the
// connection while other streams are open, and by the event loop's pool (H2StreamPool) once
// none is, so that an idle connection holds no stream record and a busy one makes none.
struct H2Stream final : BodyReader {
  H2Stream() = default;

  // Made the stream of `owner`, whose executor its waits run on.
  void bind(H2Core& owner, Executor executor, ManualClock* clock) {
    core = &owner;
    waiter.emplace(executor, clock);
  }
  // Without its timer, for a pool that outlives the manual clock its waits followed.
  void unbind() noexcept {
    core = nullptr;
    waiter.reset();
  }
  bool bound() const noexcept { return waiter.has_value(); }

  // Ready for another stream, keeping what it has allocated (but no body piece).
  void recycle(std::uint32_t stream_id) noexcept;

  // The request body's pieces (see body_pieces).
  // Adds received bytes: into the last piece's room, then into pieces taken from the pool.
  void store_body(std::span<const std::uint8_t> data);
  // Where the front piece's bytes end: the last piece is filled to body_fill.
  std::size_t front_end() const noexcept {
    return body_head + 1 == body_pieces.size() ? body_fill : PIECE_BYTES;
  }
  // Whether bytes have arrived that the handler has not been handed.
  bool body_unread() const noexcept {
    return body_head < body_pieces.size() && body_at < front_end();
  }
  // The front piece's bytes not handed out yet, now handed out.
  std::string_view lend_body() noexcept;
  // Gives back to the pool the pieces whose bytes have all been handed out, once the handler
  // is done with them.
  void drop_read_pieces() noexcept;
  // Gives every piece back.
  void clear_body() noexcept;

  // BodyReader.
  Task<Expected<std::string_view, BodyError>> read() override;
  std::optional<std::uint64_t> declared_length() const noexcept override {
    if (head.framing == BodyFraming::Length) return head.content_length;
    return std::nullopt;
  }
  bool at_end() const noexcept override { return body_end && !body_unread(); }
  std::uint64_t bytes_read() const noexcept override { return body_read; }

  struct Text {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  std::string_view view(Text t) const noexcept { return {arena.data() + t.offset, t.length}; }

  H2Core* core = nullptr;
  std::uint32_t id = 0;
  std::size_t slot = 0;  // where the core's table of streams holds it

  // The request head: names and values in `arena`, views made once the head is complete.
  std::string arena;
  std::vector<std::pair<Text, Text>> field_texts;
  std::vector<HeaderField> fields;
  Text method, path, authority, host;
  bool has_method = false, has_scheme = false, has_path = false, has_authority = false,
       has_host = false;
  // What the checks of the head need to know beside the fields themselves.
  bool fields_begun = false;  // a regular field came: no pseudo-header may follow
  bool method_connect = false, method_options = false;
  bool scheme_http = false;  // "http" or "https": :path must then be a path (or "*")
  bool path_regular = false, path_asterisk = false;
  bool malformed = false;  // a field broke the rules: the stream is refused
  bool resetting = false;  // reset by this side: nothing more is sent for it
  std::size_t cookies = 0;
  bool too_large = false;  // the header list passed its bound: answered 431
  std::optional<std::uint64_t> content_length;
  std::uint64_t body_received = 0;  // DATA bytes, counted against content_length
  bool expect_continue = false;
  RequestHead head;

  // The request body, in pooled pieces (piece_buffer.hpp) in arrival order: from
  // `body_pieces[body_head]`, read from `body_at`, to the last, filled to `body_fill`. A DATA
  // frame goes into the last piece's room before a new piece is taken, so a body trickled in
  // small frames holds one buffer, not one per frame; a piece goes back to the pool once the
  // handler has read all of it and asks for more. So a stream holds the bytes it was sent and
  // has not given back to the window, in full pieces, beside one piece being filled and the
  // one the handler reads: never a buffer's kept capacity.
  std::vector<PieceBuffer> body_pieces;
  std::size_t body_head = 0;
  std::size_t body_at = 0;       // in the front piece: the first byte not handed out
  std::size_t body_fill = 0;     // in the last piece: the bytes written
  std::size_t lent = 0;          // handed out by the last read(): given back at the next
  std::uint64_t unconsumed = 0;  // received, not yet given back to the client's window
  std::uint64_t body_read = 0;
  bool body_end = false;
  bool body_wanted = true;  // false once the handler is done: arriving bytes are dropped
  bool continue_sent = false;
  std::optional<BodyError::Kind> body_failure;

  // The response, and the body piece that frames are cut from. A file is read straight into
  // the frames as they are made: it has no piece.
  Response response;
  std::string_view piece;
  std::size_t piece_taken = 0;
  std::size_t held = 0;  // of the piece, what counts against the connection's held bytes
  // What the body's source keeps beside its pieces (a compressor's state), counted against
  // the held bytes for as long as the source lives.
  std::size_t state_held = 0;
  bool last_piece = false;
  bool awaiting_budget = false;  // the task waits for the held bytes to fall below the bound
  std::uint64_t fetched = 0;
  std::optional<std::uint64_t> declared;
  int file = -1;  // the FileBody's descriptor, owned by `response`
  std::uint64_t file_offset = 0;
  std::uint64_t file_left = 0;
  bool responded = false;
  bool end_sent = false;  // the response's last frame is out: its close is no reset
  // The list the stream is on, and its links there.
  H2List send_list = H2List::None;
  H2Stream* list_prev = nullptr;
  H2Stream* list_next = nullptr;
  Waiter::Clock::time_point progress_at{};

  // Lifecycle.
  bool open = true;      // the machine still has the stream
  bool counted = false;  // its head is complete: it counts among the open streams
  bool task_running = false;
  bool task_started = false;  // the task has begun: a reset now finds work under way
  bool peer_reset = false;
  bool counted_reset = false;  // reset by the client before its task began
  bool abandoned = false;      // reset by the client while its task runs
  // The request task waits here for body bytes and for its response to move; there while the
  // stream is bound to a connection.
  std::optional<Waiter> waiter;
  // The runner whose task serves this stream, while it does: cancelled when the stream closes
  // under the task (a reset from either side, the connection's end), so that what the task
  // awaits ends at once.
  H2Runner* runner = nullptr;
};

class H2Core : public std::enable_shared_from_this<H2Core>, private h2::ServerEvents {
 public:
  H2Core(Executor executor, Handler& handler, asio::ip::tcp::endpoint peer,
         const Http2Options& options);
  virtual ~H2Core();
  H2Core(const H2Core&) = delete;
  H2Core& operator=(const H2Core&) = delete;

  void shutdown();
  std::uint64_t requests() const noexcept { return requests_; }

 protected:
  // Makes pending I/O of the byte stream complete at once.
  virtual void cancel_io() noexcept = 0;

  // The connection machine and the server's first frames; false when it cannot be made.
  bool start();
  // Hands received bytes to the machine; false when the connection must end at once (not
  // HTTP/2, or a client that reads none of the answers to its frames). Other errors of the
  // client end it after the GOAWAY that says so.
  bool receive(const char* data, std::size_t size);
  // Fills the machine's output with response bodies up to about H2_WRITE_BATCH_BYTES, then
  // swaps it with `out` (whose bytes were written): `out` holds every frame produced since
  // the last call. False on a fatal error.
  bool produce(h2::OutputBytes& out);
  bool wants_read() const noexcept;
  bool wants_write() const noexcept;
  // Nothing more to write: the machine is done and nothing is left to write, or reading is
  // over and nothing is left to write.
  bool finished(bool reading_over) const noexcept;
  // Starts the request tasks of the streams that are ready to begin: called once the bytes
  // of a read have been handed to the machine, so that no handler runs inside its events and
  // a stream that the same read resets is seen closed when its task begins.
  void launch();
  // Marks every stream closed and wakes its task; frees the machine.
  void end();
  Task<void> wait_for_tasks();
  // The machine's output buffer has a batch's room once the writer has swapped buffers with
  // it. While the connection is idle (nothing to write) that buffer goes back to the
  // thread's pool, and the next read lends the machine one again, so that an idle connection
  // holds no batch buffer.
  void park_output() noexcept;
  // Lets go of the head kept for answers that repeat (see H2RepeatedHead), as an idle
  // connection does.
  void forget_repeated_head() noexcept { repeated_.reset(); }
  void unpark_output();
  static void expire(void* self) noexcept { static_cast<H2Core*>(self)->on_deadline(); }
  void wake_writer() noexcept { writer_.wake(); }

  const Executor executor_;
  Handler& handler_;
  const asio::ip::tcp::endpoint peer_;
  const Http2Options options_;
  Deadline deadline_;
  Waiter writer_;  // the write loop waits here for frames to send
  // The connection's run waits here for the write loop's end, and then for the request tasks'
  // (one waiter for both: it waits for one at a time, and each wait checks what it waits for).
  Waiter ends_;
  bool ended_ = false;
  bool goaway_sent_ = false;
  bool lingering_ = false;

 private:
  friend struct H2Stream;

  // The machine's events; `user` is the stream's H2Stream.
  bool on_header_block(std::uint32_t stream_id, void* user, std::span<const std::uint8_t> block,
                       h2::BlockKind kind, bool end_stream) override;
  void on_data(std::uint32_t stream_id, void* user, std::span<const std::uint8_t> data,
               bool end_stream) override;
  void on_stream_reset(std::uint32_t stream_id, void* user, h2::ErrorCode code,
                       bool by_peer) override;
  void on_stream_closed(std::uint32_t stream_id, void* user) override;
  void on_settings(const h2::PeerSettings& settings) override;
  void on_window_open(std::uint32_t stream_id, void* user) override;

  H2Stream* open_stream(std::uint32_t id);
  void add_field(H2Stream& s, const h2::DecodedField& field);
  // What one field of a request's header block is to the head, or Refused when it may not
  // stand where it does; notes what the head's own checks need.
  enum class FieldKind : std::uint8_t {
    Refused,
    Method,
    Path,
    Scheme,  // checked, not kept
    Authority,
    Host,
    Expect,
    Cookie,
    Other,
  };
  static FieldKind classify_field(H2Stream& s, const h2::DecodedField& field) noexcept;
  static bool trailer_allowed(std::string_view name, std::string_view value) noexcept;
  // The pseudo-headers the request needs are there and agree with each other.
  static bool head_complete(H2Stream& s) noexcept;
  // The body broke the request's framing (its length, or its trailers): the stream is reset
  // and the handler's reads fail. The stream may be gone afterwards.
  void malformed_body(H2Stream& s) noexcept;
  void body_ended(H2Stream& s) noexcept;
  // The head is complete: checked, made into a RequestHead, and its task made ready to begin.
  // A refused stream may be gone afterwards.
  void request_ready(H2Stream& s, bool end_stream);
  // The next stream whose task begins: held-back ones first, in arrival order, while the
  // held bytes are below the bound; then fresh ones, each held back when the connection
  // holds too many response bytes (or others wait before it). The decision is made when the
  // task would begin rather than when the head arrived: a burst of requests whose handlers
  // answer at once is held back as soon as their answers fill the bound.
  H2Stream* next_ready() noexcept;
  void unqueue(H2Stream& s) noexcept;
  // Serves `first`, then the streams next_ready() gives, until one waits or none is left.
  static Task<void> run_streams(std::shared_ptr<H2Core> self, H2Runner* runner, H2Stream* first);
  // The piece a stream's body is framed from next; its bytes count as held.
  void set_piece(H2Stream& s, std::string_view piece) noexcept;
  void release(H2Stream& s, std::size_t bytes) noexcept;
  // The body source's own state counts from when the answer starts; it stops counting when
  // the source ends, or the stream.
  void hold_state(H2Stream& s, const StreamBody& body) noexcept;
  void release_state(H2Stream& s) noexcept;
  // `pieces` bytes of pieces and `state` bytes of sources' state fewer: past the bound, what
  // waited for them goes on.
  void let_go(std::size_t pieces, std::size_t state) noexcept;
  // What the connection holds for the client counts whole: the streams' pieces, the frames
  // produced and not yet taken by the writer, and the batch it is writing. A client whose
  // socket takes nothing would otherwise let answers that need no piece (HEAD, 204, errors)
  // pile up as frames without end.
  bool over_budget() const noexcept {
    return held_bytes_ + writing_bytes_ + (conn_ ? conn_->output_bytes() : 0) >=
           H2_MAX_HELD_RESPONSE_BYTES;
  }
  // Whether a further handler waits: the same, with the sources' state (a compressor's) of the
  // answers under way.
  bool handlers_over_budget() const noexcept {
    return held_bytes_ + state_bytes_ + writing_bytes_ + (conn_ ? conn_->output_bytes() : 0) >=
           H2_MAX_HELD_RESPONSE_BYTES;
  }
  // Below the bound again: waiting bodies and queued requests go on.
  void budget_freed() noexcept;
  bool make_head(H2Stream& s);
  void stream_closed(H2Stream& s);
  void free_stream(H2Stream& s) noexcept;
  // The spare streams go to the loop's pool, which frees what passes its bound.
  void give_back_spares() noexcept;
  // Gives `bytes` of a stream's body back to the client's window.
  void give_back(H2Stream& s, std::uint64_t bytes) noexcept;
  void drop_body(H2Stream& s) noexcept;
  // The stream is gone afterwards unless its task runs.
  void reset_stream(H2Stream& s, h2::ErrorCode code) noexcept;
  void terminate(h2::ErrorCode code) noexcept;
  void begin_drain() noexcept;
  void final_goaway() noexcept;
  void update_idle() noexcept;
  void on_deadline() noexcept;
  bool window_starved(const H2Stream& s) const noexcept;

  // The request task of one stream; runs inside a runner, which keeps this core alive.
  Task<void> serve_stream(H2Stream& s);
  // Sends the response's HEADERS and queues its body; true when a streamed body still has
  // pieces to fetch.
  bool respond(H2Stream& s);
  Task<void> stream_body(H2Stream& s);
  void cancel_task(H2Stream& s) noexcept;
  // The response's header block, in `block`.
  void encode_response_headers(H2Stream& s, const ResponsePlan& plan, h2::OutputBytes& block);
  void remember_head(std::uint16_t status, const ResponsePlan& plan, const Fields& fields,
                     std::string_view date, const h2::OutputBytes& block);
  Task<bool> next_piece(H2Stream& s);
  // A response with body bytes not yet framed.
  static bool sending(const H2Stream& s) noexcept;
  // Whether produce() has something of the stream's body to frame (windows aside).
  static bool body_ready(const H2Stream& s) noexcept;
  // Puts the stream among those produce() visits, when its body has bytes ready; a stream
  // that waits for the connection's window stays where it is until that opens.
  void queue_body(H2Stream& s) noexcept;
  // The client's settings moved every stream's window.
  void queue_every_body() noexcept;
  // The connection's window opened: the streams that waited for it alone go on.
  void queue_conn_blocked() noexcept;
  void unlist(H2Stream& s) noexcept;
  // Frames up to one frame of the stream's body (a file's, several) within `budget` bytes,
  // frame headers included (more than one header's worth); true when the stream
  // has more to send and window to send it. A stream that the connection's window stops is
  // put among those that wait for it. The stream may be gone afterwards when false.
  bool send_body(H2Stream& s, std::size_t budget);
  // After a frame of the stream's body, or none: more to send now, or, when the connection's
  // window is what stops it, on the list of those waiting for it.
  bool may_send_more(H2Stream& s) noexcept;
  // One task per connection, from when an answer first waits for a window while answers are
  // sending, resets those that the client's window has kept from moving for the send time-out.
  // It ends once no stream is open: an idle connection keeps neither its frame nor a timer for
  // it. Out of memory, it is not begun (the next answer that waits tries again).
  void watch_windows() noexcept;
  static Task<void> watch_windows(std::shared_ptr<H2Core> self);

  std::optional<h2::ServerConnection> conn_;
  h2::HpackDecoder decoder_;
  h2::HpackEncoder encoder_;
  std::unique_ptr<H2RepeatedHead> repeated_;  // made by the first head worth keeping
  // The time of the last read or write batch: how far responses have come is measured in
  // these, so that a frame costs no clock read. The send time-out is far longer than a batch.
  Waiter::Clock::time_point tick_{};
  std::vector<std::unique_ptr<H2Stream>> streams_;
  H2StreamPool& pool_;  // the loop's spare stream records
  // Streams kept for the next requests while others are open, linked through list_next: the
  // last stream's end gives them all to the loop's pool (give_back_spares).
  H2Stream* spare_ = nullptr;
  H2Stream* spare_tail_ = nullptr;
  // Streams whose head is complete and whose task has not begun, in arrival order, from
  // fresh_head_ on.
  std::vector<H2Stream*> fresh_;
  std::size_t fresh_head_ = 0;
  H2StreamList queued_{H2List::Held};  // in arrival order
  std::vector<std::unique_ptr<H2Runner>> runners_;
  // Streams with body bytes to frame and window to frame them, visited round-robin; and
  // those whose body waits for the connection's window alone, visited only when it opens.
  H2StreamList sendq_{H2List::Ready};
  H2StreamList conn_blocked_{H2List::ConnBlocked};
  std::size_t held_bytes_ = 0;     // the sum of the streams' `held`
  std::size_t state_bytes_ = 0;    // the sum of the streams' `state_held`
  std::size_t writing_bytes_ = 0;  // the batch the writer is writing
  // The watch over shut windows waits here while it runs (its own frame holds the waiter);
  // null otherwise.
  Waiter* windows_ = nullptr;
  std::size_t open_streams_ = 0;
  std::size_t tasks_ = 0;
  std::size_t pending_resets_ = 0;
  std::size_t abandoned_tasks_ = 0;
  std::size_t header_block_bytes_ = 0;
  std::uint64_t requests_ = 0;
  // The small fields together, where they leave no padding between the larger ones.
  std::uint8_t spare_count_ = 0;
  bool start_posted_ = false;
  bool watching_windows_ = false;
  bool draining_ = false;
  bool awaiting_ping_ = false;
  bool idle_armed_ = false;
  bool terminated_ = false;
};

}  // namespace kiv::http::detail
